// Batches of saves and deletes on an open database (SeftaBeginBatch,
// SeftaCommitBatch, SeftaAbortBatch): the record functions' writes between
// the begin and the commit reach the store in one transaction at the
// commit, all of them or none (repository/obr_batch.h).
//
// A batch belongs to the thread that began it. Only that thread's saves and
// deletes on the database join it and only its loads and listings see them
// before the commit; only it commits or aborts the batch. Every save or
// delete of that thread on the database that does not answer 0 makes the
// batch fail (iSefBatchOutcome): it then stores nothing, and its commit
// answers 6. Each function takes the global lock for its whole work, the
// commit's write included, so a close cannot come in between.
#ifndef SEFTA_STORE_BATCH_H_
#define SEFTA_STORE_BATCH_H_

#include "sefta/sefta.h"

namespace sefta::store {

// SeftaBeginBatch: 1 null db; 2 a batch is open on the database already (of
// this thread or of another: batches do not nest); 6 a handle that is not
// open, or a repository failure.
SeftaStatus iSefBeginBatch(DbHandle db);

// SeftaCommitBatch: 0 every save and delete of the batch is stored, durably;
// 2 this thread has no batch open on the database; 6 nothing of the batch is
// stored: one of its saves or deletes had failed, or the store's write
// failed. The batch is over after 0 and 6.
SeftaStatus iSefCommitBatch(DbHandle db);

// SeftaAbortBatch: 0 the batch is over and nothing of it is stored; 2 this
// thread has no batch open on the database.
SeftaStatus iSefAbortBatch(DbHandle db);

// The end of every save and delete function on a database (`db` as the
// caller gave it, null or not open included): when `status`, which the
// function answered, is not 0 and the calling thread has a batch open on
// `db`, the batch fails, naming `function`. Gives `status` back.
SeftaStatus iSefBatchOutcome(const void* db, SeftaStatus status,
                             const char* function);

}  // namespace sefta::store

#endif  // SEFTA_STORE_BATCH_H_
