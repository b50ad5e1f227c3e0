// The exported batches of saves and deletes, an extension of the database
// family.
#include "sefta/sefta.h"
#include "store/batch.h"

extern "C" {

SEFTA_EXPORT SeftaStatus SeftaBeginBatch(DbHandle db) {
  return iSefBeginBatch(db);
}

SEFTA_EXPORT SeftaStatus SeftaCommitBatch(DbHandle db) {
  return iSefCommitBatch(db);
}

SEFTA_EXPORT SeftaStatus SeftaAbortBatch(DbHandle db) {
  return iSefAbortBatch(db);
}

}  // extern "C"
