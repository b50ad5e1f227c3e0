// Our VARIANT and BSTR functions: the BSTR layout, copies that own their
// text, and refusal of the types we cannot hold.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/test_hooks.h"
#include "sefta/variant.h"

namespace {

uint32_t BytePrefix(BSTR text) {
  uint32_t bytes;
  std::memcpy(&bytes, reinterpret_cast<const char*>(text) - sizeof(uint32_t),
              sizeof(bytes));
  return bytes;
}

// Holds a VARIANT and clears it at the end, so LeakSanitizer sees every BSTR
// a test forgets.
struct Var : VARIANT {
  Var() { VariantInit(this); }
  ~Var() { VariantClear(this); }
  Var(const Var&) = delete;
  Var& operator=(const Var&) = delete;
};

TEST(BstrTest, LayoutHasBytePrefixAndTerminator) {
  struct Case {
    const wchar_t* text;
    unsigned int length;
  };
  const Case cases[] = {{L"", 0}, {L"a", 1}, {L"Workstation 7", 13}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "length " << c.length);
    BSTR text = SysAllocString(c.text);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(SysStringLen(text), c.length);
    EXPECT_EQ(BytePrefix(text), c.length * sizeof(OLECHAR));
    EXPECT_EQ(std::wmemcmp(text, c.text, c.length), 0);
    EXPECT_EQ(text[c.length], L'\0');
    SysFreeString(text);
  }
}

TEST(BstrTest, AllocLenKeepsEmbeddedZerosAndZeroFillsWithoutText) {
  BSTR withZero = SysAllocStringLen(L"a\0b", 3);
  ASSERT_NE(withZero, nullptr);
  EXPECT_EQ(SysStringLen(withZero), 3u);
  EXPECT_EQ(withZero[2], L'b');

  BSTR blank = SysAllocStringLen(nullptr, 4);
  ASSERT_NE(blank, nullptr);
  EXPECT_EQ(SysStringLen(blank), 4u);
  for (unsigned i = 0; i <= 4; ++i) EXPECT_EQ(blank[i], L'\0');

  SysFreeString(withZero);
  SysFreeString(blank);
}

TEST(BstrTest, NullAndOversizedRequests) {
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);
  // A length whose byte count does not fit the u32 prefix is refused before
  // anything is allocated.
  EXPECT_EQ(SysAllocStringLen(nullptr, UINT_MAX), nullptr);
  EXPECT_EQ(SysAllocStringLen(nullptr, UINT_MAX / sizeof(OLECHAR)), nullptr);
}

TEST(VariantTest, InitAndClearLeaveEmpty) {
  VARIANT v;
  std::memset(&v, 0xAB, sizeof(v));
  VariantInit(&v);
  EXPECT_EQ(V_VT(&v), VT_EMPTY);

  V_VT(&v) = VT_BSTR;
  V_BSTR(&v) = SysAllocString(L"owned");
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(V_VT(&v), VT_EMPTY);

  V_VT(&v) = VT_BSTR;
  V_BSTR(&v) = nullptr;  // a null BSTR is the empty text
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
}

// Every scalar type copies its whole value, whatever member carries it.
TEST(VariantTest, CopiesEveryScalarType) {
  const VARTYPE types[] = {VT_EMPTY, VT_NULL, VT_I1,  VT_I2,   VT_I4,
                           VT_I8,    VT_UI1,  VT_UI2, VT_UI4,  VT_UI8,
                           VT_INT,   VT_UINT, VT_R4,  VT_R8,   VT_BOOL,
                           VT_DATE,  VT_CY,   VT_ERROR};
  for (VARTYPE type : types) {
    SCOPED_TRACE(testing::Message() << "type " << type);
    Var source;
    V_VT(&source) = type;
    V_I8(&source) = INT64_C(0x0123456789ABCDEF);
    Var dest;
    ASSERT_EQ(VariantCopy(&dest, &source), S_OK);
    EXPECT_EQ(V_VT(&dest), type);
    EXPECT_EQ(V_I8(&dest), INT64_C(0x0123456789ABCDEF));
  }
}

TEST(VariantTest, CopiedBstrIsIndependent) {
  Var source;
  V_VT(&source) = VT_BSTR;
  V_BSTR(&source) = SysAllocStringLen(L"x\0y", 3);
  Var dest;
  ASSERT_EQ(VariantCopy(&dest, &source), S_OK);
  ASSERT_EQ(V_VT(&dest), VT_BSTR);
  EXPECT_NE(V_BSTR(&dest), V_BSTR(&source));
  ASSERT_EQ(SysStringLen(V_BSTR(&dest)), 3u);

  VariantClear(&source);  // the copy must not point into the freed text
  EXPECT_EQ(std::wmemcmp(V_BSTR(&dest), L"x\0y", 3), 0);
}

TEST(VariantTest, CopyReleasesWhatDestHeld) {
  Var dest;
  V_VT(&dest) = VT_BSTR;
  V_BSTR(&dest) = SysAllocString(L"replaced");
  Var source;
  V_VT(&source) = VT_I4;
  V_I4(&source) = 7;
  ASSERT_EQ(VariantCopy(&dest, &source), S_OK);  // LeakSanitizer: no leak
  EXPECT_EQ(V_VT(&dest), VT_I4);
  EXPECT_EQ(V_I4(&dest), 7);
}

TEST(VariantTest, CopyOntoItselfKeepsTheValue) {
  Var v;
  V_VT(&v) = VT_BSTR;
  V_BSTR(&v) = SysAllocString(L"self");
  ASSERT_EQ(VariantCopy(&v, &v), S_OK);
  ASSERT_EQ(V_VT(&v), VT_BSTR);
  EXPECT_EQ(std::wstring(V_BSTR(&v)), L"self");
}

TEST(VariantTest, NullArgumentsAreRefused) {
  Var v;
  EXPECT_EQ(VariantCopy(nullptr, &v), E_INVALIDARG);
  EXPECT_EQ(VariantCopy(&v, nullptr), E_INVALIDARG);
  VariantInit(nullptr);
}

// Types we cannot hold: the copy is refused and leaves dest empty (after
// releasing what it held); a clear leaves the value untouched, since it may
// own something we do not know how to release.
TEST(VariantTest, UnsupportedTypesAreRefused) {
  const VARTYPE types[] = {VT_DISPATCH, VT_VARIANT, VT_UNKNOWN,
                           VT_DECIMAL,  VT_RECORD,  VT_LPSTR,
                           VT_ARRAY | VT_I4, VT_BYREF | VT_I4,
                           VT_BYREF | VT_BSTR, 0x0FFF};
  for (VARTYPE type : types) {
    SCOPED_TRACE(testing::Message() << "type 0x" << std::hex << type);
    VARIANT source;
    VariantInit(&source);
    V_VT(&source) = type;
    V_I8(&source) = 0;

    Var dest;
    V_VT(&dest) = VT_BSTR;
    V_BSTR(&dest) = SysAllocString(L"old");
    EXPECT_EQ(VariantCopy(&dest, &source), DISP_E_BADVARTYPE);
    EXPECT_EQ(V_VT(&dest), VT_EMPTY);

    EXPECT_EQ(VariantCopy(&source, &source), DISP_E_BADVARTYPE);
    EXPECT_EQ(VariantClear(&source), DISP_E_BADVARTYPE);
    EXPECT_EQ(V_VT(&source), type);

    // A dest that cannot be cleared is not overwritten.
    Var good;
    V_VT(&good) = VT_I4;
    EXPECT_EQ(VariantCopy(&source, &good), DISP_E_BADVARTYPE);
    EXPECT_EQ(V_VT(&source), type);
  }
}

TEST(VariantTest, CopyOfBstrShortOfMemoryLeavesDestEmpty) {
  Var source;
  V_VT(&source) = VT_BSTR;
  V_BSTR(&source) = SysAllocString(L"text");
  Var dest;
  V_VT(&dest) = VT_I4;
  sefta::base::testhooks::FailNth(sefta::base::testhooks::Site::kAlloc, 1);
  EXPECT_EQ(VariantCopy(&dest, &source), E_OUTOFMEMORY);
  sefta::base::testhooks::DisarmAll();
  EXPECT_EQ(V_VT(&dest), VT_EMPTY);
  EXPECT_EQ(std::wstring(V_BSTR(&source)), L"text");
}

}  // namespace
