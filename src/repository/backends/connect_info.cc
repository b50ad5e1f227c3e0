// Masking of passwords in connection texts. Where libpq is linked, its own
// parser (PQconninfoParse) says which passwords it reads from a text. Beside
// that the text is read here, by libpq's rules for URIs and key/value
// strings and by the reading a user may have meant when a password holds an
// unencoded '/', '?' or '@'; every reading's password is hidden, so where a
// text is malformed more is hidden, never less.
#include "repository/backends/connect_info.h"

#include <algorithm>
#include <cctype>
#include <optional>

#if SEFTA_HAVE_LIBPQ
#include <libpq-fe.h>
#endif

#include "repository/backends/connect_text.h"

namespace sefta::repo {

namespace {

// Where a password may be cut into pieces that a message then quotes on its
// own: libpq splits a URI at these (user, host, port, path, parameters), a
// list of hosts at ',' and key/value strings at '=' and white space.
constexpr std::string_view kPieceDelimiters = "/?@:,=& \t\r\n";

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

// A URI of any scheme: its user information and query may hold a password
// whether the library reads the scheme or refuses it.
std::optional<size_t> UriPrefixLength(std::string_view text) {
  const size_t length = UriSchemeLength(text);
  if (length == 0) return std::nullopt;
  return length;
}

// The password parameters of the query that begins at `query` (the '?').
void AddQuerySecrets(std::string_view text, size_t query,
                     std::vector<SecretSpan>* spans) {
  if (query >= text.size()) return;
  size_t param = query + 1;
  while (param < text.size()) {
    const size_t end = std::min(text.find('&', param), text.size());
    const size_t equals = text.substr(0, end).find('=', param);
    if (equals != std::string_view::npos && equals + 1 < end &&
        IsPasswordKeyword(
            PercentDecoded(text.substr(param, equals - param)))) {
      spans->push_back({equals + 1, end});
    }
    param = end + 1;
  }
}

// The password spans of a URI: the user information's password and every
// password parameter of the query, as libpq reads them and as a password
// with unencoded delimiters was meant.
std::vector<SecretSpan> UriSecrets(std::string_view text, size_t start) {
  std::vector<SecretSpan> spans;
  const size_t colon = text.find(':', start);
  auto addPassword = [&](size_t at) {
    if (colon != std::string_view::npos && colon + 1 < at) {
      spans.push_back({colon + 1, at});
    }
  };
  // libpq: the user information ends at the first '@' before any '/'.
  size_t libpqAt = std::string_view::npos;
  for (size_t i = start; i < text.size() && text[i] != '/'; ++i) {
    if (text[i] == '@') {
      libpqAt = i;
      break;
    }
  }
  if (libpqAt != std::string_view::npos) addPassword(libpqAt);
  // Meant: the password ends at the last '@' before the query, and the query
  // begins at the first '?' after the first '@' (a '?' before it lies in the
  // user information).
  size_t meantAt = std::string_view::npos;
  const size_t firstAt = text.find('@', start);
  if (firstAt != std::string_view::npos) {
    const size_t query = std::min(text.find('?', firstAt), text.size());
    meantAt = text.substr(0, query).rfind('@');
    addPassword(meantAt);
  }
  for (size_t userEnd : {start, libpqAt, meantAt}) {
    if (userEnd != std::string_view::npos) {
      AddQuerySecrets(text, text.find('?', userEnd), &spans);
    }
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

// Every reading's spans, possibly overlapping.
std::vector<SecretSpan> SecretSpans(std::string_view text) {
  if (std::optional<size_t> start = UriPrefixLength(text)) {
    return UriSecrets(text, *start);
  }
  if (text.find('=') != std::string_view::npos) return KeyValueSecrets(text);
  return {};
}

// The spans in text order, overlapping ones joined.
std::vector<SecretSpan> Merged(std::vector<SecretSpan> spans) {
  std::sort(spans.begin(), spans.end(),
            [](const SecretSpan& a, const SecretSpan& b) {
              return a.begin < b.begin;
            });
  std::vector<SecretSpan> merged;
  for (const SecretSpan& span : spans) {
    if (!merged.empty() && span.begin < merged.back().end) {
      merged.back().end = std::max(merged.back().end, span.end);
    } else {
      merged.push_back(span);
    }
  }
  return merged;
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

// The passwords that libpq itself reads from the text; none where libpq is
// not linked or cannot parse the text.
std::vector<std::string> LibpqPasswords(std::string_view connectInfo) {
  std::vector<std::string> passwords;
#if SEFTA_HAVE_LIBPQ
  const std::string text = ForLibpq(connectInfo);
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(text.c_str(), &message);
  PQfreemem(message);
  if (options == nullptr) return passwords;
  for (const PQconninfoOption* option = options; option->keyword != nullptr;
       ++option) {
    if (option->val != nullptr && IsPasswordKeyword(option->keyword)) {
      passwords.emplace_back(option->val);
    }
  }
  PQconninfoFree(options);
#else
  (void)connectInfo;
#endif
  return passwords;
}

// Longest first, so that a text is replaced before a piece of it; without
// duplicates and empty texts.
void SortLongestFirst(std::vector<std::string>* texts) {
  std::sort(texts->begin(), texts->end(),
            [](const std::string& a, const std::string& b) {
              return a.size() != b.size() ? a.size() > b.size() : a < b;
            });
  texts->erase(std::unique(texts->begin(), texts->end()), texts->end());
  texts->erase(std::remove(texts->begin(), texts->end(), std::string()),
               texts->end());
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
  return ReadConnectText(connectInfo).form == ConnectTextForm::kServerUri;
}

std::string MaskConnectInfo(std::string_view connectInfo) {
  const std::vector<SecretSpan> spans = SecretSpans(connectInfo);
  std::string out;
  size_t copied = 0;
  for (const SecretSpan& span : Merged(spans)) {
    out.append(connectInfo.substr(copied, span.begin - copied));
    out.append(kMaskedSecret);
    copied = span.end;
  }
  out.append(connectInfo.substr(copied));
  // A password that libpq reads where none of the readings here found one
  // is hidden wherever it stands.
  const bool uri = UriPrefixLength(connectInfo).has_value();
  for (const std::string& password : LibpqPasswords(connectInfo)) {
    const bool found = std::any_of(
        spans.begin(), spans.end(), [&](const SecretSpan& span) {
          std::string_view raw =
              connectInfo.substr(span.begin, span.end - span.begin);
          return raw == password ||
                 (uri ? PercentDecoded(raw) : Unescaped(raw)) == password;
        });
    if (!found) ReplaceAll(&out, password, kMaskedSecret);
  }
  return out;
}

std::vector<std::string> ConnectInfoSecrets(std::string_view connectInfo) {
  std::vector<std::string> secrets = LibpqPasswords(connectInfo);
  const bool uri = UriPrefixLength(connectInfo).has_value();
  for (const SecretSpan& span : SecretSpans(connectInfo)) {
    std::string_view raw = connectInfo.substr(span.begin, span.end - span.begin);
    secrets.emplace_back(raw);
    secrets.push_back(uri ? PercentDecoded(raw) : Unescaped(raw));
  }
  SortLongestFirst(&secrets);
  return secrets;
}

std::vector<std::string> SecretTexts(std::vector<std::string> secrets) {
  const size_t wholeCount = secrets.size();
  for (size_t i = 0; i < wholeCount; ++i) {
    const std::string whole = secrets[i];
    size_t begin = 0;
    while (begin < whole.size()) {
      const size_t end =
          std::min(whole.find_first_of(kPieceDelimiters, begin), whole.size());
      if (end - begin >= kMinSecretPiece && end - begin < whole.size()) {
        secrets.push_back(whole.substr(begin, end - begin));
      }
      begin = end + 1;
    }
  }
  SortLongestFirst(&secrets);
  return secrets;
}

std::string MaskTexts(std::string_view message,
                      const std::vector<std::string>& texts) {
  std::string out(message);
  for (const std::string& text : texts) ReplaceAll(&out, text, kMaskedSecret);
  return out;
}

std::string MaskSecretsIn(std::string_view message,
                          std::string_view connectInfo) {
  const std::vector<std::string> secrets = ConnectInfoSecrets(connectInfo);
  if (secrets.empty()) return std::string(message);
  std::string out(message);
  ReplaceAll(&out, connectInfo, MaskConnectInfo(connectInfo));
  return MaskTexts(out, SecretTexts(secrets));
}

}  // namespace sefta::repo
