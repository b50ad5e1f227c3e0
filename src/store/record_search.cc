#include "store/record_search.h"

#include <algorithm>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "collection/collection.h"
#include "frame/library_state.h"
#include "frame/log.h"
#include "repository/obr.h"
#include "repository/obr_list.h"
#include "store/database.h"
#include "store/object_handles.h"
#include "store/record_name.h"
#include "store/records.h"

namespace sefta::store {
namespace {

constexpr const char* kFunction = "SeftaFindRecords";

struct Record {
  RecordKind kind;
  int64_t id;
};

// The records of the kind asked for, sorted by kind, then id. 0, 2 or 6.
SeftaStatus ListRecords(DbHandle db, RecordKind kind,
                        std::vector<Record>* records) {
  frame::GlobalLock lock;
  if (!iSefCheckDb(db, kFunction)) return SEFTA_REPOSITORY_FAILURE;
  std::vector<std::string> names;
  uint32_t detail = 0;
  const ObrStatus status =
      OBR_ListObjects(dbProject, db, kRecordClass, &names, &detail);
  if (status == OBR_ERR_MEMORY) throw std::bad_alloc();
  if (status != OBR_OK) {
    SEFTA_FAIL("%s OBR_ListObjects failed <%d>", kFunction, int{status});
    iSefLogRepositoryError(kFunction, status);
    return SEFTA_REPOSITORY_FAILURE;
  }
  for (const std::string& name : names) {
    Record record{};
    if (!iSefParseRecordName(name, &record.kind, &record.id)) continue;
    if (kind != SEFTA_KIND_ANY && record.kind != kind) continue;
    records->push_back(record);
  }
  std::sort(records->begin(), records->end(),
            [](const Record& a, const Record& b) {
              return a.kind != b.kind ? a.kind < b.kind : a.id < b.id;
            });
  return SEFTA_OK;
}

SeftaStatus Search(DbHandle db, const SeftaRecordQuery& query,
                   RecordPredicate matches, std::vector<Record>* found,
                   SearchCounts* counts) {
  if (!frame::iSeftaInit()) {
    SEFTA_FAIL("%s iSeftaInit Failed", kFunction);
    return SEFTA_REPOSITORY_FAILURE;
  }
  std::vector<Record> records;
  SeftaStatus status = ListRecords(db, query.kind, &records);
  if (status != SEFTA_OK) return status;
  for (const Record& record : records) {
    ImpHandle collection = nullptr;
    status = iSefTryLoadImpById(db, &collection, record.kind, record.id);
    if (status == SEFTA_NOT_FOUND) continue;  // deleted meanwhile
    if (status == SEFTA_CANNOT) throw std::bad_alloc();
    if (status != SEFTA_OK) {
      // Closed meanwhile: the rest would fail alike.
      if (!iSefDbIsOpen(db)) return SEFTA_REPOSITORY_FAILURE;
      ++counts->unreadable;
      continue;
    }
    ++counts->searched;
    bool matched = false;
    try {
      matched = matches(collection, query);
    } catch (...) {
      collection::iSeftaDeleteImp(collection);
      throw;
    }
    collection::iSeftaDeleteImp(collection);
    if (matched) found->push_back(record);
  }
  return SEFTA_OK;
}

}  // namespace

SeftaStatus iSefSearchRecords(DbHandle db, const SeftaRecordQuery& query,
                              RecordPredicate matches,
                              SeftaRecordMatchVisitor visit, void* context,
                              SearchCounts* counts) {
  *counts = SearchCounts();
  std::vector<Record> found;
  SeftaStatus status = SEFTA_OK;
  try {
    status = Search(db, query, matches, &found, counts);
  } catch (const std::bad_alloc&) {
    SEFTA_FAIL("%s no memory", kFunction);
    status = SEFTA_CANNOT;
  }
  if (status != SEFTA_OK) return status;
  for (const Record& record : found) {
    if (visit(context, record.kind, record.id) != 0) break;
  }
  return found.empty() ? SEFTA_NOT_FOUND : SEFTA_OK;
}

}  // namespace sefta::store
