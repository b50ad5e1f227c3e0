#include "query/diff.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "base/ascii_fold.h"
#include "frame/log.h"
#include "query/object_view.h"
#include "repository/item_value.h"
#include "sefta/sefta.h"

namespace sefta::query {
namespace {

// The order of the kinds of object in the reports.
int KindRank(int what) {
  switch (what) {
    case SEFTA_VIEW_PROPERTY:
      return 0;
    case SEFTA_VIEW_RESOURCE:
      return 1;
    case SEFTA_VIEW_BUFFER:
      return 2;
    default:
      return 3;
  }
}

// A text of an identity: unset sorts before every set text, the empty one
// included, and a set text compares by its bytes with ASCII letters folded.
struct FoldedText {
  bool set = false;
  std::string folded;

  static FoldedText Of(const char* text) {
    FoldedText key;
    if (text == nullptr) return key;
    key.set = true;
    key.folded = text;
    for (char& c : key.folded) {
      c = static_cast<char>(base::LowerByte(static_cast<unsigned char>(c)));
    }
    return key;
  }
  auto Tie() const { return std::tie(set, folded); }
};

// One object of a collection as the comparison keeps it: its view (whose
// texts point into the collection), its own copy of a property's value,
// and its identity.
struct Object {
  SeftaObjectView view{};
  VARIANT value;
  int rank = 0;
  FoldedText name;
  FoldedText workstation;  // resources only
  uint32_t occurrence = 0;
  uint32_t place = 0;  // among the collection's objects, in walk order

  Object() { VariantInit(&value); }
  ~Object() { VariantClear(&value); }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  Object(Object&& other) noexcept
      : view(other.view),
        value(other.value),
        rank(other.rank),
        name(std::move(other.name)),
        workstation(std::move(other.workstation)),
        occurrence(other.occurrence),
        place(other.place) {
    VariantInit(&other.value);
  }
  Object& operator=(Object&& other) noexcept {
    if (this != &other) {
      VariantClear(&value);
      view = other.view;
      value = other.value;
      VariantInit(&other.value);
      rank = other.rank;
      name = std::move(other.name);
      workstation = std::move(other.workstation);
      occurrence = other.occurrence;
      place = other.place;
    }
    return *this;
  }

  // The identity without the occurrence.
  bool SameIdentity(const Object& other) const {
    return rank == other.rank && name.Tie() == other.name.Tie() &&
           workstation.Tie() == other.workstation.Tie();
  }
  bool IdentityBefore(const Object& other) const {
    return std::tie(rank, name.set, name.folded, workstation.set,
                    workstation.folded, occurrence) <
           std::tie(other.rank, other.name.set, other.name.folded,
                    other.workstation.set, other.workstation.folded,
                    other.occurrence);
  }
};

struct Reading {
  std::vector<Object> objects;
  bool outOfMemory = false;
};

int Keep(void* context, const SeftaObjectView* view) {
  auto* reading = static_cast<Reading*>(context);
  try {
    Object object;
    object.view = *view;
    if (view->value != nullptr) {
      // Windows' VariantCopy takes its source unconst; it does not change it.
      if (VariantCopy(&object.value, const_cast<VARIANT*>(view->value)) !=
          S_OK) {
        reading->outOfMemory = true;
        return 1;
      }
      object.view.value = nullptr;  // the copy's place is known at the end
    }
    object.rank = KindRank(view->what);
    if (view->what == SEFTA_VIEW_PROPERTY ||
        view->what == SEFTA_VIEW_RESOURCE) {
      object.name = FoldedText::Of(view->name);
    }
    if (view->what == SEFTA_VIEW_RESOURCE) {
      object.workstation = FoldedText::Of(view->workstation);
    }
    object.place = static_cast<uint32_t>(reading->objects.size());
    reading->objects.push_back(std::move(object));
  } catch (const std::bad_alloc&) {
    reading->outOfMemory = true;
    return 1;
  }
  return 0;
}

// Reads every object of the collection, sorted by identity, each with its
// occurrence among those of its identity in walk order.
SeftaStatus ReadSorted(ImpHandle handle, std::vector<Object>& objects) {
  Reading reading;
  const SeftaStatus status = iSefForEachObject(handle, Keep, &reading);
  if (status != SEFTA_OK) return status;
  if (reading.outOfMemory) {
    SEFTA_FAIL("SeftaDiffCollections MEMORY ALLOCATION FAIL");
    return SEFTA_CANNOT;
  }
  objects = std::move(reading.objects);
  // Walk order first within one identity, so that the occurrences count in
  // it; the occurrence then completes the key.
  std::sort(objects.begin(), objects.end(),
            [](const Object& a, const Object& b) {
              if (!a.SameIdentity(b)) return a.IdentityBefore(b);
              return a.place < b.place;
            });
  for (size_t i = 1; i < objects.size(); ++i) {
    if (objects[i].SameIdentity(objects[i - 1])) {
      objects[i].occurrence = objects[i - 1].occurrence + 1;
    }
  }
  for (Object& object : objects) {
    if (object.view.what == SEFTA_VIEW_PROPERTY) {
      object.view.value = &object.value;
    }
  }
  return SEFTA_OK;
}

// Payload bytes of a value type: those of a fixed-size type; for a type
// the library does not store, everything after the type and its reserved
// words.
size_t PayloadBytes(VARTYPE type) {
  const int size = repo::VariantPayloadSize(type);
  return size >= 0 ? static_cast<size_t>(size)
                   : sizeof(VARIANT) - offsetof(VARIANT, llVal);
}

bool SameNarrow(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

// An unset category reads as the empty text.
bool SameCategory(const wchar_t* a, const wchar_t* b) {
  return std::wcscmp(a == nullptr ? L"" : a, b == nullptr ? L"" : b) == 0;
}

uint32_t ChangedItems(const SeftaObjectView& a, const SeftaObjectView& b) {
  uint32_t items = 0;
  switch (a.what) {
    case SEFTA_VIEW_PROPERTY:
      if (!SameNarrow(a.name, b.name)) items |= SEFTA_DIFF_ITEM_NAME;
      if (a.id != b.id) items |= SEFTA_DIFF_ITEM_ID;
      if (!iSameVariant(*a.value, *b.value)) items |= SEFTA_DIFF_ITEM_VALUE;
      if (a.flags != b.flags) items |= SEFTA_DIFF_ITEM_FLAGS;
      if (!SameCategory(a.category, b.category)) {
        items |= SEFTA_DIFF_ITEM_CATEGORY;
      }
      break;
    case SEFTA_VIEW_RESOURCE:
      if (!SameNarrow(a.name, b.name)) items |= SEFTA_DIFF_ITEM_NAME;
      if (a.id != b.id) items |= SEFTA_DIFF_ITEM_ID;
      if (a.level != b.level) items |= SEFTA_DIFF_ITEM_LEVEL;
      if (!SameNarrow(a.workstation, b.workstation)) {
        items |= SEFTA_DIFF_ITEM_WORKSTATION;
      }
      if (!SameNarrow(a.folder, b.folder)) items |= SEFTA_DIFF_ITEM_FOLDER;
      break;
    case SEFTA_VIEW_BUFFER:
      if (a.size != b.size ||
          (a.size != 0 && std::memcmp(a.data, b.data, a.size) != 0)) {
        items |= SEFTA_DIFF_ITEM_DATA;
      }
      break;
    default:
      break;
  }
  return items;
}

}  // namespace

bool iSameVariant(const VARIANT& a, const VARIANT& b) {
  if (V_VT(&a) != V_VT(&b)) return false;
  if (V_VT(&a) == VT_BSTR) {
    const unsigned int size = SysStringLen(V_BSTR(&a));
    if (size != SysStringLen(V_BSTR(&b))) return false;
    return size == 0 ||
           std::wmemcmp(V_BSTR(&a), V_BSTR(&b), size) == 0;
  }
  return std::memcmp(&a.llVal, &b.llVal, PayloadBytes(V_VT(&a))) == 0;
}

SeftaStatus iSefDiffCollections(ImpHandle before, ImpHandle after,
                                SeftaDiffVisitor visit, void* context,
                                uint32_t* differences) {
  if (before == nullptr || after == nullptr ||
      (visit == nullptr && differences == nullptr)) {
    SEFTA_FAIL("SeftaDiffCollections Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  std::vector<Object> old, now;
  std::vector<SeftaDiffEntry> entries;
  try {
    SeftaStatus status = ReadSorted(before, old);
    if (status == SEFTA_OK) status = ReadSorted(after, now);
    if (status != SEFTA_OK) return status;
    size_t i = 0, j = 0;
    while (i < old.size() || j < now.size()) {
      SeftaDiffEntry entry{};
      if (j == now.size() ||
          (i < old.size() && old[i].IdentityBefore(now[j]))) {
        entry.change = SEFTA_DIFF_REMOVED;
        entry.before = &old[i].view;
        entry.what = old[i].view.what;
        entry.occurrence = old[i++].occurrence;
      } else if (i == old.size() || now[j].IdentityBefore(old[i])) {
        entry.change = SEFTA_DIFF_ADDED;
        entry.after = &now[j].view;
        entry.what = now[j].view.what;
        entry.occurrence = now[j++].occurrence;
      } else {
        entry.items = ChangedItems(old[i].view, now[j].view);
        entry.change = SEFTA_DIFF_CHANGED;
        entry.before = &old[i].view;
        entry.after = &now[j].view;
        entry.what = old[i].view.what;
        entry.occurrence = old[i].occurrence;
        ++i;
        ++j;
        if (entry.items == 0) continue;
      }
      entries.push_back(entry);
    }
  } catch (const std::bad_alloc&) {
    SEFTA_FAIL("SeftaDiffCollections MEMORY ALLOCATION FAIL");
    return SEFTA_CANNOT;
  }
  if (differences != nullptr) {
    *differences = static_cast<uint32_t>(entries.size());
  }
  if (visit == nullptr) return SEFTA_OK;
  for (const SeftaDiffEntry& entry : entries) {
    if (visit(context, &entry) != 0) break;
  }
  return SEFTA_OK;
}

}  // namespace sefta::query
