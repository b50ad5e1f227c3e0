#include "edit/new_resource.h"

#include "collection/objects.h"
#include "edit/add_resource.h"
#include "frame/library_state.h"
#include "frame/log.h"

namespace sefta::edit {
namespace {

struct AddResTexts {
  const char* invalidParameter;
  const char* repositoryError;
};

constexpr AddResTexts kAddResTexts = {"iSeftaAddRes Invalid Parameter",
                                      "iSeftaAddRes OBR Error %s"};
constexpr AddResTexts kAddResEx1Texts = {"iSeftaAddResEx1 Invalid Parameter",
                                         "iSeftaAddResEx1 OBR Error %s"};

SeftaStatus AddNewResource(const AddResTexts& texts, ImpHandle handle,
                           int64_t id, const char* name,
                           const char* workstation, const char* folder,
                           uint32_t level, uint32_t flags) {
  if (handle == nullptr || name == nullptr) {
    SEFTA_FAIL("%s", texts.invalidParameter);
    return SEFTA_INVALID_PARAMETER;
  }
  try {
    // The wrapper owns the new object until the add detaches it into the
    // collection; whatever is not stored ends with the wrapper.
    collection::Resource resource(frame::seftaProject, nullptr);
    resource.Create(nullptr, nullptr);
    resource.SetItem(collection::kItemId, id);
    resource.SetItem(collection::kItemLevel, static_cast<int32_t>(level));
    resource.SetItem(collection::kItemWorkstation, workstation);
    resource.SetItem(collection::kItemName, name);
    resource.SetItem(collection::kItemFolder, folder);
    return iAddResource(handle, &resource, flags);
  } catch (repo::COBRError& error) {
    SEFTA_FAIL(texts.repositoryError, error.PrintError());
    return SEFTA_REPOSITORY_FAILURE;
  }
}

}  // namespace

SeftaStatus iSeftaAddRes(ImpHandle handle, int64_t id, const char* name,
                         const char* workstation, const char* folder,
                         uint32_t level, uint32_t flags) {
  return AddNewResource(kAddResTexts, handle, id, name, workstation, folder,
                        level, flags);
}

SeftaStatus iSeftaAddResEx1(ImpHandle handle, int64_t id, const char* name,
                            const char* workstation, const char* folder,
                            uint32_t level, uint32_t /*reserved*/,
                            uint32_t flags) {
  return AddNewResource(kAddResEx1Texts, handle, id, name, workstation,
                        folder, level, flags);
}

}  // namespace sefta::edit
