// SeftaForEachRecord: the records of an open database, for the tools that
// show and check what is stored.
//
// The list is taken whole under the global lock (names from the repository,
// then each record's Data length), and the visitor is called after the lock
// is released, so that it may call any function of the library.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "frame/library_state.h"
#include "frame/log.h"
#include "repository/obr.h"
#include "repository/obr_list.h"
#include "sefta/sefta.h"
#include "store/database.h"
#include "store/object_handles.h"
#include "store/records.h"

namespace {

struct RecordEntry {
  RecordKind kind;
  int64_t id;
  uint32_t size;
};

// The kind and id of a record name. Only names exactly as iSefRecordName
// forms them count: an id written otherwise ("007_User", "+7_User") is not
// the record of any id the functions of this family reach.
bool ParseRecordName(const std::string& name, RecordKind* kind, int64_t* id) {
  const size_t underscore = name.find('_');
  if (underscore == std::string::npos || underscore == 0) return false;
  const std::string_view suffix = std::string_view(name).substr(underscore);
  if (suffix == "_Group") {
    *kind = SEFTA_KIND_GROUP;
  } else if (suffix == "_User") {
    *kind = SEFTA_KIND_USER;
  } else if (suffix == "_SLPGroup") {
    *kind = SEFTA_KIND_SLP_GROUP;
  } else {
    return false;
  }
  const char* begin = name.data();
  const char* end = begin + underscore;
  auto [stop, error] = std::from_chars(begin, end, *id);
  if (error != std::errc() || stop != end) return false;
  char canonical[kRecordNameSize];
  iSefRecordName(*kind, *id, canonical);
  return name == canonical;
}

// The byte count of the record's Data; false when the record does not load
// or its Data cannot be read.
bool DataLength(DbHandle db, const std::string& name, uint32_t* size) {
  void* record = nullptr;
  uint32_t detail = 0;
  if (iSefInitAndLoadObjectHnd(dbProject, db, name.c_str(), 2, &record,
                               &detail) != SEFTA_OK) {
    return false;
  }
  uint32_t length = 0;
  const ObrStatus status =
      OBR_GetProperty(record, kRecordItemData, nullptr, &length, &detail);
  iSefInitUnloadAndFreeObj(&record, &detail);
  if (status != OBR_OK) return false;
  *size = length;
  return true;
}

// Takes the list under the lock. 0, 2 (no memory) or 6.
SeftaStatus CollectRecords(DbHandle db, std::vector<RecordEntry>* records) {
  SeftaLock lock;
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
    if (!ParseRecordName(name, &entry.kind, &entry.id)) continue;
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

extern "C" SEFTA_EXPORT SeftaStatus SeftaForEachRecord(DbHandle db,
                                                       SeftaRecordVisitor visit,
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
