// Exported functions of the database family: opening and closing, the
// records by id, the single database objects, and the list of the records
// (SeftaForEachRecord, SeftaForEachRecordEx). Every save and delete ends
// in iSefBatchOutcome, so that one that fails inside a batch makes the batch
// fail.
#include "store/batch.h"
#include "store/database.h"

#include "frame/log.h"
#include "repository/obr.h"
#include "sefta/sefta.h"
#include "store/objects.h"
#include "store/record_list.h"
#include "store/records.h"

// SeftaOpenDb hands its mode to the repository as it is.
static_assert(SEFTA_OPEN_READWRITE == OBR_MODE_READWRITE &&
              SEFTA_OPEN_READONLY == OBR_MODE_READONLY);

extern "C" {

// The mode byte is not checked or translated here. It can pass as it is because the static_assert
// above stops the build when the public and the repository values differ.
SEFTA_EXPORT SeftaStatus SeftaOpenDb(const void* connectInfo, uint8_t openMode,
                                     DbHandle* outDb) {
  return sefta::store::iSefOpenDb(connectInfo, openMode, outDb);
}

// The second argument has no effect; it stays in the signature for callers that pass it.
SEFTA_EXPORT SeftaStatus SeftaCloseDb(DbHandle db, uint32_t /*reserved*/) {
  return sefta::store::iSefCloseDb(db);
}

// The save runs first, as an argument, and its status then goes through iSefBatchOutcome with the
// name of this export. A new save or delete needs the same wrapping, or its failure would not
// reach the batch.
SEFTA_EXPORT SeftaStatus SeftaSaveById(DbHandle db, const void* data,
                                       uint32_t size, RecordKind kind,
                                       int64_t id) {
  return sefta::store::iSefBatchOutcome(db, sefta::store::iSefSaveById(db, data, size, kind, id),
                          "SeftaSaveById");
}

// Loads return the store's status directly: they change nothing in the database, so their failure
// does not touch an open batch.
SEFTA_EXPORT SeftaStatus SeftaLoadById(DbHandle db, void** outData,
                                       uint32_t* outSize, RecordKind kind,
                                       int64_t id) {
  return sefta::store::iSefLoadById(db, outData, outSize, kind, id);
}

// The record is found by kind and id alone. The data and size arguments are ignored, so a caller
// may pass anything for them.
SEFTA_EXPORT SeftaStatus SeftaDeleteById(DbHandle db, const void* /*data*/,
                                         uint32_t /*size*/, RecordKind kind,
                                         int64_t id, uint32_t deleteFlags) {
  return sefta::store::iSefBatchOutcome(db, sefta::store::iSefDeleteById(db, kind, id, deleteFlags),
                          "SeftaDeleteById");
}

// Takes a collection handle where SeftaSaveById takes bytes and a size; the batch rule is the same
// for both.
SEFTA_EXPORT SeftaStatus SeftaSaveImpById(DbHandle db, ImpHandle handle,
                                          RecordKind kind, int64_t id) {
  return sefta::store::iSefBatchOutcome(db, sefta::store::iSefSaveImpById(db, handle, kind, id),
                          "SeftaSaveImpById");
}

SEFTA_EXPORT SeftaStatus SeftaLoadImpById(DbHandle db, ImpHandle* outHandle,
                                          RecordKind kind, int64_t id) {
  return sefta::store::iSefLoadImpById(db, outHandle, kind, id);
}

// Has the same arguments as SeftaLoadById but a store function of its own, so a change to one load
// does not carry over to the other.
SEFTA_EXPORT SeftaStatus SeftaTryLoadById(DbHandle db, void** outData,
                                          uint32_t* outSize, RecordKind kind,
                                          int64_t id) {
  return sefta::store::iSefTryLoadById(db, outData, outSize, kind, id);
}

SEFTA_EXPORT SeftaStatus SeftaTryLoadImpById(DbHandle db, ImpHandle* outHandle,
                                             RecordKind kind, int64_t id) {
  return sefta::store::iSefTryLoadImpById(db, outHandle, kind, id);
}

// Takes the address of the handle, unlike SeftaSaveImpById, and has id before kind where the other
// functions have kind before id. Keep the order when passing the arguments on.
SEFTA_EXPORT SeftaStatus SeftaDeleteImpById(DbHandle db, ImpHandle* handle,
                                            int64_t id, RecordKind kind,
                                            uint32_t deleteFlags) {
  return sefta::store::iSefBatchOutcome(
      db, sefta::store::iSefDeleteImpById(db, handle, id, kind, deleteFlags),
      "SeftaDeleteImpById");
}

// The visitor and its context go to the store unchecked. The Ex form below differs in the type of
// its visitor and so has its own store function.
SEFTA_EXPORT SeftaStatus SeftaForEachRecord(DbHandle db,
                                            SeftaRecordVisitor visit,
                                            void* context) {
  return sefta::store::iSefForEachRecord(db, visit, context);
}

SEFTA_EXPORT SeftaStatus SeftaForEachRecordEx(DbHandle db,
                                              SeftaRecordEntryVisitor visit,
                                              void* context) {
  return sefta::store::iSefForEachRecordEx(db, visit, context);
}

// Ignores its arguments and fails on each call, leaving a message in the log.
SEFTA_EXPORT SeftaStatus SeftaLoadCustomLib(void* /*first*/, void* /*second*/) {
  SEFTA_FAIL("SeftaLoadCustomLib Not Implemented");
  return SEFTA_CANNOT;
}

}  // extern "C"

// Defined after the extern "C" block. Unless an earlier declaration gives it C linkage, its
// parameter types are part of the exported name, and changing one of them breaks callers that are
// already linked.
SEFTA_EXPORT SeftaStatus SeftaLoadObject(void* db, void** object) {
  return sefta::store::iSefLoadDbObject(db, object);
}

// The database comes as void* here, not as DbHandle, but the same pointer serves both the save and
// the batch it may belong to.
SEFTA_EXPORT SeftaStatus SeftaSaveObject(void* db, void* object) {
  return sefta::store::iSefBatchOutcome(db, sefta::store::iSefSaveDbObject(db, object),
                          "SeftaSaveObject");
}

SEFTA_EXPORT SeftaStatus SeftaDeleteObject(void* db, void* object,
                                           int deleteFlags) {
  return sefta::store::iSefBatchOutcome(db, sefta::store::iSefDeleteDbObject(db, object, deleteFlags),
                          "SeftaDeleteObject");
}

// Keeps its place among the exports but does no work: the arguments are unnamed and the result is
// SEFTA_CANNOT.
SEFTA_EXPORT SeftaStatus SeftaAddObject(void* /*first*/, int64_t /*second*/,
                                        const char* /*third*/, void* /*fourth*/,
                                        uint32_t /*fifth*/) {
  SEFTA_FAIL("SeftaAddObject Not Implemented");
  return SEFTA_CANNOT;
}

// The output places are not written, so the caller's variables keep their values after the
// failure.
SEFTA_EXPORT SeftaStatus SeftaGetNextObject(void* /*first*/, void** /*second*/,
                                            int64_t* /*third*/,
                                            char** /*fourth*/, void** /*fifth*/,
                                            uint32_t /*sixth*/) {
  SEFTA_FAIL("SeftaGetNextObject Not Implemented");
  return SEFTA_CANNOT;
}
