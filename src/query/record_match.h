// Whether a collection holds what a search of records asks for
// (SeftaFindRecords): the answer of the library's own finds on it, so that
// a search finds a record exactly when a host that loads it and calls
// SeftaFindProp, SeftaFindRes or SeftaFindResByFolder would find the
// object.
#ifndef SEFTA_QUERY_RECORD_MATCH_H_
#define SEFTA_QUERY_RECORD_MATCH_H_

#include "sefta/sefta.h"

namespace sefta::query {

// True when the find the query describes answers 0 on `collection`, and,
// for a property with a value, the found value is of the query's type and
// equal to it. A query without a resource name matches when one resource
// group, found by its own name, holds a member that the match text picks.
// The query is checked by the caller (SeftaFindRecords). The collection is
// not changed; a find's failure is no match.
bool iRecordMatches(ImpHandle collection, const SeftaRecordQuery& query);

// Values equal as a search compares them: the same type and the same
// value; texts (VT_BSTR) unit for unit, numbers by value.
bool SameValue(const VARIANT& a, const VARIANT& b);

}  // namespace sefta::query

#endif  // SEFTA_QUERY_RECORD_MATCH_H_
