// What the benchmarks add, find and store, and the baselines they are
// measured against: what a host would otherwise write with the standard
// library, holding the same fields (a copy of the name, a copy of the
// VARIANT, the id and the flags).
#ifndef SEFTA_BENCH_SUPPORT_WORKLOAD_H_
#define SEFTA_BENCH_SUPPORT_WORKLOAD_H_

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sefta/sefta.h"

namespace sefta_bench {

// ---- Sizes ------------------------------------------------------------------

// The sizes of one run. --sefta_quick (CI) keeps every size small, so that a
// run of every program takes seconds.
struct Sizes {
  std::vector<int64_t> counts;      // add, find, growth: 100, 10 000, 1 000 000
  std::vector<int64_t> scanCounts;  // the scanning lookup
  int64_t serializeCount;           // objects in the serialized collection
  int64_t memoryCount;              // properties of the memory measure
  int64_t storeCount;               // properties of the stored collection
  int64_t batchCount;               // records of the batch measure
};
const Sizes& RunSizes();
void SetQuick(bool quick);

// Each program registers its benchmarks here (called by the common main).
void RegisterBenchmarks();

// Registers `fn` as "<measure>/<side>/<n>" (side "sefta" or "baseline",
// which is how bench/report pairs a figure with its baseline; a program
// that the report does not run may name more sides, as bench_save_rows).
benchmark::internal::Benchmark* Register(
    const std::string& measure, const std::string& side, int64_t n,
    std::function<void(benchmark::State&)> fn);

// Records that one iteration did `ops` operations; bench/report divides the
// iteration's time by it.
void SetOps(benchmark::State& state, int64_t ops);

// Ends the benchmark with an error, and the program with a non-zero exit
// status once every benchmark has run (so that CI notices).
void Fail(benchmark::State& state, const char* message);
bool AnyFailed();

// ---- Content ----------------------------------------------------------------

// The content mixes of the serialize and read-back measures. kMixed: names
// of 20 characters, a quarter of the values short texts. kText, text-heavy:
// names of 8 to 40 characters, half the values texts of 10 to 60
// characters, longer workstations and folders.
enum class Mix { kMixed, kText };

// "user.setting.0000042": distinct names of 20 characters, longer than the
// standard library's short-string buffer, as real setting names are. With
// kText, distinct names of 8 to 40 characters ("s42.", then letters).
std::string PropertyName(uint32_t i, Mix mix = Mix::kMixed);

// The values of the properties: a 32-bit integer, a double, a short text and
// a boolean in turn; with kText every other value is a text of 10 to 60
// characters and the others an integer, a double and a boolean in turn.
// Owns its VARIANTs.
class Values {
 public:
  explicit Values(uint32_t n, Mix mix = Mix::kMixed);
  ~Values();
  Values(const Values&) = delete;
  Values& operator=(const Values&) = delete;
  VARIANT* at(uint32_t i) { return &values_[i]; }
  uint32_t size() const { return static_cast<uint32_t>(values_.size()); }

 private:
  std::vector<VARIANT> values_;
};

// The flags word of every property add: refuse an existing name.
constexpr uint32_t kPropertyFlags = SEFTA_ADD_EXCLUSIVE;
// Every resource add joins the group of its name.
constexpr uint32_t kResourceFlags = SEFTA_ADD_APPEND | SEFTA_SEARCH_BY_NAME;
constexpr uint32_t kGroupSize = 3;

// The properties of a run: names and values of n properties.
struct Properties {
  explicit Properties(uint32_t n, Mix mix = Mix::kMixed);
  std::vector<std::string> names;
  Values values;
};

// Resource i is member i % 3 of group i / 3: the group's name and id, one of
// three workstations, a folder and a level. With kText the names have 8 to
// 40 characters, the workstations 12 to 20 and the folders 20 to 60.
struct ResourceSpec {
  std::string name;
  std::string workstation;
  std::string folder;
  int64_t id;
  int32_t level;
};
std::vector<ResourceSpec> Resources(uint32_t n, Mix mix = Mix::kMixed);

// 0 .. n-1 in a fixed pseudo-random order: the order of the finds and
// removals, so that neither side is helped by finding what it touched last.
std::vector<uint32_t> Shuffled(uint32_t n, uint32_t seed);

// ---- The library ------------------------------------------------------------

// Adds the properties (or resources) in order; aborts the program on a
// status other than 0, since a benchmark of a failing call measures nothing.
void AddProperties(ImpHandle handle, Properties& properties);
void AddResources(ImpHandle handle, const std::vector<ResourceSpec>& specs);
// The workstations of a group's members (those of the mixed Resources).
// The one a find asks for turns with the key, so that the finds stop at the
// first, second and third member alike.
inline const char* const kWorkstations[kGroupSize] = {"station-0", "station-1",
                                                      "station-2"};
// The keys of those finds: the id of each whole group of Resources(n) in a
// fixed pseudo-random order, and the member asked for, in turn.
class FindKeys {
 public:
  explicit FindKeys(uint32_t n) : order_(Shuffled(n / kGroupSize, 11)) {}
  void Next(int64_t* id, uint32_t* turn) {
    *id = int64_t{order_[next_]} + 1;
    next_ = next_ + 1 == order_.size() ? 0 : next_ + 1;
    turn_ = turn_ + 1 == kGroupSize ? 0 : turn_ + 1;
    *turn = turn_;
  }

 private:
  std::vector<uint32_t> order_;
  size_t next_ = 0;
  uint32_t turn_ = 0;
};
// The find of a resource by id and workstation, one find an iteration, of
// the groups of Resources(n) in a fixed pseudo-random order: through
// SeftaFindRes, and through the baseline's map of records.
void FindResourceSefta(benchmark::State& state, uint32_t n);
void FindResourceBaseline(benchmark::State& state, uint32_t n);
// A collection of n objects, half properties and half resources in groups
// of three, with categories on every other property.
ImpHandle MixedCollection(uint32_t n, Mix mix = Mix::kMixed);
// The category of property i of such a collection ("Display" on every
// other one), or null.
const wchar_t* PropertyCategory(uint32_t i);
// Ends the program with a message when `status` is not 0.
void Check(SeftaStatus status, const char* what);

// ---- Baselines --------------------------------------------------------------

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

struct PropertyRecord {
  PropertyRecord(const char* name, const VARIANT& value, int64_t id,
                 int32_t flags);
  ~PropertyRecord();
  PropertyRecord(const PropertyRecord&) = delete;
  PropertyRecord& operator=(const PropertyRecord&) = delete;

  std::string name;
  VARIANT value;
  int64_t id;
  int32_t flags;
};
using PropertyMap =
    std::unordered_map<std::string, PropertyRecord, TextHash, std::equal_to<>>;

// The baseline of SeftaAddProperty in mode 2: false when the name exists.
bool BaselineAddProperty(PropertyMap& map, int64_t id, const char* name,
                         const VARIANT& value, int32_t flags);
void BaselineAddProperties(PropertyMap& map, Properties& properties);

struct ResourceRecord {
  std::string name;
  std::string workstation;
  std::string folder;
  int64_t id;
  int32_t level;
};
using ResourceGroup = std::vector<ResourceRecord>;
using ResourceMap =
    std::unordered_map<std::string, ResourceGroup, TextHash, std::equal_to<>>;
using ResourceIdMap = std::unordered_map<int64_t, ResourceGroup>;

void BaselineAddResource(ResourceMap& map, const ResourceSpec& spec);
void BaselineAddResource(ResourceIdMap& map, const ResourceSpec& spec);

}  // namespace sefta_bench

#endif  // SEFTA_BENCH_SUPPORT_WORKLOAD_H_
