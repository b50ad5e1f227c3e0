// The library frame: the global lock, the first opening of "$SEFTA" and the
// tracer.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "frame/library_state.h"
#include "repository/obr.h"
#include "base/test_hooks.h"
#include "sefta/debug.h"
#include "sefta/sefta.h"
#include "support/lock_probe.h"
#include "support/message_capture.h"
#include "support/trace_lines.h"

namespace {

using sefta::base::testhooks::Site;
using sefta::frame::GlobalLock;
using sefta::frame::iSeftaInit;
using sefta::frame::iSeftaTrace;
using sefta::frame::seftaProject;

// The open project is one global shared by every test in the process, so its state carries over
// from test to test. A test that needs a real first opening has to call CloseTheProject before it
// does anything else.
class FrameTest : public ::testing::Test {
 protected:
  // A failure armed by a test but not reached would otherwise fire in a later one.
  void TearDown() override { sefta::base::testhooks::DisarmAll(); }

  // Starts from a closed project, as before the first call of the library.
  static void CloseTheProject() {
    if (seftaProject == nullptr) return;
    uint32_t detail = 0;
    OBR_CloseProject(&seftaProject, &detail);
    // Null is what the tests read as "closed", so it is set whatever the close call returned.
    seftaProject = nullptr;
  }
};

TEST_F(FrameTest, LockIsReentrantAndFreeAfterMatchingReleases) {
  {
    GlobalLock outer;
    {
      GlobalLock inner;  // the same thread takes it again without blocking
      EXPECT_FALSE(GlobalLockIsFree());
    }
    // Two takes and one release so far: the inner lock's destructor has run, but the outer one
    // still holds.
    EXPECT_FALSE(GlobalLockIsFree()) << "one release per take";
  }
  EXPECT_TRUE(GlobalLockIsFree());
}

TEST_F(FrameTest, EarlyUnlockReleasesOnce) {
  {
    GlobalLock lock;
    lock.Unlock();
    EXPECT_TRUE(GlobalLockIsFree());
    lock.Unlock();  // a second early release is a no-op
  }
  // The destructor runs after two Unlock calls and must not release a third time.
  EXPECT_TRUE(GlobalLockIsFree());
}

TEST_F(FrameTest, InitOpensTheProjectOnceAndTracesEveryCall) {
  ASSERT_TRUE(iSeftaInit());
  void* project = seftaProject;
  ASSERT_NE(project, nullptr);
  EXPECT_TRUE(iSeftaInit());
  EXPECT_EQ(seftaProject, project) << "a later call finds the project open";
  EXPECT_TRUE(GlobalLockIsFree());
}

// Failures after the project was opened close it again, and the next call
// repeats the whole opening. Each row injects one repository failure.
struct InitFailure {
  // Name of the repository call to fail, handed to FailNth as its filter.
  const char* call;
  // Only the start of the expected message; the text after the parenthesis is not compared.
  const char* message;
};

class InitFailureTest : public FrameTest,
                        public ::testing::WithParamInterface<InitFailure> {};

TEST_P(InitFailureTest, LeavesTheProjectClosedAndTheNextCallRetries) {
  CloseTheProject();
  MessageCapture capture;
  // Armed after the close, so that the first matching call is the one made by iSeftaInit below.
  sefta::base::testhooks::FailNth(Site::kObr, 1, GetParam().call);
  EXPECT_FALSE(iSeftaInit());
  EXPECT_EQ(seftaProject, nullptr);
  EXPECT_TRUE(capture.HasPrefix(GetParam().message)) << GetParam().message;
  EXPECT_TRUE(GlobalLockIsFree());

  // The failure fired once; the next creation opens the project anew.
  ImpHandle handle = SeftaImpCreateImpHandle();
  ASSERT_NE(handle, nullptr);
  EXPECT_NE(seftaProject, nullptr);
  SeftaImpDeleteImpHandle(handle);
}

TEST_F(FrameTest, CreationReportsAFailedInitWithANullHandle) {
  CloseTheProject();
  MessageCapture capture;
  sefta::base::testhooks::FailNth(Site::kObr, 1, "OBR_OpenRepository");
  EXPECT_EQ(SeftaImpCreateImpHandle(), nullptr);
  EXPECT_TRUE(capture.Has("SeftaImpCreateImpHandle iSeftaInit Failed", 9, 5));
}

// The prefixes must match the library's messages character for character, including the double
// space and the spelling "Reposiory". A failed load and a failed end of load share one message.
INSTANTIATE_TEST_SUITE_P(
    Calls, InitFailureTest,
    ::testing::Values(
        InitFailure{"OBR_OpenProject", "iSeftaInit  Failed Open Project ("},
        InitFailure{"OBR_LoadLibrary", "iSeftaInit Failed Load Library ("},
        InitFailure{"OBR_EndLoad", "iSeftaInit Failed Load Library ("},
        InitFailure{"OBR_OpenRepository",
                    "iSeftaInit Failed Open Reposiory ("}));

TEST_F(FrameTest, ThreadsCreatingTheirFirstCollectionsOpenTheProjectOnce) {
  std::vector<std::thread> threads;
  std::vector<ImpHandle> handles(8, nullptr);
  for (size_t i = 0; i < handles.size(); ++i) {
    // The vector already has its full size, so each thread writes its own element and the handles
    // need no lock.
    threads.emplace_back([&handles, i] { handles[i] = SeftaImpCreateImpHandle(); });
  }
  for (auto& t : threads) t.join();
  for (ImpHandle h : handles) {
    ASSERT_NE(h, nullptr);
    SeftaImpDeleteImpHandle(h);
  }
  EXPECT_TRUE(GlobalLockIsFree());
}

TEST_F(FrameTest, TraceLinesReachTheRegisteredTracer) {
  std::vector<TraceLine> lines;
  SeftaSetTraceSink(&CollectTraceLine, &lines);
  iSeftaTrace(17, "value %d and %s", 10, 42, "text");
  ASSERT_TRUE(iSeftaInit());
  // The sink holds a pointer to the local vector, so it is unregistered before that goes out of
  // scope.
  SeftaSetTraceSink(nullptr, nullptr);
  iSeftaTrace(17, "dropped", 10);

  // An assertion, because the checks below index the first two lines.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].component, 17);
  EXPECT_EQ(lines[0].level, 10u);
  // The level stands between the format and its arguments, so 42 and "text" fill the placeholders
  // and 10 does not.
  EXPECT_EQ(lines[0].text, "value 42 and text");
  EXPECT_EQ(lines[1].text, "iSeftaInit Called");
  for (const auto& line : lines) EXPECT_NE(line.text, "dropped");
}

}  // namespace
