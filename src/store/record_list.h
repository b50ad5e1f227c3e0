// The records of an open database as a list, for the tools that show and
// check what is stored: the workers of SeftaForEachRecord and
// SeftaForEachRecordEx.
//
// The list is taken whole under the global lock (names from the repository,
// then each record loaded for its Data length and checked to be the record
// of its name), and the visitor is called after the lock is released, so
// that it may call any function of the library.
#ifndef SEFTA_STORE_RECORD_LIST_H_
#define SEFTA_STORE_RECORD_LIST_H_

#include "sefta/sefta.h"

namespace sefta::store {

// SeftaForEachRecord: visits the records of `db` in the order kind, then
// id; objects of the record class whose names are no record name are
// passed over. A record that does not load fails the listing (6, nothing
// visited), after a message per such record that names it and the cause.
SeftaStatus iSefForEachRecord(DbHandle db, SeftaRecordVisitor visit,
                              void* context);

// SeftaForEachRecordEx: the same list, in the same order, with the records
// that do not load among the others, each with its name and the cause.
SeftaStatus iSefForEachRecordEx(DbHandle db, SeftaRecordEntryVisitor visit,
                                void* context);

}  // namespace sefta::store

#endif  // SEFTA_STORE_RECORD_LIST_H_
