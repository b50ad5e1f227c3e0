// SeftaOpenDb and SeftaCloseDb: argument checks, the shared database
// project that closes with its last database, the unwinding of every
// failing repository step, and the handle registry that turns closed or
// foreign handles into status 6.
#include "store/database.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "repository/obr.h"
#include "base/test_hooks.h"
#include "sefta/sefta.h"
#include "store/store_fixture.h"
#include "support/lock_probe.h"
#include "support/message_capture.h"

namespace {

using sefta::testhooks::FailNth;
using sefta::testhooks::ObrInitCount;
using sefta::testhooks::Site;

class DatabaseTest : public BackendTest {};

INSTANTIATE_STORE_BACKENDS(DatabaseTest);

TEST_P(DatabaseTest, OpenCreatesTheFileAndCloseEndsEverything) {
  const uint32_t initCount = ObrInitCount();
  DbHandle db = Open();
  ASSERT_NE(db, nullptr);
  EXPECT_NE(dbProject, nullptr);
  EXPECT_TRUE(StoreExists());
  EXPECT_TRUE(GlobalLockIsFree());
  EXPECT_EQ(ObrInitCount(), initCount + 1);

  EXPECT_EQ(SeftaCloseDb(db, 0x1234), SEFTA_OK) << "reserved is not used";
  EXPECT_EQ(dbProject, nullptr);
  EXPECT_EQ(ObrInitCount(), initCount);
  EXPECT_FALSE(iSefDbIsOpen(db));
  EXPECT_TRUE(GlobalLockIsFree());
}

TEST_P(DatabaseTest, BadArgumentsAreRefusedBeforeTheRepositoryIsTouched) {
  const std::string path = PathOf();
  const uint32_t initCount = ObrInitCount();
  struct Case {
    const char* what;
    const void* connectInfo;
    uint8_t mode;
    bool withOut;
    const char* message;
  } cases[] = {
      {"null outDb", path.c_str(), 1, false, "SeftaOpenDb Invalid Parameter"},
      {"null connectInfo", nullptr, 1, true, "SeftaOpenDb Invalid Parameter"},
      {"mode 0", path.c_str(), 0, true,
       "SeftaOpenDb Not completed: error bad open database mode"},
      {"mode 3", path.c_str(), 3, true,
       "SeftaOpenDb Not completed: error bad open database mode"},
      {"mode 255", path.c_str(), 255, true,
       "SeftaOpenDb Not completed: error bad open database mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MessageCapture capture;
    DbHandle db = reinterpret_cast<DbHandle>(&capture);  // not null
    EXPECT_EQ(SeftaOpenDb(c.connectInfo, c.mode, c.withOut ? &db : nullptr),
              SEFTA_INVALID_PARAMETER);
    if (c.withOut) {
      EXPECT_EQ(db, nullptr) << "the handle is cleared";
    }
    EXPECT_TRUE(capture.Has(c.message, 9, 5)) << c.message;
    EXPECT_EQ(dbProject, nullptr);
    EXPECT_EQ(ObrInitCount(), initCount);
    EXPECT_TRUE(GlobalLockIsFree());
  }
  EXPECT_FALSE(StoreExists());

  MessageCapture capture;
  EXPECT_EQ(SeftaCloseDb(nullptr, 0), SEFTA_INVALID_PARAMETER);
  EXPECT_TRUE(capture.Has("SeftaCloseDb Invalid Parameter", 9, 5));
}

// Two databases share one project. Closing one leaves the other open and
// working; the project closes with the last of them, and the next open
// opens it again.
TEST_P(DatabaseTest, TheProjectClosesWithTheLastDatabase) {
  const uint32_t initCount = ObrInitCount();
  DbHandle first = Open("first.db");
  void* project = dbProject;
  // A second open does not open the project: an OBR_OpenProject failure
  // does not reach it.
  FailNth(Site::kObr, 1, "OBR_OpenProject");
  DbHandle second = Open("second.db");
  sefta::testhooks::DisarmAll();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(dbProject, project);

  EXPECT_EQ(SeftaCloseDb(second, 0), SEFTA_OK);
  EXPECT_EQ(dbProject, project) << "the first database is still in it";
  EXPECT_TRUE(iSefDbIsOpen(first));
  EXPECT_FALSE(iSefDbIsOpen(second));
  EXPECT_EQ(ObrInitCount(), initCount + 1);
  const char data[] = "abc";
  EXPECT_EQ(SeftaSaveById(first, data, 3, SEFTA_KIND_USER, 1), SEFTA_OK);
  {
    MessageCapture capture;
    EXPECT_EQ(SeftaSaveById(second, data, 3, SEFTA_KIND_USER, 1),
              SEFTA_REPOSITORY_FAILURE);
    EXPECT_TRUE(capture.Has("SeftaSaveById Invalid Database Handle", 9, 5));
    EXPECT_EQ(SeftaCloseDb(second, 0), SEFTA_REPOSITORY_FAILURE);
    EXPECT_TRUE(capture.Has("SeftaCloseDb Invalid Database Handle", 9, 5));
  }

  EXPECT_EQ(SeftaCloseDb(first, 0), SEFTA_OK);
  EXPECT_EQ(dbProject, nullptr);
  EXPECT_EQ(ObrInitCount(), initCount);

  FailNth(Site::kObr, 1, "OBR_OpenProject");
  MessageCapture capture;
  DbHandle again = nullptr;
  EXPECT_EQ(SeftaOpenDb(PathOf("first.db").c_str(), 1, &again),
            SEFTA_REPOSITORY_FAILURE)
      << "the project is opened again";
  EXPECT_TRUE(capture.Has("SeftaOpenDb Open Project Error <0>", 9, 5));
  EXPECT_EQ(again, nullptr);
  DbHandle reopened = Open("first.db");
  ASSERT_NE(reopened, nullptr);
  void* loaded = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(SeftaLoadById(reopened, &loaded, &size, SEFTA_KIND_USER, 1),
            SEFTA_OK);
  EXPECT_EQ(std::string(static_cast<char*>(loaded), size), "abc");
  SeftaFree(loaded, size);
}

struct OpenFailure {
  const char* site;
  const char* message;  // null: the step fails without a message
};

void PrintTo(const OpenFailure& failure, std::ostream* out) {
  *out << failure.site;
}

class OpenFailureTest
    : public StoreTest,
      public testing::WithParamInterface<std::tuple<StoreBackend, OpenFailure>> {
 protected:
  OpenFailureTest() : StoreTest(std::get<0>(GetParam())) {}
};

// Each repository step of the open fails once: status 6, the message of
// that step, no handle, the lock free, the project closed and every
// initialisation ended; the next open works.
TEST_P(OpenFailureTest, UnwindsAndLeavesNothingBehind) {
  const OpenFailure& failure = std::get<1>(GetParam());
  const uint32_t initCount = ObrInitCount();
  const int64_t liveObjects = sefta::testhooks::LiveObjectCount();
  MessageCapture capture;
  FailNth(Site::kObr, 1, failure.site);
  DbHandle db = nullptr;
  EXPECT_EQ(SeftaOpenDb(PathOf().c_str(), 1, &db), SEFTA_REPOSITORY_FAILURE);
  sefta::testhooks::DisarmAll();
  EXPECT_EQ(db, nullptr);
  EXPECT_EQ(dbProject, nullptr);
  EXPECT_EQ(ObrInitCount(), initCount);
  EXPECT_EQ(sefta::testhooks::LiveObjectCount(), liveObjects);
  EXPECT_TRUE(GlobalLockIsFree());
  if (failure.message != nullptr) {
    EXPECT_TRUE(capture.Has(failure.message, 9, 5)) << failure.message;
  } else {
    EXPECT_TRUE(capture.texts().empty());
  }

  EXPECT_NE(Open(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    EverySite, OpenFailureTest,
    testing::Combine(
        testing::ValuesIn(StoreBackends()),
        testing::Values(
        OpenFailure{"OBR_Init", "SeftaOpenDb Initialization Error <99>"},
        OpenFailure{"OBR_OpenProject", "SeftaOpenDb Open Project Error <0>"},
        OpenFailure{"OBR_CreateConnectionObjPropDb", nullptr},
        OpenFailure{"OBR_LoadLibrary",
                    "SeftaOpenDb Library Loading Failed <0>"},
        OpenFailure{"OBR_EndLoad",
                    "SeftaOpenDb End Load of Library Failed <0>"},
        OpenFailure{"OBR_OpenRepository",
                    "SeftaOpenDb Open Repository Failed <0>"})),
    [](const auto& info) {
      return std::string(std::get<1>(info.param).site) + "_" +
             StoreBackendName(std::get<0>(info.param));
    });

// A failing open while another caller's database is open leaves that
// database and the shared project alone.
TEST_P(DatabaseTest, FailedOpenKeepsAnotherCallersDatabase) {
  DbHandle db = Open();
  ASSERT_NE(db, nullptr);
  const char data[] = "kept";
  ASSERT_EQ(SeftaSaveById(db, data, 4, SEFTA_KIND_USER, 1), SEFTA_OK);
  void* project = dbProject;

  for (const char* site : {"OBR_CreateConnectionObjPropDb", "OBR_LoadLibrary",
                           "OBR_EndLoad", "OBR_OpenRepository"}) {
    SCOPED_TRACE(site);
    FailNth(Site::kObr, 1, site);
    DbHandle other = nullptr;
    EXPECT_EQ(SeftaOpenDb(PathOf("other.db").c_str(), 1, &other),
              SEFTA_REPOSITORY_FAILURE);
    sefta::testhooks::DisarmAll();
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(dbProject, project);
    EXPECT_TRUE(iSefDbIsOpen(db));

    void* loaded = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(SeftaLoadById(db, &loaded, &size, SEFTA_KIND_USER, 1), SEFTA_OK);
    EXPECT_EQ(std::string(static_cast<char*>(loaded), size), "kept");
    SeftaFree(loaded, size);
  }
}

TEST_P(DatabaseTest, OpenFailureNamesTheRepositoryReason) {
  MessageCapture capture;
  DbHandle db = nullptr;
  EXPECT_EQ(SeftaOpenDb(PathOf("missing.db").c_str(), 2, &db),
            SEFTA_REPOSITORY_FAILURE);
  EXPECT_EQ(db, nullptr);
  EXPECT_TRUE(capture.Has("SeftaOpenDb Open Repository Failed <0>", 9, 5));
  bool reasonGiven = false;
  for (const std::string& text : capture.texts()) {
    if (text.starts_with("SeftaOpenDb OBR Error ") &&
        text.find(MissingStoreReason()) != std::string::npos) {
      reasonGiven = true;
    }
  }
  EXPECT_TRUE(reasonGiven);
  EXPECT_FALSE(StoreExists("missing.db"))
      << "a read-only open creates no store";
}

// A repository that does not close: 6, and its handle is refused from then
// on. The project closes as after any close of the last database; with
// another database open it stays, and closes with that one.
TEST_P(DatabaseTest, CloseRepositoryFailureClosesTheProjectWithTheLast) {
  const uint32_t initCount = ObrInitCount();
  for (bool another : {false, true}) {
    SCOPED_TRACE(another ? "another database open" : "the only database");
    DbHandle first = Open("first.db");
    DbHandle second = another ? Open("second.db") : nullptr;
    void* project = dbProject;
    MessageCapture capture;
    FailNth(Site::kObr, 1, "OBR_CloseRepository");
    EXPECT_EQ(SeftaCloseDb(first, 0), SEFTA_REPOSITORY_FAILURE);
    sefta::testhooks::DisarmAll();
    EXPECT_TRUE(
        capture.Has("SeftaCloseDb OBR_CloseRepository failed <99>", 9, 5));
    EXPECT_FALSE(iSefDbIsOpen(first));
    EXPECT_TRUE(GlobalLockIsFree());
    if (another) {
      EXPECT_EQ(dbProject, project);
      EXPECT_TRUE(iSefDbIsOpen(second));
      const char data[] = "still open";
      EXPECT_EQ(SeftaSaveById(second, data, sizeof data, SEFTA_KIND_GROUP, 2),
                SEFTA_OK);
      EXPECT_EQ(ObrInitCount(), initCount + 1);
      EXPECT_EQ(SeftaCloseDb(second, 0), SEFTA_OK);
    }
    EXPECT_EQ(dbProject, nullptr);
    EXPECT_EQ(ObrInitCount(), initCount);
  }
}

// The project does not close with the last database: 6, the database is
// closed, and the project keeps its value; the next open opens a database
// in it without opening a project, and its close closes the project.
TEST_P(DatabaseTest, CloseProjectFailureKeepsTheProjectForTheNextOpen) {
  const uint32_t initCount = ObrInitCount();
  DbHandle first = Open("first.db");
  void* project = dbProject;
  {
    MessageCapture capture;
    FailNth(Site::kObr, 1, "OBR_CloseProject");
    EXPECT_EQ(SeftaCloseDb(first, 0), SEFTA_REPOSITORY_FAILURE);
    sefta::testhooks::DisarmAll();
    EXPECT_TRUE(
        capture.Has("SeftaCloseDb OBR_CloseProject failed <99>", 9, 5));
  }
  EXPECT_EQ(dbProject, project) << "the project keeps its value";
  EXPECT_FALSE(iSefDbIsOpen(first)) << "its repository was closed";
  EXPECT_EQ(ObrInitCount(), initCount);

  FailNth(Site::kObr, 1, "OBR_OpenProject");
  DbHandle second = Open("second.db");
  sefta::testhooks::DisarmAll();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(dbProject, project);
  const char data[] = "in the kept project";
  EXPECT_EQ(SeftaSaveById(second, data, sizeof data, SEFTA_KIND_GROUP, 2),
            SEFTA_OK);
  EXPECT_EQ(SeftaCloseDb(second, 0), SEFTA_OK);
  EXPECT_EQ(dbProject, nullptr);
  EXPECT_EQ(ObrInitCount(), initCount);
}

// Every database function refuses a handle that was never opened and one
// that was closed: status 6, a message naming the function, no crash, the
// lock free. A collection handed to SeftaDeleteImpById stays the caller's.
TEST_P(DatabaseTest, ForeignAndClosedHandlesGiveStatus6) {
  DbHandle closed = Open("closed.db");
  ASSERT_EQ(SeftaCloseDb(closed, 0), SEFTA_OK);
  int notADatabase = 0;
  DbHandle foreign = reinterpret_cast<DbHandle>(&notADatabase);

  for (DbHandle db : {closed, foreign}) {
    SCOPED_TRACE(db == closed ? "closed handle" : "foreign handle");
    ImpHandle collection = MakeCollection(1);
    ASSERT_NE(collection, nullptr);
    const char data[] = "data";
    void* buffer = nullptr;
    uint32_t size = 0;
    struct Call {
      const char* function;
      std::function<SeftaStatus()> call;
    } calls[] = {
        {"SeftaCloseDb", [&] { return SeftaCloseDb(db, 0); }},
        {"SeftaSaveById",
         [&] { return SeftaSaveById(db, data, 4, SEFTA_KIND_USER, 1); }},
        {"SeftaLoadById",
         [&] { return SeftaLoadById(db, &buffer, &size, SEFTA_KIND_USER, 1); }},
        {"SeftaDeleteById",
         [&] {
           return SeftaDeleteById(db, nullptr, 0, SEFTA_KIND_USER, 1, 0);
         }},
        {"SeftaSaveImpById",
         [&] { return SeftaSaveImpById(db, collection, SEFTA_KIND_USER, 1); }},
        {"SeftaLoadImpById",
         [&] {
           ImpHandle loaded = nullptr;
           return SeftaLoadImpById(db, &loaded, SEFTA_KIND_USER, 1);
         }},
        {"SeftaDeleteImpById",
         [&] {
           return SeftaDeleteImpById(db, &collection, 1, SEFTA_KIND_USER, 0);
         }},
        {"SeftaLoadObject",
         [&] {
           void* object = nullptr;
           return SeftaLoadObject(db, &object);
         }},
        {"SeftaSaveObject",
         [&] {
           void* object = nullptr;
           OBR_InitObjectHandle(&object);
           SeftaStatus status = SeftaSaveObject(db, object);
           OBR_FreeObjectHandle(&object);
           return status;
         }},
        {"SeftaDeleteObject",
         [&] {
           void* object = nullptr;
           OBR_InitObjectHandle(&object);
           return SeftaDeleteObject(db, object, 0);  // ends the handle
         }},
    };
    for (const Call& c : calls) {
      SCOPED_TRACE(c.function);
      MessageCapture capture;
      EXPECT_EQ(c.call(), SEFTA_REPOSITORY_FAILURE);
      EXPECT_TRUE(capture.Has(
          std::string(c.function) + " Invalid Database Handle", 9, 5));
      EXPECT_TRUE(GlobalLockIsFree());
    }
    ASSERT_NE(collection, nullptr) << "the collection is untouched";
    uint32_t count = 0;
    EXPECT_EQ(SeftaGetNumOfProp(collection, &count), SEFTA_OK);
    EXPECT_EQ(count, 6u);
    SeftaImpDeleteImpHandle(collection);
  }
}

// What only an SQLite file can be: the names SQLite reads as no file, and
// a file whose schema holds more than the store's tables.
class SqliteDatabaseTest : public StoreTest {};

// A text that names no lasting database is the caller's bad input: status
// 1, with the reason, before anything is created; its saves would have
// answered 0 and been gone at close.
TEST_F(SqliteDatabaseTest, TextsThatNameNoLastingDatabaseGiveStatus1) {
  const uint32_t initCount = ObrInitCount();
  const std::string uri = "file:" + PathOf("uri.db");
  const std::string memoryUri = uri + "?mode=memory";
  struct Case {
    std::string connectInfo;
    const char* reason;
  } cases[] = {
      {"", "empty"},
      {":memory:", "in-memory"},
      {memoryUri, "URI file name"},
      {uri, "URI file name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connectInfo);
    for (uint8_t mode : {1, 2}) {
      MessageCapture capture;
      DbHandle db = nullptr;
      EXPECT_EQ(SeftaOpenDb(c.connectInfo.c_str(), mode, &db),
                SEFTA_INVALID_PARAMETER);
      EXPECT_EQ(db, nullptr);
      EXPECT_TRUE(capture.Has("SeftaOpenDb Open Repository Failed <0>", 9, 5));
      bool reasonGiven = false;
      for (const std::string& text : capture.texts()) {
        reasonGiven = reasonGiven ||
                      (text.starts_with("SeftaOpenDb OBR Error ") &&
                       text.find(c.reason) != std::string::npos);
      }
      EXPECT_TRUE(reasonGiven) << c.reason;
      EXPECT_EQ(dbProject, nullptr);
      EXPECT_EQ(ObrInitCount(), initCount);
      EXPECT_TRUE(GlobalLockIsFree());
    }
  }
  EXPECT_FALSE(StoreExists("uri.db"));
}

// A trigger in the file would keep the old value while saves answer 0.
TEST_F(SqliteDatabaseTest, FileWithSchemaObjectsOfItsOwnIsNotOpened) {
  DbHandle db = Open();
  ASSERT_NE(db, nullptr);
  const char data[] = "first";
  ASSERT_EQ(SeftaSaveById(db, data, 5, SEFTA_KIND_USER, 1), SEFTA_OK);
  ASSERT_EQ(SeftaCloseDb(db, 0), SEFTA_OK);
  const std::vector<std::string> before = StoredItems("1_User");
  ASSERT_TRUE(QueryRows(PathOf(),
                        "CREATE TRIGGER keep_old AFTER UPDATE ON items BEGIN "
                        "UPDATE items SET value = OLD.value WHERE name = "
                        "NEW.name AND class = NEW.class AND seq = NEW.seq; END")
                  .empty());

  for (uint8_t mode : {1, 2}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    MessageCapture capture;
    DbHandle refused = nullptr;
    EXPECT_EQ(SeftaOpenDb(PathOf().c_str(), mode, &refused),
              SEFTA_REPOSITORY_FAILURE);
    EXPECT_EQ(refused, nullptr);
    bool reasonGiven = false;
    for (const std::string& text : capture.texts()) {
      reasonGiven = reasonGiven ||
                    (text.starts_with("SeftaOpenDb OBR Error ") &&
                     text.find("trigger 'keep_old'") != std::string::npos);
    }
    EXPECT_TRUE(reasonGiven);
  }
  EXPECT_EQ(StoredItems("1_User"), before);
  EXPECT_EQ(QueryOne(PathOf(), "SELECT count(*) FROM sqlite_master WHERE "
                               "name = 'keep_old'"),
            "1")
      << "the refused file is left as it is";
}

}  // namespace
