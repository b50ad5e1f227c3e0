/*
 * Gives C++ callers a wrapper around one object handle of the repository core and turns the core's
 * status codes into COBRError exceptions. An operation that brings in an object resolves project
 * and repository, fills a fresh handle, and only then releases the one held before, so a failure
 * leaves the wrapper as it was. Item access goes through one fast lookup, with a slow path that
 * runs only to word the error. The pair handle_ and own_ is the shared state: own_ says whether
 * the wrapper must free the handle, and the two change together.
 */
#include "repository/cobr_object.h"

#include <cstring>
#include <cwchar>
#include <string>

#include "os/memory.h"
#include "repository/object_items.h"
#include "repository/repository_core.h"
#include "base/test_hooks.h"

namespace sefta::repo {

namespace {

// Builds the message as "COBRObject::", the member, a colon and the text. The free functions at
// the end of the namespace use it too, so their errors read like those of the class.
[[noreturn]] void Throw(const char* member, ObrStatus status,
                        const std::string& text) {
  throw COBRError(status, std::string("COBRObject::") + member + ": " + text);
}

// Every member begins here: the fault-injection site of the wrapper.
void Enter(const char* member) {
  if (base::testhooks::ShouldFail(base::testhooks::Site::kWrapper, member)) {
    Throw(member, OBR_ERR_INJECTED, "failure injected by a test hook");
  }
}

// A status of the repository core as an exception, with the core's text.
void Check(const char* member, ObrStatus status) {
  // LastErrorText belongs to the call that has just failed, so a status has to reach this line
  // before another core call is made.
  if (status != OBR_OK) Throw(member, status, LastErrorText());
}

// The core allocates with new; its exhaustion is a COBRError like any other.
template <typename Body>
void Run(const char* member, Body&& body) {
  // The body returns nothing, so OBR_OK stands for its normal end. An exception that Guarded turns
  // into a status reaches the caller through Check, under the member's name.
  Check(member, Guarded([&] {
          body();
          return OBR_OK;
        }));
}

// Releases a handle the wrapper gives up: the object is unloaded (or was
// deleted) and the handle record ended.
void ReleaseHandle(void* handle) {
  // The handle is looked up again and not simply cast: when AsObjectHandle does not accept it,
  // nothing is freed.
  ObjectHandle* h = AsObjectHandle(handle);
  if (h != nullptr) FreeHandle(h);
}

// The source of a VariantCopy. The Windows SDK declares it const, mingw-w64's
// oleauto.h does not; VariantCopy never writes to it.
VARIANT* MutableSource(const VARIANT& source) {
  return const_cast<VARIANT*>(&source);
}

}  // namespace

COBRError::COBRError(ObrStatus status, std::string text)
    : status_(status), text_(std::move(text)) {}

char* COBRError::PrintError() { return text_.data(); }

COBRObject::COBRObject()
    : project_(nullptr), repository_(nullptr), handle_(nullptr), own_(false) {}

COBRObject::COBRObject(void* project, void* repository)
    : project_(project),
      repository_(repository),
      handle_(nullptr),
      own_(false) {}

COBRObject::~COBRObject() {
  // Unload, Delete and Detach leave handle_ null and own_ false, so after any of them there is
  // nothing to free here. A borrowed handle stays with its owner.
  if (own_ && handle_ != nullptr) ReleaseHandle(handle_);
}

// With null here, Create needs an explicit class path and LoadNext throws. A derived wrapper
// overrides this to make both work for its class.
const char* COBRObject::GetClassPath() const { return nullptr; }

namespace {

// The wrapper's project and repository, checked.
void Target(const char* member, void* project, void* repository,
            Project** p, Repository** r) {
  *p = AsProject(project);
  if (*p == nullptr) Throw(member, OBR_ERR_PARAM, "the wrapper has no project");
  // A null repository is passed on as it is; ResolveRepository makes the choice, and its failure
  // is thrown with the core's text.
  Check(member, ResolveRepository(*p, repository, r));
}

// For callers that need the object but no item. The two failures are kept apart: no object handle
// at all, and a handle whose object is not in the loaded state.
ObjectHandle* Loaded(const char* member, void* handle) {
  ObjectHandle* h = AsObjectHandle(handle);
  if (h == nullptr) Throw(member, OBR_ERR_STATE, "the wrapper holds no object");
  if (h->state != HandleState::kLoaded) {
    Throw(member, OBR_ERR_STATE, "the object is not loaded");
  }
  return h;
}

// The index of item `name` of type `type` of a loaded object, or -1 when anything
// is amiss (no object, not loaded, no such item, another type). Inline: the
// finds and walks read millions of items, and this is all a good read does.
inline int ReadableItem(void* handle, const char* name, ItemType type) {
  ObjectHandle* h = AsObjectHandle(handle);
  // The state is tested before h->cls is touched, and the name before FindItem sees it. All causes
  // give the same -1; FailedItem later goes through them again to find which one it was.
  if (h == nullptr || h->state != HandleState::kLoaded || name == nullptr) {
    return -1;
  }
  int found = h->cls->FindItem(name);
  if (found < 0 || h->cls->items[static_cast<size_t>(found)].type != type) {
    return -1;
  }
  return found;
}

// The checked path of Item: throws the COBRError that words what is amiss.
// Out of line, so that the good path carries none of its weight.
[[gnu::cold, gnu::noinline]] ItemRef FailedItem(const char* member,
                                               void* handle, const char* name,
                                               ItemType type) {
  ObjectHandle* h = Loaded(member, handle);
  // A missing item or another type: the core words the failure.
  int index = 0;
  // Normally throws, because ReadableItem has already refused the same name and type. The lines
  // after it serve only the case in which the core finds the item after all.
  Check(member, FindTypedItem(h, name, type, &index));
  return h->items.At(*h->cls, static_cast<size_t>(index));
}

// The item `name` of type `type` of the wrapped object.
inline ItemRef Item(const char* member, void* handle, const char* name,
                    ItemType type) {
  int index = ReadableItem(handle, name, type);
  if (index >= 0) [[likely]] {
    // A plain cast is enough here: an index of 0 or more means that ReadableItem has just had this
    // handle accepted by AsObjectHandle and found it loaded.
    ObjectHandle* h = static_cast<ObjectHandle*>(handle);
    return h->items.At(*h->cls, static_cast<size_t>(index));
  }
  return FailedItem(member, handle, name, type);
}

// The same for a write: the object forgets the text it kept.
inline ItemRef WritableItem(const char* member, void* handle, const char* name,
                            ItemType type) {
  // Item comes first because it throws on a bad handle, which makes the cast on the next line
  // valid. The kept text is dropped before the caller checks its new value, so a value refused
  // later has dropped it as well.
  ItemRef item = Item(member, handle, name, type);
  sefta::repo::ForgetText(static_cast<ObjectHandle*>(handle));
  return item;
}

}  // namespace

int COBRObject::Create(const char* classPath, const char* name) {
  Enter("Create");
  const char* path = classPath != nullptr ? classPath : GetClassPath();
  if (path == nullptr) {
    Throw("Create", OBR_ERR_PARAM, "no class path (a plain COBRObject has "
                                   "none of its own)");
  }
  Project* p = nullptr;
  Repository* r = nullptr;
  Target("Create", project_, repository_, &p, &r);
  // The class first, for a transient object: a roomy class's values then
  // live in its handle (a longer block) instead of a block of their own.
  const ClassDef* cls = r != nullptr && r->transient ? FindClass(p, path)
                                                     : nullptr;
  ObjectHandle* h = nullptr;
  // cls is null for a persistent repository and for a path that FindClass does not know. The
  // handle is then made without the roomy layout, and CreateObject has to work from the path.
  Check("Create", NewObjectHandle(p, &h, cls != nullptr && cls->roomy));
  uint32_t detail = 0;
  ObrStatus status = Guarded(
      [&] { return CreateObject(p, r, path, name, h, &detail, cls); });
  if (status != OBR_OK) {
    // The message is copied before FreeHandle runs, so that nothing done while freeing can change
    // the text that is thrown.
    std::string text = LastErrorText();
    FreeHandle(h);
    Throw("Create", status, text);
  }
  // The old object goes only now that the new one exists. Releasing it earlier would leave the
  // wrapper empty, or with a freed handle, when CreateObject fails.
  if (own_ && handle_ != nullptr) ReleaseHandle(handle_);
  handle_ = h;
  own_ = true;
  return 0;
}

int COBRObject::Load(const char* name) {
  Enter("Load");
  Project* p = nullptr;
  Repository* r = nullptr;
  Target("Load", project_, repository_, &p, &r);
  if (name == nullptr) Throw("Load", OBR_ERR_PARAM, "no object name");
  ObjectHandle* h = nullptr;
  // From here until handle_ is set the new handle belongs to this function, so the failure path
  // below must free it before it throws.
  Check("Load", NewHandle(HandleKind::kObject, &h));
  ObrStatus status =
      Guarded([&] { return LoadObject(p, r, name, OBR_LOAD_FOR_READ, h); });
  if (status != OBR_OK) {
    std::string text = LastErrorText();
    FreeHandle(h);
    Throw("Load", status, text);
  }
  // As in Create, the previous object is kept until the load has succeeded.
  if (own_ && handle_ != nullptr) ReleaseHandle(handle_);
  handle_ = h;
  own_ = true;
  return 0;
}

int COBRObject::LoadNext(void*& position) {
  Enter("LoadNext");
  Project* p = nullptr;
  Repository* r = nullptr;
  Target("LoadNext", project_, repository_, &p, &r);
  if (r->transient) {
    Throw("LoadNext", OBR_ERR_STATE,
          "the transient repository does not enumerate its objects");
  }
  // The class comes from the virtual GetClassPath, so a derived wrapper walks the objects of its
  // own class. A null path and a path unknown to the project end in the same error.
  const char* path = GetClassPath();
  const ClassDef* cls = path != nullptr ? FindClass(p, path) : nullptr;
  if (cls == nullptr) {
    Throw("LoadNext", OBR_ERR_PARAM, "the wrapper has no class to walk");
  }
  // The position counts the objects delivered so far, so an abandoned walk
  // leaves nothing to release.
  uint64_t index = reinterpret_cast<uintptr_t>(position);
  ObjectHandle* h = nullptr;
  Check("LoadNext", NewHandle(HandleKind::kObject, &h));
  ObrStatus status = Guarded([&] { return LoadObjectAt(p, r, cls, index, h); });
  // Running past the last object is the normal end and no error. With three objects the calls use
  // index 0, 1 and 2 and return 1; the fourth uses 3, resets position to null and returns 0. The
  // wrapper still holds the third object then.
  if (status == OBR_ERR_NOT_FOUND) {
    FreeHandle(h);
    position = nullptr;
    return 0;
  }
  if (status != OBR_OK) {
    std::string text = LastErrorText();
    FreeHandle(h);
    Throw("LoadNext", status, text);
  }
  if (own_ && handle_ != nullptr) ReleaseHandle(handle_);
  handle_ = h;
  own_ = true;
  // Position moves on only after a successful load. When a load throws, it keeps its value, and
  // the same call can be made again for the same object.
  position = reinterpret_cast<void*>(static_cast<uintptr_t>(index + 1));
  return 1;
}

int COBRObject::Attach(void* handle, bool own) {
  Enter("Attach");
  if (AsObjectHandle(handle) == nullptr) return 0;
  // When the handle is the one already held, only the ownership changes. Releasing it first would
  // free the very object being attached.
  if (handle != handle_) {
    if (own_ && handle_ != nullptr) ReleaseHandle(handle_);
    handle_ = handle;
  }
  // A raw handle does not tell whether another wrapper owns it. A caller that passes own as true
  // must see to it that nobody else releases the handle; the overload below does this for a
  // wrapper.
  own_ = own;
  return 1;
}

int COBRObject::Attach(COBRObject& other, bool own) {
  Enter("Attach");
  // Attaching to itself must be handled apart: the general path would set own_ and then clear it
  // again through other. An empty wrapper never becomes an owner here.
  if (&other == this) {
    own_ = own && handle_ != nullptr;
    return handle_ != nullptr ? 1 : 0;
  }
  void* handle = other.handle_;
  if (AsObjectHandle(handle) == nullptr) return 0;
  // Both wrappers may already share the handle, one owning and one borrowing. Then nothing is
  // released, and with own true the ownership just changes sides.
  if (handle != handle_) {
    if (own_ && handle_ != nullptr) ReleaseHandle(handle_);
    handle_ = handle;
  }
  own_ = own;
  // One owner only: taking ownership takes it from the other wrapper.
  if (own) other.own_ = false;
  return 1;
}

void* COBRObject::Detach() {
  Enter("Detach");
  // The caller gets the bare handle whether it was owned or borrowed, and the result does not say
  // which. If it was owned, releasing it is now up to the caller.
  void* handle = handle_;
  handle_ = nullptr;
  own_ = false;
  return handle;
}

int COBRObject::IsA(const char* classPath) const {
  Enter("IsA");
  ObjectHandle* h = Loaded("IsA", handle_);
  // A null classPath gives 0, while a wrapper without a loaded object has already thrown above.
  return classPath != nullptr && h->cls->path == classPath ? 1 : 0;
}

// The overload picks the item type, and there is no widening: reading a kInt32 item into an
// int64_t throws. A result of 0 can mean either a stored 0 or an item never set.
int COBRObject::GetItem(const char* name, int64_t& value) const {
  Enter("GetItem");
  ItemRef v = Item("GetItem", handle_, name, ItemType::kInt64);
  value = v.set() ? v.i64() : 0;
  return 0;
}

int COBRObject::GetItem(const char* name, int32_t& value) const {
  Enter("GetItem");
  ItemRef v = Item("GetItem", handle_, name, ItemType::kInt32);
  value = v.set() ? v.i32() : 0;
  return 0;
}

int COBRObject::GetItem(const char* name, VARIANT& value) const {
  Enter("GetItem");
  ItemRef v = Item("GetItem", handle_, name, ItemType::kVariant);
  // The copy is made aside, so that value keeps its old content when VariantCopy fails.
  VARIANT copy;
  VariantInit(&copy);
  if (v.set()) {
    HRESULT hr = VariantCopy(&copy, MutableSource(v.variant()));
    if (hr != S_OK) {
      Throw("GetItem", OBR_ERR_MEMORY,
            std::string("cannot copy the VARIANT of item \"") + name + "\"");
    }
  }
  // Copies the structure bit by bit, which hands a BSTR in it to the caller. Clearing copy
  // afterwards would free the caller's string.
  value = copy;
  return 0;
}

int COBRObject::GetItem(const char* name, char*& value) const {
  Enter("GetItem");
  ItemRef v = Item("GetItem", handle_, name, ItemType::kText);
  if (!v.set()) {
    value = nullptr;
    return 0;
  }
  // The copy comes from os::MemStrdup and so must go back through free_string, which calls
  // os::MemFree; delete or free would not match.
  char* copy = os::MemStrdup(v.text());
  if (copy == nullptr) {
    Throw("GetItem", OBR_ERR_MEMORY,
          std::string("no memory for a copy of item \"") + name + "\"");
  }
  value = copy;
  return 0;
}

int COBRObject::GetItemPtr(const char* name, const char*& value) const {
  Enter("GetItemPtr");
  ItemRef v = Item("GetItemPtr", handle_, name, ItemType::kText);
  value = v.set() ? v.text() : nullptr;
  return 0;
}

// Wide texts are read only through this pointer; the class has no GetItem overload that copies
// them.
int COBRObject::GetItemPtr(const char* name, const wchar_t*& value) const {
  Enter("GetItemPtr");
  ItemRef v = Item("GetItemPtr", handle_, name, ItemType::kWideText);
  value = v.set() ? v.wide() : nullptr;
  return 0;
}

int COBRObject::SetItem(const char* name, int64_t value) {
  Enter("SetItem");
  ItemRef v = WritableItem("SetItem", handle_, name, ItemType::kInt64);
  v.SetInt64(value);
  return 0;
}

// A plain literal selects this overload: SetItem(name, 5) asks for a kInt32 item and throws on a
// kInt64 one. Cast the value to int64_t for those.
int COBRObject::SetItem(const char* name, int32_t value) {
  Enter("SetItem");
  ItemRef v = WritableItem("SetItem", handle_, name, ItemType::kInt32);
  v.SetInt32(value);
  return 0;
}

int COBRObject::SetItem(const char* name, const char* value) {
  Enter("SetItem");
  ItemRef v = WritableItem("SetItem", handle_, name, ItemType::kText);
  if (value == nullptr) {
    // Null and the empty string differ: null makes the item unset, while "" goes on to SetText
    // with length 0.
    v.Clear();
    return 0;
  }
  // Looks at one byte more than allowed and no further. If the limit were 100, a result of 101
  // would prove the text too long without a search for its end.
  size_t length = strnlen(value, kMaxItemBytes + 1);
  if (length > kMaxItemBytes) {
    Throw("SetItem", OBR_ERR_PARAM,
          std::string("text for item \"") + name + "\" is too long");
  }
  Run("SetItem", [&] { v.SetText(value, length); });
  return 0;
}

int COBRObject::SetItem(const char* name, const wchar_t* value) {
  Enter("SetItem");
  ItemRef v = WritableItem("SetItem", handle_, name, ItemType::kWideText);
  if (value == nullptr) {
    v.Clear();
    return 0;
  }
  // A wide character takes at least 2 bytes in UTF-16, so half the limit bounds the count. If the
  // limit were 100 bytes, 50 plain characters would fit; with a 32-bit wchar_t, one of them above
  // 0xFFFF makes 51 units, or 102 bytes, and the second test refuses it.
  size_t length = wcsnlen(value, kMaxItemBytes / 2 + 1);
  size_t bad = 0;
  if (length > kMaxItemBytes / 2 ||
      Utf16Units(value, length) * 2 > kMaxItemBytes) {
    Throw("SetItem", OBR_ERR_PARAM,
          std::string("wide text for item \"") + name + "\" is too long");
  }
  if (!ValidWideText(value, length, &bad)) {
    Throw("SetItem", OBR_ERR_PARAM,
          std::string("wide text for item \"") + name +
              "\" holds an invalid character at position " +
              std::to_string(bad));
  }
  Run("SetItem", [&] { v.SetWide(value, length); });
  return 0;
}

int COBRObject::SetItem(const char* name, const VARIANT& value) {
  Enter("SetItem");
  ItemRef v = WritableItem("SetItem", handle_, name, ItemType::kVariant);
  VARTYPE vt = V_VT(&value);
  // Cannot be null at this point, since WritableItem has accepted the same handle. It is needed
  // only for the class path in the message.
  ObjectHandle* h = AsObjectHandle(handle_);
  if (!SupportedVariantType(vt)) {
    Throw("SetItem", OBR_ERR_TYPE,
          "VARIANT type " + std::to_string(vt) + " cannot be stored in item \"" +
              name + "\" of class " + h->cls->path);
  }
  if (vt == VT_BSTR && V_BSTR(&value) != nullptr) {
    BSTR text = V_BSTR(&value);
    // The length comes from the BSTR itself, so zero characters inside it count and are kept.
    // ValidWideText lets them pass, and so does the decoder for a BSTR.
    size_t length = SysStringLen(text);
    size_t bad = 0;
    if (Utf16Units(text, length) * 2 > kMaxItemBytes) {
      Throw("SetItem", OBR_ERR_PARAM,
            std::string("BSTR for item \"") + name + "\" is too long");
    }
    if (!ValidWideText(text, length, &bad)) {
      Throw("SetItem", OBR_ERR_PARAM,
            std::string("BSTR for item \"") + name +
                "\" holds an invalid character at position " +
                std::to_string(bad));
    }
  }
  // The copy is finished before the item changes, so a failed VariantCopy leaves the old value in
  // place.
  OwnedVariant copy;
  if (VariantCopy(&copy.value, MutableSource(value)) != S_OK) {
    Throw("SetItem", OBR_ERR_MEMORY,
          std::string("cannot copy the VARIANT for item \"") + name + "\"");
  }
  v.SetVariant(std::move(copy));
  return 0;
}

int COBRObject::Unload() {
  Enter("Unload");
  // Does not ask for the loaded state as Loaded does, so a handle in another state can be given up
  // too.
  ObjectHandle* h = AsObjectHandle(handle_);
  if (h == nullptr) Throw("Unload", OBR_ERR_STATE, "the wrapper holds no object");
  FreeHandle(h);
  handle_ = nullptr;
  own_ = false;
  return 0;
}

// Does not call Enter itself; the overload below does, so one delete passes the injection site
// once.
int COBRObject::Delete() { return Delete(0); }

int COBRObject::Delete(int flags) {
  (void)flags;  // a delete removes the object whole
  Enter("Delete");
  ObjectHandle* h = AsObjectHandle(handle_);
  if (h == nullptr) Throw("Delete", OBR_ERR_STATE, "the wrapper holds no object");
  // On success the core has freed the handle too, so only the fields are reset below. On failure
  // Check throws first, and handle and ownership stay as they were.
  Check("Delete", Guarded([&] { return DeleteAndFreeHandle(h); }));
  handle_ = nullptr;
  own_ = false;
  return 0;
}

void COBRObject::free_string(char*& text) {
  os::MemFree(text);
  text = nullptr;
}

void ThrowTakeFailure(const ItemSlot& first, void* handle) {
  // Throws the exact cause when there is no object or it is not loaded. The line after it makes
  // sure that this function never returns normally.
  Loaded(first.member, handle);
  Throw(first.member, OBR_ERR_STATE, "the object is not loaded");
}

void ThrowItemFailure(const ItemSlot& slot, void* handle) {
  FailedItem(slot.member, handle, slot.key->name(), slot.type);
  // FailedItem throws whenever the class lacks the item or its type.
  Throw(slot.member, OBR_ERR_STATE, "the item cannot be reached");
}

void ThrowInjected(const char* member) {
  Throw(member, OBR_ERR_INJECTED, "failure injected by a test hook");
}

// Takes the member and item name from the slot, and words the failure just as GetItem does for a
// VARIANT.
void ThrowVariantCopyFailure(const ItemSlot& slot) {
  Throw(slot.member, OBR_ERR_MEMORY,
        std::string("cannot copy the VARIANT of item \"") + slot.key->name() +
            "\"");
}

}  // namespace sefta::repo
