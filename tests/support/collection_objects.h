// Making and reading the repository objects of a collection by hand, for
// tests that set a collection up below the exports or look at what an export
// stored. The objects belong to the library's project (seftaProject), which
// a first SeftaImpCreateImpHandle opens.
#ifndef SEFTA_TESTS_SUPPORT_COLLECTION_OBJECTS_H_
#define SEFTA_TESTS_SUPPORT_COLLECTION_OBJECTS_H_

#include <cstdint>
#include <string>

#include "collection/collection.h"
#include "sefta/sefta.h"

// A new property object with its Id item, and its Name item unless `name`
// is null, handed out of its wrapper: the caller, or the element it is put
// in, owns it.
void* NewPropertyObject(int64_t id, const char* name = nullptr);

// Stores a new property or resource of `name` and `id` as a new element of
// the collection, the way the adds store one (iAppendPropertyObj,
// iAppendResourceObj). On a failure the new object is released again.
SeftaStatus AppendPropertyElement(ImpHandle handle, const char* name,
                                  int64_t id);
SeftaStatus AppendResourceElement(ImpHandle handle, const char* name,
                                  int64_t id);

// Joins a new property of `name` and `id` to `element`, behind the handles it
// holds. False, with the new object released, when the element cannot take
// it.
bool JoinProperty(sefta::collection::ElemObj* element, const char* name,
                  int64_t id);

// The Name item of an object: the object's own text, not a copy (null when
// it has none), or that text as a string ("" when none).
const char* NameTextOf(void* object);
std::string NameOf(void* object);

// The Id item of an object.
int64_t IdOf(void* object);

// The items of a resource object; a text it does not have reads "(null)".
struct ResourceItems {
  std::string name;
  std::string workstation;
  std::string folder;
  int64_t id = 0;
  int32_t level = 0;
};
ResourceItems ReadResourceItems(void* object);

// The bytes SeftaSerialize gives for the collection (status 0 expected, and
// the buffer handed back with SeftaFree).
std::string SerializeCollection(ImpHandle handle);

#endif  // SEFTA_TESTS_SUPPORT_COLLECTION_OBJECTS_H_
