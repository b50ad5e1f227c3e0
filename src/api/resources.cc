// Exported functions of the resources family: adding and finding resources.
#include "edit/new_resource.h"
#include "frame/log.h"
#include "query/find_resource.h"
#include "sefta/sefta.h"

namespace {

// The plain finds; their Ex forms take the same road when `reserved` is
// null, with the plain form's messages. The find measures the workstation
// text and leaves one too long for it to this export to refuse.
SeftaStatus FindResByWorkstation(ImpHandle handle, char** name, int64_t* id,
                                 const char* workstation, int32_t* level,
                                 uint32_t flags) {
  // Only the handle is checked here. A null workstation goes on to the find, unlike a null folder
  // in FindResByFolder.
  if (handle == nullptr) {
    SEFTA_FAIL("SeftaFindRes NULL Handle");
    return SEFTA_INVALID_PARAMETER;
  }
  // The last argument is false for the plain find and true for the Ex form with a reserved
  // pointer.
  SeftaStatus status = sefta::query::iSefFindResByText(
      handle, name, id, workstation, level, flags, false);
  // kTextTooLong is a status between the query layer and this file. It must be turned into
  // SEFTA_INVALID_PARAMETER here, or callers would receive a value that is not meant for them.
  if (status == sefta::query::kTextTooLong) [[unlikely]] {
    SEFTA_FAIL("SeftaFindRes Workstation Too Long");
    return SEFTA_INVALID_PARAMETER;
  }
  return status;
}

// The folder counterpart of FindResByWorkstation. It has no length status to translate, so the
// find's result goes straight back.
SeftaStatus FindResByFolder(ImpHandle handle, char** name, int64_t* id,
                            const char* folder, int32_t* level,
                            uint32_t flags) {
  // The folder is the key of this search, so a missing one is refused, with the same message as a
  // missing handle.
  if (handle == nullptr || folder == nullptr) {
    SEFTA_FAIL("SeftaFindResByFolder NULL Handle");
    return SEFTA_INVALID_PARAMETER;
  }
  // The find takes both a workstation and a folder; the null in the workstation's place makes this
  // a search by folder.
  return sefta::query::iSefFindRes(handle, name, id, nullptr, folder, level,
                                   flags);
}

}  // namespace

extern "C" {

// The same add as SeftaAddResEx with a null folder, so a change in iSeftaAddRes reaches both
// exports.
SEFTA_EXPORT SeftaStatus SeftaAddRes(ImpHandle handle, int64_t id,
                                     const char* name, const char* workstation,
                                     uint32_t level, uint32_t flags) {
  return sefta::edit::iSeftaAddRes(handle, id, name, workstation, nullptr,
                                   level, flags);
}

// Workstation and folder are neighbours of the same type; swapped, they would compile and store
// the resource under the wrong text.
SEFTA_EXPORT SeftaStatus SeftaAddResEx(ImpHandle handle, int64_t id,
                                       const char* name,
                                       const char* workstation,
                                       const char* folder, uint32_t level,
                                       uint32_t flags) {
  return sefta::edit::iSeftaAddRes(handle, id, name, workstation, folder, level,
                                   flags);
}

// Takes a separate road through iSeftaAddResEx1, even when reserved is 0. The value sits between
// level and flags, all three uint32_t, so their order needs care.
SEFTA_EXPORT SeftaStatus SeftaAddResEx1(ImpHandle handle, int64_t id,
                                        const char* name,
                                        const char* workstation,
                                        const char* folder, uint32_t level,
                                        uint32_t reserved, uint32_t flags) {
  return sefta::edit::iSeftaAddResEx1(handle, id, name, workstation, folder,
                                      level, reserved, flags);
}

SEFTA_EXPORT SeftaStatus SeftaFindRes(ImpHandle handle, char** name,
                                      int64_t* id, const char* workstation,
                                      int32_t* level, uint32_t flags) {
  return FindResByWorkstation(handle, name, id, workstation, level, flags);
}

SEFTA_EXPORT SeftaStatus SeftaFindResEx(ImpHandle handle, char** name,
                                        int64_t* id, const char* workstation,
                                        int32_t* level, void* reserved,
                                        uint32_t flags) {
  // Checked before reserved is looked at, so a null handle is logged under the Ex name even when
  // the plain form would do the search.
  if (handle == nullptr) {
    SEFTA_FAIL("SeftaFindResEx NULL Handle");
    return SEFTA_INVALID_PARAMETER;
  }
  // From here on the plain form does the work, and a workstation that is too long is logged as
  // SeftaFindRes.
  if (reserved == nullptr) {
    return FindResByWorkstation(handle, name, id, workstation, level, flags);
  }
  // The reserved pointer itself is not passed on. That it is not null only shows as the final
  // true.
  SeftaStatus status = sefta::query::iSefFindResByText(
      handle, name, id, workstation, level, flags, true);
  // The same translation as in FindResByWorkstation, with the message of the Ex form.
  if (status == sefta::query::kTextTooLong) {
    SEFTA_FAIL("SeftaFindResEx Workstation Too Long");
    return SEFTA_INVALID_PARAMETER;
  }
  return status;
}

SEFTA_EXPORT SeftaStatus SeftaFindResByFolder(ImpHandle handle, char** name,
                                              int64_t* id, const char* folder,
                                              int32_t* level, uint32_t flags) {
  return FindResByFolder(handle, name, id, folder, level, flags);
}

SEFTA_EXPORT SeftaStatus SeftaFindResByFolderEx(ImpHandle handle, char** name,
                                                int64_t* id,
                                                const char* folder,
                                                int32_t* level, void* reserved,
                                                uint32_t flags) {
  // Both pointers are checked before the choice of road, so the helper's own check cannot fail
  // when it is called from here.
  if (handle == nullptr || folder == nullptr) {
    SEFTA_FAIL("SeftaFindResByFolderEx NULL Handle");
    return SEFTA_INVALID_PARAMETER;
  }
  if (reserved == nullptr) {
    return FindResByFolder(handle, name, id, folder, level, flags);
  }
  // Unlike SeftaFindResEx, this form hands the reserved pointer itself to the find.
  return sefta::query::iSefFindResEx(handle, name, id, nullptr, folder, level,
                                     reserved, flags);
}

}  // extern "C"

// Exported under its C++ (type-decorated) name.
SEFTA_EXPORT SeftaStatus SeftaIsCustResFlagEnabled(uint32_t resFlags,
                                                   uint32_t mask,
                                                   int* enabled) {
  // The one failure of this function; each pair of flags and mask is accepted, and a mask of 0
  // gives 0.
  if (enabled == nullptr) {
    SEFTA_FAIL("SeftaIsCustResFlagEnabled Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  *enabled = static_cast<int>(resFlags & mask);
  // The caller gets the common bits, not 0 or 1: flags 6 with mask 4 give 4, and with mask 1 give
  // 0. Flags 6 with mask 12 also give 4, so a nonzero result means that at least one bit of the
  // mask is set, not all of them. With the top bit set the int is negative, so callers compare
  // with 0 for inequality.
  return SEFTA_OK;
}
