// SeftaOpenDb and SeftaCloseDb: argument checks, the shared database
// project, the unwinding of every failing repository step, and the handle
// registry that turns closed or foreign handles into status 6.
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

#if SEFTA_HAVE_LIBPQ
#include <libpq-fe.h>
#endif

namespace {

using sefta::base::testhooks::FailNth;
using sefta::base::testhooks::ObrInitCount;
using sefta::base::testhooks::Site;
using sefta::store::dbProject;
using sefta::store::iSefDbIsOpen;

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

// Two databases share one project; closing either closes the project and
// with it the other database, whose handle is then refused. The next open
// opens the project again.
TEST_P(DatabaseTest, ClosingOneDatabaseClosesTheSharedProject) {
  const uint32_t initCount = ObrInitCount();
  DbHandle first = Open("first.db");
  void* project = dbProject;
  // A second open does not open the project: an OBR_OpenProject failure
  // does not reach it.
  FailNth(Site::kObr, 1, "OBR_OpenProject");
  DbHandle second = Open("second.db");
  sefta::base::testhooks::DisarmAll();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(dbProject, project);

  EXPECT_EQ(SeftaCloseDb(second, 0), SEFTA_OK);
  EXPECT_EQ(dbProject, nullptr);
  EXPECT_FALSE(iSefDbIsOpen(first));
  EXPECT_EQ(ObrInitCount(), initCount)
      << "the databases closed with the project end their initialisation";
  {
    MessageCapture capture;
    const char data[] = "abc";
    EXPECT_EQ(SeftaSaveById(first, data, 3, SEFTA_KIND_USER, 1),
              SEFTA_REPOSITORY_FAILURE);
    EXPECT_TRUE(capture.Has("SeftaSaveById Invalid Database Handle", 9, 5));
    EXPECT_EQ(SeftaCloseDb(first, 0), SEFTA_REPOSITORY_FAILURE);
    EXPECT_TRUE(capture.Has("SeftaCloseDb Invalid Database Handle", 9, 5));
  }
  EXPECT_EQ(ObrInitCount(), initCount);

  FailNth(Site::kObr, 1, "OBR_OpenProject");
  MessageCapture capture;
  DbHandle again = nullptr;
  EXPECT_EQ(SeftaOpenDb(PathOf("first.db").c_str(), 1, &again),
            SEFTA_REPOSITORY_FAILURE)
      << "the project is opened again";
  EXPECT_TRUE(capture.Has("SeftaOpenDb Open Project Error <0>", 9, 5));
  EXPECT_EQ(again, nullptr);
  EXPECT_NE(Open("first.db"), nullptr);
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
  const int64_t liveObjects = sefta::base::testhooks::LiveObjectCount();
  MessageCapture capture;
  FailNth(Site::kObr, 1, failure.site);
  DbHandle db = nullptr;
  EXPECT_EQ(SeftaOpenDb(PathOf().c_str(), 1, &db), SEFTA_REPOSITORY_FAILURE);
  sefta::base::testhooks::DisarmAll();
  EXPECT_EQ(db, nullptr);
  EXPECT_EQ(dbProject, nullptr);
  EXPECT_EQ(ObrInitCount(), initCount);
  EXPECT_EQ(sefta::base::testhooks::LiveObjectCount(), liveObjects);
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
    sefta::base::testhooks::DisarmAll();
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

TEST_P(DatabaseTest, CloseRepositoryFailureStillClosesTheProject) {
  const uint32_t initCount = ObrInitCount();
  DbHandle first = Open("first.db");
  DbHandle second = Open("second.db");
  MessageCapture capture;
  FailNth(Site::kObr, 1, "OBR_CloseRepository");
  EXPECT_EQ(SeftaCloseDb(first, 0), SEFTA_REPOSITORY_FAILURE);
  EXPECT_TRUE(
      capture.Has("SeftaCloseDb OBR_CloseRepository failed <99>", 9, 5));
  EXPECT_EQ(dbProject, nullptr);
  EXPECT_FALSE(iSefDbIsOpen(first));
  EXPECT_FALSE(iSefDbIsOpen(second));
  EXPECT_EQ(ObrInitCount(), initCount);
  EXPECT_TRUE(GlobalLockIsFree());
}

TEST_P(DatabaseTest, CloseProjectFailureKeepsTheOtherDatabases) {
  DbHandle first = Open("first.db");
  DbHandle second = Open("second.db");
  void* project = dbProject;
  MessageCapture capture;
  FailNth(Site::kObr, 1, "OBR_CloseProject");
  EXPECT_EQ(SeftaCloseDb(first, 0), SEFTA_REPOSITORY_FAILURE);
  EXPECT_TRUE(capture.Has("SeftaCloseDb OBR_CloseProject failed <99>", 9, 5));
  EXPECT_EQ(dbProject, project) << "the project keeps its value";
  EXPECT_FALSE(iSefDbIsOpen(first)) << "its repository was closed";
  EXPECT_TRUE(iSefDbIsOpen(second));
  const char data[] = "still open";
  EXPECT_EQ(SeftaSaveById(second, data, sizeof data, SEFTA_KIND_GROUP, 2),
            SEFTA_OK);
  EXPECT_EQ(SeftaCloseDb(second, 0), SEFTA_OK);
  EXPECT_EQ(dbProject, nullptr);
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

// The connection texts of no backend.
class UnreadableTextTest : public StoreTest {};

// Texts of a form the library does not read: a URI of another scheme, and
// key/value words that begin with no keyword of libpq. The open answers 1
// with the reason, makes no file (the folder of the test is the current
// one, where a text taken for a path would make its file) and shows none
// of the passwords in them.
TEST_F(UnreadableTextTest, TextsOfNoFormTheLibraryReadsGiveStatus1) {
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  struct Case {
    const char* connectInfo;
    const char* reason;
  } cases[] = {
      {"mysql://bob:hunter2@localhost/app", "a URI of scheme 'mysql'"},
      {"postgresq://bob:hunter2@localhost/app", "a URI of scheme 'postgresq'"},
      {"hots=127.0.0.1 dbname=app password=hunter2",
       "'hots' is no connection keyword of libpq"},
      {"Host=127.0.0.1 password=hunter2",
       "'Host' is no connection keyword of libpq"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connectInfo);
    for (uint8_t mode : {SEFTA_OPEN_READWRITE, SEFTA_OPEN_READONLY}) {
      MessageCapture capture;
      DbHandle db = nullptr;
      EXPECT_EQ(SeftaOpenDb(c.connectInfo, mode, &db),
                SEFTA_INVALID_PARAMETER);
      EXPECT_EQ(db, nullptr);
      bool reasonGiven = false;
      for (const std::string& text : capture.texts()) {
        reasonGiven = reasonGiven ||
                      (text.starts_with("SeftaOpenDb OBR Error ") &&
                       text.find(c.reason) != std::string::npos);
        EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
      }
      EXPECT_TRUE(reasonGiven) << c.reason;
      EXPECT_EQ(dbProject, nullptr);
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()))
      << "a refused text made a file";
  std::filesystem::current_path(previous);
}

#if SEFTA_HAVE_LIBPQ

// The texts that name a server besides the URI of the test's schema: the
// same URI with its scheme in upper case, and libpq's key/value words.
class ServerTextTest : public StoreTest {
 protected:
  ServerTextTest() : StoreTest(StoreBackend::kPostgres) {}

  // The URI as key/value words, each value quoted as libpq reads it.
  static std::string AsKeyValueWords(const std::string& uri) {
    char* message = nullptr;
    PQconninfoOption* options = PQconninfoParse(uri.c_str(), &message);
    PQfreemem(message);
    std::string words;
    for (const PQconninfoOption* option = options;
         option != nullptr && option->keyword != nullptr; ++option) {
      if (option->val == nullptr) continue;
      std::string value;
      for (const char* p = option->val; *p != '\0'; ++p) {
        if (*p == '\'' || *p == '\\') value += '\\';
        value += *p;
      }
      words += std::string(words.empty() ? "" : " ") + option->keyword +
               "='" + value + "'";
    }
    PQconninfoFree(options);
    return words;
  }
};

TEST_F(ServerTextTest, KeyValueWordsAndASchemeInAnyCaseReachTheServer) {
  const std::string uri = PathOf();
  const std::string words = AsKeyValueWords(uri);
  ASSERT_FALSE(words.empty());
  ASSERT_TRUE(uri.starts_with("postgresql://"));
  const std::string upper = "POSTGRESQL://" + uri.substr(13);

  DbHandle db = nullptr;
  ASSERT_EQ(SeftaOpenDb(words.c_str(), SEFTA_OPEN_READWRITE, &db), SEFTA_OK)
      << words;
  opened_.push_back(db);
  ASSERT_EQ(SeftaSaveById(db, "words", 5, SEFTA_KIND_USER, 1), SEFTA_OK);
  EXPECT_TRUE(StoreExists()) << "the store is in the schema of the URI";
  ASSERT_EQ(SeftaCloseDb(db, 0), SEFTA_OK);

  DbHandle other = nullptr;
  ASSERT_EQ(SeftaOpenDb(upper.c_str(), SEFTA_OPEN_READONLY, &other), SEFTA_OK);
  opened_.push_back(other);
  void* data = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(SeftaTryLoadById(other, &data, &size, SEFTA_KIND_USER, 1),
            SEFTA_OK);
  EXPECT_EQ(std::string(static_cast<char*>(data), size), "words");
  SeftaFree(data, size);
}

// A server that cannot be reached is a failure (6), whatever the form, and
// the password of the text shows in no message.
TEST_F(ServerTextTest, AnUnreachableServerIs6WithoutThePassword) {
  for (const char* text :
       {"host=/nonexistent-sefta-dir dbname=postgres password=hunter2",
        "Postgres://bob:hunter2@/postgres?host=/nonexistent-sefta-dir"}) {
    SCOPED_TRACE(text);
    MessageCapture capture;
    DbHandle db = nullptr;
    EXPECT_EQ(SeftaOpenDb(text, SEFTA_OPEN_READWRITE, &db),
              SEFTA_REPOSITORY_FAILURE);
    bool named = false;
    for (const std::string& message : capture.texts()) {
      EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
      named = named || message.find("nonexistent-sefta-dir") !=
                           std::string::npos;
    }
    EXPECT_TRUE(named) << "the message names the server";
  }
}

#endif  // SEFTA_HAVE_LIBPQ

}  // namespace
