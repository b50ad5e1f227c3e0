// Opening and closing databases: the database project shared by every open
// database, and the registry of the DbHandle values handed out.
//
// Every database of the process is a repository of one project,
// `dbProject`, opened under the name "SeftaLib" by the first successful
// open. Closing any database closes that project, and with it every other
// database of it, so each DbHandle is checked against the registry before
// it is used: a handle that was never opened, or whose database or project
// was closed, is refused with status 6 instead of reaching freed memory.
#ifndef SEFTA_STORE_DATABASE_H_
#define SEFTA_STORE_DATABASE_H_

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

}  // namespace sefta::store

#endif  // SEFTA_STORE_DATABASE_H_
