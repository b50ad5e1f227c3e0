// Text conversions between the library's texts and what the command reads
// and writes: UTF-8 on the command line and in JSON, wide text (UTF-32 or
// UTF-16, as wchar_t is) in categories and BSTR values, and narrow texts
// (names, workstations, folders) that are usually, but not always, UTF-8.
#ifndef SEFTA_TOOLS_SEFTA_TEXT_H_
#define SEFTA_TOOLS_SEFTA_TEXT_H_

#include <cstddef>
#include <optional>
#include <string>

namespace sefta_tool {

// Null when the wide text holds a unit that is no Unicode scalar value (a
// lone surrogate, a value above U+10FFFF).
std::optional<std::string> Utf8FromWide(const wchar_t* text, size_t length);
// Null when the bytes are not well-formed UTF-8.
std::optional<std::wstring> WideFromUtf8(const std::string& text);
bool IsValidUtf8(const std::string& text);

// For tables: the text with every unit that does not convert shown as
// U+FFFD, and control characters escaped (\n, \t, \xNN).
std::string DisplayWide(const wchar_t* text, size_t length);
std::string DisplayNarrow(const std::string& text);

}  // namespace sefta_tool

#endif  // SEFTA_TOOLS_SEFTA_TEXT_H_
