// FormattedText: a printf-style text of any length, without exceptions.
//
// Short texts are formatted into a buffer on the stack; longer ones into one
// block from the C heap. The sinks call this on every delivery, so the common
// case makes no allocation, and a failure never throws into library code.
#ifndef SEFTA_BASE_FORMATTED_TEXT_H_
#define SEFTA_BASE_FORMATTED_TEXT_H_

#include <cstdarg>
#include <cstddef>

namespace sefta::base {

class FormattedText {
 public:
  // Formats `format` with `args`. Only copies of `args` are consumed, so
  // the caller still owns it (and va_ends it). A null format gives the empty text; a
  // format the C library cannot apply gives the format itself, so the
  // message is not lost. When memory for a long text is short, the text is
  // cut to what the stack buffer holds.
  FormattedText(const char* format, va_list args);
  ~FormattedText();
  FormattedText(const FormattedText&) = delete;
  FormattedText& operator=(const FormattedText&) = delete;

  const char* c_str() const { return text_; }
  size_t size() const { return size_; }

 private:
  static constexpr size_t kStackChars = 512;
  char stack_[kStackChars];
  char* heap_ = nullptr;
  const char* text_ = stack_;
  size_t size_ = 0;
};

}  // namespace sefta::base

#endif  // SEFTA_BASE_FORMATTED_TEXT_H_
