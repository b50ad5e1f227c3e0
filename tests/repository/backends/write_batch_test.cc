// StorageBackend::WriteBatch on each backend: every object of a batch saved
// whole or removed in one transaction, over more statements than one
// pipeline of the server carries; a reader on another connection never
// sees part of a batch; read-only backends refuse it; and on the server a
// value it refuses, and a lost connection.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "repository/backends/postgres_backend.h"
#include "repository/storage_backend.h"
#include "store/pg_test_server.h"
#include "store/temp_dir.h"

namespace {

using sefta::repo::BatchWrite;
using sefta::repo::ItemBytes;
using sefta::repo::OpenBackend;
using sefta::repo::StorageBackend;
using sefta::repo::StoredItem;
using sefta::repo::StoredObject;

constexpr const char* kRecordClass = "SeftaLib/DBRecord";

// The objects of one batch and the views WriteBatch takes of them.
class Batch {
 public:
  Batch& Save(const std::string& name, std::vector<StoredItem> items) {
    objects_.push_back({kRecordClass, name, std::move(items)});
    deleted_.push_back(false);
    return *this;
  }
  Batch& Delete(const std::string& name) {
    objects_.push_back({kRecordClass, name, {}});
    deleted_.push_back(true);
    return *this;
  }

  ObrStatus WriteTo(StorageBackend& backend, std::string* error) {
    std::vector<std::vector<ItemBytes>> views(objects_.size());
    std::vector<BatchWrite> writes;
    for (size_t i = 0; i < objects_.size(); ++i) {
      for (const StoredItem& item : objects_[i].items) {
        views[i].push_back({item.name, item.bytes});
      }
      writes.push_back({objects_[i].classPath, objects_[i].name, deleted_[i],
                        views[i].data(), views[i].size()});
    }
    return backend.WriteBatch(writes.data(), writes.size(), error);
  }

 private:
  std::vector<StoredObject> objects_;
  std::vector<bool> deleted_;
};

// "item=bytes,..." of the stored object, or "<none>".
std::string Show(StorageBackend& backend, const std::string& name) {
  StoredObject object;
  std::string error;
  ObrStatus status = backend.Load(kRecordClass, name, &object, &error);
  if (status == OBR_ERR_NOT_FOUND) return "<none>";
  EXPECT_EQ(status, OBR_OK) << error;
  std::string out;
  for (const StoredItem& item : object.items) {
    out += item.name + "=" + item.bytes + ",";
  }
  return out;
}

enum class Kind { kSqlite, kPostgres };

std::string KindName(Kind kind) {
  return kind == Kind::kSqlite ? "SQLite" : "PostgreSQL";
}

// How gtest shows the parameter.
void PrintTo(Kind kind, std::ostream* out) { *out << KindName(kind); }

class WriteBatchTest : public testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::kPostgres) {
#if SEFTA_HAVE_LIBPQ
      if (PgTestUri().empty()) GTEST_SKIP() << kPgSkipReason;
      schema_ = std::make_unique<PgSchema>();
      connectInfo_ = schema_->uri();
#endif
    } else {
      connectInfo_ = dir_.File("store.db");
    }
  }

  std::unique_ptr<StorageBackend> OpenOk(uint32_t mode = OBR_MODE_READWRITE) {
    std::unique_ptr<StorageBackend> backend;
    std::string error;
    EXPECT_EQ(OpenBackend(connectInfo_, mode, &backend, &error), OBR_OK)
        << error;
    return backend;
  }

  TempDir dir_;
#if SEFTA_HAVE_LIBPQ
  std::unique_ptr<PgSchema> schema_;
#endif
  std::string connectInfo_;
};

INSTANTIATE_TEST_SUITE_P(Backends, WriteBatchTest,
#if SEFTA_HAVE_LIBPQ
                         testing::Values(Kind::kSqlite, Kind::kPostgres),
#else
                         testing::Values(Kind::kSqlite),
#endif
                         [](const testing::TestParamInfo<Kind>& info) {
                           return KindName(info.param);
                         });

TEST_P(WriteBatchTest, SavesAndDeletesEveryObjectOfTheBatch) {
  auto backend = OpenOk();
  ASSERT_NE(backend, nullptr);
  std::string error;
  Batch before;
  before.Save("over", {{"A", "1"}, {"B", "2"}, {"C", "3"}})
      .Save("gone", {{"A", "x"}})
      .Save("kept", {{"A", "k"}});
  ASSERT_EQ(before.WriteTo(*backend, &error), OBR_OK) << error;

  // Far more statements than one pipeline of the server takes.
  Batch batch;
  batch.Save("", {{"A", "an empty name"}})
      .Delete("gone")
      .Delete("never there")
      .Save("new", {{"A", std::string("\0\x01\xff", 3)}})
      .Save("over", {{"B", "only"}})
      .Save("without items", {});
  for (int i = 0; i < 400; ++i) {
    batch.Save("n" + std::to_string(1000 + i), {{"A", "a"}, {"B", "b"}});
  }
  ASSERT_EQ(batch.WriteTo(*backend, &error), OBR_OK) << error;

  EXPECT_EQ(Show(*backend, ""), "A=an empty name,");
  EXPECT_EQ(Show(*backend, "gone"), "<none>");
  EXPECT_EQ(Show(*backend, "never there"), "<none>");
  EXPECT_EQ(Show(*backend, "new"), "A=" + std::string("\0\x01\xff", 3) + ",");
  EXPECT_EQ(Show(*backend, "over"), "B=only,") << "replaced whole";
  EXPECT_EQ(Show(*backend, "without items"), "");
  EXPECT_EQ(Show(*backend, "kept"), "A=k,");
  int listed = 0;
  ASSERT_EQ(backend->ForEach(
                kRecordClass,
                [&](const StoredObject&) {
                  ++listed;
                  return true;
                },
                &error),
            OBR_OK);
  EXPECT_EQ(listed, 405);

  Batch none;
  EXPECT_EQ(none.WriteTo(*backend, &error), OBR_OK) << "an empty batch";
  auto readOnly = OpenOk(OBR_MODE_READONLY);
  ASSERT_NE(readOnly, nullptr);
  EXPECT_EQ(batch.WriteTo(*readOnly, &error), OBR_ERR_READONLY);
}

// Batches of one version each, written while a reader on another
// connection lists the store: every listing shows every object of one
// batch, never some of one and some of another.
TEST_P(WriteBatchTest, AReaderThreadSeesABatchWholeOrNotAtAll) {
  constexpr int kObjects = 40;
  constexpr int kBatches = 30;
  auto writer = OpenOk();
  auto reader = OpenOk();
  ASSERT_NE(writer, nullptr);
  ASSERT_NE(reader, nullptr);
  std::atomic<bool> done{false};
  std::string fault;
  int mixedOrPartial = 0;
  int listings = 0;
  std::thread readerThread([&] {
    while (!done.load()) {
      std::vector<std::string> versions;
      std::string error;
      if (reader->ForEach(
              kRecordClass,
              [&](const StoredObject& object) {
                versions.push_back(object.items.at(0).bytes);
                return true;
              },
              &error) != OBR_OK) {
        fault = error;
        return;
      }
      ++listings;
      bool same = true;
      for (const std::string& version : versions) {
        same = same && version == versions.front();
      }
      if (!same || (versions.size() != 0 && versions.size() != kObjects)) {
        ++mixedOrPartial;
      }
    }
  });
  for (int version = 0; version < kBatches; ++version) {
    Batch batch;
    for (int i = 0; i < kObjects; ++i) {
      batch.Save("r" + std::to_string(i),
                 {{"V", std::to_string(version)},
                  {"Filler", std::string(2000, 'x')}});
    }
    std::string error;
    ASSERT_EQ(batch.WriteTo(*writer, &error), OBR_OK) << error;
  }
  done = true;
  readerThread.join();
  EXPECT_EQ(fault, "");
  EXPECT_EQ(mixedOrPartial, 0) << "of " << listings << " listings";
  EXPECT_GT(listings, 0);
}

#if SEFTA_HAVE_LIBPQ

// What only a server does: refuse a value, lose a session.
class ServerWriteBatchTest : public WriteBatchTest {};

INSTANTIATE_TEST_SUITE_P(Server, ServerWriteBatchTest,
                         testing::Values(Kind::kPostgres),
                         [](const testing::TestParamInfo<Kind>& info) {
                           return KindName(info.param);
                         });

// A value the server refuses, in the middle of a batch that spans several
// pipelines, leaves nothing of the batch; the connection goes on.
TEST_P(ServerWriteBatchTest, ARefusedValueLeavesNothingOfTheBatch) {
  auto backend = OpenOk();
  ASSERT_NE(backend, nullptr);
  Batch batch;
  for (int i = 0; i < 200; ++i) batch.Save("a" + std::to_string(i), {{"A", "a"}});
  batch.Save("\xff\xfe not UTF-8", {{"A", "x"}});
  for (int i = 0; i < 200; ++i) batch.Save("b" + std::to_string(i), {{"A", "b"}});
  std::string error;
  EXPECT_EQ(batch.WriteTo(*backend, &error), OBR_ERR_PARAM);
  EXPECT_NE(error.find("SQLSTATE 22"), std::string::npos) << error;
  EXPECT_EQ(schema_->One("SELECT count(*) FROM sefta_objects"), "0");
  Batch fine;
  fine.Save("a0", {{"A", "fine"}});
  ASSERT_EQ(fine.WriteTo(*backend, &error), OBR_OK) << error;
  EXPECT_EQ(Show(*backend, "a0"), "A=fine,");
}

// A batch written after the server ended the session reconnects and is
// written whole.
TEST_P(ServerWriteBatchTest, LostConnectionIsReconnectedForTheBatch) {
  const std::string application = "sefta_batch_" + schema_->name();
  connectInfo_ = WithUriParam(connectInfo_, "application_name=" + application);
  auto backend = OpenOk();
  ASSERT_NE(backend, nullptr);
  ASSERT_EQ(PgQueryOne(schema_->adminUri(),
                       "SELECT count(pg_terminate_backend(pid)) FROM "
                       "pg_stat_activity WHERE application_name = '" +
                           application + "'"),
            "1");
  Batch batch;
  for (int i = 0; i < 100; ++i) batch.Save("r" + std::to_string(i), {{"A", "a"}});
  std::string error;
  ASSERT_EQ(batch.WriteTo(*backend, &error), OBR_OK) << error;
  EXPECT_EQ(schema_->One("SELECT count(*) FROM sefta_objects"), "100");
}

#endif  // SEFTA_HAVE_LIBPQ

}  // namespace
