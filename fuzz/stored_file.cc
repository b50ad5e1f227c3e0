/*
 * Turns bytes into a list of edits and applies them to a SQLite store, and builds the base store
 * that such edits are meant for. ParseEdits decodes the list and EncodeEdits writes the same
 * layout. ApplyEdits runs the row and header edits through SQLite in one transaction, then writes
 * the raw ones into the closed file. Row and column numbers of row edits wrap around, and an edit
 * that SQLite refuses is passed over, so one edit without effect does not stop the rest.
 */
#include "stored_file.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <utility>

#include "sefta/sefta.h"
#include "seed_collections.h"

namespace sefta::fuzz {

namespace {

// One byte each for target with action, row and column, then two for the value's length.
constexpr size_t kEditHeader = 5;

struct Table {
  const char* name;
  const char* key;  // the primary key's columns, in order
  std::vector<const char*> columns;
};

// Anything but kObjects gets the items table, so callers pass only the two row targets, as
// ApplyEdits does.
const Table& TableOf(Target target) {
  static const Table objects{
      "objects", "name, class", {"name", "class", "checksum"}};
  static const Table items{
      "items", "name, class, seq", {"name", "class", "seq", "item", "value"}};
  return target == Target::kObjects ? objects : items;
}

// The first `count` bytes of the value, little-endian, as a signed number.
int64_t LittleEndian(const std::string& value, size_t count) {
  uint64_t number = 0;
  // A value shorter than `count` counts as padded with zeros: the single byte 0x64 read with count
  // 8 gives 100.
  for (size_t i = 0; i < count && i < value.size(); ++i) {
    number |= uint64_t{static_cast<unsigned char>(value[i])} << (8 * i);
  }
  // Only a full-length value can be negative: FF FF FF FF with count 4 gives -1. The test for
  // count < 8 also keeps the shift below 64 bits, and with 8 bytes the cast alone gives the sign.
  if (count < 8 && value.size() >= count && count > 0 &&
      (number >> (8 * count - 1)) != 0) {
    number |= ~uint64_t{0} << (8 * count);  // sign-extend
  }
  return static_cast<int64_t>(number);
}

int64_t RowCount(sqlite3* db, const Table& table) {
  const std::string sql = std::string("SELECT count(*) FROM ") + table.name;
  sqlite3_stmt* statement = nullptr;
  int64_t count = 0;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) ==
          SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    count = sqlite3_column_int64(statement, 0);
  }
  sqlite3_finalize(statement);
  return count;
}

// The statement of a row edit; ?1 is the value, ?2 the row's offset in key
// order.
std::string RowEditSql(const Table& table, Action action, size_t column) {
  // Selects the whole key of one row as a row value, so the WHERE below matches that row alone.
  const std::string pick = std::string("(SELECT ") + table.key + " FROM " +
                           table.name + " ORDER BY " + table.key +
                           " LIMIT 1 OFFSET ?2)";
  const std::string where = std::string(" WHERE (") + table.key + ") = " + pick;
  switch (action) {
    case Action::kSetBlob:
    case Action::kSetText:
    case Action::kSetInteger:
      // OR IGNORE leaves the row as it was when the new value would break a constraint, such as a
      // key already in use.
      return std::string("UPDATE OR IGNORE ") + table.name + " SET " +
             table.columns[column] + " = ?1" + where;
    case Action::kDelete:
      return std::string("DELETE FROM ") + table.name + where;
    case Action::kCopyText:
    case Action::kCopyBlob: {
      std::string columns, values;
      // Every column but the chosen one is copied from the row itself. For items and column 2 this
      // selects name, class, ?1, item, value. A copy that changes no key column collides with its
      // source and is ignored.
      for (size_t i = 0; i < table.columns.size(); ++i) {
        if (i > 0) {
          columns += ", ";
          values += ", ";
        }
        columns += table.columns[i];
        values += i == column ? "?1" : table.columns[i];
      }
      return std::string("INSERT OR IGNORE INTO ") + table.name + "(" +
             columns + ") SELECT " + values + " FROM " + table.name +
             " ORDER BY " + table.key + " LIMIT 1 OFFSET ?2";
    }
  }
  return std::string();
}

void ApplyRowEdit(sqlite3* db, const Edit& edit) {
  const Table& table = TableOf(edit.target);
  const int64_t rows = RowCount(db, table);
  // A failed count also arrives here as 0. Returning keeps the modulo by `rows` below from
  // dividing by zero.
  if (rows <= 0) return;
  // Wraps the column into the table: column 4 of objects, which has three, becomes 1.
  const size_t column = edit.column % table.columns.size();
  const std::string sql = RowEditSql(table, edit.action, column);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) !=
      SQLITE_OK) {
    return;
  }
  const void* bytes = edit.value.data();
  const int size = static_cast<int>(edit.value.size());
  switch (edit.action) {
    case Action::kSetBlob:
    case Action::kCopyBlob:
      // An empty value is bound as a blob of length zero, not as NULL, because data() is never
      // null.
      sqlite3_bind_blob(statement, 1, bytes, size, SQLITE_TRANSIENT);
      break;
    case Action::kSetText:
    case Action::kCopyText:
      sqlite3_bind_text(statement, 1, static_cast<const char*>(bytes), size,
                        SQLITE_TRANSIENT);
      break;
    case Action::kSetInteger:
      sqlite3_bind_int64(statement, 1, LittleEndian(edit.value, 8));
      break;
    case Action::kDelete:
      break;
  }
  sqlite3_bind_int64(statement, 2, edit.row % rows);
  sqlite3_step(statement);  // a refused change is no change
  sqlite3_finalize(statement);
}

void ApplyHeaderEdit(sqlite3* db, const Edit& edit) {
  const char* field = edit.column % 2 == 0 ? "user_version" : "application_id";
  const std::string sql = std::string("PRAGMA ") + field + " = " +
                          std::to_string(LittleEndian(edit.value, 4));
  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

void ApplyRawEdit(const std::string& path, const Edit& edit) {
  // Opening with both in and out keeps the contents and does not create a missing file.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!file) return;
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  // Row is the low byte of the offset and column the high one: row 8 and column 16 give 4104.
  const std::streamoff offset = edit.row + 256 * std::streamoff{edit.column};
  if (offset >= size) return;
  // Cut at the end of the file, so a raw edit overwrites bytes but never makes the file longer.
  const std::streamoff count = std::min<std::streamoff>(
      static_cast<std::streamoff>(edit.value.size()), size - offset);
  file.seekp(offset);
  file.write(edit.value.data(), count);
}

}  // namespace

std::vector<Edit> ParseEdits(const uint8_t* data, size_t size) {
  std::vector<Edit> edits;
  size_t at = 0;
  while (at + kEditHeader <= size && edits.size() < kMaxEdits) {
    Edit edit;
    // The top two bits are the target and the low six the action, modulo 6: 0x47 gives target 1
    // and action 1.
    edit.target = static_cast<Target>(data[at] >> 6);
    edit.action = static_cast<Action>((data[at] & 0x3F) % 6);
    edit.row = data[at + 1];
    edit.column = data[at + 2];
    size_t length = data[at + 3] | size_t{data[at + 4]} << 8;
    at += kEditHeader;
    // A length beyond the input is cut to what is left, so the last edit may be shorter than it
    // says. `at` is at most `size` here, so the subtraction cannot wrap.
    length = std::min(length, size - at);
    edit.value.assign(reinterpret_cast<const char*>(data + at), length);
    at += length;
    edits.push_back(std::move(edit));
  }
  return edits;
}

std::string EncodeEdits(const std::vector<Edit>& edits) {
  std::string input;
  for (const Edit& edit : edits) {
    input.push_back(static_cast<char>(static_cast<uint8_t>(edit.target) << 6 |
                                      static_cast<uint8_t>(edit.action)));
    input.push_back(static_cast<char>(edit.row));
    input.push_back(static_cast<char>(edit.column));
    input.push_back(static_cast<char>(edit.value.size() & 0xFF));
    input.push_back(static_cast<char>((edit.value.size() >> 8) & 0xFF));
    input += edit.value;
  }
  return input;
}

bool ApplyEdits(const std::string& path, const std::vector<Edit>& edits) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
      SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and it has to be closed as well.
    sqlite3_close(db);
    return false;
  }
  // One transaction without syncs: the file is thrown away after the run.
  sqlite3_exec(db, "PRAGMA synchronous = OFF; BEGIN", nullptr, nullptr,
               nullptr);
  for (const Edit& edit : edits) {
    if (edit.target == Target::kObjects || edit.target == Target::kItems) {
      ApplyRowEdit(db, edit);
    } else if (edit.target == Target::kHeader) {
      ApplyHeaderEdit(db, edit);
    }
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  // Raw edits wait until SQLite has closed the file, wherever they stand in the list, so its own
  // writes cannot land on top of them.
  for (const Edit& edit : edits) {
    if (edit.target == Target::kRaw) ApplyRawEdit(path, edit);
  }
  // True means that the store could be opened, not that each edit changed something.
  return true;
}

bool BuildBaseStore(const std::string& path) {
  ImpHandle properties = SeftaImpCreateImpHandle();
  ImpHandle resources = SeftaImpCreateImpHandle();
  ImpHandle both = SeftaImpCreateImpHandle();
  ImpHandle empty = SeftaImpCreateImpHandle();
  // Names the first step that failed. Later steps run only while it is null, but the cleanup at
  // the end runs either way.
  const char* failed = nullptr;
  if (properties == nullptr || resources == nullptr || both == nullptr ||
      empty == nullptr || !AddSeedProperties(properties) ||
      !AddSeedResources(resources) || !AddSeedResources(both)) {
    failed = "making the collections";
  }
  void* buffer = nullptr;
  uint32_t size = 0;
  // SeftaAppend takes the buffer over.
  if (failed == nullptr &&
      (SeftaSerialize(properties, &buffer, &size) != 0 ||
       SeftaAppend(both, buffer, size, 0) != 0)) {
    failed = "appending";
  }
  DbHandle db = nullptr;
  if (failed == nullptr && SeftaOpenDb(path.c_str(), 1, &db) != 0) {
    failed = "opening";
  }
  // make_stored_seeds looks up rows of the first three records by name, so their kinds and ids
  // have to stay in step with it.
  if (failed == nullptr &&
      (SeftaSaveImpById(db, properties, SEFTA_KIND_USER, 1) != 0 ||
       SeftaSaveImpById(db, resources, SEFTA_KIND_GROUP, -2) != 0 ||
       SeftaSaveImpById(db, both, SEFTA_KIND_SLP_GROUP, 3) != 0 ||
       SeftaSaveImpById(db, empty, SEFTA_KIND_USER, 4) != 0)) {
    failed = "saving";
  }
  // The database is closed after a failed save too, and a failure to close is reported only when
  // nothing failed earlier.
  if (db != nullptr && SeftaCloseDb(db, 0) != 0 && failed == nullptr) {
    failed = "closing";
  }
  for (ImpHandle handle : {properties, resources, both, empty}) {
    if (handle != nullptr) SeftaImpDeleteImpHandle(handle);
  }
  if (failed != nullptr) {
    std::fprintf(stderr, "the base store %s: %s failed\n", path.c_str(),
                 failed);
  }
  return failed == nullptr;
}

bool ReadWholeFile(const std::string& path, std::string* bytes) {
  std::ifstream file(path, std::ios::binary);
  // On this path `bytes` keeps its old contents; an empty file instead gives true and an empty
  // string.
  if (!file) return false;
  bytes->assign(std::istreambuf_iterator<char>(file),
                std::istreambuf_iterator<char>());
  return !file.bad();
}

bool WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  // After a failed open this writes nothing, and the stream's failed state makes the result false.
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(file);
}

}  // namespace sefta::fuzz
