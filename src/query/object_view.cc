#include "query/object_view.h"

#include "collection/collection.h"
#include "collection/objects.h"
#include "frame/log.h"
#include "sefta/sefta.h"

namespace sefta::query {
namespace {

// Reads the items of one property or resource into `view`. `value` receives
// the property's value, which the caller clears. Throws COBRError.
void ReadObject(void* handle, SeftaObjectView& view, VARIANT& value) {
  repo::COBRObject object;
  object.Attach(handle, false);
  if (object.IsA(collection::kPropertyClass) == 1) {
    view.what = SEFTA_VIEW_PROPERTY;
    object.GetItem(collection::kItemId, view.id);
    object.GetItemPtr(collection::kItemName, view.name);
    object.GetItem(collection::kItemValue, value);
    view.value = &value;
    object.GetItem(collection::kItemFlags, view.flags);
    object.GetItemPtr(collection::kItemCategory, view.category);
  } else if (object.IsA(collection::kResourceClass) == 1) {
    view.what = SEFTA_VIEW_RESOURCE;
    object.GetItem(collection::kItemId, view.id);
    object.GetItemPtr(collection::kItemName, view.name);
    object.GetItem(collection::kItemLevel, view.level);
    object.GetItemPtr(collection::kItemWorkstation, view.workstation);
    object.GetItemPtr(collection::kItemFolder, view.folder);
  } else {
    view.what = SEFTA_VIEW_OTHER;
  }
}

}  // namespace

SeftaStatus iSefForEachObject(ImpHandle handle, SeftaObjectVisitor visit,
                              void* context) {
  if (handle == nullptr || visit == nullptr) {
    SEFTA_FAIL("SeftaForEachObject Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  uint32_t position = 0;
  uint32_t slot = collection::PtrVector::kBeforeFirst;
  while (auto* element =
             static_cast<collection::ElemObj*>(handle->elements.Next(slot))) {
    const uint32_t elementNumber = position++;
    if (element->kind == collection::kElemBuffer) {
      SeftaObjectView view{};
      view.element = elementNumber;
      view.what = SEFTA_VIEW_BUFFER;
      view.data = element->data;
      view.size = element->size;
      if (visit(context, &view) != 0) return SEFTA_OK;
      continue;
    }
    if (element->objects == nullptr) continue;
    for (uint16_t member = 0; member < element->count; ++member) {
      SeftaObjectView view{};
      view.element = elementNumber;
      view.member = member;
      VARIANT value;
      VariantInit(&value);
      try {
        ReadObject(element->objects[member], view, value);
      } catch (repo::COBRError& error) {
        VariantClear(&value);
        SEFTA_FAIL("SeftaForEachObject OBR Error %s", error.PrintError());
        return SEFTA_REPOSITORY_FAILURE;
      }
      const int stop = visit(context, &view);
      VariantClear(&value);
      if (stop != 0) return SEFTA_OK;
    }
  }
  return SEFTA_OK;
}

}  // namespace sefta::query
