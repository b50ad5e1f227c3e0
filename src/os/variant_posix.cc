// The VARIANT and BSTR functions where the system provides none.
//
// A BSTR is laid out as on Windows, so code that peeks at the length prefix
// keeps working: a u32 byte count, the characters, one zero character. The
// block comes from the C heap through MemAlloc, so the allocation test hook
// reaches the copies a property value makes.
#include "sefta/variant.h"

#include <cstdint>
#include <cstring>

#include "os/memory.h"

namespace {

constexpr size_t kPrefixBytes = sizeof(uint32_t);

// The largest byte count whose block (prefix, text, terminator) still fits
// in a u32 length and a size_t.
constexpr size_t kMaxBstrBytes = UINT32_MAX - kPrefixBytes - sizeof(OLECHAR);

// A new BSTR of `bytes` bytes copied from `text` (zero-filled when null).
BSTR AllocBytes(const void* text, size_t bytes) {
  if (bytes > kMaxBstrBytes) return nullptr;
  auto* block = static_cast<char*>(
      sefta::os::MemAlloc(kPrefixBytes + bytes + sizeof(OLECHAR)));
  if (block == nullptr) return nullptr;
  const uint32_t length = static_cast<uint32_t>(bytes);
  std::memcpy(block, &length, kPrefixBytes);
  char* chars = block + kPrefixBytes;
  if (text != nullptr) {
    std::memcpy(chars, text, bytes);
  } else {
    std::memset(chars, 0, bytes);
  }
  std::memset(chars + bytes, 0, sizeof(OLECHAR));
  return reinterpret_cast<BSTR>(chars);
}

uint32_t ByteLength(BSTR text) {
  uint32_t length;
  std::memcpy(&length, reinterpret_cast<const char*>(text) - kPrefixBytes,
              kPrefixBytes);
  return length;
}

// The types this implementation can hold; everything else (arrays,
// references, interfaces, decimals, records) it cannot release or copy.
bool IsSupported(VARTYPE type) {
  switch (type) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_I8:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_R8:
    case VT_BOOL:
    case VT_DATE:
    case VT_CY:
    case VT_ERROR:
    case VT_BSTR:
      return true;
    default:
      return false;
  }
}

}  // namespace

void VariantInit(VARIANT* value) {
  if (value != nullptr) V_VT(value) = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* value) {
  if (value == nullptr) return E_INVALIDARG;
  // An unknown type may own something we cannot release; leave it as it is
  // rather than leak or free it wrongly.
  if (!IsSupported(V_VT(value))) return DISP_E_BADVARTYPE;
  if (V_VT(value) == VT_BSTR) SysFreeString(V_BSTR(value));
  V_VT(value) = VT_EMPTY;
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* source) {
  if (dest == nullptr || source == nullptr) return E_INVALIDARG;
  if (dest == source) {
    return IsSupported(V_VT(source)) ? S_OK : DISP_E_BADVARTYPE;
  }
  const HRESULT cleared = VariantClear(dest);
  if (cleared != S_OK) return cleared;
  if (!IsSupported(V_VT(source))) return DISP_E_BADVARTYPE;

  if (V_VT(source) == VT_BSTR && V_BSTR(source) != nullptr) {
    BSTR copy = AllocBytes(V_BSTR(source), ByteLength(V_BSTR(source)));
    if (copy == nullptr) return E_OUTOFMEMORY;
    *dest = *source;
    V_BSTR(dest) = copy;
    return S_OK;
  }
  *dest = *source;
  return S_OK;
}

BSTR SysAllocString(const OLECHAR* text) {
  if (text == nullptr) return nullptr;
  return AllocBytes(text, wcslen(text) * sizeof(OLECHAR));
}

BSTR SysAllocStringLen(const OLECHAR* text, unsigned int length) {
  if (length > kMaxBstrBytes / sizeof(OLECHAR)) return nullptr;
  return AllocBytes(text, size_t{length} * sizeof(OLECHAR));
}

void SysFreeString(BSTR text) {
  if (text == nullptr) return;
  sefta::os::MemFree(reinterpret_cast<char*>(text) - kPrefixBytes);
}

unsigned int SysStringLen(BSTR text) {
  if (text == nullptr) return 0;
  return ByteLength(text) / sizeof(OLECHAR);
}
