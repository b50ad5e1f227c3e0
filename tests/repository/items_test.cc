// Typed item access through COBRObject and OBR_SetProperty/OBR_GetProperty.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "repository/fixture.h"

using sefta::repo::COBRError;
using sefta::repo::COBRObject;

namespace {

using ItemsTest = RepositoryTest;

// Runs `body`, which must throw COBRError; returns its text.
template <typename Body>
std::string ErrorOf(Body&& body) {
  // Only a COBRError is caught here; an exception of another type leaves the helper and fails the
  // test that called it.
  try {
    body();
  } catch (COBRError& e) {
    return e.PrintError();
  }
  // Reached only when `body` returned without throwing. The failure is recorded but does not stop
  // the test, and the empty text then fails the callers' searches in it as well.
  ADD_FAILURE() << "no COBRError";
  return "";
}

TEST_F(ItemsTest, ItemsNeverSetReadAsNullZeroAndEmpty) {
  TestProperty p(project_, nullptr);
  p.Create(nullptr, nullptr);
  // Every out variable starts at something other than the expected result, so a read that leaves
  // its argument untouched shows up: 99 must become 0, "x" must become null.
  int64_t id = 99;
  int32_t flags = 99;
  const char* name = "x";
  const wchar_t* category = L"x";
  // `copy` starts at a local array, which must not be freed: the read has to replace the pointer
  // with null without releasing what it pointed to.
  char sentinel[] = "not null";
  char* copy = sentinel;
  VARIANT value;
  // VT_I4 owns nothing, so overwriting the variant loses no memory.
  value.vt = VT_I4;
  p.GetItem("Id", id);
  p.GetItem("Flags", flags);
  p.GetItemPtr("Name", name);
  p.GetItem("Name", copy);
  p.GetItemPtr("Category", category);
  p.GetItem("Value", value);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(category, nullptr);
  EXPECT_EQ(value.vt, VT_EMPTY);
}

TEST_F(ItemsTest, ValuesComeBackAsSet) {
  TestProperty p(project_, nullptr);
  p.Create(nullptr, nullptr);
  // The number needs more than 32 bits and is negative, so a value cut to 32 bits or stripped of
  // its sign on the way would not compare equal.
  p.SetItem("Id", int64_t{-1234567890123});
  p.SetItem("Flags", int32_t{0x410});
  p.SetItem("Name", "Grüße");
  // U+1F600 lies beyond 16 bits: it is one wchar_t where that has 4 bytes and a surrogate pair
  // where it has 2. The text must come back whole in both forms.
  p.SetItem("Category", L"Kat\u00e9gorie \U0001F600");

  int64_t id = 0;
  int32_t flags = 0;
  const char* name = nullptr;
  const wchar_t* category = nullptr;
  p.GetItem("Id", id);
  p.GetItem("Flags", flags);
  p.GetItemPtr("Name", name);
  p.GetItemPtr("Category", category);
  EXPECT_EQ(id, -1234567890123);
  EXPECT_EQ(flags, 0x410);
  EXPECT_STREQ(name, "Grüße");
  EXPECT_STREQ(category, L"Kat\u00e9gorie \U0001F600");

  // GetItem(char*&) hands out a copy of its own.
  char* copy = nullptr;
  p.GetItem("Name", copy);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, name);
  EXPECT_STREQ(copy, "Grüße");
  // The copy is the caller's to release. free_string also sets the caller's pointer to null, so no
  // dangling pointer stays behind.
  COBRObject::free_string(copy);
  EXPECT_EQ(copy, nullptr);

  // Setting a text to null makes it unset again; the empty text is a text.
  p.SetItem("Name", static_cast<const char*>(nullptr));
  // `name` still holds the pointer lent before the change, so it is fetched again before each
  // comparison.
  p.GetItemPtr("Name", name);
  EXPECT_EQ(name, nullptr);
  p.SetItem("Name", "");
  p.GetItemPtr("Name", name);
  // Null stands for "unset" and "" for a set text of no characters; the two must stay distinct.
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "");
}

TEST_F(ItemsTest, VariantItemHoldsItsOwnCopy) {
  TestProperty p(project_, nullptr);
  p.Create(nullptr, nullptr);
  VARIANT in;
  VariantInit(&in);
  in.vt = VT_BSTR;
  in.bstrVal = SysAllocString(L"caf\u00e9");
  p.SetItem("Value", in);
  VariantClear(&in);  // the object keeps a copy of its own

  // GetItem does not release what `out` held: it is still ours to free.
  VARIANT out;
  VariantInit(&out);
  out.vt = VT_BSTR;
  // A second pointer to the old string is kept because the read overwrites `out.bstrVal`; without
  // it the string could be neither checked nor freed.
  BSTR previous = SysAllocString(L"previous");
  out.bstrVal = previous;
  p.GetItem("Value", out);
  ASSERT_EQ(out.vt, VT_BSTR);
  EXPECT_STREQ(out.bstrVal, L"caf\u00e9");
  EXPECT_STREQ(previous, L"previous");
  SysFreeString(previous);

  // Each read is an independent copy.
  VARIANT again;
  VariantInit(&again);
  p.GetItem("Value", again);
  // Both strings are alive at this point, so different addresses prove separate allocations. Each
  // is then cleared by its owner.
  EXPECT_NE(again.bstrVal, out.bstrVal);
  VariantClear(&out);
  VariantClear(&again);
}

TEST_F(ItemsTest, UndefinedItemsAndWrongTypesThrowNamingItemAndClass) {
  TestResource r(project_, nullptr);
  r.Create(nullptr, nullptr);
  int64_t i64 = 0;
  int32_t i32 = 0;
  const char* text = nullptr;
  VARIANT v;
  VariantInit(&v);

  // A resource defines no Value. The message must name the item, the class path and the method
  // that was called.
  std::string undefined = ErrorOf([&] { r.GetItem("Value", v); });
  EXPECT_NE(undefined.find("\"Value\""), std::string::npos) << undefined;
  EXPECT_NE(undefined.find("SeftaLib/Resource"), std::string::npos);
  EXPECT_NE(undefined.find("GetItem"), std::string::npos);

  // Level is an i32 and is not widened into an int64_t: the type must match exactly. The message
  // also gives the type the class declares.
  std::string wrongType = ErrorOf([&] { r.GetItem("Level", i64); });
  EXPECT_NE(wrongType.find("\"Level\""), std::string::npos) << wrongType;
  EXPECT_NE(wrongType.find("SeftaLib/Resource"), std::string::npos);
  EXPECT_NE(wrongType.find("i32"), std::string::npos);

  // Every typed accessor checks the type.
  ErrorOf([&] { r.GetItem("Id", i32); });
  ErrorOf([&] { r.GetItemPtr("Level", text); });
  // The set is as strict as the read: 1 would fit an i64, yet an int32_t is refused for Id. The
  // wide literal below likewise picks the wide-text overload, which Name, a narrow text, refuses.
  ErrorOf([&] { r.SetItem("Id", int32_t{1}); });
  ErrorOf([&] { r.SetItem("Level", int64_t{1}); });
  ErrorOf([&] { r.SetItem("Name", L"wide"); });
  ErrorOf([&] { r.SetItem("Level", "text"); });
  ErrorOf([&] { r.SetItem("Nothing", "text"); });

  // ErrorOf returns only the text, so the status codes are checked by catching here. The calls
  // above have already shown that both reads throw.
  try {
    r.GetItem("Value", v);
  } catch (COBRError& e) {
    EXPECT_EQ(e.status(), OBR_ERR_NOT_FOUND);
  }
  try {
    r.GetItem("Level", i64);
  } catch (COBRError& e) {
    EXPECT_EQ(e.status(), OBR_ERR_TYPE);
  }
}

TEST_F(ItemsTest, UnsupportedVariantsAndInvalidCharactersAreRefused) {
  TestProperty p(project_, nullptr);
  p.Create(nullptr, nullptr);
  // The whole type code counts, not just its base: VT_I4 alone is supported, but with VT_BYREF
  // (0x4003) or VT_ARRAY (0x2003) it is refused.
  const VARTYPE refused[] = {VT_DISPATCH, VT_UNKNOWN, VT_DECIMAL,
                             VT_VARIANT,  VT_RECORD,  VT_I4 | VT_BYREF,
                             VT_I4 | VT_ARRAY, VT_LPSTR, 0x7FFF};
  for (VARTYPE vt : refused) {
    SCOPED_TRACE(vt);
    // The payload is never filled in, so the refusal has to come from the type alone. VariantClear
    // must not run on this variant either: for VT_DISPATCH it would call Release through an unset
    // pointer.
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    std::string text = ErrorOf([&] { p.SetItem("Value", v); });
    EXPECT_NE(text.find("\"Value\""), std::string::npos) << text;
  }
  // After all the refused sets the item must still be unset.
  VARIANT kept;
  VariantInit(&kept);
  p.GetItem("Value", kept);
  EXPECT_EQ(kept.vt, VT_EMPTY);

  // With a 2-byte wchar_t, 0x110000 would not fit. With 4 bytes each element is a code point of
  // its own, so a surrogate value and anything above 0x10FFFF are invalid.
  if (sizeof(wchar_t) == 4) {
    const wchar_t loneSurrogate[] = {L'a', static_cast<wchar_t>(0xD800), 0};
    const wchar_t tooLarge[] = {static_cast<wchar_t>(0x110000), 0};
    ErrorOf([&] { p.SetItem("Category", loneSurrogate); });
    ErrorOf([&] { p.SetItem("Category", tooLarge); });
    VARIANT bad;
    VariantInit(&bad);
    bad.vt = VT_BSTR;
    bad.bstrVal = SysAllocString(loneSurrogate);
    ErrorOf([&] { p.SetItem("Value", bad); });
    // The failed set took nothing over, so the string is still freed here.
    VariantClear(&bad);
  }
}

TEST_F(ItemsTest, IsAComparesTheClassPath) {
  TestProperty p(project_, nullptr);
  TestResource r(project_, nullptr);
  p.Create(nullptr, nullptr);
  r.Create(nullptr, nullptr);
  EXPECT_EQ(p.IsA("SeftaLib/Property"), 1);
  EXPECT_EQ(p.IsA("SeftaLib/Resource"), 0);
  EXPECT_EQ(r.IsA("SeftaLib/Resource"), 1);
  EXPECT_EQ(r.IsA("SeftaLib/Property"), 0);
  // A null path matches no class and gives 0, whereas the empty wrapper below throws.
  EXPECT_EQ(r.IsA(nullptr), 0);

  // A plain wrapper reads the class of whatever it holds.
  COBRObject plain;
  plain.Attach(static_cast<void*>(r), false);
  EXPECT_EQ(plain.IsA("SeftaLib/Resource"), 1);
  COBRObject empty;
  ErrorOf([&] { empty.IsA("SeftaLib/Resource"); });
}

TEST_F(ItemsTest, CreateNeedsAProjectAndAKnownClass) {
  // A plain COBRObject brings no class of its own, so a null class path leaves Create nothing to
  // go by; the Test wrappers bring theirs.
  COBRObject plain(project_, nullptr);
  EXPECT_NE(ErrorOf([&] { plain.Create(nullptr, nullptr); }).find("class"),
            std::string::npos);
  std::string unknown =
      ErrorOf([&] { plain.Create("SeftaLib/Nothing", nullptr); });
  EXPECT_NE(unknown.find("SeftaLib/Nothing"), std::string::npos) << unknown;

  TestProperty unbound;
  EXPECT_NE(ErrorOf([&] { unbound.Create(nullptr, nullptr); }).find("project"),
            std::string::npos);

  // The wrapper remains usable after its failed creates. Three creates threw and one succeeded, so
  // the count must be 1.
  plain.Create("SeftaLib/DBRecord", "named");
  EXPECT_EQ(plain.IsA("SeftaLib/DBRecord"), 1);
  EXPECT_EQ(Live(), 1);
}

TEST_F(ItemsTest, TransientRepositoryKeepsNoNames) {
  TestProperty p(project_, nullptr);
  ErrorOf([&] { p.Load("anything"); });
  void* position = nullptr;
  ErrorOf([&] { p.LoadNext(position); });
}

TEST_F(ItemsTest, ByteItemsAreSetAndReadByLength) {
  TestRecord rec(project_, nullptr);
  rec.Create(nullptr, "4711_User");
  // The C functions work on the handle inside `rec`, so `rec` has to outlive every use of `h`.
  void* h = rec;
  uint32_t detail = 0;

  int64_t id = 4711;
  uint8_t kind = 1;
  // Zero bytes inside and at the end: anything measuring by terminator would stop after 1 byte
  // instead of 5.
  const char data[] = {'\x01', '\x00', '\x02', '\xFF', '\x00'};
  uint32_t length = 8;
  ASSERT_EQ(OBR_SetProperty(h, "Id", &id, &length, &detail), OBR_OK);
  EXPECT_EQ(length, 8u);
  length = 1;
  ASSERT_EQ(OBR_SetProperty(h, "Type", &kind, &length, &detail), OBR_OK);
  length = sizeof(data);
  ASSERT_EQ(OBR_SetProperty(h, "Data", data, &length, &detail), OBR_OK);

  // A null buffer asks for the size only; the length comes back as 5.
  length = 0;
  ASSERT_EQ(OBR_GetProperty(h, "Data", nullptr, &length, &detail), OBR_OK);
  EXPECT_EQ(length, sizeof(data));
  char buffer[16] = {};
  length = sizeof(buffer);
  ASSERT_EQ(OBR_GetProperty(h, "Data", buffer, &length, &detail), OBR_OK);
  EXPECT_EQ(length, sizeof(data));
  EXPECT_EQ(std::memcmp(buffer, data, sizeof(data)), 0);
  // A short buffer gets what fits.
  char two[2] = {};
  // With a real buffer the length comes back as the bytes copied, 2, not the full 5.
  length = 2;
  ASSERT_EQ(OBR_GetProperty(h, "Data", two, &length, &detail), OBR_OK);
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(two[1], '\x00');

  int64_t idBack = 0;
  length = 8;
  ASSERT_EQ(OBR_GetProperty(h, "Id", &idBack, &length, &detail), OBR_OK);
  EXPECT_EQ(idBack, 4711);

  // Empty data: length 0; null value with length 0 is the empty run.
  length = 0;
  ASSERT_EQ(OBR_SetProperty(h, "Data", nullptr, &length, &detail), OBR_OK);
  // 77 must be overwritten: with a null buffer the incoming length does not matter.
  length = 77;
  ASSERT_EQ(OBR_GetProperty(h, "Data", nullptr, &length, &detail), OBR_OK);
  EXPECT_EQ(length, 0u);

  length = 4;
  EXPECT_EQ(OBR_SetProperty(h, "Nothing", data, &length, &detail),
            OBR_ERR_NOT_FOUND);
  // A null value passed above with length 0; with length 4 it promises bytes that are not there
  // and is refused.
  EXPECT_EQ(OBR_SetProperty(h, "Data", nullptr, &length, &detail),
            OBR_ERR_PARAM);
  EXPECT_EQ(OBR_SetProperty(h, "Data", data, nullptr, &detail), OBR_ERR_PARAM);
  EXPECT_EQ(OBR_GetProperty(h, "Data", buffer, nullptr, &detail),
            OBR_ERR_PARAM);
}

// The view lends what OBR_GetProperty copies, checks as it does and counts
// as it for the fault-injection hooks.
TEST_F(ItemsTest, PropertyViewLendsTheBytesTheObjectHolds) {
  TestRecord rec(project_, nullptr);
  rec.Create(nullptr, "4711_User");
  void* h = rec;
  uint32_t detail = 0;
  // Neither start value is a valid result, and the pointer is never followed: an unset item must
  // replace them with null and 0.
  const char* bytes = reinterpret_cast<const char*>(0x1);
  uint32_t length = 99;
  ASSERT_EQ(OBR_GetPropertyView(h, "Data", &bytes, &length, &detail), OBR_OK);
  EXPECT_EQ(bytes, nullptr) << "never set";
  EXPECT_EQ(length, 0u);

  // 5000 bytes are far more than the 22 a slot holds itself.
  const std::string data(5000, '\x7f');
  length = static_cast<uint32_t>(data.size());
  ASSERT_EQ(OBR_SetProperty(h, "Data", data.data(), &length, &detail), OBR_OK);
  ASSERT_EQ(OBR_GetPropertyView(h, "Data", &bytes, &length, &detail), OBR_OK);
  ASSERT_EQ(length, data.size());
  EXPECT_EQ(std::string(bytes, length), data);
  const char* again = nullptr;
  ASSERT_EQ(OBR_GetPropertyView(h, "Data", &again, &length, &detail), OBR_OK);
  EXPECT_EQ(again, bytes) << "lent where the object holds it, not copied";

  EXPECT_EQ(OBR_GetPropertyView(h, "Nothing", &bytes, &length, &detail),
            OBR_ERR_NOT_FOUND);
  EXPECT_EQ(OBR_GetPropertyView(h, "Data", nullptr, &length, &detail),
            OBR_ERR_PARAM);
  EXPECT_EQ(OBR_GetPropertyView(h, "Data", &bytes, nullptr, &detail),
            OBR_ERR_PARAM);
  EXPECT_EQ(OBR_GetPropertyView(nullptr, "Data", &bytes, &length, &detail),
            OBR_ERR_PARAM);
  TestProperty p(project_, nullptr);
  p.Create(nullptr, nullptr);
  // Id is an i64, so there is no byte run to lend, although OBR_GetProperty does copy out such an
  // item's 8 bytes.
  EXPECT_EQ(OBR_GetPropertyView(p, "Id", &bytes, &length, &detail),
            OBR_ERR_TYPE);
  // The hook is armed for the very next call, which is valid in every other respect, so only the
  // injection can make it fail.
  sefta::base::testhooks::FailNth(sefta::base::testhooks::Site::kObr, 1,
                            "OBR_GetProperty");
  EXPECT_EQ(OBR_GetPropertyView(h, "Data", &bytes, &length, &detail),
            OBR_ERR_INJECTED);
}

TEST_F(ItemsTest, SetPropertyChecksTheItemType) {
  TestProperty p(project_, nullptr);
  p.Create(nullptr, nullptr);
  void* h = p;
  uint32_t detail = 0;
  int64_t id = 5;
  // An i64 takes exactly 8 bytes; 4 are refused rather than widened.
  uint32_t length = 4;
  EXPECT_EQ(OBR_SetProperty(h, "Id", &id, &length, &detail), OBR_ERR_PARAM);
  length = 8;
  ASSERT_EQ(OBR_SetProperty(h, "Id", &id, &length, &detail), OBR_OK);
  int64_t back = 0;
  p.GetItem("Id", back);
  EXPECT_EQ(back, 5);

  // Texts are read back up to their terminator, so "a\0b" would return as "a"; the set refuses it
  // instead.
  const char withZero[] = {'a', '\0', 'b'};
  length = 3;
  EXPECT_EQ(OBR_SetProperty(h, "Name", withZero, &length, &detail),
            OBR_ERR_PARAM);
  // The length counts the characters without the terminator.
  length = 1;
  ASSERT_EQ(OBR_SetProperty(h, "Name", "n", &length, &detail), OBR_OK);
  const char* name = nullptr;
  p.GetItemPtr("Name", name);
  EXPECT_STREQ(name, "n");

  VARIANT v;
  VariantInit(&v);
  // The size is right and the type still refused: variants, and wide texts in the read below, do
  // not pass through the byte functions.
  length = sizeof(v);
  EXPECT_EQ(OBR_SetProperty(h, "Value", &v, &length, &detail), OBR_ERR_TYPE);
  EXPECT_EQ(OBR_GetProperty(h, "Category", nullptr, &length, &detail),
            OBR_ERR_TYPE);
}

}  // namespace
