/*
 * Makes property and resource objects through the library's wrappers and reads their items back,
 * so that tests can compare what a collection holds. Making goes through Prepare; the object then
 * either leaves its wrapper by Detach or goes, still wrapped, to the library's append functions.
 * Reading attaches a short-lived wrapper to an object that already exists. The project must be
 * open before anything is made, since the new objects are created in it.
 */
#include "support/collection_objects.h"

#include <gtest/gtest.h>

#include "collection/objects.h"
#include "edit/append_object.h"
#include "frame/library_state.h"

using sefta::collection::ElemObj;
using sefta::collection::iAppendSefTAElemObj;
using sefta::collection::kItemFolder;
using sefta::collection::kItemId;
using sefta::collection::kItemLevel;
using sefta::collection::kItemName;
using sefta::collection::kItemWorkstation;
using sefta::collection::Property;
using sefta::collection::Resource;
using sefta::edit::iAppendPropertyObj;
using sefta::edit::iAppendResourceObj;
using sefta::frame::seftaProject;
using sefta::repo::COBRObject;

namespace {

// Create comes first, because the items are set on the object it makes. A null name leaves the
// Name item unset instead of storing an empty one.
template <typename Wrapper>
void Prepare(Wrapper& wrapper, const char* name, int64_t id) {
  wrapper.Create(nullptr, nullptr);
  wrapper.SetItem(kItemId, id);
  if (name != nullptr) wrapper.SetItem(kItemName, name);
}

std::string TextOrNull(const char* text) {
  return text != nullptr ? text : "(null)";
}

}  // namespace

void* NewPropertyObject(int64_t id, const char* name) {
  Property property(seftaProject, nullptr);
  Prepare(property, name, id);
  return property.Detach();
}

// Passes the wrapper, not a detached object, so that after a failed append the object is still in
// the wrapper and goes with it.
SeftaStatus AppendPropertyElement(ImpHandle handle, const char* name,
                                  int64_t id) {
  Property property(seftaProject, nullptr);
  Prepare(property, name, id);
  return iAppendPropertyObj(handle, &property);
}

SeftaStatus AppendResourceElement(ImpHandle handle, const char* name,
                                  int64_t id) {
  Resource resource(seftaProject, nullptr);
  Prepare(resource, name, id);
  return iAppendResourceObj(handle, &resource);
}

bool JoinProperty(ElemObj* element, const char* name, int64_t id) {
  Property property(seftaProject, nullptr);
  Prepare(property, name, id);
  // The wrapper lets go of the object only once the element holds it.
  if (!iAppendSefTAElemObj(element, static_cast<void*>(property))) return false;
  property.Detach();
  return true;
}

// The pointer is used after this wrapper is gone, so the object must stay alive, with its name
// unchanged, while the caller reads it.
const char* NameTextOf(void* object) {
  COBRObject wrapper;
  wrapper.Attach(object, false);
  const char* name = nullptr;
  wrapper.GetItemPtr(kItemName, name);
  return name;
}

std::string NameOf(void* object) {
  const char* name = NameTextOf(object);
  return name != nullptr ? name : "";
}

int64_t IdOf(void* object) {
  COBRObject wrapper;
  wrapper.Attach(object, false);
  int64_t id = 0;
  wrapper.GetItem(kItemId, id);
  return id;
}

ResourceItems ReadResourceItems(void* object) {
  Resource resource;
  resource.Attach(object, false);
  ResourceItems items;
  const char* text = nullptr;
  resource.GetItemPtr(kItemName, text);
  items.name = TextOrNull(text);
  resource.GetItemPtr(kItemWorkstation, text);
  items.workstation = TextOrNull(text);
  resource.GetItemPtr(kItemFolder, text);
  items.folder = TextOrNull(text);
  resource.GetItem(kItemId, items.id);
  resource.GetItem(kItemLevel, items.level);
  return items;
}

std::string SerializeCollection(ImpHandle handle) {
  void* buffer = nullptr;
  uint32_t size = 0;
  // EXPECT does not end the function, so a failure that leaves the buffer null is caught by the
  // next line.
  EXPECT_EQ(SeftaSerialize(handle, &buffer, &size), SEFTA_OK);
  if (buffer == nullptr) return {};
  // Copied by size, since the bytes may contain zeros, and before the buffer is given back.
  std::string bytes(static_cast<const char*>(buffer), size);
  EXPECT_EQ(SeftaFree(buffer, size), SEFTA_OK);
  return bytes;
}
