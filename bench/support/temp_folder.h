// A temporary folder for a benchmark's database files, made under $TMPDIR
// (or /tmp) and removed with everything in it when the benchmark ends.
#ifndef SEFTA_BENCH_SUPPORT_TEMP_FOLDER_H_
#define SEFTA_BENCH_SUPPORT_TEMP_FOLDER_H_

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace sefta_bench {

class TempFolder {
 public:
  TempFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr ? base : "/tmp") + "/sefta-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  std::string File(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Removes a database file and the files SQLite keeps beside it, so that a
// benchmark that runs again begins with a new file.
inline void RemoveStoreFiles(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::error_code ignored;
    std::filesystem::remove(path + suffix, ignored);
  }
}

}  // namespace sefta_bench

#endif  // SEFTA_BENCH_SUPPORT_TEMP_FOLDER_H_
