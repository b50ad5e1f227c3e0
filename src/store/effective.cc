#include "store/effective.h"

#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "collection/collection.h"
#include "collection/objects.h"
#include "frame/log.h"
#include "repository/cobr_object.h"
#include "serial/append.h"
#include "store/record_name.h"
#include "store/records.h"

namespace sefta::store {
namespace {

constexpr uint32_t kModeMask = 0xF;
constexpr uint32_t kModeMerge = 1;
constexpr uint32_t kModeOverride = 3;
constexpr uint32_t kModeMergeAlt = 7;

// One object of the destination as the build follows it: its source, and
// for a resource the items that a later add may change in place.
struct Tracked {
  EffectiveSource source;
  bool resource = false;
  int32_t level = 0;
  bool hasWorkstation = false;
  std::string workstation;
};

using TrackedObjects = std::unordered_map<void*, Tracked>;

// The handles of a layer that the destination stored, and whether the
// expansion offered anything at all. A handle that could not be noted for
// want of memory leaves the sources unknown (lostTrack).
class StoredHandles final : public serial::AppendObserver {
 public:
  void Offered(void* handle, bool stored) noexcept override {
    offeredAny_ = true;
    if (!stored) return;
    try {
      stored_.insert(handle);
    } catch (const std::bad_alloc&) {
      lostTrack_ = true;
    }
  }
  bool Holds(void* handle) const { return stored_.count(handle) != 0; }
  bool offeredAny() const { return offeredAny_; }
  bool lostTrack() const { return lostTrack_; }

 private:
  std::unordered_set<void*> stored_;
  bool offeredAny_ = false;
  bool lostTrack_ = false;
};

// The loaded layers, deleted whatever way the build ends.
class LoadedLayers {
 public:
  explicit LoadedLayers(uint32_t count) : handles_(count, nullptr) {}
  ~LoadedLayers() {
    for (ImpHandle handle : handles_) Release(handle);
  }
  LoadedLayers(const LoadedLayers&) = delete;
  LoadedLayers& operator=(const LoadedLayers&) = delete;

  ImpHandle& operator[](uint32_t layer) { return handles_[layer]; }
  void Drop(uint32_t layer) {
    Release(handles_[layer]);
    handles_[layer] = nullptr;
  }

 private:
  static void Release(ImpHandle handle) {
    if (handle != nullptr) collection::iSeftaDeleteImp(handle);
  }
  std::vector<ImpHandle> handles_;
};

// Calls visit(place, element) for every element of the collection, `place`
// counted as SeftaForEachObject counts it.
template <class Visit>
void ForEachElement(ImpHandle collection, Visit visit) {
  uint32_t place = 0;
  uint32_t slot = collection::PtrVector::kBeforeFirst;
  while (auto* element = static_cast<collection::ElemObj*>(
             collection->elements.Next(slot))) {
    visit(place++, *element);
  }
}

// Calls visit(handle) for every object of the collection's own elements.
template <class Visit>
void ForEachObjectHandle(ImpHandle collection, Visit visit) {
  ForEachElement(collection, [&](uint32_t, collection::ElemObj& element) {
    if (element.kind != collection::kElemObjects || element.objects == nullptr)
      return;
    for (uint16_t member = 0; member < element.count; ++member) {
      if (element.objects[member] != nullptr) visit(element.objects[member]);
    }
  });
}

// Reads whether the object is a resource and, for one, its Level and
// Workstation. Throws COBRError.
void ReadChangeable(void* handle, Tracked& tracked) {
  repo::COBRObject object;
  object.Attach(handle, false);
  tracked.resource = object.IsA(collection::kResourceClass) == 1;
  if (!tracked.resource) return;
  object.GetItem(collection::kItemLevel, tracked.level);
  const char* workstation = nullptr;
  object.GetItemPtr(collection::kItemWorkstation, workstation);
  tracked.hasWorkstation = workstation != nullptr;
  tracked.workstation = workstation != nullptr ? workstation : "";
}

// The destination's objects as they stand before a layer: their sources so
// far and, where the layer's adds may change an object in place, its items.
TrackedObjects Before(ImpHandle destination, const TrackedObjects& tracked,
                      bool changesInPlace) {
  TrackedObjects before;
  ForEachObjectHandle(destination, [&](void* handle) {
    auto known = tracked.find(handle);
    Tracked entry = known != tracked.end() ? known->second : Tracked{};
    if (changesInPlace) ReadChangeable(handle, entry);
    before.emplace(handle, std::move(entry));
  });
  return before;
}

// The destination's objects after layer `layer`: the objects it stored are
// the layer's; every other one was there before and keeps its source,
// except for an item that the layer's adds changed.
TrackedObjects After(ImpHandle destination, const TrackedObjects& before,
                     const StoredHandles& stored, uint32_t layer,
                     bool changesInPlace) {
  TrackedObjects after;
  ForEachObjectHandle(destination, [&](void* handle) {
    Tracked entry;
    if (stored.Holds(handle)) {
      entry.source = EffectiveSource{layer, layer, layer};
    } else if (auto old = before.find(handle); old != before.end()) {
      entry = old->second;
      if (changesInPlace && entry.resource) {
        Tracked now;
        ReadChangeable(handle, now);
        if (now.level != entry.level) entry.source.levelLayer = layer;
        if (now.hasWorkstation != entry.hasWorkstation ||
            now.workstation != entry.workstation) {
          entry.source.workstationLayer = layer;
        }
      }
    }
    after.emplace(handle, std::move(entry));
  });
  return after;
}

void FillSources(ImpHandle destination, const TrackedObjects& tracked,
                 EffectiveSources& sources) {
  auto& elements = sources.elements();
  elements.clear();
  ForEachElement(destination, [&](uint32_t, collection::ElemObj& element) {
    std::vector<EffectiveSource>& members = elements.emplace_back();
    if (element.kind != collection::kElemObjects || element.objects == nullptr)
      return;
    for (uint16_t member = 0; member < element.count; ++member) {
      auto found = tracked.find(element.objects[member]);
      members.push_back(found != tracked.end() ? found->second.source
                                               : EffectiveSource{});
    }
  });
}

std::string LayerName(const SeftaLayer& layer) {
  char name[kRecordNameSize];
  iSefRecordName(layer.kind, layer.id, name);
  return name;
}

// Loads every layer; a missing record is skipped (status 8). 0, or the
// status of the first record that does not load.
SeftaStatus LoadLayers(DbHandle db, SeftaLayer* layers, uint32_t count,
                       LoadedLayers& loaded) {
  for (uint32_t i = 0; i < count; ++i) {
    ImpHandle handle = nullptr;
    const SeftaStatus status =
        iSefTryLoadImpById(db, &handle, layers[i].kind, layers[i].id);
    if (status == SEFTA_NOT_FOUND) {
      layers[i].status = SEFTA_NOT_FOUND;
      continue;
    }
    if (status != SEFTA_OK) {
      layers[i].status = status;
      SEFTA_FAIL("SeftaBuildEffective layer %u %s does not load <%d>",
                 static_cast<unsigned>(i), LayerName(layers[i]).c_str(),
                 static_cast<int>(status));
      return status;
    }
    loaded[i] = handle;
  }
  return SEFTA_OK;
}

// Applies the loaded layers in order. 0, or the status that ended the
// build at a layer.
SeftaStatus ApplyLayers(ImpHandle destination, SeftaLayer* layers,
                        uint32_t count, uint32_t flags, LoadedLayers& loaded,
                        TrackedObjects& tracked) {
  const uint32_t mode = flags & kModeMask;
  // Only an override and a merge change an object of an earlier layer in
  // place; every other mode stores, joins, replaces or drops whole objects.
  const bool changesInPlace =
      mode == kModeOverride || mode == kModeMerge || mode == kModeMergeAlt;
  for (uint32_t i = 0; i < count; ++i) {
    if (loaded[i] == nullptr) continue;
    const TrackedObjects before = Before(destination, tracked, changesInPlace);
    StoredHandles stored;
    SeftaStatus status =
        serial::iSeftaAppendImp(loaded[i], destination, flags, 0, &stored);
    loaded.Drop(i);
    // An empty record, or one whose buffers hold nothing, has nothing to
    // apply; the same answer after objects were offered is a failure.
    if (status == SEFTA_CANNOT && !stored.offeredAny()) status = SEFTA_OK;
    if (status == SEFTA_OK && stored.lostTrack()) {
      SEFTA_FAIL("SeftaBuildEffective MEMORY ALLOCATION FAIL");
      status = SEFTA_CANNOT;
    }
    layers[i].status = status;
    if (status != SEFTA_OK) {
      SEFTA_FAIL("SeftaBuildEffective layer %u %s ends the build <%d>",
                 static_cast<unsigned>(i), LayerName(layers[i]).c_str(),
                 static_cast<int>(status));
      return status;
    }
    tracked = After(destination, before, stored, i, changesInPlace);
  }
  return SEFTA_OK;
}

}  // namespace

EffectiveSource EffectiveSources::At(uint32_t element, uint32_t member) const {
  if (element >= elements_.size() || member >= elements_[element].size())
    return EffectiveSource{};
  return elements_[element][member];
}

SeftaStatus iSefBuildEffective(DbHandle db, ImpHandle destination,
                               SeftaLayer* layers, uint32_t count,
                               uint32_t flags, EffectiveSources* sources) {
  if (db == nullptr || destination == nullptr ||
      (layers == nullptr && count > 0)) {
    SEFTA_FAIL("SeftaBuildEffective Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (!CheckRecordKind(layers[i].kind, "SeftaBuildEffective"))
      return SEFTA_INVALID_PARAMETER;
  }
  for (uint32_t i = 0; i < count; ++i) layers[i].status = SEFTA_CANNOT;
  try {
    LoadedLayers loaded(count);
    SeftaStatus status = LoadLayers(db, layers, count, loaded);
    if (status != SEFTA_OK) return status;
    TrackedObjects tracked;
    status = ApplyLayers(destination, layers, count, flags, loaded, tracked);
    if (status != SEFTA_OK) return status;
    if (sources != nullptr) FillSources(destination, tracked, *sources);
    return SEFTA_OK;
  } catch (repo::COBRError& error) {
    SEFTA_FAIL("SeftaBuildEffective OBR Error %s", error.PrintError());
    return SEFTA_REPOSITORY_FAILURE;
  } catch (const std::bad_alloc&) {
    SEFTA_FAIL("SeftaBuildEffective MEMORY ALLOCATION FAIL");
    return SEFTA_CANNOT;
  }
}

}  // namespace sefta::store
