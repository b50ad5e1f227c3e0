// PostgresBackend through the StorageBackend interface, on the server that
// SEFTA_TEST_PG_URI names: objects kept whole, the layout and schema checks,
// read-only opens, concurrent first opens and writers, values the server
// refuses, a lost connection and a reconnect that fails, and no password in
// any error text.
#include "repository/backends/postgres_backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "repository/storage_backend.h"
#include "store/pg_test_server.h"

#if SEFTA_HAVE_LIBPQ

namespace {

using sefta::repo::OpenBackend;
using sefta::repo::StorageBackend;
using sefta::repo::StoredObject;

// Drives a PostgresBackend on a real server and looks behind it with plain SQL through PgSchema,
// so a test sees both what the backend says and what the tables hold. Tests open with OpenOk when
// the open should succeed and with OpenStatus when its failure is the subject. Those about lost
// connections give their session an application name, have TerminateSessions end it from an
// administrator's connection, and then make the next call on the same backend. Where a test
// creates a role, its backend and schema must be gone before the role is dropped.
constexpr const char* kRecordClass = "SeftaLib/DBRecord";

// Builds a three-item object in which just the name and the data vary. The Id's length is given
// because its literal holds zero bytes and would otherwise end after two.
StoredObject Record(const std::string& name, const std::string& data) {
  return StoredObject{kRecordClass,
                      name,
                      {{"Id", std::string("\x67\x12\0\0\0\0\0\0", 8)},
                       {"Type", std::string(1, '\1')},
                       {"Data", data}}};
}

// Item order counts, as the items are compared by position.
void ExpectSameObject(const StoredObject& actual,
                      const StoredObject& expected) {
  EXPECT_EQ(actual.classPath, expected.classPath);
  EXPECT_EQ(actual.name, expected.name);
  // Keeps the loop from indexing past a shorter list. The ASSERT leaves this helper alone, not the
  // test that called it.
  ASSERT_EQ(actual.items.size(), expected.items.size());
  for (size_t i = 0; i < expected.items.size(); ++i) {
    EXPECT_EQ(actual.items[i].name, expected.items[i].name) << "item " << i;
    EXPECT_EQ(actual.items[i].bytes, expected.items[i].bytes) << "item " << i;
  }
}

class PostgresBackendTest : public testing::Test {
 protected:
  void SetUp() override {
    // Skipping here keeps the test body from running, so schema_ is set wherever a test uses it.
    if (PgTestUri().empty()) GTEST_SKIP() << kPgSkipReason;
    schema_ = std::make_unique<PgSchema>();
  }

  // An empty `uri` stands for the fixture's own schema. A failed open is recorded but does not end
  // the test, so the result can be null; tests that pass a URI of their own assert that it is not.
  std::unique_ptr<StorageBackend> OpenOk(uint32_t mode,
                                         const std::string& uri = "") {
    std::unique_ptr<StorageBackend> backend;
    std::string error;
    EXPECT_EQ(OpenBackend(uri.empty() ? schema_->uri() : uri, mode, &backend,
                          &error),
              OBR_OK)
        << error;
    return backend;
  }

  // The open's status, with its error text in *error.
  ObrStatus OpenStatus(const std::string& uri, uint32_t mode,
                       std::string* error) {
    std::unique_ptr<StorageBackend> backend;
    ObrStatus status = OpenBackend(uri, mode, &backend, error);
    // A backend is handed out exactly when the status is OBR_OK. It is closed again on return, so
    // just the status and the text remain.
    EXPECT_EQ(backend == nullptr, status != OBR_OK);
    return status;
  }

  std::unique_ptr<PgSchema> schema_;
};

TEST_F(PostgresBackendTest, SavedObjectLoadsBackWholeWithItemsInOrder) {
  auto backend = OpenOk(OBR_MODE_READWRITE);
  ASSERT_NE(backend, nullptr);
  // Values that quoting or text handling could spoil: zero and 0xff bytes, an empty name, an empty
  // value, a name with both kinds of quote and an SQL statement in it, and 100000 zero bytes. The
  // last object has "Data" before "A", so sorting the items by name would show.
  const StoredObject objects[] = {
      Record("4711_User", std::string("\x01\0\x02\xff payload", 11)),
      Record("", "kind 3 has an empty name"),
      Record("-1_Group", ""),
      StoredObject{kRecordClass,
                   "Zeta \xc3\xa4 'quoted\"; DROP TABLE sefta_items;--",
                   {{"Data", std::string(100000, '\0')}, {"A", "first"}}},
  };
  std::string error;
  for (const StoredObject& object : objects) {
    ASSERT_EQ(backend->Save(object, &error), OBR_OK) << error;
  }
  // Loading starts after all four saves, so a save that disturbed an earlier object is noticed.
  for (const StoredObject& object : objects) {
    SCOPED_TRACE(object.name);
    StoredObject loaded;
    ASSERT_EQ(backend->Load(kRecordClass, object.name, &loaded, &error), OBR_OK)
        << error;
    ExpectSameObject(loaded, object);
  }
  // Three items in each of the first three objects and two in the last make 11.
  EXPECT_EQ(schema_->One("SELECT count(*) FROM sefta_items"), "11")
      << "the tables are all there";
}

TEST_F(PostgresBackendTest, SaveReplacesTheObjectWhole) {
  auto backend = OpenOk(OBR_MODE_READWRITE);
  std::string error;
  ASSERT_EQ(backend->Save(Record("7_User", "old"), &error), OBR_OK) << error;

  // The first save left three items. Were Id and Type still there, the comparison below would find
  // three items instead of one.
  const StoredObject shorter{kRecordClass, "7_User", {{"Data", "new"}}};
  ASSERT_EQ(backend->Save(shorter, &error), OBR_OK) << error;
  StoredObject loaded;
  ASSERT_EQ(backend->Load(kRecordClass, "7_User", &loaded, &error), OBR_OK);
  ExpectSameObject(loaded, shorter);

  const StoredObject empty{kRecordClass, "7_User", {}};
  ASSERT_EQ(backend->Save(empty, &error), OBR_OK) << error;
  // `loaded` still holds the Data item from the load before, so Load has to replace the contents
  // and not add to them.
  ASSERT_EQ(backend->Load(kRecordClass, "7_User", &loaded, &error), OBR_OK)
      << "an object without items still exists";
  ExpectSameObject(loaded, empty);
  // With no item rows left, the row in sefta_objects alone keeps the object in existence.
  EXPECT_EQ(schema_->One("SELECT count(*) FROM sefta_items"), "0");
}

TEST_F(PostgresBackendTest, MissingObjectsAndDeletion) {
  auto backend = OpenOk(OBR_MODE_READWRITE);
  std::string error;
  StoredObject loaded;
  EXPECT_EQ(backend->Load(kRecordClass, "1_User", &loaded, &error),
            OBR_ERR_NOT_FOUND);
  EXPECT_NE(error.find("1_User"), std::string::npos) << error;
  // Deleting what is not there is reported as not found, not as success.
  EXPECT_EQ(backend->Delete(kRecordClass, "1_User", &error), OBR_ERR_NOT_FOUND);

  ASSERT_EQ(backend->Save(Record("1_User", "data"), &error), OBR_OK);
  ASSERT_EQ(backend->Save(Record("2_User", "data"), &error), OBR_OK);
  EXPECT_EQ(backend->Load("SeftaLib/Other", "1_User", &loaded, &error),
            OBR_ERR_NOT_FOUND)
      << "objects are kept per class";
  EXPECT_EQ(backend->Delete(kRecordClass, "1_User", &error), OBR_OK) << error;
  EXPECT_EQ(backend->Load(kRecordClass, "1_User", &loaded, &error),
            OBR_ERR_NOT_FOUND);
  // The second delete of the same object finds nothing, so the first one did remove it.
  EXPECT_EQ(backend->Delete(kRecordClass, "1_User", &error), OBR_ERR_NOT_FOUND);
  EXPECT_EQ(
      schema_->One("SELECT count(*) FROM sefta_items WHERE name = '1_User'"),
      "0")
      << "no item rows stay behind";
  // The neighbour in the same class survives the delete.
  EXPECT_EQ(backend->Load(kRecordClass, "2_User", &loaded, &error), OBR_OK);
}

TEST_F(PostgresBackendTest, ExistsByClassOrAnyClass) {
  auto backend = OpenOk(OBR_MODE_READWRITE);
  std::string error;
  ASSERT_EQ(backend->Save(Record("5_Group", "x"), &error), OBR_OK);
  // An empty classPath asks for the name in any class. Names are case-sensitive: "5_group" is not
  // "5_Group".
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
    // Starts as the opposite of the expected answer, so a call that leaves it unset fails.
    bool exists = !c.exists;
    ASSERT_EQ(backend->Exists(c.classPath, c.name, &exists, &error), OBR_OK);
    EXPECT_EQ(exists, c.exists);
  }
}

TEST_F(PostgresBackendTest, ForEachVisitsOneClassInByteOrderAndStopsEarly) {
  auto backend = OpenOk(OBR_MODE_READWRITE);
  std::string error;
  // A language-aware collation would put "a" before "B" and ignore the '_'.
  for (const char* name : {"a", "_x", "B", "9", "10", "aa"}) {
    // The name serves as the data too, so the listing below can tell whether each object came with
    // its own items.
    ASSERT_EQ(backend->Save(Record(name, name), &error), OBR_OK);
  }
  // "0" sorts before all the other names, so it would come first if the listing let another class
  // in.
  ASSERT_EQ(backend->Save({"SeftaLib/Other", "0", {{"Data", "other"}}}, &error),
            OBR_OK);
  // An object without items has to be visited as well, with an empty list.
  ASSERT_EQ(backend->Save({kRecordClass, "d", {}}, &error), OBR_OK);

  std::vector<std::string> names;
  ASSERT_EQ(backend->ForEach(
                kRecordClass,
                [&](const StoredObject& object) {
                  EXPECT_EQ(object.classPath, kRecordClass);
                  if (object.name == "d") {
                    EXPECT_TRUE(object.items.empty());
                  } else {
                    ExpectSameObject(object, Record(object.name, object.name));
                  }
                  names.push_back(object.name);
                  return true;
                },
                &error),
            OBR_OK)
      << error;
  // Order of the bytes: '1' (0x31), '9' (0x39), 'B' (0x42), '_' (0x5f), 'a' (0x61). "10" comes
  // before "9" because text is compared, not numbers, and "a" before "aa" as its prefix.
  EXPECT_EQ(names, (std::vector<std::string>{"10", "9", "B", "_x", "a", "aa",
                                             "d"}));

  names.clear();
  ASSERT_EQ(backend->ForEach(
                kRecordClass,
                [&](const StoredObject& object) {
                  names.push_back(object.name);
                  // The name is added before the test: after "10" the size is 1 and the listing
                  // goes on, after "9" it is 2 and it stops. Stopping early is not an error, so
                  // the status is still OBR_OK.
                  return names.size() < 2;
                },
                &error),
            OBR_OK);
  EXPECT_EQ(names, (std::vector<std::string>{"10", "9"}));
  // The stopped listing left the connection free for the next statement.
  EXPECT_EQ(backend->Save(Record("e", "e"), &error), OBR_OK) << error;
  bool exists = false;
  EXPECT_EQ(backend->Exists(kRecordClass, "e", &exists, &error), OBR_OK);
  EXPECT_TRUE(exists);
}

TEST_F(PostgresBackendTest, StoreCarriesItsVersionAndReadableRows) {
  {
    auto backend = OpenOk(OBR_MODE_READWRITE);
    std::string error;
    ASSERT_EQ(backend->Save(Record("4711_User", "the data"), &error), OBR_OK);
  }
  // Rows gives each row as one text with '|' between the columns.
  EXPECT_EQ(schema_->Rows("SELECT key, value FROM sefta_meta ORDER BY key"),
            (std::vector<std::string>{
                "application|sefta",
                "schema_version|" +
                    std::to_string(sefta::repo::kPostgresSchemaVersion)}));
  // The value column holds raw bytes; convert_from shows them as text, so the data can be read
  // with SQL alone.
  EXPECT_EQ(schema_->One("SELECT convert_from(value, 'UTF8') FROM sefta_items "
                         "WHERE class = 'SeftaLib/DBRecord' AND "
                         "name = '4711_User' AND item = 'Data'"),
            "the data");
  EXPECT_EQ(schema_->One("SELECT encode(value, 'hex') FROM sefta_items "
                         "WHERE name = '4711_User' AND item = 'Id'"),
            "6712000000000000")
      << "the id's bytes, unchanged";
}

TEST_F(PostgresBackendTest, ReadOnlyOpenLoadsRefusesWritesAndSwitches) {
  {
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
  // Emptied so that the text checked next must come from Delete and not from the refused Save.
  error.clear();
  EXPECT_EQ(backend->Delete(kRecordClass, "1_User", &error), OBR_ERR_READONLY);
  EXPECT_NE(error.find("read-only"), std::string::npos) << error;

  // Makes the same backend writable, without opening another; the save refused above now succeeds.
  ASSERT_EQ(backend->SwitchToWrite(&error), OBR_OK) << error;
  ASSERT_EQ(backend->Save(Record("1_User", "v2"), &error), OBR_OK) << error;
  // Closes the writer, so that v2 is read back by a new session.
  backend.reset();

  backend = OpenOk(OBR_MODE_READONLY);
  ASSERT_EQ(backend->Load(kRecordClass, "1_User", &loaded, &error), OBR_OK);
  ExpectSameObject(loaded, Record("1_User", "v2"));
}

TEST_F(PostgresBackendTest, OpenFailuresNameTheReason) {
  // Taken from the current version, so the case stays "newer" when that number goes up.
  const std::string kNewerVersion =
      std::to_string(sefta::repo::kPostgresSchemaVersion + 1);
  // Stores of their own for three of the failures; the fixture's schema stays empty for the first
  // two cases.
  PgSchema foreign, newer, otherProgram;
  // A table with a name the store uses but other columns, and no sefta_meta beside it.
  ASSERT_TRUE(foreign.Rows("CREATE TABLE sefta_objects(other int)").empty());
  {
    // The backend creates two valid stores here; one row of each is then changed, so that nothing
    // else can be the reason for the refusal.
    auto backend = OpenOk(OBR_MODE_READWRITE, newer.uri());
    auto other = OpenOk(OBR_MODE_READWRITE, otherProgram.uri());
  }
  ASSERT_TRUE(
      newer.Rows("UPDATE sefta_meta SET value = '" + kNewerVersion +
                 "' WHERE key = 'schema_version'")
          .empty());
  ASSERT_TRUE(otherProgram
                  .Rows("UPDATE sefta_meta SET value = 'else' WHERE key = "
                        "'application'")
                  .empty());
  // The connection itself succeeds, but its search path names a schema that does not exist. %3D is
  // the '=' inside the URI parameter.
  const std::string noSchema =
      WithUriParam(PgTestUri(), "options=-csearch_path%3Dsefta_no_such_schema");
  // A host that starts with a slash is a socket directory to libpq, so this fails without any
  // network. The password is there for the search in the loop below.
  const std::string noServer =
      "postgresql://someone:hunter2@/postgres?host=/nonexistent-sefta-dir";
  struct Case {
    std::string uri;
    uint32_t mode;
    ObrStatus status;
    std::string reason;
  } cases[] = {
      {schema_->uri(), OBR_MODE_READONLY, OBR_ERR_FORMAT, "holds no store"},
      {schema_->uri(), 3, OBR_ERR_PARAM, "mode 3"},
      {foreign.uri(), OBR_MODE_READWRITE, OBR_ERR_FORMAT, "not a sefta store"},
      {newer.uri(), OBR_MODE_READWRITE, OBR_ERR_FORMAT,
       "schema version " + kNewerVersion},
      {otherProgram.uri(), OBR_MODE_READONLY, OBR_ERR_FORMAT,
       "not a sefta store"},
      {noSchema, OBR_MODE_READWRITE, OBR_ERR_FORMAT, "no current schema"},
      {noServer, OBR_MODE_READWRITE, OBR_ERR_IO, "cannot connect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    std::string error;
    EXPECT_EQ(OpenStatus(c.uri, c.mode, &error), c.status);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // Checked for each case, though just the last URI carries this password.
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
  }
  // Covers both cases on the fixture's schema: the read-only open and the unknown mode.
  EXPECT_EQ(schema_->One("SELECT count(*) FROM pg_tables WHERE schemaname = '" +
                         schema_->name() + "'"),
            "0")
      << "a read-only open creates nothing";
  // The one table is the sefta_objects made above; a refused open must not add the missing ones
  // beside it.
  EXPECT_EQ(foreign.One("SELECT count(*) FROM pg_tables WHERE schemaname = '" +
                        foreign.name() + "'"),
            "1")
      << "another program's table is left alone";
}

TEST_F(PostgresBackendTest, PasswordsStayOutOfEveryErrorText) {
  // With trust authentication the server ignores a password, so an open
  // that gets as far as the schema check still carries one.
  const std::string withPassword =
      "postgresql://postgres:T0p-s3cret@/postgres?" +
      PgTestUri().substr(PgTestUri().find('?') + 1) +
      "&options=-csearch_path%3D" + schema_->name();
  // "%zz" is no valid percent escape, so libpq refuses the text before it tries to connect.
  const std::string badEncoding =
      "postgresql://u:T0p%zz-s3cret@/postgres?host=/nonexistent-sefta-dir";
  // Here the password is a query parameter, not a part before the '@', and has to be hidden there
  // too.
  const std::string inQuery =
      "postgresql:///postgres?host=/nonexistent-sefta-dir&password=T0p-s3cret";
  for (const std::string& uri : {withPassword, badEncoding, inQuery}) {
    SCOPED_TRACE(uri);
    std::string error;
    EXPECT_NE(OpenStatus(uri, OBR_MODE_READONLY, &error), OBR_OK);
    EXPECT_FALSE(error.empty());
    // "s3cret" is the part that all three passwords share.
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
    EXPECT_NE(error.find("***"), std::string::npos)
        << "the message shows where a password was: " << error;
  }
}

TEST_F(PostgresBackendTest, ConcurrentFirstOpensAllSucceed) {
  constexpr int kOpeners = 8;
  // A starting gate: each thread counts itself in and waits until all eight are there, so the
  // first opens run as close together as possible.
  std::atomic<int> ready{0};
  std::vector<ObrStatus> statuses(kOpeners, -1);
  std::vector<std::string> errors(kOpeners);
  std::vector<std::thread> threads;
  for (int i = 0; i < kOpeners; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kOpeners) std::this_thread::yield();
      std::unique_ptr<StorageBackend> backend;
      statuses[i] = OpenBackend(schema_->uri(), OBR_MODE_READWRITE, &backend,
                                &errors[i]);
      if (backend != nullptr) {
        // Shows that the opened store can be used. The status is not looked at here; a failed save
        // shows in the object count below.
        backend->Save(Record(std::to_string(i) + "_User", "x"), &errors[i]);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kOpeners; ++i) {
    EXPECT_EQ(statuses[i], OBR_OK) << errors[i];
  }
  // One row each for the application and the schema version, however many openers tried to create
  // the store.
  EXPECT_EQ(schema_->One("SELECT count(*) FROM sefta_meta"), "2");
  EXPECT_EQ(schema_->One("SELECT count(*) FROM sefta_objects"),
            std::to_string(kOpeners));
}

TEST_F(PostgresBackendTest, TextTheDatabaseCannotHoldIsABadParameter) {
  auto backend = OpenOk(OBR_MODE_READWRITE);
  std::string error;
  // A name that is not UTF-8, a name with a zero byte (its length, 9, is given because the literal
  // would end at the zero), and an item name with a lone 0xe9. These go to text columns; item
  // values are stored as bytes and may hold anything.
  const StoredObject refused[] = {
      Record("\xff\xfe not UTF-8", "x"),
      Record(std::string("zero\0byte", 9), "x"),
      StoredObject{kRecordClass, "1_User", {{"It\xe9m", "x"}}},
  };
  for (const StoredObject& object : refused) {
    EXPECT_EQ(backend->Save(object, &error), OBR_ERR_PARAM);
    // Class 22 of the SQLSTATE codes is "data exception". Matching two digits leaves room for
    // different codes within it.
    EXPECT_NE(error.find("SQLSTATE 22"), std::string::npos) << error;
  }
  // Nothing of the refused saves stays, and the connection is usable.
  EXPECT_EQ(schema_->One("SELECT count(*) FROM sefta_objects"), "0");
  ASSERT_EQ(backend->Save(Record("1_User", "fine"), &error), OBR_OK) << error;
}

// Savers and deleters of the same objects on backends of their own: no
// failure but "not found", every load whole, and no item left without its
// object once everything is deleted.
TEST_F(PostgresBackendTest, WritersOfOneObjectOnSeparateConnections) {
  constexpr int kWriters = 6;
  std::atomic<bool> stop{false};
  // One slot for each writer, so no lock is needed; they are read after the join. A text in a slot
  // also ends that writer's loop.
  std::vector<std::string> faults(kWriters);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::unique_ptr<StorageBackend> backend;
      std::string error;
      if (OpenBackend(schema_->uri(), OBR_MODE_READWRITE, &backend, &error) !=
          OBR_OK) {
        faults[w] = "open: " + error;
        return;
      }
      // The pattern repeats every six rounds: save 0_User, save 1_User, delete 0_User, save
      // 1_User, save 0_User, delete 1_User. Both names are thus saved and deleted by all writers
      // at once.
      for (int round = 0; !stop.load() && faults[w].empty(); ++round) {
        const std::string name = std::to_string(round % 2) + "_User";
        // Item counts differ between writers, so a mix would show.
        StoredObject object{kRecordClass, name, {}};
        // Writer w saves w + 1 items that all hold its number: writer 2 saves I0, I1 and I2, each
        // with "2".
        for (int i = 0; i <= w; ++i) {
          object.items.push_back({"I" + std::to_string(i), std::to_string(w)});
        }
        ObrStatus status = round % 3 == 2
                               ? backend->Delete(kRecordClass, name, &error)
                               : backend->Save(object, &error);
        // Another writer may have deleted the object first, so "not found" is a normal outcome
        // here.
        if (status != OBR_OK && status != OBR_ERR_NOT_FOUND) {
          faults[w] = error;
        }
        StoredObject loaded;
        status = backend->Load(kRecordClass, name, &loaded, &error);
        if (status == OBR_OK) {
          // The object may be any writer's by now; its first item says whose.
          const std::string writer =
              loaded.items.empty() ? "" : loaded.items[0].bytes;
          // The empty check comes first because std::stoi throws on an empty text. After that, "2"
          // calls for exactly three items.
          bool whole = !loaded.items.empty() &&
                       loaded.items.size() ==
                           static_cast<size_t>(std::stoi(writer) + 1);
          // The right count is not enough: one item with another writer's number also means a mix.
          for (const auto& item : loaded.items) {
            whole = whole && item.bytes == writer;
          }
          if (!whole) faults[w] = "a load saw a mixed object";
        } else if (status != OBR_ERR_NOT_FOUND) {
          faults[w] = error;
        }
      }
    });
  }
  // Lets the writers collide for two seconds before they are told to stop.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stop = true;
  for (std::thread& thread : threads) thread.join();
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(faults[w], "") << "writer " << w;

  auto backend = OpenOk(OBR_MODE_READWRITE);
  std::string error;
  for (const char* name : {"0_User", "1_User"}) {
    // The status is ignored, since the last round may already have deleted the object.
    backend->Delete(kRecordClass, name, &error);
  }
  // Item rows whose object was already gone would still be counted here.
  EXPECT_EQ(schema_->One("SELECT count(*) FROM sefta_items"), "0")
      << "a delete took the items of the save it waited for";
}

// Ends the server sessions of the backends that connected with the
// application name `application`.
void TerminateSessions(const std::string& adminUri,
                       const std::string& application) {
  // Counts the sessions that matched. Exactly one shows that the backend was connected under this
  // name and that no other session was hit.
  EXPECT_EQ(PgQueryOne(adminUri,
                       "SELECT count(pg_terminate_backend(pid)) FROM "
                       "pg_stat_activity WHERE application_name = '" +
                           application + "'"),
            "1");
}

TEST_F(PostgresBackendTest, LostConnectionIsReconnectedOnTheNextCall) {
  // Carries the schema's name, so that it marks the backend of this test.
  const std::string application = "sefta_loss_" + schema_->name();
  auto backend = OpenOk(
      OBR_MODE_READWRITE,
      WithUriParam(schema_->uri(), "application_name=" + application));
  ASSERT_NE(backend, nullptr);
  std::string error;
  ASSERT_EQ(backend->Save(Record("1_User", "v1"), &error), OBR_OK) << error;

  // Each kind of call, right after the server ended the session.
  TerminateSessions(schema_->adminUri(), application);
  ASSERT_EQ(backend->Save(Record("1_User", "v2"), &error), OBR_OK) << error;
  // Expecting one session again also shows that the save reconnected, and with the same
  // application name.
  TerminateSessions(schema_->adminUri(), application);
  StoredObject loaded;
  ASSERT_EQ(backend->Load(kRecordClass, "1_User", &loaded, &error), OBR_OK)
      << error;
  // Finding v2 shows that the save made after the first loss took effect.
  ExpectSameObject(loaded, Record("1_User", "v2"));
  TerminateSessions(schema_->adminUri(), application);
  bool exists = false;
  ASSERT_EQ(backend->Exists("", "1_User", &exists, &error), OBR_OK) << error;
  EXPECT_TRUE(exists);
  TerminateSessions(schema_->adminUri(), application);
  int visited = 0;
  ASSERT_EQ(backend->ForEach(
                kRecordClass,
                [&](const StoredObject&) {
                  ++visited;
                  return true;
                },
                &error),
            OBR_OK)
      << error;
  // The object is visited once, although the listing had to begin on a lost connection.
  EXPECT_EQ(visited, 1);
  TerminateSessions(schema_->adminUri(), application);
  // The object must be reported as deleted, not as missing, after the reconnect.
  ASSERT_EQ(backend->Delete(kRecordClass, "1_User", &error), OBR_OK) << error;
  EXPECT_EQ(schema_->One("SELECT count(*) FROM sefta_objects"), "0");
}

TEST_F(PostgresBackendTest, FailedReconnectIsAnIoErrorAndTheBackendRecovers) {
  // A role of the test's own, so that its logins can be refused without
  // touching the other tests' connections.
  const std::string role = schema_->name() + "_role";
  // CREATE ROLE returns no rows, so an empty result is what success looks like.
  ASSERT_TRUE(
      PgQueryRows(schema_->adminUri(), "CREATE ROLE " + role + " LOGIN").empty());
  {
    // This scope ends before DROP ROLE, as PostgreSQL will not drop a role that still owns
    // something.
    PgSchema owned(role);
    const std::string application = "sefta_refused_" + owned.name();
    auto backend = OpenOk(
        OBR_MODE_READWRITE,
        WithUriParam(owned.uri(),
                     "user=" + role + "&application_name=" + application));
    ASSERT_NE(backend, nullptr);
    std::string error;
    ASSERT_EQ(backend->Save(Record("1_User", "v1"), &error), OBR_OK) << error;

    // NOLOGIN stops new logins but leaves a running session alone, so the session has to be ended
    // afterwards for the reconnect to be refused.
    PgQueryRows(schema_->adminUri(), "ALTER ROLE " + role + " NOLOGIN");
    TerminateSessions(schema_->adminUri(), application);
    // The lost session makes this save reconnect, and the server turns the login down.
    EXPECT_EQ(backend->Save(Record("1_User", "v2"), &error), OBR_ERR_IO);
    EXPECT_NE(error.find("reconnecting failed"), std::string::npos) << error;
    EXPECT_NE(error.find("not permitted to log in"), std::string::npos)
        << "the message names the cause: " << error;
    StoredObject loaded;
    EXPECT_EQ(backend->Load(kRecordClass, "1_User", &loaded, &error),
              OBR_ERR_IO)
        << "still no server for the backend";

    // Nothing is reopened by the test: the same backend object has to connect again on its next
    // call.
    PgQueryRows(schema_->adminUri(), "ALTER ROLE " + role + " LOGIN");
    ASSERT_EQ(backend->Load(kRecordClass, "1_User", &loaded, &error), OBR_OK)
        << error;
    {
      SCOPED_TRACE("the failed save left nothing behind");
      ExpectSameObject(loaded, Record("1_User", "v1"));
    }
    ASSERT_EQ(backend->Save(Record("1_User", "v3"), &error), OBR_OK) << error;
    // Closes the role's session before its schema and the role are removed.
    backend.reset();
  }
  PgQueryRows(schema_->adminUri(), "DROP ROLE " + role);
}

// Passwords that libpq or the server quote, whole or in part, on each road
// a text of theirs takes: the connect, a statement, and a reconnect. With
// trust authentication the server ignores a password, so a connection with
// one still succeeds; the passwords here are chosen to be what the messages
// quote.
TEST_F(PostgresBackendTest, LibpqAndServerTextsHideThePasswordOnEveryRoad) {
  // The connection parameters of the test URI, reused below behind other user names and passwords.
  const std::string query = PgTestUri().substr(PgTestUri().find('?') + 1);
  {
    SCOPED_TRACE("connect");
    struct Case {
      std::string uri;
      // The part of the password that must not show. "w0rd" stands after the question mark, so
      // hiding just the piece before it would fail.
      const char* secret;
    } cases[] = {
        // libpq reads host "app" and port "Secret", and says so.
        {"postgresql://app:Secret/9@/postgres?host=/nonexistent-sefta-dir",
         "Secret"},
        // The password "p?w0rd-x" in the text that the message repeats.
        {"postgresql://u:p?w0rd-x@/postgres?host=/nonexistent-sefta-dir",
         "w0rd"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.uri);
      std::string error;
      EXPECT_EQ(OpenStatus(c.uri, OBR_MODE_READWRITE, &error), OBR_ERR_IO);
      EXPECT_NE(error.find("cannot connect"), std::string::npos) << error;
      EXPECT_EQ(error.find(c.secret), std::string::npos) << error;
    }
  }
  {
    SCOPED_TRACE("statement");
    // The server's "relation "sefta_items" does not exist" names the table.
    auto backend = OpenOk(OBR_MODE_READWRITE,
                          "postgresql://postgres:sefta_items@/postgres?" +
                              query + "&options=-csearch_path%3D" +
                              schema_->name());
    ASSERT_NE(backend, nullptr);
    // Dropped while the backend is open, so that its next load gets an error from the server.
    ASSERT_TRUE(schema_->Rows("DROP TABLE sefta_items").empty());
    StoredObject loaded;
    std::string error;
    EXPECT_NE(backend->Load(kRecordClass, "1_User", &loaded, &error), OBR_OK);
    // 42P01 is the SQLSTATE for an undefined table. Finding it shows that the server's error did
    // arrive, so the name missing below was hidden and not merely never sent.
    EXPECT_NE(error.find("42P01"), std::string::npos) << error;
    EXPECT_EQ(error.find("sefta_items"), std::string::npos) << error;
  }
  {
    SCOPED_TRACE("reconnect");
    // The refused login names the role, whose password is its own name.
    const std::string role = schema_->name() + "_secret";
    ASSERT_TRUE(PgQueryRows(schema_->adminUri(), "CREATE ROLE " + role +
                                                     " LOGIN")
                    .empty());
    {
      PgSchema owned(role);
      const std::string application = "sefta_masked_" + owned.name();
      // The role's name is used as user and as password, followed by the parameters that lead to
      // the schema made for it.
      auto backend = OpenOk(
          OBR_MODE_READWRITE,
          "postgresql://" + role + ":" + role + "@/postgres?" +
              owned.uri().substr(owned.uri().find('?') + 1) +
              "&application_name=" + application);
      ASSERT_NE(backend, nullptr);
      // Refuse new logins first, then end the session, so that the save below has to log in again
      // and cannot.
      PgQueryRows(schema_->adminUri(), "ALTER ROLE " + role + " NOLOGIN");
      TerminateSessions(schema_->adminUri(), application);
      std::string error;
      EXPECT_EQ(backend->Save(Record("1_User", "v1"), &error), OBR_ERR_IO);
      // The URI before the cause shows the user name, which is the role's
      // and not hidden; the server's refusal after it quotes the password.
      const size_t cause = error.find("reconnecting failed");
      ASSERT_NE(cause, std::string::npos) << error;
      // Searched from `cause` on, so that the URI quoted earlier in the message plays no part.
      EXPECT_NE(error.find("not permitted to log in", cause), std::string::npos)
          << error;
      EXPECT_EQ(error.find(role, cause), std::string::npos) << error;
      backend.reset();
    }
    PgQueryRows(schema_->adminUri(), "DROP ROLE " + role);
  }
}

// One kind of damage, with what the check must say of it at once and again after a lost
// connection.
struct StoreDamage {
  const char* what;
  const char* sql;    // run by the test on the store; null: none
  const char* fault;  // a part of the fault to report; null: no fault
  // After a lost connection: null when the check finds the same again,
  // else a part of the failure, for damage that a new connection (which
  // prepares its statements) cannot get past.
  const char* lost = nullptr;
};

// The check reports what a client can see wrong with the store, on a
// read-only backend too, finds nothing in a sound one, and reconnects once
// after a lost connection as every call does. The damage is done while the
// backend is open: a backend would not open on most of it, nor reconnect
// to a store without one of its tables.
TEST_F(PostgresBackendTest, CheckReportsWhatIsWrongWithTheStore) {
  // Just the missing table sets `lost`; after the other damages a new connection can still be
  // made, and the check must repeat its result.
  const StoreDamage cases[] = {
      {"a sound store", nullptr, nullptr},
      {"an item row without its object",
       "INSERT INTO sefta_items VALUES ('gone', 'SeftaLib/DBRecord', 0, "
       "'Data', '\\x00')",
       "1 item rows belong to no object"},
      {"another program's version table",
       "UPDATE sefta_meta SET value = 'other' WHERE key = 'application'",
       "sefta_meta names application 'other'"},
      {"a newer schema version",
       "UPDATE sefta_meta SET value = '99' WHERE key = 'schema_version'",
       "schema version '99'"},
      {"a missing table", "DROP TABLE sefta_items", "has no table sefta_items",
       "relation \"sefta_items\" does not exist"},
  };
  for (const StoreDamage& test : cases) {
    SCOPED_TRACE(test.what);
    // A schema for each case, since the damage is not undone.
    PgSchema schema;
    {
      auto writer = OpenOk(OBR_MODE_READWRITE, schema.uri());
      ASSERT_NE(writer, nullptr);
      std::string error;
      ASSERT_EQ(writer->Save(Record("1_User", "one"), &error), OBR_OK) << error;
    }
    const std::string application = "sefta_check_" + schema.name();
    // Opened while the store is still sound, and under a name by which its session can be ended.
    auto backend = OpenOk(
        OBR_MODE_READONLY,
        WithUriParam(schema.uri(), "application_name=" + application));
    ASSERT_NE(backend, nullptr);
    if (test.sql != nullptr) {
      const std::vector<std::string> rows = schema.Rows(test.sql);
      // gtest evaluates the message just on failure, so rows[0] is not read when the list is
      // empty.
      ASSERT_TRUE(rows.empty()) << rows[0];
    }
    // Check must replace what the list held; if "stale" stayed, even the sound store would fail.
    std::vector<std::string> faults = {"stale"};
    std::string error;
    // Faults in the store do not make the call fail: it returns OBR_OK and lists them.
    ASSERT_EQ(backend->Check(&faults, &error), OBR_OK) << error;
    if (test.fault == nullptr) {
      EXPECT_TRUE(faults.empty()) << faults[0];
    } else {
      // Exactly one fault, so a single damage must not be reported twice or drag others along.
      ASSERT_EQ(faults.size(), 1u);
      EXPECT_NE(faults[0].find(test.fault), std::string::npos) << faults[0];
    }
    // After the server ended the session.
    TerminateSessions(schema.adminUri(), application);
    std::vector<std::string> again;
    if (test.lost == nullptr) {
      ASSERT_EQ(backend->Check(&again, &error), OBR_OK) << error;
      // Compares the whole list, so the wording must be the same on the new connection.
      EXPECT_EQ(again, faults);
    } else {
      EXPECT_EQ(backend->Check(&again, &error), OBR_ERR_IO);
      EXPECT_NE(error.find(test.lost), std::string::npos) << error;
      // A check that could not be run reports an error and no faults.
      EXPECT_TRUE(again.empty());
    }
  }
}

}  // namespace

#endif  // SEFTA_HAVE_LIBPQ
