// A failover of the store's server on this machine: a primary and its
// synchronous streaming standby (tools/pg-test-server.sh start, standby), a
// handle opened with both hosts and target_session_attrs=read-write, the
// primary killed in the middle of a save loop and the standby promoted.
// How an operator sets this up is in docs/postgresql.md, "Failover".
//
// A test of its own in ctest with the label "failover" (tests/CMakeLists.txt),
// which CI runs and times in a section of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "sefta/sefta.h"
#include "store/pg_private_server.h"
#include "store/pg_test_server.h"
#include "store/store_fixture.h"
#include "store/versioned_payload.h"
#include "support/message_capture.h"

#if SEFTA_HAVE_LIBPQ

namespace {

class PgFailoverTest : public StoreTest {
 protected:
  void SetUp() override {
    if (PgTestUri().empty()) GTEST_SKIP() << kPgSkipReason;
  }

  // A connection text with both servers' sockets, the primary first.
  static std::string BothHosts(const PrivateServer& primary,
                               const PrivateServer& standby,
                               const std::string& more) {
    const std::string port = PgUriParam(primary.uri(), "port");
    return "postgresql://postgres@/postgres?host=" + primary.dir() + "," +
           standby.dir() + "&port=" + port + "," + port + more;
  }

  static SeftaStatus Save(DbHandle db, int64_t id, uint64_t version) {
    const std::string payload = MakePayload(id, 1, version, version % 3000);
    return SeftaSaveById(db, payload.data(),
                         static_cast<uint32_t>(payload.size()), SEFTA_KIND_USER,
                         id);
  }

  // The version of record `id` as a handle of its own on `uri` reads it; 0
  // when it does not load whole.
  static uint64_t StoredVersion(const std::string& uri, int64_t id) {
    DbHandle db = nullptr;
    if (SeftaOpenDb(uri.c_str(), 2, &db) != SEFTA_OK) return 0;
    void* buffer = nullptr;
    uint32_t size = 0;
    PayloadHeader header{};
    if (SeftaLoadById(db, &buffer, &size, SEFTA_KIND_USER, id) == SEFTA_OK) {
      if (!CheckPayload(static_cast<const char*>(buffer), size, id, &header)) {
        header.version = 0;
      }
      SeftaFree(buffer, size);
    }
    SeftaCloseDb(db, 0);
    return header.version;
  }
};

bool Names(const MessageCapture& capture, const std::string& part) {
  for (const std::string& text : capture.texts()) {
    if (text.find(part) != std::string::npos) return true;
  }
  return false;
}

constexpr int64_t kRecords = 16;
// Saves that must succeed before the primary goes, and after the promotion.
constexpr int kSavesBefore = 100;
constexpr int kSavesAfter = 100;

// One handle saves records in a loop while the primary is killed (pg_ctl
// stop -m immediate), the standby stays read-only for a moment and is then
// promoted. Saves fail (6, naming the connection) only between the kill and
// the promotion; the same handle then saves on the promoted server; and
// every save that gave 0 is there with its version, or with the version of
// a later save that failed while its commit was in doubt.
TEST_F(PgFailoverTest, NoAcknowledgedSaveIsLostAcrossAFailover) {
  PrivateServer primary;
  ASSERT_FALSE(primary.uri().empty()) << "the primary did not start";
  PrivateServer standby(&primary);
  ASSERT_FALSE(standby.uri().empty()) << "the standby did not start";
  ASSERT_EQ(
      PgQueryOne(primary.uri(), "SELECT sync_state FROM pg_stat_replication"),
      "sync");
  const std::string uri =
      BothHosts(primary, standby, "&target_session_attrs=read-write");
  DbHandle db = nullptr;
  ASSERT_EQ(SeftaOpenDb(uri.c_str(), 1, &db), SEFTA_OK);
  opened_.push_back(db);

  // 0 before the kill, 1 from the kill, 2 once the standby is a primary.
  std::atomic<int> phase{0};
  std::atomic<int> ackedBefore{0};
  std::atomic<bool> killed{false};
  std::atomic<bool> promoted{false};
  std::thread failover([&] {
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ackedBefore.load() < kSavesBefore &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    phase = 1;
    killed = primary.Kill();
    // Long enough for saves to meet the standby while it is read-only.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    promoted = standby.Promote();
    // pg_ctl returns when the control file says so; new sessions take
    // writes once recovery has ended in the server's memory too.
    const auto wait =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (PgQueryOne(standby.uri(), "SELECT pg_is_in_recovery()") != "f" &&
           std::chrono::steady_clock::now() < wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    phase = 2;
  });

  std::map<int64_t, uint64_t> acked;  // the last version whose save gave 0
  // Versions whose save failed after the last one that gave 0.
  std::map<int64_t, std::set<uint64_t>> inDoubt;
  int failed[3] = {0, 0, 0};
  int savesAfter = 0;
  MessageCapture capture;
  std::chrono::steady_clock::time_point promotedAt{};
  for (uint64_t version = 1;; ++version) {
    const int now = phase.load();
    if (now == 2) {
      if (promotedAt == std::chrono::steady_clock::time_point{}) {
        promotedAt = std::chrono::steady_clock::now();
      }
      if (savesAfter >= kSavesAfter ||
          std::chrono::steady_clock::now() - promotedAt >
              std::chrono::seconds(20)) {
        break;
      }
    }
    const int64_t id = static_cast<int64_t>(version % kRecords);
    capture.Clear();
    const SeftaStatus status = Save(db, id, version);
    if (status == SEFTA_OK) {
      acked[id] = version;
      inDoubt[id].clear();
      if (now == 0) ++ackedBefore;
      if (now == 2) ++savesAfter;
      continue;
    }
    ++failed[now];
    inDoubt[id].insert(version);
    EXPECT_EQ(status, SEFTA_REPOSITORY_FAILURE);
    EXPECT_TRUE(Names(capture, "connection"))
        << "save " << version << ": "
        << testing::PrintToString(capture.texts());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  failover.join();
  ASSERT_TRUE(killed.load()) << "pg_ctl stop -m immediate failed";
  ASSERT_TRUE(promoted.load()) << "pg_ctl promote failed";
  EXPECT_GE(ackedBefore.load(), kSavesBefore);
  EXPECT_EQ(failed[0], 0) << "saves failed before the primary went";
  EXPECT_GT(failed[1], 0) << "no save met the failover";
  EXPECT_EQ(failed[2], 0) << "saves failed after the promotion";
  EXPECT_GE(savesAfter, kSavesAfter)
      << "the handle did not go on on the promoted server";
  EXPECT_EQ(SeftaCloseDb(db, 0), SEFTA_OK);

  // What the promoted server holds, through a handle of its own on it alone.
  for (int64_t id = 0; id < kRecords; ++id) {
    SCOPED_TRACE("record " + std::to_string(id));
    ASSERT_EQ(acked.count(id), 1u);
    const uint64_t stored = StoredVersion(standby.uri(), id);
    EXPECT_TRUE(stored == acked[id] || inDoubt[id].count(stored) == 1)
        << "holds version " << stored << " (0: not whole), the last save "
        << "that gave 0 wrote " << acked[id];
  }
  EXPECT_EQ(PgQueryOne(standby.uri(),
                       "SELECT count(*) FROM sefta_items i WHERE NOT EXISTS "
                       "(SELECT 1 FROM sefta_objects o WHERE o.class = i.class "
                       "AND o.name = i.name)"),
            "0")
      << "no item outlived its object";
  std::printf(
      "saves: %d before the kill, %d failed during the failover, "
      "%d after the promotion\n",
      ackedBefore.load(), failed[1] + failed[2], savesAfter);
}

// Without target_session_attrs, a handle whose primary went away reconnects
// to the standby, where saves fail as read-only (6). When the primary comes
// back in place instead of a promotion, the next save connects again, from
// the first host, and is stored on the primary: the handle does not stay on
// the standby.
TEST_F(PgFailoverTest, AHandleLeftOnTheStandbyGoesBackToThePrimary) {
  PrivateServer primary;
  ASSERT_FALSE(primary.uri().empty()) << "the primary did not start";
  PrivateServer standby(&primary);
  ASSERT_FALSE(standby.uri().empty()) << "the standby did not start";
  DbHandle db = nullptr;
  ASSERT_EQ(SeftaOpenDb(BothHosts(primary, standby, "").c_str(), 1, &db),
            SEFTA_OK);
  opened_.push_back(db);
  ASSERT_EQ(Save(db, 1, 1), SEFTA_OK);

  ASSERT_TRUE(primary.Kill());
  MessageCapture capture;
  EXPECT_EQ(Save(db, 1, 2), SEFTA_REPOSITORY_FAILURE);
  EXPECT_TRUE(Names(capture, "read-only transaction"))
      << testing::PrintToString(capture.texts());
  // The handle reads from the standby meanwhile.
  void* buffer = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(SeftaLoadById(db, &buffer, &size, SEFTA_KIND_USER, 1), SEFTA_OK);
  SeftaFree(buffer, size);

  ASSERT_TRUE(primary.Restart()) << "the primary did not start again";
  capture.Clear();
  EXPECT_EQ(Save(db, 1, 3), SEFTA_OK)
      << testing::PrintToString(capture.texts());
  EXPECT_EQ(StoredVersion(primary.uri(), 1), 3u);
}

}  // namespace

#endif  // SEFTA_HAVE_LIBPQ
