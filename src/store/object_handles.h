// The repository object handles of records and single database objects:
// initialised, loaded, saved and released within one call of the database
// functions.
//
// These take no lock; they run under whatever lock their caller holds. Each
// logs its own failure message (component 17, levels 9 and 5).
#ifndef SEFTA_STORE_OBJECT_HANDLES_H_
#define SEFTA_STORE_OBJECT_HANDLES_H_

#include <cstdint>

#include "repository/obr.h"
#include "sefta/sefta.h"

namespace sefta::store {

// Makes a fresh handle in *object. 0, or 6 when the repository refuses.
SeftaStatus iSefInitObjectHnd(void** object);

// Initialises *object when it is null, then loads into it the object
// `name` of repository `db` in `project` (with a null name: the object the
// handle designates). On a failed load (6) the handle has been ended and
// *object is null, unless ending it failed as well, which is logged.
// *loadStatus, when given, receives OBR_LoadObject's status (OBR_OK when
// the handle could not be made): OBR_ERR_FORMAT says that the stored object
// does not decode. With `missing`, a repository that holds no such object
// is no failure: the handle is ended without a message, *missing is set and
// the answer is 8 (SEFTA_NOT_FOUND).
SeftaStatus iSefInitAndLoadObjectHnd(void* project, void* db, const char* name,
                                     uint32_t mode, void** object,
                                     uint32_t* detail,
                                     ObrStatus* loadStatus = nullptr,
                                     bool* missing = nullptr);

// Unloads the object and ends the handle. 1 (no message) when *object is
// null; 6 when the handle could not be ended.
SeftaStatus iSefInitUnloadAndFreeObj(void** object, uint32_t* detail);

// Owns one repository object handle and ends it (iSefInitUnloadAndFreeObj)
// when it goes out of scope, so that no path of its user leaves a handle
// behind. The handle is made, loaded or ended in place through address().
class ScopedObjectHandle {
 public:
  ScopedObjectHandle() = default;
  ~ScopedObjectHandle() { Release(); }
  ScopedObjectHandle(const ScopedObjectHandle&) = delete;
  ScopedObjectHandle& operator=(const ScopedObjectHandle&) = delete;

  void* get() const { return handle_; }
  void** address() { return &handle_; }

  // Ends the handle now, for a caller that reports the outcome or must
  // release before a later step: iSefInitUnloadAndFreeObj's status (1 when
  // nothing is held). The owner holds nothing afterwards, also when the
  // handle would not end: that failure is logged once, not retried.
  SeftaStatus Release();

  // Lets go of the handle without ending it: after a failed
  // iSefInitAndLoadObjectHnd, which has ended it already or logged why it
  // could not, so that it is not tried again.
  void Abandon() { handle_ = nullptr; }

 private:
  void* handle_ = nullptr;
};

// Saves the object with `saveFlags`. 0, or 6.
SeftaStatus iSefSaveObject(void* object, uint32_t saveFlags, uint32_t* detail);

// After a repository call of `function` failed with `status`: logs
// "<function> OBR Error <text>" with the repository's own account of the
// failure (OBR_GetLastErrorText), so that a failure such as a lost database
// server names its cause. A plain "not found" (OBR_ERR_NOT_FOUND, the
// everyday answer for a missing record) and an object that exists already
// say nothing more and are not logged again.
void iSefLogRepositoryError(const char* function, ObrStatus status);

}  // namespace sefta::store

#endif  // SEFTA_STORE_OBJECT_HANDLES_H_
