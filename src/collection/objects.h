// Property and Resource: the wrappers of the repository classes that a
// collection holds. Their only contribution is their class path, which tells
// Create what to make and is what IsA compares against.
#ifndef SEFTA_COLLECTION_OBJECTS_H_
#define SEFTA_COLLECTION_OBJECTS_H_

#include "repository/class_library.h"
#include "repository/cobr_object.h"

namespace sefta::collection {

constexpr const char* kPropertyClass = "SeftaLib/Property";
constexpr const char* kResourceClass = "SeftaLib/Resource";

// Item names.
constexpr const char* kItemId = "Id";
constexpr const char* kItemName = "Name";
constexpr const char* kItemValue = "Value";
constexpr const char* kItemFlags = "Flags";
constexpr const char* kItemCategory = "Category";
constexpr const char* kItemLevel = "Level";
constexpr const char* kItemWorkstation = "Workstation";
constexpr const char* kItemFolder = "szFolder";

// The same names as keys, for ObjectItems (repository/object_items.h): made
// when the library is loaded, before the class library is read.
inline const repo::ItemKey kKeyId{kItemId};
inline const repo::ItemKey kKeyName{kItemName};
inline const repo::ItemKey kKeyValue{kItemValue};
inline const repo::ItemKey kKeyFlags{kItemFlags};
inline const repo::ItemKey kKeyCategory{kItemCategory};
inline const repo::ItemKey kKeyLevel{kItemLevel};
inline const repo::ItemKey kKeyWorkstation{kItemWorkstation};
inline const repo::ItemKey kKeyFolder{kItemFolder};

class Property : public virtual repo::COBRObject {
 public:
  // Unbound; attach an element's handle to read or change it.
  Property() = default;
  // Bound to a project (seftaProject) and repository (null), holding no
  // object until Create(nullptr, nullptr).
  Property(void* project, void* repository)
      : repo::COBRObject(project, repository) {}
  ~Property() override = default;
  const char* GetClassPath() const override { return kPropertyClass; }
};

class Resource : public virtual repo::COBRObject {
 public:
  Resource() = default;
  Resource(void* project, void* repository)
      : repo::COBRObject(project, repository) {}
  ~Resource() override = default;
  const char* GetClassPath() const override { return kResourceClass; }
};

}  // namespace sefta::collection

#endif  // SEFTA_COLLECTION_OBJECTS_H_
