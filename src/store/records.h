// The records kept per id: one repository object of class
// "SeftaLib/DBRecord" per (kind, id), named as store/record_name.h says,
// whose items are Id (the id's 8 bytes as held in memory), Type (the kind
// byte) and Data (a serialized collection).
//
// The global lock covers only the creation or load of the record object;
// its items are set, read, saved and deleted outside the lock. Each
// function takes it once for its record and never again while it holds it;
// the collection that SeftaLoadImpById makes takes it in iSeftaInit, after
// the record's load has let it go.
//
// The loads refuse a record that is not the one its name says
// (store/record_identity.h); the saves and the deletes replace or remove a
// record whose stored form does not decode without reading it
// (store/unreadable_record.h).
#ifndef SEFTA_STORE_RECORDS_H_
#define SEFTA_STORE_RECORDS_H_

#include <cstddef>
#include <cstdint>

#include "sefta/sefta.h"

// The record class and its items, in the order a save sets them. The
// repository's class library (repository/SeftaLib.classes) defines the
// class under this path.
inline constexpr const char* kRecordClass = "SeftaLib/DBRecord";
inline constexpr const char* kRecordItemId = "Id";
inline constexpr const char* kRecordItemType = "Type";
inline constexpr const char* kRecordItemData = "Data";
// The bytes that follow the data in a buffer of SeftaLoadById: ten zeros.
inline constexpr size_t kLoadPadding = 10;

// SeftaSaveById, SeftaLoadById, SeftaDeleteById, SeftaSaveImpById,
// SeftaLoadImpById and SeftaDeleteImpById.
SeftaStatus iSefSaveById(DbHandle db, const void* data, uint32_t size,
                         RecordKind kind, int64_t id);
SeftaStatus iSefLoadById(DbHandle db, void** outData, uint32_t* outSize,
                         RecordKind kind, int64_t id);
SeftaStatus iSefDeleteById(DbHandle db, RecordKind kind, int64_t id,
                           uint32_t deleteFlags);
SeftaStatus iSefSaveImpById(DbHandle db, ImpHandle handle, RecordKind kind,
                            int64_t id);
SeftaStatus iSefLoadImpById(DbHandle db, ImpHandle* outHandle, RecordKind kind,
                            int64_t id);
SeftaStatus iSefDeleteImpById(DbHandle db, ImpHandle* handle, int64_t id,
                              RecordKind kind, uint32_t deleteFlags);

#endif  // SEFTA_STORE_RECORDS_H_
