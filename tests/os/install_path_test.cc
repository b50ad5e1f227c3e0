// HUXQueryPath: the class library path, found beside the file that holds
// the library's code (here: this test program, in the build's out/ folder).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "os/install_path.h"

namespace fs = std::filesystem;

namespace {

constexpr const char kClassFileSuffix[] = "/sefta/SeftaLib.classes";

std::string Normalized(const char* path) {
  std::string text(path);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

TEST(InstallPathTest, FindsTheClassLibraryBesideTheProgram) {
  char buffer[sefta::os::kSeftaPathSize];
  std::memset(buffer, 'x', sizeof(buffer));
  ASSERT_EQ(HUXQueryPath(sefta::os::kSeftaPathKey, buffer, "SeftaLib", 0), 0);
  ASSERT_NE(std::memchr(buffer, '\0', sizeof(buffer)), nullptr);
  const std::string path = Normalized(buffer);
  ASSERT_GT(path.size(), std::strlen(kClassFileSuffix));
  EXPECT_EQ(path.substr(path.size() - std::strlen(kClassFileSuffix)),
            kClassFileSuffix);
  EXPECT_TRUE(fs::path(buffer).is_absolute()) << buffer;
  EXPECT_TRUE(fs::is_regular_file(buffer)) << buffer;
}

TEST(InstallPathTest, UnknownKeyOrNameGivesAnEmptyBuffer) {
  struct Case {
    uint16_t key;
    const char* name;
  };
  const Case cases[] = {{sefta::os::kSeftaPathKey, nullptr},
                        {sefta::os::kSeftaPathKey, ""},
                        {sefta::os::kSeftaPathKey, "seftalib"},
                        {sefta::os::kSeftaPathKey, "Other"},
                        {sefta::os::kSeftaPathKey + 1, "SeftaLib"},
                        {0, "SeftaLib"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.key << " " << (c.name ? c.name : "(null)"));
    char buffer[sefta::os::kSeftaPathSize];
    std::memset(buffer, 'x', sizeof(buffer));
    EXPECT_NE(HUXQueryPath(c.key, buffer, c.name, 0), 0);
    EXPECT_EQ(buffer[0], '\0');
  }
  EXPECT_NE(HUXQueryPath(sefta::os::kSeftaPathKey, nullptr, "SeftaLib", 0), 0);
}

// Run in a copy of this program placed in a folder whose class library path
// does not fit: the query must refuse and leave the buffer empty.
TEST(InstallPathTest, ChildProbeTooLongPath) {
  if (std::getenv("SEFTA_PROBE_TOO_LONG") == nullptr) {
    GTEST_SKIP() << "runs only inside TooLongPathIsRefused";
  }
  char buffer[sefta::os::kSeftaPathSize];
  std::memset(buffer, 'x', sizeof(buffer));
  EXPECT_NE(HUXQueryPath(sefta::os::kSeftaPathKey, buffer, "SeftaLib", 0), 0);
  EXPECT_EQ(buffer[0], '\0');
}

TEST(InstallPathTest, TooLongPathIsRefused) {
  // Under Wine the path exists too (drive Z: is the Unix root), but it reads
  // as no link there: what the test needs is the link.
  std::error_code noLink;
  const fs::path self = fs::read_symlink("/proc/self/exe", noLink);
  if (noLink) {
    GTEST_SKIP() << "copies this program found through the /proc/self/exe "
                    "link and starts the copy through a POSIX shell";
  }
  fs::path folder = fs::temp_directory_path() /
                    ("sefta-long-path-" +
                     std::to_string(std::chrono::steady_clock::now()
                                        .time_since_epoch()
                                        .count()));
  fs::remove_all(folder);
  fs::path deep = folder;
  while (deep.string().size() < sefta::os::kSeftaPathSize)
    deep /= std::string(60, 'd');
  fs::create_directories(deep);
  const fs::path copy = deep / "install_path_probe";
  fs::copy_file(self, copy);

  const std::string command =
      "SEFTA_PROBE_TOO_LONG=1 '" + copy.string() +
      "' --gtest_filter=InstallPathTest.ChildProbeTooLongPath >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  fs::remove_all(folder);
  EXPECT_EQ(status, 0) << "the probe failed in " << deep;
}

}  // namespace
