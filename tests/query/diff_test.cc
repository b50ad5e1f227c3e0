// Comparing two collections object by object (SeftaDiffCollections).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/test_hooks.h"
#include "query/diff.h"
#include "serial/serial_helpers.h"
#include "support/collection_fixture.h"
#include "support/message_capture.h"

namespace {

using serialtest::Collection;
namespace hooks = sefta::base::testhooks;

constexpr uint32_t kByName = SEFTA_SEARCH_BY_NAME;
// With the append flag a second property of the same name is kept beside the first instead of
// taking its place, which gives the cases below their occurrences #0 and #1.
constexpr uint32_t kJoin = SEFTA_ADD_APPEND | SEFTA_SEARCH_BY_NAME;

// Returned by value without harm, because a number owns no memory. The type tag matters as much as
// the number: I4(5) and I8(5) count as different values.
VARIANT I4(int32_t v) {
  VARIANT value;
  VariantInit(&value);
  V_VT(&value) = VT_I4;
  V_I4(&value) = v;
  return value;
}

VARIANT I8(int64_t v) {
  VARIANT value;
  VariantInit(&value);
  V_VT(&value) = VT_I8;
  V_I8(&value) = v;
  return value;
}

// Used for 0.0 and -0.0, which compare equal with == but differ in their sign bit.
VARIANT R8(double v) {
  VARIANT value;
  VariantInit(&value);
  V_VT(&value) = VT_R8;
  V_R8(&value) = v;
  return value;
}

// A property with a value the test owns; texts go in as BSTRs.
void Prop(ImpHandle handle, const char* name, VARIANT value,
          uint32_t flags = kByName, int64_t id = 1,
          const wchar_t* category = nullptr) {
  // A null category goes through the call that takes none, so the category stays unset. An empty
  // L"" goes through the Ex1 call, which lets a case set an unset category against an empty one.
  const SeftaStatus status =
      category == nullptr
          ? SeftaAddProperty(handle, id, name, &value, flags)
          : SeftaAddPropertyEx1(handle, id, name, &value, flags, category);
  // Cleared before the assertion, because a failing ASSERT_EQ returns at once and would leak a
  // BSTR held in value.
  VariantClear(&value);
  ASSERT_EQ(status, 0) << name;
}

void Text(ImpHandle handle, const char* name, const wchar_t* text) {
  VARIANT value;
  VariantInit(&value);
  V_VT(&value) = VT_BSTR;
  // The BSTR is not freed here. Prop receives a copy of the VARIANT that points to the same text
  // and clears it, so a VariantClear in this function would free it twice.
  V_BSTR(&value) = SysAllocString(text);
  Prop(handle, name, value);
}

// Appends by default, so one collection can hold several resources of the same name. A failed
// assertion here ends only this helper; the calling test goes on.
void Res(ImpHandle handle, const char* name, const char* workstation,
         uint32_t level = 1, const char* folder = nullptr, int64_t id = 100,
         uint32_t flags = SEFTA_ADD_APPEND | kByName) {
  ASSERT_EQ(SeftaAddResEx(handle, id, name, workstation, folder, level, flags),
            0)
      << name;
}

// Puts a space before each name and follows the table's order, not the order in which bits were
// set: NAME and VALUE together give " name value", and no bits give an empty text. A bit that is
// not in the table is left out without notice, so a new item needs a row here.
std::string Items(uint32_t items) {
  static const std::pair<uint32_t, const char*> kNames[] = {
      {SEFTA_DIFF_ITEM_NAME, "name"},
      {SEFTA_DIFF_ITEM_ID, "id"},
      {SEFTA_DIFF_ITEM_VALUE, "value"},
      {SEFTA_DIFF_ITEM_FLAGS, "flags"},
      {SEFTA_DIFF_ITEM_CATEGORY, "category"},
      {SEFTA_DIFF_ITEM_LEVEL, "level"},
      {SEFTA_DIFF_ITEM_WORKSTATION, "workstation"},
      {SEFTA_DIFF_ITEM_FOLDER, "folder"},
      {SEFTA_DIFF_ITEM_DATA, "data"}};
  std::string text;
  for (const auto& [bit, name] : kNames) {
    if ((items & bit) != 0) text += std::string(" ") + name;
  }
  return text;
}

// "+property Colour#0", "-resource Printer@ws1#0",
// "~property Colour>COLOUR#0 name": the change, the kind, the name (before
// and after when they differ), the workstation, the occurrence, the items.
std::string Describe(const SeftaDiffEntry& entry) {
  // Anything that is neither added nor removed is shown as "~", so an unexpected change code looks
  // like a change.
  const char* change = entry.change == SEFTA_DIFF_ADDED     ? "+"
                       : entry.change == SEFTA_DIFF_REMOVED ? "-"
                                                            : "~";
  const char* kind = entry.what == SEFTA_VIEW_PROPERTY   ? "property"
                     : entry.what == SEFTA_VIEW_RESOURCE ? "resource"
                     : entry.what == SEFTA_VIEW_BUFFER   ? "buffer"
                                                         : "other";
  // An added object has no before side and a removed one no after side. This picks the side that
  // exists, before first, and relies on at least one being set.
  const SeftaObjectView* one = entry.before != nullptr ? entry.before
                                                       : entry.after;
  // Keeps null away from strcmp and std::string, and keeps an unset name apart from an empty one:
  // "property (unset)#0" against "property #0".
  auto text = [](const char* t) { return t == nullptr ? "(unset)" : t; };
  std::string line = std::string(change) + kind;
  if (entry.what == SEFTA_VIEW_PROPERTY || entry.what == SEFTA_VIEW_RESOURCE) {
    line += std::string(" ") + text(one->name);
    // strcmp heeds letter case, so a pair matched without regard to case shows both spellings:
    // Colour and COLOUR give "Colour>COLOUR", while equal spellings are shown once.
    if (entry.before != nullptr && entry.after != nullptr &&
        std::strcmp(text(entry.before->name), text(entry.after->name)) != 0) {
      line += std::string(">") + text(entry.after->name);
    }
  }
  if (entry.what == SEFTA_VIEW_RESOURCE) {
    line += std::string("@") + text(one->workstation);
    if (entry.before != nullptr && entry.after != nullptr &&
        std::strcmp(text(entry.before->workstation),
                    text(entry.after->workstation)) != 0) {
      line += std::string(">") + text(entry.after->workstation);
    }
  }
  line += "#" + std::to_string(entry.occurrence) + Items(entry.items);
  return line;
}

// Passed to Keep through the visitor's void* context, so each comparison collects its own lines
// without globals.
struct Reports {
  std::vector<std::string> lines;
  size_t stopAfter = 0;  // 0: never stop
};

int Keep(void* context, const SeftaDiffEntry* entry) {
  auto* reports = static_cast<Reports*>(context);
  // The line is stored before the stop test, so the entry that triggers the stop is kept too. A
  // nonzero return asks the comparison to stop: with stopAfter 1 the first call returns 1, with
  // stopAfter 0 none does.
  reports->lines.push_back(Describe(*entry));
  return reports->stopAfter != 0 &&
         reports->lines.size() >= reports->stopAfter;
}

std::vector<std::string> Diff(ImpHandle before, ImpHandle after) {
  Reports reports;
  // Starts at an unlikely number, so a call that left the count unwritten would fail the check
  // below, even for two equal collections where it must be 0.
  uint32_t count = 12345;
  EXPECT_EQ(SeftaDiffCollections(before, after, Keep, &reports, &count), 0);
  EXPECT_EQ(count, reports.lines.size());
  return reports.lines;
}

using Build = std::function<void(ImpHandle)>;

// One row of the table: two functions that fill the collections, and the exact lines expected in
// their order. An empty list means that no difference may be reported.
struct DiffCase {
  const char* what;
  Build before;
  Build after;
  std::vector<std::string> reports;
};

const Build kNothing = [](ImpHandle) {};

class DiffTest : public ObjectLeakTest {};

TEST_F(DiffTest, ReportsEachDifferenceByIdentityInAFixedOrder) {
  const std::vector<DiffCase> cases = {
      {"two empty collections", kNothing, kNothing, {}},
      {"everything added to an empty collection", kNothing,
       [](ImpHandle h) {
         Prop(h, "Theme", I4(1));
         Res(h, "Printer", "ws1");
       },
       {"+property Theme#0", "+resource Printer@ws1#0"}},
      {"everything removed", [](ImpHandle h) {
         Prop(h, "Theme", I4(1));
         Res(h, "Printer", "ws1");
       },
       kNothing, {"-property Theme#0", "-resource Printer@ws1#0"}},
      {"equal collections", [](ImpHandle h) {
         Prop(h, "Theme", I4(1));
         Res(h, "Printer", "ws1", 2, "F");
       },
       [](ImpHandle h) {
         Prop(h, "Theme", I4(1));
         Res(h, "Printer", "ws1", 2, "F");
       },
       {}},
      {"a value of another content", [](ImpHandle h) { Prop(h, "A", I4(1)); },
       [](ImpHandle h) { Prop(h, "A", I4(2)); }, {"~property A#0 value"}},
      {"the same number in another type",
       [](ImpHandle h) { Prop(h, "A", I4(5)); },
       [](ImpHandle h) { Prop(h, "A", I8(5)); }, {"~property A#0 value"}},
      {"a number become a text", [](ImpHandle h) { Prop(h, "A", I4(5)); },
       [](ImpHandle h) { Text(h, "A", L"5"); }, {"~property A#0 value"}},
      {"texts by their characters", [](ImpHandle h) { Text(h, "A", L"dark"); },
       [](ImpHandle h) { Text(h, "A", L"dark!"); }, {"~property A#0 value"}},
      {"equal texts", [](ImpHandle h) { Text(h, "A", L"dark"); },
       [](ImpHandle h) { Text(h, "A", L"dark"); }, {}},
      {"zero and minus zero differ", [](ImpHandle h) { Prop(h, "A", R8(0.0)); },
       [](ImpHandle h) { Prop(h, "A", R8(-0.0)); }, {"~property A#0 value"}},
      {"a name in other letter case is the same property, changed",
       [](ImpHandle h) { Prop(h, "Colour", I4(1)); },
       [](ImpHandle h) { Prop(h, "COLOUR", I4(1)); },
       {"~property Colour>COLOUR#0 name"}},
      {"case and value at once", [](ImpHandle h) { Prop(h, "Colour", I4(1)); },
       [](ImpHandle h) { Prop(h, "colour", I4(2)); },
       {"~property Colour>colour#0 name value"}},
      {"a resource's name and workstation in other letter case",
       [](ImpHandle h) { Res(h, "Printer", "ws01"); },
       [](ImpHandle h) { Res(h, "PRINTER", "WS01"); },
       {"~resource Printer>PRINTER@ws01>WS01#0 name workstation"}},
      {"the flags word, hidden bit included",
       [](ImpHandle h) { Prop(h, "A", I4(1), 0x11); },
       [](ImpHandle h) { Prop(h, "A", I4(1), 0x411); },
       {"~property A#0 flags"}},
      {"the id", [](ImpHandle h) { Prop(h, "A", I4(1), kByName, 1); },
       [](ImpHandle h) { Prop(h, "A", I4(1), kByName, 2); },
       {"~property A#0 id"}},
      {"an unset category equals the empty one",
       [](ImpHandle h) { Prop(h, "A", I4(1)); },
       [](ImpHandle h) { Prop(h, "A", I4(1), kByName, 1, L""); }, {}},
      {"another category",
       [](ImpHandle h) { Prop(h, "A", I4(1), kByName, 1, L"x"); },
       [](ImpHandle h) { Prop(h, "A", I4(1), kByName, 1, L"y"); },
       {"~property A#0 category"}},
      {"a resource's level and id",
       [](ImpHandle h) { Res(h, "P", "ws1", 1, nullptr, 100); },
       [](ImpHandle h) { Res(h, "P", "ws1", 2, nullptr, 101); },
       {"~resource P@ws1#0 id level"}},
      {"an unset folder differs from the empty one",
       [](ImpHandle h) { Res(h, "P", "ws1"); },
       [](ImpHandle h) { Res(h, "P", "ws1", 1, ""); },
       {"~resource P@ws1#0 folder"}},
      {"a member on another workstation is another resource",
       [](ImpHandle h) {
         // The workstation is part of a resource's identity. P@ws2 pairs with its equal although
         // it stands at another position; P@ws1 and P@ws3 find no partner, so they come out as
         // removed and added, not as one change.
         Res(h, "P", "ws1");
         Res(h, "P", "ws2");
       },
       [](ImpHandle h) {
         Res(h, "P", "ws2");
         Res(h, "P", "ws3");
       },
       {"-resource P@ws1#0", "+resource P@ws3#0"}},
      {"the second of two joined properties removed",
       [](ImpHandle h) {
         // Both are named A, so they are told apart by occurrence. The first pairs with the only A
         // on the other side and is equal; the second has no partner and is reported as #1.
         Prop(h, "A", I4(1), kJoin);
         Prop(h, "A", I4(2), kJoin);
       },
       [](ImpHandle h) { Prop(h, "A", I4(1), kJoin); },
       {"-property A#1"}},
      {"joined properties pair in their order",
       [](ImpHandle h) {
         // "A" and "a" are one name here, so the second is occurrence 1 of it. Occurrence 0 is
         // equal on both sides, and occurrence 1 differs by its value, 2 against 3.
         Prop(h, "A", I4(1), kJoin);
         Prop(h, "a", I4(2), kJoin);
       },
       [](ImpHandle h) {
         Prop(h, "A", I4(1), kJoin);
         Prop(h, "a", I4(3), kJoin);
       },
       {"~property a#1 value"}},
      {"the order of the elements is not compared",
       [](ImpHandle h) {
         Prop(h, "A", I4(1));
         Prop(h, "B", I4(2));
         Res(h, "R", "ws");
       },
       [](ImpHandle h) {
         Res(h, "R", "ws");
         Prop(h, "B", I4(2));
         Prop(h, "A", I4(1));
       },
       {}},
      {"reports by kind, then the lower-cased name, whatever the order added",
       [](ImpHandle h) {
         // Added in a mixed order so that insertion order cannot give the expected result.
         // Lower-casing matters for Zeta and alpha: by raw bytes 'Z' comes before 'a', but "alpha"
         // sorts before "zeta". The unset name comes first, and properties precede resources.
         Res(h, "b", "ws");
         Prop(h, "Zeta", I4(1));
         Res(h, "A", "ws");
         Prop(h, "alpha", I4(1));
         Prop(h, nullptr, I4(1));
       },
       kNothing,
       {"-property (unset)#0", "-property alpha#0", "-property Zeta#0",
        "-resource A@ws#0", "-resource b@ws#0"}},
      {"an unset name is not the empty one",
       [](ImpHandle h) { Prop(h, nullptr, I4(1)); },
       [](ImpHandle h) { Prop(h, "", I4(1)); },
       {"-property (unset)#0", "+property #0"}},
  };
  for (const DiffCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared inside the loop, so each case starts with two empty collections and nothing is
    // carried over from the one before.
    Collection before, after;
    c.before(before.get());
    c.after(after.get());
    EXPECT_EQ(Diff(before.get(), after.get()), c.reports);
  }
}

TEST_F(DiffTest, AChangeCarriesBothObjectsWithAllTheirItems) {
  Collection before, after;
  Prop(before.get(), "Theme", I4(1), kByName, 7, L"look");
  Text(after.get(), "THEME", L"dark");
  // Texts are copied into strings during the visit, so the checks after the call do not depend on
  // pointers from the entry.
  struct Seen {
    int calls = 0;
    int change = 0;
    VARTYPE oldType = 0, newType = 0;
    int32_t oldValue = 0;
    std::wstring newValue, oldCategory;
    int64_t oldId = 0, newId = 0;
    std::string oldName, newName;
  } seen;
  // Captures nothing, so that it converts to the plain function pointer the call takes; its state
  // travels through context. It reads both sides without a null test, which holds only because
  // Theme and THEME pair up as one changed property.
  auto visit = [](void* context, const SeftaDiffEntry* entry) {
    auto* s = static_cast<Seen*>(context);
    ++s->calls;
    s->change = entry->change;
    s->oldType = V_VT(entry->before->value);
    s->oldValue = V_I4(entry->before->value);
    s->oldCategory = entry->before->category;
    s->newType = V_VT(entry->after->value);
    s->newValue = V_BSTR(entry->after->value);
    s->oldId = entry->before->id;
    s->newId = entry->after->id;
    s->oldName = entry->before->name;
    s->newName = entry->after->name;
    return 0;
  };
  // The count may be null as long as a visitor is given.
  ASSERT_EQ(SeftaDiffCollections(before.get(), after.get(), visit, &seen,
                                 nullptr),
            0);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.change, SEFTA_DIFF_CHANGED);
  EXPECT_EQ(seen.oldType, VT_I4);
  EXPECT_EQ(seen.oldValue, 1);
  EXPECT_EQ(seen.oldCategory, L"look");
  EXPECT_EQ(seen.newType, VT_BSTR);
  EXPECT_EQ(seen.newValue, L"dark");
  EXPECT_EQ(seen.oldId, 7);
  // Text passes no id, so the new property has Prop's default of 1, against the 7 given to the old
  // one.
  EXPECT_EQ(seen.newId, 1);
  EXPECT_EQ(seen.oldName, "Theme");
  EXPECT_EQ(seen.newName, "THEME");
}

TEST_F(DiffTest, AppendedBuffersAreComparedUnreadByTheirPlace) {
  // Fills a small collection, serializes it and appends the bytes as a buffer. The append gets a
  // separate heap copy, since bytes itself goes away when the lambda returns.
  auto withBuffer = [](ImpHandle handle, int32_t value) {
    Collection inner;
    Prop(inner.get(), "Inner", I4(value));
    serialtest::Bytes bytes = serialtest::Serialize(inner.get());
    void* copy = serialtest::HeapCopy(bytes);
    ASSERT_EQ(SeftaAppend(handle, copy, static_cast<uint32_t>(bytes.size()),
                          0),
              0);
  };
  Collection a, b, c;
  withBuffer(a.get(), 1);
  withBuffer(b.get(), 1);
  withBuffer(c.get(), 2);
  // Each collection has one buffer, so they pair at place 0. Equal inner values compare as equal;
  // inner values 1 and 2 are reported as one change of data, with no mention of the property
  // inside.
  EXPECT_EQ(Diff(a.get(), b.get()), std::vector<std::string>{});
  EXPECT_EQ(Diff(a.get(), c.get()),
            std::vector<std::string>{"~buffer#0 data"});
  Collection empty;
  EXPECT_EQ(Diff(a.get(), empty.get()),
            std::vector<std::string>{"-buffer#0"});
}

TEST_F(DiffTest, CountsAllDifferencesAlsoWhenTheVisitorStopsOrIsAbsent) {
  Collection before, after;
  Prop(after.get(), "A", I4(1));
  Prop(after.get(), "B", I4(1));
  Prop(after.get(), "C", I4(1));
  Reports reports;
  // Keep stops the visits after the first entry, yet the count must still be 3: stopping ends the
  // calls, not the counting.
  reports.stopAfter = 1;
  uint32_t count = 0;
  EXPECT_EQ(SeftaDiffCollections(before.get(), after.get(), Keep, &reports,
                                 &count),
            0);
  EXPECT_EQ(reports.lines, std::vector<std::string>{"+property A#0"});
  EXPECT_EQ(count, 3u);
  count = 0;
  EXPECT_EQ(SeftaDiffCollections(before.get(), after.get(), nullptr, nullptr,
                                 &count),
            0);
  EXPECT_EQ(count, 3u);
  // Starts at 9 to show that 0 is really written. The same collection is passed on both sides,
  // which is allowed and finds no difference.
  count = 9;
  EXPECT_EQ(SeftaDiffCollections(after.get(), after.get(), nullptr, nullptr,
                                 &count),
            0);
  EXPECT_EQ(count, 0u);
}

TEST_F(DiffTest, RefusesMissingArgumentsAndVisitsNothingOnAFailedRead) {
  Collection one, two;
  Prop(one.get(), "A", I4(1));
  Prop(two.get(), "A", I4(2));
  uint32_t count = 0;
  {
    // The first two calls give Keep a null context, which it would dereference, so they also rely
    // on no visit taking place. The third gives neither visitor nor count and is refused, though
    // either one alone is accepted.
    MessageCapture messages;
    EXPECT_EQ(SeftaDiffCollections(nullptr, two.get(), Keep, nullptr, &count),
              1);
    EXPECT_EQ(SeftaDiffCollections(one.get(), nullptr, Keep, nullptr, &count),
              1);
    EXPECT_EQ(SeftaDiffCollections(one.get(), two.get(), nullptr, nullptr,
                                   nullptr),
              1);
    EXPECT_TRUE(messages.Has("SeftaDiffCollections Invalid Parameter"));
  }
  Reports reports;
  // Must still be 77 after the failed read: an error leaves the caller's count as it was.
  count = 77;
  hooks::FailNth(hooks::Site::kWrapper, 1, "GetItem");
  EXPECT_EQ(SeftaDiffCollections(one.get(), two.get(), Keep, &reports, &count),
            6);
  // Disarmed before the next comparison, so the armed failure cannot carry over into it.
  hooks::DisarmAll();
  EXPECT_TRUE(reports.lines.empty());
  EXPECT_EQ(count, 77u);
  // A failure while the second collection is read leaves nothing either.
  hooks::FailNth(hooks::Site::kWrapper, 6, "GetItem");
  EXPECT_EQ(SeftaDiffCollections(one.get(), two.get(), Keep, &reports, &count),
            6);
  hooks::DisarmAll();
  // Still empty although the first collection had been read by then, so no visit may start before
  // both sides are complete.
  EXPECT_TRUE(reports.lines.empty());
}

TEST(SameVariantTest, ComparesTypeThenContentBitForBit) {
  VARIANT a = I4(1), b = I4(1);
  EXPECT_TRUE(sefta::query::iSameVariant(a, b));
  V_I4(&b) = 2;
  EXPECT_FALSE(sefta::query::iSameVariant(a, b));
  VARIANT empty, null;
  VariantInit(&empty);
  VariantInit(&null);
  V_VT(&null) = VT_NULL;
  // Neither type carries content, so only the type tag can tell them apart.
  EXPECT_FALSE(sefta::query::iSameVariant(empty, null));
  VARIANT unsetText, emptyText;
  VariantInit(&unsetText);
  V_VT(&unsetText) = VT_BSTR;
  // A null BSTR stands for the empty text, so it must equal an allocated BSTR of length 0 although
  // the pointers differ.
  V_BSTR(&unsetText) = nullptr;
  VariantInit(&emptyText);
  V_VT(&emptyText) = VT_BSTR;
  V_BSTR(&emptyText) = SysAllocString(L"");
  EXPECT_TRUE(sefta::query::iSameVariant(unsetText, emptyText));
  // Only this one owns memory; the other values are numbers, have no content or hold a null BSTR.
  VariantClear(&emptyText);
}

}  // namespace
