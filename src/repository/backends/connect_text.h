// What a connection text names, by its form alone: the path of an SQLite
// database file, a PostgreSQL server (a libpq URI or libpq's key/value
// words), or something the library does not read, which an open refuses
// (OBR_ERR_PARAM) before any file is made or any server is asked.
//
// The rule, in this order:
//   1. A text that begins with a URI scheme of two characters or more
//      followed by "://" (RFC 3986: a letter, then letters, digits, '+',
//      '-' or '.') is a URI. Schemes compare without regard to case, as the
//      RFC says: "postgresql" and "postgres" name a server; "file" is an
//      SQLite URI file name, which the SQLite backend refuses with its own
//      reason; any other scheme ("mysql://", the misspelt "postgresq://")
//      is refused. One-letter schemes are left out, so "C://data/x.db", a
//      Windows path, stays a path.
//   2. A text that, after white space, begins with a word (a letter or '_',
//      then letters, digits or '_') and, after white space, '=' is libpq's
//      key/value form: when the word is one of libpq's connection keywords
//      (IsLibpqKeyword, in lower case as libpq spells them) it names a
//      server; otherwise it is refused. A database file whose name looks
//      so ("backup=1.db") is reached as "./backup=1.db".
//   3. Every other text is the path of a database file.
// Only the form is read here; libpq reads the rest of a server's text when
// it connects, and what it refuses there is a failed connect.
#ifndef SEFTA_REPOSITORY_BACKENDS_CONNECT_TEXT_H_
#define SEFTA_REPOSITORY_BACKENDS_CONNECT_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace sefta::repo {

enum class ConnectTextForm {
  kFilePath,     // an SQLite database file (and "file:" URIs, which it refuses)
  kServerUri,    // postgresql:// or postgres://, the scheme in any case
  kServerWords,  // libpq's key/value form, beginning with a keyword of libpq
  kOtherUri,     // a URI of another scheme: refused
  kUnknownWord,  // the key/value form with a first word libpq does not know
};

struct ConnectTextReading {
  ConnectTextForm form = ConnectTextForm::kFilePath;
  // The URI's scheme, or the first word of the key/value form, as written;
  // empty for a file path. Never a secret: no value is looked at.
  std::string_view word;
};

// Reads the form of `connectInfo` by the rule above.
ConnectTextReading ReadConnectText(std::string_view connectInfo);

// The length of "scheme://" at the start of `text` for a scheme of rule 1;
// 0 when the text does not begin so.
size_t UriSchemeLength(std::string_view text);

// True for a keyword of libpq's connection texts ("host", "dbname", ...).
bool IsLibpqKeyword(std::string_view word);

// The text as libpq is to read it: a server URI with its scheme in lower
// case, libpq knowing only that spelling; any other text as it is.
std::string ForLibpq(std::string_view connectInfo);

// Why a text of form kOtherUri or kUnknownWord is refused, naming its
// scheme or word but nothing else of it (it may hold a password).
std::string WhyNotReadable(const ConnectTextReading& reading);

}  // namespace sefta::repo

#endif  // SEFTA_REPOSITORY_BACKENDS_CONNECT_TEXT_H_
