#include "output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>
#include <streambuf>

#include "text.h"

namespace sefta_tool {

namespace {

// Hands what std::cout writes to the C stream stdout (which buffers it) and
// keeps the errno of the first write or flush that failed; later writes are
// dropped.
class StdoutBuffer : public std::streambuf {
 public:
  bool failed() const { return failed_; }
  int error() const { return error_; }

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    const char one = static_cast<char>(c);
    return Write(&one, 1) ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    return Write(text, static_cast<size_t>(count)) ? count : 0;
  }
  int sync() override {
    if (failed_) return -1;
    errno = 0;
    if (std::fflush(stdout) != 0) {
      Fail();
      return -1;
    }
    return 0;
  }

 private:
  bool Write(const char* text, size_t count) {
    if (failed_) return false;
    errno = 0;
    if (std::fwrite(text, 1, count, stdout) != count) {
      Fail();
      return false;
    }
    return true;
  }
  void Fail() {
    failed_ = true;
    error_ = errno;
  }

  bool failed_ = false;
  int error_ = 0;
};

// Never destroyed: std::cout is flushed once more after every static object
// of the program has ended, and its buffer must still be there then.
StdoutBuffer& Buffer() {
  alignas(StdoutBuffer) static unsigned char storage[sizeof(StdoutBuffer)];
  static StdoutBuffer* buffer = new (storage) StdoutBuffer;
  return *buffer;
}

}  // namespace

void StartOutput() { std::cout.rdbuf(&Buffer()); }

std::string OutputFailure() {
  std::cout.flush();
  StdoutBuffer& buffer = Buffer();
  if (!buffer.failed() && std::cout.good() && !std::ferror(stdout)) return "";
  std::string message = "cannot write the output";
  if (buffer.error() != 0)
    message += ": " + std::string(std::strerror(buffer.error()));
  return message;
}

void PrintError(const std::string& line) {
  std::cout.flush();
  const std::string text = "sefta: " + TerminalSafe(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace sefta_tool
