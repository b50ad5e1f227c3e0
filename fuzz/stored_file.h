// The stored-file fuzzer's world: a small valid store that the library
// writes, and the edits of its rows that a fuzz input stands for.
//
// An input is a list of edits, each five bytes and a value:
//
//   byte 0     what: bits 7-6 the target, bits 5-0 the action (mod 6)
//   byte 1     the row (mod the table's row count; rows in key order)
//   byte 2     the column (mod the table's column count)
//   bytes 3-4  the length of the value, little-endian (cut to the bytes
//              left in the input)
//   then       the value
//
// Targets: 0 the table objects (name, class, checksum), 1 the table items
// (name, class, seq, item, value), 2 the file's header, 3 the file's raw
// bytes.
// Actions on a table row: 0 set the column to the value as a blob, 1 as a
// text, 2 as an integer (its first 8 bytes, little-endian), 3 delete the
// row, 4 insert a copy of the row whose column is the value as a text, 5 as
// a blob. A change a constraint refuses does nothing. On the header: an
// even column sets user_version, an odd one application_id, to the value's
// first 4 bytes (little-endian, signed). Raw bytes: the value overwrites
// the file from offset row + 256 * column, as far as the file reaches; raw
// edits come after all the others, with no connection open. At most
// kMaxEdits edits count; the rest of the input is ignored.
#ifndef SEFTA_FUZZ_STORED_FILE_H_
#define SEFTA_FUZZ_STORED_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sefta::fuzz {

enum class Target : uint8_t { kObjects = 0, kItems = 1, kHeader = 2, kRaw = 3 };

enum class Action : uint8_t {
  kSetBlob = 0,
  kSetText = 1,
  kSetInteger = 2,
  kDelete = 3,
  kCopyText = 4,
  kCopyBlob = 5,
};

struct Edit {
  Target target;
  Action action;
  uint8_t row;
  uint8_t column;
  std::string value;
};

constexpr size_t kMaxEdits = 64;

std::vector<Edit> ParseEdits(const uint8_t* data, size_t size);
// The input that ParseEdits reads back as `edits`.
std::string EncodeEdits(const std::vector<Edit>& edits);

// Applies the edits to the store file at `path` with a connection of its
// own; false when the file does not open as a SQLite database.
bool ApplyEdits(const std::string& path, const std::vector<Edit>& edits);

// Makes the base store at `path` with the library: the records 1_User
// (properties), -2_Group (resources), 3_SLPGroup (resources with the
// properties appended) and 4_User (one byte: an empty collection). False,
// with a line on stderr, when the library fails.
bool BuildBaseStore(const std::string& path);

bool ReadWholeFile(const std::string& path, std::string* bytes);
bool WriteWholeFile(const std::string& path, const std::string& bytes);

}  // namespace sefta::fuzz

#endif  // SEFTA_FUZZ_STORED_FILE_H_
