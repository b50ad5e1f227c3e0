/*
 * Tries seftaMutex from a short-lived thread without waiting, and gives it back at once when
 * taken.
 */
#include "support/lock_probe.h"

#include <thread>

#include "frame/library_state.h"

using sefta::frame::seftaMutex;

bool GlobalLockIsFree() {
  bool free = false;
  std::thread probe([&free] {
    if (seftaMutex.Wait(0) == sefta::os::WaitResult::kAcquired) {
      free = true;
      seftaMutex.Release();
    }
  });
  // The join also makes the probe's write to `free` visible here.
  probe.join();
  return free;
}
