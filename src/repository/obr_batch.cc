/*
 * Collects changes to a persistent repository in a pending batch and hands them to the store
 * backend in one WriteBatch call. The batch hangs on the repository and is tied to the thread that
 * began it; it is looked at and changed here only under backendMutex. Begin attaches it, commit
 * and abort detach it. Marking it failed leaves it attached but empty, and the commit that follows
 * then refuses to write.
 */
#include "repository/obr_batch.h"

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/test_hooks.h"
#include "repository/repository_core.h"

using sefta::repo::BatchWrite;
using sefta::repo::Fail;
using sefta::repo::ItemBytes;
using sefta::repo::PendingBatch;
using sefta::repo::Repository;

namespace {

// The project and the persistent repository of a call, checked; the status
// of the refusal otherwise.
ObrStatus ResolvePersistent(void* project, void* repository,
                            Repository** out) {
  // The repository is resolved first because the transient flag is read from it. *out can
  // therefore be set even though the call is refused, so callers must go by the status.
  sefta::repo::Project* p = sefta::repo::OpenProjectFromRegistry(project);
  if (p == nullptr) return Fail(OBR_ERR_PARAM, "not an open project");
  ObrStatus status = sefta::repo::ResolveRepository(p, repository, out);
  if (status != OBR_OK) return status;
  if ((*out)->transient) {
    return Fail(OBR_ERR_STATE,
                "the transient repository has no store to write a batch to");
  }
  return OBR_OK;
}

// The entry of a call: the detail cleared, the fault-injection site, the
// repository resolved.
ObrStatus Enter(const char* function, void* project, void* repository,
                uint32_t* detail, Repository** out) {
  // The hook is asked before the project is looked at, so an injected failure comes back whatever
  // the other arguments are.
  if (detail != nullptr) *detail = 0;
  if (sefta::base::testhooks::ShouldFail(sefta::base::testhooks::Site::kObr, function)) {
    return Fail(OBR_ERR_INJECTED,
                std::string(function) + ": failure injected by a test hook");
  }
  return ResolvePersistent(project, repository, out);
}

ObrStatus NoBatch() {
  return Fail(OBR_ERR_NOT_FOUND,
              "no batch of this thread is open on the repository");
}

}  // namespace

ObrStatus OBR_BeginBatch(void* project, void* repository, uint32_t* detail) {
  Repository* repo = nullptr;
  ObrStatus status =
      Enter("OBR_BeginBatch", project, repository, detail, &repo);
  if (status != OBR_OK) return status;
  return sefta::repo::Guarded([&] {
    // The test for an open batch and the attaching of the new one share this lock; otherwise two
    // threads could both find none and one batch would replace the other.
    std::lock_guard<std::mutex> lock(repo->backendMutex);
    if (repo->batch != nullptr) {
      return Fail(OBR_ERR_EXISTS,
                  repo->batch->owner == std::this_thread::get_id()
                      ? "this thread has a batch open on the repository "
                        "already; batches do not nest"
                      : "another thread has a batch open on the repository");
    }
    auto batch = std::make_unique<PendingBatch>();
    // The owner is set before the batch is attached, since the later calls find their batch by
    // thread.
    batch->owner = std::this_thread::get_id();
    repo->batch = std::move(batch);
    return OBR_OK;
  });
}

ObrStatus OBR_CommitBatch(void* project, void* repository, uint32_t* detail) {
  Repository* repo = nullptr;
  ObrStatus status =
      Enter("OBR_CommitBatch", project, repository, detail, &repo);
  if (status != OBR_OK) return status;
  return sefta::repo::Guarded([&] {
    std::lock_guard<std::mutex> lock(repo->backendMutex);
    if (sefta::repo::BatchOfThisThread(repo) == nullptr) return NoBatch();
    // The batch ends here, whatever the write gives.
    const std::unique_ptr<PendingBatch> batch = std::move(repo->batch);
    // The batch is already detached here, so a refused commit also ends it and the thread can
    // begin a new one without an abort.
    if (batch->failed) {
      return Fail(OBR_ERR_STATE, "the batch is not written: " +
                                     batch->failure);
    }
    // A batch without changes succeeds without calling the backend.
    if (batch->changes.empty()) return OBR_OK;
    std::vector<BatchWrite> writes;
    // Holds the item views that the writes point into, so it must live until WriteBatch returns.
    // Two changes of 3 and 5 items give two writes and two inner vectors, of 3 and 5 views.
    std::vector<std::vector<ItemBytes>> items;
    writes.reserve(batch->changes.size());
    items.reserve(batch->changes.size());
    for (const auto& [key, change] : batch->changes) {
      std::vector<ItemBytes>& views = items.emplace_back();
      views.reserve(change.items.size());
      for (const sefta::repo::StoredItem& item : change.items) {
        views.push_back({item.name, item.bytes});
      }
      writes.push_back({key.first, key.second, change.deleted, views.data(),
                        views.size()});
    }
    std::string error;
    status = repo->backend->WriteBatch(writes.data(), writes.size(), &error);
    // The backend's own status is passed on. The changes go with the local batch, so a second
    // commit finds no batch and the caller has to gather them again.
    if (status != OBR_OK) {
      return Fail(status, "store write of a batch of " +
                              std::to_string(writes.size()) +
                              " objects: " + error);
    }
    return OBR_OK;
  });
}

ObrStatus OBR_AbortBatch(void* project, void* repository, uint32_t* detail) {
  Repository* repo = nullptr;
  ObrStatus status =
      Enter("OBR_AbortBatch", project, repository, detail, &repo);
  if (status != OBR_OK) return status;
  // Declared before the lock so that it is destroyed after it: the dropped changes are freed once
  // the mutex is released.
  std::unique_ptr<PendingBatch> dropped;
  std::lock_guard<std::mutex> lock(repo->backendMutex);
  if (sefta::repo::BatchOfThisThread(repo) == nullptr) return NoBatch();
  dropped = std::move(repo->batch);
  return OBR_OK;
}

// Has no detail and no fault-injection site, so it goes straight to ResolvePersistent instead of
// through Enter.
ObrStatus OBR_FailBatch(void* project, void* repository, const char* reason) {
  Repository* repo = nullptr;
  ObrStatus status = ResolvePersistent(project, repository, &repo);
  if (status != OBR_OK) return status;
  return sefta::repo::Guarded([&] {
    std::lock_guard<std::mutex> lock(repo->backendMutex);
    PendingBatch* batch = sefta::repo::BatchOfThisThread(repo);
    if (batch == nullptr) return NoBatch();
    // Only the first reason is kept, and the commit reports that one.
    if (!batch->failed) {
      batch->failed = true;
      batch->failure = reason != nullptr ? reason : "a write failed";
    }
    // Runs on repeated calls as well, dropping whatever was added since the first failure. The
    // batch stays open until its thread commits or aborts it.
    batch->changes.clear();
    return OBR_OK;
  });
}
