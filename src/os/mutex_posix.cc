// Mutex on POSIX: a re-entrant mutex with timed waits that answers
// with the same results as the Win32 one.
//
// Built from a plain mutex and a condition variable, with the owner and the
// depth kept beside them: a Release by a thread that does not hold the lock
// is then refused, as ReleaseMutex refuses it, instead of being undefined
// behaviour, and the whole state is visible to the thread sanitizer.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "os/mutex.h"

namespace sefta::os {

namespace {

struct PosixMutex {
  std::mutex guard;
  std::condition_variable freed;
  std::thread::id owner;  // no thread while free
  uint32_t depth = 0;     // takes not yet released by the owner
};

PosixMutex* AsMutex(void* handle) { return static_cast<PosixMutex*>(handle); }

}  // namespace

Mutex::Mutex() : handle_(new (std::nothrow) PosixMutex) {}

Mutex::~Mutex() {
  if (handle_ != nullptr) {
    delete AsMutex(handle_);
    handle_ = nullptr;
  }
}

WaitResult Mutex::WaitSlice(uint32_t timeoutMs) {
  PosixMutex* m = AsMutex(handle_);
  if (m == nullptr) return WaitResult::kFailed;
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(m->guard);
  if (m->owner == self) {
    if (m->depth == UINT32_MAX) return WaitResult::kFailed;
    ++m->depth;
    return WaitResult::kAcquired;
  }
  const bool free = m->freed.wait_for(
      lock, std::chrono::milliseconds(timeoutMs),
      [m] { return m->owner == std::thread::id(); });
  if (!free) return WaitResult::kTimedOut;
  m->owner = self;
  m->depth = 1;
  return WaitResult::kAcquired;
}

void Mutex::Release() {
  PosixMutex* m = AsMutex(handle_);
  if (m == nullptr) return;
  std::lock_guard<std::mutex> lock(m->guard);
  if (m->owner != std::this_thread::get_id()) return;
  if (--m->depth == 0) {
    m->owner = std::thread::id();
    m->freed.notify_one();
  }
}

}  // namespace sefta::os
