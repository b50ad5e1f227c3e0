// A user's effective profile: the records of several ids (SLP groups,
// groups, the user) applied in order to one collection, each through the
// expansion of SeftaAppendImp, so that the add rules of the caller's flags
// settle every object that an earlier record holds already; and, for each
// object of the result, the record it came from. The worker of
// SeftaBuildEffective.
//
// The rules are not restated here: every object travels through
// serial::iSeftaAppendImp and the adds under it. What this file adds is the
// bookkeeping of where each object came from, kept by object handle (an
// expansion moves handles, it does not copy objects): the handles the
// expansion reports stored (serial::AppendObserver) are the layer's, and a
// resource of an earlier layer whose Level or Workstation a layer's add
// changed (an override, a merge) names that layer for the item.
#ifndef SEFTA_STORE_EFFECTIVE_H_
#define SEFTA_STORE_EFFECTIVE_H_

#include <cstdint>
#include <vector>

#include "sefta/sefta.h"

namespace sefta::store {

// Where one object of the result came from: places in the caller's layers,
// or SEFTA_LAYER_NONE.
struct EffectiveSource {
  uint32_t layer = SEFTA_LAYER_NONE;
  uint32_t levelLayer = SEFTA_LAYER_NONE;
  uint32_t workstationLayer = SEFTA_LAYER_NONE;
};

// The sources of the result, by the place of each element among the
// collection's elements (from 0, in the order SeftaForEachObject numbers
// them) and the member's place in it. An appended buffer has no members.
class EffectiveSources {
 public:
  // The source of the member, or one of SEFTA_LAYER_NONE for a place the
  // build did not see.
  EffectiveSource At(uint32_t element, uint32_t member) const;

  std::vector<std::vector<EffectiveSource>>& elements() { return elements_; }

 private:
  std::vector<std::vector<EffectiveSource>> elements_;
};

// SeftaBuildEffective without the visits: loads every layer, applies them
// in order and fills *sources (when not null) for the result. Statuses and
// layers[i].status as sefta.h says; messages name SeftaBuildEffective.
SeftaStatus iSefBuildEffective(DbHandle db, ImpHandle destination,
                               SeftaLayer* layers, uint32_t count,
                               uint32_t flags, EffectiveSources* sources);

}  // namespace sefta::store

#endif  // SEFTA_STORE_EFFECTIVE_H_
