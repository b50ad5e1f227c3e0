// The library's check of an open database: the store's own check of its
// storage, then every record read and its data deserialized, the appended
// buffers inside it included.
#ifndef SEFTA_STORE_CHECK_H_
#define SEFTA_STORE_CHECK_H_

#include <cstdint>
#include <string>
#include <vector>

#include "sefta/sefta.h"

namespace sefta::store {

struct StoreFault {
  int what = SEFTA_FAULT_STORAGE;  // SEFTA_FAULT_*
  RecordKind kind = 0;             // SEFTA_FAULT_RECORD: the record's kind
  int64_t id = 0;                  // and id
  std::string text;                // what is wrong, one line
};

struct CheckFindings {
  // The storage's faults first, then the records' in the order of kind,
  // then id.
  std::vector<StoreFault> faults;
  uint32_t records = 0;  // records checked
};

// Checks `db` without changing it and replaces *out with what it found.
// The records are those SeftaForEachRecord lists; one of one byte or less
// is an empty collection. What the storage check cannot carry out (a lost
// server, a store whose records cannot be listed) is a fault of its own,
// as is a record that does not load. The storage check and the listing run
// under the global lock; each record is then loaded under it as
// SeftaLoadById loads, and read outside it.
// 0 the check ran to its end; 2 no memory; 6 a handle that is not open
// (also one that another thread closed during the check), or the library's
// repository project does not open, so no collection can be read. *out is
// empty after any status but 0.
SeftaStatus iSefCheckStore(DbHandle db, CheckFindings* out);

}  // namespace sefta::store

#endif  // SEFTA_STORE_CHECK_H_
