// What a save and a delete of a record do when the record they find does
// not load because its stored form does not decode (an item the class does
// not have or has twice, a value beyond its limit, items that do not match
// the store's checksum): neither needs the old record, so a host can always
// reset or remove a damaged one. A save replaces it whole, a delete removes
// it, and neither reads it.
//
// Both run under the global lock, after the failed load has ended the
// record's handle, and name their caller's function in their messages.
#ifndef SEFTA_STORE_UNREADABLE_RECORD_H_
#define SEFTA_STORE_UNREADABLE_RECORD_H_

#include "sefta/sefta.h"

namespace sefta::store {

// For SeftaSaveById: a fresh handle in *record that holds a new record
// object of the name `name`, every item unset, which replaces the stored
// one when it is saved (OBR_RenewObject). A record gone meanwhile is made
// anew. 0, or 6 after its message; the caller releases *record either way.
SeftaStatus iSefRenewUnreadableRecord(DbHandle db, const char* name,
                                      void** record);

// For SeftaDeleteById and SeftaDeleteImpById: a fresh handle in *record
// that designates the stored record `name` without loading it, for its
// removal. 0; 6 (*record then null) when that cannot be had, also when
// the record is gone meanwhile, after its message.
SeftaStatus iSefDesignateUnreadableRecord(DbHandle db, const char* name,
                                          const char* function, void** record);

}  // namespace sefta::store

#endif  // SEFTA_STORE_UNREADABLE_RECORD_H_
