#include "repository/backends/connect_text.h"

#include <algorithm>
#include <cctype>
#include <cstddef>

namespace sefta::repo {

namespace {

// The connection keywords of libpq 16, which this library hands to libpq
// unread. A libpq that lacks one of the newer ones refuses it when it
// connects.
constexpr std::string_view kLibpqKeywords[] = {
    "application_name",
    "channel_binding",
    "client_encoding",
    "connect_timeout",
    "dbname",
    "fallback_application_name",
    "gssdelegation",
    "gssencmode",
    "gsslib",
    "host",
    "hostaddr",
    "keepalives",
    "keepalives_count",
    "keepalives_idle",
    "keepalives_interval",
    "krbsrvname",
    "load_balance_hosts",
    "options",
    "passfile",
    "password",
    "port",
    "replication",
    "require_auth",
    "requirepeer",
    "service",
    "ssl_max_protocol_version",
    "ssl_min_protocol_version",
    "sslcert",
    "sslcertmode",
    "sslcompression",
    "sslcrl",
    "sslcrldir",
    "sslkey",
    "sslmode",
    "sslpassword",
    "sslrootcert",
    "sslsni",
    "target_session_attrs",
    "tcp_user_timeout",
    "user",
};

bool IsAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)); }
bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)); }
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)); }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

size_t UriSchemeLength(std::string_view text) {
  if (text.empty() || !IsAlpha(text[0])) return 0;
  size_t end = 1;
  while (end < text.size() &&
         (IsAlpha(text[end]) || IsDigit(text[end]) || text[end] == '+' ||
          text[end] == '-' || text[end] == '.')) {
    ++end;
  }
  if (end < 2 || text.substr(end, 3) != "://") return 0;
  return end + 3;
}

bool IsLibpqKeyword(std::string_view word) {
  return std::find(std::begin(kLibpqKeywords), std::end(kLibpqKeywords),
                   word) != std::end(kLibpqKeywords);
}

ConnectTextReading ReadConnectText(std::string_view connectInfo) {
  if (const size_t length = UriSchemeLength(connectInfo); length != 0) {
    const std::string_view scheme = connectInfo.substr(0, length - 3);
    if (EqualsIgnoringCase(scheme, "postgresql") ||
        EqualsIgnoringCase(scheme, "postgres")) {
      return {ConnectTextForm::kServerUri, scheme};
    }
    if (EqualsIgnoringCase(scheme, "file")) return {};
    return {ConnectTextForm::kOtherUri, scheme};
  }
  size_t at = 0;
  while (at < connectInfo.size() && IsSpace(connectInfo[at])) ++at;
  const size_t wordBegin = at;
  if (at < connectInfo.size() &&
      (IsAlpha(connectInfo[at]) || connectInfo[at] == '_')) {
    while (at < connectInfo.size() &&
           (IsAlpha(connectInfo[at]) || IsDigit(connectInfo[at]) ||
            connectInfo[at] == '_')) {
      ++at;
    }
    const std::string_view word =
        connectInfo.substr(wordBegin, at - wordBegin);
    while (at < connectInfo.size() && IsSpace(connectInfo[at])) ++at;
    if (at < connectInfo.size() && connectInfo[at] == '=') {
      return {IsLibpqKeyword(word) ? ConnectTextForm::kServerWords
                                   : ConnectTextForm::kUnknownWord,
              word};
    }
  }
  return {};
}

std::string ForLibpq(std::string_view connectInfo) {
  std::string text(connectInfo);
  if (ReadConnectText(connectInfo).form == ConnectTextForm::kServerUri) {
    const size_t scheme = UriSchemeLength(connectInfo) - 3;
    std::transform(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(scheme),
                   text.begin(), [](char c) {
                     return static_cast<char>(
                         std::tolower(static_cast<unsigned char>(c)));
                   });
  }
  return text;
}

std::string WhyNotReadable(const ConnectTextReading& reading) {
  const std::string word(reading.word);
  if (reading.form == ConnectTextForm::kOtherUri) {
    return "the connection text is a URI of scheme '" + word +
           "', which the library does not read: a server is reached with a "
           "postgresql:// or postgres:// URI, a database file by its path";
  }
  return "the connection text begins with '" + word +
         "=', the key/value form of a server's connection text, but '" + word +
         "' is no connection keyword of libpq (they are in lower case, such "
         "as host, port, dbname, user); a database file of such a name is "
         "reached as ./" +
         word + "=...";
}

}  // namespace sefta::repo
