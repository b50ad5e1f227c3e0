// OSAL_Mutex_Cb: re-entrance, timed waits and release counting. Waits from
// other threads use short timeouts; nothing here waits for a whole slice.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "os/mutex.h"

namespace {

// The result of Wait(timeoutMs) from a thread of its own.
uint32_t WaitFromOtherThread(OSAL_Mutex_Cb& mutex, uint32_t timeoutMs) {
  uint32_t result = WAIT_FAILED;
  std::thread other([&] {
    result = mutex.Wait(timeoutMs);
    if (result == WAIT_OBJECT_0) mutex.Release();
  });
  other.join();
  return result;
}

TEST(MutexTest, FreeMutexIsTakenAtOnce) {
  OSAL_Mutex_Cb mutex;
  EXPECT_EQ(mutex.Wait(0), WAIT_OBJECT_0);
  mutex.Release();
  EXPECT_EQ(mutex.Wait(INFINITE), WAIT_OBJECT_0);
  mutex.Release();
}

TEST(MutexTest, ReentrantUntilEveryTakeIsReleased) {
  OSAL_Mutex_Cb mutex;
  ASSERT_EQ(mutex.Wait(INFINITE), WAIT_OBJECT_0);
  ASSERT_EQ(mutex.Wait(0), WAIT_OBJECT_0) << "the owner takes it again";
  ASSERT_EQ(mutex.Wait(50), WAIT_OBJECT_0);

  EXPECT_EQ(WaitFromOtherThread(mutex, 50), WAIT_TIMEOUT);
  mutex.Release();
  mutex.Release();
  EXPECT_EQ(WaitFromOtherThread(mutex, 0), WAIT_TIMEOUT)
      << "still held once";
  mutex.Release();
  EXPECT_EQ(WaitFromOtherThread(mutex, 0), WAIT_OBJECT_0);
}

TEST(MutexTest, ReleaseByAThreadThatDoesNotHoldItIsIgnored) {
  OSAL_Mutex_Cb mutex;
  ASSERT_EQ(mutex.Wait(0), WAIT_OBJECT_0);
  std::thread stranger([&] { mutex.Release(); });
  stranger.join();
  EXPECT_EQ(WaitFromOtherThread(mutex, 0), WAIT_TIMEOUT);
  mutex.Release();
  EXPECT_EQ(WaitFromOtherThread(mutex, 0), WAIT_OBJECT_0);
}

TEST(MutexTest, InfiniteWaiterGetsTheMutexWhenReleased) {
  OSAL_Mutex_Cb mutex;
  ASSERT_EQ(mutex.Wait(INFINITE), WAIT_OBJECT_0);
  std::atomic<bool> started{false};
  std::atomic<uint32_t> result{WAIT_FAILED};
  std::thread waiter([&] {
    started = true;
    result = mutex.Wait(INFINITE);
    if (result == WAIT_OBJECT_0) mutex.Release();
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  mutex.Release();
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
}

// Many threads taking it re-entrantly never overlap.
TEST(MutexTest, ExcludesOtherThreads) {
  OSAL_Mutex_Cb mutex;
  int inside = 0;
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        ASSERT_EQ(mutex.Wait(INFINITE), WAIT_OBJECT_0);
        ASSERT_EQ(mutex.Wait(INFINITE), WAIT_OBJECT_0);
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
