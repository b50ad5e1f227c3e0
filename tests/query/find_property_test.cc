// Finding properties: SeftaFindProp, SeftaFindPropEx and SeftaFindPropEx1.
#include "query/find_property.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>

#include "collection/lookup.h"
#include "base/test_hooks.h"
#include "sefta/sefta.h"
#include "support/collection_fixture.h"
#include "support/collection_objects.h"
#include "support/message_capture.h"

namespace {

using sefta::base::testhooks::DisarmAll;
using sefta::base::testhooks::FailNth;
using sefta::base::testhooks::Site;
using sefta::collection::ElementAt;
using sefta::collection::ElemObj;

// Runs one set of checks against three related find functions, as a value-parameterized suite
// whose parameter picks the function under test. A Call helper hides the differences in their
// signatures, a table supplies the log texts each is expected to write, and outputs preset to
// sentinels show what a call did or did not write. The fixture fills a fresh collection with four
// properties before each test, and tests then bend the collection's state or arm a failure just
// before the call it is meant for. Two plain tests at the end build their own collections to check
// value types and the cutting of categories.
enum class Member { kFindProp, kFindPropEx, kFindPropEx1 };

// The messages each member logs, as its callers read them.
struct MemberTexts {
  const char* label;
  const char* invalidParameter;
  const char* nullName;
  const char* invalidId;
  const char* objectListEmpty;
  const char* attachPrefix;
  const char* noMemory;
};

// The enumerator's number is the index into the table, so the rows must stay in the order of
// Member. The texts cannot be built from the label: the null name text of SeftaFindPropEx carries
// the name SeftaFindProp, and the first two rows share their object list and attach texts.
const MemberTexts& TextsOf(Member member) {
  static const MemberTexts kTexts[] = {
      {"SeftaFindProp", "SeftaFindProp Invalid Parameter",
       "SeftaFindProp error Null Name", "SeftaFindProp error Invalid Id",
       "Object list empty", "Failed Resource Attach OBR Error ",
       "SeftaFindProp MEMORY ALLOCATION FAIL"},
      {"SeftaFindPropEx", "SeftaFindPropEx Invalid Parameter",
       "SeftaFindProp error Null Name", "SeftaFindPropEx error Invalid Id",
       "Object list empty", "Failed Resource Attach OBR Error ",
       "SeftaFindPropEx MEMORY ALLOCATION FAIL"},
      {"SeftaFindPropEx1", "SeftaFindPropEx1 Invalid Parameter",
       "SeftaFindPropEx1 error Null Name", "SeftaFindPropEx1 error Invalid Id",
       "SeftaFindPropEx1 Object list empty",
       "SeftaFindPropEx1 Failed Resource Attach OBR Error ",
       "SeftaFindPropEx1 MEMORY ALLOCATION FAIL"},
  };
  return kTexts[static_cast<int>(member)];
}

// Differs from every flags value the tests store (0, 0x010, 0x411, 0x511, 0xC11), so a delivered
// value cannot be mistaken for an unwritten one.
constexpr int32_t kUntouchedFlags = 0x5A5A5A5A;
constexpr wchar_t kUntouchedChar = L'#';
// The ten characters past the documented size catch an overrun: it lands inside the array and
// replaces a '#' instead of hitting other memory.
constexpr size_t kCategoryBuffer = SEFTA_CATEGORY_CHARS + 10;

// The outputs of one find, preset so that a write shows.
struct Outputs {
  char input[64] = {};
  // Points into the object itself, so Outputs is passed by reference. A copy would keep pointing
  // at the source's buffer, and both would clear the same VARIANT.
  char* name = input;
  // Neither an id the tests store nor -1, which an id search refuses, so it stays recognizable as
  // unwritten.
  int64_t id = -77;
  VARIANT value;
  int32_t flags = kUntouchedFlags;
  wchar_t category[kCategoryBuffer];

  // The VARIANT must be initialized before a find fills it or the destructor clears it. The
  // category is filled without a terminating zero, so it can be read as a string only after a find
  // has written it; until then tests look at single characters.
  Outputs() {
    VariantInit(&value);
    for (wchar_t& c : category) c = kUntouchedChar;
  }
  // Frees a text value that a find delivered. VariantClear leaves VT_EMPTY behind, so a test that
  // has already cleared the value causes no second release.
  ~Outputs() { VariantClear(&value); }
  // Sets name again because an id search redirects it to the collection's text. Input beyond 63
  // characters would be cut, which is why the long name test uses its own string.
  void Search(const char* text) {
    std::snprintf(input, sizeof(input), "%s", text);
    name = input;
  }
};

// Calls one member with the outputs it takes.
SeftaStatus Call(Member member, ImpHandle handle, char** name, int64_t* id,
                 VARIANT* value, uint32_t flags, int32_t* outFlags,
                 wchar_t* category) {
  // Arguments a member has no parameter for are dropped here: flags and category for
  // SeftaFindProp, the category for SeftaFindPropEx. Their sentinels must therefore survive the
  // call, and tests check that too.
  switch (member) {
    case Member::kFindProp:
      return SeftaFindProp(handle, name, id, value, flags);
    case Member::kFindPropEx:
      return SeftaFindPropEx(handle, name, id, value, flags, outFlags);
    case Member::kFindPropEx1:
      return SeftaFindPropEx1(handle, name, id, value, flags, outFlags,
                              category);
  }
  // Reached only with a value outside the enumerators, since each case above returns.
  return 0xFFFF;
}

SeftaStatus Call(Member member, ImpHandle handle, Outputs& out,
                 uint32_t flags) {
  // Passes the address of the name pointer, not of the characters, so that an id search can make
  // it point elsewhere.
  return Call(member, handle, &out.name, &out.id, &out.value, flags,
              &out.flags, out.category);
}

// An integer VARIANT owns no memory, so it can be returned by value, overwritten by the next
// number and dropped without VariantClear.
VARIANT Number(int32_t n) {
  VARIANT value;
  VariantInit(&value);
  V_VT(&value) = VT_I4;
  V_I4(&value) = n;
  return value;
}

// A collection of:
//   slot 0 "Colour"  id 11, value 110, flags 0x010, category "Paint"
//   slot 1 "Secret"  id 12, value 120, flags 0x411 (hidden)
//   slot 2 "Visible" id 13, value 130, flags 0x511
//   slot 3 "Plain"   id 14, value 140, flags 0xC11, no category
class FindPropertyTest : public CollectionFixture,
                         public ::testing::WithParamInterface<Member> {
 protected:
  // The order of the adds fixes the slots, and tests rely on it: slot 0 must be "Colour" and slot
  // 2 "Visible".
  void SetUp() override {
    // A fatal assertion leaves only the function it stands in. Without this wrapper a failed base
    // SetUp would go on to the adds below with no usable handle.
    ASSERT_NO_FATAL_FAILURE(CollectionFixture::SetUp());
    VARIANT v = Number(110);
    ASSERT_EQ(SeftaAddPropertyEx1(handle_, 11, "Colour", &v, 0x010, L"Paint"),
              SEFTA_OK);
    v = Number(120);
    ASSERT_EQ(SeftaAddPropertyEx1(handle_, 12, "Secret", &v, 0x411, L"S"),
              SEFTA_OK);
    v = Number(130);
    ASSERT_EQ(SeftaAddPropertyEx1(handle_, 13, "Visible", &v, 0x511, L"V"),
              SEFTA_OK);
    v = Number(140);
    ASSERT_EQ(SeftaAddProperty(handle_, 14, "Plain", &v, 0xC11), SEFTA_OK);
  }

  Member member() const { return GetParam(); }
  const MemberTexts& texts() const { return TextsOf(GetParam()); }
  bool DeliversFlags() const { return member() != Member::kFindProp; }
  bool DeliversCategory() const { return member() == Member::kFindPropEx1; }

  // Gives the address of the stored text for pointer comparison. The slot must hold an element
  // with at least one object, because nothing is checked on the way.
  const char* OwnName(uint32_t slot) {
    return NameTextOf(ElementAt(handle_, slot)->objects[0]);
  }
};

TEST_P(FindPropertyTest, ByNameInAnyCaseDeliversIdAndValue) {
  Outputs out;
  out.Search("COLOUR");
  char* const searched = out.name;
  MessageCapture capture;
  ASSERT_EQ(Call(member(), handle_, out, SEFTA_SEARCH_BY_NAME), SEFTA_OK);
  EXPECT_EQ(out.id, 11);
  EXPECT_EQ(out.name, searched);  // the name is the input here
  EXPECT_STREQ(out.input, "COLOUR");
  ASSERT_EQ(V_VT(&out.value), VT_I4);
  EXPECT_EQ(V_I4(&out.value), 110);
  // SeftaFindProp has no flags output, so for it the sentinel is the expected result.
  EXPECT_EQ(out.flags, DeliversFlags() ? 0x010 : kUntouchedFlags);
  if (DeliversCategory()) {
    EXPECT_STREQ(out.category, L"Paint");
  } else {
    EXPECT_EQ(out.category[0], kUntouchedChar);
  }
  EXPECT_TRUE(capture.messages().empty());
}

TEST_P(FindPropertyTest, ByIdOnlyWhileTheCollectionScans) {
  Outputs out;
  out.id = 13;
  char* const before = out.name;
  // Properties are not in the id cache.
  EXPECT_EQ(Call(member(), handle_, out, SEFTA_SEARCH_BY_ID), SEFTA_NOT_FOUND);
  EXPECT_EQ(out.name, before);

  // With the optimizer off, the call that just failed succeeds with the same id, so the earlier
  // SEFTA_NOT_FOUND came from the way of searching and not from a missing property.
  handle_->optimizer = 0;
  ASSERT_EQ(Call(member(), handle_, out, SEFTA_SEARCH_BY_ID), SEFTA_OK);
  // The collection's own text, not a copy.
  EXPECT_EQ(out.name, OwnName(2));
  EXPECT_STREQ(out.name, "Visible");
  EXPECT_EQ(out.id, 13);
  EXPECT_EQ(V_I4(&out.value), 130);
  if (DeliversFlags()) {
    EXPECT_EQ(out.flags, 0x511);
  }
  if (DeliversCategory()) {
    EXPECT_STREQ(out.category, L"V");
  }
}

TEST_P(FindPropertyTest, HiddenPropertyIsFoundOnlyInTheAlternateNameMode) {
  struct Case {
    const char* name;
    uint32_t flags;
    SeftaStatus status;
    int32_t propertyFlags;
  };
  // The three properties all carry 0x400. "Secret" (0x411) has neither 0x100 nor 0x800 beside it
  // and is passed over by the plain name mode, while "Visible" (0x511) has 0x100 and "Plain"
  // (0xC11) has 0x800, and both are found. The row with 0x400 in the search flags shows that this
  // extra bit does not disturb the alternate mode.
  const Case cases[] = {
      {"Secret", SEFTA_SEARCH_BY_NAME, SEFTA_NOT_FOUND, 0},
      {"Secret", SEFTA_SEARCH_BY_NAME_ALT, SEFTA_OK, 0x411},
      {"Secret", SEFTA_SEARCH_BY_NAME_ALT | 0x400, SEFTA_OK, 0x411},
      {"Visible", SEFTA_SEARCH_BY_NAME, SEFTA_OK, 0x511},
      {"Visible", SEFTA_SEARCH_BY_NAME_ALT, SEFTA_OK, 0x511},
      {"Plain", SEFTA_SEARCH_BY_NAME, SEFTA_OK, 0xC11},
  };
  for (const Case& c : cases) {
    // Fresh outputs for each case, or values delivered by a successful row would hide whether the
    // next one wrote anything.
    Outputs out;
    out.Search(c.name);
    MessageCapture capture;
    EXPECT_EQ(Call(member(), handle_, out, c.flags), c.status)
        << c.name << " " << std::hex << c.flags;
    if (c.status == SEFTA_OK) {
      if (DeliversFlags()) {
        EXPECT_EQ(out.flags, c.propertyFlags) << c.name;
      }
    } else {
      // Passed over silently, nothing written.
      EXPECT_TRUE(capture.messages().empty()) << c.name;
      EXPECT_EQ(out.id, -77);
      EXPECT_EQ(V_VT(&out.value), VT_EMPTY);
      EXPECT_EQ(out.flags, kUntouchedFlags);
      EXPECT_EQ(out.category[0], kUntouchedChar);
    }
  }
  // By id as well.
  handle_->optimizer = 0;
  Outputs out;
  out.id = 12;
  // The optimizer had to be switched off first. With it on, an id search finds no property at all,
  // and this result would say nothing about hiding.
  EXPECT_EQ(Call(member(), handle_, out, SEFTA_SEARCH_BY_ID), SEFTA_NOT_FOUND);
}

TEST_P(FindPropertyTest, MissingArgumentsAreRefusedWithTheMembersText) {
  enum Text { kInvalidParameter, kNullName, kInvalidId };
  struct Case {
    const char* what;
    bool nullHandle;
    bool nullNamePointer;
    const char* name;  // null: *name is null
    bool nullIdPointer;
    int64_t id;
    uint32_t flags;
    Text text;
  };
  // Each row spoils one argument and keeps the others acceptable for its mode, so the text logged
  // can be traced to that argument. The name rows search with 0x10 or 0x40, the id rows with 0x20.
  const Case cases[] = {
      {"null handle", true, false, "Colour", false, 11, 0x10,
       kInvalidParameter},
      {"null name pointer", false, true, nullptr, false, 0, 0x10, kNullName},
      {"null name", false, false, nullptr, false, 0, 0x10, kNullName},
      {"empty name", false, false, "", false, 0, 0x10, kNullName},
      {"empty name, alternate", false, false, "", false, 0, 0x40, kNullName},
      {"null id pointer", false, false, "Colour", true, 0, 0x20, kInvalidId},
      {"id -1", false, false, "Colour", false, -1, 0x20, kInvalidId},
  };
  for (const Case& c : cases) {
    char buffer[16] = {};
    if (c.name != nullptr) std::snprintf(buffer, sizeof(buffer), "%s", c.name);
    char* name = c.name != nullptr ? buffer : nullptr;
    int64_t id = c.id;
    VARIANT value;
    VariantInit(&value);
    int32_t flags = 0;
    wchar_t category[SEFTA_CATEGORY_CHARS];
    MessageCapture capture;
    // A null name pointer and a pointer to a null name are separate cases: the first passes
    // nullptr for the parameter, the second the address of a null variable. Both must end in the
    // same text.
    EXPECT_EQ(Call(member(), c.nullHandle ? nullptr : handle_,
                   c.nullNamePointer ? nullptr : &name,
                   c.nullIdPointer ? nullptr : &id, &value, c.flags, &flags,
                   category),
              SEFTA_INVALID_PARAMETER)
        << c.what;
    const char* expected = c.text == kInvalidParameter ? texts().invalidParameter
                           : c.text == kNullName       ? texts().nullName
                                                       : texts().invalidId;
    EXPECT_TRUE(capture.Has(expected, 9, 5)) << c.what;
    // The first failed check ends the call, so a second message would mean that the find went on
    // after refusing.
    EXPECT_EQ(capture.messages().size(), 1u) << c.what;
  }
}

TEST_P(FindPropertyTest, UnknownNameIsNotFoundWithoutAWord) {
  Outputs out;
  out.Search("Nothing");
  MessageCapture capture;
  EXPECT_EQ(Call(member(), handle_, out, SEFTA_SEARCH_BY_NAME),
            SEFTA_NOT_FOUND);
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_EQ(out.id, -77);
}

TEST_P(FindPropertyTest, OtherSearchModesLeaveTheDecisionToTheLookup) {
  MessageCapture capture;
  VARIANT value;
  VariantInit(&value);
  // No argument is tested: a null name is fine, the lookup has no mask.
  EXPECT_EQ(Call(member(), handle_, nullptr, nullptr, &value, 0x00, nullptr,
                 nullptr),
            SEFTA_CANNOT);
  EXPECT_TRUE(capture.Has("iFindObjectIdx No Search Mask", 9, 5));
  // A mode bit that is neither name nor id is refused with the same status as no bit at all.
  EXPECT_EQ(Call(member(), handle_, nullptr, nullptr, &value, 0x80, nullptr,
                 nullptr),
            SEFTA_CANNOT);

  ImpHandle empty = SeftaImpCreateImpHandle();
  ASSERT_NE(empty, nullptr);
  // The same flags that gave SEFTA_CANNOT on the filled collection give SEFTA_NOT_FOUND here, so
  // emptiness is decided before the search mask.
  EXPECT_EQ(Call(member(), empty, nullptr, nullptr, &value, 0x00, nullptr,
                 nullptr),
            SEFTA_NOT_FOUND);
  SeftaImpDeleteImpHandle(empty);
}

TEST_P(FindPropertyTest, NullOutputsAreSkipped) {
  char buffer[] = "Colour";
  char* name = buffer;
  // Only the input of the chosen mode is required: the name here, the id in the call below. The
  // pointer for the other one is then a mere output and may be null.
  EXPECT_EQ(Call(member(), handle_, &name, nullptr, nullptr,
                 SEFTA_SEARCH_BY_NAME, nullptr, nullptr),
            SEFTA_OK);
  handle_->optimizer = 0;
  int64_t id = 11;
  EXPECT_EQ(Call(member(), handle_, nullptr, &id, nullptr, SEFTA_SEARCH_BY_ID,
                 nullptr, nullptr),
            SEFTA_OK);
}

TEST_P(FindPropertyTest, ElementWithoutHandlesIsReportedEmpty) {
  auto expectReportedEmpty = [this](const char* how, const char* searched) {
    SCOPED_TRACE(how);
    Outputs out;
    out.Search(searched);
    MessageCapture capture;
    EXPECT_EQ(Call(member(), handle_, out, SEFTA_SEARCH_BY_NAME),
              SEFTA_NOT_FOUND);
    EXPECT_TRUE(capture.Has(texts().objectListEmpty, 9, 5));
    EXPECT_EQ(out.id, -77);
  };
  // Emptied with its array gone, or with its array kept and no handle in it.
  ElemObj* element = ElementAt(handle_, 0);
  // The array is put back after the first check. The second check needs it in place with only the
  // count at zero, and the collection should be torn down with the element it built.
  void** const objects = element->objects;
  element->objects = nullptr;
  expectReportedEmpty("without its array", "Colour");
  element->objects = objects;

  const uint16_t count = element->count;
  element->count = 0;
  // Another spelling of the same name, so the lookup still reaches slot 0 and the missing handles
  // alone decide the result.
  expectReportedEmpty("without handles", "colour");
  element->count = count;
}

TEST_P(FindPropertyTest, RepositoryFailureWhileReadingKeepsWhatWasDelivered) {
  {
    // The property cannot be taken: nothing is delivered.
    Outputs out;
    out.Search("Colour");
    MessageCapture capture;
    // Armed after the fixture's adds and right before the find, so the first "Take" counted is the
    // one the find makes.
    FailNth(Site::kWrapper, 1, "Take");
    EXPECT_EQ(Call(member(), handle_, out, SEFTA_SEARCH_BY_NAME),
              SEFTA_REPOSITORY_FAILURE);
    EXPECT_TRUE(capture.HasPrefix(texts().attachPrefix));
    EXPECT_EQ(out.id, -77);
    EXPECT_EQ(out.flags, kUntouchedFlags);
    EXPECT_EQ(V_VT(&out.value), VT_EMPTY);
  }
#if !defined(_WIN32)
  // On Windows a BSTR comes from the system's allocator (oleaut32), which
  // the allocation hook does not reach; the library's own VARIANT functions
  // elsewhere do ask it.
  {
    // The value is read last: a text value that cannot be copied for want
    // of memory leaves everything else delivered, and no copy with the
    // caller, who goes by the status and would not clear it.
    VARIANT text;
    VariantInit(&text);
    V_VT(&text) = VT_BSTR;
    V_BSTR(&text) = SysAllocString(L"blue");
    ASSERT_EQ(SeftaAddPropertyEx1(handle_, 15, "Text", &text, 0x010, L"Ink"),
              SEFTA_OK);
    VariantClear(&text);
    Outputs out;
    out.Search("Text");
    MessageCapture capture;
    // Armed last, so that adding the property and clearing the input do not use it up. A short
    // name needs no memory for its key, which leaves the copy of the value as the allocation that
    // fails.
    FailNth(Site::kAlloc, 1);
    EXPECT_EQ(Call(member(), handle_, out, SEFTA_SEARCH_BY_NAME),
              SEFTA_REPOSITORY_FAILURE);
    EXPECT_TRUE(capture.HasPrefix(texts().attachPrefix));
    // The id arrives although the status reports a failure, so callers cannot take a changed
    // output as a sign of success.
    EXPECT_EQ(out.id, 15);
    EXPECT_EQ(V_VT(&out.value), VT_EMPTY);
    EXPECT_EQ(out.flags, DeliversFlags() ? 0x010 : kUntouchedFlags);
    if (DeliversCategory()) {
      EXPECT_STREQ(out.category, L"Ink");
    }
  }
#endif
}

TEST_P(FindPropertyTest, ResourceUnderTheNameIsReadAsAPropertyAndFails) {
  // The lookup by name does not tell a resource from a property, so the mismatch comes to light
  // only when the entry is read. The result is therefore a repository failure, not
  // SEFTA_NOT_FOUND.
  ASSERT_EQ(AppendResourceElement(handle_, "Printer", 30), SEFTA_OK);

  Outputs out;
  out.Search("Printer");
  MessageCapture capture;
  EXPECT_EQ(Call(member(), handle_, out, SEFTA_SEARCH_BY_NAME),
            SEFTA_REPOSITORY_FAILURE);
  EXPECT_TRUE(capture.HasPrefix(texts().attachPrefix));
}

TEST_P(FindPropertyTest, SearchKeyWithoutMemoryIsReported) {
  // A name of fewer than 256 bytes is its own key: the find takes no
  // memory for it, and the allocation armed to fail is left untouched.
  {
    Outputs out;
    out.Search("Colour");
    FailNth(Site::kAlloc, 1);
    EXPECT_EQ(Call(member(), handle_, out, SEFTA_SEARCH_BY_NAME), SEFTA_OK);
    EXPECT_EQ(out.id, 11);
    // The armed failure was never used and would otherwise strike a later allocation.
    DisarmAll();
  }
  // A longer one is copied to the heap, which can fail.
  std::string longName(300, 'n');
  char* name = longName.data();
  int64_t id = -77;
  int32_t flags = kUntouchedFlags;
  VARIANT value;
  VariantInit(&value);
  wchar_t category[kCategoryBuffer];
  MessageCapture capture;
  FailNth(Site::kAlloc, 1);
  EXPECT_EQ(Call(member(), handle_, &name, &id, &value, SEFTA_SEARCH_BY_NAME,
                 &flags, category),
            SEFTA_CANNOT);
  EXPECT_TRUE(capture.Has(texts().noMemory, 9, 5));
  EXPECT_EQ(id, -77);
  // With the memory, the same name is looked up (and not found).
  EXPECT_EQ(Call(member(), handle_, &name, &id, &value, SEFTA_SEARCH_BY_NAME,
                 &flags, category),
            SEFTA_NOT_FOUND);
}

TEST_P(FindPropertyTest, ValueIsTheCallersOwnCopy) {
  VARIANT text;
  VariantInit(&text);
  V_VT(&text) = VT_BSTR;
  V_BSTR(&text) = SysAllocString(L"hello world");
  ASSERT_EQ(SeftaAddProperty(handle_, 15, "Words", &text, 0), SEFTA_OK);
  VariantClear(&text);

  Outputs first;
  first.Search("words");
  ASSERT_EQ(Call(member(), handle_, first, SEFTA_SEARCH_BY_NAME), SEFTA_OK);
  ASSERT_EQ(V_VT(&first.value), VT_BSTR);
  EXPECT_STREQ(V_BSTR(&first.value), L"hello world");
  // The length is the one stored with the BSTR, so this also shows that the copy was made with its
  // proper length of 11 and not just with matching characters.
  EXPECT_EQ(SysStringLen(V_BSTR(&first.value)), 11u);
  const BSTR firstText = V_BSTR(&first.value);
  // Change the caller's copy, then release it: the stored value stays.
  firstText[0] = L'J';
  // Leaves VT_EMPTY in first, so its destructor has nothing more to free. If the text were shared,
  // the second find would read "Jello world" or released memory.
  VariantClear(&first.value);

  Outputs second;
  second.Search("WORDS");
  ASSERT_EQ(Call(member(), handle_, second, SEFTA_SEARCH_BY_NAME), SEFTA_OK);
  ASSERT_EQ(V_VT(&second.value), VT_BSTR);
  EXPECT_STREQ(V_BSTR(&second.value), L"hello world");
}

INSTANTIATE_TEST_SUITE_P(EveryMember, FindPropertyTest,
                         ::testing::Values(Member::kFindProp,
                                           Member::kFindPropEx,
                                           Member::kFindPropEx1),
                         [](const auto& info) {
                           // The label becomes the last part of the test's name. Googletest
                           // accepts only letters, digits and underscores there and wants each
                           // name once, so labels must keep to that.
                           return std::string(TextsOf(info.param).label);
                         });

// The value types a property can hold come back as they went in.
TEST(FindPropertyValueTest, ValuesRoundTrip) {
  ImpHandle handle = SeftaImpCreateImpHandle();
  ASSERT_NE(handle, nullptr);
  struct Case {
    VARTYPE type;
    int64_t number;     // integer payload
    double real;        // VT_R8
    const wchar_t* text;  // VT_BSTR
  };
  // A row uses the one payload its type calls for. INT64_MIN would not survive a detour through 32
  // bits, and the texts cover an empty string, a single character and characters outside ASCII.
  const Case cases[] = {
      {VT_EMPTY, 0, 0, nullptr},        {VT_I4, -123456, 0, nullptr},
      {VT_I8, INT64_MIN, 0, nullptr},   {VT_BOOL, VARIANT_TRUE, 0, nullptr},
      {VT_R8, 0, -2.5e300, nullptr},    {VT_BSTR, 0, 0, L""},
      {VT_BSTR, 0, 0, L"x"},            {VT_BSTR, 0, 0, L"Gr\u00fc\u00dfe \u20ac"},
  };
  int64_t id = 1;
  for (const Case& c : cases) {
    VARIANT in;
    VariantInit(&in);
    V_VT(&in) = c.type;
    if (c.type == VT_I4) V_I4(&in) = static_cast<int32_t>(c.number);
    if (c.type == VT_I8) V_I8(&in) = c.number;
    if (c.type == VT_BOOL) V_BOOL(&in) = static_cast<VARIANT_BOOL>(c.number);
    if (c.type == VT_R8) V_R8(&in) = c.real;
    if (c.type == VT_BSTR) V_BSTR(&in) = SysAllocString(c.text);
    const std::string name = "v" + std::to_string(id);
    ASSERT_EQ(SeftaAddProperty(handle, id, name.c_str(), &in, 0), SEFTA_OK);
    // The input is released before the find, so what comes back must be the collection's own copy.
    VariantClear(&in);

    char buffer[16];
    std::snprintf(buffer, sizeof(buffer), "%s", name.c_str());
    char* searched = buffer;
    int64_t found = 0;
    VARIANT out;
    VariantInit(&out);
    ASSERT_EQ(SeftaFindProp(handle, &searched, &found, &out,
                            SEFTA_SEARCH_BY_NAME),
              SEFTA_OK);
    EXPECT_EQ(found, id);
    ASSERT_EQ(V_VT(&out), c.type) << name;
    if (c.type == VT_I4) {
      EXPECT_EQ(V_I4(&out), c.number);
    }
    if (c.type == VT_I8) {
      EXPECT_EQ(V_I8(&out), c.number);
    }
    if (c.type == VT_BOOL) {
      EXPECT_EQ(V_BOOL(&out), VARIANT_TRUE);
    }
    if (c.type == VT_R8) {
      EXPECT_EQ(V_R8(&out), c.real);
    }
    if (c.type == VT_BSTR) {
      // SysStringLen gives 0 for a null BSTR as well, so for the empty text the length alone would
      // not show that a real string was delivered.
      ASSERT_NE(V_BSTR(&out), nullptr);
      EXPECT_STREQ(V_BSTR(&out), c.text);
      EXPECT_EQ(SysStringLen(V_BSTR(&out)), std::wcslen(c.text));
    }
    VariantClear(&out);
    ++id;
  }
  SeftaImpDeleteImpHandle(handle);
}

// Categories are delivered into a buffer of SEFTA_CATEGORY_CHARS: cut to
// 249 characters and the zero.
TEST(FindPropertyCategoryTest, CategoryIsCutToTheBuffer) {
  ImpHandle handle = SeftaImpCreateImpHandle();
  ASSERT_NE(handle, nullptr);
  struct Case {
    size_t length;    // of the stored category; SIZE_MAX: none at all
    size_t delivered;
  };
  // The lengths close in on the limit from both sides: 249 still fits whole, while 250 is the
  // first to lose a character.
  const Case cases[] = {{SIZE_MAX, 0}, {0, 0},     {1, 1},    {248, 248},
                        {249, 249},    {250, 249}, {300, 249}, {5000, 249}};
  int64_t id = 1;
  for (const Case& c : cases) {
    std::wstring category;
    // SIZE_MAX only marks a property without category; the first condition keeps it from being
    // taken as a length to fill.
    for (size_t i = 0; c.length != SIZE_MAX && i < c.length; ++i) {
      // The letters run from a to z and start again, so a text delivered from the wrong offset
      // would usually differ from the expected beginning.
      category.push_back(static_cast<wchar_t>(L'a' + i % 26));
    }
    const std::string name = "c" + std::to_string(id);
    VARIANT value;
    VariantInit(&value);
    if (c.length == SIZE_MAX) {
      ASSERT_EQ(SeftaAddProperty(handle, id, name.c_str(), &value, 0),
                SEFTA_OK);
    } else {
      ASSERT_EQ(SeftaAddPropertyEx1(handle, id, name.c_str(), &value, 0,
                                    category.c_str()),
                SEFTA_OK);
    }
    char buffer[16];
    std::snprintf(buffer, sizeof(buffer), "%s", name.c_str());
    char* searched = buffer;
    wchar_t out[kCategoryBuffer];
    for (wchar_t& ch : out) ch = kUntouchedChar;
    int32_t flags = 0;
    ASSERT_EQ(SeftaFindPropEx1(handle, &searched, nullptr, nullptr,
                               SEFTA_SEARCH_BY_NAME, &flags, out),
              SEFTA_OK);
    EXPECT_EQ(std::wstring(out), category.substr(0, c.delivered))
        << "length " << c.length;
    // Starts after the terminating zero, which sits at index delivered. For a stored length of 300
    // the characters fill 0 to 248, the zero is at 249, and 250 to 259 must still hold '#'. For
    // length 1 the check begins at 2, so the rest of the buffer must not be padded either.
    for (size_t i = c.delivered + 1; i < kCategoryBuffer; ++i) {
      ASSERT_EQ(out[i], kUntouchedChar) << "length " << c.length << " at " << i;
    }
    ++id;
  }
  SeftaImpDeleteImpHandle(handle);
}

}  // namespace
