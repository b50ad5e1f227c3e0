// COBRObject: the object repository's wrapper of one object handle, and
// COBRError, the exception by which it reports every failure.
//
// Ownership: a wrapper either owns its handle (it created it, or Attach with
// own == true) and releases the object when it ends, or borrows it
// (Attach(handle, false)) and leaves it valid. Detach() hands the handle out
// and leaves the wrapper empty.
//
// Item access is typed: reading or writing an item that the object's class
// does not define, or with another type than the class gives it, throws
// COBRError. Items never set read as null (texts), 0 (numbers) or VT_EMPTY;
// setting a text to null makes it unset again.
//
// Members return 0 (IsA, Attach and LoadNext as they say) and report every
// failure by throwing COBRError, whose text names the member, and the item
// and class where there is one. Each member except the constructors, the
// destructor, operator void*, GetClassPath and free_string is a
// fault-injection site (test_hooks.h, Site::kWrapper, by member name).
#ifndef SEFTA_REPOSITORY_COBR_OBJECT_H_
#define SEFTA_REPOSITORY_COBR_OBJECT_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "repository/obr.h"
#include "sefta/variant.h"

namespace sefta::repo {

class COBRError {
 public:
  COBRError(ObrStatus status, std::string text);
  // The error's text, valid while the error lives.
  char* PrintError();
  ObrStatus status() const { return status_; }

 private:
  ObrStatus status_;
  std::string text_;
};

class COBRObject {
 public:
  // An unbound wrapper.
  COBRObject();
  // A wrapper bound to a project and repository (null: the project's
  // transient repository), holding no object yet.
  COBRObject(void* project, void* repository);
  virtual ~COBRObject();
  COBRObject(const COBRObject&) = delete;
  COBRObject& operator=(const COBRObject&) = delete;

  // Creates a new object of `classPath` (null: GetClassPath()) called `name`
  // (null: unnamed) in the wrapper's project; the wrapper owns it.
  virtual int Create(const char* classPath, const char* name);
  // Loads the object `name` of the wrapper's repository; the wrapper owns it.
  virtual int Load(const char* name);
  // Loads the next object of GetClassPath() of a persistent repository, in
  // name order; `position` starts null and counts the objects delivered (it
  // holds nothing to release). 1 when an object was loaded, 0 after the
  // last (position is then null again). Not supported by the transient
  // repository; throws.
  virtual int LoadNext(void*& position);
  // The class this wrapper creates: null for a plain COBRObject.
  virtual const char* GetClassPath() const;

  // Takes `handle` (a held own handle is released first). Returns 0 when
  // the handle was not taken (null or not an object handle; the wrapper is
  // then unchanged), 1 otherwise.
  int Attach(void* handle, bool own);
  // Takes the other wrapper's handle. With own == true the ownership moves:
  // `other` no longer releases it.
  int Attach(COBRObject& other, bool own);
  void* Detach();
  operator void*() const { return handle_; }

  // 1 when the object is of class `classPath`.
  int IsA(const char* classPath) const;

  int GetItem(const char* name, int64_t& value) const;
  int GetItem(const char* name, int32_t& value) const;
  // A copy of the value for the caller (VariantClear it); whatever `value`
  // held before is not released.
  int GetItem(const char* name, VARIANT& value) const;
  // A copy of a narrow text (null when unset), freed with free_string.
  int GetItem(const char* name, char*& value) const;
  // Pointers into the object, valid while it lives and the item is not set
  // again.
  int GetItemPtr(const char* name, const char*& value) const;
  int GetItemPtr(const char* name, const wchar_t*& value) const;
  int SetItem(const char* name, int64_t value);
  int SetItem(const char* name, int32_t value);
  int SetItem(const char* name, const char* value);
  int SetItem(const char* name, const wchar_t* value);
  // Stores a copy; unsupported VARIANT types throw.
  int SetItem(const char* name, const VARIANT& value);

  // Releases the object, owned or borrowed (its handle is not valid
  // afterwards); the wrapper is left empty.
  int Unload();
  // Deletes the object in its repository and releases it, owned or
  // borrowed; the wrapper is left empty. On failure the wrapper keeps it.
  int Delete();
  int Delete(int flags);

  static void free_string(char*& text);

 protected:
  void* project_;
  void* repository_;
  void* handle_;
  bool own_;
};

}  // namespace sefta::repo

#endif  // SEFTA_REPOSITORY_COBR_OBJECT_H_
