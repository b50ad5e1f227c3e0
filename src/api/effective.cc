// Exported function of the effective profile (SeftaBuildEffective): the
// build of store/effective.h, then the visits, each object shown as
// SeftaForEachObject shows it with the source the build found for it.
#include <new>

#include "frame/log.h"
#include "query/object_view.h"
#include "sefta/sefta.h"
#include "store/effective.h"

namespace {

// Carries the sources and the caller's visitor through the one context pointer of the object walk.
// It owns nothing and lives on the stack of SeftaBuildEffective.
struct VisitContext {
  const sefta::store::EffectiveSources* sources;
  SeftaEffectiveVisitor visit;
  void* context;
};

// Stands between the walk and the caller's visitor: it looks up the source by the view's element
// and member, and hands the visitor's result back to the walk unchanged.
int VisitWithSource(void* context, const SeftaObjectView* view) {
  const auto* visits = static_cast<const VisitContext*>(context);
  const sefta::store::EffectiveSource source =
      visits->sources->At(view->element, view->member);
  // Valid only during the visit, so the visitor copies what it wants to keep.
  SeftaEffectiveObject object{};
  object.object = view;
  object.layer = source.layer;
  object.levelLayer = source.levelLayer;
  object.workstationLayer = source.workstationLayer;
  return visits->visit(visits->context, &object);
}

}  // namespace

extern "C" {

SEFTA_EXPORT SeftaStatus SeftaBuildEffective(DbHandle db,
                                             ImpHandle destination,
                                             SeftaLayer* layers,
                                             uint32_t count, uint32_t flags,
                                             SeftaEffectiveVisitor visit,
                                             void* context) {
  // Covers the build and the walk, so that a failed allocation becomes a status and does not leave
  // through the C interface.
  try {
    sefta::store::EffectiveSources sources;
    // Sources are gathered only when there is a visitor to show them to; otherwise the build gets
    // null.
    const SeftaStatus status = sefta::store::iSefBuildEffective(
        db, destination, layers, count, flags,
        visit != nullptr ? &sources : nullptr);
    if (status != SEFTA_OK || visit == nullptr) return status;
    // The walk runs over the destination just built, whose elements and members are the keys of
    // the sources.
    VisitContext visits{&sources, visit, context};
    return sefta::query::iSefForEachObject(destination, &VisitWithSource,
                                           &visits);
  } catch (const std::bad_alloc&) {
    SEFTA_FAIL("SeftaBuildEffective MEMORY ALLOCATION FAIL");
    return SEFTA_CANNOT;
  }
}

}  // extern "C"
