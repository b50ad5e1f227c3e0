// ObjectItems: the items of one loaded object at a time, among many, for
// code that reads the same few items of a run of objects: the collections'
// finds, adds and removals.
//
// A wrapper (COBRObject) checks the handle, its state, the item and its type
// at every access, and finds the item by its name. ObjectItems checks the
// handle once, when the object is taken, and where the items sit once per
// class: the items are named by ItemKey, which the class answers with a
// load, and the answer is kept (ItemSlots) for as long as the objects taken
// are of that class. Each read is then a load.
//
// What fails fails as the wrapper's access to that item would, with the
// same COBRError and text ("COBRObject::GetItem: ..."): a handle that holds
// no loaded object when it is taken, an item the class lacks or has with
// another type when it is read or set. A value that the wrapper checks
// beyond its type (a text too long to keep inside the value, a BSTR, a wide
// text, a VARIANT type it may refuse) is set through the wrapper's SetItem,
// with those checks and their failures. Take is the fault-injection site
// (Site::kWrapper, "Take"), once per object.
#ifndef SEFTA_REPOSITORY_OBJECT_ITEMS_H_
#define SEFTA_REPOSITORY_OBJECT_ITEMS_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/test_hooks.h"
#include "repository/cobr_object.h"
#include "repository/repository_core.h"
#include "sefta/variant.h"

namespace sefta::repo {

// One item an ObjectItems reads: its key, the type its reads use, and the
// wrapper member whose failure text its failures share.
struct ItemSlot {
  const ItemKey* key;
  ItemType type;
  const char* member;
};

// The items one kind of access reads, and where the class met last keeps
// them. What is kept is the class's serial number and the items' indices,
// in one word that any thread may read and replace: an access that finds
// another class there works out the indices again and leaves its own (a
// class whose items sit too far back for the word is worked out each time).
template <size_t N>
class ItemSlots {
  static_assert(N >= 1 && N <= 6, "the indices are kept in 32 bits");

 public:
  template <typename... Slot>
  constexpr explicit ItemSlots(const Slot&... slots) : slots_{slots...} {}

  const ItemSlot& operator[](size_t k) const { return slots_[k]; }

  // Where each item sits in `cls`, as lanes of kBits (kMissing: the class
  // lacks it, or has it with another type): false when some index does not
  // fit a lane, and the indices are then in `index` (-1 for missing).
  bool LanesIn(const ClassDef* cls, uint32_t* lanes, int16_t (&index)[N]) const {
    uint64_t kept = kept_.load(std::memory_order_relaxed);
    if (static_cast<uint32_t>(kept >> 32) == cls->serial) {
      *lanes = static_cast<uint32_t>(kept);
      return true;
    }
    uint32_t packed = 0;
    bool fits = true;
    for (size_t k = 0; k < N; ++k) {
      int found = cls->IndexOf(*slots_[k].key);
      if (found >= 0 && cls->items[static_cast<size_t>(found)].type !=
                            slots_[k].type) {
        found = -1;
      }
      index[k] = static_cast<int16_t>(found);
      if (found >= static_cast<int>(kMissing)) fits = false;
      uint32_t lane = found < 0 ? kMissing : static_cast<uint32_t>(found);
      packed |= lane << (kBits * k);
    }
    if (!fits) return false;
    kept_.store(uint64_t{cls->serial} << 32 | packed, std::memory_order_relaxed);
    *lanes = packed;
    return true;
  }

  static constexpr size_t kBits = 32 / N < 16 ? 32 / N : 16;
  static constexpr uint32_t kMissing = (1u << kBits) - 1;

 private:
  ItemSlot slots_[N];
  // Serial number (high half) and one lane of kBits per index in the low
  // half; serial 0 (no class has it): nothing kept yet.
  mutable std::atomic<uint64_t> kept_{0};
};

// VARIANT types that hold no memory of their own and that an item takes as
// they are: a value of one of these is its own copy. (Others are set
// through the wrapper, which knows every type it takes.)
inline bool IsPlainScalar(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY:
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_BOOL:
    case VT_I8:
    case VT_UI4:
      return true;
    default:
      return false;
  }
}

// Asks the processor to fetch an object's handle and its values ahead of
// their reads; changes nothing.
inline void PrefetchObject(const void* handle) {
  const char* h = static_cast<const char*>(handle);
  for (size_t at = 0; at < sizeof(ObjectHandle); at += 64) {
    __builtin_prefetch(h + at);
  }
}

// The failures of ObjectItems, out of line: each throws the COBRError the
// wrapper's member would throw for the same handle and item.
[[noreturn]] void ThrowTakeFailure(const ItemSlot& first, void* handle);
[[noreturn]] void ThrowItemFailure(const ItemSlot& slot, void* handle);
[[noreturn]] void ThrowInjected(const char* member);
[[noreturn]] void ThrowVariantCopyFailure(const ItemSlot& slot);

template <size_t N>
class ObjectItems {
 public:
  // Reads before the first Take fail as reads of an empty wrapper do.
  explicit ObjectItems(const ItemSlots<N>& slots) : slots_(slots) {}

  // Takes the loaded object of `handle`; the reads below then reach its
  // items. Throws COBRError (nothing taken) when the handle holds none.
  void Take(void* handle) {
    if (base::testhooks::ShouldFail(base::testhooks::Site::kWrapper, "Take")) {
      ThrowInjected("Take");
    }
    ObjectHandle* h = AsObjectHandle(handle);
    if (h == nullptr || h->state != HandleState::kLoaded) [[unlikely]] {
      ThrowTakeFailure(slots_[0], handle);
    }
    if (h->cls != cls_) {
      inLanes_ = slots_.LanesIn(h->cls, &lanes_, index_);
      cls_ = h->cls;
    }
    object_ = h;
    values_ = h->items.Values(*h->cls);
  }
  const ObjectHandle* object() const { return object_; }

  // Reads; an unset item reads as the wrapper's reads give it (0, null).
  int32_t Int32(size_t k) const {
    ItemRef v = Item(k);
    return v.set() ? v.i32() : 0;
  }
  int64_t Int64(size_t k) const {
    ItemRef v = Item(k);
    return v.set() ? v.i64() : 0;
  }
  const char* Text(size_t k) const {
    ItemRef v = Item(k);
    return v.set() ? v.text() : nullptr;
  }
  // A text and its length in bytes (0 when unset).
  const char* Text(size_t k, size_t* length) const {
    ItemRef v = Item(k);
    *length = v.set() ? v.textSize() : 0;
    return v.set() ? v.text() : nullptr;
  }
  const wchar_t* Wide(size_t k) const {
    ItemRef v = Item(k);
    return v.set() ? v.wide() : nullptr;
  }
  // A copy of the VARIANT for the caller (VT_EMPTY when unset), as the
  // wrapper's GetItem gives it; whatever *out held is not released.
  void CopyVariant(size_t k, VARIANT* out) const {
    ItemRef v = Item(k);
    if (v.set() && v.VariantType() != VT_BSTR) {
      // A value that holds no memory of its own is its copy.
      *out = v.variant();
      return;
    }
    VARIANT copy;
    VariantInit(&copy);
    if (v.set()) {
      VARIANT held = v.variant();
      if (VariantCopy(&copy, &held) != S_OK) ThrowVariantCopyFailure(slots_[k]);
    }
    *out = copy;
  }

  // Writes. The values that the wrapper checks beyond their type go
  // through its SetItem (see above); the others are stored as they are.
  void SetInt32(size_t k, int32_t value) { Item(k).SetInt32(value); }
  void SetInt64(size_t k, int64_t value) { Item(k).SetInt64(value); }
  // A null text makes the item unset.
  void SetText(size_t k, const char* text) {
    ItemRef v = Item(k);
    if (text == nullptr) {
      v.Clear();
      return;
    }
    size_t length = strnlen(text, ItemRef::kInlineText + 1);
    if (length > ItemRef::kInlineText) {
      SetThroughWrapper(k, text);
      return;
    }
    v.SetText(text, length);  // inside the value: takes no memory
  }
  void SetVariant(size_t k, const VARIANT& value) {
    ItemRef v = Item(k);
    if (!IsPlainScalar(V_VT(&value))) {
      SetThroughWrapper(k, value);
      return;
    }
    OwnedVariant copy;
    copy.value = value;
    v.SetVariant(std::move(copy));
  }
  void SetWide(size_t k, const wchar_t* text) {
    Item(k);  // the type, as every access checks it first
    SetThroughWrapper(k, text);
  }

 private:
  template <typename Value>
  void SetThroughWrapper(size_t k, Value value) {
    COBRObject wrapper;
    wrapper.Attach(object_, false);
    wrapper.SetItem(slots_[k].key->name(), value);
  }
  ItemRef Item(size_t k) const {
    constexpr uint32_t kMissing = ItemSlots<N>::kMissing;
    uint32_t index = (lanes_ >> (ItemSlots<N>::kBits * k)) & kMissing;
    bool missing = index == kMissing;
    if (!inLanes_) [[unlikely]] {
      missing = index_[k] < 0;
      index = static_cast<uint32_t>(index_[k]);
    }
    if (missing) [[unlikely]] {
      ThrowItemFailure(slots_[k], object_);
    }
    return ItemRef(values_, cls_->slots[index]);
  }

  const ItemSlots<N>& slots_;
  const ClassDef* cls_ = nullptr;
  ObjectHandle* object_ = nullptr;
  // Where the items sit in cls_: in lanes (ItemSlots), else one by one.
  bool inLanes_ = true;
  uint32_t lanes_ = ~uint32_t{0};  // every item missing: nothing taken yet
  int16_t index_[N] = {};
  // The values of the object taken.
  unsigned char* values_ = nullptr;
};

}  // namespace sefta::repo

#endif  // SEFTA_REPOSITORY_OBJECT_ITEMS_H_
