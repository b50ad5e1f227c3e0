// PostgreSQL for tests: the server that SEFTA_TEST_PG_URI names (.ci/run
// starts one with tools/pg-test-server.sh), a fresh schema per test, and
// queries over a connection of the test's own to see what the backend left
// on the server.
#ifndef SEFTA_TESTS_STORE_PG_TEST_SERVER_H_
#define SEFTA_TESTS_STORE_PG_TEST_SERVER_H_

#if SEFTA_HAVE_LIBPQ

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

inline constexpr const char* kPgSkipReason =
    "SEFTA_TEST_PG_URI is not set: no PostgreSQL server for this test (start "
    "one with `bash tools/pg-test-server.sh start DIR` and export the URI it "
    "prints; .ci/run does this)";

// The URI of the test server, or the empty text.
inline std::string PgTestUri() {
  const char* uri = std::getenv("SEFTA_TEST_PG_URI");
  return uri != nullptr ? uri : "";
}

// `uri` with one more query parameter "key=value" (already encoded).
inline std::string WithUriParam(const std::string& uri,
                                const std::string& param) {
  return uri + (uri.find('?') == std::string::npos ? "?" : "&") + param;
}

// The value of query parameter `key` of `uri` as written (not decoded), or
// the empty text.
inline std::string PgUriParam(const std::string& uri, const std::string& key) {
  const size_t query = uri.find('?');
  if (query == std::string::npos) return "";
  for (size_t at = query + 1; at < uri.size();) {
    size_t end = uri.find('&', at);
    if (end == std::string::npos) end = uri.size();
    if (uri.compare(at, key.size() + 1, key + "=") == 0) {
      return uri.substr(at + key.size() + 1, end - at - key.size() - 1);
    }
    at = end + 1;
  }
  return "";
}

// The rows of `sql` (text results), columns joined with '|', NULL as
// "<null>"; one row "<error> message" when it fails.
inline std::vector<std::string> PgQueryRows(const std::string& uri,
                                            const std::string& sql) {
  std::vector<std::string> rows;
  PGconn* conn = PQconnectdb(uri.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    rows.push_back(std::string("<error> ") + PQerrorMessage(conn));
    PQfinish(conn);
    return rows;
  }
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  PGresult* result = PQexec(conn, sql.c_str());
  ExecStatusType status = PQresultStatus(result);
  if (status == PGRES_TUPLES_OK) {
    for (int r = 0; r < PQntuples(result); ++r) {
      std::string row;
      for (int c = 0; c < PQnfields(result); ++c) {
        if (c > 0) row += '|';
        row += PQgetisnull(result, r, c) ? "<null>" : PQgetvalue(result, r, c);
      }
      rows.push_back(row);
    }
  } else if (status != PGRES_COMMAND_OK) {
    rows.push_back(std::string("<error> ") + PQresultErrorMessage(result));
  }
  PQclear(result);
  PQfinish(conn);
  return rows;
}

// The first column of the first row, or "<none>".
inline std::string PgQueryOne(const std::string& uri, const std::string& sql) {
  std::vector<std::string> rows = PgQueryRows(uri, sql);
  if (rows.empty()) return "<none>";
  return rows[0].substr(0, rows[0].find('|'));
}

// A schema of the test's own on the test server, dropped with everything in
// it at the end; uri() makes it the connection's current schema. With an
// owner, the schema belongs to that role (which must exist).
class PgSchema {
 public:
  explicit PgSchema(const std::string& owner = "") : base_(PgTestUri()) {
    static std::atomic<int> counter{0};
    name_ = "sefta_t_" + std::to_string(getpid()) + "_" +
            std::to_string(counter++) + "_" +
            std::to_string(std::chrono::steady_clock::now()
                               .time_since_epoch()
                               .count() %
                           1000000007);
    uri_ = WithUriParam(base_, "options=-csearch_path%3D" + name_);
    std::vector<std::string> rows = PgQueryRows(
        base_, "CREATE SCHEMA " + name_ +
                   (owner.empty() ? "" : " AUTHORIZATION " + owner));
    EXPECT_TRUE(rows.empty()) << rows[0];
  }
  ~PgSchema() { PgQueryRows(base_, "DROP SCHEMA " + name_ + " CASCADE"); }
  PgSchema(const PgSchema&) = delete;
  PgSchema& operator=(const PgSchema&) = delete;

  const std::string& name() const { return name_; }
  // Connects with `name()` as the current schema.
  const std::string& uri() const { return uri_; }
  // The server's URI without the schema, for administration.
  const std::string& adminUri() const { return base_; }
  // Rows of `sql` run in this schema.
  std::vector<std::string> Rows(const std::string& sql) const {
    return PgQueryRows(uri_, sql);
  }
  std::string One(const std::string& sql) const {
    return PgQueryOne(uri_, sql);
  }

 private:
  std::string base_;
  std::string name_;
  std::string uri_;
};

// tools/pg-test-server.sh, found from this file's place in the tree (the
// build passes absolute source paths) or through SEFTA_PG_TEST_SERVER.
inline std::string PgServerScript() {
  if (const char* path = std::getenv("SEFTA_PG_TEST_SERVER")) return path;
  std::filesystem::path here(__FILE__);
  return (here.parent_path().parent_path().parent_path() / "tools" /
          "pg-test-server.sh")
      .string();
}

#endif  // SEFTA_HAVE_LIBPQ

#endif  // SEFTA_TESTS_STORE_PG_TEST_SERVER_H_
