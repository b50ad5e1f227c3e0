// OSAL_Mutex_Cb: the process-private re-entrant mutex of the global lock.
//
// On Windows an unnamed Win32 mutex; elsewhere a re-entrant timed mutex that
// answers with the same wait codes. An infinite wait is made of 10 000 ms
// slices; a finite timeout above 10 000 ms ends after 10 000 ms.
#ifndef SEFTA_OS_MUTEX_H_
#define SEFTA_OS_MUTEX_H_

#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#else
constexpr uint32_t WAIT_OBJECT_0 = 0;
constexpr uint32_t WAIT_ABANDONED = 0x80;
constexpr uint32_t WAIT_TIMEOUT = 258;
constexpr uint32_t WAIT_FAILED = 0xFFFFFFFF;
constexpr uint32_t INFINITE = 0xFFFFFFFF;
#endif

class OSAL_Mutex_Cb {
 public:
  OSAL_Mutex_Cb();
  // Closes the mutex handle when it is not null and sets it to null.
  virtual ~OSAL_Mutex_Cb();

  OSAL_Mutex_Cb(const OSAL_Mutex_Cb&) = delete;
  OSAL_Mutex_Cb& operator=(const OSAL_Mutex_Cb&) = delete;

  // Waits for ownership; returns WAIT_OBJECT_0, WAIT_ABANDONED, WAIT_TIMEOUT
  // or WAIT_FAILED (no mutex).
  uint32_t Wait(uint32_t timeoutMs);
  // Gives one level of ownership back.
  void Release();

 private:
  // Waits once, at most timeoutMs (<= 10 000) milliseconds.
  uint32_t WaitSlice(uint32_t timeoutMs);

  void* handle_;
};

#endif  // SEFTA_OS_MUTEX_H_
