// SqliteBackend's checksums: every object row holds the checksum of its
// items, which every load and listing checks, and a file of schema version
// 1 (without them) is read as it is while read-only and upgraded once by
// the first read-write opens, however many come at once.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "repository/backends/sqlite_backend.h"
#include "repository/storage_backend.h"
#include "repository/stored_checksum.h"
#include "store/file_query.h"
#include "store/temp_dir.h"

namespace {

using sefta::repo::ChecksumOfItems;
using sefta::repo::ItemBytes;
using sefta::repo::OpenBackend;
using sefta::repo::StorageBackend;
using sefta::repo::StoredObject;

constexpr const char* kClass = "SeftaLib/DBRecord";

// The file that the first read-write open of version 1 made, with two
// objects (one without items) as that version saved them.
constexpr const char* kVersion1File =
    "CREATE TABLE objects( name TEXT NOT NULL, class TEXT NOT NULL,"
    " PRIMARY KEY(name, class)) WITHOUT ROWID;"
    "CREATE TABLE items( name TEXT NOT NULL, class TEXT NOT NULL,"
    " seq INTEGER NOT NULL, item TEXT NOT NULL, value BLOB NOT NULL,"
    " PRIMARY KEY(name, class, seq)) WITHOUT ROWID;"
    "PRAGMA user_version = 1;"
    "PRAGMA application_id = 1397048916;"
    "INSERT INTO objects VALUES('1_User', 'SeftaLib/DBRecord');"
    "INSERT INTO objects VALUES('empty', 'SeftaLib/DBRecord');"
    "INSERT INTO items VALUES('1_User', 'SeftaLib/DBRecord', 0, 'Id',"
    " x'0100000000000000');"
    "INSERT INTO items VALUES('1_User', 'SeftaLib/DBRecord', 1, 'Type', x'01');"
    "INSERT INTO items VALUES('1_User', 'SeftaLib/DBRecord', 2, 'Data',"
    " x'00020300000061626300000000');";

// The same items, byte for byte and in the same order, as kVersion1File gives '1_User'; the
// upgrade test compares the checksums of the two, so a change to one needs the same change to the
// other. Values with zero bytes carry an explicit length, since a plain literal would end at its
// first zero: Data would be empty instead of 13 bytes long.
const std::vector<ItemBytes> kUserItems = {
    {"Id", std::string_view("\x01\0\0\0\0\0\0\0", 8)},
    {"Type", "\x01"},
    {"Data", std::string_view("\x00\x02\x03\0\0\0abc\0\0\0\0", 13)}};

// One sqlite3_exec call runs the whole script, and a failing statement is only recorded, so the
// close below still happens. A failed open returns from this helper alone: the calling test goes
// on.
void MakeVersion1File(const std::string& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, kVersion1File, nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// The checksum as decimal text, the form in which the queries hand back the column. An empty list
// is valid and gives the checksum of an object without items.
std::string ChecksumText(const std::vector<ItemBytes>& items) {
  return std::to_string(ChecksumOfItems(items.data(), items.size()));
}

class SqliteChecksumTest : public testing::Test {
 protected:
  // ASSERT_EQ needs a function that returns void, so a failed open is recorded here and the test
  // continues with whatever the open left in `backend`.
  std::unique_ptr<StorageBackend> OpenOk(uint32_t mode) {
    std::unique_ptr<StorageBackend> backend;
    std::string error;
    EXPECT_EQ(OpenBackend(path_, mode, &backend, &error), OBR_OK) << error;
    return backend;
  }

  // What a load, a load of the items and a listing say of `name`: "ok", or
  // the status and the error (the listing's damage).
  std::vector<std::string> Loads(StorageBackend& backend,
                                 const std::string& name) {
    std::vector<std::string> seen;
    std::string error;
    StoredObject object;
    ObrStatus status = backend.Load(kClass, name, &object, &error);
    // The status number comes first, then the error, which lets a test match both at once, as in
    // "7 load of '1_User'".
    seen.push_back(status == OBR_OK ? "ok"
                                    : std::to_string(status) + " " + error);
    size_t handed = 0;
    status = backend.LoadItems(
        kClass, name,
        [&handed](std::string_view, std::string_view) {
          ++handed;
          return OBR_OK;
        },
        &error);
    seen.push_back(status == OBR_OK ? "ok"
                                    : std::to_string(status) + " " + error);
    // Damage to one object must not fail the listing: the call itself has to return OBR_OK, and
    // the fault arrives in that object's `damage`. An object that is not listed adds no entry, so
    // fewer than three entries mean it was missing.
    EXPECT_EQ(backend.ForEach(
                  kClass,
                  [&](const StoredObject& listed) {
                    if (listed.name == name) {
                      seen.push_back(listed.damage.empty() ? "ok"
                                                           : listed.damage);
                    }
                    return true;
                  },
                  &error),
              OBR_OK);
    return seen;
  }

  // Declared before path_, whose initializer uses it; members are initialized in order of
  // declaration. A test's backends are locals of its body, so they are gone before this folder is.
  TempDir dir_;
  const std::string path_ = dir_.File("store.db");
};

TEST_F(SqliteChecksumTest, EveryLoadAndListingChecksTheItems) {
  auto backend = OpenOk(OBR_MODE_READWRITE);
  std::string error;
  ASSERT_EQ(backend->SaveItems(kClass, "1_User", kUserItems.data(),
                               kUserItems.size(), &error),
            OBR_OK);
  // A second object makes the listing hand over more than the one asked for; Loads keeps only the
  // entries with the wanted name.
  ASSERT_EQ(backend->SaveItems(kClass, "2_User", kUserItems.data(),
                               kUserItems.size(), &error),
            OBR_OK);
  EXPECT_EQ(QueryOne(path_, "SELECT checksum FROM objects WHERE name = "
                            "'1_User'"),
            ChecksumText(kUserItems));
  EXPECT_EQ(Loads(*backend, "1_User"),
            (std::vector<std::string>{"ok", "ok", "ok"}));

  // Each statement touches '1_User' alone and leaves the rest of the object plausible. The changed
  // byte turns 63 into 64 and keeps the length at 13; the lost row leaves seq 0 and 2; the renamed
  // item keeps its value, so the checksum has to cover names too.
  const struct {
    const char* what;
    const char* sql;
    const char* fault;
  } damages[] = {
      {"a changed byte",
       "UPDATE items SET value = x'00020300000061626400000000' WHERE name = "
       "'1_User' AND item = 'Data'",
       "do not match the checksum"},
      {"a lost row", "DELETE FROM items WHERE name = '1_User' AND seq = 1",
       "do not match the checksum"},
      {"a renamed item", "UPDATE items SET item = 'Kind' WHERE name = "
       "'1_User' AND seq = 1",
       "do not match the checksum"},
      {"no checksum",
       "UPDATE objects SET checksum = NULL WHERE name = '1_User'",
       "carries no checksum"},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.what);
    // Starts each round from an intact object, so that one damage cannot hide behind the one
    // before it.
    ASSERT_EQ(backend->SaveItems(kClass, "1_User", kUserItems.data(),
                                 kUserItems.size(), &error),
              OBR_OK);
    // The change goes in through the file's path while `backend` stays open, so the loads below
    // must notice what another connection wrote.
    ASSERT_EQ(QueryRows(path_, damage.sql), std::vector<std::string>{});
    const std::vector<std::string> seen = Loads(*backend, "1_User");
    // Guards seen[0] below and shows that a damaged object is still listed.
    ASSERT_EQ(seen.size(), 3u);
    for (const std::string& line : seen) {
      EXPECT_NE(line.find(damage.fault), std::string::npos) << line;
    }
    // rfind with position 0 matches only at the start of the text. The listing's entry has no
    // status number, so the loop above looks only for the words that all three share.
    EXPECT_EQ(seen[0].rfind("7 load of '1_User'", 0), 0u) << seen[0];
  }
  ASSERT_EQ(backend->SaveItems(kClass, "1_User", kUserItems.data(),
                               kUserItems.size(), &error),
            OBR_OK);
  EXPECT_EQ(Loads(*backend, "1_User"),
            (std::vector<std::string>{"ok", "ok", "ok"}))
      << "a save writes the object whole, its checksum with it";
}

TEST_F(SqliteChecksumTest, AVersion1FileIsReadAsItIsWhileReadOnly) {
  MakeVersion1File(path_);
  // One byte replaces the 13 of Data. Without a checksum this cannot be told from a proper value,
  // so the loads below still say "ok".
  ASSERT_EQ(QueryRows(path_, "UPDATE items SET value = x'00' WHERE item = "
                             "'Data'"),
            std::vector<std::string>{});
  auto backend = OpenOk(OBR_MODE_READONLY);
  EXPECT_EQ(Loads(*backend, "1_User"),
            (std::vector<std::string>{"ok", "ok", "ok"}))
      << "no checksum to verify against";
  std::vector<std::string> faults;
  std::string error;
  // The check succeeds as a call and reports the old version as its single fault; the altered
  // value adds none.
  ASSERT_EQ(backend->Check(&faults, &error), OBR_OK);
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(faults[0].find("has schema version 1, whose objects carry no "
                           "checksums"),
            std::string::npos);
  backend.reset();
  EXPECT_EQ(QueryOne(path_, "PRAGMA user_version"), "1");
}

TEST_F(SqliteChecksumTest, ConcurrentWritableOpensUpgradeAVersion1FileOnce) {
  MakeVersion1File(path_);
  constexpr int kOpeners = 6;
  // All three vectors get their full size before a thread starts. Each thread then writes only its
  // own element, which needs no lock as long as nothing resizes them.
  std::vector<std::unique_ptr<StorageBackend>> backends(kOpeners);
  std::vector<ObrStatus> statuses(kOpeners, -1);
  std::vector<std::string> errors(kOpeners);
  {
    std::vector<std::thread> openers;
    for (int i = 0; i < kOpeners; ++i) {
      // `i` is captured by copy because the loop changes it while the threads run. They only store
      // results; the expectations wait until after the joins.
      openers.emplace_back([&, i] {
        statuses[i] =
            OpenBackend(path_, OBR_MODE_READWRITE, &backends[i], &errors[i]);
      });
    }
    for (std::thread& opener : openers) opener.join();
  }
  for (int i = 0; i < kOpeners; ++i) {
    EXPECT_EQ(statuses[i], OBR_OK) << errors[i];
  }
  EXPECT_EQ(QueryOne(path_, "PRAGMA user_version"),
            std::to_string(sefta::repo::kSqliteSchemaVersion));
  // Rows come back as columns joined by '|'. The object without items must get a checksum as well,
  // not a NULL, which a load would report as carrying none.
  EXPECT_EQ(QueryRows(path_,
                      "SELECT name, checksum FROM objects ORDER BY name"),
            (std::vector<std::string>{"1_User|" + ChecksumText(kUserItems),
                                      "empty|" + ChecksumText({})}));
  // Compares the stored text exactly, so the place of the checksum column, before the key, counts
  // as well as its presence.
  EXPECT_EQ(QueryOne(path_, "SELECT sql FROM sqlite_master WHERE name = "
                            "'objects'"),
            "CREATE TABLE objects( name TEXT NOT NULL, class TEXT NOT NULL, "
            "checksum INTEGER, PRIMARY KEY(name, class)) WITHOUT ROWID")
      << "the table a new file gets";
  for (auto& backend : backends) {
    // A failed open is already recorded above; skipping it lets the other connections still be
    // checked.
    if (backend != nullptr) {
      EXPECT_EQ(Loads(*backend, "1_User"),
                (std::vector<std::string>{"ok", "ok", "ok"}));
    }
  }
}

// A version 1 file that an open refuses is refused before the upgrade
// writes anything; a read-only open of one never writes either.
TEST_F(SqliteChecksumTest, AVersion1FileThatIsRefusedIsLeftAsItIs) {
  MakeVersion1File(path_);
  // The foreign index is what makes both opens refuse the file, and the error has to name it.
  ASSERT_EQ(QueryRows(path_, "CREATE INDEX mine ON items(value)"),
            std::vector<std::string>{});
  const std::string before = QueryOne(path_, "SELECT sql FROM sqlite_master "
                                              "WHERE name = 'objects'");
  // Read-write goes first, since that is the mode that would upgrade the file; both modes meet the
  // same file, and the checks after the loop cover the two together.
  for (uint32_t mode : {OBR_MODE_READWRITE, OBR_MODE_READONLY}) {
    std::unique_ptr<StorageBackend> backend;
    std::string error;
    EXPECT_EQ(OpenBackend(path_, mode, &backend, &error), OBR_ERR_FORMAT);
    EXPECT_NE(error.find("index 'mine'"), std::string::npos) << error;
  }
  EXPECT_EQ(QueryOne(path_, "PRAGMA user_version"), "1");
  EXPECT_EQ(QueryOne(path_, "SELECT sql FROM sqlite_master WHERE name = "
                            "'objects'"),
            before);
}

}  // namespace
