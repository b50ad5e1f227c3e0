// Comparing two collections object by object: the worker of
// SeftaDiffCollections.
//
// Both collections are read whole first (through the element walk of
// object_view.h), each object given its identity key, and both lists sorted
// by it; one merge of the two sorted lists then finds every difference. So
// the visits follow the identities, never the order of the elements, and
// the visitor sees nothing when a read fails.
#ifndef SEFTA_QUERY_DIFF_H_
#define SEFTA_QUERY_DIFF_H_

#include "sefta/sefta.h"

namespace sefta::query {

// SeftaDiffCollections: the argument checks, the reads and the visits.
SeftaStatus iSefDiffCollections(ImpHandle before, ImpHandle after,
                                SeftaDiffVisitor visit, void* context,
                                uint32_t* differences);

// True when the two values have the same type and the same content, bit for
// bit (a BSTR by its characters, a null BSTR as the empty text).
bool iSameVariant(const VARIANT& a, const VARIANT& b);

}  // namespace sefta::query

#endif  // SEFTA_QUERY_DIFF_H_
