// The exported change versions and waits, an extension of the database
// family.
#include "sefta/sefta.h"
#include "store/record_changes.h"

// Gives C callers unmangled entry points to the version queries and change waits in sefta::store.
// Each function passes its arguments on unchanged and returns the resulting status as it stands,
// with no null or range check and no logging at this layer.
extern "C" SEFTA_EXPORT SeftaStatus SeftaGetRecordVersion(DbHandle db,
                                                          RecordKind kind,
                                                          int64_t id,
                                                          int64_t* version) {
  return sefta::store::iSefGetRecordVersion(db, kind, id, version);
}

extern "C" SEFTA_EXPORT SeftaStatus SeftaGetDbVersion(DbHandle db,
                                                      int64_t* version) {
  return sefta::store::iSefGetDbVersion(db, version);
}

extern "C" SEFTA_EXPORT SeftaStatus SeftaWaitForRecordChange(
    DbHandle db, RecordKind kind, int64_t id, int64_t sinceVersion,
    uint32_t timeoutMs, SeftaChange* change) {
  // Both id and sinceVersion are int64_t, so swapping them would still compile; keep the order.
  return sefta::store::iSefWaitForRecordChange(db, kind, id, sinceVersion,
                                               timeoutMs, change);
}

extern "C" SEFTA_EXPORT SeftaStatus SeftaWaitForDbChange(
    DbHandle db, int64_t sinceVersion, uint32_t timeoutMs,
    SeftaChangeVisitor visit, void* context, int64_t* version) {
  // Neither visit nor context is touched here; both go straight to the store call.
  return sefta::store::iSefWaitForDbChange(db, sinceVersion, timeoutMs, visit,
                                           context, version);
}
