// The value of one item of an object, and its byte form.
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
#include <new>
#include <string>
#include <utility>

#include "repository/obr.h"
#include "repository/class_library.h"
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

// The value of one item: unset, or a value of the item's type (i32
// int32_t, i64 int64_t, text and bytes a run of bytes, wtext wide text,
// variant a VARIANT that the value owns). 32 bytes: a collection holds
// millions of them. Narrow texts of up to kShortText bytes (most names,
// workstations and folders) live inside the value; longer ones and wide
// texts on the heap. Texts are kept zero-terminated.
class ItemValue {
 public:
  enum class Kind : uint8_t { kUnset, kInt32, kInt64, kText, kWideText, kVariant };
  static constexpr size_t kShortText = 29;

  ItemValue() noexcept = default;
  ~ItemValue() { Clear(); }
  ItemValue(ItemValue&& other) noexcept { Take(other); }
  ItemValue& operator=(ItemValue&& other) noexcept {
    if (this != &other) {
      Clear();
      Take(other);
    }
    return *this;
  }
  ItemValue(const ItemValue&) = delete;
  ItemValue& operator=(const ItemValue&) = delete;

  Kind kind() const { return kind_; }
  bool set() const { return kind_ != Kind::kUnset; }
  // Releases what the value holds; it is unset afterwards. In line for the
  // values that hold no memory (numbers, short texts, plain VARIANTs), which
  // every object released has several of.
  void Clear() noexcept {
    if (HoldsMemory()) ReleaseMemory();
    kind_ = Kind::kUnset;
    shortSize_ = kLong;
  }

  // The accessors read a value of their kind only.
  int32_t i32() const { return As<int32_t>(); }
  int64_t i64() const { return As<int64_t>(); }
  // A text or byte run: its bytes, followed by a zero byte.
  const char* text() const {
    return shortSize_ != kLong ? reinterpret_cast<const char*>(raw_)
                               : static_cast<const char*>(As<Heap>().data);
  }
  size_t textSize() const {
    return shortSize_ != kLong ? shortSize_ : As<Heap>().size;
  }
  // A wide text, zero-terminated.
  const wchar_t* wide() const {
    return static_cast<const wchar_t*>(As<Heap>().data);
  }
  size_t wideSize() const { return As<Heap>().size; }
  const VARIANT& variant() const { return As<VARIANT>(); }

  void SetInt32(int32_t value) noexcept;
  void SetInt64(int64_t value) noexcept;
  // Copies `size` bytes. Throws std::bad_alloc (the value unchanged) when a
  // long text cannot be had. `bytes` may point into this value. Inline for
  // the usual case of a value being read: a short text into an unset value,
  // which has nothing to release and whose bytes cannot be `bytes`.
  void SetText(const char* bytes, size_t size) {
    if (kind_ == Kind::kUnset && size <= kShortText) {
      CopyBytes(reinterpret_cast<char*>(raw_), bytes, size);
      raw_[size] = 0;
      shortSize_ = static_cast<uint8_t>(size);
      kind_ = Kind::kText;
      return;
    }
    SetTextElsewhere(bytes, size);
  }
  void SetWide(const wchar_t* text, size_t size);
  // Takes over `data`, `size` wide characters and a zero after them, made
  // with new wchar_t[].
  void TakeWide(wchar_t* data, size_t size) noexcept;
  // Takes the VARIANT over; `value` is left VT_EMPTY.
  void SetVariant(OwnedVariant&& value) noexcept;
  // Takes over a VARIANT that nothing else owns (what it holds, a BSTR
  // included, is the value's from now on).
  void TakeVariant(const VARIANT& value) noexcept {
    Clear();
    Put(value);
    kind_ = Kind::kVariant;
  }

 private:
  struct Heap {
    void* data;
    size_t size;
  };
  static constexpr uint8_t kLong = 0xFF;

  template <class T>
  const T& As() const {
    return *std::launder(reinterpret_cast<const T*>(raw_));
  }
  template <class T>
  void Put(const T& value) {
    new (raw_) T(value);
  }
  // Moves the other value's bytes here (every representation may be moved
  // bytewise) and leaves it unset.
  void Take(ItemValue& other) noexcept;
  // SetText for a value that is set or a text that is long.
  void SetTextElsewhere(const char* bytes, size_t size);
  // A long text, a wide text or a BSTR: a block of its own.
  bool HoldsMemory() const {
    switch (kind_) {
      case Kind::kText:
        return shortSize_ == kLong;
      case Kind::kWideText:
        return true;
      case Kind::kVariant:
        return V_VT(&As<VARIANT>()) == VT_BSTR;
      default:
        return false;
    }
  }
  void ReleaseMemory() noexcept;

  // Left uninitialised until a value is set: only the kind says what it
  // holds.
  alignas(8) unsigned char raw_[30];
  uint8_t shortSize_ = kLong;  // a short text's length, else kLong
  Kind kind_ = Kind::kUnset;
};
static_assert(sizeof(ItemValue) == 32, "an item value takes 32 bytes");

inline bool IsSet(const ItemValue& value) { return value.set(); }

// The values of one object, one per item of its class. Up to kInlineItems
// values live inside the list itself (and so inside the object handle): the
// library's classes have three to five items, and their objects then need
// no array of their own. A list is never moved as a whole in memory; its
// values are moved one by one.
class ItemList {
 public:
  static constexpr size_t kInlineItems = 5;

  ItemList() = default;
  ~ItemList() { clear(); }
  ItemList(ItemList&& other) noexcept { MoveFrom(other); }
  ItemList& operator=(ItemList&& other) noexcept {
    if (this != &other) {
      clear();
      MoveFrom(other);
    }
    return *this;
  }
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;

  // Replaces the values by `count` unset ones. Throws std::bad_alloc when
  // the array of a larger class cannot be had (the list is then empty).
  void Reset(size_t count) {
    clear();
    if (count > kInlineItems) {
      heap_ = new ItemValue[count];
    } else {
      for (size_t i = 0; i < count; ++i) new (Inline() + i) ItemValue();
    }
    size_ = static_cast<uint32_t>(count);
  }
  void clear() noexcept {
    if (heap_ != nullptr) {
      delete[] heap_;
      heap_ = nullptr;
    } else {
      for (size_t i = 0; i < size_; ++i) Inline()[i].~ItemValue();
    }
    size_ = 0;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  ItemValue& operator[](size_t i) { return data()[i]; }
  const ItemValue& operator[](size_t i) const { return data()[i]; }
  ItemValue* begin() { return data(); }
  ItemValue* end() { return data() + size_; }
  const ItemValue* begin() const { return data(); }
  const ItemValue* end() const { return data() + size_; }

 private:
  ItemValue* data() { return heap_ != nullptr ? heap_ : Inline(); }
  const ItemValue* data() const {
    return heap_ != nullptr ? heap_ : Inline();
  }
  void MoveFrom(ItemList& other) noexcept {
    if (other.heap_ != nullptr) {
      heap_ = other.heap_;
      size_ = other.size_;
      other.heap_ = nullptr;
      other.size_ = 0;
      return;
    }
    for (size_t i = 0; i < other.size_; ++i) {
      new (Inline() + i) ItemValue(std::move(other.Inline()[i]));
    }
    size_ = other.size_;
    other.clear();
  }
  ItemValue* Inline() { return std::launder(reinterpret_cast<ItemValue*>(storage_)); }
  const ItemValue* Inline() const {
    return std::launder(reinterpret_cast<const ItemValue*>(storage_));
  }

  alignas(ItemValue) unsigned char storage_[kInlineItems * sizeof(ItemValue)];
  ItemValue* heap_ = nullptr;
  uint32_t size_ = 0;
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
void EncodeValue(ItemType type, const ItemValue& value, std::string* out);
// The same in two steps: the byte count of the form, and the form written
// at `out` (which has room for that count); returns the end.
// Integers and narrow texts are measured and written in line (the object
// text of a collection does so for every item); wide texts and VARIANTs
// through the functions after them.
size_t EncodedSize(ItemType type, const ItemValue& value);
char* EncodeValueTo(ItemType type, const ItemValue& value, char* out);
size_t EncodedSizeOther(ItemType type, const ItemValue& value);
char* EncodeValueToOther(ItemType type, const ItemValue& value, char* out);

inline size_t EncodedSize(ItemType type, const ItemValue& value) {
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

inline char* EncodeValueTo(ItemType type, const ItemValue& value, char* out) {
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
                      ItemValue* out, std::string* why);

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
