// OBR_BeginBatch, OBR_CommitBatch, OBR_AbortBatch and OBR_FailBatch: a
// batch of saves and deletes on a persistent repository, written at its
// commit in one transaction of the store (StorageBackend::WriteBatch), so
// that the store holds all of them or none.
//
// A repository has at most one batch at a time. It belongs to the thread
// that began it: only that thread's saves and deletes (OBR_SaveObject,
// OBR_DeleteObjectEx) join it, only that thread reads them before the
// commit (store_view.h), and only that thread commits, aborts or fails it.
// Other threads use the repository as without a batch. The batch is kept
// in memory until the commit. Closing the repository, or its project, with
// a batch open discards it: nothing of it is written.
//
// `detail` may be null; it is always set to 0.
#ifndef SEFTA_REPOSITORY_OBR_BATCH_H_
#define SEFTA_REPOSITORY_OBR_BATCH_H_

#include <cstdint>

#include "repository/obr.h"

// Begins a batch of the calling thread. OBR_ERR_EXISTS when the repository
// has one already (of this thread or another); OBR_ERR_STATE for the
// transient repository; OBR_ERR_PARAM for a project or repository that is
// not open.
ObrStatus OBR_BeginBatch(void* project, void* repository, uint32_t* detail);

// Ends the calling thread's batch and writes its saves and deletes: all of
// them durably, or, on any status but OBR_OK, none. The batch is over
// whatever the outcome. OBR_ERR_NOT_FOUND when the thread has no batch on
// the repository; OBR_ERR_STATE for a batch that failed (OBR_FailBatch),
// with the reason in OBR_GetLastErrorText; the backend's status when the
// write fails.
ObrStatus OBR_CommitBatch(void* project, void* repository, uint32_t* detail);

// Ends the calling thread's batch without writing anything of it.
// OBR_ERR_NOT_FOUND when the thread has no batch on the repository.
ObrStatus OBR_AbortBatch(void* project, void* repository, uint32_t* detail);

// Marks the calling thread's batch as failed for `reason` (kept: the first
// one counts): what it holds is dropped, its later saves and deletes are
// refused with OBR_ERR_STATE, and its commit writes nothing.
// OBR_ERR_NOT_FOUND when the thread has no batch on the repository.
ObrStatus OBR_FailBatch(void* project, void* repository, const char* reason);

#endif  // SEFTA_REPOSITORY_OBR_BATCH_H_
