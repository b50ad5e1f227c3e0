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

// For tables and messages: the text with every unit that does not convert
// shown as U+FFFD, a backslash doubled, and every character a terminal
// would act on (C0 and C1 controls, DEL, bidirectional controls, line and
// paragraph separators) escaped in the one form \u{HEX}: "\u{1B}",
// "\u{202E}" (docs/command.md, "What reaches a terminal").
std::string DisplayWide(const wchar_t* text, size_t length);
std::string DisplayNarrow(const std::string& text);
// The same escapes without doubling backslashes: for a whole line that may
// already hold texts escaped by DisplayNarrow, and for the library's
// messages, just before they are printed.
std::string TerminalSafe(const std::string& text);
// JSON text (UTF-8, as Json::dump writes it) with DEL and the characters
// from U+0080 on that a terminal acts on written as JSON escapes (\u009B):
// the same JSON value, safe to print. The controls below U+0020 are escaped
// by the dump itself.
std::string JsonTerminalSafe(const std::string& json);
// Whether a name (or workstation) is `wanted` as the library matches names:
// ASCII letters in any case, every other byte exactly. False when unset.
bool SameName(const std::optional<std::string>& name, const std::string& wanted);

// The columns a terminal gives the UTF-8 text (wide East Asian characters
// and emoji take two, combining marks none).
size_t DisplayColumns(const std::string& text);

}  // namespace sefta_tool

#endif  // SEFTA_TOOLS_SEFTA_TEXT_H_
