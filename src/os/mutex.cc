// Mutex::Wait: the slicing of long waits, common to every platform.
#include "os/mutex.h"

namespace sefta::os {

namespace {
// The longest single wait. An infinite wait is a loop of such slices, so a
// waiter never sleeps in one call for more than this.
constexpr uint32_t kSliceMs = 10000;
}  // namespace

WaitResult Mutex::Wait(uint32_t timeoutMs) {
  const uint32_t slice = timeoutMs < kSliceMs ? timeoutMs : kSliceMs;
  for (;;) {
    const WaitResult result = WaitSlice(slice);
    if (result != WaitResult::kTimedOut || timeoutMs != kWaitForever) {
      return result;
    }
  }
}

}  // namespace sefta::os
