// OpenBackend: picks the storage backend that a connection text names.
//
// A "postgresql://" or "postgres://" URI names a database server
// (postgres_backend.h); every other text is the path of an SQLite database
// file (sqlite_backend.h says which paths it refuses).
#include "repository/backends/connect_info.h"
#include "repository/backends/postgres_backend.h"
#include "repository/backends/sqlite_backend.h"
#include "repository/storage_backend.h"

namespace sefta::repo {

ObrStatus OpenBackend(const std::string& connectInfo, uint32_t mode,
                      std::unique_ptr<StorageBackend>* out,
                      std::string* error) {
  if (out == nullptr) return OBR_ERR_PARAM;
  out->reset();
  if (IsServerUri(connectInfo)) {
    return PostgresBackend::Open(connectInfo, mode, out, error);
  }
  return SqliteBackend::Open(connectInfo, mode, out, error);
}

}  // namespace sefta::repo
