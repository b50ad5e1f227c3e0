#include "support/lock_probe.h"

#include <thread>

#include "frame/library_state.h"

bool GlobalLockIsFree() {
  bool free = false;
  std::thread probe([&free] {
    if (seftaMutex.Wait(0) == WAIT_OBJECT_0) {
      free = true;
      seftaMutex.Release();
    }
  });
  probe.join();
  return free;
}
