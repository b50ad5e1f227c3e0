// Attach, Detach and the ownership of handles, proven by the counters.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "repository/fixture.h"
#include "repository/repository_core.h"

namespace {

using sefta::base::testhooks::DeleteCount;
using sefta::base::testhooks::ResetCounters;
using sefta::base::testhooks::UnloadCount;
using sefta::repo::COBRError;
using sefta::repo::COBRObject;

class OwnershipTest : public RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    ResetCounters();
  }

  // A new transient property handle, owned by nobody.
  void* NewProperty(int64_t id) {
    TestProperty p(project_, nullptr);
    p.Create(nullptr, nullptr);
    p.SetItem("Id", id);
    return p.Detach();
  }

  static int64_t IdOf(void* handle) {
    COBRObject w;
    w.Attach(handle, false);
    int64_t id = 0;
    w.GetItem("Id", id);
    return id;
  }
};

// An object of a roomy class (a resource) made where its class is known, by
// a create or a rebuild from its text, keeps its values in its own longer
// handle; its block goes back to the spares of its size and a later object
// of that class takes it; a handle of the usual size still takes such an
// object, with its values in a block of their own.
TEST_F(OwnershipTest, ResourcesKeepTheirValuesInARoomyHandle) {
  using sefta::repo::ObjectHandle;
  const auto inRoom = [](void* handle) {
    auto* h = static_cast<ObjectHandle*>(handle);
    return h->items.InRoom(h->items.Values(*h->cls));
  };
  const auto fill = [](COBRObject& r, int64_t id) {
    r.SetItem("Id", id);
    r.SetItem("Name", "a resource name");
    r.SetItem("Workstation", "a workstation name ..");  // 22 bytes, inside
    r.SetItem("szFolder", "a folder whose path is longer than its room");
  };
  auto made = std::make_unique<COBRObject>(project_, nullptr);
  made->Create("SeftaLib/Resource", nullptr);
  fill(*made, 7);
  auto* h = static_cast<ObjectHandle*>(static_cast<void*>(*made));
  EXPECT_TRUE(h->roomy);
  EXPECT_TRUE(inRoom(h));

  char* text = nullptr;
  uint32_t length = 0;
  uint32_t detail = 0;
  ASSERT_EQ(OBR_SerializeObject(h, &text, &length, &detail), OBR_OK);
  {
    OBR_DeSerializeRun run(project_);
    void* rebuilt = nullptr;
    ASSERT_EQ(run.NewHandleFor(text, length, &rebuilt), OBR_OK);
    ASSERT_EQ(run.Rebuild(text, length, rebuilt, &detail), OBR_OK);
    EXPECT_TRUE(static_cast<ObjectHandle*>(rebuilt)->roomy);
    EXPECT_TRUE(inRoom(rebuilt));
    COBRObject copy;
    copy.Attach(rebuilt, true);
    const char* folder = nullptr;
    copy.GetItemPtr("szFolder", folder);
    EXPECT_STREQ(folder, "a folder whose path is longer than its room");
    int64_t id = 0;
    copy.GetItem("Id", id);
    EXPECT_EQ(id, 7);
    // A handle of the usual size: the values in a block of their own.
    void* plain = nullptr;
    ASSERT_EQ(run.NewHandle(&plain), OBR_OK);
    ASSERT_EQ(run.Rebuild(text, length, plain, &detail), OBR_OK);
    EXPECT_FALSE(inRoom(plain));
    COBRObject other;
    other.Attach(plain, true);
    other.GetItemPtr("szFolder", folder);
    EXPECT_STREQ(folder, "a folder whose path is longer than its room");
  }
  OBR_FreeString(&text);

  // The freed roomy block is the next resource's.
  made.reset();
  COBRObject next(project_, nullptr);
  next.Create("SeftaLib/Resource", nullptr);
  EXPECT_EQ(static_cast<void*>(next), static_cast<void*>(h));
  EXPECT_TRUE(inRoom(static_cast<void*>(next)));
  fill(next, 8);
  EXPECT_EQ(Live(), 1);
}

TEST_F(OwnershipTest, CreatedObjectGoesWithItsWrapper) {
  {
    TestProperty p(project_, nullptr);
    p.Create(nullptr, nullptr);
    EXPECT_EQ(Live(), 1);
  }
  EXPECT_EQ(Live(), 0);
  EXPECT_EQ(UnloadCount(), 1u);
}

TEST_F(OwnershipTest, BorrowedHandleOutlivesTheWrapper) {
  void* h = NewProperty(7);
  {
    TestProperty borrower;
    EXPECT_EQ(borrower.Attach(h, false), 1);
    EXPECT_EQ(static_cast<void*>(borrower), h);
    borrower.SetItem("Id", int64_t{8});
  }
  EXPECT_EQ(Live(), 1);
  EXPECT_EQ(IdOf(h), 8);  // still valid, and changed through the borrower
  COBRObject owner;
  owner.Attach(h, true);
  owner.Unload();
  EXPECT_EQ(static_cast<void*>(owner), nullptr);
  EXPECT_EQ(Live(), 0);
  EXPECT_EQ(UnloadCount(), 1u);
}

TEST_F(OwnershipTest, DetachHandsTheObjectOver) {
  void* h = nullptr;
  {
    TestResource r(project_, nullptr);
    r.Create(nullptr, nullptr);
    h = r.Detach();
    EXPECT_EQ(static_cast<void*>(r), nullptr);
    EXPECT_EQ(r.Detach(), nullptr);
  }
  EXPECT_EQ(Live(), 1);
  EXPECT_EQ(UnloadCount(), 0u);
  uint32_t detail = 0;
  EXPECT_EQ(OBR_UnloadObjectEx(h, 0, &detail), OBR_OK);
  EXPECT_EQ(Live(), 0);
  EXPECT_EQ(OBR_FreeObjectHandle(&h), OBR_OK);
  EXPECT_EQ(UnloadCount(), 1u);
}

TEST_F(OwnershipTest, AttachReleasesTheOwnedHandleItReplaces) {
  void* a = NewProperty(1);
  void* b = NewProperty(2);
  COBRObject w;
  ASSERT_EQ(w.Attach(a, true), 1);
  // Attaching the same handle again changes nothing but the ownership.
  ASSERT_EQ(w.Attach(a, true), 1);
  EXPECT_EQ(Live(), 2);
  ASSERT_EQ(w.Attach(b, false), 1);  // `a` was owned: released
  EXPECT_EQ(Live(), 1);
  EXPECT_EQ(UnloadCount(), 1u);
  void* c = NewProperty(3);
  ASSERT_EQ(w.Attach(c, true), 1);  // `b` was borrowed: kept
  EXPECT_EQ(Live(), 2);
  EXPECT_EQ(IdOf(b), 2);
  COBRObject ownerOfB;
  ownerOfB.Attach(b, true);
}

TEST_F(OwnershipTest, AttachRefusesWhatIsNotAHandle) {
  void* h = NewProperty(1);
  COBRObject w;
  w.Attach(h, true);
  EXPECT_EQ(w.Attach(nullptr, true), 0);
  int notAHandle[16] = {};
  EXPECT_EQ(w.Attach(notAHandle, true), 0);
  // A refused attach leaves the wrapper as it was.
  EXPECT_EQ(static_cast<void*>(w), h);
  EXPECT_EQ(Live(), 1);
}

TEST_F(OwnershipTest, AttachToAnotherWrapperSharesOrTakesOwnership) {
  auto owner = std::make_unique<TestResource>(project_, nullptr);
  owner->Create(nullptr, nullptr);
  void* h = *owner;
  {
    COBRObject borrower;
    EXPECT_EQ(borrower.Attach(*owner, false), 1);
    EXPECT_EQ(static_cast<void*>(borrower), h);
  }
  EXPECT_EQ(Live(), 1);
  COBRObject taker;
  EXPECT_EQ(taker.Attach(*owner, true), 1);
  owner.reset();  // gave its ownership to `taker`: the object stays
  EXPECT_EQ(Live(), 1);
  EXPECT_EQ(taker.IsA("SeftaLib/Resource"), 1);
  COBRObject empty;
  EXPECT_EQ(taker.Attach(empty, true), 0);
}

TEST_F(OwnershipTest, UnloadAndDeleteReleaseBorrowedHandlesToo) {
  void* a = NewProperty(1);
  void* b = NewProperty(2);
  {
    COBRObject w;
    w.Attach(a, false);
    w.Unload();
  }
  {
    TestProperty w;
    w.Attach(b, false);
    w.Delete();
    EXPECT_EQ(static_cast<void*>(w), nullptr);
  }
  EXPECT_EQ(Live(), 0);
  EXPECT_EQ(UnloadCount(), 1u);
  EXPECT_EQ(DeleteCount(), 1u);

  TestProperty key(project_, nullptr);
  key.Create(nullptr, nullptr);
  key.Delete(0);
  EXPECT_EQ(DeleteCount(), 2u);
  EXPECT_THROW(key.Unload(), COBRError);
  EXPECT_THROW(key.Delete(), COBRError);
}

// A created object takes the block of an object deleted or released in the
// project before it. The allocation hook is still asked once per object, as
// for a new block: a refusal fails the create as before and keeps the block
// for the next one.
TEST_F(OwnershipTest, CreateTakesTheBlockOfAGoneObjectAndStillAsksTheHook) {
  namespace hooks = sefta::base::testhooks;
  auto spares = [this] {
    return static_cast<sefta::repo::Project*>(project_)->spareHandles.size();
  };
  const size_t before = spares();
  {
    TestProperty gone(project_, nullptr);
    gone.Create(nullptr, nullptr);
    gone.Delete();
  }
  EXPECT_EQ(DeleteCount(), 1u);
  ASSERT_EQ(spares(), before + 1) << "a deleted object's block is kept";
  void* const kept =
      static_cast<sefta::repo::Project*>(project_)->spareHandles.back();

  TestProperty p(project_, nullptr);
  hooks::FailNth(hooks::Site::kAlloc, 1, "MemAlloc");
  try {
    p.Create(nullptr, nullptr);
    ADD_FAILURE() << "the refused create succeeded";
  } catch (COBRError& e) {
    EXPECT_EQ(e.status(), OBR_ERR_MEMORY);
    EXPECT_STREQ(e.PrintError(), "COBRObject::Create: no memory for an object handle");
  }
  hooks::DisarmAll();
  EXPECT_EQ(spares(), before + 1) << "a refused block is kept";
  EXPECT_EQ(static_cast<void*>(p), nullptr);
  p.Create(nullptr, nullptr);
  EXPECT_EQ(static_cast<void*>(p), kept);
  EXPECT_EQ(spares(), before);
  p.SetItem("Id", int64_t{5});
  EXPECT_EQ(IdOf(p), 5);
  p.Unload();
  EXPECT_EQ(UnloadCount(), 1u);
  EXPECT_EQ(spares(), before + 1) << "an unloaded object's block is kept";
  EXPECT_EQ(Live(), 0);
}

TEST_F(OwnershipTest, ClosingTheProjectReleasesEveryObject) {
  void* held = NewProperty(1);
  void* alsoHeld = NewProperty(2);
  EXPECT_EQ(Live(), 2);
  uint32_t detail = 0;
  ASSERT_EQ(OBR_CloseProject(&project_, &detail), OBR_OK);
  EXPECT_EQ(project_, nullptr);
  EXPECT_EQ(Live(), 0);
  // The handles stay valid records, now empty.
  char* text = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(OBR_SerializeObject(held, &text, &length, &detail), OBR_ERR_STATE);
  EXPECT_EQ(OBR_FreeObjectHandle(&held), OBR_OK);
  COBRObject w;
  w.Attach(alsoHeld, true);
  int64_t id = 0;
  EXPECT_THROW(w.GetItem("Id", id), COBRError);
}

TEST_F(OwnershipTest, ClosingTheTransientRepositoryReleasesItsObjects) {
  void* h = NewProperty(1);
  void* repository = nullptr;
  uint32_t detail = 0;
  ASSERT_EQ(OBR_CloseRepository(project_, &repository, &detail), OBR_OK);
  EXPECT_EQ(Live(), 0);
  TestProperty p(project_, nullptr);
  EXPECT_THROW(p.Create(nullptr, nullptr), COBRError);
  EXPECT_EQ(OBR_FreeObjectHandle(&h), OBR_OK);
}

TEST_F(OwnershipTest, ThreadsWorkOnTheirOwnObjectsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kObjects = 300;
  std::vector<std::thread> threads;
  std::vector<int> errors(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &errors] {
      std::vector<void*> handles;
      for (int i = 0; i < kObjects; ++i) {
        TestResource r(project_, nullptr);
        r.Create(nullptr, nullptr);
        r.SetItem("Id", int64_t{t * 100000 + i});
        r.SetItem("Name", "resource");
        handles.push_back(r.Detach());
      }
      for (int i = 0; i < kObjects; ++i) {
        COBRObject w;
        w.Attach(handles[i], true);
        int64_t id = 0;
        w.GetItem("Id", id);
        if (id != t * 100000 + i) ++errors[t];
        char* text = nullptr;
        uint32_t length = 0;
        uint32_t detail = 0;
        if (OBR_SerializeObject(handles[i], &text, &length, &detail) != OBR_OK)
          ++errors[t];
        OBR_FreeString(&text);
        w.Unload();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], 0) << t;
  EXPECT_EQ(Live(), 0);
  EXPECT_EQ(UnloadCount(), uint64_t{kThreads} * kObjects);
}

}  // namespace
