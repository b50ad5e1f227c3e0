// Exported function of the comparison family: two collections object by
// object (SeftaDiffCollections).
#include "query/diff.h"
#include "sefta/sefta.h"

extern "C" {

SEFTA_EXPORT SeftaStatus SeftaDiffCollections(ImpHandle before,
                                              ImpHandle after,
                                              SeftaDiffVisitor visit,
                                              void* context,
                                              uint32_t* differences) {
  return sefta::query::iSefDiffCollections(before, after, visit, context,
                                           differences);
}

}  // extern "C"
