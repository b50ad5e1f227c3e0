#include "base/test_hooks.h"

#include <cstring>
#include <mutex>

namespace sefta::testhooks {

std::atomic<int> g_armed{0};

namespace {

enum class Mode : int { kOff = 0, kOnce = 1, kFrom = 2 };

// One armed site. The fields are atomics because ShouldFailSlow runs on any
// thread while a test arms or disarms from another.
struct SiteState {
  std::atomic<int> mode{0};
  std::atomic<uint64_t> target{0};
  std::atomic<uint64_t> calls{0};
  std::atomic<const char*> only{nullptr};
};

SiteState g_sites[static_cast<int>(Site::kCount)];
// Serialises arming, so that g_armed (a bit per armed site) stays exact.
std::mutex g_armMutex;

std::atomic<uint64_t> g_unloads{0};
std::atomic<uint64_t> g_deletes{0};
std::atomic<int64_t> g_live{0};

int Bit(Site site) { return 1 << static_cast<int>(site); }

bool ValidSite(Site site) {
  return static_cast<int>(site) >= 0 && site < Site::kCount;
}

void Arm(Site site, uint32_t n, const char* only, Mode mode) {
  if (!ValidSite(site)) return;
  std::lock_guard<std::mutex> lock(g_armMutex);
  SiteState& s = g_sites[static_cast<int>(site)];
  s.mode.store(0, std::memory_order_relaxed);
  g_armed.fetch_and(~Bit(site), std::memory_order_relaxed);
  if (n == 0) return;
  s.only.store(only, std::memory_order_relaxed);
  s.target.store(n, std::memory_order_relaxed);
  s.calls.store(0, std::memory_order_relaxed);
  s.mode.store(static_cast<int>(mode), std::memory_order_release);
  g_armed.fetch_or(Bit(site), std::memory_order_release);
}

}  // namespace

void FailNth(Site site, uint32_t n, const char* only) {
  Arm(site, n, only, Mode::kOnce);
}

void FailFrom(Site site, uint32_t n, const char* only) {
  Arm(site, n, only, Mode::kFrom);
}

void DisarmAll() {
  std::lock_guard<std::mutex> lock(g_armMutex);
  for (SiteState& s : g_sites) s.mode.store(0, std::memory_order_relaxed);
  g_armed.store(0, std::memory_order_release);
}

bool ShouldFailSlow(Site site, const char* name) {
  if (!ValidSite(site)) return false;
  if ((g_armed.load(std::memory_order_acquire) & Bit(site)) == 0) return false;
  SiteState& s = g_sites[static_cast<int>(site)];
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
  if (mode == static_cast<int>(Mode::kFrom)) return call >= target;
  if (call != target) return false;
  int expected = static_cast<int>(Mode::kOnce);
  if (s.mode.compare_exchange_strong(expected, 0)) {
    g_armed.fetch_and(~Bit(site), std::memory_order_release);
  }
  return true;
}

uint64_t UnloadCount() { return g_unloads.load(std::memory_order_relaxed); }
uint64_t DeleteCount() { return g_deletes.load(std::memory_order_relaxed); }
int64_t LiveObjectCount() { return g_live.load(std::memory_order_relaxed); }

void ResetCounters() {
  g_unloads.store(0, std::memory_order_relaxed);
  g_deletes.store(0, std::memory_order_relaxed);
}

void CountUnload() { g_unloads.fetch_add(1, std::memory_order_relaxed); }
void CountDelete() { g_deletes.fetch_add(1, std::memory_order_relaxed); }
void CountObjectBorn() { g_live.fetch_add(1, std::memory_order_relaxed); }
void CountObjectsBorn(int64_t count) {
  g_live.fetch_add(count, std::memory_order_relaxed);
}
void CountObjectGone() { g_live.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace sefta::testhooks
