// OSAL_Mutex_Cb on Windows: an unnamed Win32 mutex, created not owned, so
// the lock is private to the process and re-entrant by nature.
#include <windows.h>

#include "os/mutex.h"

using sefta::os::kWaitForever;
using sefta::os::WaitResult;

static_assert(kWaitForever == INFINITE);
static_assert(static_cast<DWORD>(WaitResult::kAcquired) == WAIT_OBJECT_0);
static_assert(static_cast<DWORD>(WaitResult::kAbandoned) == WAIT_ABANDONED);
static_assert(static_cast<DWORD>(WaitResult::kTimedOut) == WAIT_TIMEOUT);
static_assert(static_cast<DWORD>(WaitResult::kFailed) == WAIT_FAILED);

OSAL_Mutex_Cb::OSAL_Mutex_Cb() : handle_(CreateMutexA(nullptr, FALSE, nullptr)) {}

OSAL_Mutex_Cb::~OSAL_Mutex_Cb() {
  if (handle_ != nullptr) {
    CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
  }
}

WaitResult OSAL_Mutex_Cb::WaitSlice(uint32_t timeoutMs) {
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

void OSAL_Mutex_Cb::Release() {
  if (handle_ != nullptr) ReleaseMutex(static_cast<HANDLE>(handle_));
}
