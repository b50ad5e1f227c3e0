// OpenBackend: picks the storage backend that a connection text names.
//
// A libpq URI ("postgresql://" or "postgres://", the scheme in any case) or
// libpq's key/value words name a database server (postgres_backend.h); a
// URI of another scheme and key/value words that libpq does not know are
// refused; every other text is the path of an SQLite database file
// (sqlite_backend.h says which paths it refuses). connect_text.h has the
// rule.
#include "repository/backends/connect_text.h"
#include "repository/backends/postgres_backend.h"
#include "repository/backends/sqlite_backend.h"
#include "repository/storage_backend.h"

namespace sefta::repo {

ObrStatus OpenBackend(const std::string& connectInfo, uint32_t mode,
                      std::unique_ptr<StorageBackend>* out,
                      std::string* error) {
  if (out == nullptr) return OBR_ERR_PARAM;
  out->reset();
  const ConnectTextReading reading = ReadConnectText(connectInfo);
  switch (reading.form) {
    case ConnectTextForm::kServerUri:
    case ConnectTextForm::kServerWords:
      return PostgresBackend::Open(ForLibpq(connectInfo), mode, out, error);
    case ConnectTextForm::kOtherUri:
    case ConnectTextForm::kUnknownWord:
      if (error != nullptr) *error = WhyNotReadable(reading);
      return OBR_ERR_PARAM;
    case ConnectTextForm::kFilePath:
      break;
  }
  return SqliteBackend::Open(connectInfo, mode, out, error);
}

}  // namespace sefta::repo
