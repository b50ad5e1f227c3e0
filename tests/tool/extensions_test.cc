// The library extensions the command is built on: SeftaForEachRecord and
// SeftaForEachRecordEx (the records of a database), SeftaCheckDb (the
// check of a database) and SeftaForEachObject (the whole content of a
// collection), and the repository's OBR_ListObjects under the first.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "frame/library_state.h"
#include "repository/obr.h"
#include "repository/obr_list.h"
#include "sefta/sefta.h"
#include "store/database.h"
#include "store/store_fixture.h"
#include "support/lock_probe.h"
#include "support/message_capture.h"

using sefta::frame::seftaProject;
using sefta::store::dbProject;

namespace {

using Entry = std::tuple<RecordKind, int64_t, uint32_t>;

// Both the orders to Collect and what it saw: stopAfter and db are set by the test, the rest is
// filled in during the visits.
struct Listing {
  std::vector<Entry> entries;
  size_t stopAfter = 0;  // 0: never stop
  bool lockWasFree = true;
  DbHandle db = nullptr;
  bool loadedInside = true;
};

// A nonzero return stops the listing. With stopAfter at 1 the first entry is stored and the visit
// ends there; with 0 the comparison is never reached and the listing runs to its end.
int Collect(void* context, RecordKind kind, int64_t id, uint32_t size) {
  auto* listing = static_cast<Listing*>(context);
  listing->entries.emplace_back(kind, id, size);
  // Once false it stays false, so one visit made under the lock is enough to fail the test.
  listing->lockWasFree = listing->lockWasFree && GlobalLockIsFree();
  if (listing->db != nullptr && size > 1) {
    // The visitor may use the database functions.
    void* data = nullptr;
    uint32_t loaded = 0;
    // The load must give back as many bytes as the listing announced, which ties the reported size
    // to the stored data.
    listing->loadedInside =
        listing->loadedInside &&
        SeftaLoadById(listing->db, &data, &loaded, kind, id) == SEFTA_OK &&
        loaded == size;
    SeftaFree(data, loaded);
  }
  return listing->stopAfter != 0 &&
         listing->entries.size() >= listing->stopAfter;
}

// Opens a database before each test. Save stores records through the library's own function, while
// SaveForeign goes straight to the repository to plant objects that a listing has to pass over.
class ForEachRecordTest : public StoreTest {
 protected:
  void SetUp() override {
    db_ = Open();
    ASSERT_NE(db_, nullptr);
  }

  // The content is a run of 'x', as the listing tests look only at sizes. CheckDbTest relies on
  // the same filler to get records that fail to deserialize.
  void Save(RecordKind kind, int64_t id, size_t size) {
    const std::string bytes(size, 'x');
    ASSERT_EQ(
        SeftaSaveById(db_, bytes.data(), static_cast<uint32_t>(size), kind, id),
        SEFTA_OK);
  }

  // An object the record functions never make: a name they do not form,
  // or a record name under another class.
  void SaveForeign(const char* classPath, const char* name) {
    // The handle is set up, filled by the create, saved, unloaded and freed, in that order. The
    // name goes to the repository as given, without the id and kind that SeftaSaveById would build
    // it from.
    void* handle = nullptr;
    uint32_t detail = 0;
    ASSERT_EQ(OBR_InitObjectHandle(&handle), OBR_OK);
    ASSERT_EQ(
        OBR_CreateObject(dbProject, db_, classPath, name, handle, &detail),
        OBR_OK)
        << name;
    ASSERT_EQ(OBR_SaveObject(handle, 32, &detail), OBR_OK);
    OBR_UnloadObjectEx(handle, 0, &detail);
    OBR_FreeObjectHandle(&handle);
  }

  DbHandle db_ = nullptr;
};

TEST_F(ForEachRecordTest,
       ListsKindThenNumericIdWithDataSizesAndSkipsForeignNames) {
  // Saved out of order on purpose. Compared as text, "10" comes before "9", so the expected 9, 10
  // shows that ids are sorted as numbers; -3 checks that the sign counts.
  Save(SEFTA_KIND_USER, 10, 40);
  Save(SEFTA_KIND_USER, 9, 1);
  Save(SEFTA_KIND_USER, -3, 7);
  Save(SEFTA_KIND_SLP_GROUP, 1, 2);
  // The lowest id there is: its magnitude does not fit in an int64_t, so a parser that reads the
  // digits first and negates afterwards would lose it.
  Save(SEFTA_KIND_GROUP, INT64_MIN, 3);
  Save(SEFTA_KIND_GROUP, 2, 5);
  // Each name misses the form of a saved record in its own way: leading zeros, a plus sign, a
  // negative zero, a kind in the wrong case or unknown, a missing kind or id, an id that is no
  // number, or a trailing underscore.
  for (const char* name :
       {"007_User", "+7_User", "-0_Group", "7_user", "7_Robot", "7", "_User",
        "abc_SLPGroup", "7_User_"}) {
    SaveForeign("SeftaLib/DBRecord", name);
  }
  // The name would do for a user record, but the object is of another class.
  SaveForeign("SeftaLib/Property", "8_User");

  Listing listing;
  ASSERT_EQ(SeftaForEachRecord(db_, Collect, &listing), SEFTA_OK);
  // Kinds come as group, user, SLP group, although the groups were saved last. Within a kind the
  // ids rise.
  const std::vector<Entry> expected = {
      {SEFTA_KIND_GROUP, INT64_MIN, 3}, {SEFTA_KIND_GROUP, 2, 5},
      {SEFTA_KIND_USER, -3, 7},         {SEFTA_KIND_USER, 9, 1},
      {SEFTA_KIND_USER, 10, 40},        {SEFTA_KIND_SLP_GROUP, 1, 2}};
  EXPECT_EQ(listing.entries, expected);
}

TEST_F(ForEachRecordTest, VisitsWithoutTheLockAndStopsWhenTheVisitorSays) {
  Save(SEFTA_KIND_USER, 1, 10);
  Save(SEFTA_KIND_USER, 2, 20);
  Save(SEFTA_KIND_USER, 3, 30);

  Listing all;
  // Makes Collect load each record during its visit, which would fail or hang if the listing still
  // held the global lock.
  all.db = db_;
  ASSERT_EQ(SeftaForEachRecord(db_, Collect, &all), SEFTA_OK);
  EXPECT_EQ(all.entries.size(), 3u);
  EXPECT_TRUE(all.lockWasFree);
  EXPECT_TRUE(all.loadedInside);

  Listing first;
  // Stopping early is no error: the status is still SEFTA_OK, with one entry seen.
  first.stopAfter = 1;
  EXPECT_EQ(SeftaForEachRecord(db_, Collect, &first), SEFTA_OK);
  EXPECT_EQ(first.entries.size(), 1u);

  // An empty database succeeds without a single call to the visitor.
  Listing none;
  DbHandle empty = Open("empty.db");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(SeftaForEachRecord(empty, Collect, &none), SEFTA_OK);
  EXPECT_TRUE(none.entries.empty());
}

TEST_F(ForEachRecordTest, RefusesMissingArgumentsAndClosedDatabases) {
  MessageCapture messages;
  Listing listing;
  // A null database and a null visitor are both refused as parameters, before any record is
  // visited.
  EXPECT_EQ(SeftaForEachRecord(nullptr, Collect, &listing),
            SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(SeftaForEachRecord(db_, nullptr, &listing),
            SEFTA_INVALID_PARAMETER);
  EXPECT_TRUE(messages.Has("SeftaForEachRecord Invalid Parameter"));

  // A handle that was closed gets another status than a null one: the repository failure, not the
  // invalid parameter.
  ASSERT_EQ(SeftaCloseDb(db_, 0), SEFTA_OK);
  EXPECT_EQ(SeftaForEachRecord(db_, Collect, &listing),
            SEFTA_REPOSITORY_FAILURE);
  EXPECT_TRUE(listing.entries.empty());
  // The refusals must not leave the global lock taken, or every later call from another thread
  // would block.
  EXPECT_TRUE(GlobalLockIsFree());
}

// The listing with the records that do not load: on a sound store the
// same records, sizes and order as SeftaForEachRecord, with their names;
// the same refusals, under its own name.
TEST_F(ForEachRecordTest, TheListingExListsAsThePlainOneAndRefusesTheSame) {
  // In listing order these are -2_Group, 10_User and 7_SLPGroup. The visitor below stops at the
  // second, so the SLP group is never shown to it.
  Save(SEFTA_KIND_USER, 10, 40);
  Save(SEFTA_KIND_GROUP, -2, 3);
  Save(SEFTA_KIND_SLP_GROUP, 7, 1);
  SaveForeign("SeftaLib/DBRecord", "007_User");
  Listing plain;
  ASSERT_EQ(SeftaForEachRecord(db_, Collect, &plain), SEFTA_OK);
  std::vector<Entry> entries;
  std::vector<std::string> names;
  // Points at the vectors outside, because the visitor is a lambda without captures and reaches
  // its state through the context alone.
  struct Seen {
    std::vector<Entry>* entries;
    std::vector<std::string>* names;
    bool faultless = true;
  } seen{&entries, &names};
  // Captures nothing, so that it converts to the plain function pointer the call expects.
  auto collect = [](void* context, const SeftaRecordEntry* record) {
    auto* into = static_cast<Seen*>(context);
    into->entries->emplace_back(record->kind, record->id, record->size);
    into->names->push_back(record->name);
    // A null fault marks a record that loads; here all of them should.
    into->faultless = into->faultless && record->fault == nullptr;
    return into->entries->size() >= 2 ? 1 : 0;
  };
  ASSERT_EQ(SeftaForEachRecordEx(db_, collect, &seen), SEFTA_OK);
  // Only the first two entries are compared, as the visitor stops there while the plain listing
  // went on to the third.
  EXPECT_EQ(entries, std::vector<Entry>(plain.entries.begin(),
                                        plain.entries.begin() + 2))
      << "and the visitor stops it";
  EXPECT_EQ(names, (std::vector<std::string>{"-2_Group", "10_User"}));
  EXPECT_TRUE(seen.faultless);

  MessageCapture messages;
  EXPECT_EQ(SeftaForEachRecordEx(nullptr, collect, &seen),
            SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(SeftaForEachRecordEx(db_, nullptr, &seen),
            SEFTA_INVALID_PARAMETER);
  EXPECT_TRUE(messages.Has("SeftaForEachRecordEx Invalid Parameter"));
  ASSERT_EQ(SeftaCloseDb(db_, 0), SEFTA_OK);
  // The same closed-handle refusal as in the plain listing, with a message that carries this
  // function's own name.
  EXPECT_EQ(SeftaForEachRecordEx(db_, collect, &seen),
            SEFTA_REPOSITORY_FAILURE);
  EXPECT_TRUE(messages.Has("SeftaForEachRecordEx Invalid Database Handle"));
  EXPECT_TRUE(GlobalLockIsFree());
}

TEST_F(ForEachRecordTest, ListObjectsNamesOnlyPersistentObjectsOfAKnownClass) {
  Save(SEFTA_KIND_USER, 2, 4);
  Save(SEFTA_KIND_GROUP, 1, 4);
  // The old entry and the nonzero detail show that a successful call replaces the list instead of
  // adding to it, and resets the detail.
  std::vector<std::string> names = {"left over"};
  uint32_t detail = 7;
  EXPECT_EQ(
      OBR_ListObjects(dbProject, db_, "SeftaLib/DBRecord", &names, &detail),
      OBR_OK);
  EXPECT_EQ(detail, 0u);
  EXPECT_EQ(names, (std::vector<std::string>{"1_Group", "2_User"}));

  // An unknown class is told apart from a missing argument: not found for the first, a parameter
  // error for a null class or a null list.
  EXPECT_EQ(
      OBR_ListObjects(dbProject, db_, "SeftaLib/Nothing", &names, nullptr),
      OBR_ERR_NOT_FOUND);
  EXPECT_EQ(OBR_ListObjects(dbProject, db_, nullptr, &names, nullptr),
            OBR_ERR_PARAM);
  EXPECT_EQ(
      OBR_ListObjects(dbProject, db_, "SeftaLib/DBRecord", nullptr, nullptr),
      OBR_ERR_PARAM);
  // The collections' transient repository keeps no list.
  ImpHandle collection = SeftaImpCreateImpHandle();
  ASSERT_NE(collection, nullptr);
  // Creating a collection first makes sure that seftaProject is open, so the state error comes
  // from the kind of repository and not from a project that was never opened.
  EXPECT_EQ(OBR_ListObjects(seftaProject, nullptr, "SeftaLib/Property", &names,
                            nullptr),
            OBR_ERR_STATE);
  SeftaImpDeleteImpHandle(collection);
  // Still the list of the first call: none of the refusals above emptied or changed it.
  EXPECT_EQ(names, (std::vector<std::string>{"1_Group", "2_User"}));
}

// ---- SeftaCheckDb -------------------------------------------------------------

struct Faults {
  // Fault code, kind, id and text of each finding, in the order of the visits. The text is copied
  // into a string, so it can be compared after the check has ended.
  std::vector<std::tuple<int, RecordKind, int64_t, std::string>> seen;
  size_t stopAfter = 0;  // 0: never stop
  bool lockWasFree = true;
  DbHandle db = nullptr;
  bool loadedInside = true;
};

// The counterpart of Collect for faults, with the same stop rule: it returns nonzero once
// stopAfter findings are stored, and never when that is 0.
int CollectFault(void* context, const SeftaCheckFault* fault) {
  auto* faults = static_cast<Faults*>(context);
  faults->seen.emplace_back(fault->what, fault->kind, fault->id, fault->text);
  faults->lockWasFree = faults->lockWasFree && GlobalLockIsFree();
  if (faults->db != nullptr && fault->what == SEFTA_FAULT_RECORD) {
    // The visitor may use the database functions.
    void* data = nullptr;
    uint32_t size = 0;
    // The raw bytes can be loaded even though they do not deserialize, so SEFTA_OK is expected
    // here for a record just reported as faulty.
    faults->loadedInside =
        faults->loadedInside &&
        SeftaLoadById(faults->db, &data, &size, fault->kind, fault->id) ==
            SEFTA_OK;
    SeftaFree(data, size);
  }
  return faults->stopAfter != 0 && faults->seen.size() >= faults->stopAfter;
}

// The database of ForEachRecordTest, checked.
class CheckDbTest : public ForEachRecordTest {};

// The export hands each finding of the check to the visitor, after the
// check and without the lock, and refuses what it cannot check.
TEST_F(CheckDbTest, VisitsEachFaultWithoutTheLockInKindThenIdOrder) {
  // Of the three records two are faulty. The group is saved last but reported first, since
  // findings are ordered by kind and then by id.
  Save(SEFTA_KIND_USER, 1, 40);  // 'x' bytes: no collection
  Save(SEFTA_KIND_USER, 2, 1);   // an empty collection
  Save(SEFTA_KIND_GROUP, 3, 2);

  Faults faults;
  faults.db = db_;
  // Starts at a value the check would not give, so that the 3 below must have been written by the
  // call.
  uint32_t records = 99;
  ASSERT_EQ(SeftaCheckDb(db_, CollectFault, &faults, &records), SEFTA_OK);
  const std::string cause = "the data does not deserialize (status 5)";
  EXPECT_EQ(faults.seen,
            (std::vector<std::tuple<int, RecordKind, int64_t, std::string>>{
                {SEFTA_FAULT_RECORD, SEFTA_KIND_GROUP, 3, cause},
                {SEFTA_FAULT_RECORD, SEFTA_KIND_USER, 1, cause}}));
  // Counts the records checked, the sound one included, and not the faults.
  EXPECT_EQ(records, 3u);
  EXPECT_TRUE(faults.lockWasFree);
  EXPECT_TRUE(faults.loadedInside);

  Faults first;
  first.stopAfter = 1;
  // The record count is optional: a null pointer for it is accepted.
  EXPECT_EQ(SeftaCheckDb(db_, CollectFault, &first, nullptr), SEFTA_OK);
  EXPECT_EQ(first.seen.size(), 1u);

  Faults none;
  DbHandle empty = Open("empty.db");
  ASSERT_NE(empty, nullptr);
  // Set again, so that the 0 expected for the empty database is one the call stored.
  records = 99;
  EXPECT_EQ(SeftaCheckDb(empty, CollectFault, &none, &records), SEFTA_OK);
  EXPECT_TRUE(none.seen.empty());
  EXPECT_EQ(records, 0u);

  MessageCapture messages;
  EXPECT_EQ(SeftaCheckDb(nullptr, CollectFault, &none, &records),
            SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(SeftaCheckDb(db_, nullptr, &none, &records),
            SEFTA_INVALID_PARAMETER);
  EXPECT_TRUE(messages.Has("SeftaCheckDb Invalid Parameter"));
  ASSERT_EQ(SeftaCloseDb(db_, 0), SEFTA_OK);
  records = 99;
  EXPECT_EQ(SeftaCheckDb(db_, CollectFault, &none, &records),
            SEFTA_REPOSITORY_FAILURE);
  EXPECT_TRUE(messages.Has("SeftaCheckDb Invalid Database Handle"));
  // The refused calls were given this same object, so its emptiness shows that none of them
  // reached the visitor.
  EXPECT_TRUE(none.seen.empty());
  EXPECT_EQ(records, 99u) << "left alone on a failure";
  EXPECT_TRUE(GlobalLockIsFree());
}

// ---- SeftaForEachObject ----------------------------------------------------

// A view copied out of the visit, whose pointers end with it.
struct Seen {
  uint32_t element = 0, member = 0;
  int what = 0;
  int64_t id = 0;
  // Optional, so that a text the object does not have stays apart from an empty one.
  std::optional<std::string> name, workstation, folder;
  VARTYPE type = VT_EMPTY;
  int32_t flags = 0, level = 0;
  std::optional<std::wstring> category;
  std::string data;
};

std::optional<std::string> Copy(const char* text) {
  return text == nullptr ? std::nullopt : std::optional<std::string>(text);
}

struct Views {
  std::vector<Seen> seen;
  size_t stopAfter = 0;
};

// Copies everything a view points at, since the tests look at the results after the walk is over.
// Its return value follows the same stop rule as the other visitors.
int Record(void* context, const SeftaObjectView* view) {
  auto* views = static_cast<Views*>(context);
  Seen seen;
  seen.element = view->element;
  seen.member = view->member;
  seen.what = view->what;
  seen.id = view->id;
  seen.name = Copy(view->name);
  seen.workstation = Copy(view->workstation);
  seen.folder = Copy(view->folder);
  // Keeps the type of the value only; without a value the field stays VT_EMPTY.
  if (view->value != nullptr) seen.type = V_VT(view->value);
  seen.flags = view->flags;
  seen.level = view->level;
  if (view->category != nullptr) seen.category = std::wstring(view->category);
  if (view->data != nullptr) {
    // Taken by size, as the bytes of a buffer may contain zeros.
    seen.data.assign(static_cast<const char*>(view->data), view->size);
  }
  views->seen.push_back(std::move(seen));
  return views->stopAfter != 0 && views->seen.size() >= views->stopAfter;
}

// Builds a collection with joined properties, joined resources, texts left out and an appended
// buffer, then compares the walk with it member by member.
TEST(ForEachObjectTest, ShowsEveryMemberWithAllItemsInElementOrder) {
  ImpHandle collection = SeftaImpCreateImpHandle();
  ASSERT_NE(collection, nullptr);
  VARIANT value;
  VariantInit(&value);
  V_VT(&value) = VT_I4;
  V_I4(&value) = 1;
  // Longer than the 249 characters the walks deliver, and hidden.
  const std::wstring category(300, L'c');
  ASSERT_EQ(
      SeftaAddPropertyEx1(collection, 1, "A", &value, 0x403, category.c_str()),
      SEFTA_OK);
  V_VT(&value) = VT_R8;
  V_R8(&value) = 0.5;
  ASSERT_EQ(SeftaAddProperty(collection, 2, "B", &value, SEFTA_ADD_OVERRIDE),
            SEFTA_OK);
  // Joins the element of "A", since the names match without regard to case. The walk therefore
  // meets ids 1, 3, 2 and not the order of the adds.
  ASSERT_EQ(SeftaAddProperty(collection, 3, "a", &value, SEFTA_ADD_APPEND),
            SEFTA_OK);
  ASSERT_EQ(
      SeftaAddResEx(collection, 10, "R", "W1", "/f", 5, SEFTA_SEARCH_BY_NAME),
      SEFTA_OK);
  // Becomes the second member of the "R" element, and has no folder, so the walk must report a
  // null one.
  ASSERT_EQ(SeftaAddResEx(collection, 11, "R", "W2", nullptr, 6,
                          SEFTA_ADD_APPEND | SEFTA_SEARCH_BY_NAME),
            SEFTA_OK);
  ASSERT_EQ(SeftaAddRes(collection, 12, "S", nullptr, 7, SEFTA_SEARCH_BY_NAME),
            SEFTA_OK);
  ImpHandle inner = SeftaImpCreateImpHandle();
  ASSERT_EQ(SeftaAddRes(inner, 20, "Inner", "W", 1, SEFTA_SEARCH_BY_NAME),
            SEFTA_OK);
  // Taken before the inner collection is deleted; from here on its content exists only as bytes.
  const std::string innerBytes = SerializedBytes(inner);
  SeftaImpDeleteImpHandle(inner);
  void* appended = std::malloc(innerBytes.size());
  std::memcpy(appended, innerBytes.data(), innerBytes.size());
  ASSERT_EQ(SeftaAppend(collection, appended,
                        static_cast<uint32_t>(innerBytes.size()), 0),
            SEFTA_OK);
  // Compared again after the walk, to show that looking at the objects changes nothing in the
  // collection.
  const std::string before = SerializedBytes(collection);

  Views views;
  ASSERT_EQ(SeftaForEachObject(collection, Record, &views), SEFTA_OK);
  // Two members in "A", one in "B", two in "R", one in "S" and the buffer. An ASSERT, because the
  // checks below index up to 6.
  ASSERT_EQ(views.seen.size(), 7u);
  // Element, member, kind of view and id. Member numbers start again at 0 in each element, and the
  // buffer shows the id 0.
  const std::vector<std::tuple<uint32_t, uint32_t, int, int64_t>> places = {
      {0, 0, SEFTA_VIEW_PROPERTY, 1},  {0, 1, SEFTA_VIEW_PROPERTY, 3},
      {1, 0, SEFTA_VIEW_PROPERTY, 2},  {2, 0, SEFTA_VIEW_RESOURCE, 10},
      {2, 1, SEFTA_VIEW_RESOURCE, 11}, {3, 0, SEFTA_VIEW_RESOURCE, 12},
      {4, 0, SEFTA_VIEW_BUFFER, 0}};
  for (size_t i = 0; i < places.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::make_tuple(views.seen[i].element, views.seen[i].member,
                              views.seen[i].what, views.seen[i].id),
              places[i]);
  }
  // The hidden property is visited like the others, with its flags as they were added and all 300
  // characters of its category.
  const Seen& hidden = views.seen[0];
  EXPECT_EQ(hidden.name, "A");
  EXPECT_EQ(hidden.flags, 0x403);
  EXPECT_EQ(hidden.type, VT_I4);
  EXPECT_EQ(hidden.category, category);
  // Position 2 is "B", which was added without a category.
  EXPECT_EQ(views.seen[2].category, std::nullopt);
  EXPECT_EQ(views.seen[2].type, VT_R8);
  EXPECT_EQ(views.seen[3].folder, "/f");
  EXPECT_EQ(views.seen[3].level, 5);
  EXPECT_EQ(views.seen[4].workstation, "W2");
  EXPECT_EQ(views.seen[4].folder, std::nullopt);
  EXPECT_EQ(views.seen[5].workstation, std::nullopt);
  // The buffer is shown as the very bytes that were appended, not opened into the objects inside
  // it.
  EXPECT_EQ(views.seen[6].data, innerBytes);
  EXPECT_EQ(SerializedBytes(collection), before);

  Views two;
  // Two visits end inside the first element, so the stop takes effect between members and not only
  // between elements.
  two.stopAfter = 2;
  EXPECT_EQ(SeftaForEachObject(collection, Record, &two), SEFTA_OK);
  EXPECT_EQ(two.seen.size(), 2u);

  MessageCapture messages;
  EXPECT_EQ(SeftaForEachObject(nullptr, Record, &views),
            SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(SeftaForEachObject(collection, nullptr, &views),
            SEFTA_INVALID_PARAMETER);
  EXPECT_TRUE(messages.Has("SeftaForEachObject Invalid Parameter"));
  SeftaImpDeleteImpHandle(collection);
}

// After the append the resource belongs to the destination. Walking the emptied source still
// succeeds, without a visit, while the destination shows the one object.
TEST(ForEachObjectTest, PassesOverElementsWhoseObjectsWereMovedOut) {
  ImpHandle source = SeftaImpCreateImpHandle();
  ImpHandle destination = SeftaImpCreateImpHandle();
  ASSERT_NE(source, nullptr);
  ASSERT_NE(destination, nullptr);
  ASSERT_EQ(SeftaAddRes(source, 1, "R", "W", 1, SEFTA_SEARCH_BY_NAME),
            SEFTA_OK);
  ASSERT_EQ(SeftaAppendImp(destination, source, SEFTA_SEARCH_BY_NAME),
            SEFTA_OK);
  Views views;
  EXPECT_EQ(SeftaForEachObject(source, Record, &views), SEFTA_OK);
  EXPECT_TRUE(views.seen.empty());
  EXPECT_EQ(SeftaForEachObject(destination, Record, &views), SEFTA_OK);
  EXPECT_EQ(views.seen.size(), 1u);
  // Both handles are deleted, as moving the objects out does not dispose of the source.
  SeftaImpDeleteImpHandle(source);
  SeftaImpDeleteImpHandle(destination);
}

}  // namespace
