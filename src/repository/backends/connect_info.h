// Connection texts with their secrets hidden, for every message that shows
// one.
//
// A connection text is either an SQLite file path or a libpq connection
// string: a URI ("postgresql://user:secret@host/db?password=secret") or
// key/value words ("host=h password='my secret' dbname=d"). The password in
// any of these places is never logged, shown or stored by the library: each
// message that names a connection text or repeats a libpq error goes
// through these functions first.
#ifndef SEFTA_REPOSITORY_BACKENDS_CONNECT_INFO_H_
#define SEFTA_REPOSITORY_BACKENDS_CONNECT_INFO_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sefta::repo {

// What stands in the place of a hidden secret.
inline constexpr std::string_view kMaskedSecret = "***";

// True for a "postgresql://" or "postgres://" URI, the scheme in any letter
// case (connect_text.h says which texts name a server).
bool IsServerUri(std::string_view connectInfo);

// The shortest piece of a password that is hidden on its own (see
// SecretTexts); a shorter one says little, and hiding it would garble every
// message that has its letters.
inline constexpr size_t kMinSecretPiece = 4;

// `connectInfo` with every password replaced by "***":
//   postgresql://user:secret@host/db     -> postgresql://user:***@host/db
//   postgresql://h/db?password=secret    -> postgresql://h/db?password=***
//   host=h password='a b' dbname=d       -> host=h password=*** dbname=d
// Every parameter whose name ends in "password" is hidden ("password",
// "sslpassword"); names are compared after percent-decoding and without
// regard to case. A URI's user information is hidden both as libpq reads
// it (up to the first '@' before any '/') and as a password with an
// unencoded '/', '?' or '@' was meant (from the first ':' up to the last
// '@' before the query, which begins at the first '?' after the first '@').
// The same holds for a URI of any other scheme ("mysql://u:secret@h"),
// which the library refuses to open but a host may still show. Where libpq
// is linked, a password that its own parser reads is hidden too. A text of
// neither form (an SQLite path) comes back unchanged.
std::string MaskConnectInfo(std::string_view connectInfo);

// The passwords that `connectInfo` holds in every reading of
// MaskConnectInfo, as written and decoded, longest first; empty ones are
// left out.
std::vector<std::string> ConnectInfoSecrets(std::string_view connectInfo);

// What a message must not show of `secrets`: each one whole, and each piece
// of it between the delimiters of a connection text (/ ? @ : , = & and
// white space) that is at least kMinSecretPiece long, since libpq quotes
// such pieces when it reads a password as a host, port or path ("invalid
// integer value "Secret" for connection option "port"" for
// postgresql://app:Secret/9@host/db). Longest first.
std::vector<std::string> SecretTexts(std::vector<std::string> secrets);

// `message` with every occurrence of each of `texts`, in their order,
// replaced by "***".
std::string MaskTexts(std::string_view message,
                      const std::vector<std::string>& texts);

// `message` with `connectInfo` shown masked and with every occurrence of one
// of its passwords, or of a piece of one (SecretTexts), replaced by "***".
// For messages that may repeat the connection text or parts of it, as
// libpq's do ("invalid percent-encoded token: ..." quotes the password it
// could not decode).
std::string MaskSecretsIn(std::string_view message,
                          std::string_view connectInfo);

}  // namespace sefta::repo

#endif  // SEFTA_REPOSITORY_BACKENDS_CONNECT_INFO_H_
