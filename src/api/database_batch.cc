// The exported batches of saves and deletes, an extension of the database
// family.
#include "sefta/sefta.h"
#include "store/batch.h"

extern "C" {

SEFTA_EXPORT SeftaStatus SeftaBeginBatch(DbHandle db) {
  return sefta::store::iSefBeginBatch(db);
}

SEFTA_EXPORT SeftaStatus SeftaCommitBatch(DbHandle db) {
  return sefta::store::iSefCommitBatch(db);
}

SEFTA_EXPORT SeftaStatus SeftaAbortBatch(DbHandle db) {
  return sefta::store::iSefAbortBatch(db);
}

}  // extern "C"
