// Writes the seeds of the stored-file fuzzer into a folder: edit lists
// (stored_file.h) that leave the base store as it is, put each of the
// reader's seeds into a record's Data, and break a record, a name, a class
// or the file's header the ways a foreign writer could. The row numbers are
// looked up in a base store made here, so the seeds keep meaning what they
// say when the base store changes. The output is deterministic.
//
//   make_stored_seeds <seed folder> <reader's seed folder>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "stored_file.h"

namespace {

using sefta::fuzz::Action;
using sefta::fuzz::Edit;
using sefta::fuzz::Target;

void Fail(const std::string& what) {
  std::fprintf(stderr, "make_stored_seeds: %s\n", what.c_str());
  std::exit(1);
}

// The rows of the base store in key order: each object's name, and each
// item as "name|item".
struct Rows {
  std::vector<std::string> objects;
  std::vector<std::string> items;
};

std::vector<std::string> Query(sqlite3* db, const char* sql) {
  std::vector<std::string> rows;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
    Fail(sqlite3_errmsg(db));
  }
  while (sqlite3_step(statement) == SQLITE_ROW) {
    rows.emplace_back(
        reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  }
  sqlite3_finalize(statement);
  return rows;
}

Rows ReadRows(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    Fail("cannot open the base store " + path);
  }
  Rows rows;
  rows.objects = Query(db, "SELECT name FROM objects ORDER BY name, class");
  rows.items = Query(
      db, "SELECT name || '|' || item FROM items ORDER BY name, class, seq");
  sqlite3_close(db);
  return rows;
}

uint8_t RowOf(const std::vector<std::string>& rows, const std::string& key) {
  auto found = std::find(rows.begin(), rows.end(), key);
  if (found == rows.end()) Fail("the base store has no row " + key);
  return static_cast<uint8_t>(found - rows.begin());
}

// Columns of objects and items (stored_file.h).
constexpr uint8_t kName = 0;
constexpr uint8_t kClass = 1;
constexpr uint8_t kChecksum = 2;  // of objects
constexpr uint8_t kSeq = 2;
constexpr uint8_t kItem = 3;
constexpr uint8_t kValue = 4;

void WriteSeed(const std::string& folder, const std::string& name,
               const std::vector<Edit>& edits) {
  if (!sefta::fuzz::WriteWholeFile(folder + "/" + name,
                                   sefta::fuzz::EncodeEdits(edits))) {
    Fail("cannot write " + folder + "/" + name);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) Fail("usage: make_stored_seeds <folder> <reader seeds>");
  const std::string folder = argv[1];
  const std::string readerSeeds = argv[2];

  char temp[] = "/tmp/sefta-stored-seeds.XXXXXX";
  if (mkdtemp(temp) == nullptr) Fail("mkdtemp");
  const std::string base = std::string(temp) + "/base.db";
  if (!sefta::fuzz::BuildBaseStore(base)) Fail("no base store");
  const Rows rows = ReadRows(base);
  std::filesystem::remove_all(temp);

  const uint8_t userObject = RowOf(rows.objects, "1_User");
  const uint8_t userData = RowOf(rows.items, "1_User|Data");
  const uint8_t groupId = RowOf(rows.items, "-2_Group|Id");
  const uint8_t groupType = RowOf(rows.items, "-2_Group|Type");
  const uint8_t slpData = RowOf(rows.items, "3_SLPGroup|Data");

  auto set = [](Target target, Action action, uint8_t row, uint8_t column,
                std::string value) {
    return Edit{target, action, row, column, std::move(value)};
  };
  const Target objects = Target::kObjects;
  const Target items = Target::kItems;

  WriteSeed(folder, "pristine", {});

  // Each of the reader's seeds as the Data of a record.
  std::vector<std::string> readerFiles;
  for (const auto& entry : std::filesystem::directory_iterator(readerSeeds)) {
    if (entry.is_regular_file()) readerFiles.push_back(entry.path().string());
  }
  std::sort(readerFiles.begin(), readerFiles.end());
  for (const std::string& file : readerFiles) {
    std::string bytes;
    if (!sefta::fuzz::ReadWholeFile(file, &bytes)) Fail("cannot read " + file);
    WriteSeed(folder,
              "data-" + std::filesystem::path(file).filename().string(),
              {set(items, Action::kSetBlob, userData, kValue, bytes)});
  }

  WriteSeed(folder, "data-as-text",
            {set(items, Action::kSetText, slpData, kValue, "\x01\x02text")});
  WriteSeed(folder, "data-as-integer",
            {set(items, Action::kSetInteger, userData, kValue, "\x07")});
  WriteSeed(folder, "data-deleted",
            {set(items, Action::kDelete, userData, 0, "")});
  WriteSeed(folder, "id-one-byte",
            {set(items, Action::kSetBlob, groupId, kValue, "\x05")});
  WriteSeed(folder, "type-four-bytes",
            {set(items, Action::kSetBlob, groupType, kValue,
                 std::string("\x01\x00\x00\x00", 4))});
  WriteSeed(folder, "item-renamed",
            {set(items, Action::kSetText, userData, kItem, "Dat")});
  WriteSeed(folder, "item-moved",
            {set(items, Action::kSetInteger, userData, kSeq, "\x64")});
  WriteSeed(folder, "item-copied",
            {set(items, Action::kCopyText, slpData, kSeq, "3")});
  WriteSeed(folder, "object-without-items",
            {set(objects, Action::kCopyText, userObject, kName, "7_User")});
  WriteSeed(folder, "name-not-canonical",
            {set(objects, Action::kSetText, userObject, kName, "01_User")});
  WriteSeed(folder, "name-as-blob",
            {set(objects, Action::kSetBlob, userObject, kName, "1_User")});
  WriteSeed(folder, "class-changed",
            {set(objects, Action::kSetText, userObject, kClass,
                 "SeftaLib/Property")});
  WriteSeed(folder, "checksum-changed",
            {set(objects, Action::kSetInteger, userObject, kChecksum,
                 std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8))});
  WriteSeed(folder, "checksum-as-text",
            {set(objects, Action::kSetText, userObject, kChecksum, "12")});
  // The store is of schema version 2; 3 is newer, 1 the layout without
  // checksums, whose table the file does not have.
  WriteSeed(folder, "newer-schema",
            {set(Target::kHeader, Action::kSetBlob, 0, 0,
                 std::string("\x03\x00\x00\x00", 4))});
  WriteSeed(folder, "older-schema",
            {set(Target::kHeader, Action::kSetBlob, 0, 0,
                 std::string("\x01\x00\x00\x00", 4))});
  WriteSeed(folder, "foreign-application",
            {set(Target::kHeader, Action::kSetBlob, 0, 1,
                 std::string("\x01\x00\x00\x00", 4))});
  WriteSeed(folder, "raw-header",
            {set(Target::kRaw, Action::kSetBlob, 0, 0, "not a database!")});
  WriteSeed(folder, "raw-second-page",
            {set(Target::kRaw, Action::kSetBlob, 8, 16,
                 std::string(16, '\xFF'))});
  WriteSeed(folder, "two-edits",
            {set(items, Action::kDelete, userData, 0, ""),
             set(objects, Action::kCopyText, userObject, kName, "9_Group")});
  return 0;
}
