// Exported functions of the removal family. Each packs the caller's values
// into a temporary key object, which never enters the collection and is
// deleted again before the function returns.
#include "collection/lookup.h"
#include "collection/objects.h"
#include "edit/remove.h"
#include "frame/library_state.h"
#include "frame/log.h"
#include "sefta/sefta.h"

namespace {

// A name search needs a name. The flags are compared as whole values: a
// name bit among other bits passes, and the missing name then matches
// nothing.
bool MissesName(const char* name, uint32_t flags) {
  return name == nullptr && (flags == sefta::collection::kSearchByName ||
                             flags == sefta::collection::kSearchByNameAlt);
}

}  // namespace

extern "C" {

SEFTA_EXPORT SeftaStatus SeftaRemoveProp(ImpHandle handle, int64_t id,
                                         const char* name, uint32_t flags) {
  if (handle == nullptr || MissesName(name, flags)) {
    SEFTA_FAIL("SeftaRemoveProp Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  try {
    // Should anything throw, the wrapper still owns the key object and
    // releases it.
    sefta::collection::Property key(sefta::frame::seftaProject, nullptr);
    key.Create(nullptr, nullptr);
    key.SetItem(sefta::collection::kItemId, id);
    key.SetItem(sefta::collection::kItemName, name);
    SeftaStatus status = sefta::edit::iRemoveProp(handle, &key, flags);
    key.Delete(0);
    return status;
  } catch (sefta::repo::COBRError& error) {
    SEFTA_FAIL("SeftaRemoveProp OBR Error %s", error.PrintError());
    return SEFTA_STREAM_FAILURE;
  }
}

SEFTA_EXPORT SeftaStatus SeftaRemoveRes(ImpHandle handle, int64_t id,
                                        const char* name,
                                        const char* workstation,
                                        uint32_t flags) {
  if (handle == nullptr || MissesName(name, flags)) {
    SEFTA_FAIL("SeftaRemoveRes Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  try {
    sefta::collection::Resource key(sefta::frame::seftaProject, nullptr);
    key.Create(nullptr, nullptr);
    key.SetItem(sefta::collection::kItemId, id);
    key.SetItem(sefta::collection::kItemWorkstation, workstation);
    key.SetItem(sefta::collection::kItemName, name);
    SeftaStatus status = sefta::edit::iRemoveResource(handle, &key, flags);
    key.Delete(0);
    return status;
  } catch (sefta::repo::COBRError& error) {
    SEFTA_FAIL("SeftaRemoveRes OBR Error %s", error.PrintError());
    return SEFTA_STREAM_FAILURE;
  }
}

}  // extern "C"
