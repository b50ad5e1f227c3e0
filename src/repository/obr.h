// The object repository's C interface (the OBR_* functions).
//
// Typed objects of the classes of a loaded class library, with named items,
// held in projects and repositories. A project is opened by name and loads a
// class library file; a repository of a project is either transient (in
// memory: the one the collections use) or persistent, reached through a
// connection object and stored by a storage backend (storage_backend.h).
//
// Every function returns a 16-bit status, 0 for success. `detail` receives
// extra failure information and is only logged by callers, except after
// OBR_CreateObject, where 1 means that the object exists. Pointers to
// `detail` may be null. Otherwise detail is 0, or where the failure lies:
// the line of a malformed class file, the system's error number for a class
// file that cannot be read, the byte offset of a fault in an object text.
// OBR_GetLastErrorText says in words what failed.
//
// Threads: projects, repositories and class tables may be used from several
// threads; an object handle by one thread at a time.
//
// Object handles: OBR_InitObjectHandle makes an empty handle; OBR_CreateObject,
// OBR_LoadObject and OBR_DeSerializeObject bind it to an object;
// OBR_UnloadObjectEx drops the loaded object; OBR_FreeObjectHandle ends the
// handle. A handle belongs to one thread at a time.
#ifndef SEFTA_REPOSITORY_OBR_H_
#define SEFTA_REPOSITORY_OBR_H_

#include <cstdint>

using ObrStatus = int16_t;

namespace sefta::services {
class OutStream;
}  // namespace sefta::services

// Status values.
constexpr ObrStatus OBR_OK = 0;
constexpr ObrStatus OBR_ERR_PARAM = 1;      // bad or null argument
constexpr ObrStatus OBR_ERR_STATE = 2;      // wrong state (not open, not loaded)
constexpr ObrStatus OBR_ERR_NOT_FOUND = 3;  // no such object, class or item
constexpr ObrStatus OBR_ERR_EXISTS = 4;     // the object exists (detail 1)
constexpr ObrStatus OBR_ERR_TYPE = 5;       // item of another type
constexpr ObrStatus OBR_ERR_MEMORY = 6;     // memory is short
constexpr ObrStatus OBR_ERR_FORMAT = 7;     // malformed object text / library
constexpr ObrStatus OBR_ERR_IO = 8;         // storage failure
constexpr ObrStatus OBR_ERR_READONLY = 9;   // the repository is read-only
constexpr ObrStatus OBR_ERR_INJECTED = 99;  // a test hook made the call fail

constexpr uint32_t OBR_DETAIL_EXISTS = 1;

// Repository modes of OBR_OpenRepository (persistent repositories).
constexpr uint32_t OBR_MODE_READWRITE = 1;  // create the store when missing
constexpr uint32_t OBR_MODE_READONLY = 2;   // an existing store, read only

// Load modes of OBR_LoadObject (persistent repositories). Both load the
// whole object; whether it may be saved or deleted depends only on the
// repository being writable.
constexpr uint32_t OBR_LOAD_FOR_UPDATE = 1;
constexpr uint32_t OBR_LOAD_FOR_READ = 2;

// Save flags of OBR_SaveObject. Every save writes the whole object; this is
// the value the library passes, and other flags mean the same.
constexpr uint32_t OBR_SAVE_WHOLE = 32;

// The text of the last failure of an OBR_* call on the calling thread (the
// empty text before any failure). Valid until the thread's next OBR_* call.
const char* OBR_GetLastErrorText();

// ---- Setup ----------------------------------------------------------------
ObrStatus OBR_Init();
ObrStatus OBR_End();
ObrStatus OBR_OpenProject(const char* name, void** project, uint32_t* detail);
ObrStatus OBR_CloseProject(void** project, uint32_t* detail);
// Reads the class library file at `path` into the project.
ObrStatus OBR_LoadLibrary(void* project, const char* path, uint32_t flags,
                          uint32_t reserved, uint32_t* detail);
ObrStatus OBR_EndLoad(void* project, uint32_t* detail);
// Opens a repository in the project. With a null connection a transient
// repository (the project's own, which the collection objects use; mode and
// flag are then not looked at). With a connection a persistent one in
// `mode` (OBR_MODE_*), stored through `*repository`.
ObrStatus OBR_OpenRepository(void* project, const char* libraryName,
                             void** connection, uint16_t flag, uint32_t mode,
                             void** repository, uint32_t* detail);
ObrStatus OBR_CloseRepository(void* project, void** repository,
                              uint32_t* detail);
// A connection object for the store that `connectInfo` (a zero-terminated
// UTF-8 text) describes. Released with OBR_UnloadObjectEx and
// OBR_FreeObjectHandle.
ObrStatus OBR_CreateConnectionObjPropDb(uint32_t a, uint32_t b,
                                        void** connection,
                                        const void* connectInfo,
                                        uint32_t* detail);
ObrStatus OBR_SwitchToWrite(void* project, void* repository,
                            uint32_t* detail);

// ---- Object handles -------------------------------------------------------
ObrStatus OBR_InitObjectHandle(void** handle);
// Loads the object `name` (null: the object the handle designates) of the
// repository into the handle, in mode OBR_LOAD_*. What the handle held is
// released first; after a failure the handle is empty. The transient
// repository keeps no names: OBR_ERR_NOT_FOUND. A stored object that does
// not decode, or whose items do not match the checksum the store keeps
// with them, gives OBR_ERR_FORMAT.
ObrStatus OBR_LoadObject(void* project, void* repository, const char* name,
                         uint32_t mode, void* handle, uint32_t* detail);
// Binds the handle to a new object of `classPath` called `name`. When the
// repository holds an object of that name already: OBR_ERR_EXISTS with
// detail 1, and the handle designates that object (not loaded).
ObrStatus OBR_CreateObject(void* project, void* repository,
                           const char* classPath, const char* name,
                           void* handle, uint32_t* detail);
// Turns a handle that designates a stored object of a known class (after
// OBR_CreateObject reported that it exists, detail 1) into a new object of
// that class and name with every item unset, without reading the stored
// one; a save then replaces the stored object whole. For a caller that
// overwrites an object whose stored form does not load (OBR_LoadObject
// gave OBR_ERR_FORMAT). OBR_ERR_STATE unless the handle designates such an
// object; the handle is then unchanged.
ObrStatus OBR_RenewObject(void* handle, uint32_t* detail);
// Writes the object whole to its persistent repository: OBR_ERR_READONLY
// until OBR_SwitchToWrite, OBR_ERR_STATE for a transient object.
ObrStatus OBR_SaveObject(void* handle, uint32_t flags, uint32_t* detail);
// Sets an item from *length bytes at `value`.
ObrStatus OBR_SetProperty(void* handle, const char* item, const void* value,
                          uint32_t* length, uint32_t* detail);
// With a null buffer stores the item's length in *length; otherwise copies
// at most *length bytes of the item into `buffer` and stores the count.
ObrStatus OBR_GetProperty(void* handle, const char* item, void* buffer,
                          uint32_t* length, uint32_t* detail);
// OBR_GetProperty for a text or byte item, lending the bytes where the
// object holds them instead of copying them: *bytes and *length (null and
// 0 for an item never set) stay valid until the item changes or the object
// is released. The same checks, failures and fault-injection site
// ("OBR_GetProperty") as OBR_GetProperty; OBR_ERR_TYPE for other types.
ObrStatus OBR_GetPropertyView(void* handle, const char* item,
                              const char** bytes, uint32_t* length,
                              uint32_t* detail);
// Releases the loaded object: a transient object is gone, a persistent one
// stays designated. OBR_ERR_STATE when nothing is loaded.
ObrStatus OBR_UnloadObjectEx(void* handle, uint32_t flags, uint32_t* detail);
// Removes the object from its repository (flags are not looked at) and
// releases it; the handle is then empty.
ObrStatus OBR_DeleteObjectEx(void* handle, uint32_t flags, uint32_t* detail);
// Releases what the handle still holds and the handle; *handle becomes null.
ObrStatus OBR_FreeObjectHandle(void** handle);

// ---- Object text ----------------------------------------------------------
// The object's text: a compact, versioned, platform-independent binary form
// that depends only on the class and the items. Release with OBR_FreeString.
ObrStatus OBR_SerializeObject(void* handle, char** text, uint32_t* length,
                              uint32_t* detail);
ObrStatus OBR_FreeString(char** text);
// Writes the object's text to `stream` as a collection stores it: its
// length (u32), then the text. The same object text and the same failures
// as OBR_SerializeObject, whose name it shares as a fault-injection site,
// without a block per object; a failing stream is left for the caller to
// see in stream.good().
ObrStatus OBR_SerializeObjectTo(void* handle,
                                sefta::services::OutStream& stream,
                                uint32_t* detail);
// Rebuilds an object of the project's transient repository from its text
// into an initialised handle. Malformed text gives a non-zero status and
// leaves the handle empty.
ObrStatus OBR_DeSerializeObject(void* project, uint32_t flags,
                                const char* text, uint32_t length,
                                void* handle, uint32_t* detail);

// A run of OBR_DeSerializeObject(project, 0, ...) calls into one project,
// as the read of a collection makes them: the project and its transient
// repository are checked at the first call only, and each text is first
// tried as one of the class of the object before. Every call returns what
// OBR_DeSerializeObject would, with the same detail, failure text and
// fault-injection site ("OBR_DeSerializeObject"). For one thread, and for
// the time the project stays open. The objects it rebuilt are counted as
// alive (base::testhooks::LiveObjectCount) when the run ends.
//
// NewHandle is OBR_InitObjectHandle for the objects of the run: the same
// status, failure text and fault-injection sites ("OBR_InitObjectHandle",
// then the allocation hook as MemAlloc), but the handle's block is one the
// project kept from a freed handle where it has one.
class OBR_DeSerializeRun {
 public:
  explicit OBR_DeSerializeRun(void* project) : project_(project) {}
  ~OBR_DeSerializeRun();
  OBR_DeSerializeRun(const OBR_DeSerializeRun&) = delete;
  OBR_DeSerializeRun& operator=(const OBR_DeSerializeRun&) = delete;
  ObrStatus NewHandle(void** handle);
  // A handle for the object of `text` (`length` bytes), to be rebuilt by
  // the next Rebuild: a roomy one when the text is of a roomy class.
  ObrStatus NewHandleFor(const char* text, uint32_t length, void** handle);
  ObrStatus Rebuild(const char* text, uint32_t length, void* handle,
                    uint32_t* detail);

 private:
  static constexpr uint32_t kSpareTaken = 16;
  // Blocks taken from the project, unused yet: [0] of handles of the usual
  // size, [1] of roomy ones.
  struct Spares {
    void* blocks[kSpareTaken];
    uint32_t count = 0;
    bool left = true;  // the project may have more
  };
  ObrStatus NewHandleOf(bool roomy, void** handle);
  Spares spares_[2];
  int64_t births_ = 0;
  void* project_;
  void* checkedProject_ = nullptr;  // the project, once checked
  void* transient_ = nullptr;       // its transient repository, once resolved
  const void* likely_ = nullptr;    // the class of the object before
};

#endif  // SEFTA_REPOSITORY_OBR_H_
