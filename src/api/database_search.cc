// The exported search of a database's records, an extension of the
// database family: the store's walk of the records with the finds of the
// query layer as its predicate.
#include <cstring>

#include "frame/log.h"
#include "query/record_match.h"
#include "sefta/sefta.h"
#include "store/record_search.h"

namespace {

// The longest workstation text SeftaFindRes takes.
constexpr size_t kMaxWorkstation = 259;

// Decides whether a query can be searched at all. A property query needs a name that is not empty;
// its workstation and folder are not looked at.
bool ValidQuery(const SeftaRecordQuery& query) {
  if (query.what != SEFTA_MATCH_PROPERTY && query.what != SEFTA_MATCH_RESOURCE)
    return false;
  if (query.kind > SEFTA_KIND_SLP_GROUP && query.kind != SEFTA_KIND_ANY)
    return false;
  if (query.flags != 0 && query.flags != SEFTA_SEARCH_BY_NAME &&
      query.flags != SEFTA_SEARCH_BY_NAME_ALT)
    return false;
  const bool named = query.name != nullptr && query.name[0] != '\0';
  if (query.what == SEFTA_MATCH_PROPERTY) return named;
  // A resource is sought by workstation or by folder, not by both.
  if (query.workstation != nullptr && query.folder != nullptr) return false;
  // A text of 259 bytes passes and one of 260 is refused.
  if (query.workstation != nullptr &&
      std::strlen(query.workstation) > kMaxWorkstation)
    return false;
  // An empty name counts as none: with a workstation the query passes, with neither workstation
  // nor folder it fails.
  return named || query.workstation != nullptr || query.folder != nullptr;
}

}  // namespace

extern "C" SEFTA_EXPORT SeftaStatus SeftaFindRecords(
    DbHandle db, const SeftaRecordQuery* query, SeftaRecordMatchVisitor visit,
    void* context, uint32_t* searched, uint32_t* unreadable) {
  if (db == nullptr || query == nullptr || visit == nullptr ||
      !ValidQuery(*query)) {
    SEFTA_FAIL("SeftaFindRecords Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  // Only this copy gets the defaults; the caller's query stays as it was. The texts are still the
  // caller's.
  SeftaRecordQuery asked = *query;
  if (asked.flags == 0) asked.flags = SEFTA_SEARCH_BY_NAME;
  // The search then sees a single form of "no name", a null pointer.
  if (asked.what == SEFTA_MATCH_RESOURCE && asked.name != nullptr &&
      asked.name[0] == '\0') {
    asked.name = nullptr;
  }
  sefta::store::SearchCounts counts;
  const SeftaStatus status = sefta::store::iSefSearchRecords(
      db, asked, sefta::query::iRecordMatches, visit, context, &counts);
  // The counts are written whatever the status, so a search that ends early still reports how far
  // it came.
  if (searched != nullptr) *searched = counts.searched;
  if (unreadable != nullptr) *unreadable = counts.unreadable;
  return status;
}
