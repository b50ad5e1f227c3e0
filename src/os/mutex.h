// Mutex: the process-private re-entrant mutex of the global lock.
//
// On Windows an unnamed Win32 mutex (mutex_win32.cc); elsewhere a re-entrant
// timed mutex of our own (mutex_posix.cc). Both answer with the same results.
// An infinite wait is made of 10 000 ms slices; a finite timeout above
// 10 000 ms ends after 10 000 ms.
#ifndef SEFTA_OS_MUTEX_H_
#define SEFTA_OS_MUTEX_H_

#include <cstdint>

namespace sefta::os {

// A timeout that never ends.
inline constexpr uint32_t kWaitForever = 0xFFFFFFFF;

// How a wait ends. The numbers are those of the Win32 wait results
// (WAIT_OBJECT_0, WAIT_ABANDONED, WAIT_TIMEOUT, WAIT_FAILED), so a result
// reads the same on every platform and in every trace.
enum class WaitResult : uint32_t {
  kAcquired = 0,  // the caller holds the mutex (one level more)
  // The caller holds the mutex, which a thread that ended while holding it
  // had left (Windows only).
  kAbandoned = 0x80,
  kTimedOut = 258,  // another thread holds it still
  // No mutex (its creation failed), or a thread that holds it 2^32 - 1 times.
  kFailed = 0xFFFFFFFF,
};

class Mutex {
 public:
  Mutex();
  // Closes the mutex handle when it is not null and sets it to null.
  virtual ~Mutex();

  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Waits for ownership, at most timeoutMs milliseconds (kWaitForever: no
  // limit). The thread that holds it gets it again at once.
  WaitResult Wait(uint32_t timeoutMs);
  // Gives one level of ownership back; ignored from a thread that does not
  // hold it.
  void Release();

 private:
  // Waits once, at most timeoutMs (<= 10 000) milliseconds.
  WaitResult WaitSlice(uint32_t timeoutMs);

  void* handle_;
};

}  // namespace sefta::os

#endif  // SEFTA_OS_MUTEX_H_
