// The OBR_* entry points: argument checks, the fault-injection site of each
// function, and the hand-over to the repository core.
#include "repository/obr.h"

#include <atomic>
#include <cstring>
#include <string>

#include "os/memory.h"
#include "repository/object_text.h"
#include "repository/repository_core.h"
#include "base/test_hooks.h"

using sefta::base::testhooks::ShouldFail;
using sefta::base::testhooks::Site;
using sefta::repo::Fail;
using sefta::repo::Guarded;
using sefta::repo::HandleKind;
using sefta::repo::HandleState;
using sefta::repo::ItemType;
using sefta::repo::ItemRef;
using sefta::repo::ObjectHandle;
using sefta::repo::Project;
using sefta::repo::Repository;

namespace {

// Raised by each successful OBR_Init and lowered by each successful OBR_End. It is atomic because
// the two may run on different threads. The entry points below don't consult it before they work;
// it serves to catch an unmatched OBR_End and to answer ObrInitCount.
std::atomic<uint32_t> initCount{0};

// Builds the status for an entry point whose hook fired. `function` goes into the error text, so
// it should be the same name that was given to ShouldFail.
ObrStatus Injected(const char* function) {
  return Fail(OBR_ERR_INJECTED,
              std::string(function) + ": failure injected by a test hook");
}

// Callers may pass no detail pointer. The entry points that take one run this before their first
// check, so an early return leaves 0 there and not a value from a previous call.
void ClearDetail(uint32_t* detail) {
  if (detail != nullptr) *detail = 0;
}

// `what` is the name of the entry point that refused the handle, not a description of the handle.
ObrStatus BadHandle(const char* what) {
  return Fail(OBR_ERR_PARAM, std::string("not an object handle: ") + what);
}

ObrStatus BadProject() { return Fail(OBR_ERR_PARAM, "not an open project"); }

// An object or connection handle.
ObjectHandle* AnyHandle(void* handle) {
  // The object kind is tried first and the connection kind second, so the result is null only when
  // both refuse the pointer. Unload and free use this because they accept either kind; the other
  // functions call the one check they need, so that a connection can't pass for an object.
  auto* h = sefta::repo::AsObjectHandle(handle);
  return h != nullptr ? h : sefta::repo::AsConnection(handle);
}

}  // namespace

namespace sefta::base::testhooks {
uint32_t ObrInitCount() { return initCount.load(); }
}  // namespace sefta::base::testhooks

const char* OBR_GetLastErrorText() { return sefta::repo::LastErrorText(); }

ObrStatus OBR_Init() {
  if (ShouldFail(Site::kObr, "OBR_Init")) return Injected("OBR_Init");
  initCount.fetch_add(1);
  return OBR_OK;
}

// Takes back one OBR_Init. With two inits, two calls succeed and a third gives OBR_ERR_STATE with
// the count still 0.
ObrStatus OBR_End() {
  if (ShouldFail(Site::kObr, "OBR_End")) return Injected("OBR_End");
  uint32_t count = initCount.load();
  // A failed exchange reloads `count` with the current value, so the zero test runs again on each
  // round. A plain subtraction after a single test could let two threads both see 1 and wrap the
  // unsigned count from 0 to 4294967295. The weak form may fail for no reason, which the loop
  // absorbs.
  do {
    if (count == 0) {
      return Fail(OBR_ERR_STATE, "OBR_End without a matching OBR_Init");
    }
  } while (!initCount.compare_exchange_weak(count, count - 1));
  return OBR_OK;
}

ObrStatus OBR_OpenProject(const char* name, void** project, uint32_t* detail) {
  ClearDetail(detail);
  if (ShouldFail(Site::kObr, "OBR_OpenProject")) {
    return Injected("OBR_OpenProject");
  }
  // Checked before the next line writes through it. From there on the caller's pointer is null
  // unless the open succeeds, so a failed call can't leave an old project in it.
  if (project == nullptr) return Fail(OBR_ERR_PARAM, "no project pointer");
  *project = nullptr;
  return Guarded([&] {
    Project* p = nullptr;
    ObrStatus status = sefta::repo::OpenProject(name, &p);
    if (status == OBR_OK) *project = p;
    return status;
  });
}

// Takes the address of the caller's pointer so that it can null it. That happens on success alone:
// after a failed close the caller still has the project and can use it or try again.
ObrStatus OBR_CloseProject(void** project, uint32_t* detail) {
  ClearDetail(detail);
  if (ShouldFail(Site::kObr, "OBR_CloseProject")) {
    return Injected("OBR_CloseProject");
  }
  if (project == nullptr) return Fail(OBR_ERR_PARAM, "no project pointer");
  Project* p = sefta::repo::OpenProjectFromRegistry(*project);
  if (p == nullptr) return BadProject();
  ObrStatus status = sefta::repo::CloseProject(p);
  if (status == OBR_OK) *project = nullptr;
  return status;
}

ObrStatus OBR_LoadLibrary(void* project, const char* path, uint32_t flags,
                          uint32_t reserved, uint32_t* detail) {
  ClearDetail(detail);
  if (ShouldFail(Site::kObr, "OBR_LoadLibrary")) {
    return Injected("OBR_LoadLibrary");
  }
  Project* p = sefta::repo::OpenProjectFromRegistry(project);
  if (p == nullptr) return BadProject();
  // Both arguments have one accepted value. Others are refused, not ignored, so a caller that
  // expects another kind of load learns that it didn't happen.
  if (flags != 1 || reserved != 0) {
    return Fail(OBR_ERR_PARAM, "OBR_LoadLibrary takes flags 1 (a class "
                               "file) and reserved 0");
  }
  return Guarded([&] {
    // LoadLibrary reports through a local because `detail` may be null. The value is copied out
    // whatever the status, so with a failed load the caller gets both the status and the position.
    uint32_t where = 0;
    ObrStatus status = sefta::repo::LoadLibrary(p, path, &where);
    if (detail != nullptr) *detail = where;
    return status;
  });
}

ObrStatus OBR_EndLoad(void* project, uint32_t* detail) {
  ClearDetail(detail);
  if (ShouldFail(Site::kObr, "OBR_EndLoad")) return Injected("OBR_EndLoad");
  Project* p = sefta::repo::OpenProjectFromRegistry(project);
  if (p == nullptr) return BadProject();
  return sefta::repo::EndLoad(p);
}

// Opens one of two kinds of repository, chosen by `connection`. With none, it is the project's
// transient repository; with a connection object, it is a persistent one found through that
// connection's text and opened in `mode`.
ObrStatus OBR_OpenRepository(void* project, const char* libraryName,
                             void** connection, uint16_t flag, uint32_t mode,
                             void** repository, uint32_t* detail) {
  (void)flag;  // no meaning: there is one kind of persistent repository
  ClearDetail(detail);
  if (ShouldFail(Site::kObr, "OBR_OpenRepository")) {
    return Injected("OBR_OpenRepository");
  }
  Project* p = sefta::repo::OpenProjectFromRegistry(project);
  if (p == nullptr) return BadProject();
  return Guarded([&] {
    // A null `connection` and a pointer to a null connection mean the same. In this branch `mode`
    // is not used and `repository` is optional, because the transient repository is a member of
    // the project and can be reached without a pointer to it. The pointer handed out is the
    // address of that member, so it must not outlive the project.
    if (connection == nullptr || *connection == nullptr) {
      ObrStatus status = sefta::repo::OpenTransient(p, libraryName);
      if (status == OBR_OK && repository != nullptr) {
        *repository = &p->transient;
      }
      return status;
    }
    ObjectHandle* conn = sefta::repo::AsConnection(*connection);
    // kLoaded is the state OBR_CreateConnectionObjPropDb gives a new connection. A handle in
    // another state is refused even when it is of the connection kind, since its text is about to
    // be used.
    if (conn == nullptr || conn->state != HandleState::kLoaded) {
      return Fail(OBR_ERR_PARAM, "not a connection object");
    }
    // Unlike the transient case, the result pointer is required here: without it the caller would
    // have nothing to pass to OBR_CloseRepository.
    if (repository == nullptr) {
      return Fail(OBR_ERR_PARAM, "no repository pointer");
    }
    *repository = nullptr;
    Repository* repo = nullptr;
    // The connection's text was stored as the handle's name when it was created, which is why the
    // name is passed on here.
    ObrStatus status = sefta::repo::OpenPersistent(p, libraryName,
                                                   conn->name.str(), mode,
                                                   &repo);
    if (status == OBR_OK) *repository = repo;
    return status;
  });
}

// Needs the project as well as the repository, so a repository must be closed before its project
// is. The caller's pointer is nulled on success and kept on failure.
ObrStatus OBR_CloseRepository(void* project, void** repository,
                              uint32_t* detail) {
  ClearDetail(detail);
  if (ShouldFail(Site::kObr, "OBR_CloseRepository")) {
    return Injected("OBR_CloseRepository");
  }
  Project* p = sefta::repo::OpenProjectFromRegistry(project);
  if (p == nullptr) return BadProject();
  if (repository == nullptr) {
    return Fail(OBR_ERR_PARAM, "no repository pointer");
  }
  ObrStatus status = sefta::repo::CloseRepository(
      p, static_cast<Repository*>(*repository));
  if (status == OBR_OK) *repository = nullptr;
  return status;
}

// Makes a handle of the connection kind that holds a copy of the description. Nothing is connected
// here: the text is used when OBR_OpenRepository gets the handle. The handle is released with
// OBR_FreeObjectHandle, like an object's.
ObrStatus OBR_CreateConnectionObjPropDb(uint32_t a, uint32_t b,
                                        void** connection,
                                        const void* connectInfo,
                                        uint32_t* detail) {
  (void)a;  // reserved: no kinds of connection to choose from
  (void)b;
  ClearDetail(detail);
  if (ShouldFail(Site::kObr, "OBR_CreateConnectionObjPropDb")) {
    return Injected("OBR_CreateConnectionObjPropDb");
  }
  if (connection == nullptr) {
    return Fail(OBR_ERR_PARAM, "no connection pointer");
  }
  *connection = nullptr;
  if (connectInfo == nullptr) {
    return Fail(OBR_ERR_PARAM, "no connection description");
  }
  const char* text = static_cast<const char*>(connectInfo);
  // Looks at no more than one byte past the limit, so an overlong description is noticed without a
  // scan to its end. A text of exactly kMaxConnectInfoBytes gives that length and passes; a longer
  // one gives the limit plus 1, whatever its true length, and is refused.
  size_t length = strnlen(text, sefta::repo::kMaxConnectInfoBytes + 1);
  if (length > sefta::repo::kMaxConnectInfoBytes) {
    return Fail(OBR_ERR_PARAM,
                "connection description longer than " +
                    std::to_string(sefta::repo::kMaxConnectInfoBytes) +
                    " bytes");
  }
  return Guarded([&] {
    ObjectHandle* h = nullptr;
    ObrStatus status = sefta::repo::NewHandle(HandleKind::kConnection, &h);
    if (status != OBR_OK) return status;
    // The name field carries the description and the state marks it ready; OBR_OpenRepository
    // relies on both. They are set before the handle is given to the caller.
    h->name.assign(text, length);
    h->state = HandleState::kLoaded;
    *connection = h;
    return OBR_OK;
  });
}

ObrStatus OBR_SwitchToWrite(void* project, void* repository,
                            uint32_t* detail) {
  ClearDetail(detail);
  if (ShouldFail(Site::kObr, "OBR_SwitchToWrite")) {
    return Injected("OBR_SwitchToWrite");
  }
  Project* p = sefta::repo::OpenProjectFromRegistry(project);
  if (p == nullptr) return BadProject();
  return Guarded([&] {
    return sefta::repo::SwitchToWrite(p, static_cast<Repository*>(repository));
  });
}

// Makes an empty object handle, bound to no object until a load, create or deserialize fills it.
// The caller ends it with OBR_FreeObjectHandle.
ObrStatus OBR_InitObjectHandle(void** handle) {
  if (ShouldFail(Site::kObr, "OBR_InitObjectHandle")) {
    return Injected("OBR_InitObjectHandle");
  }
  if (handle == nullptr) return Fail(OBR_ERR_PARAM, "no handle pointer");
  *handle = nullptr;
  ObjectHandle* h = nullptr;
  ObrStatus status = sefta::repo::NewHandle(HandleKind::kObject, &h);
  if (status == OBR_OK) *handle = h;
  return status;
}

ObrStatus OBR_LoadObject(void* project, void* repository, const char* name,
                         uint32_t mode, void* handle, uint32_t* detail) {
  ClearDetail(detail);
  if (ShouldFail(Site::kObr, "OBR_LoadObject")) {
    return Injected("OBR_LoadObject");
  }
  Project* p = sefta::repo::OpenProjectFromRegistry(project);
  if (p == nullptr) return BadProject();
  ObjectHandle* h = sefta::repo::AsObjectHandle(handle);
  if (h == nullptr) return BadHandle("OBR_LoadObject");
  return Guarded([&] {
    Repository* repo = nullptr;
    // `repository` may be null: Rebuild below passes null to get the transient repository. The
    // lookup comes first so that LoadObject receives a resolved repository and not the caller's
    // raw pointer.
    ObrStatus status = sefta::repo::ResolveRepository(p, repository, &repo);
    if (status != OBR_OK) return status;
    return sefta::repo::LoadObject(p, repo, name, mode, h);
  });
}

ObrStatus OBR_CreateObject(void* project, void* repository,
                           const char* classPath, const char* name,
                           void* handle, uint32_t* detail) {
  ClearDetail(detail);
  if (ShouldFail(Site::kObr, "OBR_CreateObject")) {
    return Injected("OBR_CreateObject");
  }
  Project* p = sefta::repo::AsProject(project);
  if (p == nullptr) return BadProject();
  ObjectHandle* h = sefta::repo::AsObjectHandle(handle);
  if (h == nullptr) return BadHandle("OBR_CreateObject");
  return Guarded([&] {
    Repository* repo = nullptr;
    ObrStatus status = sefta::repo::ResolveRepository(p, repository, &repo);
    if (status != OBR_OK) return status;
    // `detail` is passed on as it came, so it may be null here, and after a failure it may hold
    // more than the 0 set at the start.
    return sefta::repo::CreateObject(p, repo, classPath, name, h, detail);
  });
}

ObrStatus OBR_RenewObject(void* handle, uint32_t* detail) {
  ClearDetail(detail);
  if (ShouldFail(Site::kObr, "OBR_RenewObject")) {
    return Injected("OBR_RenewObject");
  }
  ObjectHandle* h = sefta::repo::AsObjectHandle(handle);
  if (h == nullptr) return BadHandle("OBR_RenewObject");
  return Guarded([&] { return sefta::repo::RenewObject(h); });
}

ObrStatus OBR_SaveObject(void* handle, uint32_t flags, uint32_t* detail) {
  (void)flags;  // every save writes the whole object
  ClearDetail(detail);
  if (ShouldFail(Site::kObr, "OBR_SaveObject")) {
    return Injected("OBR_SaveObject");
  }
  ObjectHandle* h = sefta::repo::AsObjectHandle(handle);
  if (h == nullptr) return BadHandle("OBR_SaveObject");
  return Guarded([&] { return sefta::repo::SaveObject(h); });
}

// Sets one item from raw bytes, read according to the item's type in the class. `length` is a
// pointer but is only read. Text and bytes take up to kMaxItemBytes; integers take exactly their
// size, in the machine's byte order; other types are refused.
ObrStatus OBR_SetProperty(void* handle, const char* item, const void* value,
                          uint32_t* length, uint32_t* detail) {
  ClearDetail(detail);
  if (ShouldFail(Site::kObr, "OBR_SetProperty")) {
    return Injected("OBR_SetProperty");
  }
  ObjectHandle* h = sefta::repo::AsObjectHandle(handle);
  if (h == nullptr) return BadHandle("OBR_SetProperty");
  if (length == nullptr) return Fail(OBR_ERR_PARAM, "no length");
  // A null value with length 0 is allowed and sets an empty text. With this check done, the
  // integer cases below can copy from `value` without a null test, since they insist on a length
  // of 4 or 8.
  if (value == nullptr && *length != 0) {
    return Fail(OBR_ERR_PARAM, "no value for a length above 0");
  }
  return Guarded([&] {
    int index = 0;
    // Must succeed before h->cls is used: the index is a position in that class's item list.
    ObrStatus status = sefta::repo::FindItem(h, item, &index);
    if (status != OBR_OK) return status;
    ItemType type = h->cls->items[index].type;
    const char* bytes = static_cast<const char*>(value);
    // An object text depends on the item values, so one kept with the handle would be out of date
    // after the change. This runs before the value is checked, so a refused value drops the text
    // too, while the item itself keeps its old value.
    sefta::repo::ForgetText(h);
    switch (type) {
      case ItemType::kText:
        // A text is given by its length, without a terminator: "abc" is passed with 3, and with 4
        // the final zero byte causes a refusal. The length test comes first because `bytes` may be
        // null when the length is 0, and memchr must not be given null.
        if (*length != 0 && std::memchr(bytes, 0, *length) != nullptr) {
          return Fail(OBR_ERR_PARAM, std::string("zero byte in the text for "
                                                 "item \"") + item + "\"");
        }
        // Text has the same size limit and storage as bytes; the zero-byte check above is the one
        // difference.
        [[fallthrough]];
      case ItemType::kBytes:
        if (*length > sefta::repo::kMaxItemBytes) {
          return Fail(OBR_ERR_PARAM, "value longer than " +
                                         std::to_string(
                                             sefta::repo::kMaxItemBytes) +
                                         " bytes");
        }
        // Reached after all checks, so a refused value never touches the item. The empty literal
        // stands in for a null pointer, so SetText gets a real address even for length 0.
        h->items.At(*h->cls, static_cast<size_t>(index))
            .SetText(bytes != nullptr ? bytes : "", *length);
        return OBR_OK;
      case ItemType::kInt32:
      case ItemType::kInt64: {
        uint32_t size = type == ItemType::kInt32 ? 4 : 8;
        if (*length != size) {
          return Fail(OBR_ERR_PARAM, std::string("item \"") + item +
                                         "\" takes " + std::to_string(size) +
                                         " bytes");
        }
        if (type == ItemType::kInt32) {
          int32_t v;
          // Copied through a local because the caller's pointer may not be aligned for an integer.
          // The same holds for the 8-byte case.
          std::memcpy(&v, bytes, 4);
          h->items.At(*h->cls, static_cast<size_t>(index)).SetInt32(v);
        } else {
          int64_t v;
          std::memcpy(&v, bytes, 8);
          h->items.At(*h->cls, static_cast<size_t>(index)).SetInt64(v);
        }
        return OBR_OK;
      }
      default:
        return Fail(OBR_ERR_TYPE,
                    std::string("item \"") + item + "\" of class " +
                        h->cls->path + " is " +
                        sefta::repo::ItemTypeName(type) +
                        ": set it through COBRObject::SetItem");
    }
  });
}

// Copies one item out. `length` is read as the buffer's size and then set to the number of bytes
// copied, or to the full size when `buffer` is null. No terminator is added to a text.
ObrStatus OBR_GetProperty(void* handle, const char* item, void* buffer,
                          uint32_t* length, uint32_t* detail) {
  ClearDetail(detail);
  if (ShouldFail(Site::kObr, "OBR_GetProperty")) {
    return Injected("OBR_GetProperty");
  }
  ObjectHandle* h = sefta::repo::AsObjectHandle(handle);
  if (h == nullptr) return BadHandle("OBR_GetProperty");
  if (length == nullptr) return Fail(OBR_ERR_PARAM, "no length");
  return Guarded([&] {
    int index = 0;
    ObrStatus status = sefta::repo::FindItem(h, item, &index);
    if (status != OBR_OK) return status;
    ItemType type = h->cls->items[index].type;
    ItemRef value = h->items.At(*h->cls, static_cast<size_t>(index));
    const char* data = nullptr;
    size_t size = 0;
    // Declared outside the switch because `data` may point at them until the copy after it.
    int32_t i32 = 0;
    int64_t i64 = 0;
    switch (type) {
      case ItemType::kText:
      case ItemType::kBytes:
        // An unset text or bytes item reads as length 0 with OBR_OK, so the caller can't tell it
        // from an empty one here.
        if (value.set()) {
          data = value.text();
          size = value.textSize();
        }
        break;
      case ItemType::kInt32:
        // An unset integer reads as 0 and still counts as 4 bytes, or 8 for the 64-bit type, just
        // like an item set to 0.
        if (value.set()) i32 = value.i32();
        data = reinterpret_cast<const char*>(&i32);
        size = 4;
        break;
      case ItemType::kInt64:
        if (value.set()) i64 = value.i64();
        data = reinterpret_cast<const char*>(&i64);
        size = 8;
        break;
      default:
        return Fail(OBR_ERR_TYPE,
                    std::string("item \"") + item + "\" of class " +
                        h->cls->path + " is " +
                        sefta::repo::ItemTypeName(type) +
                        ": read it through COBRObject::GetItem");
    }
    // Size query: the caller asks with a null buffer, allocates, and calls again with the size it
    // got.
    if (buffer == nullptr) {
      *length = static_cast<uint32_t>(size);
      return OBR_OK;
    }
    // Copies the smaller of the two sizes. A 10-byte text read into a 4-byte buffer gives its
    // first 4 bytes, *length 4 and OBR_OK, so a caller that needs the whole value must compare
    // with the size query.
    size_t count = size < *length ? size : *length;
    // `data` is null for an unset text, and memcpy must not be given null even for 0 bytes.
    if (count != 0) std::memcpy(buffer, data, count);
    *length = static_cast<uint32_t>(count);
    return OBR_OK;
  });
}

// Like OBR_GetProperty for text and bytes, but hands out the item's own pointer instead of filling
// a buffer. The caller should be done with it before the item is set again or the handle is
// unloaded or freed. It shares the hook name of OBR_GetProperty, so one injected failure covers
// both ways of reading.
ObrStatus OBR_GetPropertyView(void* handle, const char* item,
                              const char** bytes, uint32_t* length,
                              uint32_t* detail) {
  ClearDetail(detail);
  if (ShouldFail(Site::kObr, "OBR_GetProperty")) {
    return Injected("OBR_GetProperty");
  }
  ObjectHandle* h = sefta::repo::AsObjectHandle(handle);
  if (h == nullptr) return BadHandle("OBR_GetProperty");
  if (length == nullptr || bytes == nullptr) {
    return Fail(OBR_ERR_PARAM, "no length or bytes pointer");
  }
  return Guarded([&] {
    int index = 0;
    ObrStatus status = sefta::repo::FindItem(h, item, &index);
    if (status != OBR_OK) return status;
    ItemType type = h->cls->items[index].type;
    // Integers are refused because OBR_GetProperty builds their bytes in a local, and a pointer to
    // that would be dead on return.
    if (type != ItemType::kText && type != ItemType::kBytes) {
      return Fail(OBR_ERR_TYPE,
                  std::string("item \"") + item + "\" of class " +
                      h->cls->path + " is " +
                      sefta::repo::ItemTypeName(type) +
                      ": its bytes are not held as they are read");
    }
    ItemRef value = h->items.At(*h->cls, static_cast<size_t>(index));
    const bool set = value.set();
    *bytes = set ? value.text() : nullptr;
    *length = set ? static_cast<uint32_t>(value.textSize()) : 0;
    return OBR_OK;
  });
}

ObrStatus OBR_UnloadObjectEx(void* handle, uint32_t flags, uint32_t* detail) {
  (void)flags;  // no kinds of unloading to choose from
  ClearDetail(detail);
  // The save begun at the handle's create ends even when the unload fails.
  if (ObjectHandle* h = sefta::repo::AsObjectHandle(handle)) {
    sefta::repo::EndHandleSave(h);
  }
  if (ShouldFail(Site::kObr, "OBR_UnloadObjectEx")) {
    return Injected("OBR_UnloadObjectEx");
  }
  // The handle is looked up again with the wider check because a connection may be unloaded too;
  // the save above concerns object handles alone.
  ObjectHandle* h = AnyHandle(handle);
  if (h == nullptr) return BadHandle("OBR_UnloadObjectEx");
  return sefta::repo::UnloadObject(h);
}

ObrStatus OBR_DeleteObjectEx(void* handle, uint32_t flags, uint32_t* detail) {
  (void)flags;  // the host's delete flags: a delete removes the object whole
  ClearDetail(detail);
  if (ShouldFail(Site::kObr, "OBR_DeleteObjectEx")) {
    return Injected("OBR_DeleteObjectEx");
  }
  // Objects only: a connection handle is refused here, though unload and free accept it.
  ObjectHandle* h = sefta::repo::AsObjectHandle(handle);
  if (h == nullptr) return BadHandle("OBR_DeleteObjectEx");
  return Guarded([&] { return sefta::repo::DeleteObject(h); });
}

ObrStatus OBR_FreeObjectHandle(void** handle) {
  // The save begun at the handle's create ends even when the free fails.
  if (ObjectHandle* h = handle != nullptr
                            ? sefta::repo::AsObjectHandle(*handle)
                            : nullptr) {
    sefta::repo::EndHandleSave(h);
  }
  if (ShouldFail(Site::kObr, "OBR_FreeObjectHandle")) {
    return Injected("OBR_FreeObjectHandle");
  }
  // This test can't come first, because the pending save has to end before the hook is asked. The
  // lookup at the top therefore does its own null test on `handle`.
  if (handle == nullptr) return Fail(OBR_ERR_PARAM, "no handle pointer");
  ObjectHandle* h = AnyHandle(*handle);
  if (h == nullptr) return BadHandle("OBR_FreeObjectHandle");
  sefta::repo::FreeHandle(h);
  *handle = nullptr;
  return OBR_OK;
}

// Gives the object's text in memory that the caller owns and returns through OBR_FreeString. Both
// results are cleared before the handle is checked, so a bad handle leaves null and 0.
ObrStatus OBR_SerializeObject(void* handle, char** text, uint32_t* length,
                              uint32_t* detail) {
  ClearDetail(detail);
  if (ShouldFail(Site::kObr, "OBR_SerializeObject")) {
    return Injected("OBR_SerializeObject");
  }
  if (text == nullptr || length == nullptr) {
    return Fail(OBR_ERR_PARAM, "no text or length pointer");
  }
  *text = nullptr;
  *length = 0;
  ObjectHandle* h = sefta::repo::AsObjectHandle(handle);
  if (h == nullptr) return BadHandle("OBR_SerializeObject");
  return Guarded([&] { return sefta::repo::SerializeObject(h, text, length); });
}

// Writes the text to the caller's stream, so there is nothing to free afterwards. It answers to
// the same hook name as OBR_SerializeObject.
ObrStatus OBR_SerializeObjectTo(void* handle,
                                sefta::services::OutStream& stream,
                                uint32_t* detail) {
  ClearDetail(detail);
  if (ShouldFail(Site::kObr, "OBR_SerializeObject")) {
    return Injected("OBR_SerializeObject");
  }
  ObjectHandle* h = sefta::repo::AsObjectHandle(handle);
  if (h == nullptr) return BadHandle("OBR_SerializeObject");
  return Guarded([&] { return sefta::repo::SerializeObjectTo(h, stream); });
}

ObrStatus OBR_FreeString(char** text) {
  if (ShouldFail(Site::kObr, "OBR_FreeString")) {
    return Injected("OBR_FreeString");
  }
  if (text == nullptr) return Fail(OBR_ERR_PARAM, "no text pointer");
  // The text must have come from the matching allocator, as OBR_SerializeObject's does; a pointer
  // from malloc or new must not be passed.
  sefta::os::MemFree(*text);
  *text = nullptr;
  return OBR_OK;
}

// Rebuilds a single object and looks up project and repository anew on each call.
// OBR_DeSerializeRun does the same work for a series of texts and keeps those lookups between
// them.
ObrStatus OBR_DeSerializeObject(void* project, uint32_t flags,
                                const char* text, uint32_t length,
                                void* handle, uint32_t* detail) {
  ClearDetail(detail);
  if (ShouldFail(Site::kObr, "OBR_DeSerializeObject")) {
    return Injected("OBR_DeSerializeObject");
  }
  Project* p = sefta::repo::AsProject(project);
  if (p == nullptr) return BadProject();
  ObjectHandle* h = sefta::repo::AsObjectHandle(handle);
  if (h == nullptr) return BadHandle("OBR_DeSerializeObject");
  if (flags != 0) return Fail(OBR_ERR_PARAM, "no flags are defined");
  if (text == nullptr) return Fail(OBR_ERR_PARAM, "no object text");
  return Guarded([&] {
    return sefta::repo::DeserializeObject(
        p, reinterpret_cast<const uint8_t*>(text), length, h, detail);
  });
}

// Ends the run by reporting the births and returning unused spare blocks. The project is used here
// once more, so it must stay open until the run is destroyed.
OBR_DeSerializeRun::~OBR_DeSerializeRun() {
  // One count for the run: each birth would be an atomic operation of its
  // own, and nothing reads the count before the read that made the run
  // returns.
  if (births_ != 0) sefta::base::testhooks::CountObjectsBorn(births_);
  // Index 0 holds ordinary blocks and index 1 roomy ones, as in NewHandleOf. Blocks are used from
  // the end of the array, so the first `count` entries are the unused ones. A count above 0
  // implies that checkedProject_ is set, because blocks are taken only with a project.
  for (int roomy = 0; roomy < 2; ++roomy) {
    Spares& spares = spares_[roomy];
    if (spares.count != 0) {
      sefta::repo::GiveBackSpareHandles(static_cast<Project*>(checkedProject_),
                                        spares.blocks, spares.count,
                                        roomy != 0);
    }
  }
}

ObrStatus OBR_DeSerializeRun::NewHandle(void** handle) {
  return NewHandleOf(false, handle);
}

// Chooses the handle's size by looking at the header of the text it is meant for. A null text, a
// missing project, a malformed header or an unknown class is no error here: the handle is then an
// ordinary one, and Rebuild reports the fault when it reads the text.
ObrStatus OBR_DeSerializeRun::NewHandleFor(const char* text, uint32_t length,
                                           void** handle) {
  // The class of the object before answers for most texts; another class
  // is looked up as the rebuild will look it up.
  bool roomy = false;
  if (text != nullptr) {
    if (checkedProject_ == nullptr) {
      checkedProject_ = sefta::repo::AsProject(project_);
    }
    if (auto* p = static_cast<Project*>(checkedProject_)) {
      // ClassFinder holds a plain function pointer, so the lambda can't capture; the project
      // travels in `context` instead.
      const sefta::repo::ClassFinder finder{
          [](void* context, std::string_view path) {
            return sefta::repo::FindClass(static_cast<Project*>(context),
                                          path);
          },
          p};
      const sefta::repo::ClassDef* cls = sefta::repo::ClassOfText(
          reinterpret_cast<const uint8_t*>(text), length,
          static_cast<const sefta::repo::ClassDef*>(likely_), finder);
      roomy = cls != nullptr && cls->roomy;
    }
  }
  return NewHandleOf(roomy, handle);
}

// Makes one handle, from a spare block if there is one and otherwise through the ordinary
// NewHandle. Ordinary and roomy blocks are kept in separate stocks and must not be mixed, since
// the block has to fit the kind asked for.
ObrStatus OBR_DeSerializeRun::NewHandleOf(bool roomy, void** handle) {
  if (ShouldFail(Site::kObr, "OBR_InitObjectHandle")) {
    return Injected("OBR_InitObjectHandle");
  }
  if (handle == nullptr) return Fail(OBR_ERR_PARAM, "no handle pointer");
  *handle = nullptr;
  if (checkedProject_ == nullptr) {
    // Without a project (its failure is the Rebuild's to report) the
    // handle is an ordinary one.
    checkedProject_ = sefta::repo::AsProject(project_);
  }
  auto* p = static_cast<Project*>(checkedProject_);
  Spares& spares = spares_[roomy ? 1 : 0];
  // Blocks are fetched in batches, and only when the stock is empty, so most calls need no fetch.
  // A batch smaller than kSpareTaken means that the supply has run out; `left` then turns false
  // and the run doesn't ask again for that kind.
  if (spares.count == 0 && spares.left && p != nullptr) {
    spares.count = static_cast<uint32_t>(
        sefta::repo::TakeSpareHandles(p, spares.blocks, kSpareTaken, roomy));
    spares.left = spares.count == kSpareTaken;
  }
  ObjectHandle* h = nullptr;
  ObrStatus status =
      spares.count != 0
          ? sefta::repo::NewHandleInSpare(spares.blocks[spares.count - 1], &h,
                                          roomy)
          : sefta::repo::NewHandle(HandleKind::kObject, &h, roomy);
  if (status != OBR_OK) return status;
  // Lowered only after success. If the handle couldn't be made, the block stays in the stock for
  // the next call or for the destructor to give back.
  if (spares.count != 0) --spares.count;
  *handle = h;
  return OBR_OK;
}

// Reads one text into an empty handle, with the results of OBR_DeSerializeObject but with project,
// repository and last class remembered from the texts before. A failed project check is not
// remembered, so the next call tries it again.
ObrStatus OBR_DeSerializeRun::Rebuild(const char* text, uint32_t length,
                                      void* handle, uint32_t* detail) {
  ClearDetail(detail);
  if (ShouldFail(Site::kObr, "OBR_DeSerializeObject")) {
    return Injected("OBR_DeSerializeObject");
  }
  auto* p = static_cast<Project*>(checkedProject_);
  if (p == nullptr) {
    p = sefta::repo::AsProject(project_);
    if (p == nullptr) return BadProject();
    checkedProject_ = p;
  }
  ObjectHandle* h = sefta::repo::AsObjectHandle(handle);
  if (h == nullptr) return BadHandle("OBR_DeSerializeObject");
  if (text == nullptr) return Fail(OBR_ERR_PARAM, "no object text");
  return Guarded([&] {
    if (h->state != HandleState::kEmpty) {
      return Fail(OBR_ERR_STATE, "the handle is bound to an object already");
    }
    // A null repository resolves to the transient one. It is stored only after success and then
    // used for the rest of the run.
    auto* repo = static_cast<Repository*>(transient_);
    if (repo == nullptr) {
      ObrStatus status = sefta::repo::ResolveRepository(p, nullptr, &repo);
      if (status != OBR_OK) return status;
      transient_ = repo;
    }
    // A typed local, because the call may replace it with the class it found. Storing it back lets
    // the next text with the same header skip the class lookup; in a run that alternates between
    // two classes it seldom helps. births_ is passed along for the destructor to report as one
    // sum.
    auto* likely = static_cast<const sefta::repo::ClassDef*>(likely_);
    ObrStatus status = sefta::repo::DeserializeObjectInto(
        p, repo, reinterpret_cast<const uint8_t*>(text), length, h, detail,
        &likely, &births_);
    likely_ = likely;
    return status;
  });
}
