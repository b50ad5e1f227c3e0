#include "store/records.h"

#include <cstddef>
#include <string>

#include "collection/collection.h"
#include "frame/library_state.h"
#include "frame/log.h"
#include "os/memory.h"
#include "repository/obr.h"
#include "serial/reader.h"
#include "serial/writer.h"
#include "services/streams.h"
#include "store/database.h"
#include "store/object_handles.h"
#include "store/objects.h"
#include "store/record_identity.h"
#include "store/record_name.h"
#include "store/unreadable_record.h"

namespace sefta::store {
namespace {

// The shortest Data that SeftaLoadById and SeftaLoadImpById hand out: one
// byte or none is an empty collection, which they refuse. The loads that
// tell a missing record from a failed one (SeftaTryLoadById) hand out every
// Data, the empty one too.
constexpr uint32_t kShortestCollection = 2;
constexpr uint32_t kAnyLength = 0;

// Sets one item from `length` bytes at `value`; false on failure, and for
// the Id also when the repository took one byte or less.
bool SetRecordItem(void* record, const char* item, const void* value,
                   uint32_t length, bool checkLength) {
  uint32_t detail = 0;
  ObrStatus status = OBR_SetProperty(record, item, value, &length, &detail);
  if (status == OBR_OK && (!checkLength || length > 1)) return true;
  SEFTA_FAIL("SeftaSaveById OBR_SetProperty failed <%d>", int{status});
  return false;
}

// The locked step of SeftaSaveById: begins the use of `db`, then creates
// the record `name` in the handle of `record`, or, when the record exists,
// loads it into the same handle so that its items are overwritten. A stored
// record that does not decode is replaced whole instead (the save sets
// every item anyway). 0, or 6 after its message.
SeftaStatus CreateOrLoadRecord(DbHandle db, const char* name, ScopedDbUse& use,
                               ScopedObjectHandle& record) {
  frame::GlobalLock lock;
  if (!use.Begin(db, "SeftaSaveById")) return SEFTA_REPOSITORY_FAILURE;
  uint32_t detail = 0;
  ObrStatus status = OBR_CreateObject(dbProject, db, kRecordClass, name,
                                      record.get(), &detail);
  if (status == OBR_OK) return SEFTA_OK;
  if (detail != OBR_DETAIL_EXISTS) {
    SEFTA_FAIL("SeftaSaveById OBR_CreateObject failed <%d>", int{status});
    iSefLogRepositoryError("SeftaSaveById", status);
    return SEFTA_REPOSITORY_FAILURE;
  }
  // SeftaLoadObject's load, under the lock this call holds already.
  ObrStatus repositoryStatus = OBR_OK;
  SeftaStatus loadStatus =
      iSefLoadDesignatedObject(db, record.address(), &repositoryStatus);
  if (loadStatus != SEFTA_OK && repositoryStatus == OBR_ERR_FORMAT) {
    return iSefRenewUnreadableRecord(db, name, record.address());
  }
  if (loadStatus != SEFTA_OK) {
    SEFTA_FAIL("SeftaSaveById SeftaLoadObject failed <%d>", int{loadStatus});
    return SEFTA_REPOSITORY_FAILURE;
  }
  return SEFTA_OK;
}

// Loads the record `name` into `record` with load mode `mode`, under the
// global lock and after the check of `db` (whose refusal logs its own
// message), which begins `use`. A failed load logs "<function> iSefInitAndLoadObjectHnd failed
// <%d>" (without the status where `withStatus` is false, as
// SeftaDeleteImpById words it) and leaves `record` holding nothing: the
// load has ended the handle, or logged why it could not. 0 or 6. With
// `missing`, a record that is not there is no failure: *missing is set,
// nothing is logged, and the answer is 8. With `forRemoval`, a record whose
// stored form does not decode is not a failure: `record` then designates
// it, unloaded, for its removal.
SeftaStatus LoadRecord(DbHandle db, const char* name, uint32_t mode,
                       const char* function, ScopedDbUse& use,
                       ScopedObjectHandle& record, bool withStatus = true,
                       bool* missing = nullptr, bool forRemoval = false) {
  frame::GlobalLock lock;
  if (!use.Begin(db, function)) return SEFTA_REPOSITORY_FAILURE;
  uint32_t detail = 0;
  ObrStatus repositoryStatus = OBR_OK;
  SeftaStatus status =
      iSefInitAndLoadObjectHnd(dbProject, db, name, mode, record.address(),
                               &detail, &repositoryStatus, missing);
  if (status == SEFTA_OK) return SEFTA_OK;
  record.Abandon();
  if (missing != nullptr && *missing) return SEFTA_NOT_FOUND;
  if (forRemoval && repositoryStatus == OBR_ERR_FORMAT &&
      iSefDesignateUnreadableRecord(db, name, function, record.address()) ==
          SEFTA_OK) {
    return SEFTA_OK;
  }
  if (withStatus) {
    SEFTA_FAIL("%s iSefInitAndLoadObjectHnd failed <%d>", function,
               int{status});
  } else {
    SEFTA_FAIL("%s iSefInitAndLoadObjectHnd failed", function);
  }
  return SEFTA_REPOSITORY_FAILURE;
}

// How a read of a record's Data ended.
enum class DataRead {
  kRead,        // *data and *length hold the bytes
  kNotLoaded,   // the record did not load; its message is logged
  kEmpty,       // Data is shorter than asked, or its length is not known
  kNoMemory,    // no buffer for the bytes
  kUnreadable,  // the repository did not hand out the bytes
};

// Reads the Data of a loaded record into a new zero-filled buffer
// (MemCalloc) of its length and `padding` bytes more; a Data shorter than
// `shortest` is kEmpty.
DataRead ReadData(void* record, size_t padding, void** data, uint32_t* length,
                  ObrStatus* readStatus, uint32_t shortest) {
  // An empty collection serializes to one byte: such a record holds no
  // collection to hand out.
  uint32_t detail = 0;
  uint32_t size = 0;
  ObrStatus status =
      OBR_GetProperty(record, kRecordItemData, nullptr, &size, &detail);
  if (status != OBR_OK || size < shortest) return DataRead::kEmpty;
  void* buffer = os::MemCalloc(size_t{size} + padding, 1);
  if (buffer == nullptr) return DataRead::kNoMemory;
  status = OBR_GetProperty(record, kRecordItemData, buffer, &size, &detail);
  if (status != OBR_OK) {
    os::MemFree(buffer);
    *readStatus = status;
    return DataRead::kUnreadable;
  }
  *data = buffer;
  *length = size;
  return DataRead::kRead;
}

// Lends the Data of a loaded record where the record holds it (valid while
// the record stays loaded), for a reader that only reads it; a Data shorter
// than `shortest` is kEmpty.
DataRead ViewData(void* record, const char** data, uint32_t* length,
                  ObrStatus* readStatus, uint32_t shortest) {
  uint32_t detail = 0;
  uint32_t size = 0;
  ObrStatus status =
      OBR_GetProperty(record, kRecordItemData, nullptr, &size, &detail);
  if (status != OBR_OK || size < shortest) return DataRead::kEmpty;
  status = OBR_GetPropertyView(record, kRecordItemData, data, &size, &detail);
  if (status != OBR_OK) {
    *readStatus = status;
    return DataRead::kUnreadable;
  }
  *length = size;
  return DataRead::kRead;
}

// The load path of SeftaLoadById and SeftaLoadImpById: loads the record
// `name` for reading into `record` and reads its Data (ReadData), handed
// out on kRead. Only then does `record` stay loaded, for a caller that has
// one more step to take before it lets the record go; on every other
// outcome it has been released, and the caller logs the outcome's message.
// On kUnreadable *readStatus is the repository's status. With a null
// `data` the bytes are lent (ViewData) through *view instead of copied.
// With `missing`, a record that is not there is kNotLoaded without a
// message and with *missing set. A record that is not the one its name says
// (record_identity.h) is refused as kNotLoaded, with "<function> refuses
// the record <name>: <why>".
DataRead ReadRecordData(DbHandle db, const char* name, const char* function,
                        size_t padding, ScopedDbUse& use,
                        ScopedObjectHandle& record, void** data,
                        const char** view, uint32_t* length,
                        ObrStatus* readStatus,
                        uint32_t shortest = kShortestCollection,
                        bool* missing = nullptr) {
  if (LoadRecord(db, name, OBR_LOAD_FOR_READ, function, use, record, true,
                 missing) != SEFTA_OK) {
    return DataRead::kNotLoaded;
  }
  // What a refused record leaves: the caller's data and length as they were.
  void* const untouched = data != nullptr ? *data : nullptr;
  const char* const untouchedView = view != nullptr ? *view : nullptr;
  const uint32_t untouchedLength = *length;
  const DataRead outcome =
      data != nullptr
          ? ReadData(record.get(), padding, data, length, readStatus, shortest)
          : ViewData(record.get(), view, length, readStatus, shortest);
  if (outcome != DataRead::kRead) {
    record.Release();
    return outcome;
  }
  const std::string fault = iSefRecordIdentityFault(record.get(), name);
  if (fault.empty()) return outcome;
  record.Release();
  if (data != nullptr) {
    os::MemFree(*data);
    *data = untouched;
  } else {
    *view = untouchedView;
  }
  *length = untouchedLength;
  SEFTA_FAIL("%s refuses the record %s: %s", function, name, fault.c_str());
  return DataRead::kNotLoaded;
}

// What one of the four loads of a record says and hands out. The plain
// loads refuse an empty collection and fail on a missing record; the Try
// loads hand out every Data and tell a missing record (SEFTA_NOT_FOUND).
struct LoadRoad {
  const char* function;    // the export's name, which starts its messages
  bool traces;             // "<function> Called for <name>" is traced
  bool tellsMissing;       // the Try loads' behaviour
  const char* empty;       // the message of kEmpty
  const char* noMemory;    // the message of kNoMemory; null: as kUnreadable
  const char* unreadable;  // the message of kUnreadable
  bool unreadableStatus;   // " <status>" follows that message
};

constexpr LoadRoad kLoadById{
    "SeftaLoadById", true, false,
    "SeftaLoadById OBR_GetProperty failed. Collection Empty. ",
    "SeftaLoadById MEMORY ALLOCATION FAIL",
    "SeftaLoadById OBR_GetProperty failed.", false};
constexpr LoadRoad kTryLoadById{
    "SeftaTryLoadById", true, true,
    "SeftaTryLoadById OBR_GetProperty failed: no length of Data",
    "SeftaTryLoadById MEMORY ALLOCATION FAIL",
    "SeftaTryLoadById OBR_GetProperty failed", true};
constexpr LoadRoad kLoadImpById{
    "SeftaLoadImpById", false, false,
    "SeftaLoadImpById OBR_GetProperty. Collection Empty.", nullptr,
    "SeftaLoadImpById OBR_GetProperty failed", true};
constexpr LoadRoad kTryLoadImpById{
    "SeftaTryLoadImpById", false, true,
    "SeftaTryLoadImpById OBR_GetProperty failed: no length of Data", nullptr,
    "SeftaTryLoadImpById OBR_GetProperty failed", true};

// The part that the four loads share: checks the kind, names the record and
// reads its Data (ReadRecordData) into a new buffer (`data`) or as a view
// (`view`, with `record` left loaded so that the bytes stay valid). Any
// outcome but SEFTA_OK has logged its message.
SeftaStatus ReadRecordBytes(DbHandle db, RecordKind kind, int64_t id,
                            const LoadRoad& road, size_t padding,
                            ScopedDbUse& use, ScopedObjectHandle& record,
                            void** data, const char** view,
                            uint32_t* length) {
  if (!CheckRecordKind(kind, road.function)) return SEFTA_INVALID_PARAMETER;
  char name[kRecordNameSize];
  iSefRecordName(kind, id, name);
  if (road.traces) SEFTA_TRACE("%s Called for %s", road.function, name);
  ObrStatus readStatus = OBR_OK;
  bool missing = false;
  const DataRead outcome = ReadRecordData(
      db, name, road.function, padding, use, record, data, view, length,
      &readStatus, road.tellsMissing ? kAnyLength : kShortestCollection,
      road.tellsMissing ? &missing : nullptr);
  switch (outcome) {
    case DataRead::kRead:
      return SEFTA_OK;
    case DataRead::kNotLoaded:
      return missing ? SEFTA_NOT_FOUND : SEFTA_REPOSITORY_FAILURE;
    case DataRead::kEmpty:
      SEFTA_FAIL("%s", road.empty);
      return SEFTA_REPOSITORY_FAILURE;
    case DataRead::kNoMemory:
      if (road.noMemory != nullptr) {
        SEFTA_FAIL("%s", road.noMemory);
        return SEFTA_CANNOT;
      }
      break;  // a view takes no memory
    case DataRead::kUnreadable:
      break;
  }
  if (road.unreadableStatus) {
    SEFTA_FAIL("%s <%d>", road.unreadable, int{readStatus});
  } else {
    SEFTA_FAIL("%s", road.unreadable);
  }
  return SEFTA_REPOSITORY_FAILURE;
}

// SeftaLoadById and SeftaTryLoadById: the record's Data in a new buffer.
SeftaStatus LoadBytes(DbHandle db, void** outData, uint32_t* outSize,
                      RecordKind kind, int64_t id, const LoadRoad& road) {
  if (road.tellsMissing) {
    if (outData != nullptr) *outData = nullptr;
    if (outSize != nullptr) *outSize = 0;
  }
  if (db == nullptr || outData == nullptr || outSize == nullptr) {
    SEFTA_FAIL("%s Invalid Parameter", road.function);
    return SEFTA_INVALID_PARAMETER;
  }
  // At least ten zero bytes follow the data, so that a reader that runs
  // past a truncated collection meets zeros.
  ScopedDbUse use;
  ScopedObjectHandle record;
  return ReadRecordBytes(db, kind, id, road, kLoadPadding, use, record,
                         outData, nullptr, outSize);
}

// SeftaLoadImpById and SeftaTryLoadImpById: the record's collection.
SeftaStatus LoadCollection(DbHandle db, ImpHandle* outHandle, RecordKind kind,
                           int64_t id, const LoadRoad& road) {
  if (road.tellsMissing && outHandle != nullptr) *outHandle = nullptr;
  if (db == nullptr || outHandle == nullptr) {
    SEFTA_FAIL("%s Invalid Parameter", road.function);
    return SEFTA_INVALID_PARAMETER;
  }
  ScopedDbUse use;
  ScopedObjectHandle record;
  // The collection is read straight from the record's Data, which the
  // record holds until the read is done: no private copy of the bytes.
  const char* bytes = nullptr;
  uint32_t length = 0;
  SeftaStatus status = ReadRecordBytes(db, kind, id, road, 0, use, record,
                                       nullptr, &bytes, &length);
  if (status != SEFTA_OK) return status;
  // A Data of one byte or none is the empty collection, as the check of a
  // database reads it: what a save of an empty collection stored. Only the
  // Try load hands one out; the plain load has refused it as kEmpty.
  ImpHandle collection = nullptr;
  if (length > 1) {
    status = serial::iSeftaDeserializeNew(bytes, length, &collection);
  } else if ((collection = collection::iSeftaNewImp()) == nullptr) {
    status = SEFTA_STREAM_FAILURE;  // as SeftaDeserialize without collection
  }
  // The record is held until its Data has been read into the collection.
  record.Release();
  if (status != SEFTA_OK) {
    SEFTA_FAIL("%s SeftaDeserialize failed", road.function);
    return SEFTA_REPOSITORY_FAILURE;
  }
  *outHandle = collection;
  return SEFTA_OK;
}

}  // namespace

bool CheckRecordKind(RecordKind kind, const char* function) {
  if (IsRecordKind(kind)) return true;
  SEFTA_FAIL("%s Invalid Parameter record kind %d", function, int{kind});
  return false;
}

SeftaStatus iSefSaveById(DbHandle db, const void* data, uint32_t size,
                         RecordKind kind, int64_t id) {
  if (db == nullptr || data == nullptr) {
    SEFTA_FAIL("SeftaSaveById Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  if (!CheckRecordKind(kind, "SeftaSaveById")) return SEFTA_INVALID_PARAMETER;
  char name[kRecordNameSize];
  iSefRecordName(kind, id, name);
  ScopedDbUse use;
  ScopedObjectHandle record;
  // Not examined: without a handle the create fails and says so.
  iSefInitObjectHnd(record.address());
  if (CreateOrLoadRecord(db, name, use, record) != SEFTA_OK) {
    return SEFTA_REPOSITORY_FAILURE;
  }

  // The items are written in this order; a failure leaves the stored record
  // as it was, since nothing is saved.
  const uint8_t kindByte = kind;
  if (!SetRecordItem(record.get(), kRecordItemId, &id, sizeof id, true) ||
      !SetRecordItem(record.get(), kRecordItemType, &kindByte, 1, false) ||
      !SetRecordItem(record.get(), kRecordItemData, data, size, false)) {
    return SEFTA_REPOSITORY_FAILURE;
  }
  uint32_t detail = 0;
  ObrStatus status = OBR_SaveObject(record.get(), OBR_SAVE_WHOLE, &detail);
  if (status != OBR_OK) {
    // The repository's text names the reason, such as a read-only database.
    SEFTA_FAIL("SeftaSaveById OBR_SaveObject failed <%d>: %s", int{status},
               OBR_GetLastErrorText());
    return SEFTA_REPOSITORY_FAILURE;
  }
  SeftaStatus freeStatus = record.Release();
  if (freeStatus != SEFTA_OK) {
    SEFTA_FAIL("SeftaSaveById iSefInitUnloadAndFreeObj failed <%d>",
               int{freeStatus});
    return SEFTA_REPOSITORY_FAILURE;
  }
  return SEFTA_OK;
}

SeftaStatus iSefDeleteById(DbHandle db, RecordKind kind, int64_t id,
                           uint32_t deleteFlags) {
  if (db == nullptr) {
    SEFTA_FAIL("SeftaDeleteById Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  if (!CheckRecordKind(kind, "SeftaDeleteById")) {
    return SEFTA_INVALID_PARAMETER;
  }
  char name[kRecordNameSize];
  iSefRecordName(kind, id, name);
  ScopedDbUse use;
  ScopedObjectHandle record;
  if (LoadRecord(db, name, OBR_LOAD_FOR_READ, "SeftaDeleteById", use, record,
                 true, nullptr, true) != SEFTA_OK) {
    return SEFTA_REPOSITORY_FAILURE;
  }
  uint32_t detail = 0;
  ObrStatus status = OBR_DeleteObjectEx(record.get(), deleteFlags, &detail);
  if (status == OBR_OK) return SEFTA_OK;
  SEFTA_FAIL("SeftaDeleteById OBR_DeleteObjectEx failed <%d>", int{status});
  iSefLogRepositoryError("SeftaDeleteById", status);
  return SEFTA_REPOSITORY_FAILURE;
}

SeftaStatus iSefSaveImpById(DbHandle db, ImpHandle handle, RecordKind kind,
                            int64_t id) {
  if (db == nullptr || handle == nullptr) {
    SEFTA_FAIL("SeftaSaveImpById Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  if (!CheckRecordKind(kind, "SeftaSaveImpById")) {
    return SEFTA_INVALID_PARAMETER;
  }
  if (!iSefCheckDb(db, "SeftaSaveImpById")) return SEFTA_REPOSITORY_FAILURE;
  // The bytes are saved from where the serializer wrote them: no copy.
  char* bytes = nullptr;
  uint32_t size = 0;
  SeftaStatus status = serial::iSeftaSerializeLent(handle, &bytes, &size);
  if (status != SEFTA_OK) {
    SEFTA_FAIL("SeftaSaveImpById SeftaSerialize failed <%d>", int{status});
    return SEFTA_REPOSITORY_FAILURE;
  }
  status = iSefSaveById(db, bytes, size, kind, id);
  services::OutMemStream::freestr(bytes);
  return status;
}

SeftaStatus iSefDeleteImpById(DbHandle db, ImpHandle* handle, int64_t id,
                              RecordKind kind, uint32_t deleteFlags) {
  if (db == nullptr || handle == nullptr) {
    SEFTA_FAIL("SeftaDeleteImpById Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  // Refused, the collection stays the caller's, untouched.
  if (!CheckRecordKind(kind, "SeftaDeleteImpById")) {
    return SEFTA_INVALID_PARAMETER;
  }
  char name[kRecordNameSize];
  iSefRecordName(kind, id, name);
  ScopedDbUse use;
  ScopedObjectHandle record;
  // Loaded for update: the record is about to be removed. A record that
  // is not found leaves the collection untouched; one that does not decode
  // is removed all the same.
  if (LoadRecord(db, name, OBR_LOAD_FOR_UPDATE, "SeftaDeleteImpById", use,
                 record, false, nullptr, true) != SEFTA_OK) {
    return SEFTA_REPOSITORY_FAILURE;
  }
  uint32_t detail = 0;
  ObrStatus status = OBR_DeleteObjectEx(record.get(), deleteFlags, &detail);
  if (status != OBR_OK) {
    SEFTA_FAIL("SeftaDeleteImpById OBR_DeleteObjectEx failed <%d>",
               int{status});
    iSefLogRepositoryError("SeftaDeleteImpById", status);
  }
  // Found, the record ends the collection whatever the removal gave.
  record.Release();
  collection::iSeftaDeleteImp(*handle);
  *handle = nullptr;
  return status == OBR_OK ? SEFTA_OK : SEFTA_REPOSITORY_FAILURE;
}

SeftaStatus iSefLoadById(DbHandle db, void** outData, uint32_t* outSize,
                         RecordKind kind, int64_t id) {
  return LoadBytes(db, outData, outSize, kind, id, kLoadById);
}

SeftaStatus iSefTryLoadById(DbHandle db, void** outData, uint32_t* outSize,
                            RecordKind kind, int64_t id) {
  return LoadBytes(db, outData, outSize, kind, id, kTryLoadById);
}

SeftaStatus iSefLoadImpById(DbHandle db, ImpHandle* outHandle, RecordKind kind,
                            int64_t id) {
  return LoadCollection(db, outHandle, kind, id, kLoadImpById);
}

SeftaStatus iSefTryLoadImpById(DbHandle db, ImpHandle* outHandle,
                               RecordKind kind, int64_t id) {
  return LoadCollection(db, outHandle, kind, id, kTryLoadImpById);
}

}  // namespace sefta::store
