/*
 * Converts item values between their slots in memory and a little-endian byte form, and manages
 * the memory the slots hold. Encoding asks for the size first and then writes into exactly that
 * space, so the size functions and the writers must agree byte for byte. Decoding checks length
 * and content before it stores, so a refused value leaves the item as it was. Wide text is UTF-16
 * in the byte form, whatever the width of wchar_t, and the surrogate helpers bridge the two.
 */
#include "repository/item_value.h"

#include <cstring>

namespace sefta::repo {

namespace {

// Selects between wide characters that are UTF-16 units already and 32-bit ones that hold a whole
// code point, where a surrogate pair has to be joined or split.
constexpr bool kWide16 = sizeof(wchar_t) == 2;

bool IsHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Checks `units` UTF-16LE code units and counts the wide characters they
// make (a surrogate pair is one with a 32-bit wchar_t); false on a lone
// surrogate, or on a zero unit unless `allowZero`, with *bad its position.
bool CheckUtf16(const uint8_t* p, size_t units, bool allowZero, size_t* chars,
                size_t* bad) {
  // Starts from one character for each unit and takes one off for each pair. The units of "A" and
  // U+1F600 are 0041 D83D DE00: 3 units, which make 2 characters with a 32-bit wchar_t and 3 with
  // a 16-bit one.
  size_t count = units;
  for (size_t i = 0; i < units; ++i) {
    uint32_t u = GetU16(p + 2 * i);
    if (u < 0xD800) {
      if (u == 0 && !allowZero) {
        *bad = i;
        return false;
      }
      continue;
    }
    // A low surrogate met here has no high one before it, because a valid pair is stepped over
    // whole further down.
    if (IsLowSurrogate(u)) {
      *bad = i;
      return false;
    }
    if (IsHighSurrogate(u)) {
      // The end is tested before the next unit is read, so a high surrogate in last place is
      // refused without reading past the input.
      if (i + 1 == units || !IsLowSurrogate(GetU16(p + 2 * (i + 1)))) {
        *bad = i;
        return false;
      }
      if (!kWide16) --count;
      // Skips the low half of the pair, which would otherwise be taken for a lone one in the next
      // round.
      ++i;
    }
  }
  *chars = count;
  return true;
}

// Writes the wide characters of `units` code units that CheckUtf16 passed.
void PutUtf16(const uint8_t* p, size_t units, wchar_t* out) {
  for (size_t i = 0; i < units; ++i) {
    uint32_t u = GetU16(p + 2 * i);
    // Reads the next unit without a test, which is right only because CheckUtf16 has passed the
    // same units. For D83D DE00 the sum is 0x10000 + 0xF400 + 0x200 = 0x1F600. With a 16-bit
    // wchar_t both halves are copied as they are.
    if (!kWide16 && IsHighSurrogate(u)) {
      uint32_t low = GetU16(p + 2 * (i + 1));
      *out++ = static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) +
                                    (low - 0xDC00));
      ++i;
      continue;
    }
    *out++ = static_cast<wchar_t>(u);
  }
}

// A word with a zero byte has that byte's high bit set here.
inline uint64_t ZeroBytes(uint64_t word) {
  // A borrow from a zero byte can also mark a 0x01 byte just above it, so the result tells
  // reliably whether there is a zero byte, but not where each one is.
  return (word - 0x0101010101010101ULL) & ~word & 0x8080808080808080ULL;
}

// Names and other short texts are checked a word at a time (the last word
// overlapping the one before); long ones by memchr.
inline bool HasZeroByte(const uint8_t* bytes, size_t size) {
  if (size > 32) return std::memchr(bytes, 0, size) != nullptr;
  // Below 8 bytes the last word would begin before the text, so these sizes are checked byte by
  // byte.
  if (size < 8) {
    for (size_t i = 0; i < size; ++i) {
      if (bytes[i] == 0) return true;
    }
    return false;
  }
  uint64_t word;
  // The loop stops before the final word, which is read from the end instead. For 20 bytes it
  // checks 0 to 7 and 8 to 15, and the last read covers 12 to 19; for exactly 8 bytes it does not
  // run at all.
  for (size_t i = 0; i + 8 < size; i += 8) {
    std::memcpy(&word, bytes + i, 8);
    if (ZeroBytes(word) != 0) return true;
  }
  std::memcpy(&word, bytes + size - 8, 8);
  return ZeroBytes(word) != 0;
}

// The writers below put the byte form straight into memory the caller has
// sized: the object text of a collection is written once per object.
inline char* To16(char* out, uint16_t v) {
  // Writes the low byte first by shifting, so the result does not depend on the byte order of the
  // machine. Returns the place for the next value, as the other writers do.
  out[0] = static_cast<char>(v & 0xFF);
  out[1] = static_cast<char>(v >> 8);
  return out + 2;
}
inline char* To32(char* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out + 4;
}
inline char* To64(char* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out + 8;
}

char* Utf16To(const wchar_t* text, size_t count, char* out) {
  for (size_t i = 0; i < count; ++i) {
    uint32_t c = static_cast<uint32_t>(text[i]);
    if (!kWide16 && c >= 0x10000) {
      // U+1F600 becomes 0xF600 here; its upper bits 0x3D give D83D, and its lower ten bits 0x200
      // give DE00. PutUtf16 reverses this.
      c -= 0x10000;
      out = To16(out, static_cast<uint16_t>(0xD800 + (c >> 10)));
      out = To16(out, static_cast<uint16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out = To16(out, static_cast<uint16_t>(c));
    }
  }
  return out;
}

// Has to return exactly what VariantTo writes, since the buffer is sized by it: 2 bytes of tag
// plus the payload. A BSTR "ab" takes 2 + 4 = 6 bytes, a null BSTR only 2.
size_t VariantSize(const VARIANT& v) {
  VARTYPE vt = V_VT(&v);
  if (vt == VT_BSTR) {
    BSTR text = V_BSTR(&v);
    return 2 + (text != nullptr ? 2 * Utf16Units(text, SysStringLen(text)) : 0);
  }
  int payload = VariantPayloadSize(vt);
  // A type with no known payload size yields -1 and counts as the tag alone, which matches the
  // default case of VariantTo.
  return 2 + (payload > 0 ? static_cast<size_t>(payload) : 0);
}

char* VariantTo(const VARIANT& v, char* out) {
  VARTYPE vt = V_VT(&v);
  out = To16(out, vt);
  switch (vt) {
    case VT_I1:
      *out++ = static_cast<char>(V_I1(&v));
      return out;
    case VT_UI1:
      *out++ = static_cast<char>(V_UI1(&v));
      return out;
    case VT_I2:
      return To16(out, static_cast<uint16_t>(V_I2(&v)));
    case VT_UI2:
      return To16(out, V_UI2(&v));
    case VT_BOOL:
      return To16(out, static_cast<uint16_t>(V_BOOL(&v)));
    case VT_I4:
      return To32(out, static_cast<uint32_t>(V_I4(&v)));
    case VT_UI4:
      return To32(out, static_cast<uint32_t>(V_UI4(&v)));
    case VT_INT:
      return To32(out, static_cast<uint32_t>(V_INT(&v)));
    case VT_UINT:
      return To32(out, static_cast<uint32_t>(V_UINT(&v)));
    case VT_ERROR:
      return To32(out, static_cast<uint32_t>(V_ERROR(&v)));
    case VT_R4: {
      uint32_t bits;
      float f = V_R4(&v);
      // Copies the bit pattern; a cast would convert the number. For 1.0f this gives 0x3F800000,
      // where a cast would give 1.
      std::memcpy(&bits, &f, 4);
      return To32(out, bits);
    }
    case VT_I8:
      return To64(out, static_cast<uint64_t>(V_I8(&v)));
    case VT_UI8:
      return To64(out, static_cast<uint64_t>(V_UI8(&v)));
    case VT_R8:
    case VT_DATE: {
      uint64_t bits;
      double d = vt == VT_R8 ? V_R8(&v) : V_DATE(&v);
      std::memcpy(&bits, &d, 8);
      return To64(out, bits);
    }
    case VT_CY:
      return To64(out, static_cast<uint64_t>(V_CY(&v).int64));
    case VT_BSTR:
      // No length is written, because the decoder takes it from the size of the value. A null BSTR
      // therefore has the same bytes as an empty one and comes back as an empty string.
      if (V_BSTR(&v) != nullptr) {
        out = Utf16To(V_BSTR(&v), SysStringLen(V_BSTR(&v)), out);
      }
      return out;
    default:  // VT_EMPTY, VT_NULL: the tag alone
      return out;
  }
}

// Decodes into *out (VT_EMPTY on entry); a BSTR is allocated only once
// every check has passed, so a refusal leaves nothing to release.
ObrStatus DecodeVariant(const uint8_t* p, size_t size, VARIANT* out,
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
  VARIANT& v = *out;
  if (vt == VT_BSTR) {
    if (size % 2 != 0) {
      *why = "odd number of bytes in a BSTR";
      return OBR_ERR_FORMAT;
    }
    size_t chars = 0;
    size_t bad = 0;
    // Zero units are allowed, since a BSTR carries its own length. Only a surrogate without its
    // partner is refused.
    if (!CheckUtf16(p, size / 2, true, &chars, &bad)) {
      *why = "invalid UTF-16 in a BSTR at unit " + std::to_string(bad);
      return OBR_ERR_FORMAT;
    }
    // Decoded straight into the string: no text of its own on the way.
    BSTR bstr = chars <= UINT32_MAX
                    ? SysAllocStringLen(nullptr,
                                        static_cast<unsigned int>(chars))
                    : nullptr;
    // Also reached when the count does not fit the unsigned int that SysAllocStringLen takes; the
    // count is tested first so that the cast cannot cut it short.
    if (bstr == nullptr) {
      *why = "no memory for a BSTR";
      return OBR_ERR_MEMORY;
    }
    // Fills exactly the characters counted above. PutUtf16 writes no zero at the end;
    // SysAllocStringLen has already placed it.
    PutUtf16(p, size / 2, bstr);
    V_VT(&v) = VT_BSTR;
    V_BSTR(&v) = bstr;
    return OBR_OK;
  }
  // The size must fit the type exactly, so VT_EMPTY and VT_NULL allow no bytes after the tag. The
  // test against 8 catches a size so large that the cast to int would change it into a small one.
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
    default:
      break;
  }
  // The tag is set last, after the payload is in place, so on every refusal above *out still says
  // VT_EMPTY.
  V_VT(&v) = vt;
  return OBR_OK;
}

}  // namespace

// Gives the bytes after the tag for types of fixed size. Zero is a valid answer, for a type that
// is all tag, so an unsupported type is -1. VT_BSTR gives -1 too, because its size varies, and
// callers must treat it apart.
int VariantPayloadSize(VARTYPE vt) {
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

bool SupportedVariantType(VARTYPE vt) {
  return vt == VT_BSTR || VariantPayloadSize(vt) >= 0;
}

// Checks text before it is stored, so that the encoder never has to write a broken pair. *bad is
// set only on failure and counts wide characters, not bytes. Zero characters are not refused here.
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
        // Steps over the low half just checked, as CheckUtf16 does. With a 32-bit wchar_t there
        // are no pairs, and the branch below refuses surrogates even when two stand together.
        ++i;
      }
    } else if (c > 0x10FFFF || IsHighSurrogate(c) || IsLowSurrogate(c)) {
      *bad = i;
      return false;
    }
  }
  return true;
}

size_t Utf16Units(const wchar_t* text, size_t count) {
  if (kWide16) return count;
  // One unit for each character and one more for each above 0xFFFF, so three characters with one
  // of those make 4 units. Assumes text that ValidWideText accepts.
  size_t units = count;
  for (size_t i = 0; i < count; ++i) {
    // Through a u32 variable: with a 16-bit wchar_t the compare is never
    // reached, and GCC would warn about it on the cast itself.
    const uint32_t c = static_cast<uint32_t>(text[i]);
    if (c >= 0x10000) ++units;
  }
  return units;
}

namespace {

// The block of a wide text of `count` characters: its size, then the
// characters and a zero after them (written here); from new unsigned char[].
unsigned char* NewWideBlock(size_t count) {
  constexpr size_t unit = sizeof(wchar_t);
  auto* block = new unsigned char[sizeof(size_t) + (count + 1) * unit];
  // The size is copied in as bytes, and SetWide and NewWide place the characters at kBlockHead.
  // That offset must equal sizeof(size_t), or the characters and the zero written below would not
  // line up.
  std::memcpy(block, &count, sizeof count);
  std::memset(block + sizeof(size_t) + count * unit, 0, unit);
  return block;
}

}  // namespace

// Frees what the slot points to but does not mark the value unset; the stale pointer stays behind,
// so the caller must do that. For kText it takes the first bytes as a pointer, so it must not be
// called for a text held inline, whose characters lie there.
void ItemRef::ReleaseMemory() noexcept {
  switch (slot_->form) {
    case SlotForm::kText:
      delete[] Load<char*>(0);
      break;
    case SlotForm::kWide:
      delete[] Load<unsigned char*>(0);
      break;
    case SlotForm::kVariant: {
      // A plain copy of the structure that shares the BSTR with the slot, so clearing the copy
      // frees the slot's string.
      VARIANT v = variant();
      VariantClear(&v);
      break;
    }
    default:
      break;
  }
}

void ItemRef::SetTextElsewhere(const char* bytes, size_t size) {
  // Built aside first: `bytes` may be this value's own text.
  if (size <= kInlineText) {
    // Short texts go through this buffer, because Clear may end the value that bytes points into.
    // The layout is the characters, a zero after them, and the size at kSizeAt.
    unsigned char inside[kSizeAt + 1];
    if (size != 0) std::memcpy(inside, bytes, size);
    inside[size] = 0;
    inside[kSizeAt] = static_cast<unsigned char>(size);
    Clear();
    std::memcpy(at(), inside, sizeof inside);
    MarkSet();
    return;
  }
  // Allocated before Clear, so when new throws, the old value is still whole.
  char* data = new char[size + 1];
  std::memcpy(data, bytes, size);
  data[size] = '\0';
  Clear();
  // The long layout: the pointer first, the size at offset 8, and kLong in the byte where a short
  // text keeps its size. That byte tells the two layouts apart.
  std::memcpy(at(), &data, sizeof data);
  std::memcpy(at() + 8, &size, sizeof size);
  at()[kSizeAt] = kLong;
  MarkSet();
}

// Returns room for size characters that the caller must fill; the value counts as set already, and
// only its closing zero is written. Unlike SetWide, the old value is gone before the new
// characters arrive, so they must not come from it.
wchar_t* ItemRef::NewWide(size_t size) {
  unsigned char* block = NewWideBlock(size);
  Clear();
  std::memcpy(at(), &block, sizeof block);
  MarkSet();
  return reinterpret_cast<wchar_t*>(block + kBlockHead);
}

void ItemRef::SetWide(const wchar_t* text, size_t size) {
  // Built aside first, as a text: `text` may be this value's own.
  unsigned char* block = NewWideBlock(size);
  if (size != 0) std::memcpy(block + kBlockHead, text, size * sizeof(wchar_t));
  Clear();
  std::memcpy(at(), &block, sizeof block);
  MarkSet();
}

void ItemList::Release(const ClassDef& cls) noexcept {
  unsigned char* values = Values(cls);
  // Only the slots listed in holders are cleared, so a slot that can own memory must be in that
  // list. They are cleared before the block goes, because they lie inside it.
  for (uint16_t i : cls.holders) ItemRef(values, cls.slots[i]).Clear();
  // Values that lie in the room of the handle are not a block of their own and must not be passed
  // to delete[].
  if (cls.ownBlock && !InRoom(values)) delete[] values;
}

size_t EncodedSizeOther(ItemType type, ItemRef value) {
  switch (type) {
    case ItemType::kWideText:
      return 2 * Utf16Units(value.wide(), value.wideSize());
    case ItemType::kVariant:
      return VariantSize(value.variant());
    default:
      // Hands other types back to EncodedSize, which must deal with them itself; if it sent one of
      // them here, the two would call each other without end. The same holds for
      // EncodeValueToOther and EncodeValueTo.
      return EncodedSize(type, value);
  }
}

char* EncodeValueToOther(ItemType type, ItemRef value, char* out) {
  switch (type) {
    case ItemType::kWideText:
      return Utf16To(value.wide(), value.wideSize(), out);
    case ItemType::kVariant:
      return VariantTo(value.variant(), out);
    default:
      return EncodeValueTo(type, value, out);
  }
}

void EncodeValue(ItemType type, ItemRef value, std::string* out) {
  size_t start = out->size();
  // Appends to what out already holds. EncodeValueTo gets a bare pointer and checks no bounds, so
  // this size must be exact. The start is kept as an offset because resize may move the text.
  out->resize(start + EncodedSize(type, value));
  EncodeValueTo(type, value, out->data() + start);
}

ObrStatus DecodeValue(ItemType type, const uint8_t* bytes, size_t size,
                      ItemRef out, std::string* why) {
  // Checked first for all types, before anything is allocated for the value.
  if (size > kMaxItemBytes) {
    *why = "value of " + std::to_string(size) + " bytes (the limit is " +
           std::to_string(kMaxItemBytes) + ")";
    return OBR_ERR_FORMAT;
  }
  switch (type) {
    case ItemType::kInt32:
      if (size != 4) {
        *why = "an i32 value has 4 bytes, not " + std::to_string(size);
        return OBR_ERR_FORMAT;
      }
      out.SetInt32(static_cast<int32_t>(GetU32(bytes)));
      return OBR_OK;
    case ItemType::kInt64:
      if (size != 8) {
        *why = "an i64 value has 8 bytes, not " + std::to_string(size);
        return OBR_ERR_FORMAT;
      }
      out.SetInt64(static_cast<int64_t>(GetU64(bytes)));
      return OBR_OK;
    case ItemType::kText:
      // A text is also read as a C string, which would end at a zero byte inside it. kBytes below
      // is stored the same way but without this check.
      if (HasZeroByte(bytes, size)) {
        *why = "zero byte inside a text";
        return OBR_ERR_FORMAT;
      }
      out.SetText(reinterpret_cast<const char*>(bytes), size);
      return OBR_OK;
    case ItemType::kBytes:
      out.SetText(reinterpret_cast<const char*>(bytes), size);
      return OBR_OK;
    case ItemType::kWideText: {
      if (size % 2 != 0) {
        *why = "odd number of bytes in a wide text";
        return OBR_ERR_FORMAT;
      }
      size_t chars = 0;
      size_t bad = 0;
      // Zero units are refused here, unlike in a BSTR, for the same reason as in a narrow text. An
      // empty value passes and becomes a set text with no characters.
      if (!CheckUtf16(bytes, size / 2, false, &chars, &bad)) {
        *why = "invalid UTF-16 in a wide text at unit " + std::to_string(bad);
        return OBR_ERR_FORMAT;
      }
      // Decoded straight into the value's own block.
      PutUtf16(bytes, size / 2, out.NewWide(chars));
      return OBR_OK;
    }
    case ItemType::kVariant: {
      VARIANT v;
      V_VT(&v) = VT_EMPTY;
      ObrStatus status = DecodeVariant(bytes, size, &v, why);
      if (status != OBR_OK) return status;
      // v is handed over with any BSTR in it and is not cleared here. When DecodeVariant fails, v
      // is still VT_EMPTY, so returning early leaves nothing to free.
      out.TakeVariant(v);
      return OBR_OK;
    }
  }
  *why = "unknown item type";
  return OBR_ERR_FORMAT;
}

}  // namespace sefta::repo
