// SqliteBackend through the StorageBackend interface: objects kept whole,
// the file layout and schema checks, read-only opens and the switch to
// writing, waiting for another writer, and concurrent use.
#include "repository/backends/sqlite_backend.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "repository/storage_backend.h"
#include "store/file_query.h"
#include "store/temp_dir.h"

namespace {

using sefta::repo::OpenBackend;
using sefta::repo::StorageBackend;
using sefta::repo::StoredItem;
using sefta::repo::StoredObject;

// The raw SQL in this document spells the same class path as a literal, for example in the check
// and the file layout tests, so a change here has to be made there too.
constexpr const char* kRecordClass = "SeftaLib/DBRecord";

// Builds the three-item object that the tests share. Its order is relied on by index: items[1] is
// Type and items[2] is Data. The Id is built with an explicit length of 8 because it holds zero
// bytes; from the bare literal the string would end after two bytes.
StoredObject Record(const std::string& name, const std::string& data) {
  return StoredObject{kRecordClass,
                      name,
                      {{"Id", std::string("\x67\x12\0\0\0\0\0\0", 8)},
                       {"Type", std::string(1, '\1')},
                       {"Data", data}}};
}

// Compares by position, so the same items in another order count as a difference. It asserts
// inside a helper: a failed ASSERT leaves this function only, and the calling test goes on.
void ExpectSameObject(const StoredObject& actual,
                      const StoredObject& expected) {
  EXPECT_EQ(actual.classPath, expected.classPath);
  EXPECT_EQ(actual.name, expected.name);
  // This has to stop the helper, since the loop below indexes actual.items by the expected count
  // and would read past the end of a shorter object.
  ASSERT_EQ(actual.items.size(), expected.items.size());
  for (size_t i = 0; i < expected.items.size(); ++i) {
    EXPECT_EQ(actual.items[i].name, expected.items[i].name) << "item " << i;
    EXPECT_EQ(actual.items[i].bytes, expected.items[i].bytes) << "item " << i;
  }
}

// A new fixture is built for each test, so each starts without a store file. Backends are locals
// of the test body and are therefore closed before the fixture's directory member is destroyed.
class SqliteBackendTest : public testing::Test {
 protected:
  // Uses EXPECT because ASSERT needs a function that returns void. After a failed open the test
  // goes on with whatever pointer OpenBackend left, which is why several callers assert that it is
  // not null before using it.
  std::unique_ptr<StorageBackend> OpenOk(uint32_t mode) {
    std::unique_ptr<StorageBackend> backend;
    std::string error;
    EXPECT_EQ(OpenBackend(path_, mode, &backend, &error), OBR_OK) << error;
    return backend;
  }

  // Must stay declared before path_, whose initializer calls dir_.File; members are initialized in
  // the order of their declaration.
  TempDir dir_;
  const std::string path_ = dir_.File("store.db");
};

TEST_F(SqliteBackendTest, SavedObjectLoadsBackWholeWithItemsInOrder) {
  auto backend = OpenOk(OBR_MODE_READWRITE);
  ASSERT_NE(backend, nullptr);
  // The values aim at different shortcuts: a zero byte at position 1, an empty name, empty data,
  // quotes and a semicolon that would end a statement if the name were pasted into the SQL text,
  // and 100000 zero bytes. The last object puts "Data" before "A", so a load sorted by item name
  // instead of position would fail.
  const StoredObject objects[] = {
      Record("4711_User", std::string("\x01\0\x02\xff payload", 11)),
      Record("", "kind 3 has an empty name"),
      Record("-1_Group", ""),
      StoredObject{kRecordClass,
                   "Zeta \xc3\xa4 'quoted\"; DROP TABLE items;--",
                   {{"Data", std::string(100000, '\0')}, {"A", "first"}}},
  };
  std::string error;
  for (const StoredObject& object : objects) {
    ASSERT_EQ(backend->Save(object, &error), OBR_OK) << error;
  }
  // Loading starts after the last save, so a save that disturbs an object stored earlier shows up
  // as well.
  for (const StoredObject& object : objects) {
    SCOPED_TRACE(object.name);
    StoredObject loaded;
    ASSERT_EQ(backend->Load(kRecordClass, object.name, &loaded, &error), OBR_OK)
        << error;
    ExpectSameObject(loaded, object);
  }
}

TEST_F(SqliteBackendTest, SaveReplacesTheObjectWhole) {
  auto backend = OpenOk(OBR_MODE_READWRITE);
  std::string error;
  ASSERT_EQ(backend->Save(Record("7_User", "old"), &error), OBR_OK) << error;

  // Goes from three items to one, and position 0 changes from Id to Data. A save that only
  // overwrote the positions it was given would leave the old rows 1 and 2 behind, and the load
  // would return three items.
  const StoredObject shorter{kRecordClass, "7_User", {{"Data", "new"}}};
  ASSERT_EQ(backend->Save(shorter, &error), OBR_OK) << error;
  StoredObject loaded;
  ASSERT_EQ(backend->Load(kRecordClass, "7_User", &loaded, &error), OBR_OK);
  ExpectSameObject(loaded, shorter);

  // With no items there is no item row that could prove the object exists, so existence has to be
  // kept apart from the items.
  const StoredObject empty{kRecordClass, "7_User", {}};
  ASSERT_EQ(backend->Save(empty, &error), OBR_OK) << error;
  ASSERT_EQ(backend->Load(kRecordClass, "7_User", &loaded, &error), OBR_OK)
      << "an object without items still exists";
  ExpectSameObject(loaded, empty);

  // Growing again: the positions that have no row yet are inserted.
  ASSERT_EQ(backend->Save(shorter, &error), OBR_OK) << error;
  // Position 0 has a row from the save before and is overwritten; positions 1 and 2 have none.
  ASSERT_EQ(backend->Save(Record("7_User", "grown"), &error), OBR_OK) << error;
  ASSERT_EQ(backend->Load(kRecordClass, "7_User", &loaded, &error), OBR_OK);
  ExpectSameObject(loaded, Record("7_User", "grown"));
}

// The repository core saves and loads through views: SaveItems binds the
// caller's bytes as they are (no terminator, zero bytes kept), LoadItems
// hands each row to the sink in item order, and a sink that fails ends the
// load with its status without leaving the statement or a read snapshot
// behind.
TEST_F(SqliteBackendTest, ItemViewsSaveAndLoadInPlaceAndASinkFailureEndsTheLoad) {
  auto backend = OpenOk(OBR_MODE_READWRITE);
  std::string error;
  // The views cut one buffer, so a bind that read up to a terminator would
  // store the rest of it.
  constexpr char kBuffer[] = "IdTypeData\x67\x12\0\x01payload\0tail";
  // The explicit length keeps the zero bytes inside the buffer, and the minus one drops the
  // literal's own terminator.
  const std::string buffer(kBuffer, sizeof kBuffer - 1);
  // The names fill bytes 0 to 9. The values follow: 10 and 11 for Id, 12 and 13 for Type, then 8
  // bytes from 14 for Data, which are "payload" and the zero byte at 21. "tail" starts at 22 and
  // belongs to no view, so it must not turn up in the store.
  const sefta::repo::ItemBytes items[] = {
      {std::string_view(buffer).substr(0, 2),
       std::string_view(buffer).substr(10, 2)},
      {std::string_view(buffer).substr(2, 4),
       std::string_view(buffer).substr(12, 2)},
      {std::string_view(buffer).substr(6, 4),
       std::string_view(buffer).substr(14, 8)},
      {"Empty", std::string_view()},
  };
  ASSERT_EQ(backend->SaveItems(kRecordClass, "1_User", items, 4, &error),
            OBR_OK)
      << error;

  std::vector<std::pair<std::string, std::string>> seen;
  // Copies both views into strings of its own, so the comparison after the load does not depend on
  // how long the bytes handed to the sink stay valid.
  auto collect = [&seen](std::string_view item, std::string_view bytes) {
    seen.emplace_back(std::string(item), std::string(bytes));
    return OBR_OK;
  };
  ASSERT_EQ(backend->LoadItems(kRecordClass, "1_User", collect, &error),
            OBR_OK)
      << error;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Id", std::string("\x67\x12", 2)},
      {"Type", std::string("\0\x01", 2)},
      {"Data", std::string("payload\0", 8)},
      {"Empty", ""}};
  EXPECT_EQ(seen, expected);
  // Asks for the type because an empty blob and NULL can look alike once read as text. A default
  // string_view has a null data pointer, and SQLite binds a null blob pointer as NULL even when
  // the length is 0, so the empty value needs care when it is bound.
  EXPECT_EQ(QueryOne(path_, "SELECT typeof(value) FROM items WHERE "
                            "name = '1_User' AND item = 'Empty'"),
            "blob")
      << "an empty view is an empty blob, not NULL";

  int calls = 0;
  // Four items are stored, so a count of 2 after the load proves that the third and fourth were
  // not handed over once the sink had failed.
  auto failSecond = [&calls](std::string_view, std::string_view) {
    return ++calls == 2 ? OBR_ERR_FORMAT : OBR_OK;
  };
  EXPECT_EQ(backend->LoadItems(kRecordClass, "1_User", failSecond, &error),
            OBR_ERR_FORMAT);
  EXPECT_EQ(calls, 2) << "the load stops at the failing item";

  // Another connection's save is seen next: the failed load kept no
  // snapshot open.
  auto other = OpenOk(OBR_MODE_READWRITE);
  // The new version has three items where the old one had four. A connection still holding its
  // read snapshot would go on seeing the old four in WAL mode, which the size check below would
  // catch.
  ASSERT_EQ(other->Save(Record("1_User", "v2"), &error), OBR_OK) << error;
  seen.clear();
  ASSERT_EQ(backend->LoadItems(kRecordClass, "1_User", collect, &error),
            OBR_OK)
      << error;
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2], std::make_pair(std::string("Data"), std::string("v2")));

  seen.clear();
  EXPECT_EQ(backend->LoadItems(kRecordClass, "2_User", collect, &error),
            OBR_ERR_NOT_FOUND);
  EXPECT_TRUE(seen.empty());
}

// A save overwrites values of the same size in place: the new bytes load
// back, and a save that changes nothing writes no page to the log.
TEST_F(SqliteBackendTest, SameSizeSavesOverwriteInPlaceAndUnchangedOnesWriteNothing) {
  auto backend = OpenOk(OBR_MODE_READWRITE);
  std::string error;
  std::string data(20000, 'a');
  ASSERT_EQ(backend->Save(Record("5_User", data), &error), OBR_OK) << error;
  const std::string wal = path_ + "-wal";
  // Measured while the backend is open, because the log belongs to the open store and is gone once
  // the last connection has closed it. A commit appends the pages it changed to this file, so its
  // size tells whether a save wrote something.
  const auto walSize = [&wal] { return std::filesystem::file_size(wal); };
  const auto before = walSize();

  ASSERT_EQ(backend->Save(Record("5_User", data), &error), OBR_OK) << error;
  EXPECT_EQ(walSize(), before) << "an unchanged save writes no page";

  // The length stays the same and the changed byte lies deep inside the value. A comparison of
  // lengths, or of the first bytes, would take the item for unchanged and skip the write.
  data[15000] = 'b';
  ASSERT_EQ(backend->Save(Record("5_User", data), &error), OBR_OK) << error;
  EXPECT_GT(walSize(), before);
  StoredObject loaded;
  ASSERT_EQ(backend->Load(kRecordClass, "5_User", &loaded, &error), OBR_OK);
  ExpectSameObject(loaded, Record("5_User", data));
}

// A save right after the load that took the rows Exists read writes only
// the items that changed since, while the object's row still holds the
// checksum they were read with; after a change by another writer in
// between, or with another number of items, it writes the object whole.
// Either way the store holds exactly the saved object.
TEST_F(SqliteBackendTest, ASaveAfterItsLoadLeavesExactlyTheSavedObject) {
  auto backend = OpenOk(OBR_MODE_READWRITE);
  auto other = OpenOk(OBR_MODE_READWRITE);
  ASSERT_NE(backend, nullptr);
  ASSERT_NE(other, nullptr);
  std::string error;
  const std::string data(10000, 'd');
  // Record with its last item removed, so Id and Type stay and Data must vanish from the store.
  StoredObject fewer = Record("7_User", "short");
  fewer.items.pop_back();
  // Position 1 keeps its bytes and changes its name alone; a comparison of the bytes by themselves
  // would find nothing to write.
  StoredObject renamed = Record("7_User", data);
  renamed.items[1].name = "Kind";
  // An unset `foreign` is an empty object, and the loop recognizes it by its empty name. In the
  // second case the store holds Type 2 while the load saw Type 1, and the object to save also has
  // Type 1. Skipping Type as unchanged since the load would leave the foreign 2. In the third
  // case, writing Data alone would leave the foreign "Extra" item at position 3.
  struct Case {
    const char* what;
    StoredObject foreign;  // what another writer saves in between, if set
    StoredObject saved;
  } cases[] = {
      {"only Data changes", {}, Record("7_User", data + "!")},
      {"another writer changed Type",
       [] {
         StoredObject o = Record("7_User", std::string(10000, 'd'));
         o.items[1].bytes = "\2";
         return o;
       }(),
       Record("7_User", data + "?")},
      {"another writer added an item",
       [] {
         StoredObject o = Record("7_User", std::string(10000, 'd'));
         o.items.push_back({"Extra", "x"});
         return o;
       }(),
       Record("7_User", data + "#")},
      {"fewer items", {}, fewer},
      {"an item renamed", {}, renamed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts the store back to the same starting object, since each case leaves a different one
    // behind.
    ASSERT_EQ(backend->Save(Record("7_User", data), &error), OBR_OK) << error;
    bool exists = false;
    // Exists directly before Load is the order that lets the load take over the rows already read.
    // Together with the save below, it sets up the sequence under test.
    ASSERT_EQ(backend->Exists(kRecordClass, "7_User", &exists, &error),
              OBR_OK);
    ASSERT_TRUE(exists);
    StoredObject loaded;
    ASSERT_EQ(backend->Load(kRecordClass, "7_User", &loaded, &error), OBR_OK);
    if (!c.foreign.name.empty()) {
      ASSERT_EQ(other->Save(c.foreign, &error), OBR_OK) << error;
    }
    ASSERT_EQ(backend->Save(c.saved, &error), OBR_OK) << error;
    StoredObject reread;
    // Read through the other backend, so the result comes from the file and not from rows that the
    // saving backend may still hold.
    ASSERT_EQ(other->Load(kRecordClass, "7_User", &reread, &error), OBR_OK)
        << error;
    ExpectSameObject(reread, c.saved);
  }
}

// Exists of an object of a class reads the object whole, and the load that
// follows at once takes those rows: a save of an existing record asks and
// loads in one read of the store. Another writer's change between the two
// calls therefore does not show in that load, as if it had come a moment
// later; every other call in between, and an object of more than 1 MiB,
// make the load read the store itself.
TEST_F(SqliteBackendTest, ALoadRightAfterExistsTakesTheRowsExistsRead) {
  auto backend = OpenOk(OBR_MODE_READWRITE);
  auto other = OpenOk(OBR_MODE_READWRITE);
  ASSERT_NE(backend, nullptr);
  ASSERT_NE(other, nullptr);
  std::string error;
  // 2 MiB, which is 2097152 bytes and twice the size up to which Exists keeps the rows for the
  // load.
  const std::string large(size_t{1} << 21, 'L');
  ASSERT_EQ(backend->Save(Record("1_User", "old"), &error), OBR_OK) << error;
  ASSERT_EQ(backend->Save(Record("2_User", "old"), &error), OBR_OK) << error;
  ASSERT_EQ(backend->Save(Record("3_User", large), &error), OBR_OK) << error;
  // Asks whether the object exists, lets the other backend replace it, runs `between`, then loads.
  // The Data it returns tells where the load got its rows: the old value means from Exists, the
  // replacement means from the store.
  const auto dataAfterExists = [&](const std::string& name,
                                   const std::string& replacement,
                                   const std::function<void()>& between) {
    bool exists = false;
    EXPECT_EQ(backend->Exists(kRecordClass, name, &exists, &error), OBR_OK);
    EXPECT_TRUE(exists);
    EXPECT_EQ(other->Save(Record(name, replacement), &error), OBR_OK) << error;
    between();
    StoredObject loaded;
    EXPECT_EQ(backend->Load(kRecordClass, name, &loaded, &error), OBR_OK)
        << error;
    // Guards the index, and the marker differs from the values the tests compare with, so an
    // object of the wrong shape fails the comparison instead of reading past the end.
    return loaded.items.size() == 3 ? loaded.items[2].bytes : "<no Data>";
  };
  // The old value is the right answer here, although the store already holds "new" when the load
  // runs.
  EXPECT_EQ(dataAfterExists("1_User", "new", [] {}), "old");
  bool exists = false;
  EXPECT_EQ(dataAfterExists("2_User", "new",
                            [&] {
                              backend->Exists("", "1_User", &exists, &error);
                            }),
            "new")
      << "a call in between makes the load read the store";
  // The first call above left "new" in the store, so that is what Exists reads now. Getting "new"
  // back would mean that the load of 2_User did not discard the rows kept for 1_User.
  EXPECT_EQ(dataAfterExists("1_User", "newer",
                            [&] {
                              // This local hides the backend of the same name inside the lambda;
                              // it just receives the object loaded in between.
                              StoredObject other;
                              backend->Load(kRecordClass, "2_User", &other,
                                            &error);
                            }),
            "newer")
      << "the rows are for the load of that object only";
  // Same size as the first value but another letter, so the comparison shows which of the two
  // versions the load returned.
  const std::string larger(size_t{1} << 21, 'M');
  EXPECT_EQ(dataAfterExists("3_User", larger, [] {}), larger)
      << "a large object is read by its load";
}

// ExistsForSave begins the save's write transaction: the old object is
// read, loaded and replaced under one write lock, which the save's commit
// releases, and every other way out releases unwritten.
TEST_F(SqliteBackendTest, ASaveBegunAtItsCreateHoldsTheWriteLockToItsEnd) {
  auto backend = OpenOk(OBR_MODE_READWRITE);
  ASSERT_NE(backend, nullptr);
  std::string error;
  ASSERT_EQ(backend->Save(Record("1_User", "old"), &error), OBR_OK) << error;
  ASSERT_EQ(backend->Save(Record("2_User", "old"), &error), OBR_OK) << error;
  // Reads by path instead of through the backend, so it shows what has been committed and does not
  // itself end a save that the backend has begun. The name is pasted into the SQL, which suits the
  // plain names used here.
  const auto data = [&](const std::string& name) {
    return QueryOne(path_, "SELECT value FROM items WHERE name = '" + name +
                               "' AND item = 'Data'");
  };
  // Unlike `data`, this goes through the backend and therefore ends a save that was begun; the
  // case "a version" below relies on that.
  const auto version = [&](const std::string& name) {
    int64_t v = -1;
    EXPECT_EQ(backend->ChangeVersion(kRecordClass, name, &v, nullptr, &error),
              OBR_OK);
    return v;
  };
  StoredObject loaded;

  // A save over an object, and the save of a new one (with the create's
  // question whether any class holds the name): the lock is held from the
  // question to the commit.
  bool exists = false;
  ASSERT_EQ(backend->ExistsForSave(kRecordClass, "1_User", &exists, &error),
            OBR_OK);
  EXPECT_TRUE(exists);
  EXPECT_FALSE(WriteLockIsFree(path_)) << "the question begins the save";
  ASSERT_EQ(backend->Load(kRecordClass, "1_User", &loaded, &error), OBR_OK);
  EXPECT_FALSE(WriteLockIsFree(path_)) << "the load is inside the save";
  // Asking for the version ends the save begun above, so the question and the load are repeated
  // below to get the transaction back before the save.
  const int64_t before = version("2_User");
  ASSERT_EQ(backend->ExistsForSave(kRecordClass, "1_User", &exists, &error),
            OBR_OK);
  ASSERT_EQ(backend->Load(kRecordClass, "1_User", &loaded, &error), OBR_OK);
  ASSERT_EQ(backend->Save(Record("1_User", "new"), &error), OBR_OK) << error;
  EXPECT_TRUE(WriteLockIsFree(path_)) << "the save's commit ends it";
  EXPECT_EQ(data("1_User"), "new");
  // The question and load that were given up before the version was read added nothing to it; the
  // committed save alone accounts for the step of one.
  EXPECT_EQ(version("1_User"), before + 1);
  ASSERT_EQ(backend->ExistsForSave(kRecordClass, "3_User", &exists, &error),
            OBR_OK);
  EXPECT_FALSE(exists);
  // The same name asked for in any class stays inside the begun save. Asking for a different name
  // ends it, as a case further down shows.
  ASSERT_EQ(backend->Exists("", "3_User", &exists, &error), OBR_OK);
  EXPECT_FALSE(exists);
  EXPECT_FALSE(WriteLockIsFree(path_)) << "a new object's save too";
  ASSERT_EQ(backend->Save(Record("3_User", "first"), &error), OBR_OK) << error;
  EXPECT_TRUE(WriteLockIsFree(path_));
  EXPECT_EQ(data("3_User"), "first");

  // Every other way out ends the save unwritten; the save that still comes
  // then begins a transaction of its own.
  struct Case {
    const char* what;
    std::function<void()> between;
  } cases[] = {
      {"EndSave", [&] { backend->EndSave(); }},
      {"a failing load",
       [&] {
         EXPECT_EQ(backend->LoadItems(
                       kRecordClass, "1_User",
                       [](std::string_view, std::string_view) {
                         return OBR_ERR_FORMAT;
                       },
                       &error),
                   OBR_ERR_FORMAT);
       }},
      {"a load of another object",
       [&] { backend->Load(kRecordClass, "2_User", &loaded, &error); }},
      {"the question for another name",
       [&] { backend->Exists("", "2_User", &exists, &error); }},
      {"a version", [&] { version("2_User"); }},
      {"a commit mark",
       [&] {
         uint64_t mark = 0;
         backend->CommitMark(&mark, &error);
       }},
      {"another save", [&] { backend->Save(Record("2_User", "x"), &error); }},
  };
  // Each round must leave the store in a state that the next can tell apart, so the value grows by
  // one plus sign: "new", then "new+", then "new++". The value is read before the question, and
  // finding it unchanged after `between` proves that the abandoned save wrote nothing to this
  // object.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string was = data("1_User");
    ASSERT_EQ(backend->ExistsForSave(kRecordClass, "1_User", &exists, &error),
              OBR_OK);
    c.between();
    EXPECT_TRUE(WriteLockIsFree(path_));
    EXPECT_EQ(data("1_User"), was);
    // The backend has no open transaction at this point, so this save has to begin and commit one
    // by itself. It also shows that the earlier way out left the backend usable.
    ASSERT_EQ(backend->Save(Record("1_User", was + "+"), &error), OBR_OK)
        << error;
    EXPECT_EQ(data("1_User"), was + "+");
  }

  // The question waits for no other writer: the save then begins its own
  // transaction and waits there, as a save always did.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &holder), SQLITE_OK);
  // IMMEDIATE takes the write lock at once; a plain BEGIN would take none until the first write.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr),
            SQLITE_OK);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(backend->ExistsForSave(kRecordClass, "1_User", &exists, &error),
            OBR_OK)
      << error;
  EXPECT_TRUE(exists);
  // The lock is released further down on this same thread, so a question that waited for it could
  // end only by running into its timeout. The bound tells that apart from an answer given at once.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // Has to come before the save below, which would otherwise wait for a lock that this very thread
  // holds.
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  ASSERT_EQ(backend->Save(Record("1_User", "after"), &error), OBR_OK) << error;
  EXPECT_EQ(data("1_User"), "after");

  // Read-only, the question is only a question.
  backend.reset();
  auto reader = OpenOk(OBR_MODE_READONLY);
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(reader->ExistsForSave(kRecordClass, "1_User", &exists, &error),
            OBR_OK);
  EXPECT_TRUE(exists);
  EXPECT_TRUE(WriteLockIsFree(path_));
}

TEST_F(SqliteBackendTest, MissingObjectsAndDeletion) {
  auto backend = OpenOk(OBR_MODE_READWRITE);
  std::string error;
  StoredObject loaded;
  EXPECT_EQ(backend->Load(kRecordClass, "1_User", &loaded, &error),
            OBR_ERR_NOT_FOUND);
  EXPECT_NE(error.find("1_User"), std::string::npos) << error;
  EXPECT_EQ(backend->Delete(kRecordClass, "1_User", &error), OBR_ERR_NOT_FOUND);

  ASSERT_EQ(backend->Save(Record("1_User", "data"), &error), OBR_OK);
  ASSERT_EQ(backend->Save(Record("2_User", "data"), &error), OBR_OK);
  EXPECT_EQ(backend->Load("SeftaLib/Other", "1_User", &loaded, &error),
            OBR_ERR_NOT_FOUND)
      << "objects are kept per class";
  EXPECT_EQ(backend->Delete(kRecordClass, "1_User", &error), OBR_OK) << error;
  EXPECT_EQ(backend->Load(kRecordClass, "1_User", &loaded, &error),
            OBR_ERR_NOT_FOUND);
  EXPECT_EQ(backend->Delete(kRecordClass, "1_User", &error), OBR_ERR_NOT_FOUND);
  // Counts the rows directly, because once the object itself is gone a load reports it as not
  // found whether or not its item rows are still there.
  EXPECT_EQ(QueryOne(path_, "SELECT count(*) FROM items WHERE name = '1_User'"),
            "0")
      << "no item rows stay behind";
  EXPECT_EQ(backend->Load(kRecordClass, "2_User", &loaded, &error), OBR_OK);
}

TEST_F(SqliteBackendTest, ExistsByClassOrAnyClass) {
  auto backend = OpenOk(OBR_MODE_READWRITE);
  std::string error;
  ASSERT_EQ(backend->Save(Record("5_Group", "x"), &error), OBR_OK);
  struct Case {
    const char* classPath;
    const char* name;
    bool exists;
  } cases[] = {
      {kRecordClass, "5_Group", true},
      {"", "5_Group", true},
      {"SeftaLib/Property", "5_Group", false},
      {kRecordClass, "5_group", false},
      {"", "6_Group", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.classPath) + " / " + c.name);
    // Starts with the opposite of the expected answer, so a call that returns OBR_OK without
    // setting the result fails too.
    bool exists = !c.exists;
    ASSERT_EQ(backend->Exists(c.classPath, c.name, &exists, &error), OBR_OK);
    EXPECT_EQ(exists, c.exists);
  }
}

TEST_F(SqliteBackendTest, ForEachVisitsOneClassInNameOrderAndStopsEarly) {
  auto backend = OpenOk(OBR_MODE_READWRITE);
  std::string error;
  // Saved out of order, and with "aa" sorting between "a" and "b", so neither the order of
  // insertion nor an order by length gives the expected list.
  for (const char* name : {"b", "a", "c", "aa"}) {
    ASSERT_EQ(backend->Save(Record(name, name), &error), OBR_OK);
  }
  // "0" sorts before the other names, so a listing that ignored the class would report it first.
  ASSERT_EQ(backend->Save({"SeftaLib/Other", "0", {{"Data", "other"}}}, &error),
            OBR_OK);
  // An object without items must be visited as well; a listing built from the item rows alone
  // would leave it out.
  ASSERT_EQ(backend->Save({kRecordClass, "d", {}}, &error), OBR_OK);

  std::vector<std::string> names;
  ASSERT_EQ(backend->ForEach(
                kRecordClass,
                [&](const StoredObject& object) {
                  EXPECT_EQ(object.classPath, kRecordClass);
                  if (object.name == "d") {
                    EXPECT_TRUE(object.items.empty());
                  } else {
                    // The data of each of these objects equals its name, so items handed over with
                    // the wrong object show up as a difference.
                    ExpectSameObject(object, Record(object.name, object.name));
                  }
                  names.push_back(object.name);
                  return true;
                },
                &error),
            OBR_OK)
      << error;
  EXPECT_EQ(names, (std::vector<std::string>{"a", "aa", "b", "c", "d"}));

  names.clear();
  ASSERT_EQ(backend->ForEach(
                kRecordClass,
                [&](const StoredObject& object) {
                  names.push_back(object.name);
                  // After "a" the size is 1 and the listing goes on; after "aa" it is 2 and the
                  // callback returns false. The object on which it stops has thus been delivered,
                  // and "b" has not.
                  return names.size() < 2;
                },
                &error),
            OBR_OK);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "aa"}));
  // The listing left no read snapshot open: a save still goes through.
  EXPECT_EQ(backend->Save(Record("e", "e"), &error), OBR_OK) << error;
}

TEST_F(SqliteBackendTest, FileCarriesSchemaVersionWalAndReadableItems) {
  {
    auto backend = OpenOk(OBR_MODE_READWRITE);
    std::string error;
    ASSERT_EQ(backend->Save(Record("4711_User", "the data"), &error), OBR_OK);
    EXPECT_EQ(QueryOne(path_, "PRAGMA journal_mode"), "wal")
        << "a write-ahead log while the store is open";
    // Opened before the first backend is closed, so that close is not the last one. The end of
    // this block then closes the second, which is the last.
    auto second = OpenOk(OBR_MODE_READWRITE);
    backend.reset();
    EXPECT_EQ(QueryOne(path_, "PRAGMA journal_mode"), "wal")
        << "only the last connection leaves WAL mode";
  }
  EXPECT_EQ(QueryOne(path_, "PRAGMA user_version"),
            std::to_string(sefta::repo::kSqliteSchemaVersion));
  EXPECT_EQ(QueryOne(path_, "PRAGMA application_id"),
            std::to_string(sefta::repo::kSqliteApplicationId));
  EXPECT_EQ(QueryOne(path_, "PRAGMA journal_mode"), "delete")
      << "the last close leaves the file in rollback-journal mode, which "
         "readers can read without a -shm file";
  EXPECT_EQ(QueryOne(path_,
                     "SELECT value FROM items WHERE class = "
                     "'SeftaLib/DBRecord' AND name = '4711_User' AND "
                     "item = 'Data'"),
            "the data");
}

TEST_F(SqliteBackendTest, ReadOnlyOpenLoadsRefusesWritesAndSwitches) {
  {
    // Closed at the end of its block, so the read-only open below finds a finished file that no
    // writer has open.
    auto backend = OpenOk(OBR_MODE_READWRITE);
    std::string error;
    ASSERT_EQ(backend->Save(Record("1_User", "v1"), &error), OBR_OK);
  }
  auto backend = OpenOk(OBR_MODE_READONLY);
  ASSERT_NE(backend, nullptr);
  std::string error;
  StoredObject loaded;
  ASSERT_EQ(backend->Load(kRecordClass, "1_User", &loaded, &error), OBR_OK)
      << error;
  ExpectSameObject(loaded, Record("1_User", "v1"));

  EXPECT_EQ(backend->Save(Record("1_User", "v2"), &error), OBR_ERR_READONLY);
  EXPECT_NE(error.find("read-only"), std::string::npos) << error;
  // Without this, the message left by the refused save could satisfy the check on the delete's
  // message.
  error.clear();
  EXPECT_EQ(backend->Delete(kRecordClass, "1_User", &error), OBR_ERR_READONLY);
  EXPECT_NE(error.find("read-only"), std::string::npos) << error;

  ASSERT_EQ(backend->SwitchToWrite(&error), OBR_OK) << error;
  ASSERT_EQ(backend->SwitchToWrite(&error), OBR_OK)
      << "a second switch is a no-op";
  ASSERT_EQ(backend->Save(Record("1_User", "v2"), &error), OBR_OK) << error;
  // Closes the old backend before the next open. The assignment alone would open the new one first
  // and close the old one afterwards.
  backend.reset();

  backend = OpenOk(OBR_MODE_READONLY);
  ASSERT_EQ(backend->Load(kRecordClass, "1_User", &loaded, &error), OBR_OK);
  ExpectSameObject(loaded, Record("1_User", "v2"));
}

// `damage` is a plain function pointer, so the lambdas in the table cannot capture and get the
// path as an argument.
struct DamageCase {
  const char* what;
  // Damages the closed store at `path`.
  void (*damage)(const std::string& path);
  // A part of the fault the check must report; null: no fault.
  const char* fault;
};

// The check reports what is wrong with the file, on a read-only backend
// too, and finds nothing in a sound one. Each case damages a store of
// three objects, one of them spread over overflow pages.
TEST_F(SqliteBackendTest, CheckReportsWhatIsWrongWithTheFile) {
  const DamageCase cases[] = {
      {"a sound store", [](const std::string&) {}, nullptr},
      {"an item row without its object",
       [](const std::string& path) {
         EXPECT_EQ(QueryOne(path,
                            "INSERT INTO items VALUES('gone', "
                            "'SeftaLib/DBRecord', 0, 'Data', x'00')"),
                   "<none>");
       },
       "1 item rows belong to no object"},
      {"pages overwritten with noise",
       [](const std::string& path) {
         // Opened for reading as well as writing, because an output-only open would cut the file
         // to nothing. The noise covers bytes 8192 to 24575.
         std::fstream file(path,
                           std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(8192);  // past the schema on the first pages
         const std::string noise(16384, '\xA5');
         file.write(noise.data(), static_cast<std::streamsize>(noise.size()));
       },
       ""},  // SQLite's messages depend on the pages hit
  };
  for (const DamageCase& test : cases) {
    SCOPED_TRACE(test.what);
    std::error_code ignored;
    // The side files go with the store, since a log left over from the previous case could be
    // applied to the new file.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(path_ + suffix, ignored);
    }
    {
      auto backend = OpenOk(OBR_MODE_READWRITE);
      ASSERT_NE(backend, nullptr);
      std::string error;
      // The enclosing block closes the backend before the damage is done, so the changes land in a
      // finished main file and not under an open connection. The 30000-byte value makes the file
      // large enough for the noise.
      for (const StoredObject& object :
           {Record("1_User", "one"), Record("2_User", std::string(30000, 'b')),
            Record("3_Group", "three")}) {
        ASSERT_EQ(backend->Save(object, &error), OBR_OK) << error;
      }
    }
    test.damage(path_);
    auto backend = OpenOk(OBR_MODE_READONLY);
    ASSERT_NE(backend, nullptr);
    // The old entry proves that Check replaces what the caller's list held instead of adding to
    // it. The sound store must therefore end with an empty list.
    std::vector<std::string> faults = {"stale"};
    std::string error;
    ASSERT_EQ(backend->Check(&faults, &error), OBR_OK) << error;
    if (test.fault == nullptr) {
      EXPECT_TRUE(faults.empty()) << faults[0];
      continue;
    }
    ASSERT_FALSE(faults.empty());
    EXPECT_NE(faults[0], "stale");
    // An empty `fault` is found in every string, so the noise case accepts whatever message is
    // reported first.
    EXPECT_NE(faults[0].find(test.fault), std::string::npos) << faults[0];
  }
}

TEST_F(SqliteBackendTest, OpenFailuresNameTheReason) {
  const std::string garbage = dir_.File("garbage.db");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is opened as a store. A run of 'x' does not start with the header of a SQLite
  // file.
  std::ofstream(garbage) << std::string(8192, 'x');
  const std::string foreign = dir_.File("foreign.db");
  QueryOne(foreign, "CREATE TABLE objects(other)");  // creates the file
  const std::string newer = dir_.File("newer.db");
  {
    std::unique_ptr<StorageBackend> backend;
    std::string error;
    ASSERT_EQ(OpenBackend(newer, OBR_MODE_READWRITE, &backend, &error), OBR_OK);
  }
  const std::string newerVersion =
      std::to_string(sefta::repo::kSqliteSchemaVersion + 1);
  QueryOne(newer, "PRAGMA user_version = " + newerVersion);
  const std::string empty = dir_.File("empty.db");
  // Creates a file of zero bytes, which SQLite itself accepts as an empty database, so refusing it
  // is up to the backend. The braces matter: with parentheses this would declare a variable named
  // `empty` instead of opening the file.
  std::ofstream{empty};
  // Stores whose schema holds more than the store's own two tables.
  auto storeWith = [&](const std::string& file, const std::string& sql) {
    const std::string path = dir_.File(file);
    {
      std::unique_ptr<StorageBackend> backend;
      std::string error;
      EXPECT_EQ(OpenBackend(path, OBR_MODE_READWRITE, &backend, &error),
                OBR_OK);
    }
    EXPECT_TRUE(QueryRows(path, sql).empty()) << sql;
    return path;
  };
  const std::string trigger = storeWith(
      "trigger.db",
      "CREATE TRIGGER keep_old AFTER UPDATE ON items BEGIN UPDATE items SET "
      "value = OLD.value WHERE name = NEW.name AND class = NEW.class AND "
      "seq = NEW.seq; END");
  const std::string index =
      storeWith("index.db", "CREATE INDEX by_item ON items(item)");
  const std::string view =
      storeWith("view.db", "CREATE VIEW everything AS SELECT * FROM items");
  const std::string table = storeWith("table.db", "CREATE TABLE extra(x)");
  const std::string changed = storeWith(
      "changed.db", "ALTER TABLE items ADD COLUMN note TEXT DEFAULT 'x'");
  const std::string analyzed = storeWith("analyzed.db", "ANALYZE");

  // Each refused open must return its status, leave the pointer null and put `inError` into the
  // message. Several files are tried in both modes, because a read-only open has to apply the same
  // checks as one for writing.
  struct Case {
    std::string path;
    uint32_t mode;
    ObrStatus status;
    const char* inError;
  } cases[] = {
      {dir_.File("missing.db"), OBR_MODE_READONLY, OBR_ERR_NOT_FOUND,
       "does not exist"},
      {dir_.File("no/such/folder/x.db"), OBR_MODE_READWRITE, OBR_ERR_IO,
       "unable to open"},
      {path_, 0, OBR_ERR_PARAM, "mode"},
      {path_, 3, OBR_ERR_PARAM, "mode"},
      {"", OBR_MODE_READWRITE, OBR_ERR_PARAM, "empty"},
      // Names that SQLite reads as no lasting file.
      {":memory:", OBR_MODE_READWRITE, OBR_ERR_PARAM, "in-memory"},
      {"file:" + dir_.File("memory.db") + "?mode=memory", OBR_MODE_READWRITE,
       OBR_ERR_PARAM, "URI file name"},
      {"file:" + dir_.File("uri.db"), OBR_MODE_READWRITE, OBR_ERR_PARAM,
       "plain path"},
      {"FILE:" + dir_.File("uri.db"), OBR_MODE_READONLY, OBR_ERR_PARAM,
       "URI file name"},
      {garbage, OBR_MODE_READWRITE, OBR_ERR_FORMAT, "not a database"},
      {garbage, OBR_MODE_READONLY, OBR_ERR_FORMAT, "not a database"},
      {foreign, OBR_MODE_READWRITE, OBR_ERR_FORMAT, "not a sefta store"},
      {newer, OBR_MODE_READWRITE, OBR_ERR_FORMAT, "newer"},
      {newer, OBR_MODE_READONLY, OBR_ERR_FORMAT, "newer"},
      {empty, OBR_MODE_READONLY, OBR_ERR_FORMAT, "holds no store"},
      {trigger, OBR_MODE_READWRITE, OBR_ERR_FORMAT, "trigger 'keep_old'"},
      {trigger, OBR_MODE_READONLY, OBR_ERR_FORMAT, "trigger 'keep_old'"},
      {index, OBR_MODE_READWRITE, OBR_ERR_FORMAT, "index 'by_item' on 'items'"},
      {view, OBR_MODE_READONLY, OBR_ERR_FORMAT, "view 'everything'"},
      {table, OBR_MODE_READWRITE, OBR_ERR_FORMAT, "not the store's own"},
      {changed, OBR_MODE_READWRITE, OBR_ERR_FORMAT, "table 'items'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " mode " + std::to_string(c.mode));
    std::unique_ptr<StorageBackend> backend;
    std::string error;
    EXPECT_EQ(OpenBackend(c.path, c.mode, &backend, &error), c.status);
    EXPECT_EQ(backend, nullptr);
    EXPECT_NE(error.find(c.inError), std::string::npos) << error;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.File("missing.db")))
      << "a read-only open creates nothing";
  // Had the URI names been accepted, these are the files that could have appeared, so their
  // absence shows that the name was refused before SQLite got to open it.
  for (const char* file : {"memory.db", "uri.db"}) {
    EXPECT_FALSE(std::filesystem::exists(dir_.File(file)))
        << file << ": a refused name creates nothing";
  }
  // The helper closed this store, which left it in rollback-journal mode. An open for writing that
  // switched to WAL before checking the schema would have changed that.
  EXPECT_EQ(QueryOne(trigger, "PRAGMA journal_mode"), "delete")
      << "a refused file is not written, not even switched to WAL";
  {
    SCOPED_TRACE("statistics of ANALYZE steer the planner only");
    std::unique_ptr<StorageBackend> backend;
    std::string error;
    EXPECT_EQ(OpenBackend(analyzed, OBR_MODE_READWRITE, &backend, &error),
              OBR_OK)
        << error;
  }
  EXPECT_EQ(QueryOne(newer, "PRAGMA user_version"), newerVersion)
      << "a newer store is left as it is";
}

// Another process adds a trigger after the open check: it does not run on
// the backend's connection, and a save stores what it was given.
TEST_F(SqliteBackendTest, SchemaCodeAddedWhileOpenDoesNotRun) {
  auto backend = OpenOk(OBR_MODE_READWRITE);
  std::string error;
  ASSERT_EQ(backend->Save(Record("1_User", "old"), &error), OBR_OK) << error;
  // If it ran, the trigger would put the previous value back after each update, and the save would
  // report success while the store still held "old".
  ASSERT_TRUE(QueryRows(path_,
                        "CREATE TRIGGER keep_old AFTER UPDATE ON items BEGIN "
                        "UPDATE items SET value = OLD.value WHERE name = "
                        "NEW.name AND class = NEW.class AND seq = NEW.seq; END")
                  .empty());
  ASSERT_EQ(backend->Save(Record("1_User", "new"), &error), OBR_OK) << error;
  StoredObject loaded;
  ASSERT_EQ(backend->Load(kRecordClass, "1_User", &loaded, &error), OBR_OK);
  ExpectSameObject(loaded, Record("1_User", "new"));
  // The load above goes through the backend itself; this reads the stored value by path, so a
  // value that only the backend believed in would not pass.
  EXPECT_EQ(QueryOne(path_,
                     "SELECT value FROM items WHERE name = '1_User' AND "
                     "item = 'Data'"),
            "new");
}

// A writer of another connection holds the write lock for a while: the save
// waits for it instead of failing.
TEST_F(SqliteBackendTest, SaveWaitsForAnotherWriter) {
  auto backend = OpenOk(OBR_MODE_READWRITE);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // From here until the join this thread alone uses the raw connection; the test touches it again
  // just to close it. The 300 ms give the save below time to run into the lock.
  std::thread release([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  std::string error;
  // EXPECT and not ASSERT: returning here would destroy a thread that has not been joined, which
  // ends the whole process.
  EXPECT_EQ(backend->Save(Record("1_User", "waited"), &error), OBR_OK) << error;
  release.join();
  sqlite3_close(other);
  StoredObject loaded;
  ASSERT_EQ(backend->Load(kRecordClass, "1_User", &loaded, &error), OBR_OK);
  ExpectSameObject(loaded, Record("1_User", "waited"));
}

// Threads share one backend and others use backends of their own on the
// same file. Every load sees one of the versions a writer saved whole: its
// items agree with each other and with the count of items that version has.
TEST_F(SqliteBackendTest, ConcurrentSavesAndLoadsSeeWholeObjects) {
  auto shared = OpenOk(OBR_MODE_READWRITE);
  // Builds the object from writer and round alone, so a reader can rebuild what it should have
  // seen from the tag in the first item. Round 9 of writer 2 gives the tag "2:9", 5 items and 9 %
  // 7 = 2, so 2000 dots after each tag; round 8 gives 3 items with 1000 dots.
  auto versionOf = [](int writer, int round) {
    // Versions alternate between 3 and 5 items; every item holds the tag.
    std::string tag = std::to_string(writer) + ":" + std::to_string(round);
    StoredObject object{kRecordClass, "shared", {}};
    int items = round % 2 == 0 ? 3 : 5;
    for (int i = 0; i < items; ++i) {
      object.items.push_back(
          {"I" + std::to_string(i),
           tag + std::string(static_cast<size_t>(round % 7) * 1000, '.')});
    }
    return object;
  };
  std::atomic<bool> stop{false};
  // The threads count failures instead of asserting, because an ASSERT inside the lambda would
  // leave that lambda only. The test checks the sum after the join.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Threads 0 to 2 save and 3 to 5 load. The odd ones open a backend of their own and the even
  // ones use the shared one, so both kinds of connection have savers and loaders.
  for (int t = 0; t < 6; ++t) {
    // `t` is captured by value, since the loop changes it while the threads are already running.
    threads.emplace_back([&, t] {
      std::unique_ptr<StorageBackend> own;
      StorageBackend* backend = shared.get();
      if (t % 2 == 1) {
        std::string error;
        if (OpenBackend(path_, OBR_MODE_READWRITE, &own, &error) != OBR_OK) {
          ++failures;
          return;
        }
        backend = own.get();
      }
      for (int round = 0; !stop.load(); ++round) {
        std::string error;
        if (t < 3) {
          if (backend->Save(versionOf(t, round), &error) != OBR_OK) ++failures;
          continue;
        }
        StoredObject loaded;
        ObrStatus status =
            backend->Load(kRecordClass, "shared", &loaded, &error);
        // A reader may come before the first save, so a missing object is no failure here.
        if (status == OBR_ERR_NOT_FOUND) continue;
        // The check for no items also protects the access to items[0] below.
        if (status != OBR_OK || loaded.items.empty()) {
          ++failures;
          continue;
        }
        const std::string& first = loaded.items[0].bytes;
        // In rounds divisible by 7 there are no dots. find then returns npos and substr keeps the
        // whole string, so "1:14" still gives writer 1 and round 14.
        std::string tag = first.substr(0, first.find('.'));
        int writer = std::stoi(tag.substr(0, tag.find(':')));
        int rounds = std::stoi(tag.substr(tag.find(':') + 1));
        StoredObject expected = versionOf(writer, rounds);
        if (loaded.items.size() != expected.items.size()) ++failures;
        for (size_t i = 0; i < loaded.items.size(); ++i) {
          // The index check comes first because this loop runs over the loaded items, which may
          // outnumber the expected ones if the object was not read whole.
          if (i >= expected.items.size() ||
              loaded.items[i].bytes != expected.items[i].bytes) {
            ++failures;
            break;
          }
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  stop = true;
  // The threads use `shared`, `stop` and `failures` by reference, so they have to finish before
  // the count is read and these locals go away.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
