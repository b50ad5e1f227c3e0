// The fixture of the database tests: database files in a folder of the
// test's own, every database closed and every test hook disarmed at the
// end, and the global lock checked free.
#ifndef SEFTA_TESTS_STORE_STORE_FIXTURE_H_
#define SEFTA_TESTS_STORE_STORE_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/test_hooks.h"
#include "sefta/sefta.h"
#include "store/database.h"
#include "store/temp_dir.h"
#include "support/lock_probe.h"

class StoreTest : public testing::Test {
 protected:
  void TearDown() override {
    sefta::testhooks::DisarmAll();
    for (DbHandle db : opened_) {
      if (iSefDbIsOpen(db)) SeftaCloseDb(db, 0);
    }
    EXPECT_EQ(dbProject, nullptr) << "closing left the database project open";
    EXPECT_TRUE(GlobalLockIsFree());
  }

  std::string PathOf(const std::string& file = "store.db") const {
    return dir_.File(file);
  }

  // Opens a database of the test folder; null (and a test failure) when it
  // does not open.
  DbHandle Open(const std::string& file = "store.db", uint8_t mode = 1) {
    DbHandle db = nullptr;
    const std::string path = PathOf(file);
    SeftaStatus status = SeftaOpenDb(path.c_str(), mode, &db);
    EXPECT_EQ(status, SEFTA_OK) << "opening " << path;
    if (db != nullptr) opened_.push_back(db);
    return db;
  }

  TempDir dir_;
  std::vector<DbHandle> opened_;
};

// A collection of a few properties and resources, different per seed. The
// caller deletes it.
inline ImpHandle MakeCollection(int seed) {
  ImpHandle collection = SeftaImpCreateImpHandle();
  EXPECT_NE(collection, nullptr);
  if (collection == nullptr) return nullptr;
  for (int i = 0; i < 3; ++i) {
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_I4;
    value.lVal = seed * 100 + i;
    std::string name = "Prop" + std::to_string(seed) + "_" + std::to_string(i);
    EXPECT_EQ(SeftaAddProperty(collection, seed * 10 + i, name.c_str(), &value,
                               SEFTA_ADD_EXCLUSIVE | SEFTA_SEARCH_BY_NAME),
              SEFTA_OK);
    std::string resource =
        "Res" + std::to_string(seed) + "_" + std::to_string(i);
    EXPECT_EQ(SeftaAddResEx(collection, seed * 10 + i, resource.c_str(), "WS1",
                            "C:\\Folder", static_cast<uint32_t>(i),
                            SEFTA_ADD_EXCLUSIVE | SEFTA_SEARCH_BY_NAME),
              SEFTA_OK);
  }
  return collection;
}

// The serialized bytes of a collection.
inline std::string SerializedBytes(ImpHandle collection) {
  void* buffer = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(SeftaSerialize(collection, &buffer, &size), SEFTA_OK);
  std::string bytes(static_cast<const char*>(buffer), size);
  SeftaFree(buffer, size);
  return bytes;
}

#endif  // SEFTA_TESTS_STORE_STORE_FIXTURE_H_
