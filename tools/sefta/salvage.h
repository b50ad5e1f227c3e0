// What the command reads of a damaged record (SeftaSalvageById): the
// objects before the fault, and where and why each read stopped. Shared by
// `sefta check`, which names where each bad record breaks, and `sefta
// salvage`, which exports what can be read.
#ifndef SEFTA_TOOLS_SEFTA_SALVAGE_H_
#define SEFTA_TOOLS_SEFTA_SALVAGE_H_

#include <string>
#include <vector>

#include "model.h"
#include "tool.h"

namespace sefta_tool {

struct SalvagedRecord {
  // Why the record does not load (the library's account); empty when it
  // loads.
  std::string fault;
  // Where each read stopped: its Data's first, then those of the appended
  // buffers inside it ("appended buffer in element 0: element 1, ...").
  std::vector<std::string> stops;
  CollectionModel model;  // the objects read before the faults
  bool damaged() const { return !fault.empty() || !stops.empty(); }
};

// ToolError when the record is gone or cannot be read at all (the store
// failed).
SalvagedRecord SalvageRecord(const Database& db, RecordKind kind, int64_t id);

// Where the record's data breaks, in one line: "its data breaks at
// element 2, object 1, at byte 345: ... (3 objects read before it)", or
// "its data reads whole (20 objects)" for a record that does not load
// although its data reads.
std::string WhereItBreaks(const SalvagedRecord& record);

}  // namespace sefta_tool

#endif  // SEFTA_TOOLS_SEFTA_SALVAGE_H_
