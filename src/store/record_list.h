// The records of an open database as a list, for the tools that show and
// check what is stored: the worker of SeftaForEachRecord.
//
// The list is taken whole under the global lock (names from the repository,
// then each record's Data length), and the visitor is called after the lock
// is released, so that it may call any function of the library.
#ifndef SEFTA_STORE_RECORD_LIST_H_
#define SEFTA_STORE_RECORD_LIST_H_

#include "sefta/sefta.h"

namespace sefta::store {

// SeftaForEachRecord: visits the records of `db` in the order kind, then
// id; objects of the record class whose names are no record name are
// passed over.
SeftaStatus iSefForEachRecord(DbHandle db, SeftaRecordVisitor visit,
                              void* context);

}  // namespace sefta::store

#endif  // SEFTA_STORE_RECORD_LIST_H_
