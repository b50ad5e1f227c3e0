// The names of the records by id: "<id>_Group", "<id>_User" and
// "<id>_SLPGroup", the id in signed decimal. This module alone knows the
// scheme; the record functions form names with it and the record listing
// reads them back with it.
#ifndef SEFTA_STORE_RECORD_NAME_H_
#define SEFTA_STORE_RECORD_NAME_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sefta/sefta.h"

namespace sefta::store {

// The size of the buffer a record name is formed in. The longest name,
// "-9223372036854775808_SLPGroup", takes 30 bytes of it.
inline constexpr size_t kRecordNameSize = 260;

// Forms the name of the record of (kind, id) in `name` (kRecordNameSize
// bytes, zero-filled first): the id in signed decimal, then "_Group" (0),
// "_User" (1) or "_SLPGroup" (2). Any other kind leaves the name empty, so
// every such kind would share the record of the empty name: the record
// functions refuse those kinds (IsRecordKind) before they form a name.
void iSefRecordName(RecordKind kind, int64_t id, char* name);

// Whether records of `kind` have names of their own: 0, 1 and 2.
bool IsRecordKind(RecordKind kind);

// The kind and id of a record name. True only for a name exactly as
// iSefRecordName forms it: an id written otherwise ("007_User", "+7_User",
// "-0_User"), an id beyond the int64 range, another suffix or the empty
// name is the record of no (kind, id), and leaves *kind and *id
// unspecified.
bool iSefParseRecordName(std::string_view name, RecordKind* kind, int64_t* id);

}  // namespace sefta::store

#endif  // SEFTA_STORE_RECORD_NAME_H_
