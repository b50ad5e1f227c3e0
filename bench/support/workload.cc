#include "support/workload.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <utility>

namespace sefta_bench {

namespace {

Sizes g_sizes{{100, 10000, 1000000}, {100, 10000}, 10000, 100000, 100, 50000};

}  // namespace

const Sizes& RunSizes() { return g_sizes; }

void SetQuick(bool quick) {
  if (quick) g_sizes = Sizes{{100, 1000}, {100}, 1000, 1000, 100, 500};
}

benchmark::internal::Benchmark* Register(
    const std::string& measure, const std::string& side, int64_t n,
    std::function<void(benchmark::State&)> fn) {
  std::string name = measure + "/" + side + "/" + std::to_string(n);
  return benchmark::RegisterBenchmark(
      name.c_str(), [fn](benchmark::State& state) { fn(state); });
}

void SetOps(benchmark::State& state, int64_t ops) {
  state.counters["ops"] = static_cast<double>(ops);
}

namespace {
bool g_failed = false;
}  // namespace

void Fail(benchmark::State& state, const char* message) {
  g_failed = true;
  state.SkipWithError(message);
}

bool AnyFailed() { return g_failed; }

std::string PropertyName(uint32_t i) {
  char text[32];
  std::snprintf(text, sizeof text, "user.setting.%07u", i);
  return text;
}

Values::Values(uint32_t n) : values_(n) {
  for (uint32_t i = 0; i < n; ++i) {
    VARIANT& v = values_[i];
    VariantInit(&v);
    switch (i % 4) {
      case 0:
        V_VT(&v) = VT_I4;
        V_I4(&v) = static_cast<int32_t>(i);
        break;
      case 1:
        V_VT(&v) = VT_R8;
        V_R8(&v) = i * 0.5;
        break;
      case 2: {
        wchar_t text[32];
        std::swprintf(text, 32, L"text value %u", i);
        V_VT(&v) = VT_BSTR;
        V_BSTR(&v) = SysAllocString(text);
        break;
      }
      default:
        V_VT(&v) = VT_BOOL;
        V_BOOL(&v) = (i & 4) != 0 ? VARIANT_TRUE : VARIANT_FALSE;
        break;
    }
  }
}

Values::~Values() {
  for (VARIANT& v : values_) VariantClear(&v);
}

Properties::Properties(uint32_t n) : values(n) {
  names.reserve(n);
  for (uint32_t i = 0; i < n; ++i) names.push_back(PropertyName(i));
}

std::vector<ResourceSpec> Resources(uint32_t n) {
  std::vector<ResourceSpec> specs;
  specs.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t group = i / kGroupSize;
    uint32_t member = i % kGroupSize;
    char name[32];
    char workstation[32];
    char folder[48];
    std::snprintf(name, sizeof name, "printer.%07u", group);
    std::snprintf(workstation, sizeof workstation, "station-%u", member);
    std::snprintf(folder, sizeof folder, "/srv/share/%07u/%u", group, member);
    specs.push_back({name, workstation, folder, int64_t{group} + 1,
                     static_cast<int32_t>(member + 1)});
  }
  return specs;
}

std::vector<uint32_t> Shuffled(uint32_t n, uint32_t seed) {
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  std::mt19937 random(seed);
  std::shuffle(order.begin(), order.end(), random);
  return order;
}

void Check(SeftaStatus status, const char* what) {
  if (status == SEFTA_OK) return;
  std::fprintf(stderr, "%s failed with status %d\n", what, int{status});
  std::exit(1);
}

void AddProperties(ImpHandle handle, Properties& properties) {
  for (uint32_t i = 0; i < properties.values.size(); ++i) {
    Check(SeftaAddProperty(handle, i, properties.names[i].c_str(),
                           properties.values.at(i), kPropertyFlags),
          "SeftaAddProperty");
  }
}

void AddResources(ImpHandle handle, const std::vector<ResourceSpec>& specs) {
  for (const ResourceSpec& r : specs) {
    Check(SeftaAddResEx(handle, r.id, r.name.c_str(), r.workstation.c_str(),
                        r.folder.c_str(), static_cast<uint32_t>(r.level),
                        kResourceFlags),
          "SeftaAddResEx");
  }
}

ImpHandle MixedCollection(uint32_t n) {
  ImpHandle handle = SeftaImpCreateImpHandle();
  if (handle == nullptr) Check(SEFTA_CANNOT, "SeftaImpCreateImpHandle");
  uint32_t propertyCount = n / 2;
  Properties properties(propertyCount);
  for (uint32_t i = 0; i < propertyCount; ++i) {
    const wchar_t* category = i % 2 == 0 ? L"Display" : nullptr;
    Check(SeftaAddPropertyEx1(handle, i, properties.names[i].c_str(),
                              properties.values.at(i), kPropertyFlags,
                              category),
          "SeftaAddPropertyEx1");
  }
  AddResources(handle, Resources(n - propertyCount));
  return handle;
}

PropertyRecord::PropertyRecord(const char* name, const VARIANT& value,
                               int64_t id, int32_t flags)
    : name(name), id(id), flags(flags) {
  VariantInit(&this->value);
  VariantCopy(&this->value, const_cast<VARIANT*>(&value));
}

PropertyRecord::~PropertyRecord() { VariantClear(&value); }

bool BaselineAddProperty(PropertyMap& map, int64_t id, const char* name,
                         const VARIANT& value, int32_t flags) {
  return map.try_emplace(std::string(name), name, value, id, flags).second;
}

void BaselineAddProperties(PropertyMap& map, Properties& properties) {
  for (uint32_t i = 0; i < properties.values.size(); ++i) {
    BaselineAddProperty(map, i, properties.names[i].c_str(),
                        *properties.values.at(i),
                        static_cast<int32_t>(kPropertyFlags));
  }
}

void BaselineAddResource(ResourceMap& map, const ResourceSpec& spec) {
  auto found = map.find(std::string_view(spec.name));
  if (found == map.end()) {
    found = map.try_emplace(spec.name).first;
  }
  found->second.push_back(
      {spec.name, spec.workstation, spec.folder, spec.id, spec.level});
}

void BaselineAddResource(ResourceIdMap& map, const ResourceSpec& spec) {
  map[spec.id].push_back(
      {spec.name, spec.workstation, spec.folder, spec.id, spec.level});
}

}  // namespace sefta_bench
