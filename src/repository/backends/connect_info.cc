// Masking of passwords in connection texts. The parsing follows libpq's own
// rules for URIs and key/value strings closely enough to find every place a
// password can stand; where a text is malformed it hides more, never less.
#include "repository/backends/connect_info.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace sefta::repo {

namespace {

constexpr std::string_view kUriPrefixes[] = {"postgresql://", "postgres://"};

// A span of the text that holds a password: [begin, end).
struct SecretSpan {
  size_t begin;
  size_t end;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX sequences decoded; a malformed one is kept as written.
std::string PercentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = HexValue(text[i + 1]);
      int low = HexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// libpq's "password" and "sslpassword" (the client key's passphrase).
bool IsPasswordKeyword(std::string_view keyword) {
  constexpr std::string_view kSuffix = "password";
  return keyword.size() >= kSuffix.size() &&
         EqualsIgnoringCase(keyword.substr(keyword.size() - kSuffix.size()),
                            kSuffix);
}

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)); }

std::optional<size_t> UriPrefixLength(std::string_view text) {
  for (std::string_view prefix : kUriPrefixes) {
    if (text.starts_with(prefix)) return prefix.size();
  }
  return std::nullopt;
}

// The password spans of a URI: the user information's password and every
// password parameter of the query.
std::vector<SecretSpan> UriSecrets(std::string_view text, size_t start) {
  std::vector<SecretSpan> spans;
  const size_t query = std::min(text.find('?', start), text.size());
  // libpq ends the user information at the first '@' before a '/'; taking
  // the last '@' before the query also covers a password that holds an
  // unencoded '/' or '@'.
  const size_t at = text.substr(0, query).rfind('@');
  if (at != std::string_view::npos && at >= start) {
    const size_t colon = text.substr(0, at).find(':', start);
    if (colon != std::string_view::npos && colon + 1 < at) {
      spans.push_back({colon + 1, at});
    }
  }
  size_t param = query + 1;
  while (param < text.size()) {
    const size_t end = std::min(text.find('&', param), text.size());
    const size_t equals = text.substr(0, end).find('=', param);
    if (equals != std::string_view::npos && equals + 1 < end &&
        IsPasswordKeyword(
            PercentDecoded(text.substr(param, equals - param)))) {
      spans.push_back({equals + 1, end});
    }
    param = end + 1;
  }
  return spans;
}

// The password values of a key/value string, as libpq reads it: words
// `keyword = value`, a value either bare (up to white space) or in single
// quotes, with backslash escapes in both.
std::vector<SecretSpan> KeyValueSecrets(std::string_view text) {
  std::vector<SecretSpan> spans;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    if (i == text.size()) break;
    const size_t keyBegin = i;
    while (i < text.size() && text[i] != '=' && !IsSpace(text[i])) ++i;
    const bool isPassword =
        IsPasswordKeyword(text.substr(keyBegin, i - keyBegin));
    while (i < text.size() && IsSpace(text[i])) ++i;
    if (i == text.size() || text[i] != '=') {
      // Not a connection string from here on; a password keyword without
      // its '=' may still be followed by the secret.
      if (isPassword && i < text.size()) spans.push_back({i, text.size()});
      break;
    }
    ++i;
    while (i < text.size() && IsSpace(text[i])) ++i;
    const size_t valueBegin = i;
    if (i < text.size() && text[i] == '\'') {
      ++i;
      while (i < text.size() && text[i] != '\'') {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        ++i;
      }
      if (i < text.size()) ++i;  // the closing quote
    } else {
      while (i < text.size() && !IsSpace(text[i])) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        ++i;
      }
    }
    if (isPassword && i > valueBegin) spans.push_back({valueBegin, i});
  }
  return spans;
}

std::vector<SecretSpan> SecretSpans(std::string_view text) {
  if (std::optional<size_t> start = UriPrefixLength(text)) {
    return UriSecrets(text, *start);
  }
  if (text.find('=') != std::string_view::npos) return KeyValueSecrets(text);
  return {};
}

// A key/value value without its quotes and escapes.
std::string Unescaped(std::string_view value) {
  if (value.starts_with('\'')) {
    value.remove_prefix(1);
    if (value.ends_with('\'')) value.remove_suffix(1);
  }
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out.push_back(value[i]);
  }
  return out;
}

void ReplaceAll(std::string* text, std::string_view what,
                std::string_view with) {
  if (what.empty()) return;
  size_t at = 0;
  while ((at = text->find(what, at)) != std::string::npos) {
    text->replace(at, what.size(), with);
    at += with.size();
  }
}

}  // namespace

bool IsServerUri(std::string_view connectInfo) {
  return UriPrefixLength(connectInfo).has_value();
}

std::string MaskConnectInfo(std::string_view connectInfo) {
  std::string out;
  size_t copied = 0;
  for (const SecretSpan& span : SecretSpans(connectInfo)) {
    out.append(connectInfo.substr(copied, span.begin - copied));
    out.append(kMaskedSecret);
    copied = span.end;
  }
  out.append(connectInfo.substr(copied));
  return out;
}

std::vector<std::string> ConnectInfoSecrets(std::string_view connectInfo) {
  std::vector<std::string> secrets;
  const bool uri = IsServerUri(connectInfo);
  for (const SecretSpan& span : SecretSpans(connectInfo)) {
    std::string_view raw = connectInfo.substr(span.begin, span.end - span.begin);
    secrets.emplace_back(raw);
    secrets.push_back(uri ? PercentDecoded(raw) : Unescaped(raw));
  }
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) {
              return a.size() != b.size() ? a.size() > b.size() : a < b;
            });
  secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
  secrets.erase(std::remove(secrets.begin(), secrets.end(), std::string()),
                secrets.end());
  return secrets;
}

std::string MaskSecretsIn(std::string_view message,
                          std::string_view connectInfo) {
  std::string out(message);
  const std::vector<std::string> secrets = ConnectInfoSecrets(connectInfo);
  if (secrets.empty()) return out;
  ReplaceAll(&out, connectInfo, MaskConnectInfo(connectInfo));
  for (const std::string& secret : secrets) {
    ReplaceAll(&out, secret, kMaskedSecret);
  }
  return out;
}

}  // namespace sefta::repo
