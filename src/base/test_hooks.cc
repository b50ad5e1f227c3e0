/*
 * Makes chosen calls fail on request and counts object releases, deletions and live objects.
 * Arming fills in a site's settings and then publishes them through its mode and its bit in
 * `armed`; ShouldFailSlow reads the bit and mode first, and only then counts the call against the
 * target. The mutex orders arming and DisarmAll among themselves, while the calls being tested
 * never take it and rely on the atomics. The counters are separate from the arming state and use
 * relaxed order, so they synchronise nothing else.
 */
#include "base/test_hooks.h"

#include <cstring>
#include <mutex>

namespace sefta::base::testhooks {

std::atomic<int> armed{0};

namespace {

enum class Mode : int { kOff = 0, kOnce = 1, kFrom = 2 };

// One armed site. The fields are atomics because ShouldFailSlow runs on any
// thread while a test arms or disarms from another.
struct SiteState {
  std::atomic<int> mode{0};
  std::atomic<uint64_t> target{0};
  // Calls since the last arming that passed the name filter; the first one gets number 1.
  std::atomic<uint64_t> calls{0};
  // Borrowed, not copied, and read on every filtered call while the site is armed.
  std::atomic<const char*> only{nullptr};
};

SiteState sites[static_cast<int>(Site::kCount)];
// Serialises arming, so that armed (a bit per armed site) stays exact.
std::mutex armMutex;

std::atomic<uint64_t> unloads{0};
std::atomic<uint64_t> deletes{0};
std::atomic<int64_t> live{0};

int Bit(Site site) { return 1 << static_cast<int>(site); }

// Also turns down kCount, which would index one past the end of `sites`.
bool ValidSite(Site site) {
  return static_cast<int>(site) >= 0 && site < Site::kCount;
}

void Arm(Site site, uint32_t n, const char* only, Mode mode) {
  if (!ValidSite(site)) return;
  std::lock_guard<std::mutex> lock(armMutex);
  SiteState& s = sites[static_cast<int>(site)];
  // Arming again passes through the off state: mode and bit are cleared before the settings
  // change. With n == 0 the work ends there, which is how a single site is disarmed.
  s.mode.store(0, std::memory_order_relaxed);
  armed.fetch_and(~Bit(site), std::memory_order_relaxed);
  if (n == 0) return;
  s.only.store(only, std::memory_order_relaxed);
  s.target.store(n, std::memory_order_relaxed);
  s.calls.store(0, std::memory_order_relaxed);
  // Pairs with the acquire load of the mode in ShouldFailSlow: a thread that sees this mode also
  // sees the three settings stored before it. Storing them later could let a call count against an
  // old target.
  s.mode.store(static_cast<int>(mode), std::memory_order_release);
  armed.fetch_or(Bit(site), std::memory_order_release);
}

}  // namespace

void FailNth(Site site, uint32_t n, const char* only) {
  Arm(site, n, only, Mode::kOnce);
}

void FailFrom(Site site, uint32_t n, const char* only) {
  Arm(site, n, only, Mode::kFrom);
}

void DisarmAll() {
  std::lock_guard<std::mutex> lock(armMutex);
  // The other fields may stay stale, since Arm rewrites them before it sets a mode again.
  for (SiteState& s : sites) s.mode.store(0, std::memory_order_relaxed);
  armed.store(0, std::memory_order_release);
}

bool ShouldFailSlow(Site site, const char* name) {
  if (!ValidSite(site)) return false;
  // ShouldFail only knows that some site is armed; this checks that it is this one.
  if ((armed.load(std::memory_order_acquire) & Bit(site)) == 0) return false;
  SiteState& s = sites[static_cast<int>(site)];
  int mode = s.mode.load(std::memory_order_acquire);
  if (mode == static_cast<int>(Mode::kOff)) return false;
  const char* only = s.only.load(std::memory_order_relaxed);
  if (only != nullptr && (name == nullptr || std::strcmp(only, name) != 0)) {
    return false;
  }
  // fetch_add hands every call its own number, so of several threads only
  // one meets the target of a single failure.
  uint64_t call = s.calls.fetch_add(1, std::memory_order_relaxed) + 1;
  uint64_t target = s.target.load(std::memory_order_relaxed);
  // With a target of 3, calls 1 and 2 pass. kFrom then fails 3, 4, 5 and so on, kOnce only 3.
  if (mode == static_cast<int>(Mode::kFrom)) return call >= target;
  if (call != target) return false;
  int expected = static_cast<int>(Mode::kOnce);
  // The bit is dropped only if the mode was still kOnce, so nothing is cleared here after a
  // DisarmAll got in first. The call fails either way.
  if (s.mode.compare_exchange_strong(expected, 0)) {
    armed.fetch_and(~Bit(site), std::memory_order_release);
  }
  return true;
}

uint64_t UnloadCount() { return unloads.load(std::memory_order_relaxed); }
uint64_t DeleteCount() { return deletes.load(std::memory_order_relaxed); }
int64_t LiveObjectCount() { return live.load(std::memory_order_relaxed); }

void ResetCounters() {
  unloads.store(0, std::memory_order_relaxed);
  deletes.store(0, std::memory_order_relaxed);
}

void CountUnload() { unloads.fetch_add(1, std::memory_order_relaxed); }
void CountDelete() { deletes.fetch_add(1, std::memory_order_relaxed); }
void CountObjectBorn() { live.fetch_add(1, std::memory_order_relaxed); }
void CountObjectsBorn(int64_t count) {
  live.fetch_add(count, std::memory_order_relaxed);
}
void CountObjectGone() { live.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace sefta::base::testhooks
