// Exported functions of the iteration and counting family, and the walk
// over a whole collection (SeftaForEachObject).
#include <cwchar>

#include "collection/collection.h"
#include "frame/log.h"
#include "os/memory.h"
#include "query/iterate.h"
#include "query/object_view.h"
#include "sefta/sefta.h"

namespace {

// One exported walk: the argument checks, the making of the record on the
// first call, and the mapping of the step's status. `step` runs one step on
// a record. `withCategory` marks SeftaGetNextPropEx1, which makes a category
// buffer for every step (when the caller gave a place for it) and reports a
// failed first step like a later one.
template <class StepFn>
SeftaStatus RunWalk(const char* function, ImpHandle handle,
                    ImpIterator** iterator, bool withCategory,
                    wchar_t** category, StepFn step) {
  // Only the place for the iterator must be there. A null *iterator is valid and means that the
  // walk begins.
  if (handle == nullptr || iterator == nullptr) {
    SEFTA_FAIL("%s Invalid Parameter", function);
    return SEFTA_INVALID_PARAMETER;
  }
  ImpIterator* record = *iterator;
  bool first = record == nullptr;
  if (first) {
    uint32_t slot = sefta::collection::PtrVector::kBeforeFirst;
    // An empty collection ends here, before a record is made: *iterator stays null and there is
    // nothing to free.
    if (handle->elements.Next(slot) == nullptr) return SEFTA_NOT_FOUND;
    record =
        static_cast<ImpIterator*>(sefta::os::MemAlloc(sizeof(ImpIterator)));
    if (record == nullptr) {
      SEFTA_FAIL("%s MEM ALLOC FAIL iterator", function);
      return SEFTA_CANNOT;
    }
    // The record starts at the slot found above, with kNoSlot as index because no step has run
    // yet.
    record->index = sefta::collection::kNoSlot;
    record->slot = slot;
  }

  wchar_t* buffer = nullptr;
  if (withCategory && category != nullptr) {
    // The buffer is zeroed, so it reads as an empty text when the step writes nothing into it.
    // Each successful step hands out a new one, so the caller must take or free the last one
    // before *category is overwritten.
    buffer = static_cast<wchar_t*>(
        sefta::os::MemCalloc(SEFTA_CATEGORY_CHARS, sizeof(wchar_t)));
    if (buffer == nullptr) {
      // Nothing changes for the caller: a record made by this call goes.
      if (first) sefta::os::MemFree(record);
      SEFTA_FAIL("%s MEM ALLOC FAIL category", function);
      return SEFTA_CANNOT;
    }
  }
  // The caller gets the record only after both allocations worked, but before the step runs. When
  // the first step then finds nothing, the caller still holds a record and frees it with
  // SeftaFreeIterator.
  if (first) *iterator = record;

  SeftaStatus status = step(record, buffer);
  if (withCategory) {
    if (status == SEFTA_OK) {
      if (category != nullptr) *category = buffer;
      return SEFTA_OK;
    }
    // A buffer that was not handed out is freed here, and *category is cleared so that it does not
    // show the buffer of an earlier step. The earlier exits, for an empty collection or a failed
    // allocation, leave *category as it was.
    sefta::os::MemFree(buffer);
    if (category != nullptr) *category = nullptr;
    SEFTA_FAIL("%s iFindNextObj fail", function);
    return SEFTA_NOT_FOUND;
  }
  // The first step's status goes out as it is and without a message. A later failure is logged and
  // becomes SEFTA_NOT_FOUND: a step that returns SEFTA_CANNOT gives SEFTA_CANNOT on the first call
  // but SEFTA_NOT_FOUND on the second.
  if (first || status == SEFTA_OK) return status;
  SEFTA_FAIL("%s iFindNextObj fail", function);
  return SEFTA_NOT_FOUND;
}

}  // namespace

extern "C" {

// The step is a lambda that captures by reference, which works because RunWalk calls it before
// returning. Its second parameter, the category buffer, is null in this form.
SEFTA_EXPORT SeftaStatus SeftaGetNextProp(ImpHandle handle,
                                          ImpIterator** iterator, char** name,
                                          int64_t* id, VARIANT* value,
                                          uint32_t flags) {
  return RunWalk("SeftaGetNextProp", handle, iterator, false, nullptr,
                 [&](ImpIterator* record, wchar_t*) {
                   return sefta::query::iFindNextProp(handle, record, name, id,
                                                      value, flags);
                 });
}

SEFTA_EXPORT SeftaStatus SeftaGetNextPropEx(ImpHandle handle,
                                            ImpIterator** iterator,
                                            char** name, int64_t* id,
                                            VARIANT* value, uint32_t flags,
                                            int32_t* outFlags) {
  // The name passed to RunWalk appears in the log messages, so each export gives its own.
  return RunWalk("SeftaGetNextPropEx", handle, iterator, false, nullptr,
                 [&](ImpIterator* record, wchar_t*) {
                   return sefta::query::iFindNextPropEx(
                       handle, record, name, id, value, flags, outFlags);
                 });
}

SEFTA_EXPORT SeftaStatus SeftaGetNextPropEx1(ImpHandle handle,
                                             ImpIterator** iterator,
                                             char** name, int64_t* id,
                                             VARIANT* value, uint32_t flags,
                                             int32_t* outFlags,
                                             wchar_t** category) {
  // Without a place for the category no buffer is made: it would have no
  // owner.
  return RunWalk("SeftaGetNextPropEx1", handle, iterator, true, category,
                 [&](ImpIterator* record, wchar_t* buffer) {
                   // Gets the buffer made by RunWalk, not the caller's pointer, and the buffer is
                   // null when the caller gave no place for it.
                   return sefta::query::iFindNextPropEx1(handle, record, name,
                                                         id, value, flags,
                                                         outFlags, buffer);
                 });
}

SEFTA_EXPORT SeftaStatus SeftaGetNextRes(ImpHandle handle,
                                         ImpIterator** iterator, int64_t* id,
                                         char** name, char** workstation,
                                         int32_t* level) {
  return RunWalk("SeftaGetNextRes", handle, iterator, false, nullptr,
                 [&](ImpIterator* record, wchar_t*) {
                   // The step takes the workstation before the name, the reverse of the export.
                   // Both are char**, so the compiler would not notice a swap.
                   return sefta::query::iFindNextObj(
                       handle, record, workstation, name, id, level);
                 });
}

// Frees the record that RunWalk made, with the matching MemFree; category buffers already handed
// out are not touched. After a walk over an empty collection *iterator is null, and this call then
// returns SEFTA_INVALID_PARAMETER.
SEFTA_EXPORT SeftaStatus SeftaFreeIterator(ImpIterator** iterator) {
  if (iterator == nullptr || *iterator == nullptr) {
    SEFTA_FAIL("SeftaFreeIterator Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  sefta::os::MemFree(*iterator);
  return SEFTA_OK;
}

SEFTA_EXPORT SeftaStatus SeftaGetNumOfProp(ImpHandle handle, uint32_t* count) {
  if (handle == nullptr || count == nullptr) {
    SEFTA_FAIL("SeftaGetNumOfProp Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  return sefta::query::iSefGetNumOfProp(handle, count);
}

// Takes the number from a cache when the caches are in use, the name cache before the id cache,
// and counts through the query layer otherwise.
SEFTA_EXPORT SeftaStatus SeftaGetNumOfRes(ImpHandle handle, uint32_t* count) {
  if (handle == nullptr || count == nullptr) {
    SEFTA_FAIL("SeftaGetNumOfRes Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  *count = 0;
  if (sefta::collection::CachesInUse(handle)) {
    if (handle->nameCache != nullptr) {
      *count = handle->nameCache->GetItemsCount();
      return SEFTA_OK;
    }
    if (handle->idCache != nullptr) {
      *count = handle->idCache->GetItemsCount();
      return SEFTA_OK;
    }
    // The caches are marked as in use but neither exists. The mark is reset and the call fails
    // with *count at 0, without falling back to the count below.
    handle->optimizer = 0;
    SEFTA_FAIL("SeftaGetNumOfRes failed enable optimizer value error");
    return SEFTA_CANNOT;
  }
  return sefta::query::iSefGetNumOfRes(handle, count);
}

// The handle and the visitor are passed on unchecked, so the result for bad arguments is the query
// layer's.
SEFTA_EXPORT SeftaStatus SeftaForEachObject(ImpHandle handle,
                                            SeftaObjectVisitor visit,
                                            void* context) {
  return sefta::query::iSefForEachObject(handle, visit, context);
}

}  // extern "C"
