// The change versions of records and the waits for their changes: the
// workers of SeftaGetRecordVersion, SeftaGetDbVersion,
// SeftaWaitForRecordChange and SeftaWaitForDbChange.
//
// The versions are the store's (repository/obr_changes.h): every save and
// delete of an object writes its new version in its own transaction. A wait
// holds its database in use (ScopedDbUse) but no lock while it pauses: it
// looks at the backend's commit mark (cheap: PRAGMA data_version on a file,
// the received notifications on a server), reads the versions only when
// the mark has moved, and pauses between looks for kChangePollInterval or
// until a close begins, which ends the wait at once.
#ifndef SEFTA_STORE_RECORD_CHANGES_H_
#define SEFTA_STORE_RECORD_CHANGES_H_

#include <chrono>
#include <cstdint>

#include "sefta/sefta.h"

namespace sefta::store {

// The longest pause of a wait between two looks at the store.
inline constexpr std::chrono::milliseconds kChangePollInterval{20};

SeftaStatus iSefGetRecordVersion(DbHandle db, RecordKind kind, int64_t id,
                                 int64_t* version);
SeftaStatus iSefGetDbVersion(DbHandle db, int64_t* version);
SeftaStatus iSefWaitForRecordChange(DbHandle db, RecordKind kind, int64_t id,
                                    int64_t sinceVersion, uint32_t timeoutMs,
                                    SeftaChange* change);
SeftaStatus iSefWaitForDbChange(DbHandle db, int64_t sinceVersion,
                                uint32_t timeoutMs, SeftaChangeVisitor visit,
                                void* context, int64_t* version);

}  // namespace sefta::store

#endif  // SEFTA_STORE_RECORD_CHANGES_H_
