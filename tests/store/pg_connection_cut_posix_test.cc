// The store on a PostgreSQL server behind a TCP proxy that cuts the
// connection at every byte of one save (POSIX: the proxy is poll and
// sockets). What each outcome promises, and which bytes make a 6 one whose
// save was carried out after all, is written in docs/postgresql.md,
// "Connection cuts during a save".
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "sefta/sefta.h"
#include "store/pg_test_server.h"
#include "store/store_fixture.h"
#include "store/versioned_payload.h"
#include "support/message_capture.h"
#include "support/tcp_proxy_posix.h"

#if SEFTA_HAVE_LIBPQ

namespace {

constexpr int64_t kRecordId = 7;
constexpr uint32_t kFillerBytes = 16;
// The end of every save on the wire: the COMMIT's Execute message (10
// bytes) and the pipeline's Sync (5 bytes). A server that has the whole
// Execute commits, whether or not its answer comes back.
constexpr uint64_t kSyncBytes = 5;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(
        static_cast<char>(HexDigit(hex[i]) * 16 + HexDigit(hex[i + 1])));
  }
  return bytes;
}

// A connection of the test's own to the server, not through the proxy, that
// reads the record from its rows.
class DirectReader {
 public:
  explicit DirectReader(const std::string& uri)
      : conn_(PQconnectdb(uri.c_str())) {}
  ~DirectReader() { PQfinish(conn_); }
  DirectReader(const DirectReader&) = delete;
  DirectReader& operator=(const DirectReader&) = delete;

  bool ok() const { return PQstatus(conn_) == CONNECTION_OK; }

  // Waits until the server has no session of `application` left, so that
  // the transaction of a cut connection has ended one way or the other:
  // the server may commit it a moment after the client saw the cut.
  bool WaitUntilGone(const std::string& application) const {
    const std::string sql =
        "SELECT count(*) FROM pg_stat_activity WHERE application_name = '" +
        application + "'";
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      PGresult* result = PQexec(conn_, sql.c_str());
      const bool gone = PQresultStatus(result) == PGRES_TUPLES_OK &&
                        std::string(PQgetvalue(result, 0, 0)) == "0";
      PQclear(result);
      if (gone) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // The version of the stored record; 0 when it is not whole (its object
  // row, its three items, a payload that checks out).
  uint64_t StoredVersion() const {
    const std::string name = std::to_string(kRecordId) + "_User";
    const std::string sql =
        "SELECT (SELECT count(*) FROM sefta_objects WHERE name = '" + name +
        "'), (SELECT count(*) FROM sefta_items WHERE name = '" + name +
        "'), (SELECT encode(value, 'hex') FROM sefta_items WHERE name = '" +
        name + "' AND item = 'Data')";
    PGresult* result = PQexec(conn_, sql.c_str());
    std::string objects, items, data;
    if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1) {
      objects = PQgetvalue(result, 0, 0);
      items = PQgetvalue(result, 0, 1);
      data = FromHex(PQgetvalue(result, 0, 2));
    }
    PQclear(result);
    PayloadHeader header;
    if (objects != "1" || items != "3" ||
        !CheckPayload(data.data(), data.size(), kRecordId, &header)) {
      return 0;
    }
    return header.version;
  }

 private:
  PGconn* conn_;
};

SeftaStatus Save(DbHandle db, uint64_t version) {
  const std::string payload = MakePayload(kRecordId, 1, version, kFillerBytes);
  return SeftaSaveById(db, payload.data(),
                       static_cast<uint32_t>(payload.size()), SEFTA_KIND_USER,
                       kRecordId);
}

// What the proxy does with the library's reconnect after a cut.
enum class Reconnect { kAllowed, kRefused };

const char* NameOf(Reconnect reconnect) {
  return reconnect == Reconnect::kAllowed ? "Allowed" : "Refused";
}

// How gtest shows the parameter (ctest lists it beside each test).
void PrintTo(Reconnect reconnect, std::ostream* out) {
  *out << NameOf(reconnect);
}

class PgConnectionCutTest : public StoreTest,
                            public testing::WithParamInterface<Reconnect> {
 protected:
  void SetUp() override {
    if (PgTestUri().empty()) GTEST_SKIP() << kPgSkipReason;
  }

  // The test server's Unix socket, from its URI (tools/pg-test-server.sh).
  static std::string ServerSocket() {
    const std::string uri = PgTestUri();
    return PgUriParam(uri, "host") + "/.s.PGSQL." + PgUriParam(uri, "port");
  }
};

// The proxy cuts the connection after the n-th byte that one save of a new
// version sends, for every n from 0 to the save's whole length. When it lets
// the library reconnect at once, every save gives 0 and the new version is
// stored. When it refuses the reconnect for the rest of that save, every
// save gives 6 and the record is whole: the old version when the cut came
// before the server had the whole COMMIT, the new one when it came after
// (the Sync alone was missing); the same handle then saves again once the
// server can be reached.
TEST_P(PgConnectionCutTest, CutAfterEveryByteOfASave) {
  const bool refuse = GetParam() == Reconnect::kRefused;
  TcpProxy proxy(ServerSocket());
  ASSERT_TRUE(proxy.ok());
  PgSchema schema;
  const std::string uri =
      "postgresql://postgres@127.0.0.1:" + std::to_string(proxy.port()) +
      "/postgres?sslmode=disable&gssencmode=disable&application_name=" +
      schema.name() + "&options=-csearch_path%3D" + schema.name();
  DbHandle db = nullptr;
  ASSERT_EQ(SeftaOpenDb(uri.c_str(), 1, &db), SEFTA_OK);
  opened_.push_back(db);
  DirectReader reader(schema.uri());
  ASSERT_TRUE(reader.ok());

  // The record exists, so a save looks it up, loads it and writes it whole:
  // three round trips. Its length on the wire is the same for every version.
  uint64_t version = 1;
  ASSERT_EQ(Save(db, version), SEFTA_OK);
  const uint64_t before = proxy.clientBytes();
  ASSERT_EQ(Save(db, ++version), SEFTA_OK);
  const uint64_t saveBytes = proxy.clientBytes() - before;
  ASSERT_GT(saveBytes, kFillerBytes + kSyncBytes);
  ASSERT_EQ(reader.StoredVersion(), version);
  const uint64_t commitComplete = saveBytes - kSyncBytes;

  const auto start = std::chrono::steady_clock::now();
  for (uint64_t cut = 0; cut <= saveBytes; ++cut) {
    SCOPED_TRACE("cut after byte " + std::to_string(cut) + " of " +
                 std::to_string(saveBytes));
    const uint64_t old = version;
    MessageCapture capture;
    proxy.RefuseConnections(refuse);
    proxy.CutAfter(cut);
    const int cutsBefore = proxy.cuts();
    const SeftaStatus status = Save(db, ++version);
    proxy.RefuseConnections(false);
    proxy.Disarm();
    ASSERT_EQ(proxy.cuts(), cutsBefore + 1) << "the save ended before the cut";
    if (!refuse) {
      ASSERT_EQ(status, SEFTA_OK) << testing::PrintToString(capture.texts());
      ASSERT_EQ(reader.StoredVersion(), version);
      continue;
    }
    ASSERT_EQ(status, SEFTA_REPOSITORY_FAILURE);
    bool named = false;
    for (const std::string& text : capture.texts()) {
      named = named || text.find("connection") != std::string::npos;
    }
    EXPECT_TRUE(named) << testing::PrintToString(capture.texts());
    // With the reconnect refused, the library has no session on the server
    // now; the cut one ends when the server has read what reached it.
    ASSERT_TRUE(reader.WaitUntilGone(schema.name()));
    ASSERT_EQ(reader.StoredVersion(), cut < commitComplete ? old : version)
        << "0 is a record that is not whole";
    // The same handle goes on once the server can be reached.
    ASSERT_EQ(Save(db, ++version), SEFTA_OK);
    ASSERT_EQ(reader.StoredVersion(), version);
  }
  std::printf("%d cuts of a %d-byte save in %lld ms\n",
              static_cast<int>(saveBytes + 1), static_cast<int>(saveBytes),
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count()));
}

INSTANTIATE_TEST_SUITE_P(Reconnects, PgConnectionCutTest,
                         testing::Values(Reconnect::kAllowed,
                                         Reconnect::kRefused),
                         [](const testing::TestParamInfo<Reconnect>& info) {
                           return std::string(NameOf(info.param));
                         });

}  // namespace

#endif  // SEFTA_HAVE_LIBPQ
