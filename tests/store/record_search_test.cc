// SeftaFindRecords on both backends: a table of queries over records made
// for the purpose, each answer compared with what the library's own finds
// say of every record once it is loaded, and the records it cannot search.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sefta/sefta.h"
#include "store/store_fixture.h"

namespace {

using Found = std::vector<std::pair<int, int64_t>>;

// `context` must point to a Found. Returning 0 asks for the next match, and the pairs keep the
// order in which the search reports them.
int Collect(void* context, RecordKind kind, int64_t id) {
  static_cast<Found*>(context)->emplace_back(kind, id);
  return 0;
}

// The caller owns the string inside and frees it with VariantClear.
VARIANT Text(const wchar_t* text) {
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_BSTR;
  value.bstrVal = SysAllocString(text);
  return value;
}

// Holds no allocated memory, so unlike a text it needs no VariantClear.
VARIANT Int(int32_t number) {
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_I4;
  value.lVal = number;
  return value;
}

// `fill` is a plain function pointer, so the lambdas in the table cannot capture anything.
struct Stored {
  RecordKind kind;
  int64_t id;
  void (*fill)(ImpHandle collection);
};

// All texts get id 1, as numbers get id 2 and resources id 7: only the names tell entries apart in
// these searches. Passing `flags` replaces the default, so it must name the search bits itself.
void AddText(ImpHandle c, const char* name, const wchar_t* text,
             uint32_t flags = SEFTA_SEARCH_BY_NAME) {
  VARIANT value = Text(text);
  EXPECT_EQ(SeftaAddProperty(c, 1, name, &value, flags), SEFTA_OK);
  VariantClear(&value);
}

void AddNumber(ImpHandle c, const char* name, int32_t number) {
  VARIANT value = Int(number);
  EXPECT_EQ(SeftaAddProperty(c, 2, name, &value, SEFTA_SEARCH_BY_NAME),
            SEFTA_OK);
}

// `folder` may be null, for a member without one. To add a further member to a group, pass
// SEFTA_ADD_APPEND along with the search bits.
void AddResource(ImpHandle c, const char* name, const char* workstation,
                 const char* folder, uint32_t flags = SEFTA_SEARCH_BY_NAME) {
  EXPECT_EQ(SeftaAddResEx(c, 7, name, workstation, folder, 1, flags),
            SEFTA_OK);
}

// The expected answers below are worked out by hand from this table, and so is the count of 3 user
// records; a record added or changed here means going through them again.
const Stored kStored[] = {
    {SEFTA_KIND_USER, 1,
     [](ImpHandle c) {
       AddText(c, "Theme", L"dark");
       AddResource(c, "Printer", "WS-1", "/srv/a");
       // A second member of the same group, with its own workstation and folder: the search for
       // "ws-2" has to look past the first member to find this record.
       AddResource(c, "Printer", "WS-2", "/srv/b",
                   SEFTA_ADD_APPEND | SEFTA_SEARCH_BY_NAME);
     }},
    {SEFTA_KIND_USER, 2,
     [](ImpHandle c) {
       // Differs from user 1 in letter case only, in both name and value. The name still matches
       // "Theme", but the value does not match "dark".
       AddText(c, "theme", L"Dark");
       AddNumber(c, "Size", 12);
     }},
    {SEFTA_KIND_USER, 3,
     [](ImpHandle c) {
       // Hidden: found only by the search bits 0x40.
       AddText(c, "Theme", L"dark", 0x411);
       // Lower case and without a folder: it must be found by "WS-2" and must not match any
       // folder.
       AddResource(c, "Scanner", "ws-2", nullptr);
     }},
    {SEFTA_KIND_GROUP, 3,
     [](ImpHandle c) {
       // The same name as the users' texts but a number, so a search for the text "dark" has to
       // pass it over.
       AddNumber(c, "Theme", 1);
       AddResource(c, "printer", "WS-3", "/srv/a");
     }},
    {SEFTA_KIND_SLP_GROUP, -5,
     [](ImpHandle c) { AddText(c, "Size", L"12"); }},
};

// `expected` is in order of kind and then id, and is compared without sorting, so the order of the
// search's answers is tested as well.
struct Query {
  const char* what;
  SeftaRecordQuery query;
  Found expected;
};

class RecordSearchTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // A skip in the base class returns only from its own SetUp, so without this check the code
    // below would go on and open a store.
    if (IsSkipped()) return;
    db_ = Open();
    ASSERT_NE(db_, nullptr);
    for (const Stored& stored : kStored) {
      ImpHandle c = SeftaImpCreateImpHandle();
      stored.fill(c);
      ASSERT_EQ(SeftaSaveImpById(db_, c, stored.kind, stored.id), SEFTA_OK);
      SeftaImpDeleteImpHandle(c);
    }
  }

  // What the finds say of each record once it is loaded: the records a
  // search must give.
  Found ByTheFinds(const SeftaRecordQuery& query) {
    // Loads each stored record of the wanted kind and asks the library's single-record finds the
    // same question. This gives an answer that does not depend on the search itself or on the
    // hand-written lists.
    Found found;
    for (const Stored& stored : kStored) {
      if (query.kind != SEFTA_KIND_ANY && query.kind != stored.kind) continue;
      ImpHandle c = nullptr;
      EXPECT_EQ(SeftaTryLoadImpById(db_, &c, stored.kind, stored.id),
                SEFTA_OK);
      bool match = false;
      // A query may leave its flags at 0, which stands for a search by name; the finds are given
      // that flag outright.
      const uint32_t flags = query.flags == 0 ? SEFTA_SEARCH_BY_NAME
                                              : query.flags;
      // The finds take the address of the name pointer and of the id, so each record starts afresh
      // with local copies and the query stays as it was.
      char* name = const_cast<char*>(query.name);
      int64_t id = 0;
      int32_t level = 0;
      if (query.what == SEFTA_MATCH_PROPERTY) {
        VARIANT value;
        VariantInit(&value);
        match = SeftaFindProp(c, &name, &id, &value, flags) == SEFTA_OK;
        if (match && query.value != nullptr) {
          // The types are compared first, since text and number share storage in a VARIANT: the
          // number 12 and the text "12" must differ. Any type other than VT_BSTR is compared as a
          // 32-bit number, which suits only the two types used here.
          match = value.vt == query.value->vt &&
                  (value.vt == VT_BSTR
                       ? std::wstring(value.bstrVal) ==
                             std::wstring(query.value->bstrVal)
                       : value.lVal == query.value->lVal);
        }
        VariantClear(&value);
      } else if (query.folder != nullptr) {
        match = SeftaFindResByFolder(c, &name, &id, query.folder, &level,
                                     flags) == SEFTA_OK;
      } else {
        match = SeftaFindRes(c, &name, &id, query.workstation, &level,
                             flags) == SEFTA_OK;
      }
      if (match) found.emplace_back(stored.kind, stored.id);
      SeftaImpDeleteImpHandle(c);
    }
    // The table lists the users before the group, whereas the search answers by kind and then id:
    // (0,3) comes before (1,1).
    std::sort(found.begin(), found.end());
    return found;
  }

  DbHandle db_ = nullptr;
};

INSTANTIATE_STORE_BACKENDS(RecordSearchTest);

TEST_P(RecordSearchTest, FindsExactlyWhatTheFindsFindInEachRecord) {
  VARIANT dark = Text(L"dark");
  VARIANT twelve = Int(12);
  VARIANT twelveText = Text(L"12");
  const SeftaRecordQuery any{};
  auto property = [&](const char* name, uint32_t flags = 0,
                      const VARIANT* value = nullptr,
                      RecordKind kind = SEFTA_KIND_ANY) {
    // The zeroed query is only a base: kind 0 is the group kind, so a search of all kinds has to
    // set SEFTA_KIND_ANY itself.
    SeftaRecordQuery q = any;
    q.what = SEFTA_MATCH_PROPERTY;
    q.kind = kind;
    q.flags = flags;
    q.name = name;
    // Only the address is kept, so the VARIANT must live and stay uncleared until the last search
    // that uses it.
    q.value = value;
    return q;
  };
  auto resource = [&](const char* name, const char* workstation,
                      const char* folder = nullptr) {
    SeftaRecordQuery q = any;
    q.what = SEFTA_MATCH_RESOURCE;
    q.kind = SEFTA_KIND_ANY;
    q.name = name;
    q.workstation = workstation;
    q.folder = folder;
    return q;
  };
  const std::vector<Query> queries = {
      {"a property in any letter case, the hidden one left out",
       property("THEME"), {{0, 3}, {1, 1}, {1, 2}}},
      {"the hidden one too", property("theme", SEFTA_SEARCH_BY_NAME_ALT),
       {{0, 3}, {1, 1}, {1, 2}, {1, 3}}},
      {"of one kind", property("Theme", 0, nullptr, SEFTA_KIND_USER),
       {{1, 1}, {1, 2}}},
      {"with a text value, compared unit for unit", property("Theme", 0, &dark),
       {{1, 1}}},
      {"a number is not the text of its digits", property("Size", 0, &twelve),
       {{1, 2}}},
      {"nor the other way round", property("Size", 0, &twelveText),
       {{2, -5}}},
      {"no such property", property("Colour"), {}},
      {"a resource by name, any member", resource("Printer", nullptr),
       {{0, 3}, {1, 1}}},
      {"by name and workstation in any letter case",
       resource("Printer", "ws-2"), {{1, 1}}},
      {"a text that begins with '*' picks the first member",
       resource("Printer", "*anything"), {{0, 3}, {1, 1}}},
      {"by folder", resource("Printer", nullptr, "/SRV/A"), {{0, 3}, {1, 1}}},
      {"by folder, a member's that is not there",
       resource("Scanner", nullptr, "/srv/a"), {}},
  };
  for (const Query& q : queries) {
    SCOPED_TRACE(q.what);
    Found found;
    uint32_t searched = 0;
    // Starts at 7 so that the 0 checked below must have been written by the call.
    uint32_t unreadable = 7;
    const SeftaStatus status = SeftaFindRecords(db_, &q.query, Collect, &found,
                                                &searched, &unreadable);
    EXPECT_EQ(status, q.expected.empty() ? SEFTA_NOT_FOUND : SEFTA_OK);
    EXPECT_EQ(found, q.expected);
    EXPECT_EQ(found, ByTheFinds(q.query));
    EXPECT_EQ(unreadable, 0u);
    // Counts the records looked at, whether they match or not: all 5 for any kind, and the 3 users
    // for the one query that names a kind.
    EXPECT_EQ(searched, q.query.kind == SEFTA_KIND_ANY ? std::size(kStored)
                                                       : 3u);
  }
  // Without a name, a resource group of any name: each found by its own.
  Found found;
  // User 1 matches by the second member of "Printer" and user 3 by "Scanner", while group 3 has
  // only "WS-3".
  const SeftaRecordQuery anyGroup = resource(nullptr, "WS-2");
  ASSERT_EQ(SeftaFindRecords(db_, &anyGroup, Collect, &found, nullptr, nullptr),
            SEFTA_OK);
  EXPECT_EQ(found, (Found{{1, 1}, {1, 3}}));
  VariantClear(&dark);
  VariantClear(&twelveText);
}

TEST_P(RecordSearchTest, PassesOverRecordsThatDoNotLoadAndStopsWhenAsked) {
  // A record whose data does not read, and one whose checksum is off.
  ASSERT_EQ(SeftaSaveById(db_, "\x00\x02\x64\x00\x00\x00", 6, SEFTA_KIND_USER,
                          40),
            SEFTA_OK);
  // This record would match the query below if it could be read, so its absence from the answer
  // shows that it was passed over.
  ImpHandle c = SeftaImpCreateImpHandle();
  AddText(c, "Theme", L"dark");
  ASSERT_EQ(SeftaSaveImpById(db_, c, SEFTA_KIND_USER, 41), SEFTA_OK);
  SeftaImpDeleteImpHandle(c);
  // Changes the stored checksum behind the library's back, with one statement per backend as the
  // tables have different names. An empty result means that the statement ran without an error.
  EXPECT_EQ(OnStore("UPDATE objects SET checksum = checksum + 1 WHERE name = "
                    "'41_User'",
                    "UPDATE sefta_objects SET checksum = checksum + 1 WHERE "
                    "name = '41_User'"),
            std::vector<std::string>{});
  SeftaRecordQuery query{};
  query.what = SEFTA_MATCH_PROPERTY;
  query.kind = SEFTA_KIND_ANY;
  query.name = "Theme";
  Found found;
  uint32_t searched = 0, unreadable = 0;
  ASSERT_EQ(SeftaFindRecords(db_, &query, Collect, &found, &searched,
                             &unreadable),
            SEFTA_OK);
  EXPECT_EQ(found, (Found{{0, 3}, {1, 1}, {1, 2}}));
  // The store now holds 7 records: the 5 from the table count as searched, and the two damaged
  // ones only as unreadable. They do not make the search fail.
  EXPECT_EQ(searched, std::size(kStored));
  EXPECT_EQ(unreadable, 2u);

  // A visitor that stops after the first match.
  found.clear();
  // Returning 1 ends the search. That is no failure: the status stays SEFTA_OK, and only the first
  // match in order, group 3, has been reported.
  auto first = [](void* context, RecordKind kind, int64_t id) {
    static_cast<Found*>(context)->emplace_back(kind, id);
    return 1;
  };
  ASSERT_EQ(SeftaFindRecords(db_, &query, first, &found, nullptr, nullptr),
            SEFTA_OK);
  EXPECT_EQ(found, (Found{{0, 3}}));
}

TEST_P(RecordSearchTest, RefusesQueriesThatNoFindCouldMake) {
  // Queries in `bad` point into this string, so it has to outlive them.
  const std::string longText(260, 'w');
  std::vector<SeftaRecordQuery> bad;
  auto add = [&](int what, const char* name, uint32_t flags, RecordKind kind,
                 const char* workstation, const char* folder) {
    SeftaRecordQuery q{};
    q.what = what;
    q.name = name;
    q.flags = flags;
    q.kind = kind;
    q.workstation = workstation;
    q.folder = folder;
    bad.push_back(q);
  };
  // Each of these has one thing wrong: no valid `what`, a missing or empty property name, a search
  // by id, a kind outside the scheme, a resource with nothing to look for, workstation and folder
  // at once, or a workstation of 260 characters. A resource without a name is refused only when
  // workstation and folder are missing too.
  add(0, "Theme", 0, SEFTA_KIND_ANY, nullptr, nullptr);
  add(SEFTA_MATCH_PROPERTY, nullptr, 0, SEFTA_KIND_ANY, nullptr, nullptr);
  add(SEFTA_MATCH_PROPERTY, "", 0, SEFTA_KIND_ANY, nullptr, nullptr);
  add(SEFTA_MATCH_PROPERTY, "Theme", SEFTA_SEARCH_BY_ID, SEFTA_KIND_ANY,
      nullptr, nullptr);
  add(SEFTA_MATCH_PROPERTY, "Theme", 0, 3, nullptr, nullptr);
  add(SEFTA_MATCH_RESOURCE, nullptr, 0, SEFTA_KIND_ANY, nullptr, nullptr);
  add(SEFTA_MATCH_RESOURCE, "P", 0, SEFTA_KIND_ANY, "WS", "/srv");
  add(SEFTA_MATCH_RESOURCE, "P", 0, SEFTA_KIND_ANY, longText.c_str(), nullptr);
  Found found;
  for (const SeftaRecordQuery& q : bad) {
    EXPECT_EQ(SeftaFindRecords(db_, &q, Collect, &found, nullptr, nullptr),
              SEFTA_INVALID_PARAMETER);
  }
  // A valid query, so that each refusal below comes from the one null argument or from the closed
  // handle.
  SeftaRecordQuery good{};
  good.what = SEFTA_MATCH_PROPERTY;
  good.name = "Theme";
  good.kind = SEFTA_KIND_ANY;
  EXPECT_EQ(SeftaFindRecords(nullptr, &good, Collect, &found, nullptr, nullptr),
            SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(SeftaFindRecords(db_, nullptr, Collect, &found, nullptr, nullptr),
            SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(SeftaFindRecords(db_, &good, nullptr, &found, nullptr, nullptr),
            SEFTA_INVALID_PARAMETER);
  // `found` went to all the refused calls, so its being empty shows that none of them reached the
  // visitor.
  EXPECT_TRUE(found.empty());
  ASSERT_EQ(SeftaCloseDb(db_, 0), SEFTA_OK);
  EXPECT_EQ(SeftaFindRecords(db_, &good, Collect, &found, nullptr, nullptr),
            SEFTA_REPOSITORY_FAILURE);
}

}  // namespace
