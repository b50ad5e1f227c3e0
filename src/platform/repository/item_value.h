// The value of one item of an object, and its byte form.
//
// The byte form of a value is shared by the object text (object_text.h) and
// by the storage backends: fixed little-endian integers, narrow texts as their
// bytes, wide texts as UTF-16LE, VARIANTs as a 16-bit type tag and a payload.
// It does not depend on the platform: wchar_t is 32-bit on Linux and 16-bit
// on Windows, and both write and read the same UTF-16.
#ifndef SEFTA_PLATFORM_REPOSITORY_ITEM_VALUE_H_
#define SEFTA_PLATFORM_REPOSITORY_ITEM_VALUE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "platform/obr.h"
#include "platform/repository/class_library.h"
#include "sefta/variant.h"

namespace sefta::repo {

// The longest value of one item, in bytes of its byte form (texts, byte runs,
// a BSTR). Longer values are refused where they are set and where they are
// read.
constexpr size_t kMaxItemBytes = size_t{1} << 28;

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

// Unset (monostate), or the alternative of the item's type: i32 int32_t,
// i64 int64_t, text and bytes std::string, wtext std::wstring, variant
// OwnedVariant.
using ItemValue = std::variant<std::monostate, int32_t, int64_t, std::string,
                               std::wstring, OwnedVariant>;

inline bool IsSet(const ItemValue& value) {
  return !std::holds_alternative<std::monostate>(value);
}

// The VARIANT types an item can hold (see variant.h).
bool SupportedVariantType(VARTYPE vt);

// True when the `count` characters form valid Unicode text: no surrogate
// code point and nothing above U+10FFFF with a 32-bit wchar_t, well-formed
// surrogate pairs with a 16-bit one. *bad receives the first bad position.
bool ValidWideText(const wchar_t* text, size_t count, size_t* bad);
// The number of UTF-16 code units of valid wide text.
size_t Utf16Units(const wchar_t* text, size_t count);

// Appends the byte form of `value`, which must be of `type` and set.
void EncodeValue(ItemType type, const ItemValue& value, std::string* out);

// Reads a value of `type` from exactly `size` bytes. OBR_ERR_FORMAT (why
// says what) for bytes that are not such a value; OBR_ERR_MEMORY when a BSTR
// cannot be allocated.
ObrStatus DecodeValue(ItemType type, const uint8_t* bytes, size_t size,
                      ItemValue* out, std::string* why);

// Little-endian helpers.
void PutU16(std::string* out, uint16_t v);
void PutU32(std::string* out, uint32_t v);
void PutU64(std::string* out, uint64_t v);
uint16_t GetU16(const uint8_t* p);
uint32_t GetU32(const uint8_t* p);
uint64_t GetU64(const uint8_t* p);

}  // namespace sefta::repo

#endif  // SEFTA_PLATFORM_REPOSITORY_ITEM_VALUE_H_
