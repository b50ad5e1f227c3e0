#include "support/collection_fixture.h"

#include "base/test_hooks.h"
#include "sefta/sefta.h"

using sefta::collection::ElemObj;
using sefta::collection::PtrVector;

namespace hooks = sefta::base::testhooks;

void ObjectLeakTest::SetUp() {
  // The first collection opens the project; deleting it leaves the project
  // open with its objects.
  ImpHandle first = SeftaImpCreateImpHandle();
  ASSERT_NE(first, nullptr);
  SeftaImpDeleteImpHandle(first);
  baseline_ = hooks::LiveObjectCount();
}

void ObjectLeakTest::TearDown() {
  hooks::DisarmAll();
  EXPECT_EQ(hooks::LiveObjectCount(), baseline_) << "repository objects leaked";
}

int64_t ObjectLeakTest::Live() const {
  return hooks::LiveObjectCount() - baseline_;
}

void CollectionFixture::SetUp() {
  // The collection holds no repository object of its own: counting after
  // making it counts what the test adds.
  handle_ = SeftaImpCreateImpHandle();
  ASSERT_NE(handle_, nullptr);
  baseline_ = hooks::LiveObjectCount();
}

void CollectionFixture::TearDown() {
  // Disarmed first: a hook still armed would fail the deletion itself.
  hooks::DisarmAll();
  if (handle_ != nullptr) SeftaImpDeleteImpHandle(handle_);
  handle_ = nullptr;
  ObjectLeakTest::TearDown();
}

uint32_t CollectionFixture::Elements() const {
  return handle_->elements.count();
}

uint32_t CollectionFixture::Objects() const {
  uint32_t total = 0;
  uint32_t slot = PtrVector::kBeforeFirst;
  while (void* entry = handle_->elements.Next(slot)) {
    total += static_cast<ElemObj*>(entry)->count;
  }
  return total;
}
