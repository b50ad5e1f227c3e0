// Captures the library's debug messages for the duration of a test.
#ifndef SEFTA_TESTS_SUPPORT_MESSAGE_CAPTURE_H_
#define SEFTA_TESTS_SUPPORT_MESSAGE_CAPTURE_H_

#include <mutex>
#include <string>
#include <vector>

struct CapturedMessage {
  int component;
  int levelA;
  int levelB;
  std::string text;
};

// Installs itself as the message sink while it lives.
class MessageCapture {
 public:
  MessageCapture();
  ~MessageCapture();

  std::vector<CapturedMessage> messages() const;
  std::vector<std::string> texts() const;
  // True when some message has exactly this text.
  bool Has(const std::string& text) const;
  // True when some message has exactly this text and these levels.
  bool Has(const std::string& text, int levelA, int levelB) const;
  // True when some message begins with `prefix`.
  bool HasPrefix(const std::string& prefix) const;
  size_t Count(const std::string& text) const;
  void Clear();

 private:
  static void Sink(void* context, int component, int levelA, int levelB,
                   const char* text);
  mutable std::mutex mutex_;
  std::vector<CapturedMessage> messages_;
};

#endif  // SEFTA_TESTS_SUPPORT_MESSAGE_CAPTURE_H_
