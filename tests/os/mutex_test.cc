// sefta::os::Mutex: re-entrance, timed waits and release counting. Waits from
// other threads use short timeouts; nothing here waits for a whole slice.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <thread>
#include <vector>

#include "os/mutex.h"

namespace sefta::os {
// Failures name the result rather than print its bytes.
void PrintTo(WaitResult result, std::ostream* out) {
  // The switch has no default, so a value outside the four named results falls through to the line
  // after it and is printed as its number. Each case returns, because a break would print that
  // number after the name as well.
  switch (result) {
    case WaitResult::kAcquired:
      *out << "kAcquired";
      return;
    case WaitResult::kAbandoned:
      *out << "kAbandoned";
      return;
    case WaitResult::kTimedOut:
      *out << "kTimedOut";
      return;
    case WaitResult::kFailed:
      *out << "kFailed";
      return;
  }
  *out << "WaitResult " << static_cast<uint32_t>(result);
}
}  // namespace sefta::os

namespace {

using sefta::os::kWaitForever;
using sefta::os::Mutex;
using sefta::os::WaitResult;

// The result of Wait(timeoutMs) from a thread of its own.
WaitResult WaitFromOtherThread(Mutex& mutex, uint32_t timeoutMs) {
  // Starts as kFailed so that a thread which never stored a result cannot pass for a success. A
  // plain local is enough, since join() orders the thread's write before the read below. The
  // release happens on the thread that took the mutex, because a release from any other thread is
  // ignored.
  WaitResult result = WaitResult::kFailed;
  std::thread other([&] {
    result = mutex.Wait(timeoutMs);
    if (result == WaitResult::kAcquired) mutex.Release();
  });
  other.join();
  return result;
}

TEST(MutexTest, FreeMutexIsTakenAtOnce) {
  Mutex mutex;
  EXPECT_EQ(mutex.Wait(0), WaitResult::kAcquired);
  mutex.Release();
  EXPECT_EQ(mutex.Wait(kWaitForever), WaitResult::kAcquired);
  mutex.Release();
}

TEST(MutexTest, ReentrantUntilEveryTakeIsReleased) {
  Mutex mutex;
  ASSERT_EQ(mutex.Wait(kWaitForever), WaitResult::kAcquired);
  ASSERT_EQ(mutex.Wait(0), WaitResult::kAcquired) << "the owner takes it again";
  ASSERT_EQ(mutex.Wait(50), WaitResult::kAcquired);

  // Three takes are held here. The two releases below leave one, so the other thread must still
  // time out; only the third release lets it in.
  EXPECT_EQ(WaitFromOtherThread(mutex, 50), WaitResult::kTimedOut);
  mutex.Release();
  mutex.Release();
  EXPECT_EQ(WaitFromOtherThread(mutex, 0), WaitResult::kTimedOut)
      << "still held once";
  mutex.Release();
  EXPECT_EQ(WaitFromOtherThread(mutex, 0), WaitResult::kAcquired);
}

TEST(MutexTest, ReleaseByAThreadThatDoesNotHoldItIsIgnored) {
  Mutex mutex;
  ASSERT_EQ(mutex.Wait(0), WaitResult::kAcquired);
  // The owner has taken the mutex once. If the stranger's release counted, the count would drop to
  // zero and the wait below would succeed instead of timing out.
  std::thread stranger([&] { mutex.Release(); });
  stranger.join();
  EXPECT_EQ(WaitFromOtherThread(mutex, 0), WaitResult::kTimedOut);
  mutex.Release();
  EXPECT_EQ(WaitFromOtherThread(mutex, 0), WaitResult::kAcquired);
}

TEST(MutexTest, InfiniteWaiterGetsTheMutexWhenReleased) {
  Mutex mutex;
  ASSERT_EQ(mutex.Wait(kWaitForever), WaitResult::kAcquired);
  std::atomic<bool> started{false};
  std::atomic<WaitResult> result{WaitResult::kFailed};
  std::thread waiter([&] {
    started = true;
    result = mutex.Wait(kWaitForever);
    if (result == WaitResult::kAcquired) mutex.Release();
  });
  while (!started) std::this_thread::yield();
  // The flag is set before Wait is called, so it does not prove that the waiter is blocked. The
  // pause gives it time to get there; if it comes late it finds a free mutex, and the result is
  // still kAcquired.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  mutex.Release();
  waiter.join();
  EXPECT_EQ(result.load(), WaitResult::kAcquired);
}

// Many threads taking it re-entrantly never overlap.
TEST(MutexTest, ExcludesOtherThreads) {
  Mutex mutex;
  // A plain int on purpose: the mutex under test is its only protection. A second thread inside
  // would see a value other than 1.
  int inside = 0;
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // Taken twice per round and released twice, so a release that freed the mutex too early
        // would open it to the other threads. ASSERT_EQ leaves only this thread's lambda, not the
        // test.
        ASSERT_EQ(mutex.Wait(kWaitForever), WaitResult::kAcquired);
        ASSERT_EQ(mutex.Wait(kWaitForever), WaitResult::kAcquired);
        if (++inside != 1) overlapped = true;
        --inside;
        mutex.Release();
        mutex.Release();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlapped.load());
}

}  // namespace
