/*
 * Both entry points run one shared routine and differ only in the message texts they pass to it.
 * The routine makes a resource object in the shared project, writes its five items through a slot
 * table, and hands the object to iAddNewResource together with the same name and id. Nothing here
 * opens the project or takes the global lock, so iSeftaInit must have succeeded beforehand.
 */
#include "edit/new_resource.h"

#include "collection/objects.h"
#include "edit/add_resource.h"
#include "frame/library_state.h"
#include "frame/log.h"
#include "repository/object_items.h"

namespace sefta::edit {
namespace {

using repo::ItemSlot;
using repo::ItemType;

// The items an add sets, in the order it sets them.
enum : size_t { kId, kLevel, kWorkstation, kName, kFolder };
// The rows stand in the order of the enum above, whose values select them in the Set calls; a new
// item needs a row, an enumerator and a larger count.
const repo::ItemSlots<5> kNewResource{
    ItemSlot{&collection::kKeyId, ItemType::kInt64, "SetItem"},
    ItemSlot{&collection::kKeyLevel, ItemType::kInt32, "SetItem"},
    ItemSlot{&collection::kKeyWorkstation, ItemType::kText, "SetItem"},
    ItemSlot{&collection::kKeyName, ItemType::kText, "SetItem"},
    ItemSlot{&collection::kKeyFolder, ItemType::kText, "SetItem"}};

struct AddResTexts {
  const char* invalidParameter;
  // Used as the format itself, so it must keep exactly one %s for the error text; invalidParameter
  // is printed as an argument instead.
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
  // Tested before anything is created, so this exit has no object to release.
  if (handle == nullptr || name == nullptr) {
    SEFTA_FAIL("%s", texts.invalidParameter);
    return SEFTA_INVALID_PARAMETER;
  }
  try {
    // The wrapper owns the new object until the add detaches it into the
    // collection; whatever is not stored ends with the wrapper.
    collection::Resource resource(frame::seftaProject, nullptr);
    resource.Create(nullptr, nullptr);
    // The new object is taken once and its items set where its class keeps
    // them.
    repo::ObjectItems<5> items(kNewResource);
    items.Take(static_cast<void*>(resource));
    items.SetInt64(kId, id);
    // The item is a signed 32-bit value: a level above 2147483647 is stored negative, for example
    // 4294967295 as -1.
    items.SetInt32(kLevel, static_cast<int32_t>(level));
    items.SetText(kWorkstation, workstation);
    items.SetText(kName, name);
    items.SetText(kFolder, folder);
    // Must pass the very values set above, because the add does not read them back from the
    // object. A COBRError thrown by the add is also caught below.
    return iAddNewResource(handle, &resource, name, id, flags);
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
