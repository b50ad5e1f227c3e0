// Finding one resource entry: the group by name or id, then the entry by
// its workstation or folder text, through the four exports and their
// routing, and SeftaIsCustResFlagEnabled.
#include "query/find_resource.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "collection/collection.h"
#include "collection/lookup.h"
#include "base/test_hooks.h"
#include "sefta/sefta.h"
#include "support/collection_fixture.h"
#include "support/collection_objects.h"
#include "support/message_capture.h"

namespace {

using sefta::base::testhooks::FailNth;
using sefta::base::testhooks::Site;
using sefta::collection::ElementAt;
using sefta::collection::ElemObj;
using sefta::collection::iFindObjectIdx;
using sefta::collection::iNewElemObj;
using sefta::collection::kElemObjects;
using sefta::collection::kNoSlot;
using sefta::query::iSefFindRes;
using sefta::query::iSefFindResEx;

constexpr uint32_t kByName = SEFTA_SEARCH_BY_NAME;
constexpr uint32_t kByNameAlt = SEFTA_SEARCH_BY_NAME_ALT;
constexpr uint32_t kById = SEFTA_SEARCH_BY_ID;
constexpr int32_t kUntouchedLevel = -12345;
constexpr int64_t kUntouchedId = -777;

// What one find delivered.
struct Found {
  SeftaStatus status;
  int32_t level;
  int64_t id;
  std::string name;  // the text *name points at afterwards
  bool operator==(const Found&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Found& f) {
  return out << "{status " << f.status << ", level " << f.level << ", id "
             << f.id << ", name " << f.name << "}";
}

// One query: the search mode with its input (a name or an id) and the text
// matched against the entries.
struct Query {
  uint32_t flags;
  const char* name;
  int64_t id;
  const char* text;
};

// The collection of every test:
//   "Dev"    ids 20, 21, 22; workstations A, B, C; levels 1, 2, 3;
//            folders FA, FB, FC
//   "Mixed"  id 30, no workstation, level 5; id 31, "ws01", level 6
//   "Alpha"  id 40, workstation A, level 7, joined by id by "Beta" (id 41,
//            workstation B, level 8)
class FindResourceTest : public CollectionFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CollectionFixture::SetUp());
    const uint32_t join = kByName | SEFTA_ADD_APPEND;
    ASSERT_EQ(SeftaAddResEx(handle_, 20, "Dev", "A", "FA", 1, kByName), SEFTA_OK);
    ASSERT_EQ(SeftaAddResEx(handle_, 21, "Dev", "B", "FB", 2, join), SEFTA_OK);
    ASSERT_EQ(SeftaAddResEx(handle_, 22, "Dev", "C", "FC", 3, join), SEFTA_OK);
    ASSERT_EQ(SeftaAddRes(handle_, 30, "Mixed", nullptr, 5, kByName), SEFTA_OK);
    ASSERT_EQ(SeftaAddRes(handle_, 31, "Mixed", "ws01", 6, join), SEFTA_OK);
    ASSERT_EQ(SeftaAddRes(handle_, 40, "Alpha", "A", 7, kByName), SEFTA_OK);
    ASSERT_EQ(SeftaAddRes(handle_, 40, "Beta", "B", 8, kById | SEFTA_ADD_APPEND),
              SEFTA_OK);
    capture_.Clear();
  }

  enum class Form { kPlain, kExNull, kExReserved };

  // Runs the query through one export. Outputs start at sentinel values;
  // name searches read *name, id searches read *id.
  Found Run(const Query& q, Form form, bool byFolder = false) {
    char* name = const_cast<char*>(q.name);
    int64_t id = q.id;
    int32_t level = kUntouchedLevel;
    int reserved = 0;
    void* extra = form == Form::kExReserved ? &reserved : nullptr;
    SeftaStatus status;
    if (byFolder) {
      status = form == Form::kPlain
                   ? SeftaFindResByFolder(handle_, &name, &id, q.text, &level, q.flags)
                   : SeftaFindResByFolderEx(handle_, &name, &id, q.text, &level,
                                            extra, q.flags);
    } else {
      status = form == Form::kPlain
                   ? SeftaFindRes(handle_, &name, &id, q.text, &level, q.flags)
                   : SeftaFindResEx(handle_, &name, &id, q.text, &level, extra,
                                    q.flags);
    }
    return {status, level, id, name != nullptr ? name : "(null)"};
  }
  Found Find(const Query& q) { return Run(q, Form::kPlain); }

  MessageCapture capture_;
};

TEST_F(FindResourceTest, AsteriskOrNoWorkstationPicksTheGroupsFirstEntry) {
  for (const char* text : {static_cast<const char*>(nullptr), "*", "*C", "**"}) {
    SCOPED_TRACE(text != nullptr ? text : "(null)");
    EXPECT_EQ(Find({kByName, "Dev", kUntouchedId, text}),
              (Found{0, 1, 20, "Dev"}));
    // The first entry is delivered even when it has no workstation.
    EXPECT_EQ(Find({kByName, "Mixed", kUntouchedId, text}),
              (Found{0, 5, 30, "Mixed"}));
  }
}

TEST_F(FindResourceTest, TextPicksTheEntryOfThatWorkstationInAnyCase) {
  struct Case {
    Query query;
    Found found;
  };
  const Case cases[] = {
      {{kByName, "Dev", kUntouchedId, "B"}, {0, 2, 21, "Dev"}},
      {{kByNameAlt, "Dev", kUntouchedId, "c"}, {0, 3, 22, "Dev"}},
      {{kByName, "Mixed", kUntouchedId, "WS01"}, {0, 6, 31, "Mixed"}},
      // The whole workstation matches, not a beginning or a longer text.
      {{kByName, "Mixed", kUntouchedId, "WS0"}, {8, kUntouchedLevel, kUntouchedId, "Mixed"}},
      {{kByName, "Mixed", kUntouchedId, "ws011"}, {8, kUntouchedLevel, kUntouchedId, "Mixed"}},
      // The entry without workstation is never matched by a text.
      {{kByName, "Mixed", kUntouchedId, ""}, {8, kUntouchedLevel, kUntouchedId, "Mixed"}},
      {{kByName, "Dev", kUntouchedId, "D"}, {8, kUntouchedLevel, kUntouchedId, "Dev"}},
      {{kByName, "Dev", kUntouchedId, "FB"}, {8, kUntouchedLevel, kUntouchedId, "Dev"}},
      {{kByName, "Nobody", kUntouchedId, "*"}, {8, kUntouchedLevel, kUntouchedId, "Nobody"}},
      // Modes that are neither name nor id search by id -1, or by nothing.
      {{0x30, "Dev", 40, "B"}, {8, kUntouchedLevel, 40, "Dev"}},
      {{0x80, "Dev", 40, "*"}, {2, kUntouchedLevel, 40, "Dev"}},
      // and deliver the level only.
      {{0x30, "Neg", 5, "N"}, {0, 11, 5, "Neg"}},
  };
  ASSERT_EQ(SeftaAddRes(handle_, -1, "Neg", "N", 11, kByName), SEFTA_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query.name) + " / " + c.query.text);
    EXPECT_EQ(Find(c.query), c.found);
  }
}

TEST_F(FindResourceTest, IdSearchDeliversAPointerToTheMatchingEntrysName) {
  char* name = nullptr;
  int64_t id = 40;
  int32_t level = kUntouchedLevel;
  ASSERT_EQ(SeftaFindRes(handle_, &name, &id, "b", &level, kById), SEFTA_OK);
  EXPECT_EQ(level, 8);
  EXPECT_EQ(id, 40);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "Beta");

  // The pointer is the entry's own text, not a copy.
  uint32_t slot = kNoSlot;
  ASSERT_EQ(iFindObjectIdx(handle_, 40, nullptr, &slot, kById), SEFTA_OK);
  EXPECT_EQ(name, NameTextOf(ElementAt(handle_, slot)->objects[1]));

  level = kUntouchedLevel;
  EXPECT_EQ(SeftaFindRes(handle_, nullptr, &id, "A", &level, kById), SEFTA_OK);
  EXPECT_EQ(level, 7);
  // Every output is optional.
  EXPECT_EQ(SeftaFindRes(handle_, nullptr, &id, "A", nullptr, kById), SEFTA_OK);
}

TEST_F(FindResourceTest, GroupNameMatchesInAnyCaseCachedOrScanning) {
  EXPECT_EQ(Find({kByName, "dEV", kUntouchedId, "a"}), (Found{0, 1, 20, "dEV"}));
  ASSERT_EQ(SeftaAddRes(handle_, 50, "Dev", "Z", 9, kByName | SEFTA_ADD_SEPARATE),
            SEFTA_OK);
  ASSERT_EQ(handle_->mixed, 1);
  EXPECT_EQ(Find({kByName, "dEV", kUntouchedId, "a"}), (Found{0, 1, 20, "dEV"}));
}

TEST_F(FindResourceTest, MissingArgumentsAreRefusedWithTheFormsOwnTexts) {
  struct Case {
    Query query;
    const char* plainText;
    const char* exText;
  };
  const Case cases[] = {
      {{kByName, nullptr, 0, "*"}, "iSefFindRes error Null Name", "iSefFindResEx error Null Name"},
      {{kByNameAlt, "", 0, "*"}, "iSefFindRes error Null Name", "iSefFindResEx error Null Name"},
      {{kById, nullptr, -1, "*"}, "iSefFindRes error Invalid Id", "iSefFindResEx error Invalid Id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plainText);
    for (Form form : {Form::kPlain, Form::kExNull, Form::kExReserved}) {
      capture_.Clear();
      EXPECT_EQ(Run(c.query, form).status, SEFTA_INVALID_PARAMETER);
      EXPECT_TRUE(capture_.Has(form == Form::kExReserved ? c.exText : c.plainText, 9, 5));
    }
  }
  // A null input pointer and a null *name.
  int64_t id = 20;
  EXPECT_EQ(SeftaFindRes(handle_, nullptr, &id, "*", nullptr, kByName),
            SEFTA_INVALID_PARAMETER);
  char* name = nullptr;
  EXPECT_EQ(SeftaFindRes(handle_, &name, &id, "*", nullptr, kByName),
            SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(SeftaFindRes(handle_, &name, nullptr, "*", nullptr, kById),
            SEFTA_INVALID_PARAMETER);

  capture_.Clear();
  int reserved = 0;
  int32_t level = 0;
  EXPECT_EQ(SeftaFindRes(nullptr, &name, &id, "*", &level, kById), SEFTA_INVALID_PARAMETER);
  EXPECT_TRUE(capture_.Has("SeftaFindRes NULL Handle", 9, 5));
  for (void* extra : {static_cast<void*>(nullptr), static_cast<void*>(&reserved)}) {
    capture_.Clear();
    EXPECT_EQ(SeftaFindResEx(nullptr, &name, &id, "*", &level, extra, kById),
              SEFTA_INVALID_PARAMETER);
    EXPECT_TRUE(capture_.Has("SeftaFindResEx NULL Handle", 9, 5));
    EXPECT_EQ(SeftaFindResByFolderEx(nullptr, &name, &id, "*", &level, extra, kById),
              SEFTA_INVALID_PARAMETER);
    EXPECT_EQ(SeftaFindResByFolderEx(handle_, &name, &id, nullptr, &level, extra, kById),
              SEFTA_INVALID_PARAMETER);
    EXPECT_EQ(capture_.Count("SeftaFindResByFolderEx NULL Handle"), 2u);
  }
  capture_.Clear();
  EXPECT_EQ(SeftaFindResByFolder(nullptr, &name, &id, "*", &level, kById),
            SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(SeftaFindResByFolder(handle_, &name, &id, nullptr, &level, kById),
            SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(capture_.Count("SeftaFindResByFolder NULL Handle"), 2u);

  // The internal forms check their own arguments as well.
  capture_.Clear();
  EXPECT_EQ(iSefFindRes(nullptr, &name, &id, "*", nullptr, &level, kById),
            SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(iSefFindRes(handle_, &name, &id, nullptr, nullptr, &level, kById),
            SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(capture_.Count("iSefFindRes NULL Handle"), 2u);
  EXPECT_EQ(iSefFindResEx(handle_, &name, &id, nullptr, nullptr, &level, nullptr, kById),
            SEFTA_INVALID_PARAMETER);
  EXPECT_TRUE(capture_.Has("iSefFindResEx NULL Handle"));
}

TEST_F(FindResourceTest, ExFormsGiveTheSameResultsAndDifferOnlyInMessages) {
  const Query queries[] = {
      {kByName, "Dev", kUntouchedId, "b"},  {kByName, "Dev", kUntouchedId, "*"},
      {kByName, "Dev", kUntouchedId, "Q"},  {kByName, "None", kUntouchedId, "*"},
      {kById, nullptr, 40, "B"},            {kById, nullptr, 99, "B"},
      {kByNameAlt, "Mixed", kUntouchedId, "ws01"},
  };
  const Query folderQueries[] = {
      {kByName, "Dev", kUntouchedId, "fc"}, {kByName, "Dev", kUntouchedId, "*"},
      {kByName, "Dev", kUntouchedId, "C"},  {kById, nullptr, 40, "*"},
  };
  auto check = [this](const Query& q, bool byFolder) {
    capture_.Clear();
    Found plain = Run(q, Form::kPlain, byFolder);
    std::vector<std::string> plainTexts = capture_.texts();
    capture_.Clear();
    Found exNull = Run(q, Form::kExNull, byFolder);
    EXPECT_EQ(exNull, plain);
    EXPECT_EQ(capture_.texts(), plainTexts);
    capture_.Clear();
    Found exReserved = Run(q, Form::kExReserved, byFolder);
    EXPECT_EQ(exReserved, plain);
    std::vector<std::string> exTexts = plainTexts;
    exTexts.push_back("iSefFindResEx Completed res " + std::to_string(plain.status));
    EXPECT_EQ(capture_.texts(), exTexts);
    EXPECT_TRUE(capture_.Has(exTexts.back(), 9, 10));
  };
  for (const Query& q : queries) {
    SCOPED_TRACE(std::string(q.name != nullptr ? q.name : "(id)") + " / " + q.text);
    check(q, false);
  }
  for (const Query& q : folderQueries) {
    SCOPED_TRACE(std::string("folder ") + q.text);
    check(q, true);
  }
}

TEST_F(FindResourceTest, FolderSearchComparesTheFolderNeverTheWorkstation) {
  EXPECT_EQ(Run({kByName, "Dev", kUntouchedId, "fb"}, Form::kPlain, true),
            (Found{0, 2, 21, "Dev"}));
  EXPECT_EQ(Run({kByName, "Dev", kUntouchedId, "*"}, Form::kPlain, true),
            (Found{0, 1, 20, "Dev"}));
  EXPECT_EQ(Run({kByName, "Dev", kUntouchedId, "B"}, Form::kPlain, true).status,
            SEFTA_NOT_FOUND);
  // Entries stored without folder are never matched by a text.
  EXPECT_EQ(Run({kByName, "Mixed", kUntouchedId, "ws01"}, Form::kPlain, true).status,
            SEFTA_NOT_FOUND);
}

TEST_F(FindResourceTest, WorkstationTextsLongerThan259CharactersAreRefused) {
  const std::string fits(259, 'w');
  const std::string tooLong(260, 'w');
  ASSERT_EQ(SeftaAddRes(handle_, 60, "Long", fits.c_str(), 4, kByName), SEFTA_OK);
  EXPECT_EQ(Find({kByName, "Long", kUntouchedId, fits.c_str()}),
            (Found{0, 4, 60, "Long"}));

  struct Case {
    Form form;
    const char* text;
  };
  const Case cases[] = {{Form::kPlain, "SeftaFindRes Workstation Too Long"},
                        {Form::kExNull, "SeftaFindRes Workstation Too Long"},
                        {Form::kExReserved, "SeftaFindResEx Workstation Too Long"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    capture_.Clear();
    EXPECT_EQ(Run({kByName, "Long", kUntouchedId, tooLong.c_str()}, c.form),
              (Found{1, kUntouchedLevel, kUntouchedId, "Long"}));
    EXPECT_TRUE(capture_.Has(c.text, 9, 5));
  }
  // Folders are matched in place and have no such limit.
  ASSERT_EQ(SeftaAddResEx(handle_, 61, "LongFolder", "W", tooLong.c_str(), 4, kByName),
            SEFTA_OK);
  EXPECT_EQ(Run({kByName, "LongFolder", kUntouchedId, tooLong.c_str()}, Form::kPlain, true)
                .status,
            SEFTA_OK);
}

TEST_F(FindResourceTest, GroupWithoutHandlesIsAnEmptyList) {
  // An objects element whose handles were moved out, still in the name
  // cache.
  ElemObj* empty = iNewElemObj();
  ASSERT_NE(empty, nullptr);
  empty->kind = kElemObjects;
  uint32_t slot = 20;
  ASSERT_TRUE(handle_->elements.SetAt(empty, slot));
  char key[] = "Empty";
  ASSERT_EQ(handle_->nameCache->Insert(key, static_cast<int32_t>(slot), 1), 0);

  EXPECT_EQ(Find({kByName, "Empty", kUntouchedId, "*"}).status, SEFTA_NOT_FOUND);
  EXPECT_TRUE(capture_.Has("Object list empty", 9, 5));
  capture_.Clear();
  EXPECT_EQ(Run({kByName, "Empty", kUntouchedId, "*"}, Form::kExReserved).status,
            SEFTA_NOT_FOUND);
  EXPECT_TRUE(capture_.Has("iSefFindResEx Object list empty", 9, 5));
  EXPECT_FALSE(capture_.HasPrefix("iSefFindResEx Completed res"));
}

TEST_F(FindResourceTest, RepositoryErrorOnOneEntryIsLoggedAndPassedOver) {
  // The first entry cannot be taken: B is still found, A not.
  FailNth(Site::kWrapper, 1, "Take");
  EXPECT_EQ(Find({kByName, "Dev", kUntouchedId, "B"}), (Found{0, 2, 21, "Dev"}));
  EXPECT_TRUE(capture_.HasPrefix("Failed Resource Attach OBR Error "));
  FailNth(Site::kWrapper, 1, "Take");
  EXPECT_EQ(Find({kByName, "Dev", kUntouchedId, "A"}).status, SEFTA_NOT_FOUND);

  // With '*' the call still succeeds, and what could not be read stays
  // unwritten.
  capture_.Clear();
  FailNth(Site::kWrapper, 1, "Take");
  EXPECT_EQ(Find({kByName, "Dev", kUntouchedId, "*"}),
            (Found{0, kUntouchedLevel, kUntouchedId, "Dev"}));
  EXPECT_TRUE(capture_.HasPrefix("Failed Resource Attach OBR Error "));
  FailNth(Site::kWrapper, 1, "Take");
  EXPECT_EQ(Run({kByName, "Dev", kUntouchedId, "*"}, Form::kExReserved),
            (Found{0, kUntouchedLevel, kUntouchedId, "Dev"}));
  EXPECT_TRUE(capture_.HasPrefix("iSefFindResEx Failed Resource Attach OBR Error "));
}

TEST_F(FindResourceTest, EntryOfAnotherClassIsLoggedAndPassedOver) {
  // A property joined to the group has no Workstation: the text search
  // passes it over with the wrapper's text, and still finds C after it.
  VARIANT value;
  VariantInit(&value);
  ASSERT_EQ(SeftaAddProperty(handle_, 9, "Dev", &value, SEFTA_ADD_JOIN), SEFTA_OK);
  ASSERT_EQ(SeftaAddResEx(handle_, 23, "Dev", "D", "FD", 4,
                          kByName | SEFTA_ADD_APPEND),
            SEFTA_OK);
  capture_.Clear();
  EXPECT_EQ(Find({kByName, "Dev", kUntouchedId, "D"}), (Found{0, 4, 23, "Dev"}));
  EXPECT_TRUE(capture_.Has(
      "Failed Resource Attach OBR Error COBRObject::GetItemPtr: class "
      "SeftaLib/Property has no item \"Workstation\"",
      9, 5));
  // So does the folder search, with the folder's item name.
  capture_.Clear();
  EXPECT_EQ(Run({kByName, "Dev", kUntouchedId, "fd"}, Form::kPlain, true),
            (Found{0, 4, 23, "Dev"}));
  EXPECT_TRUE(capture_.Has(
      "Failed Resource Attach OBR Error COBRObject::GetItemPtr: class "
      "SeftaLib/Property has no item \"szFolder\"",
      9, 5));
}

TEST_F(FindResourceTest, IdFindReadsTheElementTheSlotHoldsNotTheOneItsEntryKept) {
  uint32_t dev = kNoSlot;
  uint32_t alpha = kNoSlot;
  ASSERT_EQ(iFindObjectIdx(handle_, 20, nullptr, &dev, kById), SEFTA_OK);
  ASSERT_EQ(iFindObjectIdx(handle_, 40, nullptr, &alpha, kById), SEFTA_OK);
  // Entries that lead to the slot of "Dev" and keep the element of "Alpha"
  // (whose "B" has level 8), or no element at all.
  ASSERT_EQ(handle_->idCache->Insert(77, static_cast<int32_t>(dev),
                                     ElementAt(handle_, alpha)),
            0);
  ASSERT_EQ(handle_->idCache->Insert(78, static_cast<int32_t>(dev)), 0);
  for (Form form : {Form::kPlain, Form::kExReserved}) {
    EXPECT_EQ(Run({kById, nullptr, 77, "b"}, form), (Found{0, 2, 77, "Dev"}));
    EXPECT_EQ(Run({kById, nullptr, 78, "C"}, form), (Found{0, 3, 78, "Dev"}));
  }
}

TEST_F(FindResourceTest, IdFindsPassOverWhatCannotBeReadAsFindsByNameDo) {
  // An entry of another class in the group of id 20, before "D".
  VARIANT value;
  VariantInit(&value);
  ASSERT_EQ(SeftaAddProperty(handle_, 9, "Dev", &value, SEFTA_ADD_JOIN), SEFTA_OK);
  ASSERT_EQ(SeftaAddResEx(handle_, 23, "Dev", "D", "FD", 4,
                          kByName | SEFTA_ADD_APPEND),
            SEFTA_OK);
  capture_.Clear();
  EXPECT_EQ(Find({kById, nullptr, 20, "d"}), (Found{0, 4, 20, "Dev"}));
  EXPECT_EQ(capture_.texts(),
            std::vector<std::string>{
                "Failed Resource Attach OBR Error COBRObject::GetItemPtr: "
                "class SeftaLib/Property has no item \"Workstation\""});

  // An entry that cannot be taken, once per entry taken: the first entry
  // fails, "B" is found after it; "A" is not found, and the search on
  // passes the property over too.
  struct Case {
    Form form;
    const char* text;
    Found found;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {Form::kPlain, "B", {0, 2, 20, "Dev"}, {"Failed Resource Attach OBR Error "}},
      {Form::kPlain, "A", {8, kUntouchedLevel, 20, "(null)"},
       {"Failed Resource Attach OBR Error ",
        "Failed Resource Attach OBR Error COBRObject::GetItemPtr: class "
        "SeftaLib/Property"}},
      {Form::kExReserved, "b", {0, 2, 20, "Dev"},
       {"iSefFindResEx Failed Resource Attach OBR Error ",
        "iSefFindResEx Completed res 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    capture_.Clear();
    FailNth(Site::kWrapper, 1, "Take");
    EXPECT_EQ(Run({kById, nullptr, 20, c.text}, c.form), c.found);
    ASSERT_EQ(capture_.texts().size(), c.messages.size());
    for (size_t i = 0; i < c.messages.size(); ++i) {
      EXPECT_EQ(capture_.texts()[i].rfind(c.messages[i], 0), 0u)
          << capture_.texts()[i];
    }
  }

  // A group without handles, found by id.
  ElemObj* empty = iNewElemObj();
  ASSERT_NE(empty, nullptr);
  empty->kind = kElemObjects;
  uint32_t slot = 25;
  ASSERT_TRUE(handle_->elements.SetAt(empty, slot));
  ASSERT_EQ(handle_->idCache->Insert(88, static_cast<int32_t>(slot), empty), 0);
  capture_.Clear();
  EXPECT_EQ(Find({kById, nullptr, 88, "A"}).status, SEFTA_NOT_FOUND);
  EXPECT_EQ(capture_.texts(), std::vector<std::string>{"Object list empty"});
}

TEST(SeftaIsCustResFlagEnabledTest, StoresTheBitwiseAnd) {
  struct Case {
    uint32_t resFlags;
    uint32_t mask;
    int enabled;
  };
  const Case cases[] = {{0x0C, 0x04, 4},
                        {0x0C, 0x03, 0},
                        {0x0C, 0x0C, 0x0C},
                        {0, 0xFFFFFFFF, 0},
                        {0xFFFFFFFF, 0x80000001, static_cast<int>(0x80000001u)}};
  for (const Case& c : cases) {
    int enabled = -1;
    EXPECT_EQ(SeftaIsCustResFlagEnabled(c.resFlags, c.mask, &enabled), SEFTA_OK);
    EXPECT_EQ(enabled, c.enabled) << c.resFlags << " & " << c.mask;
  }
  MessageCapture capture;
  EXPECT_EQ(SeftaIsCustResFlagEnabled(1, 1, nullptr), SEFTA_INVALID_PARAMETER);
  EXPECT_TRUE(capture.Has("SeftaIsCustResFlagEnabled Invalid Parameter", 9, 5));
}

}  // namespace
