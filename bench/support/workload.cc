/*
 * Generates the content that the benchmarks add and find, and holds the run's sizes, the failure
 * flag, the hash-map baselines and the two find loops. Names, values and resources are computed
 * from an index and the mix alone, so the library's collection, the baseline maps and the messages
 * can be built separately and still agree. Setup calls go through Check, which ends the process at
 * once; a failure inside a timed loop goes through Fail, whose flag main reads with AnyFailed for
 * the exit status.
 */
#include "support/workload.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>

namespace sefta_bench {

namespace {

// In the order of the fields of Sizes: counts, scanCounts, serializeCount, memoryCount,
// storeCount, batchCount. SetQuick must list them in the same order.
Sizes g_sizes{{100, 10000, 1000000}, {100, 10000}, 10000, 100000, 100, 50000};

}  // namespace

const Sizes& RunSizes() { return g_sizes; }

// Main calls this before RegisterBenchmarks, so that sizes read during registration are already
// the chosen ones. Passing false changes nothing; it does not bring the full sizes back.
void SetQuick(bool quick) {
  if (quick) g_sizes = Sizes{{100, 1000}, {100}, 1000, 1000, 100, 500};
}

benchmark::internal::Benchmark* Register(
    const std::string& measure, const std::string& side, int64_t n,
    std::function<void(benchmark::State&)> fn) {
  std::string name = measure + "/" + side + "/" + std::to_string(n);
  // The lambda holds its own copy of fn, because the benchmark runs long after Register has
  // returned.
  return benchmark::RegisterBenchmark(
      name.c_str(), [fn](benchmark::State& state) { fn(state); });
}

void SetOps(benchmark::State& state, int64_t ops) {
  state.counters["ops"] = static_cast<double>(ops);
}

namespace {
bool g_failed = false;
}  // namespace

// SkipWithError does not leave the caller's loop, so the caller has to break after this.
void Fail(benchmark::State& state, const char* message) {
  g_failed = true;
  state.SkipWithError(message);
}

bool AnyFailed() { return g_failed; }

namespace {

// A fixed pseudo-random number for `i` and `salt`: the lengths and letters
// of the text-heavy mix, the same in every run and on both sides.
uint32_t Spread(uint32_t i, uint32_t salt) {
  // The index fills the upper 32 bits and the salt the lower ones, so no two pairs start from the
  // same number. Changing a constant here changes every generated text.
  uint64_t x = (uint64_t{i} << 32 | salt) + 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return static_cast<uint32_t>(x ^ (x >> 31));
}

// A length from `low` to `high`, both included.
size_t LengthFor(uint32_t i, uint32_t salt, size_t low, size_t high) {
  // The + 1 makes `high` reachable: for 10 to 60 the remainder is 0 to 50. `high` must not be
  // below `low`.
  return low + Spread(i, salt) % (high - low + 1);
}

// `stem`, then lower-case letters up to `length` characters (the stem alone
// when it is as long already).
std::string Padded(std::string stem, size_t length, uint32_t i, uint32_t salt) {
  // Each letter uses the next salt. The callers' salts for letters (100, 200, 300, 400) are 100
  // apart and no text needs more than 58 letters, so the ranges do not overlap; the small salts
  // are for lengths and positions.
  for (uint32_t k = 0; stem.size() < length; ++k) {
    stem.push_back(static_cast<char>('a' + Spread(i, salt + k) % 26));
  }
  return stem;
}

// Words to cut the texts of the text-heavy values from.
constexpr const char kProse[] =
    "the printer on the third floor keeps its queue for the night shift; "
    "settings of the reporting tool follow the user from desk to desk and "
    "back again";

std::wstring TextValue(uint32_t i) {
  size_t length = LengthFor(i, 7, 10, 60);
  // The - 1 leaves out the terminating null. Since start is less than the prose length minus
  // `length`, the cut ends inside the prose, which must stay longer than the 60 characters a text
  // can have.
  size_t start = Spread(i, 8) % (sizeof kProse - 1 - length);
  return std::wstring(kProse + start, kProse + start + length);
}

}  // namespace

std::string PropertyName(uint32_t i, Mix mix) {
  char text[32];
  if (mix == Mix::kText) {
    std::snprintf(text, sizeof text, "s%u.", i);
    // The number at the front keeps the names distinct whatever letters follow.
    return Padded(text, LengthFor(i, 1, 8, 40), i, 100);
  }
  std::snprintf(text, sizeof text, "user.setting.%07u", i);
  return text;
}

// The type tag set for each value is what VariantClear later goes by, so it must match the member
// that is filled. The strings are copied by SysAllocString, which lets the local buffers go.
Values::Values(uint32_t n, Mix mix) : values_(n) {
  for (uint32_t i = 0; i < n; ++i) {
    VARIANT& v = values_[i];
    VariantInit(&v);
    if (mix == Mix::kText) {
      if (i % 2 == 0) {
        V_VT(&v) = VT_BSTR;
        V_BSTR(&v) = SysAllocString(TextValue(i).c_str());
        continue;
      }
      // Only odd indexes get here, so i / 2 counts them: 1 is an integer, 3 a double, 5 a boolean,
      // 7 an integer again.
      switch (i / 2 % 3) {
        case 0:
          V_VT(&v) = VT_I4;
          V_I4(&v) = static_cast<int32_t>(i);
          break;
        case 1:
          V_VT(&v) = VT_R8;
          V_R8(&v) = i * 0.5;
          break;
        default:
          V_VT(&v) = VT_BOOL;
          V_BOOL(&v) = (i & 4) != 0 ? VARIANT_TRUE : VARIANT_FALSE;
          break;
      }
      continue;
    }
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
        // Here i is 3, 7, 11, 15 and so on, and bit 2 makes the values alternate: false, true,
        // false, true.
        V_BOOL(&v) = (i & 4) != 0 ? VARIANT_TRUE : VARIANT_FALSE;
        break;
    }
  }
}

Values::~Values() {
  // Frees the BSTRs, so pointers from at() end with this object.
  for (VARIANT& v : values_) VariantClear(&v);
}

Properties::Properties(uint32_t n, Mix mix) : values(n, mix) {
  names.reserve(n);
  for (uint32_t i = 0; i < n; ++i) names.push_back(PropertyName(i, mix));
}

// Index 7 is member 1 of group 2: "printer.0000002", "station-1", "/srv/share/0000002/1", id 3,
// level 2. Ids and levels start at 1, and the last group is short when n is not a multiple of
// three.
std::vector<ResourceSpec> Resources(uint32_t n, Mix mix) {
  std::vector<ResourceSpec> specs;
  specs.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t group = i / kGroupSize;
    uint32_t member = i % kGroupSize;
    char name[32];
    char workstation[32];
    char folder[48];
    if (mix == Mix::kText) {
      std::snprintf(name, sizeof name, "r%u.", group);
      std::snprintf(workstation, sizeof workstation, "-%u", member);
      std::snprintf(folder, sizeof folder, "/srv/share/%u/", group);
      // Drawn from the group, so its members share a host and differ in the suffix; the path below
      // is drawn from i and differs by member. The two-character suffixes bring 10 to 18 up to 12
      // to 20, and 18 to 58 up to 20 to 60.
      std::string host =
          Padded("host-", LengthFor(group, 3, 10, 18), group, 200);
      std::string path =
          Padded(folder, LengthFor(i, 4, 18, 58), i, 300);
      // The name is also drawn from the group, since equal names are what joins the members.
      specs.push_back({Padded(name, LengthFor(group, 2, 8, 40), group, 400),
                       host + workstation,
                       path + "/" + std::to_string(member),
                       int64_t{group} + 1, static_cast<int32_t>(member + 1)});
      continue;
    }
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
  // The generator's numbers are fixed by the standard, but how std::shuffle uses them is not, so
  // the order repeats only with the same standard library.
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

const wchar_t* PropertyCategory(uint32_t i) {
  return i % 2 == 0 ? L"Display" : nullptr;
}

ImpHandle MixedCollection(uint32_t n, Mix mix) {
  ImpHandle handle = SeftaImpCreateImpHandle();
  // A null handle carries no status, so one is supplied to make Check end the program.
  if (handle == nullptr) Check(SEFTA_CANNOT, "SeftaImpCreateImpHandle");
  uint32_t propertyCount = n / 2;
  Properties properties(propertyCount, mix);
  for (uint32_t i = 0; i < propertyCount; ++i) {
    Check(SeftaAddPropertyEx1(handle, i, properties.names[i].c_str(),
                              properties.values.at(i), kPropertyFlags,
                              PropertyCategory(i)),
          "SeftaAddPropertyEx1");
  }
  AddResources(handle, Resources(n - propertyCount, mix));
  return handle;
}

PropertyRecord::PropertyRecord(const char* name, const VARIANT& value,
                               int64_t id, int32_t flags)
    : name(name), id(id), flags(flags) {
  // VariantCopy clears its destination first, so the value must be a valid empty VARIANT by then.
  // The copy has its own BSTR, which the destructor frees.
  VariantInit(&this->value);
  VariantCopy(&this->value, const_cast<VARIANT*>(&value));
}

PropertyRecord::~PropertyRecord() { VariantClear(&value); }

bool BaselineAddProperty(PropertyMap& map, int64_t id, const char* name,
                         const VARIANT& value, int32_t flags) {
  // Builds the record in place, as it cannot be copied, and only when the name is new; an existing
  // record stays unchanged.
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
  // Members keep the order in which they were added.
  found->second.push_back(
      {spec.name, spec.workstation, spec.folder, spec.id, spec.level});
}

void BaselineAddResource(ResourceIdMap& map, const ResourceSpec& spec) {
  // The first member of an id creates the group. Appending keeps station-0, station-1 and
  // station-2 in that order, so the baseline's find stops at the first, second or third record
  // according to the turn.
  map[spec.id].push_back(
      {spec.name, spec.workstation, spec.folder, spec.id, spec.level});
}

void FindResourceSefta(benchmark::State& state, uint32_t n) {
  std::vector<ResourceSpec> specs = Resources(n);
  ImpHandle handle = SeftaImpCreateImpHandle();
  AddResources(handle, specs);
  // FindKeys takes whole groups only, so n must be at least 3. Its first turn is 1, then 2, then
  // 0.
  FindKeys keys(n);
  for (auto _ : state) {
    int64_t id = 0;
    uint32_t turn = 0;
    keys.Next(&id, &turn);
    char* name = nullptr;
    int32_t level = 0;
    SeftaStatus status = SeftaFindRes(handle, &name, &id, kWorkstations[turn],
                                      &level, SEFTA_SEARCH_BY_ID);
    // Resources gives member t the level t + 1, so the level proves that the right member was
    // found and not just its group.
    if (status != SEFTA_OK || level != static_cast<int32_t>(turn) + 1) {
      Fail(state, "SeftaFindRes did not find the resource");
      break;
    }
    benchmark::DoNotOptimize(name);
  }
  // Reached after a failure too, because the loop is left by break; it lies outside the timed
  // part.
  SeftaImpDeleteImpHandle(handle);
  SetOps(state, 1);
}

void FindResourceBaseline(benchmark::State& state, uint32_t n) {
  std::vector<ResourceSpec> specs = Resources(n);
  ResourceIdMap map;
  for (const ResourceSpec& spec : specs) BaselineAddResource(map, spec);
  FindKeys keys(n);
  for (auto _ : state) {
    int64_t id = 0;
    uint32_t turn = 0;
    keys.Next(&id, &turn);
    auto found = map.find(id);
    const ResourceRecord* match = nullptr;
    if (found != map.end()) {
      for (const ResourceRecord& member : found->second) {
        // A linear walk over at most three records, comparing without regard to case.
        if (strcasecmp(member.workstation.c_str(), kWorkstations[turn]) == 0) {
          match = &member;
          break;
        }
      }
    }
    if (match == nullptr || match->level != static_cast<int32_t>(turn) + 1) {
      Fail(state, "the baseline did not find the resource");
      break;
    }
    const char* name = match->name.c_str();
    benchmark::DoNotOptimize(name);
  }
  SetOps(state, 1);
}

}  // namespace sefta_bench
