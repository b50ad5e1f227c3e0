// The search of a database's records (SeftaFindRecords): every record of
// the kinds asked for is read as SeftaTryLoadImpById reads it and handed to
// a predicate, which the caller supplies (the finds of query/). The records
// come from one walk of the store, not one load each: a load is a read
// transaction of its own, whose locking costs more than reading the record.
#ifndef SEFTA_STORE_RECORD_SEARCH_H_
#define SEFTA_STORE_RECORD_SEARCH_H_

#include <cstdint>

#include "sefta/sefta.h"

namespace sefta::store {

// True when the collection of a record matches `query`.
using RecordPredicate = bool (*)(ImpHandle collection,
                                 const SeftaRecordQuery& query);

struct SearchCounts {
  uint32_t searched = 0;    // records loaded and asked
  uint32_t unreadable = 0;  // records that did not load
};

// Visits every record of `query.kind` (SEFTA_KIND_ANY: of every kind) that
// `matches` answers true for, in the order of kind, then id. The walk runs
// under the global lock; the visits come after it, without the lock. A
// record that SeftaTryLoadImpById would not load (damaged, not the record
// of its name, Data that does not read) is counted in counts->unreadable
// and passed over. 0 something matched (also when the visitor
// stopped early); 8 nothing did; 6 a handle that is not open, or the
// records cannot be listed; 2 no memory.
SeftaStatus iSefSearchRecords(DbHandle db, const SeftaRecordQuery& query,
                              RecordPredicate matches,
                              SeftaRecordMatchVisitor visit, void* context,
                              SearchCounts* counts);

}  // namespace sefta::store

#endif  // SEFTA_STORE_RECORD_SEARCH_H_
