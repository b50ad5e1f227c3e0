/*
 * Converts between UTF-8 and wide text, and makes text fit to show on a terminal. Two decoders,
 * one for each encoding, read one scalar value at a time and move the caller's index past it. The
 * strict conversions give up at the first bad unit, while the display functions put U+FFFD in its
 * place and go on. What counts as well-formed is decided in the decoders alone, so the encoders
 * expect scalar values and do not check them again.
 */
#include "text.h"

#include <cstdint>
#include <cstdio>

namespace sefta_tool {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The range left out holds the surrogates, which are halves of UTF-16 pairs and no characters of
// their own.
bool IsScalar(char32_t c) {
  return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

// The size of the value picks the length: U+00E9 takes two bytes, 0xC0 | 3 and 0x80 | 0x29, which
// is C3 A9.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void AppendWide(std::wstring& out, char32_t c) {
  if constexpr (sizeof(wchar_t) == 2) {
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600 here; its upper ten bits are 0x3D and its lower ten 0x200, which
      // gives the pair D83D DE00.
      c -= 0x10000;
      out += static_cast<wchar_t>(0xD800 + (c >> 10));
      out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
      return;
    }
  }
  out += static_cast<wchar_t>(c);
}

// The next scalar value of a wide text, or null for a unit that is none.
// `i` moves past what was read (one unit at least).
std::optional<char32_t> NextWide(const wchar_t* text, size_t length,
                                 size_t& i) {
  char32_t c = static_cast<char32_t>(text[i++]);
  if constexpr (sizeof(wchar_t) == 2) {
    // A signed 16-bit wchar_t would widen with its high bits set; the mask brings the unit back to
    // 0..0xFFFF.
    c &= 0xFFFF;
    // A high surrogate without its low half falls through to the scalar test and fails there. The
    // unit after it stays unread and is decoded by itself next.
    if (c >= 0xD800 && c <= 0xDBFF && i < length) {
      const char32_t low = static_cast<char32_t>(text[i]) & 0xFFFF;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        ++i;
        return 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      }
    }
  }
  if (!IsScalar(c)) return std::nullopt;
  return c;
}

// The next scalar value of UTF-8 bytes, or null for a malformed sequence
// (overlong forms, surrogates and values above U+10FFFF included). `i`
// moves past what was read (one byte at least).
std::optional<char32_t> NextUtf8(const std::string& text, size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i++]);
  if (lead < 0x80) return lead;
  int extra = 0;
  char32_t c = 0;
  // The smallest value that needs this many bytes: C0 80 decodes to 0, which is below 0x80, so it
  // is refused.
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1;
    c = lead & 0x1F;
    minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    c = lead & 0x0F;
    minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    c = lead & 0x07;
    minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  for (int k = 0; k < extra; ++k) {
    if (i >= text.size()) return std::nullopt;
    const auto next = static_cast<unsigned char>(text[i]);
    // The byte that does not fit is not consumed, so a caller that goes on starts again with it:
    // E2 41 gives one failure and then "A".
    if ((next & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (next & 0x3F);
    ++i;
  }
  if (c < minimum || !IsScalar(c)) return std::nullopt;
  return c;
}

// The characters a terminal would act on rather than show: C0 controls,
// DEL, C1 controls (U+009B is the one-byte CSI, U+009D the OSC), the
// bidirectional marks, embeddings, overrides and isolates that reorder
// what follows them, and the line and paragraph separators.
bool ActsOnTerminal(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E ||
         c == 0x200F || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// The one visible form of an escaped character: \u{202E}.
void AppendEscape(std::string& out, char32_t c) {
  char escaped[16];
  std::snprintf(escaped, sizeof escaped, "\\u{%X}", static_cast<unsigned>(c));
  out += escaped;
}

void AppendDisplay(std::string& out, char32_t c, bool doubleBackslash) {
  if (c == '\\' && doubleBackslash) {
    out += "\\\\";
  } else if (ActsOnTerminal(c)) {
    AppendEscape(out, c);
  } else {
    AppendUtf8(out, c);
  }
}

// Columns a terminal gives one character: 0 for combining marks and
// zero-width characters, 2 for East Asian wide and full-width characters
// and emoji, 1 for the rest (wcwidth's answers for these ranges, without
// the locale).
int CharColumns(char32_t c) {
  // Both ends belong to the range. The two tables share no value, so the order in which they are
  // asked does not change the answer.
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kZero[] = {
      {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},
      {0x064B, 0x065F}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E},
      {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200D}, {0x20D0, 0x20FF},
      {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF}};
  static constexpr Range kWide[] = {
      {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},
      {0x23E9, 0x23EC},   {0x23F0, 0x23F0},   {0x23F3, 0x23F3},
      {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},
      {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
      {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
      {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},
      {0x26F2, 0x26F3},   {0x26F5, 0x26F5},   {0x26FA, 0x26FA},
      {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
      {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},
      {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
      {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},
      {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
      {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
      {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},
      {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
      {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4},
      {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004},
      {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A},
      {0x1F200, 0x1F251}, {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF},
      {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAFF},
      {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD}};
  auto in = [c](const auto& ranges) {
    for (const Range& range : ranges) {
      if (c >= range.first && c <= range.last) return true;
    }
    return false;
  };
  if (in(kZero)) return 0;
  if (in(kWide)) return 2;
  return 1;
}

}  // namespace

std::optional<std::string> Utf8FromWide(const wchar_t* text, size_t length) {
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length;) {
    const std::optional<char32_t> c = NextWide(text, length, i);
    if (!c) return std::nullopt;
    AppendUtf8(out, *c);
  }
  return out;
}

std::optional<std::wstring> WideFromUtf8(const std::string& text) {
  std::wstring out;
  // Large enough for the whole result: a sequence gives no more wide units than it has bytes (four
  // bytes make two units at most).
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const std::optional<char32_t> c = NextUtf8(text, i);
    if (!c) return std::nullopt;
    AppendWide(out, *c);
  }
  return out;
}

bool IsValidUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    if (!NextUtf8(text, i)) return false;
  }
  return true;
}

std::string DisplayWide(const wchar_t* text, size_t length) {
  std::string out;
  // The loop has no step of its own; NextWide moves on by one unit at least, so it ends on
  // malformed text too.
  for (size_t i = 0; i < length;) {
    AppendDisplay(out, NextWide(text, length, i).value_or(kReplacement), true);
  }
  return out;
}

std::string DisplayNarrow(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    AppendDisplay(out, NextUtf8(text, i).value_or(kReplacement), true);
  }
  return out;
}

std::string TerminalSafe(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    AppendDisplay(out, NextUtf8(text, i).value_or(kReplacement), false);
  }
  return out;
}

std::string JsonTerminalSafe(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size();) {
    const size_t start = i;
    const std::optional<char32_t> c = NextUtf8(json, i);
    // Controls below U+0020 pass unchanged, since between JSON values they can be plain line
    // breaks. Four hex digits are enough: the highest value that ActsOnTerminal picks is U+2069.
    if (c && *c >= 0x7F && ActsOnTerminal(*c)) {
      char escaped[16];
      std::snprintf(escaped, sizeof escaped, "\\u%04X",
                    static_cast<unsigned>(*c));
      out += escaped;
    } else {
      // Copies the bytes just read instead of encoding them again, so malformed ones stay as they
      // were.
      out.append(json, start, i - start);
    }
  }
  return out;
}

bool SameName(const std::optional<std::string>& name,
              const std::string& wanted) {
  // Folding keeps the length, so different sizes settle the answer, and the loop may index both
  // texts alike.
  if (!name || name->size() != wanted.size()) return false;
  auto fold = [](char c) {
    // Only A to Z change; std::tolower would follow the locale and could touch other bytes.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (fold((*name)[i]) != fold(wanted[i])) return false;
  }
  return true;
}

size_t DisplayColumns(const std::string& text) {
  size_t columns = 0;
  for (size_t i = 0; i < text.size();) {
    columns += static_cast<size_t>(
        CharColumns(NextUtf8(text, i).value_or(kReplacement)));
  }
  return columns;
}

}  // namespace sefta_tool
