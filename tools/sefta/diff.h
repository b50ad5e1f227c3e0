// Differences between collections and between sets of records, as `sefta
// diff` and `sefta import --dry-run` show them: the library's
// SeftaDiffCollections per record, each report copied out of its visit.
#ifndef SEFTA_TOOLS_SEFTA_DIFF_H_
#define SEFTA_TOOLS_SEFTA_DIFF_H_

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "model.h"
#include "tool.h"
#include "value.h"

namespace sefta_tool {

// One report of SeftaDiffCollections.
struct ObjectDifference {
  int change = 0;  // SEFTA_DIFF_ADDED, _REMOVED, _CHANGED
  int what = 0;    // SEFTA_VIEW_PROPERTY, _RESOURCE, _BUFFER
  uint32_t occurrence = 0;
  uint32_t items = 0;  // SEFTA_DIFF_ITEM_* of a change
  // A property or resource on each side where it is; for a buffer the
  // byte counts.
  std::optional<StoredObject> before, after;
  std::optional<uint32_t> beforeSize, afterSize;
};

// The differences from `before` to `after`, in the library's order.
// ToolError when the library cannot compare them.
std::vector<ObjectDifference> DiffCollections(ImpHandle before,
                                              ImpHandle after);

// The record's bytes (empty: an empty collection) on each side; nullopt
// where there is no record.
using RecordBytes = std::optional<std::vector<char>>;

struct RecordDifference {
  RecordKind kind;
  int64_t id;
  int change;  // SEFTA_DIFF_ADDED (only after), _REMOVED, _CHANGED
  std::vector<ObjectDifference> objects;
};

// The difference of one record; nullopt when both sides hold it with the
// same objects. ToolError naming the record when a side does not read.
std::optional<RecordDifference> DiffRecord(RecordKind kind, int64_t id,
                                           const RecordBytes& before,
                                           const RecordBytes& after);

// Every record of either side, in the order of kind, then id.
using RecordSet = std::map<std::pair<RecordKind, int64_t>, std::vector<char>>;
std::vector<RecordDifference> DiffRecords(const RecordSet& before,
                                          const RecordSet& after);

// A table of CHANGE, OBJECT, ITEMS, BEFORE, AFTER, every line after
// `indent` (docs/command.md, "diff").
void PrintObjectDifferences(std::ostream& out,
                            const std::vector<ObjectDifference>& objects,
                            const std::string& indent);
// The same with a RECORD column first, a record only on one side as a row
// of its own before its objects.
void PrintRecordDifferences(std::ostream& out,
                            const std::vector<RecordDifference>& records);
// {"records": [{"kind", "id", "change", "objects": [...]}]}.
Json RecordDifferencesToJson(const std::vector<RecordDifference>& records);

}  // namespace sefta_tool

#endif  // SEFTA_TOOLS_SEFTA_DIFF_H_
