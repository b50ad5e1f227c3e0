// Fault injection and counters for the library's own tests.
//
// As SQLite's harness does, tests make the n-th call of a given kind fail and
// check that the failure path keeps everything consistent. The hooks are not
// in the public headers and not exported. While nothing is armed, a site
// costs one relaxed atomic load.
#ifndef SEFTA_BASE_TEST_HOOKS_H_
#define SEFTA_BASE_TEST_HOOKS_H_

#include <atomic>
#include <cstdint>

namespace sefta::base::testhooks {

enum class Site : int {
  kWrapper = 0,  // a COBRObject member throws COBRError
  kObr = 1,      // an OBR_* function returns a non-zero status
  kAlloc = 2,    // MemAlloc / MemCalloc / MemRealloc return null
  kCacheInsert = 3,  // a cache Insert reports failure
  kCount = 4
};

// Makes the n-th (1-based) call at `site` from now on fail, once. When
// `only` is not null, only calls whose name equals it are counted (the
// COBRObject member, e.g. "GetItem", "Unload", "IsA", or the OBR function,
// e.g. "OBR_OpenRepository"). n == 0 disarms the site. `only` must be a
// string literal or otherwise outlive the arming.
void FailNth(Site site, uint32_t n, const char* only = nullptr);

// Like FailNth, but every call from the n-th on fails until disarmed.
void FailFrom(Site site, uint32_t n, const char* only = nullptr);

// Disarms every site.
void DisarmAll();

// Called at each site with the name of the call; true means: fail now.
bool ShouldFailSlow(Site site, const char* name);
extern std::atomic<int> armed;
// True while some site is armed; a path that may do its work twice when
// it meets a failure takes the plain road then, so that every site is
// called as often as without it.
inline bool AnyArmed() { return armed.load(std::memory_order_relaxed) != 0; }
inline bool ShouldFail(Site site, const char* name) {
  return armed.load(std::memory_order_relaxed) != 0 &&
         ShouldFailSlow(site, name);
}

// Counters of repository object releases (COBRObject::Unload and the
// unloading of transient objects) and deletions (COBRObject::Delete).
// UnloadCount counts every object released without being deleted:
// OBR_UnloadObjectEx, OBR_FreeObjectHandle of a handle that still holds an
// object, COBRObject::Unload and a wrapper's release of the object it owns.
// DeleteCount counts every successful OBR_DeleteObjectEx (COBRObject::Delete
// included). Objects released by closing their project or repository count
// in neither.
uint64_t UnloadCount();
uint64_t DeleteCount();
// Number of repository objects alive in all projects (created, loaded or
// rebuilt and not yet released): a leak check for tests. A gauge: compare
// it before and after, it is never reset.
int64_t LiveObjectCount();
// Sets UnloadCount and DeleteCount to 0.
void ResetCounters();
// OBR_Init calls not yet matched by OBR_End.
uint32_t ObrInitCount();

// Internal: bumped by the repository.
void CountUnload();
void CountDelete();
void CountObjectBorn();
void CountObjectGone();
// `count` births at once, for a run of rebuilt objects.
void CountObjectsBorn(int64_t count);

}  // namespace sefta::base::testhooks

#endif  // SEFTA_BASE_TEST_HOOKS_H_
