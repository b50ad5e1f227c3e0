/*
 * Converts repository item values to stored bytes and back, with the item type choosing the
 * layout. EncodeValue appends to a string and trusts its input; DecodeValue checks sizes and text
 * form and answers a status with the reason in *why. Both hand VARIANTs to a helper pair whose
 * layout is a 2-byte type tag followed by the payload. Wide text is stored as UTF-16 whatever the
 * width of wchar_t, so the bytes do not depend on the platform's wchar_t. ValidWideText and
 * Utf16Units let a caller check and measure a text before it is encoded.
 */
#include "platform/repository/item_value.h"

#include <cstring>

namespace sefta::repo {

namespace {

// True where a wide string already holds UTF-16 units; otherwise one wchar_t holds a whole code
// point and pairs must be split and joined.
constexpr bool kWide16 = sizeof(wchar_t) == 2;

bool IsHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Nothing is checked here: a lone surrogate is written as it stands, and GetUtf16 refuses it on
// the way back.
void PutUtf16(const wchar_t* text, size_t count, std::string* out) {
  for (size_t i = 0; i < count; ++i) {
    uint32_t c = static_cast<uint32_t>(text[i]);
    if (!kWide16 && c >= 0x10000) {
      // U+1F600 leaves 0xF600 here; its upper ten bits (0x3D) give 0xD83D and its lower ten
      // (0x200) give 0xDE00.
      c -= 0x10000;
      PutU16(out, static_cast<uint16_t>(0xD800 + (c >> 10)));
      PutU16(out, static_cast<uint16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      PutU16(out, static_cast<uint16_t>(c));
    }
  }
}

// Decodes `units` UTF-16LE code units; false on a lone surrogate, or on a
// zero unit unless `allowZero`.
bool GetUtf16(const uint8_t* p, size_t units, bool allowZero,
              std::wstring* out, size_t* bad) {
  out->clear();
  // An upper bound, since a unit yields at most one wchar_t and a pair may yield a single one.
  out->reserve(units);
  for (size_t i = 0; i < units; ++i) {
    uint32_t u = GetU16(p + 2 * i);
    if (u == 0 && !allowZero) {
      *bad = i;
      return false;
    }
    // A valid pair is consumed whole below, so a low surrogate met here has no high one before it.
    if (IsLowSurrogate(u)) {
      *bad = i;
      return false;
    }
    if (IsHighSurrogate(u)) {
      // The end test comes first, so that the unit after the last one is not read.
      if (i + 1 == units || !IsLowSurrogate(GetU16(p + 2 * (i + 1)))) {
        *bad = i;
        return false;
      }
      uint32_t low = GetU16(p + 2 * (i + 1));
      if (kWide16) {
        out->push_back(static_cast<wchar_t>(u));
        out->push_back(static_cast<wchar_t>(low));
      } else {
        // The reverse of the split in PutUtf16: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 =
        // 0x1F600.
        uint32_t c = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
        out->push_back(static_cast<wchar_t>(c));
      }
      // Steps over the low half, which the next round would otherwise report as a lone surrogate.
      ++i;
      continue;
    }
    out->push_back(static_cast<wchar_t>(u));
  }
  return true;
}

// Payload sizes of the fixed-size VARIANT types; -1 for BSTR (variable) and
// unsupported types.
int VariantPayloadSize(VARTYPE vt) {
  // SupportedVariantType and the size check in DecodeVariant both rest on this table. A type added
  // here also needs its case in EncodeVariant and DecodeVariant, or its payload is neither written
  // nor read.
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
      return 0;
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_ERROR:
    case VT_R4:
      return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_DATE:
    case VT_CY:
      return 8;
    default:
      return -1;
  }
}

// No length is written; DecodeVariant derives it from the size of the whole value.
void EncodeVariant(const VARIANT& v, std::string* out) {
  VARTYPE vt = V_VT(&v);
  PutU16(out, vt);
  switch (vt) {
    case VT_I1:
      out->push_back(static_cast<char>(V_I1(&v)));
      break;
    case VT_UI1:
      out->push_back(static_cast<char>(V_UI1(&v)));
      break;
    case VT_I2:
      PutU16(out, static_cast<uint16_t>(V_I2(&v)));
      break;
    case VT_UI2:
      PutU16(out, V_UI2(&v));
      break;
    case VT_BOOL:
      PutU16(out, static_cast<uint16_t>(V_BOOL(&v)));
      break;
    case VT_I4:
      PutU32(out, static_cast<uint32_t>(V_I4(&v)));
      break;
    case VT_UI4:
      PutU32(out, static_cast<uint32_t>(V_UI4(&v)));
      break;
    case VT_INT:
      PutU32(out, static_cast<uint32_t>(V_INT(&v)));
      break;
    case VT_UINT:
      PutU32(out, static_cast<uint32_t>(V_UINT(&v)));
      break;
    case VT_ERROR:
      PutU32(out, static_cast<uint32_t>(V_ERROR(&v)));
      break;
    case VT_R4: {
      uint32_t bits;
      float f = V_R4(&v);
      // Copies the bit pattern instead of converting the number: 1.0f is stored as 0x3F800000.
      std::memcpy(&bits, &f, 4);
      PutU32(out, bits);
      break;
    }
    case VT_I8:
      PutU64(out, static_cast<uint64_t>(V_I8(&v)));
      break;
    case VT_UI8:
      PutU64(out, static_cast<uint64_t>(V_UI8(&v)));
      break;
    case VT_R8:
    case VT_DATE: {
      uint64_t bits;
      double d = vt == VT_R8 ? V_R8(&v) : V_DATE(&v);
      std::memcpy(&bits, &d, 8);
      PutU64(out, bits);
      break;
    }
    case VT_CY:
      PutU64(out, static_cast<uint64_t>(V_CY(&v).int64));
      break;
    case VT_BSTR:
      // The length comes from the BSTR itself, so zero characters inside it are kept. A null BSTR
      // writes the tag alone, as an empty one does, and is decoded as an empty one.
      if (V_BSTR(&v) != nullptr) {
        PutUtf16(V_BSTR(&v), SysStringLen(V_BSTR(&v)), out);
      }
      break;
    default:  // VT_EMPTY, VT_NULL: the tag alone
      break;
  }
}

ObrStatus DecodeVariant(const uint8_t* p, size_t size, OwnedVariant* out,
                        std::string* why) {
  if (size < 2) {
    *why = "a VARIANT value needs its 2-byte type tag";
    return OBR_ERR_FORMAT;
  }
  VARTYPE vt = GetU16(p);
  p += 2;
  size -= 2;
  if (!SupportedVariantType(vt)) {
    *why = "unsupported VARIANT type " + std::to_string(vt);
    return OBR_ERR_FORMAT;
  }
  VARIANT& v = out->value;
  // Releases what `out` held and leaves it VT_EMPTY, which is also its state if a later check
  // fails.
  VariantClear(&v);
  if (vt == VT_BSTR) {
    if (size % 2 != 0) {
      *why = "odd number of bytes in a BSTR";
      return OBR_ERR_FORMAT;
    }
    std::wstring text;
    size_t bad = 0;
    // Zero units are allowed because a BSTR carries its own length.
    if (!GetUtf16(p, size / 2, true, &text, &bad)) {
      *why = "invalid UTF-16 in a BSTR at unit " + std::to_string(bad);
      return OBR_ERR_FORMAT;
    }
    BSTR bstr = SysAllocStringLen(text.data(),
                                  static_cast<unsigned int>(text.size()));
    if (bstr == nullptr) {
      *why = "no memory for a BSTR";
      return OBR_ERR_MEMORY;
    }
    V_VT(&v) = VT_BSTR;
    V_BSTR(&v) = bstr;
    return OBR_OK;
  }
  // The payload must match exactly: a VT_I4 value of 6 bytes leaves 4 and passes, one of 5 leaves
  // 3 and is refused. The test against 8 catches sizes that the cast to int would cut down to a
  // matching number.
  if (static_cast<int>(size) != VariantPayloadSize(vt) || size > 8) {
    *why = "VARIANT of type " + std::to_string(vt) + " with " +
           std::to_string(size) + " payload bytes";
    return OBR_ERR_FORMAT;
  }
  switch (vt) {
    case VT_I1:
      V_I1(&v) = static_cast<char>(p[0]);
      break;
    case VT_UI1:
      V_UI1(&v) = p[0];
      break;
    case VT_I2:
      V_I2(&v) = static_cast<int16_t>(GetU16(p));
      break;
    case VT_UI2:
      V_UI2(&v) = GetU16(p);
      break;
    case VT_BOOL:
      V_BOOL(&v) = static_cast<VARIANT_BOOL>(GetU16(p));
      break;
    case VT_I4:
      V_I4(&v) = static_cast<int32_t>(GetU32(p));
      break;
    case VT_UI4:
      V_UI4(&v) = GetU32(p);
      break;
    case VT_INT:
      V_INT(&v) = static_cast<int>(GetU32(p));
      break;
    case VT_UINT:
      V_UINT(&v) = GetU32(p);
      break;
    case VT_ERROR:
      V_ERROR(&v) = static_cast<SCODE>(GetU32(p));
      break;
    case VT_R4: {
      uint32_t bits = GetU32(p);
      float f;
      std::memcpy(&f, &bits, 4);
      V_R4(&v) = f;
      break;
    }
    case VT_I8:
      V_I8(&v) = static_cast<int64_t>(GetU64(p));
      break;
    case VT_UI8:
      V_UI8(&v) = GetU64(p);
      break;
    case VT_R8:
    case VT_DATE: {
      uint64_t bits = GetU64(p);
      double d;
      std::memcpy(&d, &bits, 8);
      if (vt == VT_R8) {
        V_R8(&v) = d;
      } else {
        V_DATE(&v) = d;
      }
      break;
    }
    case VT_CY:
      V_CY(&v).int64 = static_cast<int64_t>(GetU64(p));
      break;
    // VT_EMPTY and VT_NULL arrive here with no payload to read.
    default:
      break;
  }
  // The tag is set last, once the member it names has been filled.
  V_VT(&v) = vt;
  return OBR_OK;
}

}  // namespace

bool SupportedVariantType(VARTYPE vt) {
  // BSTR needs its own test, as the size table answers -1 for it.
  return vt == VT_BSTR || VariantPayloadSize(vt) >= 0;
}

// Sets *bad to the index of the first offending character, and leaves it alone on success. Zero
// characters pass here, although DecodeValue refuses them in a wide text.
bool ValidWideText(const wchar_t* text, size_t count, size_t* bad) {
  for (size_t i = 0; i < count; ++i) {
    uint32_t c = static_cast<uint32_t>(text[i]);
    if (kWide16) {
      if (IsLowSurrogate(c)) {
        *bad = i;
        return false;
      }
      if (IsHighSurrogate(c)) {
        if (i + 1 == count ||
            !IsLowSurrogate(static_cast<uint32_t>(text[i + 1]))) {
          *bad = i;
          return false;
        }
        // The low half has been checked with its partner.
        ++i;
      }
    } else if (c > 0x10FFFF || IsHighSurrogate(c) || IsLowSurrogate(c)) {
      *bad = i;
      return false;
    }
  }
  return true;
}

// Counts the units PutUtf16 will write, at two bytes each. With a 32-bit wchar_t, "a" followed by
// U+1F600 is 2 characters but 3 units, so 6 bytes.
size_t Utf16Units(const wchar_t* text, size_t count) {
  if (kWide16) return count;
  size_t units = count;
  for (size_t i = 0; i < count; ++i) {
    // Through a u32 variable: with a 16-bit wchar_t the compare is never
    // reached, and GCC would warn about it on the cast itself.
    const uint32_t c = static_cast<uint32_t>(text[i]);
    if (c >= 0x10000) ++units;
  }
  return units;
}

// `value` must hold the alternative that belongs to `type`; otherwise std::get throws
// std::bad_variant_access. Bytes already in `out` are kept.
void EncodeValue(ItemType type, const ItemValue& value, std::string* out) {
  switch (type) {
    case ItemType::kInt32:
      PutU32(out, static_cast<uint32_t>(std::get<int32_t>(value)));
      break;
    case ItemType::kInt64:
      PutU64(out, static_cast<uint64_t>(std::get<int64_t>(value)));
      break;
    case ItemType::kText:
    // Both are held as std::string; only the item type tells them apart, and only decoding treats
    // them differently.
    case ItemType::kBytes:
      out->append(std::get<std::string>(value));
      break;
    case ItemType::kWideText: {
      const std::wstring& w = std::get<std::wstring>(value);
      PutUtf16(w.data(), w.size(), out);
      break;
    }
    case ItemType::kVariant:
      EncodeVariant(std::get<OwnedVariant>(value).value, out);
      break;
  }
}

ObrStatus DecodeValue(ItemType type, const uint8_t* bytes, size_t size,
                      ItemValue* out, std::string* why) {
  // Checked before anything is copied, so an oversized value costs no allocation.
  if (size > kMaxItemBytes) {
    *why = "value of " + std::to_string(size) + " bytes (the limit is " +
           std::to_string(kMaxItemBytes) + ")";
    return OBR_ERR_FORMAT;
  }
  // Each case returns by itself, so a number that is no known ItemType drops out of the switch to
  // the error at the end. *out is assigned only after a value has passed its checks; on failure it
  // keeps what it had.
  switch (type) {
    case ItemType::kInt32:
      if (size != 4) {
        *why = "an i32 value has 4 bytes, not " + std::to_string(size);
        return OBR_ERR_FORMAT;
      }
      *out = static_cast<int32_t>(GetU32(bytes));
      return OBR_OK;
    case ItemType::kInt64:
      if (size != 8) {
        *why = "an i64 value has 8 bytes, not " + std::to_string(size);
        return OBR_ERR_FORMAT;
      }
      *out = static_cast<int64_t>(GetU64(bytes));
      return OBR_OK;
    case ItemType::kText:
      if (std::memchr(bytes, 0, size) != nullptr) {
        *why = "zero byte inside a text";
        return OBR_ERR_FORMAT;
      }
      *out = std::string(reinterpret_cast<const char*>(bytes), size);
      return OBR_OK;
    case ItemType::kBytes:
      *out = std::string(reinterpret_cast<const char*>(bytes), size);
      return OBR_OK;
    case ItemType::kWideText: {
      if (size % 2 != 0) {
        *why = "odd number of bytes in a wide text";
        return OBR_ERR_FORMAT;
      }
      std::wstring text;
      size_t bad = 0;
      // Unlike in a BSTR, a zero unit is an error here, matching the rule for narrow texts.
      if (!GetUtf16(bytes, size / 2, false, &text, &bad)) {
        *why = "invalid UTF-16 in a wide text at unit " + std::to_string(bad);
        return OBR_ERR_FORMAT;
      }
      *out = std::move(text);
      return OBR_OK;
    }
    case ItemType::kVariant: {
      // Decoded into a local first, because DecodeVariant clears its target before it has checked
      // the payload.
      OwnedVariant v;
      ObrStatus status = DecodeVariant(bytes, size, &v, why);
      if (status != OBR_OK) return status;
      *out = std::move(v);
      return OBR_OK;
    }
  }
  *why = "unknown item type";
  return OBR_ERR_FORMAT;
}

}  // namespace sefta::repo
