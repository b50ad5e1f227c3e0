#include "base/formatted_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sefta::base {

FormattedText::FormattedText(const char* format, va_list args) {
  stack_[0] = '\0';
  if (format == nullptr) return;

  va_list first;
  va_copy(first, args);
  const int needed = std::vsnprintf(stack_, kStackChars, format, first);
  va_end(first);
  if (needed < 0) {
    text_ = format;
    size_ = std::strlen(format);
    return;
  }
  const size_t length = static_cast<size_t>(needed);
  if (length < kStackChars) {
    size_ = length;
    return;
  }

  // The stack buffer holds the first kStackChars - 1 characters already;
  // they stay the answer when the heap cannot give more.
  size_ = kStackChars - 1;
  heap_ = static_cast<char*>(std::malloc(length + 1));
  if (heap_ == nullptr) return;
  va_list second;
  va_copy(second, args);
  std::vsnprintf(heap_, length + 1, format, second);
  va_end(second);
  text_ = heap_;
  size_ = length;
}

FormattedText::~FormattedText() { std::free(heap_); }

}  // namespace sefta::base
