#include "text.h"

#include <cstdint>
#include <cstdio>

namespace sefta_tool {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsScalar(char32_t c) {
  return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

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
    c &= 0xFFFF;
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
    if ((next & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (next & 0x3F);
    ++i;
  }
  if (c < minimum || !IsScalar(c)) return std::nullopt;
  return c;
}

void AppendDisplay(std::string& out, char32_t c) {
  switch (c) {
    case '\n':
      out += "\\n";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\\':
      out += "\\\\";
      return;
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(c));
    out += escaped;
    return;
  }
  AppendUtf8(out, c);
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
  for (size_t i = 0; i < length;) {
    AppendDisplay(out, NextWide(text, length, i).value_or(kReplacement));
  }
  return out;
}

std::string DisplayNarrow(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    AppendDisplay(out, NextUtf8(text, i).value_or(kReplacement));
  }
  return out;
}

}  // namespace sefta_tool
