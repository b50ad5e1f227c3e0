// Fixtures of the tests that work on collections: no fault hook stays armed
// after a test, and every repository object a test made is released by its
// end.
#ifndef SEFTA_TESTS_SUPPORT_COLLECTION_FIXTURE_H_
#define SEFTA_TESTS_SUPPORT_COLLECTION_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>

#include "collection/collection.h"

// Counts the live repository objects before the test and checks the count
// again after it, once the fault hooks are disarmed. The library's project
// is opened first, so that its own objects are in the count.
class ObjectLeakTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Repository objects alive beyond those of the count before the test.
  int64_t Live() const;

  int64_t baseline_ = 0;
};

// An ObjectLeakTest with a collection of its own in handle_: made before the
// test, and deleted after it before the objects are counted, so that an
// object the collection still holds is no leak but one it lost is.
class CollectionFixture : public ObjectLeakTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Elements in the collection's slots.
  uint32_t Elements() const;
  // Handles in all of its objects elements.
  uint32_t Objects() const;

  ImpHandle handle_ = nullptr;
};

#endif  // SEFTA_TESTS_SUPPORT_COLLECTION_FIXTURE_H_
