// Finding one entry of a resource group: the group by name or id, then the
// entry by its workstation or folder text.
#ifndef SEFTA_QUERY_FIND_RESOURCE_H_
#define SEFTA_QUERY_FIND_RESOURCE_H_

#include <cstddef>
#include <cstdint>

#include "collection/collection.h"

namespace sefta::query {

// Finds the group by `flags` & 0xF0 (0x10 or 0x40: *name is the input;
// 0x20: *id is the input), then the entry whose Workstation (`pattern`
// non-null) or szFolder (`pattern` null: `folder`) equals the match text in
// any letter case; a match text beginning with '*' picks the group's first
// entry. Delivers, for each non-null output, the entry's Level and, by the
// mode, its Id (name search) or a pointer to its own Name (id search; owned
// by the collection). The collection is not changed.
// 1 null collection or match text, missing search name or id; 8 no group,
// an empty group, or no entry matching; the lookup's 2 or 6 unchanged.
SeftaStatus iSefFindRes(ImpCollection* collection, char** name, int64_t* id,
                        const char* pattern, const char* folder,
                        int32_t* level, uint32_t flags);

// iSefFindRes with messages of its own name and a progress note
// ("iSefFindResEx Completed res %d") of the result; `reserved` is not read.
SeftaStatus iSefFindResEx(ImpCollection* collection, char** name, int64_t* id,
                          const char* pattern, const char* folder,
                          int32_t* level, void* reserved, uint32_t flags);

// What iSefFindResByText answers for a workstation text that would not fit
// a buffer of kWorkstationBuffer bytes with its terminator; never a status
// of the library.
inline constexpr SeftaStatus kTextTooLong = 0xFFFF;
inline constexpr size_t kWorkstationBuffer = 260;

// iSefFindRes (exForm: iSefFindResEx) by a workstation text (null: "*"),
// for the exports: kTextTooLong, with nothing done and nothing reported,
// when the text is too long (the export refuses it with a message of its
// own), since refusing it rather than cutting it means a find never
// matches another workstation than the caller named. The text is read
// where the caller keeps it: the find only reads it.
SeftaStatus iSefFindResByText(ImpCollection* collection, char** name,
                              int64_t* id, const char* workstation,
                              int32_t* level, uint32_t flags, bool exForm);

}  // namespace sefta::query

#endif  // SEFTA_QUERY_FIND_RESOURCE_H_
