/* sefta: the OLE Automation VARIANT that carries a property's value.
 *
 * On Windows this is the system's own VARIANT, BSTR and Variant* / Sys*
 * functions (oleaut32). Elsewhere sefta provides a VARIANT with the same
 * layout, names and accessor macros, so host code written for Windows
 * compiles unchanged.
 *
 * Value types a property can store: VT_EMPTY, VT_NULL, VT_I1, VT_I2, VT_I4,
 * VT_I8, VT_UI1, VT_UI2, VT_UI4, VT_UI8, VT_INT, VT_UINT, VT_R4, VT_R8,
 * VT_BOOL, VT_DATE, VT_CY, VT_ERROR and VT_BSTR. Any other type (arrays,
 * by-reference values, interfaces, decimals, records) is refused where a
 * value is stored, and the add reports a failure status. */
#ifndef SEFTA_VARIANT_H_
#define SEFTA_VARIANT_H_

#if defined(_WIN32)

#include <windows.h>
#include <oleauto.h>

#else /* !_WIN32 */

#include <stdint.h>
#include <wchar.h>

#include "sefta/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint16_t VARTYPE;
typedef int16_t VARIANT_BOOL;
typedef double DATE;
typedef int32_t SCODE;
typedef int32_t HRESULT;
/* Wide characters are the platform's wchar_t, so L"..." literals work. */
typedef wchar_t OLECHAR;
/* A BSTR points at its first character; the byte length (u32) stands right
 * before it and a terminating zero right after the last character. */
typedef OLECHAR* BSTR;

/* Currency: a 64-bit integer scaled by 10 000. */
typedef union tagCY {
  struct {
    uint32_t Lo;
    int32_t Hi;
  };
  int64_t int64;
} CY;

#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

#define S_OK ((HRESULT)0)
#define E_INVALIDARG ((HRESULT)0x80070057L)
#define E_OUTOFMEMORY ((HRESULT)0x8007000EL)
#define DISP_E_BADVARTYPE ((HRESULT)0x80020008L)
#define DISP_E_ARRAYISLOCKED ((HRESULT)0x8002000DL)

enum VARENUM {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_DECIMAL = 14,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_VOID = 24,
  VT_HRESULT = 25,
  VT_PTR = 26,
  VT_SAFEARRAY = 27,
  VT_CARRAY = 28,
  VT_USERDEFINED = 29,
  VT_LPSTR = 30,
  VT_LPWSTR = 31,
  VT_RECORD = 36,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000
};

/* The Windows x64 layout: the type and three reserved words, then an
 * 16-byte union (24 bytes in all on 64-bit platforms). */
typedef struct tagVARIANT {
  VARTYPE vt;
  uint16_t wReserved1;
  uint16_t wReserved2;
  uint16_t wReserved3;
  union {
    int64_t llVal;
    int32_t lVal;
    uint8_t bVal;
    int16_t iVal;
    float fltVal;
    double dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    CY cyVal;
    DATE date;
    BSTR bstrVal;
    void* byref;
    char cVal;
    uint16_t uiVal;
    uint32_t ulVal;
    uint64_t ullVal;
    int intVal;
    unsigned int uintVal;
    struct {
      void* pvRecord;
      void* pRecInfo;
    } brecVal;
  };
} VARIANT, VARIANTARG;

#define V_VT(X) ((X)->vt)
#define V_I1(X) ((X)->cVal)
#define V_I2(X) ((X)->iVal)
#define V_I4(X) ((X)->lVal)
#define V_I8(X) ((X)->llVal)
#define V_UI1(X) ((X)->bVal)
#define V_UI2(X) ((X)->uiVal)
#define V_UI4(X) ((X)->ulVal)
#define V_UI8(X) ((X)->ullVal)
#define V_INT(X) ((X)->intVal)
#define V_UINT(X) ((X)->uintVal)
#define V_R4(X) ((X)->fltVal)
#define V_R8(X) ((X)->dblVal)
#define V_BOOL(X) ((X)->boolVal)
#define V_DATE(X) ((X)->date)
#define V_CY(X) ((X)->cyVal)
#define V_ERROR(X) ((X)->scode)
#define V_BSTR(X) ((X)->bstrVal)

/* Sets the type to VT_EMPTY; nothing else is looked at. */
SEFTA_EXPORT void VariantInit(VARIANT* value);
/* Releases what the value owns (the BSTR of a VT_BSTR) and sets the type to
 * VT_EMPTY. DISP_E_BADVARTYPE for a type this implementation cannot hold. */
SEFTA_EXPORT HRESULT VariantClear(VARIANT* value);
/* Clears `dest`, then makes it an independent copy of `source` (a BSTR is
 * duplicated). DISP_E_BADVARTYPE for an unsupported type, E_OUTOFMEMORY when
 * the copy of a BSTR cannot be made; `dest` is then VT_EMPTY. */
SEFTA_EXPORT HRESULT VariantCopy(VARIANT* dest, const VARIANT* source);
/* A new BSTR holding a copy of the zero-terminated `text`; null for a null
 * text or when memory is short. Release it with SysFreeString. */
SEFTA_EXPORT BSTR SysAllocString(const OLECHAR* text);
/* A new BSTR of `length` characters copied from `text` (left zero when
 * `text` is null); null when memory is short. */
SEFTA_EXPORT BSTR SysAllocStringLen(const OLECHAR* text, unsigned int length);
/* Releases a BSTR; null is accepted. */
SEFTA_EXPORT void SysFreeString(BSTR text);
/* The number of characters of a BSTR; 0 for null. */
SEFTA_EXPORT unsigned int SysStringLen(BSTR text);

#ifdef __cplusplus
}
#endif

#endif /* _WIN32 */

#endif /* SEFTA_VARIANT_H_ */
