#include "store/record_changes.h"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "frame/library_state.h"
#include "frame/log.h"
#include "repository/obr.h"
#include "repository/obr_changes.h"
#include "store/database.h"
#include "store/object_handles.h"
#include "store/record_name.h"
#include "store/records.h"

namespace sefta::store {
namespace {

// The status of a failed repository call of `function`, after its
// messages: 2 for a store that keeps no versions, 6 otherwise.
SeftaStatus Failed(const char* function, const char* call, ObrStatus status) {
  SEFTA_FAIL("%s %s failed <%d>", function, call, int{status});
  iSefLogRepositoryError(function, status);
  return status == OBR_ERR_STATE ? SEFTA_CANNOT : SEFTA_REPOSITORY_FAILURE;
}

// The version of a record (or, with a null name, of the store) and
// whether its last change was a delete; the caller holds the database in
// use or under the global lock.
SeftaStatus ReadVersion(void* project, DbHandle db, const char* function,
                        const char* name, int64_t* version, bool* deleted) {
  uint32_t detail = 0;
  const ObrStatus status =
      OBR_ChangeVersion(project, db, name != nullptr ? kRecordClass : nullptr,
                        name, version, deleted, &detail);
  if (status != OBR_OK) return Failed(function, "OBR_ChangeVersion", status);
  return SEFTA_OK;
}

// One look of a wait: whether what it waits for has come; 0, or the
// status of a failure after its message.
template <typename Look>
SeftaStatus WaitFor(DbHandle db, const char* function, uint32_t timeoutMs,
                    Look&& look) {
  ScopedDbUse use;
  void* project = nullptr;
  {
    frame::GlobalLock lock;
    if (!use.Begin(db, function)) return SEFTA_REPOSITORY_FAILURE;
    // Stays while the database is in use: its close waits for the use.
    project = dbProject;
  }
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(timeoutMs);
  bool looked = false;
  uint64_t seen = 0;
  for (;;) {
    // The mark is read before the versions: a commit after it moves it, so
    // the next look reads the versions again.
    uint64_t mark = 0;
    uint32_t detail = 0;
    const ObrStatus status = OBR_CommitMark(project, db, &mark, &detail);
    if (status != OBR_OK) return Failed(function, "OBR_CommitMark", status);
    if (!looked || mark != seen) {
      looked = true;
      seen = mark;
      bool come = false;
      const SeftaStatus result = look(project, &come);
      if (result != SEFTA_OK) return result;
      if (come) return SEFTA_OK;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return SEFTA_NOT_FOUND;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (!use.PauseUnlessClosing(std::min(left, kChangePollInterval))) {
      SEFTA_FAIL("%s the database was closed during the wait", function);
      return SEFTA_REPOSITORY_FAILURE;
    }
  }
}

}  // namespace

SeftaStatus iSefGetRecordVersion(DbHandle db, RecordKind kind, int64_t id,
                                 int64_t* version) {
  if (version != nullptr) *version = 0;
  if (db == nullptr || version == nullptr || !IsRecordKind(kind)) {
    SEFTA_FAIL("SeftaGetRecordVersion Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  char name[kRecordNameSize];
  iSefRecordName(kind, id, name);
  frame::GlobalLock lock;
  if (!iSefCheckDb(db, "SeftaGetRecordVersion")) {
    return SEFTA_REPOSITORY_FAILURE;
  }
  int64_t found = 0;
  const SeftaStatus status = ReadVersion(dbProject, db, "SeftaGetRecordVersion",
                                         name, &found, nullptr);
  if (status == SEFTA_OK) *version = found;
  return status;
}

SeftaStatus iSefGetDbVersion(DbHandle db, int64_t* version) {
  if (version != nullptr) *version = 0;
  if (db == nullptr || version == nullptr) {
    SEFTA_FAIL("SeftaGetDbVersion Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  frame::GlobalLock lock;
  if (!iSefCheckDb(db, "SeftaGetDbVersion")) return SEFTA_REPOSITORY_FAILURE;
  int64_t found = 0;
  const SeftaStatus status = ReadVersion(dbProject, db, "SeftaGetDbVersion",
                                         nullptr, &found, nullptr);
  if (status == SEFTA_OK) *version = found;
  return status;
}

SeftaStatus iSefWaitForRecordChange(DbHandle db, RecordKind kind, int64_t id,
                                    int64_t sinceVersion, uint32_t timeoutMs,
                                    SeftaChange* change) {
  if (change != nullptr) *change = SeftaChange{};
  if (db == nullptr || change == nullptr || !IsRecordKind(kind)) {
    SEFTA_FAIL("SeftaWaitForRecordChange Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  char name[kRecordNameSize];
  iSefRecordName(kind, id, name);
  SeftaChange found{kind, id, 0, 0};
  const SeftaStatus status = WaitFor(
      db, "SeftaWaitForRecordChange", timeoutMs,
      [&](void* project, bool* come) {
        bool deleted = false;
        const SeftaStatus read =
            ReadVersion(project, db, "SeftaWaitForRecordChange", name,
                        &found.version, &deleted);
        found.deleted = deleted ? 1 : 0;
        *come = read == SEFTA_OK && found.version > sinceVersion;
        return read;
      });
  if (status == SEFTA_OK) *change = found;
  return status;
}

SeftaStatus iSefWaitForDbChange(DbHandle db, int64_t sinceVersion,
                                uint32_t timeoutMs, SeftaChangeVisitor visit,
                                void* context, int64_t* version) {
  if (version != nullptr) *version = sinceVersion;
  if (db == nullptr || visit == nullptr) {
    SEFTA_FAIL("SeftaWaitForDbChange Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  const char* function = "SeftaWaitForDbChange";
  std::vector<SeftaChange> records;
  int64_t reached = sinceVersion;
  SeftaStatus status = SEFTA_OK;
  try {
    status = WaitFor(db, function, timeoutMs, [&](void* project, bool* come) {
      std::vector<repo::ObjectChange> changes;
      uint32_t detail = 0;
      const ObrStatus listed =
          OBR_ChangesSince(project, db, reached, &changes, &detail);
      if (listed == OBR_ERR_MEMORY) {
        SEFTA_FAIL("%s no memory for the list", function);
        return SeftaStatus{SEFTA_CANNOT};
      }
      if (listed != OBR_OK) return Failed(function, "OBR_ChangesSince", listed);
      for (const repo::ObjectChange& change : changes) {
        reached = std::max(reached, change.version);
        SeftaChange shown{};
        if (change.classPath != kRecordClass ||
            !iSefParseRecordName(change.name, &shown.kind, &shown.id)) {
          continue;  // an object that is no record by id
        }
        shown.version = change.version;
        shown.deleted = change.deleted ? 1 : 0;
        records.push_back(shown);
      }
      *come = !records.empty();
      return SeftaStatus{SEFTA_OK};
    });
  } catch (const std::bad_alloc&) {
    SEFTA_FAIL("%s no memory for the list", function);
    return SEFTA_CANNOT;
  }
  if (status != SEFTA_OK && status != SEFTA_NOT_FOUND) return status;
  if (version != nullptr) *version = reached;
  // The database is no longer in use here: the visitor may close it.
  for (const SeftaChange& change : records) {
    if (visit(context, &change) != 0) break;
  }
  return status;
}

}  // namespace sefta::store
