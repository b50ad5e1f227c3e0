// Reads a database file with a connection of the test's own, to see what a
// save left on disk.
#ifndef SEFTA_TESTS_STORE_FILE_QUERY_H_
#define SEFTA_TESTS_STORE_FILE_QUERY_H_

#include <sqlite3.h>

#include <string>
#include <vector>

// The rows of `sql` on the file at `path`, the columns of a row joined with
// '|' (NULL as "<null>"); one row "<error> message" when the query fails.
// The file is created when missing, so tests can also run DDL with it.
inline std::vector<std::string> QueryRows(const std::string& path,
                                          const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  sqlite3_stmt* statement = nullptr;
  int code = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (code == SQLITE_OK) sqlite3_busy_timeout(db, 10000);
  if (code == SQLITE_OK) {
    code = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
  }
  while (code == SQLITE_OK && (code = sqlite3_step(statement)) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      if (i > 0) row += '|';
      const unsigned char* text = sqlite3_column_text(statement, i);
      row += text != nullptr ? reinterpret_cast<const char*>(text) : "<null>";
    }
    rows.push_back(row);
    code = SQLITE_OK;
  }
  if (code != SQLITE_DONE) {
    rows.assign(1, std::string("<error> ") + sqlite3_errmsg(db));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

// The first column of the first row, or "<none>".
inline std::string QueryOne(const std::string& path, const std::string& sql) {
  std::vector<std::string> rows = QueryRows(path, sql);
  if (rows.empty()) return "<none>";
  return rows[0].substr(0, rows[0].find('|'));
}

// Whether a writer of the file at `path` gets its write lock at once: a
// connection of the test's own begins a write transaction without waiting
// and rolls it back. False while another connection holds the lock.
inline bool WriteLockIsFree(const std::string& path) {
  sqlite3* db = nullptr;
  int code = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (code == SQLITE_OK) {
    sqlite3_busy_timeout(db, 0);
    code = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  }
  const bool free = code == SQLITE_OK;
  if (free) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return free;
}

#endif  // SEFTA_TESTS_STORE_FILE_QUERY_H_
