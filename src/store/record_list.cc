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
#include "store/record_identity.h"
#include "store/record_name.h"
#include "store/records.h"

namespace sefta::store {
namespace {

struct RecordEntry {
  RecordKind kind;
  int64_t id;
  uint32_t size;
  std::string name;
  std::string fault;  // why the record does not load; empty when it does
};

// How the load of one listed record ended.
enum class Listed {
  kRead,        // *size holds the byte count of its Data
  kUnreadable,  // the record does not load; *fault says why
  kGone,        // deleted since its name was listed
  kFailed,      // the repository failed; its message is logged
};

// The byte count of the record's Data, or why the record does not load:
// its stored form does not decode or fails the store's checksum, it is not
// the record of its name, or its Data cannot be read.
Listed DataLength(DbHandle db, const std::string& name, uint32_t* size,
                  std::string* fault) {
  ScopedObjectHandle record;
  uint32_t detail = 0;
  ObrStatus loadStatus = OBR_OK;
  if (iSefInitAndLoadObjectHnd(dbProject, db, name.c_str(), OBR_LOAD_FOR_READ,
                               record.address(), &detail,
                               &loadStatus) != SEFTA_OK) {
    record.Abandon();  // ended by the failed load
    if (loadStatus == OBR_ERR_NOT_FOUND) return Listed::kGone;
    if (loadStatus != OBR_ERR_FORMAT) return Listed::kFailed;
    *fault = OBR_GetLastErrorText();
    return Listed::kUnreadable;
  }
  uint32_t length = 0;
  const ObrStatus status =
      OBR_GetProperty(record.get(), kRecordItemData, nullptr, &length, &detail);
  if (status != OBR_OK) {
    *fault = std::string("its Data cannot be read: ") + OBR_GetLastErrorText();
    return Listed::kUnreadable;
  }
  *fault = iSefRecordIdentityFault(record.get(), name);
  if (!fault->empty()) return Listed::kUnreadable;
  *size = length;
  return Listed::kRead;
}

// Takes the list under the lock; `function` names the export in the
// messages. 0, 2 (no memory) or 6.
SeftaStatus CollectRecords(DbHandle db, const char* function,
                           std::vector<RecordEntry>* records) {
  frame::GlobalLock lock;
  if (!iSefCheckDb(db, function)) return SEFTA_REPOSITORY_FAILURE;
  std::vector<std::string> names;
  uint32_t detail = 0;
  const ObrStatus status =
      OBR_ListObjects(dbProject, db, kRecordClass, &names, &detail);
  if (status == OBR_ERR_MEMORY) {
    SEFTA_FAIL("%s no memory for the list", function);
    return SEFTA_CANNOT;
  }
  if (status != OBR_OK) {
    SEFTA_FAIL("%s OBR_ListObjects failed <%d>", function, int{status});
    iSefLogRepositoryError(function, status);
    return SEFTA_REPOSITORY_FAILURE;
  }
  for (std::string& name : names) {
    RecordEntry entry{};
    if (!iSefParseRecordName(name, &entry.kind, &entry.id)) continue;
    switch (DataLength(db, name, &entry.size, &entry.fault)) {
      case Listed::kRead:
      case Listed::kUnreadable:
        break;
      case Listed::kGone:
        continue;
      case Listed::kFailed:
        SEFTA_FAIL("%s the record %s does not load", function, name.c_str());
        return SEFTA_REPOSITORY_FAILURE;
    }
    entry.name = std::move(name);
    records->push_back(std::move(entry));
  }
  // The repository gives names in text order; callers get kind, then id.
  std::sort(records->begin(), records->end(),
            [](const RecordEntry& a, const RecordEntry& b) {
              return a.kind != b.kind ? a.kind < b.kind : a.id < b.id;
            });
  return SEFTA_OK;
}

// The list, or the status of the listing's failure (after its message).
SeftaStatus ListRecords(DbHandle db, const char* function,
                        std::vector<RecordEntry>* records) {
  try {
    return CollectRecords(db, function, records);
  } catch (const std::bad_alloc&) {
    SEFTA_FAIL("%s no memory for the list", function);
    return SEFTA_CANNOT;
  }
}

}  // namespace

SeftaStatus iSefForEachRecord(DbHandle db, SeftaRecordVisitor visit,
                              void* context) {
  if (db == nullptr || visit == nullptr) {
    SEFTA_FAIL("SeftaForEachRecord Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  std::vector<RecordEntry> records;
  const SeftaStatus status = ListRecords(db, "SeftaForEachRecord", &records);
  if (status != SEFTA_OK) return status;
  // This listing has no way to show a record that does not load: it fails
  // as a whole, and says which records and why.
  bool unreadable = false;
  for (const RecordEntry& entry : records) {
    if (entry.fault.empty()) continue;
    SEFTA_FAIL("SeftaForEachRecord the record %s does not load",
               entry.name.c_str());
    SEFTA_FAIL("SeftaForEachRecord %s: %s", entry.name.c_str(),
               entry.fault.c_str());
    unreadable = true;
  }
  if (unreadable) return SEFTA_REPOSITORY_FAILURE;
  for (const RecordEntry& entry : records) {
    if (visit(context, entry.kind, entry.id, entry.size) != 0) break;
  }
  return SEFTA_OK;
}

SeftaStatus iSefForEachRecordEx(DbHandle db, SeftaRecordEntryVisitor visit,
                                void* context) {
  if (db == nullptr || visit == nullptr) {
    SEFTA_FAIL("SeftaForEachRecordEx Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  std::vector<RecordEntry> records;
  const SeftaStatus status = ListRecords(db, "SeftaForEachRecordEx", &records);
  if (status != SEFTA_OK) return status;
  for (const RecordEntry& entry : records) {
    SeftaRecordEntry shown;
    shown.kind = entry.kind;
    shown.id = entry.id;
    shown.size = entry.fault.empty() ? entry.size : 0;
    shown.name = entry.name.c_str();
    shown.fault = entry.fault.empty() ? nullptr : entry.fault.c_str();
    if (visit(context, &shown) != 0) break;
  }
  return SEFTA_OK;
}

}  // namespace sefta::store
