// The inside of the object repository: projects, repositories and object
// handles, shared by the OBR_* entry points (obr.cc) and COBRObject.
//
// A project owns its class libraries, its transient repository and its
// persistent repositories, and keeps a list of the handles bound to it so
// that closing it (or one of its repositories) releases every object and
// leaves no handle pointing at freed memory.
//
// Threads: the project registry, a project's handle list and its
// repositories are guarded by mutexes; class tables by a reader-writer lock
// (classes never change once loaded); each persistent repository serialises
// its backend calls. An object handle itself is used by one thread at a time,
// so several threads may work on different transient objects at once.
#ifndef SEFTA_REPOSITORY_REPOSITORY_CORE_H_
#define SEFTA_REPOSITORY_REPOSITORY_CORE_H_

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "repository/obr.h"
#include "repository/class_library.h"
#include "repository/item_value.h"
#include "repository/storage_backend.h"
#include "repository/store_view.h"

namespace sefta::repo {

// Limits on names handed in by callers.
constexpr size_t kMaxProjectNameBytes = 256;
constexpr size_t kMaxObjectNameBytes = 1024;
constexpr size_t kMaxConnectInfoBytes = 4096;

constexpr uint32_t kHandleMagic = 0x48424F53;      // "SOBH"
constexpr uint32_t kProjectMagic = 0x50424F53;     // "SOBP"

enum class HandleKind : uint8_t { kObject = 1, kConnection = 2 };

// kEmpty: bound to nothing. kDesignated: names an object of a persistent
// repository that is not loaded (after OBR_CreateObject found it exists, or
// after OBR_UnloadObjectEx). kLoaded: holds an object.
enum class HandleState : uint8_t { kEmpty, kDesignated, kLoaded };

struct Project;
struct Repository;

// A zero-terminated text that a handle owns, in one pointer: the objects of
// collections, which are most, have no name. An unnamed object keeps its
// serialized text here instead (KeptText).
class HandleText {
 public:
  HandleText() = default;
  ~HandleText() { clear(); }
  HandleText(const HandleText&) = delete;
  HandleText& operator=(const HandleText&) = delete;

  // Throws std::bad_alloc (the text unchanged) when memory is short.
  void assign(const char* text, size_t length) {
    char* copy = new char[length + 1];
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    clear();
    text_ = copy;
  }
  void assign(const char* text) { assign(text, std::strlen(text)); }
  // Holds a copy of `size` bytes instead; false (the text unchanged) when
  // memory is short.
  bool assignBytes(const char* bytes, size_t size) noexcept {
    char* copy = new (std::nothrow) char[size];
    if (copy == nullptr) return false;
    std::memcpy(copy, bytes, size);
    clear();
    text_ = copy;
    return true;
  }
  // The bytes held, or null.
  const char* data() const { return text_; }
  void clear() noexcept {
    delete[] text_;
    text_ = nullptr;
  }
  // The empty text when none is set.
  const char* c_str() const { return text_ != nullptr ? text_ : ""; }
  std::string str() const { return c_str(); }

 private:
  char* text_ = nullptr;
};

// What an unnamed object keeps of the text it was serialized to, while its
// items stay as they are: nothing; the mark that it was serialized once; or,
// once serialized a second time, its length (u32) and text as a collection
// writes them, in the handle's `name`. Every change of an item forgets it
// (ForgetText), so a kept text is always the text the items give. An object
// serialized only once keeps nothing: a collection loaded, saved and
// deleted takes no memory for texts.
enum class KeptText : uint8_t { kNone, kSerialized, kKept };

struct ObjectHandle {
  uint32_t magic = kHandleMagic;
  HandleKind kind = HandleKind::kObject;
  HandleState state = HandleState::kEmpty;
  bool named : 1 = false;
  // A block longer by kRoomTailBytes: the values of a roomy class live in
  // it (ItemList::Reset). Fixed for the life of the block.
  bool roomy : 1 = false;
  KeptText text = KeptText::kNone;
  // Set while the handle is designated or loaded, and only then: the handle
  // is then in the list of its repository's project (ProjectOf).
  Repository* repository = nullptr;
  // The class; null for a designated object whose class is not known yet.
  const ClassDef* cls = nullptr;
  // The object's name; a connection (which has none) keeps its description
  // here, an unnamed object its kept text.
  HandleText name;
  ObjectHandle* prev = nullptr;
  ObjectHandle* next = nullptr;
  // One value per item of the class, while loaded (laid out by cls, which
  // releases them: ReleaseItems).
  ItemList items;
};
// A collection holds a handle per property: the values of a class that
// fits the room (a property, a resource) make a handle of 104 bytes, a
// 112-byte block of the C heap.
static_assert(sizeof(ObjectHandle) == 48 + kInlineValueBytes,
              "an object handle is its header and the room of its values");
// The block of a roomy handle: its room runs on into the tail.
constexpr size_t kRoomyHandleBytes = sizeof(ObjectHandle) + kRoomTailBytes;

struct Repository {
  Project* project = nullptr;
  bool transient = false;
  // The library a persistent repository was opened for.
  const Library* library = nullptr;
  std::mutex backendMutex;
  std::unique_ptr<StorageBackend> backend;
  // The class of the object loaded last by name alone; guarded by
  // backendMutex.
  const ClassDef* lastFoundClass = nullptr;
  // The open batch (obr_batch.h), or null; guarded by backendMutex. The
  // core reaches the backend through store_view.h, which reads and writes
  // the batch's thread's calls through it.
  std::unique_ptr<PendingBatch> batch;
  std::atomic<bool> readOnly{false};
  // The handle whose create began a save in the backend
  // (StorageBackend::ExistsForSave) that no save, unload or end of that
  // handle has ended yet (EndHandleSave), or null. Kept here rather than in
  // every handle: the backend has one transaction, so one handle at most
  // owes its end, and a collection's millions of handles stay as small as
  // their values let them. Written under backendMutex; read without it by
  // EndHandleSave, which locks only for the handle it names.
  std::atomic<ObjectHandle*> savingHandle{nullptr};
};

struct Project {
  uint32_t magic = kProjectMagic;
  std::string name;
  std::shared_mutex classesMutex;
  std::vector<std::unique_ptr<Library>> libraries;
  // The classes found last, read without the lock: a class, once loaded,
  // lives and stays the same until the project closes.
  static constexpr int kClassCacheSize = 4;
  std::atomic<const ClassDef*> classCache[kClassCacheSize] = {};
  std::atomic<unsigned> classCacheNext{0};
  bool loadEnded = false;
  // Guards handles, the spare handle lists and repositories.
  std::mutex mutex;
  ObjectHandle* handles = nullptr;
  // Blocks of the handles of transient objects freed in this project, kept
  // for the objects that reads rebuild here (TakeSpareHandles); released
  // when the project closes.
  static constexpr size_t kMaxSpareHandles = 1024;
  std::vector<void*> spareHandles;
  // The same for roomy handles' blocks (kRoomyHandleBytes).
  std::vector<void*> spareRoomyHandles;
  Repository transient;
  std::atomic<bool> transientOpen{false};
  std::vector<std::unique_ptr<Repository>> repositories;
};

// ---- Failure text -----------------------------------------------------------
// Records `text` as this thread's last failure and returns `status`.
ObrStatus Fail(ObrStatus status, std::string text);
const char* LastErrorText();

// ---- Projects and repositories (project.cc) ---------------------------------
// A project pointer checked against the registry of open projects.
Project* OpenProjectFromRegistry(void* project);
// A quick check for the frequent calls: only the project's mark.
Project* AsProject(void* project);

ObrStatus OpenProject(const char* name, Project** out);
ObrStatus CloseProject(Project* project);
ObrStatus LoadLibrary(Project* project, const char* path, uint32_t* detail);
ObrStatus EndLoad(Project* project);
// The class `path` of any library of the project, or null.
const ClassDef* FindClass(Project* project, std::string_view path);
ObrStatus OpenTransient(Project* project, const char* libraryName);
ObrStatus OpenPersistent(Project* project, const char* libraryName,
                         const std::string& connectInfo, uint32_t mode,
                         Repository** out);
// A null repository is the transient one.
ObrStatus CloseRepository(Project* project, Repository* repository);
ObrStatus SwitchToWrite(Project* project, Repository* repository);
// Resolves a caller's repository pointer: null (or the transient one) gives
// the project's transient repository, which must be open.
ObrStatus ResolveRepository(Project* project, void* repository,
                            Repository** out);

// Opens the storage backend of a persistent repository: OpenBackend, or the
// opener that a test installed.
ObrStatus OpenStorage(const std::string& connectInfo, uint32_t mode,
                      std::unique_ptr<StorageBackend>* out,
                      std::string* error);

// The project whose list holds a bound handle, else null.
inline Project* ProjectOf(const ObjectHandle* handle) {
  return handle->repository != nullptr ? handle->repository->project : nullptr;
}

// Releases the values of a loaded object; the handle keeps its state.
inline void ReleaseItems(ObjectHandle* handle) {
  if (handle->state == HandleState::kLoaded) handle->items.Release(*handle->cls);
}

// Puts a bound handle into its project's list / takes it out.
void LinkHandle(ObjectHandle* handle, Project* project);
void UnlinkHandle(ObjectHandle* handle);
// UnlinkHandle for a caller that holds the project's mutex.
void UnlinkLocked(Project* project, ObjectHandle* handle);

// ---- Handles and objects (object_handle.cc) ---------------------------------
// The handle behind a caller's pointer, checked by its mark and kind; null
// for anything else. Inline: every item access begins here.
inline ObjectHandle* AsObjectHandle(void* handle) {
  auto* h = static_cast<ObjectHandle*>(handle);
  return h != nullptr && h->magic == kHandleMagic &&
                 h->kind == HandleKind::kObject
             ? h
             : nullptr;
}
inline ObjectHandle* AsConnection(void* handle) {
  auto* h = static_cast<ObjectHandle*>(handle);
  return h != nullptr && h->magic == kHandleMagic &&
                 h->kind == HandleKind::kConnection
             ? h
             : nullptr;
}

// Forgets the text the object kept (KeptText): its items are about to
// change, or it is about to be unbound. Inline: every item write calls it.
inline void ForgetText(ObjectHandle* handle) {
  if (handle->text != KeptText::kNone) {
    if (handle->text == KeptText::kKept) handle->name.clear();
    handle->text = KeptText::kNone;
  }
}

// A new empty handle from MemAlloc (a roomy one: a block of
// kRoomyHandleBytes); OBR_ERR_MEMORY when it fails.
ObrStatus NewHandle(HandleKind kind, ObjectHandle** out, bool roomy = false);
// Releases whatever the handle holds (counted as an unload) and the handle.
// The block of an object of a project's transient repository goes to the
// project's spare handles while it keeps fewer than kMaxSpareHandles.
void FreeHandle(ObjectHandle* handle);
// DeleteObject, and when it succeeds FreeHandle: the same effects, the
// same counts and failures. A transient object's handle is unlinked and its
// block kept as a spare under one lock of its project. On a failure the
// handle is left as DeleteObject leaves it.
ObrStatus DeleteAndFreeHandle(ObjectHandle* handle);

// Spare handle blocks for a run of rebuilt objects, which takes many at
// once so that it locks its project once for many objects.
// TakeSpareHandles moves up to `max` of the project's spare blocks to
// `blocks` and returns their count; GiveBackSpareHandles keeps those a run
// did not use as spares while there is room, and frees the others.
// `roomy` picks the roomy handles' blocks.
size_t TakeSpareHandles(Project* project, void** blocks, size_t max,
                        bool roomy = false);
void GiveBackSpareHandles(Project* project, void* const* blocks, size_t count,
                          bool roomy = false);
// A new empty object handle in a spare block: the allocation hook is asked
// as MemAlloc would ask it for a new block, so that fault injection counts
// and fails the same allocations. OBR_ERR_MEMORY as NewHandle when the hook
// refuses; the block then stays the caller's.
ObrStatus NewHandleInSpare(void* block, ObjectHandle** out,
                           bool roomy = false);
// A new empty object handle for an object of `project`: in one of its spare
// blocks when it keeps one (NewHandleInSpare, the hook asked as MemAlloc
// would ask it), else NewHandle's. The objects that adds create one by one
// so reuse the blocks of the objects removed or released before them.
// `roomy` asks for a roomy handle, for an object of a roomy class.
ObrStatus NewObjectHandle(Project* project, ObjectHandle** out,
                          bool roomy = false);

// `known`, when not null, is the class of `classPath`, found already.
ObrStatus CreateObject(Project* project, Repository* repository,
                       const char* classPath, const char* name,
                       ObjectHandle* handle, uint32_t* detail,
                       const ClassDef* known = nullptr);
// With `damage` non-null, items that decode but do not match the store's
// checksum are loaded all the same and *damage says why (empty when they
// match); with null such an object fails with OBR_ERR_FORMAT.
ObrStatus LoadObject(Project* project, Repository* repository,
                     const char* name, uint32_t mode, ObjectHandle* handle,
                     std::string* damage = nullptr);
// Loads the object at `index` (0-based, name order) of class `cls`;
// OBR_ERR_NOT_FOUND past the last.
ObrStatus LoadObjectAt(Project* project, Repository* repository,
                       const ClassDef* cls, uint64_t index,
                       ObjectHandle* handle);
// Receives one stored object of a walk (WalkStoredObjects): its name,
// whether its items decoded into the walk's handle, and why its items do
// not match the store's checksum (loaded: empty when they match) or why
// they do not decode. Returns false to stop the walk.
using StoredObjectVisitor = std::function<bool(
    const std::string& name, bool loaded, const std::string& fault)>;
// Calls `visit` for every stored object of class `cls`, in name order, with
// the object loaded into `handle` for the visit (as LoadObject loads it)
// and released after it; one walk of the store, with the repository's
// backend mutex held throughout, so `visit` must not reach this
// repository. The handle is empty afterwards.
ObrStatus WalkStoredObjects(Project* project, Repository* repository,
                            const ClassDef* cls, ObjectHandle* handle,
                            const StoredObjectVisitor& visit);
// Turns a handle that designates a stored object of a known class into a
// new object of that class and name, every item unset (OBR_RenewObject).
ObrStatus RenewObject(ObjectHandle* handle);
ObrStatus UnloadObject(ObjectHandle* handle);
ObrStatus DeleteObject(ObjectHandle* handle);
ObrStatus SaveObject(ObjectHandle* handle);
// Ends, unwritten, the save that the handle's create began in its backend
// and that no save has ended (StorageBackend::EndSave); nothing when there
// is none. The unload and the end of a handle call it first, whatever they
// answer, so that no write lock outlasts the call that holds the handle.
void EndHandleSave(ObjectHandle* handle);
// The same for a handle of `repo` that may not be bound to it (yet): ends
// the backend's save when `handle` is the one that owes it.
void EndSaveOwedBy(Repository* repo, ObjectHandle* handle);

// The index of item `item` of a loaded object; OBR_ERR_STATE when nothing is
// loaded, OBR_ERR_NOT_FOUND when the class has no such item.
ObrStatus FindItem(const ObjectHandle* handle, const char* item, int* index);
// As FindItem, and OBR_ERR_TYPE unless the item is of type `type`.
ObrStatus FindTypedItem(const ObjectHandle* handle, const char* item,
                        ItemType type, int* index);

// The object text in a new MemAlloc block (the caller frees it).
ObrStatus SerializeObject(const ObjectHandle* handle, char** text,
                          uint32_t* length);
// Its length (u32) and the text, written to `stream`; an unnamed object
// serialized again keeps the text it wrote (KeptText).
ObrStatus SerializeObjectTo(ObjectHandle* handle, services::OutStream& stream);
ObrStatus DeserializeObject(Project* project, const uint8_t* text,
                            size_t length, ObjectHandle* handle,
                            uint32_t* detail);
// The same into an empty handle and the project's transient repository,
// both checked by the caller; `likely` (may be null) holds the class of the
// object rebuilt before, tried first and replaced by this object's class.
// With `births` not null the object's birth is added there instead of to
// the live-object count (testhooks), for the caller to count at once.
ObrStatus DeserializeObjectInto(Project* project, Repository* transient,
                                const uint8_t* text, size_t length,
                                ObjectHandle* handle, uint32_t* detail,
                                const ClassDef** likely, int64_t* births);

// Runs `body`, turning an exhausted heap into OBR_ERR_MEMORY: the internal
// containers of the repository allocate with new.
template <typename Body>
ObrStatus Guarded(Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return Fail(OBR_ERR_MEMORY, "out of memory");
  }
}

}  // namespace sefta::repo

#endif  // SEFTA_REPOSITORY_REPOSITORY_CORE_H_
