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
#include "repository/obr_as_stored.h"
#include "serial/reader.h"
#include "store/database.h"
#include "store/object_handles.h"
#include "store/record_identity.h"
#include "store/record_name.h"
#include "store/records.h"

namespace sefta::store {
namespace {

constexpr const char* kFunction = "SeftaFindRecords";

struct Record {
  RecordKind kind;
  int64_t id;
};

// Whether the record loaded in `handle` under `name` reads as
// SeftaTryLoadImpById reads it, and if so whether it matches. False with
// *readable false when it does not load: it is not the record of its name,
// or its Data does not read as a collection.
bool MatchLoaded(void* handle, const std::string& name,
                 const SeftaRecordQuery& query, RecordPredicate matches,
                 bool* readable) {
  *readable = false;
  if (!iSefRecordIdentityFault(handle, name).empty()) return false;
  const char* data = nullptr;
  uint32_t size = 0;
  uint32_t detail = 0;
  if (OBR_GetPropertyView(handle, kRecordItemData, &data, &size, &detail) !=
      OBR_OK) {
    return false;
  }
  ImpHandle collection = collection::iSeftaNewImp();
  if (collection == nullptr) throw std::bad_alloc();
  // None or one byte is an empty collection, as the loads hand it out.
  if (size > 1 &&
      serial::iSeftaDeSerialize(collection, &data, &size) != SEFTA_OK) {
    collection::iSeftaDeleteImp(collection);
    return false;
  }
  *readable = true;
  bool matched = false;
  try {
    matched = matches(collection, query);
  } catch (...) {
    collection::iSeftaDeleteImp(collection);
    throw;
  }
  collection::iSeftaDeleteImp(collection);
  return matched;
}

// One walk of the store under the global lock, each record read in place
// as it comes. 0, or 6 after its message.
SeftaStatus Search(DbHandle db, const SeftaRecordQuery& query,
                   RecordPredicate matches, std::vector<Record>* found,
                   SearchCounts* counts) {
  if (!frame::iSeftaInit()) {
    SEFTA_FAIL("%s iSeftaInit Failed", kFunction);
    return SEFTA_REPOSITORY_FAILURE;
  }
  frame::GlobalLock lock;
  if (!iSefCheckDb(db, kFunction)) return SEFTA_REPOSITORY_FAILURE;
  ScopedObjectHandle record;
  if (iSefInitObjectHnd(record.address()) != SEFTA_OK) {
    return SEFTA_REPOSITORY_FAILURE;
  }
  // A failure inside the visit (memory) is carried out of the walk, which
  // must not be left by an exception.
  bool outOfMemory = false;
  uint32_t detail = 0;
  const ObrStatus status = OBR_WalkObjects(
      dbProject, db, kRecordClass, record.get(),
      [&](const std::string& name, bool loaded, const std::string& fault) {
        Record entry{};
        if (!iSefParseRecordName(name, &entry.kind, &entry.id)) return true;
        if (query.kind != SEFTA_KIND_ANY && entry.kind != query.kind) {
          return true;
        }
        if (!loaded || !fault.empty()) {
          ++counts->unreadable;
          return true;
        }
        try {
          bool readable = false;
          if (MatchLoaded(record.get(), name, query, matches, &readable)) {
            found->push_back(entry);
          }
          ++(readable ? counts->searched : counts->unreadable);
          return true;
        } catch (const std::bad_alloc&) {
          outOfMemory = true;
          return false;
        }
      },
      &detail);
  if (outOfMemory || status == OBR_ERR_MEMORY) throw std::bad_alloc();
  if (status != OBR_OK) {
    SEFTA_FAIL("%s OBR_WalkObjects failed <%d>", kFunction, int{status});
    iSefLogRepositoryError(kFunction, status);
    return SEFTA_REPOSITORY_FAILURE;
  }
  // The store gives names in text order; callers get kind, then id.
  std::sort(found->begin(), found->end(), [](const Record& a, const Record& b) {
    return a.kind != b.kind ? a.kind < b.kind : a.id < b.id;
  });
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
