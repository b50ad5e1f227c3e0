// Whether a loaded record is the record its name says. Every save sets the
// record's Id and Type items from the id and kind its name is formed of;
// a record that another program renamed, or copied under another name,
// still holds the items of the record it was, and is refused rather than
// handed out as the record of its new name.
#ifndef SEFTA_STORE_RECORD_IDENTITY_H_
#define SEFTA_STORE_RECORD_IDENTITY_H_

#include <string>

namespace sefta::store {

// Empty when the record loaded in `record`, stored under `name`, holds the
// Id (the id's 8 bytes) and the Type (the kind byte) of that name;
// otherwise why not, in one line ("its Id item holds 1, not the 4 of its
// name"). A name that iSefParseRecordName does not read (the empty name
// that the kinds beyond 2 share) names no record, so there is nothing to
// compare: empty. Reads the two items with OBR_GetProperty.
std::string iSefRecordIdentityFault(void* record, const std::string& name);

}  // namespace sefta::store

#endif  // SEFTA_STORE_RECORD_IDENTITY_H_
