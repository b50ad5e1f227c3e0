// OSAL_Mutex_Cb on Windows: an unnamed Win32 mutex, created not owned, so
// the lock is private to the process and re-entrant by nature.
#include <windows.h>

#include "os/mutex.h"

OSAL_Mutex_Cb::OSAL_Mutex_Cb() : handle_(CreateMutexA(nullptr, FALSE, nullptr)) {}

OSAL_Mutex_Cb::~OSAL_Mutex_Cb() {
  if (handle_ != nullptr) {
    CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
  }
}

uint32_t OSAL_Mutex_Cb::WaitSlice(uint32_t timeoutMs) {
  if (handle_ == nullptr) return WAIT_FAILED;
  return WaitForSingleObject(static_cast<HANDLE>(handle_), timeoutMs);
}

void OSAL_Mutex_Cb::Release() {
  if (handle_ != nullptr) ReleaseMutex(static_cast<HANDLE>(handle_));
}
