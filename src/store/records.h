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

namespace sefta::store {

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

// SeftaTryLoadById and SeftaTryLoadImpById: the loads above, which answer 8
// without a failure message when the database holds no record of (kind,
// id), and hand out an empty record's Data (SeftaTryLoadImpById: an empty
// collection) instead of refusing it. The output is null on every status
// but 0.
SeftaStatus iSefTryLoadById(DbHandle db, void** outData, uint32_t* outSize,
                            RecordKind kind, int64_t id);
SeftaStatus iSefTryLoadImpById(DbHandle db, ImpHandle* outHandle,
                               RecordKind kind, int64_t id);

// The check of the kind at the top of each function that takes a record's
// kind and id, after the null arguments: true for 0, 1 and 2; otherwise
// logs "<function> Invalid Parameter record kind N" and gives false,
// and the function gives 1 before it touches the database. Every other
// kind would form the one empty record name (record_name.h), so that all of
// them read and overwrite the same record, which no listing shows.
bool CheckRecordKind(RecordKind kind, const char* function);

}  // namespace sefta::store

#endif  // SEFTA_STORE_RECORDS_H_
