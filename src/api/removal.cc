// Exported functions of the removal family. The caller's values are the
// key of the removal as they are (edit/remove.h).
#include <cstring>
#include <string>

#include "collection/lookup.h"
#include "collection/names.h"
#include "collection/objects.h"
#include "edit/remove.h"
#include "frame/log.h"
#include "repository/item_value.h"
#include "sefta/sefta.h"

namespace {

// A name search needs a name. The flags are compared as whole values: a
// name bit among other bits passes, and the missing name then matches
// nothing.
bool MissesName(const char* name, uint32_t flags) {
  return name == nullptr && (flags == sefta::collection::kSearchByName ||
                             flags == sefta::collection::kSearchByNameAlt);
}

// A text longer than an item may hold: the removal refuses it as it did
// when its key was an object, whose item would not take it.
bool TooLong(const char* text) {
  return text != nullptr &&
         strnlen(text, sefta::collection::NameKey::kStackBytes) ==
             sefta::collection::NameKey::kStackBytes &&
         strnlen(text, sefta::repo::kMaxItemBytes + 1) >
             sefta::repo::kMaxItemBytes;
}

std::string TooLongText(const char* item) {
  return std::string("COBRObject::SetItem: text for item \"") + item +
         "\" is too long";
}

}  // namespace

extern "C" {

SEFTA_EXPORT SeftaStatus SeftaRemoveProp(ImpHandle handle, int64_t id,
                                         const char* name, uint32_t flags) {
  if (handle == nullptr || MissesName(name, flags)) {
    SEFTA_FAIL("SeftaRemoveProp Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  if (TooLong(name)) {
    SEFTA_FAIL("SeftaRemoveProp OBR Error %s", TooLongText(sefta::collection::kItemName).c_str());
    return SEFTA_STREAM_FAILURE;
  }
  try {
    return sefta::edit::iRemoveProp(handle, id, name, flags);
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
  // The key's items were set in the order Workstation, Name.
  for (const char* item : {sefta::collection::kItemWorkstation, sefta::collection::kItemName}) {
    if (TooLong(item == sefta::collection::kItemName ? name : workstation)) {
      SEFTA_FAIL("SeftaRemoveRes OBR Error %s", TooLongText(item).c_str());
      return SEFTA_STREAM_FAILURE;
    }
  }
  try {
    return sefta::edit::iRemoveResource(handle, id, name, workstation, flags);
  } catch (sefta::repo::COBRError& error) {
    SEFTA_FAIL("SeftaRemoveRes OBR Error %s", error.PrintError());
    return SEFTA_STREAM_FAILURE;
  }
}

}  // extern "C"
