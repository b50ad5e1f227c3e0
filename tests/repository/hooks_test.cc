// The fault-injection hooks, and how the repository behaves when they fire.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "os/memory.h"
#include "repository/fixture.h"

namespace {

using sefta::base::testhooks::DisarmAll;
using sefta::base::testhooks::FailFrom;
using sefta::base::testhooks::FailNth;
using sefta::base::testhooks::ShouldFail;
using sefta::base::testhooks::Site;
using sefta::repo::COBRError;
using sefta::repo::COBRObject;

// Each test arms a fault at a site with FailNth or FailFrom, makes calls that pass through that
// site, and checks how the failure comes out: a status from the OBR functions, a COBRError from
// the wrapper members, a null pointer from the allocators. The armed state belongs to the hooks
// and not to the test object, so it outlasts a single call, and the fixture disarms it before and
// after each test. Several tests then go on using the same project or object to show that a failed
// call left it intact.
class HooksTest : public RepositoryTest {};

TEST_F(HooksTest, NthCallFailsOnceAndOnlyTheNamedCallsCount) {
  // Only calls of the named function are counted: a is call 1 and passes, the OBR_EndLoad between
  // them does not count, b is call 2 and fails, and c is call 3, after the hook has fired.
  FailNth(Site::kObr, 2, "OBR_InitObjectHandle");
  void* a = nullptr;
  void* b = nullptr;
  void* c = nullptr;
  uint32_t detail = 0;
  ASSERT_EQ(OBR_InitObjectHandle(&a), OBR_OK);
  // Other functions do not count towards the armed one.
  EXPECT_EQ(OBR_EndLoad(project_, &detail), OBR_OK);
  EXPECT_EQ(OBR_InitObjectHandle(&b), OBR_ERR_INJECTED);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(OBR_InitObjectHandle(&c), OBR_OK);  // fired once, disarmed
  // Only a and c are freed, because the failed call left b null.
  EXPECT_EQ(OBR_FreeObjectHandle(&a), OBR_OK);
  EXPECT_EQ(OBR_FreeObjectHandle(&c), OBR_OK);
}

TEST_F(HooksTest, FailFromFailsUntilDisarmed) {
  // Without a function name every OBR function counts together: the first OBR_EndLoad is call 1
  // and passes, the second is call 2 and fails, and OBR_Init is call 3 and fails as well.
  FailFrom(Site::kObr, 2);
  uint32_t detail = 0;
  EXPECT_EQ(OBR_EndLoad(project_, &detail), OBR_OK);
  EXPECT_EQ(OBR_EndLoad(project_, &detail), OBR_ERR_INJECTED);
  EXPECT_EQ(OBR_Init(), OBR_ERR_INJECTED);
  // The error text names the function that failed last, not the one that failed first.
  EXPECT_NE(std::string(OBR_GetLastErrorText()).find("OBR_Init"),
            std::string::npos);
  DisarmAll();
  EXPECT_EQ(OBR_EndLoad(project_, &detail), OBR_OK);
  FailFrom(Site::kObr, 1);
  // This replaces the line before it; otherwise the next call, the first one counted, would fail.
  FailFrom(Site::kObr, 0);  // n == 0 disarms
  EXPECT_EQ(OBR_EndLoad(project_, &detail), OBR_OK);
}

TEST_F(HooksTest, EveryObrFunctionHasASite) {
  // Keep this list and the chain of ifs below in step: a name without a matching call leaves the
  // status at OBR_OK and fails the test.
  const char* names[] = {
      "OBR_Init",           "OBR_End",           "OBR_OpenProject",
      "OBR_CloseProject",   "OBR_LoadLibrary",   "OBR_EndLoad",
      "OBR_OpenRepository", "OBR_CloseRepository",
      "OBR_CreateConnectionObjPropDb", "OBR_SwitchToWrite",
      "OBR_InitObjectHandle", "OBR_LoadObject",  "OBR_CreateObject",
      "OBR_SaveObject",     "OBR_SetProperty",   "OBR_GetProperty",
      "OBR_UnloadObjectEx", "OBR_DeleteObjectEx", "OBR_FreeObjectHandle",
      "OBR_SerializeObject", "OBR_FreeString",   "OBR_DeSerializeObject",
      "OBR_RenewObject",
  };
  uint32_t detail = 0;
  uint32_t length = 0;
  void* p = nullptr;
  char* text = nullptr;
  for (const char* name : names) {
    SCOPED_TRACE(name);
    // Many of the calls below pass a null handle or a made-up path, yet each must return
    // OBR_ERR_INJECTED, so a function has to ask its hook before it checks its arguments.
    FailNth(Site::kObr, 1, name);
    void* h = nullptr;
    const std::string n = name;
    ObrStatus s = OBR_OK;
    if (n == "OBR_Init") s = OBR_Init();
    if (n == "OBR_End") s = OBR_End();
    if (n == "OBR_OpenProject") s = OBR_OpenProject("x", &p, &detail);
    // This is the fixture's own project, which later rounds of the loop and TearDown still need;
    // an injected failure must not close it or clear the pointer.
    if (n == "OBR_CloseProject") s = OBR_CloseProject(&project_, &detail);
    if (n == "OBR_LoadLibrary") s = OBR_LoadLibrary(project_, "x", 1, 0, &detail);
    if (n == "OBR_EndLoad") s = OBR_EndLoad(project_, &detail);
    if (n == "OBR_OpenRepository")
      s = OBR_OpenRepository(project_, nullptr, nullptr, 0, 0, nullptr, &detail);
    if (n == "OBR_CloseRepository") s = OBR_CloseRepository(project_, &p, &detail);
    if (n == "OBR_CreateConnectionObjPropDb")
      s = OBR_CreateConnectionObjPropDb(0, 0, &p, "x", &detail);
    if (n == "OBR_SwitchToWrite") s = OBR_SwitchToWrite(project_, nullptr, &detail);
    if (n == "OBR_InitObjectHandle") s = OBR_InitObjectHandle(&h);
    if (n == "OBR_LoadObject") s = OBR_LoadObject(project_, nullptr, "x", 2, h, &detail);
    if (n == "OBR_CreateObject")
      s = OBR_CreateObject(project_, nullptr, "SeftaLib/Property", nullptr, h, &detail);
    if (n == "OBR_SaveObject") s = OBR_SaveObject(h, 32, &detail);
    if (n == "OBR_SetProperty") s = OBR_SetProperty(h, "Data", "x", &length, &detail);
    if (n == "OBR_GetProperty") s = OBR_GetProperty(h, "Data", nullptr, &length, &detail);
    if (n == "OBR_UnloadObjectEx") s = OBR_UnloadObjectEx(h, 0, &detail);
    if (n == "OBR_DeleteObjectEx") s = OBR_DeleteObjectEx(h, 0, &detail);
    if (n == "OBR_FreeObjectHandle") s = OBR_FreeObjectHandle(&h);
    if (n == "OBR_SerializeObject") s = OBR_SerializeObject(h, &text, &length, &detail);
    if (n == "OBR_FreeString") s = OBR_FreeString(&text);
    if (n == "OBR_DeSerializeObject")
      s = OBR_DeSerializeObject(project_, 0, "x", 1, h, &detail);
    if (n == "OBR_RenewObject") s = OBR_RenewObject(h, &detail);
    EXPECT_EQ(s, OBR_ERR_INJECTED);
    EXPECT_NE(project_, nullptr);
  }
  DisarmAll();
}

TEST_F(HooksTest, WrapperMembersThrowWhenTold) {
  TestProperty p(project_, nullptr);
  p.Create(nullptr, nullptr);
  // The name is both what the hook is armed with and what the error text must contain, so it has
  // to match the name the wrapper member reports.
  struct Member {
    const char* name;
    std::function<void()> call;
  };
  int64_t id = 0;
  const char* text = nullptr;
  void* position = nullptr;
  // An empty wrapper as the target of Attach, so that p keeps its own object whatever happens to
  // this one.
  COBRObject other;
  const Member members[] = {
      {"Create", [&] { p.Create(nullptr, nullptr); }},
      {"Load", [&] { p.Load("x"); }},
      {"LoadNext", [&] { p.LoadNext(position); }},
      {"Attach", [&] { other.Attach(static_cast<void*>(p), false); }},
      {"Detach", [&] { other.Detach(); }},
      {"IsA", [&] { p.IsA("SeftaLib/Property"); }},
      {"GetItem", [&] { p.GetItem("Id", id); }},
      {"GetItemPtr", [&] { p.GetItemPtr("Name", text); }},
      {"SetItem", [&] { p.SetItem("Id", id); }},
      {"Unload", [&] { p.Unload(); }},
      {"Delete", [&] { p.Delete(); }},
  };
  for (const Member& m : members) {
    SCOPED_TRACE(m.name);
    FailNth(Site::kWrapper, 1, m.name);
    try {
      m.call();
      // Reached only if the member did not throw, which would otherwise go unnoticed.
      ADD_FAILURE() << "no COBRError";
    } catch (COBRError& e) {
      EXPECT_EQ(e.status(), OBR_ERR_INJECTED);
      EXPECT_NE(std::string(e.PrintError()).find(m.name), std::string::npos);
    }
  }
  // The object survived every injected failure untouched.
  EXPECT_EQ(Live(), 1);
  EXPECT_EQ(p.IsA("SeftaLib/Property"), 1);
}

TEST_F(HooksTest, ShortMemoryIsAStatusNotACrash) {
  uint32_t detail = 0;
  void* h = nullptr;
  // A failed allocation comes back as OBR_ERR_MEMORY and not as OBR_ERR_INJECTED, because the
  // fault is in the allocator and the function reports it as a real shortage.
  FailNth(Site::kAlloc, 1, "MemAlloc");
  EXPECT_EQ(OBR_InitObjectHandle(&h), OBR_ERR_MEMORY);
  EXPECT_EQ(h, nullptr);

  TestProperty p(project_, nullptr);
  // With no name given, the first allocation of any kind fails. The Create after it must work on
  // the same wrapper, so the failed one may not leave it half set up.
  FailNth(Site::kAlloc, 1);
  EXPECT_THROW(p.Create(nullptr, nullptr), COBRError);
  p.Create(nullptr, nullptr);
  p.SetItem("Name", "name");

  FailNth(Site::kAlloc, 1);
  char* copy = nullptr;
  // Reading text into a char* needs an allocation, and its failure must reach the caller as an
  // exception.
  EXPECT_THROW(p.GetItem("Name", copy), COBRError);

  FailNth(Site::kAlloc, 1);
  char* text = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(OBR_SerializeObject(p, &text, &length, &detail), OBR_ERR_MEMORY);
  // The output pointer stays null on failure, so the caller has nothing to free.
  EXPECT_EQ(text, nullptr);

  // Called directly, the allocators report an injected failure as a plain null, and the name
  // selects which of them fails.
  FailNth(Site::kAlloc, 1, "MemCalloc");
  EXPECT_EQ(sefta::os::MemCalloc(4, 4), nullptr);
  FailNth(Site::kAlloc, 1, "MemRealloc");
  EXPECT_EQ(sefta::os::MemRealloc(nullptr, 4), nullptr);
  void* block = sefta::os::MemAlloc(0);  // never null for lack of size
  EXPECT_NE(block, nullptr);
  sefta::os::MemFree(block);
  // Only p's object is counted, so the failed calls leaked none. p is a local and is destroyed
  // before TearDown compares the count.
  EXPECT_EQ(Live(), 1);
}

TEST_F(HooksTest, SingleFailureFiresOnceAcrossThreads) {
  // Eight threads make 8 x 1000 = 8000 calls, well past the 500th, so the fault is sure to fire.
  // If counting and disarming were not one atomic step, two threads could both see it or none
  // might.
  FailNth(Site::kCacheInsert, 500);
  std::atomic<int> fired{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&fired] {
      for (int i = 0; i < 1000; ++i) {
        if (ShouldFail(Site::kCacheInsert, "Insert")) ++fired;
      }
    });
  }
  for (auto& th : threads) th.join();
  // Read after the joins, so every thread's calls are included.
  EXPECT_EQ(fired.load(), 1);
}

TEST_F(HooksTest, InitAndEndAreCounted) {
  // The count may already be above zero when the test starts, so the checks are relative to this
  // value.
  uint32_t before = sefta::base::testhooks::ObrInitCount();
  ASSERT_EQ(OBR_Init(), OBR_OK);
  ASSERT_EQ(OBR_Init(), OBR_OK);
  EXPECT_EQ(sefta::base::testhooks::ObrInitCount(), before + 2);
  EXPECT_EQ(OBR_End(), OBR_OK);
  EXPECT_EQ(OBR_End(), OBR_OK);
  EXPECT_EQ(sefta::base::testhooks::ObrInitCount(), before);
  // Only with a starting count of zero is one more OBR_End unmatched and refused; otherwise it
  // would take away an OBR_Init made outside this test.
  if (before == 0) {
    EXPECT_EQ(OBR_End(), OBR_ERR_STATE);
  }
}

}  // namespace
