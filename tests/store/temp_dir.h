// A fresh folder per test for database files, removed with everything in it
// when the test ends.
#ifndef SEFTA_TESTS_STORE_TEMP_DIR_H_
#define SEFTA_TESTS_STORE_TEMP_DIR_H_

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    const testing::TestInfo* info =
        testing::UnitTest::GetInstance()->current_test_info();
    std::string leaf = "sefta-store-";
    if (info != nullptr) leaf += std::string(info->name()) + "-";
    leaf += std::to_string(static_cast<long long>(
                std::chrono::steady_clock::now().time_since_epoch().count())) +
            "-" + std::to_string(counter++);
    for (char& c : leaf) {
      if (c == '/' || c == '\\') c = '_';
    }
    path_ = std::filesystem::temp_directory_path() / leaf;
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The full path of a file in the folder.
  std::string File(const std::string& name) const {
    return (path_ / name).string();
  }

 private:
  std::filesystem::path path_;
};

#endif  // SEFTA_TESTS_STORE_TEMP_DIR_H_
