/*
 * Salvages a damaged record by keeping two findings apart: why the record does not load, and where
 * the read of its Data stopped. LoadData copies the Data out of the store and reports the first;
 * Salvage then reads that copy into a new collection and records the second. Either finding alone
 * makes the status 5, and the collection is still handed out. Memory failures travel as
 * std::bad_alloc up to iSefSalvageById, which turns them into status 2.
 */
#include "store/record_salvage.h"

#include <new>
#include <vector>

#include "collection/collection.h"
#include "frame/library_state.h"
#include "frame/log.h"
#include "repository/obr.h"
#include "repository/obr_as_stored.h"
#include "store/database.h"
#include "store/object_handles.h"
#include "store/record_identity.h"
#include "store/record_name.h"
#include "store/records.h"

namespace sefta::store {
namespace {

constexpr const char* kFunction = "SeftaSalvageById";

// kData can come with a fault: the bytes were read although a normal load would refuse the record.
// kUndecodable leaves no bytes to read, and its fault says why.
enum class Loaded { kData, kUndecodable, kMissing, kFailed };

// The record's Data in *data, as the store holds it. *fault says why the
// record does not load as SeftaLoadById loads it (empty when it does).
Loaded LoadData(DbHandle db, const char* name, std::vector<char>* data,
                std::string* fault) {
  // Declared before the record handle, so it is destroyed after it: the database stays in use
  // until the handle is gone, also once the lock below is released.
  ScopedDbUse use;
  ScopedObjectHandle record;
  uint32_t detail = 0;
  std::string damage;
  {
    frame::GlobalLock lock;
    if (!use.Begin(db, kFunction)) return Loaded::kFailed;
    if (iSefInitObjectHnd(record.address()) != SEFTA_OK) return Loaded::kFailed;
    const ObrStatus status = OBR_LoadObjectAsStored(
        dbProject, db, name, record.get(), &damage, &detail);
    if (status == OBR_ERR_NOT_FOUND) return Loaded::kMissing;
    if (status == OBR_ERR_MEMORY) throw std::bad_alloc();
    // A stored form that does not decode is a finding about the record, not a repository failure,
    // so it goes to the caller as a fault and is not logged.
    if (status == OBR_ERR_FORMAT) {
      *fault = OBR_GetLastErrorText();
      return Loaded::kUndecodable;
    }
    if (status != OBR_OK) {
      SEFTA_FAIL("%s OBR_LoadObjectAsStored failed <%d>", kFunction,
                 int{status});
      iSefLogRepositoryError(kFunction, status);
      return Loaded::kFailed;
    }
  }
  *fault = damage;
  uint32_t length = 0;
  // The call without a buffer only asks for the length; the second one fills the buffer sized from
  // it.
  ObrStatus status =
      OBR_GetProperty(record.get(), kRecordItemData, nullptr, &length, &detail);
  if (status == OBR_OK) {
    data->assign(length, '\0');
    status = OBR_GetProperty(record.get(), kRecordItemData, data->data(),
                             &length, &detail);
  }
  if (status != OBR_OK) {
    // A checksum fault found by the load stays the reported cause; the failed read is named only
    // when there is none.
    if (fault->empty()) {
      *fault = std::string("its Data cannot be read: ") +
               OBR_GetLastErrorText();
    }
    data->clear();
    return Loaded::kUndecodable;
  }
  if (fault->empty()) *fault = iSefRecordIdentityFault(record.get(), name);
  return Loaded::kData;
}

SeftaStatus Salvage(DbHandle db, RecordKind kind, int64_t id, ImpHandle* out,
                    SalvagedRecord* found) {
  if (!frame::iSeftaInit()) {
    SEFTA_FAIL("%s iSeftaInit Failed", kFunction);
    return SEFTA_REPOSITORY_FAILURE;
  }
  char name[kRecordNameSize];
  iSefRecordName(kind, id, name);
  std::vector<char> data;
  switch (LoadData(db, name, &data, &found->fault)) {
    case Loaded::kMissing:
      return SEFTA_NOT_FOUND;
    case Loaded::kFailed:
      return SEFTA_REPOSITORY_FAILURE;
    case Loaded::kUndecodable:
      // Clearing whole skips the read below, so the caller gets an empty collection with status 5.
      found->read.whole = false;
      found->read.cause = "nothing of its Data can be read";
      break;
    case Loaded::kData:
      break;
  }
  ImpHandle collection = collection::iSeftaNewImp();
  if (collection == nullptr) throw std::bad_alloc();
  // A record of one byte or none is an empty collection, as the loads
  // take it.
  if (found->read.whole && data.size() > 1 &&
      serial::iSeftaDeSerializeSalvage(collection, data.data(),
                                       static_cast<uint32_t>(data.size()),
                                       &found->read) != SEFTA_OK) {
    SEFTA_INFO("%s %s stops at byte %u: %s", kFunction, name,
               found->read.offset, found->read.cause.c_str());
  }
  *out = collection;
  // Data that reads to its end under a failed checksum still gives 5, with every object in *out.
  return found->fault.empty() && found->read.whole ? SEFTA_OK
                                                   : SEFTA_STREAM_FAILURE;
}

}  // namespace

SeftaStatus iSefSalvageById(DbHandle db, RecordKind kind, int64_t id,
                            ImpHandle* out, SalvagedRecord* found) {
  *out = nullptr;
  *found = SalvagedRecord();
  try {
    return Salvage(db, kind, id, out, found);
  } catch (const std::bad_alloc&) {
    SEFTA_FAIL("%s no memory", kFunction);
    if (*out != nullptr) collection::iSeftaDeleteImp(*out);
    *out = nullptr;
    return SEFTA_CANNOT;
  }
}

}  // namespace sefta::store
