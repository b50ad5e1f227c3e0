// What a find of a resource by id and workstation costs on the library's
// own structures when nothing but the find is done: the id cache's probe,
// the element the entry leads to, and per member of the group one read of
// its workstation at the place its class keeps it and one case-blind
// compare, then the level and the name. No argument checks, no test hooks,
// no failure paths: a measure of how far the structures allow the export
// to go, beside SeftaFindRes on the same collection and the host's map.
// Built against the static library (it reaches the internal layers); not
// run by bench/report (docs/performance.md, "Where the time goes where a
// target is missed").
#include <cstring>

#include "base/ascii_fold.h"
#include "collection/collection.h"
#include "collection/lookup.h"
#include "collection/objects.h"
#include "repository/repository_core.h"
#include "support/workload.h"

namespace sefta_bench {

namespace {

using sefta::collection::ElemObj;
using sefta::collection::IdAnswer;
using sefta::repo::ClassDef;
using sefta::repo::ItemRef;
using sefta::repo::ObjectHandle;
using sefta::repo::ValueSlot;

// Where a resource keeps the three items the find reads.
struct ResourceSlots {
  const ClassDef* cls;
  const ValueSlot* workstation;
  const ValueSlot* level;
  const ValueSlot* name;
};

ResourceSlots SlotsOf(ImpHandle handle) {
  ElemObj* first = nullptr;
  uint32_t slot = 0;
  if (sefta::collection::iFindElementById(handle, 1, &slot, &first) !=
          IdAnswer::kFound ||
      first == nullptr || first->count == 0) {
    std::abort();
  }
  const ClassDef* cls = static_cast<ObjectHandle*>(first->objects[0])->cls;
  auto at = [cls](const sefta::repo::ItemKey& key) {
    return &cls->slots[static_cast<size_t>(cls->IndexOf(key))];
  };
  return {cls, at(sefta::collection::kKeyWorkstation),
          at(sefta::collection::kKeyLevel), at(sefta::collection::kKeyName)};
}

// The find itself: true with the level and the name of the member whose
// workstation is `pattern` (`length` bytes) in any letter case.
inline bool LeanFind(ImpHandle handle, const ResourceSlots& slots, int64_t id,
                     const char* pattern, size_t length, int32_t* level,
                     const char** name) {
  ElemObj* group = nullptr;
  uint32_t slot = 0;
  if (sefta::collection::iFindElementById(handle, id, &slot, &group) !=
      IdAnswer::kFound) {
    return false;
  }
  for (uint16_t i = 0; i < group->count; ++i) {
    auto* h = static_cast<ObjectHandle*>(group->objects[i]);
    unsigned char* values = h->items.Values(*slots.cls);
    ItemRef workstation(values, *slots.workstation);
    if (!workstation.set() || workstation.textSize() != length ||
        !sefta::base::EqualNoCaseSized(workstation.text(), pattern, length)) {
      continue;
    }
    *level = ItemRef(values, *slots.level).i32();
    *name = ItemRef(values, *slots.name).text();
    return true;
  }
  return false;
}

void FindLean(benchmark::State& state, uint32_t n) {
  std::vector<ResourceSpec> specs = Resources(n);
  ImpHandle handle = SeftaImpCreateImpHandle();
  AddResources(handle, specs);
  const ResourceSlots slots = SlotsOf(handle);
  size_t lengths[kGroupSize];
  for (uint32_t i = 0; i < kGroupSize; ++i) {
    lengths[i] = std::strlen(kWorkstations[i]);
  }
  FindKeys keys(n);
  for (auto _ : state) {
    int64_t id = 0;
    uint32_t turn = 0;
    keys.Next(&id, &turn);
    int32_t level = 0;
    const char* name = nullptr;
    if (!LeanFind(handle, slots, id, kWorkstations[turn], lengths[turn],
                  &level, &name) ||
        level != static_cast<int32_t>(turn) + 1) {
      Fail(state, "the lean find did not find the resource");
      break;
    }
    benchmark::DoNotOptimize(name);
  }
  SeftaImpDeleteImpHandle(handle);
  SetOps(state, 1);
}

}  // namespace

void RegisterBenchmarks() {
  for (int64_t n : RunSizes().counts) {
    uint32_t count = static_cast<uint32_t>(n);
    Register("find_resource_by_id", "sefta", n,
             [count](benchmark::State& s) { FindResourceSefta(s, count); })
        ->UseRealTime();
    Register("find_resource_by_id", "lean", n,
             [count](benchmark::State& s) { FindLean(s, count); })
        ->UseRealTime();
    Register("find_resource_by_id", "baseline", n,
             [count](benchmark::State& s) { FindResourceBaseline(s, count); })
        ->UseRealTime();
  }
}

}  // namespace sefta_bench
