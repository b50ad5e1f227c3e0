// Shared pieces of the repository tests: the class file of the build, a
// project with the library loaded and its transient repository open, and
// wrappers of the three classes.
#ifndef SEFTA_TESTS_PLATFORM_REPOSITORY_FIXTURE_H_
#define SEFTA_TESTS_PLATFORM_REPOSITORY_FIXTURE_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "repository/cobr_object.h"
#include "os/install_path.h"
#include "repository/obr.h"
#include "base/test_hooks.h"

// The class file that the build copies beside the test programs: the
// installation path query finds it beside this program, on every platform
// (tests/os/install_path_test.cc checks the query itself).
inline std::string BuiltClassFile() {
  char path[sefta::os::kSeftaPathSize] = {};
  HUXQueryPath(sefta::os::kSeftaPathKey, path, "SeftaLib", 0);
  return path;
}

// A wrapper of one class of the class file, as the library's own wrappers
// are made: the class path is all a wrapper adds.
template <const char* kClassPath>
class TestObject : public virtual sefta::repo::COBRObject {
 public:
  TestObject() = default;
  TestObject(void* project, void* repository)
      : sefta::repo::COBRObject(project, repository) {}
  const char* GetClassPath() const override { return kClassPath; }
};

inline constexpr char kTestPropertyClass[] = "SeftaLib/Property";
inline constexpr char kTestResourceClass[] = "SeftaLib/Resource";
inline constexpr char kTestRecordClass[] = "SeftaLib/DBRecord";
using TestProperty = TestObject<kTestPropertyClass>;
using TestResource = TestObject<kTestResourceClass>;
using TestRecord = TestObject<kTestRecordClass>;

// A project "test" with SeftaLib loaded and its transient repository open.
// Checks at the end that the test released every object it made.
class RepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sefta::base::testhooks::DisarmAll();
    liveBefore_ = sefta::base::testhooks::LiveObjectCount();
    uint32_t detail = 0;
    ASSERT_EQ(OBR_OpenProject("test", &project_, &detail), OBR_OK);
    ASSERT_EQ(OBR_LoadLibrary(project_, BuiltClassFile().c_str(), 1, 0,
                              &detail),
              OBR_OK)
        << OBR_GetLastErrorText();
    ASSERT_EQ(OBR_EndLoad(project_, &detail), OBR_OK);
    ASSERT_EQ(OBR_OpenRepository(project_, nullptr, nullptr, 0, 128, nullptr,
                                 &detail),
              OBR_OK);
  }

  void TearDown() override {
    sefta::base::testhooks::DisarmAll();
    EXPECT_EQ(sefta::base::testhooks::LiveObjectCount(), liveBefore_)
        << "the test left repository objects alive";
    uint32_t detail = 0;
    if (project_ != nullptr) OBR_CloseProject(&project_, &detail);
  }

  int64_t Live() const {
    return sefta::base::testhooks::LiveObjectCount() - liveBefore_;
  }

  void* project_ = nullptr;
  int64_t liveBefore_ = 0;
};

#endif  // SEFTA_TESTS_PLATFORM_REPOSITORY_FIXTURE_H_
