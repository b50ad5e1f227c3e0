// Mutex on Windows: an unnamed Win32 mutex, created not owned, so
// the lock is private to the process and re-entrant by nature.
#include <windows.h>

#include "os/mutex.h"

namespace sefta::os {

static_assert(kWaitForever == INFINITE);
static_assert(static_cast<DWORD>(WaitResult::kAcquired) == WAIT_OBJECT_0);
static_assert(static_cast<DWORD>(WaitResult::kAbandoned) == WAIT_ABANDONED);
static_assert(static_cast<DWORD>(WaitResult::kTimedOut) == WAIT_TIMEOUT);
static_assert(static_cast<DWORD>(WaitResult::kFailed) == WAIT_FAILED);

Mutex::Mutex() : handle_(CreateMutexA(nullptr, FALSE, nullptr)) {}

Mutex::~Mutex() {
  if (handle_ != nullptr) {
    CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
  }
}

WaitResult Mutex::WaitSlice(uint32_t timeoutMs) {
  if (handle_ == nullptr) return WaitResult::kFailed;
  switch (WaitForSingleObject(static_cast<HANDLE>(handle_), timeoutMs)) {
    case WAIT_OBJECT_0:
      return WaitResult::kAcquired;
    case WAIT_ABANDONED:
      return WaitResult::kAbandoned;
    case WAIT_TIMEOUT:
      return WaitResult::kTimedOut;
    default:
      return WaitResult::kFailed;
  }
}

void Mutex::Release() {
  if (handle_ != nullptr) ReleaseMutex(static_cast<HANDLE>(handle_));
}

}  // namespace sefta::os
