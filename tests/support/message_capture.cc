/*
 * Registers a static function as the library's message sink, with the capture's own address as
 * context, and copies each message into a vector. Sink and the readers lock the same mutex, so
 * messages may arrive on other threads while a test reads. The destructor sets no sink at all, so
 * only one capture should live at a time.
 */
#include "support/message_capture.h"

#include "sefta/debug.h"

MessageCapture::MessageCapture() { SeftaSetMessageSink(&Sink, this); }

MessageCapture::~MessageCapture() { SeftaSetMessageSink(nullptr, nullptr); }

void MessageCapture::Sink(void* context, int component, int levelA, int levelB,
                          const char* text) {
  auto* self = static_cast<MessageCapture*>(context);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->messages_.push_back({component, levelA, levelB, text ? text : ""});
}

// Returns a copy made under the lock, so the caller can walk it while more messages arrive.
std::vector<CapturedMessage> MessageCapture::messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

std::vector<std::string> MessageCapture::texts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& m : messages_) out.push_back(m.text);
  return out;
}

// Takes no lock itself: Count does, and a std::mutex must not be locked twice by one thread.
bool MessageCapture::Has(const std::string& text) const {
  return Count(text) > 0;
}

bool MessageCapture::Has(const std::string& text, int levelA,
                         int levelB) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& m : messages_) {
    if (m.text == text && m.levelA == levelA && m.levelB == levelB) return true;
  }
  return false;
}

bool MessageCapture::HasPrefix(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& m : messages_) {
    // A text shorter than the prefix compares unequal; an empty prefix matches any message.
    if (m.text.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

size_t MessageCapture::Count(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& m : messages_) n += (m.text == text);
  return n;
}

void MessageCapture::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.clear();
}
