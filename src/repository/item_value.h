// The values of an object's items, each at the place its class gives it
// (ItemList, ItemRef), and their byte form.
//
// The byte form of a value is shared by the object text (object_text.h) and
// by the storage backends: fixed little-endian integers, narrow texts as their
// bytes, wide texts as UTF-16LE, VARIANTs as a 16-bit type tag and a payload.
// It does not depend on the platform: wchar_t is 32-bit on Linux and 16-bit
// on Windows, and both write and read the same UTF-16.
#ifndef SEFTA_REPOSITORY_ITEM_VALUE_H_
#define SEFTA_REPOSITORY_ITEM_VALUE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "repository/class_library.h"
#include "repository/obr.h"
#include "sefta/variant.h"

namespace sefta::repo {

// The longest value of one item, in bytes of its byte form (texts, byte runs,
// a BSTR). Longer values are refused where they are set and where they are
// read.
constexpr size_t kMaxItemBytes = size_t{1} << 28;

// Copies `count` bytes to `out` and returns the end. The pieces of an object
// text are a few bytes to a few dozen: those are moved in two overlapping
// words or pairs of 16 bytes instead of a call; longer runs by memcpy.
inline char* CopyBytes(char* out, const char* from, size_t count) {
  if (count <= 16) {
    if (count >= 8) {
      uint64_t head, tail;
      std::memcpy(&head, from, 8);
      std::memcpy(&tail, from + count - 8, 8);
      std::memcpy(out, &head, 8);
      std::memcpy(out + count - 8, &tail, 8);
    } else if (count >= 4) {
      uint32_t head, tail;
      std::memcpy(&head, from, 4);
      std::memcpy(&tail, from + count - 4, 4);
      std::memcpy(out, &head, 4);
      std::memcpy(out + count - 4, &tail, 4);
    } else if (count > 0) {
      out[0] = from[0];
      out[count / 2] = from[count / 2];
      out[count - 1] = from[count - 1];
    }
  } else if (count <= 32) {
    unsigned char head[16], tail[16];
    std::memcpy(head, from, 16);
    std::memcpy(tail, from + count - 16, 16);
    std::memcpy(out, head, 16);
    std::memcpy(out + count - 16, tail, 16);
  } else {
    std::memcpy(out, from, count);
  }
  return out + count;
}

// A VARIANT that owns what it holds (VariantClear at its end).
class OwnedVariant {
 public:
  OwnedVariant() { VariantInit(&value); }
  ~OwnedVariant() { VariantClear(&value); }
  OwnedVariant(OwnedVariant&& other) noexcept : value(other.value) {
    VariantInit(&other.value);
  }
  OwnedVariant& operator=(OwnedVariant&& other) noexcept {
    if (this != &other) {
      VariantClear(&value);
      value = other.value;
      VariantInit(&other.value);
    }
    return *this;
  }
  OwnedVariant(const OwnedVariant&) = delete;
  OwnedVariant& operator=(const OwnedVariant&) = delete;

  VARIANT value;
};

// The values of one object, laid out by its class (ClassDef::slots): each
// item at a fixed place, in the form of its type, and a bit per item that
// says it is set. The values live in the list's own room (and so inside the
// object handle) when the class's values fit it, else in a block of its own
// that the room points to. A list does not know its class: whoever holds it
// passes the class to every call, and releases it (Release) before it goes;
// its bytes may be moved elsewhere as they are (MoveFrom), the old place
// then holding nothing. Unset items' bytes are left uninitialised: only the
// set bit says what a slot holds.
class ItemList;

// One item's value in an ItemList: a place and its slot, passed by value.
// Unset, or a value of the item's type (i32 int32_t, i64 int64_t, text and
// bytes a run of bytes, wtext wide text, variant a VARIANT that the value
// owns). Texts are kept zero-terminated.
class ItemRef {
 public:
  // The longest narrow text kept inside a kText slot.
  static constexpr size_t kInlineText = 22;

  ItemRef(unsigned char* values, const ValueSlot& slot)
      : values_(values), slot_(&slot) {}

  bool set() const { return (values_[slot_->bitAt] & slot_->bit) != 0; }
  // Releases what the value holds; it is unset afterwards. In line for the
  // values that hold no memory (numbers, short texts, plain VARIANTs).
  void Clear() noexcept {
    if (!set()) return;
    if (HoldsMemory()) ReleaseMemory();
    values_[slot_->bitAt] = static_cast<unsigned char>(values_[slot_->bitAt] &
                                                       ~slot_->bit);
  }

  // The accessors read a set value of their type only.
  int32_t i32() const { return Load<int32_t>(0); }
  int64_t i64() const { return Load<int64_t>(0); }
  // A text or byte run: its bytes, followed by a zero byte.
  const char* text() const {
    return InsideText() ? reinterpret_cast<const char*>(at())
                        : Load<const char*>(0);
  }
  size_t textSize() const {
    return InsideText() ? at()[kSizeAt] : Load<size_t>(8);
  }
  // A wide text, zero-terminated.
  const wchar_t* wide() const {
    return reinterpret_cast<const wchar_t*>(Load<unsigned char*>(0) +
                                            kBlockHead);
  }
  size_t wideSize() const { return BlockSize(); }
  // The VARIANT held, by value: what it points to (a BSTR) stays the
  // value's.
  VARIANT variant() const {
    VARIANT v{};
    V_VT(&v) = VariantType();
    std::memcpy(reinterpret_cast<unsigned char*>(&v) + kPayloadAt, at(), 8);
    return v;
  }
  VARTYPE VariantType() const {
    VARTYPE vt;
    std::memcpy(&vt, values_ + slot_->tagAt, sizeof vt);
    return vt;
  }

  void SetInt32(int32_t value) noexcept {
    Clear();
    std::memcpy(at(), &value, 4);
    MarkSet();
  }
  void SetInt64(int64_t value) noexcept {
    Clear();
    std::memcpy(at(), &value, 8);
    MarkSet();
  }
  // Copies `size` bytes. Throws std::bad_alloc (the value unchanged) when a
  // block cannot be had. `bytes` may point into this value. Inline for the
  // usual case of a value being read: a short text into an unset value,
  // which has nothing to release and whose bytes cannot be `bytes`.
  void SetText(const char* bytes, size_t size) {
    if (!set() && size <= kInlineText) {
      CopyBytes(reinterpret_cast<char*>(at()), bytes, size);
      at()[size] = 0;
      at()[kSizeAt] = static_cast<unsigned char>(size);
      MarkSet();
      return;
    }
    SetTextElsewhere(bytes, size);
  }
  void SetWide(const wchar_t* text, size_t size);
  // A wide text of `size` characters for the caller to fill (the zero after
  // them is written): the value's own block. Throws std::bad_alloc (the
  // value unchanged) when it cannot be had.
  wchar_t* NewWide(size_t size);
  // Takes the VARIANT over; `value` is left VT_EMPTY.
  void SetVariant(OwnedVariant&& value) noexcept {
    TakeVariant(value.value);
    VariantInit(&value.value);
  }
  // Takes over a VARIANT that nothing else owns (what it holds, a BSTR
  // included, is the value's from now on). Its type must be one that
  // SupportedVariantType takes: its payload is at most 8 bytes.
  void TakeVariant(const VARIANT& value) noexcept {
    Clear();
    VARTYPE vt = V_VT(&value);
    std::memcpy(values_ + slot_->tagAt, &vt, sizeof vt);
    std::memcpy(at(), reinterpret_cast<const unsigned char*>(&value) + kPayloadAt,
                8);
    MarkSet();
  }

 private:
  friend class ItemList;
  // A wide text's block begins with its size in characters.
  static constexpr size_t kBlockHead = sizeof(size_t);
  // In a kText slot: the size of a text inside, or kLong for a pointer and
  // a size (the text then in a block of its own, from new char[]).
  static constexpr size_t kSizeAt = 23;
  static constexpr unsigned char kLong = 0xFF;
  // Where a VARIANT's payload begins (its union).
  static constexpr size_t kPayloadAt = 8;

  unsigned char* at() const { return values_ + slot_->at; }
  template <class T>
  T Load(size_t offset) const {
    T value;
    std::memcpy(&value, at() + offset, sizeof value);
    return value;
  }
  bool InsideText() const { return at()[kSizeAt] != kLong; }
  size_t BlockSize() const {
    size_t size;
    std::memcpy(&size, Load<unsigned char*>(0), sizeof size);
    return size;
  }
  void MarkSet() {
    values_[slot_->bitAt] = static_cast<unsigned char>(values_[slot_->bitAt] |
                                                       slot_->bit);
  }
  // A set value that points to memory of its own.
  bool HoldsMemory() const {
    switch (slot_->form) {
      case SlotForm::kText:
        return !InsideText();
      case SlotForm::kWide:
        return true;
      case SlotForm::kVariant:
        return VariantType() == VT_BSTR;
      default:
        return false;
    }
  }
  void ReleaseMemory() noexcept;
  // SetText for a value that is set or a text that is long.
  void SetTextElsewhere(const char* bytes, size_t size);

  unsigned char* values_;
  const ValueSlot* slot_;
};

class ItemList {
 public:
  ItemList() = default;
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;

  // Makes room for the values of `cls`, every item unset; the list must
  // hold nothing. Throws std::bad_alloc (the list holding nothing) when
  // the block of a large class cannot be had.
  // `roomyHandle`: the list is the room of a roomy handle (kRoomTailBytes
  // follow it), where the values of a roomy class live after the pointer.
  void Reset(const ClassDef& cls, bool roomyHandle = false) {
    unsigned char* values = room_;
    if (cls.ownBlock) {
      values = roomyHandle && cls.roomy ? room_ + kRoomyValuesAt
                                        : new unsigned char[cls.valueBytes];
      std::memcpy(room_, &values, sizeof values);
    }
    // The set bits, one byte for a class of up to eight items.
    const size_t bits = (cls.slots.size() + 7) / 8;
    if (bits == 1) {
      values[cls.slots.front().bitAt] = 0;
    } else if (bits != 0) {
      std::memset(values + cls.slots.front().bitAt, 0, bits);
    }
  }
  // Releases every value of `cls` and the block; the list holds nothing.
  void Release(const ClassDef& cls) noexcept;
  // Takes the values of `other` (of the same class) as they are; `other`
  // and what this list held before hold nothing. `other` is a list of its
  // own, never the room of a handle: its values are in the room or in a
  // block, never after the pointer of a roomy handle.
  void MoveFrom(ItemList& other) noexcept {
    std::memcpy(room_, other.room_, sizeof room_);
  }

  ItemRef At(const ClassDef& cls, size_t i) {
    return ItemRef(Values(cls), cls.slots[i]);
  }
  ItemRef At(const ClassDef& cls, size_t i) const {
    return const_cast<ItemList*>(this)->At(cls, i);
  }
  // Whether item `i` is set: one load for a class in the room.
  bool IsSet(const ClassDef& cls, size_t i) const {
    const ValueSlot& slot = cls.slots[i];
    return (Values(cls)[slot.bitAt] & slot.bit) != 0;
  }

  // Where the values begin, for code that reads many of them (ItemRef's
  // place).
  unsigned char* Values(const ClassDef& cls) const {
    if (!cls.ownBlock) return const_cast<unsigned char*>(room_);
    unsigned char* values;
    std::memcpy(&values, room_, sizeof values);
    return values;
  }

  // Whether the values of an own-block class are those after the pointer
  // of a roomy handle's room (then not a block to free).
  bool InRoom(const unsigned char* values) const {
    return values == room_ + kRoomyValuesAt;
  }

 private:
  static constexpr size_t kRoomyValuesAt = 8;
  // Left uninitialised until Reset.
  alignas(8) unsigned char room_[kInlineValueBytes];
};

// The VARIANT types an item can hold (see variant.h).
// The payload bytes of a fixed-size VARIANT type (after the type and its
// reserved words); -1 for VT_BSTR, whose size is its text's, and for the
// types the repository does not store.
int VariantPayloadSize(VARTYPE vt);

bool SupportedVariantType(VARTYPE vt);

// True when the `count` characters form valid Unicode text: no surrogate
// code point and nothing above U+10FFFF with a 32-bit wchar_t, well-formed
// surrogate pairs with a 16-bit one. *bad receives the first bad position.
bool ValidWideText(const wchar_t* text, size_t count, size_t* bad);
// The number of UTF-16 code units of valid wide text.
size_t Utf16Units(const wchar_t* text, size_t count);

// Appends the byte form of `value`, which must be of `type` and set.
void EncodeValue(ItemType type, ItemRef value, std::string* out);
// The same in two steps: the byte count of the form, and the form written
// at `out` (which has room for that count); returns the end.
// Integers and narrow texts are measured and written in line (the object
// text of a collection does so for every item); wide texts and VARIANTs
// through the functions after them.
size_t EncodedSize(ItemType type, ItemRef value);
char* EncodeValueTo(ItemType type, ItemRef value, char* out);
size_t EncodedSizeOther(ItemType type, ItemRef value);
char* EncodeValueToOther(ItemType type, ItemRef value, char* out);

inline size_t EncodedSize(ItemType type, ItemRef value) {
  switch (type) {
    case ItemType::kInt32:
      return 4;
    case ItemType::kInt64:
      return 8;
    case ItemType::kText:
    case ItemType::kBytes:
      return value.textSize();
    default:
      return EncodedSizeOther(type, value);
  }
}

inline char* EncodeValueTo(ItemType type, ItemRef value, char* out) {
  switch (type) {
    case ItemType::kInt32: {
      uint32_t v = static_cast<uint32_t>(value.i32());
      for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
      return out + 4;
    }
    case ItemType::kInt64: {
      uint64_t v = static_cast<uint64_t>(value.i64());
      for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * i));
      return out + 8;
    }
    case ItemType::kText:
    case ItemType::kBytes:
      return CopyBytes(out, value.text(), value.textSize());
    default:
      return EncodeValueToOther(type, value, out);
  }
}

// Reads a value of `type` from exactly `size` bytes. OBR_ERR_FORMAT (why
// says what) for bytes that are not such a value; OBR_ERR_MEMORY when a BSTR
// cannot be allocated.
ObrStatus DecodeValue(ItemType type, const uint8_t* bytes, size_t size,
                      ItemRef out, std::string* why);

// Little-endian helpers. Inline: the object text calls them for every item.
inline void PutU16(std::string* out, uint16_t v) {
  const char bytes[2] = {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
  out->append(bytes, 2);
}
inline void PutU32(std::string* out, uint32_t v) {
  char bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(v >> (8 * i));
  out->append(bytes, 4);
}
inline void PutU64(std::string* out, uint64_t v) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(v >> (8 * i));
  out->append(bytes, 8);
}
inline uint16_t GetU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t GetU64(const uint8_t* p) {
  return static_cast<uint64_t>(GetU32(p)) |
         (static_cast<uint64_t>(GetU32(p + 4)) << 32);
}

}  // namespace sefta::repo

#endif  // SEFTA_REPOSITORY_ITEM_VALUE_H_
