// What can still be read of a damaged record: its Data read as far as it
// goes, also when the record does not load because its items do not match
// the store's checksum, with where the read stopped and why. The worker of
// SeftaSalvageById. The store is never changed.
#ifndef SEFTA_STORE_RECORD_SALVAGE_H_
#define SEFTA_STORE_RECORD_SALVAGE_H_

#include <string>

#include "serial/reader.h"
#include "sefta/sefta.h"

namespace sefta::store {

struct SalvagedRecord {
  // Why the record does not load, as SeftaForEachRecordEx says it (its
  // checksum, its identity, its stored form); empty when it loads.
  std::string fault;
  // Where the read of its Data stopped; whole when it read to its end.
  // With a stored form that does not decode nothing is read.
  serial::ReadStop read;
};

// Reads the record of (kind, id) of `db` into a new collection in *out
// (null on every status but 0 and 5) and says in *found what is wrong
// with it. 0 the record loads and its Data reads whole; 5 it is damaged
// (found->fault or found->read says how), *out holding the objects read
// before the fault; 8 no such record; 6 a handle that is not open or a
// repository failure; 2 no memory. Loads under the global lock as
// SeftaLoadById does, and reads the Data outside it.
SeftaStatus iSefSalvageById(DbHandle db, RecordKind kind, int64_t id,
                            ImpHandle* out, SalvagedRecord* found);

}  // namespace sefta::store

#endif  // SEFTA_STORE_RECORD_SALVAGE_H_
