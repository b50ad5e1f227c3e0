// Opening and closing databases: the database project shared by every open
// database, and the registry of the DbHandle values handed out.
//
// Every database of the process is a repository of one project,
// `dbProject`, opened under the name "SeftaLib" by the first successful
// open and closed with the last open database. Each DbHandle is checked
// against the registry before it is used: a handle that was never opened,
// or whose database was closed, is refused with status 6 instead of
// reaching freed memory.
//
// A close waits for the calls that are still using its database after they
// have let the global lock go (ScopedDbUse): their record objects and the
// database's backend stay alive until they end.
#ifndef SEFTA_STORE_DATABASE_H_
#define SEFTA_STORE_DATABASE_H_

#include <chrono>
#include <cstdint>

#include "sefta/sefta.h"

namespace sefta::store {

// The database project; null while no database is open. Guarded by the
// global lock.
extern void* dbProject;

// SeftaOpenDb and SeftaCloseDb.
SeftaStatus iSefOpenDb(const void* connectInfo, uint8_t openMode,
                       DbHandle* outDb);
SeftaStatus iSefCloseDb(DbHandle db);

// True when `db` is a handle that SeftaOpenDb gave out and that is still
// open. Callers that go on to use `db` with the repository hold the global
// lock across the check and the use, so a close cannot come in between.
bool iSefDbIsOpen(const void* db);

// The check at the top of each database function: logs
// "<function> Invalid Database Handle" and gives false for a handle that is
// not open.
bool iSefCheckDb(const void* db, const char* function);

// Holds an open database in use, from a successful Begin to the owner's
// end: a close of the database begun meanwhile waits until then before it
// closes anything. A function that goes on using its database (or a record
// object of it) after it has released the global lock begins one under the
// lock, in place of iSefCheckDb, and declares it before the record's
// ScopedObjectHandle, so that the record is released first. What is done
// under the use must not wait for a close: the close waits for it.
class ScopedDbUse {
 public:
  ScopedDbUse() = default;
  ~ScopedDbUse() { End(); }
  ScopedDbUse(const ScopedDbUse&) = delete;
  ScopedDbUse& operator=(const ScopedDbUse&) = delete;

  // iSefCheckDb's check (and, with a `function`, its message): true, and
  // the database in use, when `db` is open and no close of it has begun.
  bool Begin(const void* db, const char* function);
  // Ends the use now; nothing when none was begun.
  void End();
  // Pauses the calling thread for `pause`, or until a close of the
  // database in use begins, whichever comes first: false when the close
  // has begun (then or before), and the owner should end the use at once,
  // since the close waits for it. For a call that waits for something
  // outside the library (change notification) and must not keep a close
  // waiting beyond one of its looks. Called with a use begun.
  bool PauseUnlessClosing(std::chrono::milliseconds pause);

 private:
  const void* db_ = nullptr;
};

}  // namespace sefta::store

#endif  // SEFTA_STORE_DATABASE_H_
