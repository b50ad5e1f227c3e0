#include "store/record_list.h"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "frame/library_state.h"
#include "frame/log.h"
#include "repository/obr.h"
#include "repository/obr_list.h"
#include "sefta/sefta.h"
#include "store/database.h"
#include "store/object_handles.h"
#include "store/record_name.h"
#include "store/records.h"

namespace sefta::store {
namespace {

struct RecordEntry {
  RecordKind kind;
  int64_t id;
  uint32_t size;
};

// The byte count of the record's Data; false when the record does not load
// or its Data cannot be read.
bool DataLength(DbHandle db, const std::string& name, uint32_t* size) {
  ScopedObjectHandle record;
  uint32_t detail = 0;
  if (iSefInitAndLoadObjectHnd(dbProject, db, name.c_str(), OBR_LOAD_FOR_READ,
                               record.address(), &detail) != SEFTA_OK) {
    record.Abandon();  // ended by the failed load
    return false;
  }
  uint32_t length = 0;
  const ObrStatus status =
      OBR_GetProperty(record.get(), kRecordItemData, nullptr, &length, &detail);
  if (status != OBR_OK) return false;
  *size = length;
  return true;
}

// Takes the list under the lock. 0, 2 (no memory) or 6.
SeftaStatus CollectRecords(DbHandle db, std::vector<RecordEntry>* records) {
  frame::GlobalLock lock;
  if (!iSefCheckDb(db, "SeftaForEachRecord")) return SEFTA_REPOSITORY_FAILURE;
  std::vector<std::string> names;
  uint32_t detail = 0;
  const ObrStatus status =
      OBR_ListObjects(dbProject, db, kRecordClass, &names, &detail);
  if (status == OBR_ERR_MEMORY) {
    SEFTA_FAIL("SeftaForEachRecord no memory for the list");
    return SEFTA_CANNOT;
  }
  if (status != OBR_OK) {
    SEFTA_FAIL("SeftaForEachRecord OBR_ListObjects failed <%d>", int{status});
    iSefLogRepositoryError("SeftaForEachRecord", status);
    return SEFTA_REPOSITORY_FAILURE;
  }
  for (const std::string& name : names) {
    RecordEntry entry{};
    if (!iSefParseRecordName(name, &entry.kind, &entry.id)) continue;
    if (!DataLength(db, name, &entry.size)) {
      SEFTA_FAIL("SeftaForEachRecord the record %s does not load",
                 name.c_str());
      return SEFTA_REPOSITORY_FAILURE;
    }
    records->push_back(entry);
  }
  return SEFTA_OK;
}

}  // namespace

SeftaStatus iSefForEachRecord(DbHandle db, SeftaRecordVisitor visit,
                              void* context) {
  if (db == nullptr || visit == nullptr) {
    SEFTA_FAIL("SeftaForEachRecord Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  std::vector<RecordEntry> records;
  try {
    const SeftaStatus status = CollectRecords(db, &records);
    if (status != SEFTA_OK) return status;
  } catch (const std::bad_alloc&) {
    SEFTA_FAIL("SeftaForEachRecord no memory for the list");
    return SEFTA_CANNOT;
  }
  // The repository gives names in text order; callers get kind, then id.
  std::sort(records.begin(), records.end(),
            [](const RecordEntry& a, const RecordEntry& b) {
              return a.kind != b.kind ? a.kind < b.kind : a.id < b.id;
            });
  for (const RecordEntry& entry : records) {
    if (visit(context, entry.kind, entry.id, entry.size) != 0) break;
  }
  return SEFTA_OK;
}

}  // namespace sefta::store
