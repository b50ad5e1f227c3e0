// The exported check of a database, an extension of the database family.
#include "frame/log.h"
#include "sefta/sefta.h"
#include "store/check.h"

// The whole check is done before the first visit, so the visitor sees finished findings and never
// runs when the check itself fails.
extern "C" SEFTA_EXPORT SeftaStatus SeftaCheckDb(DbHandle db,
                                                 SeftaCheckVisitor visit,
                                                 void* context,
                                                 uint32_t* records) {
  if (db == nullptr || visit == nullptr) {
    SEFTA_FAIL("SeftaCheckDb Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  sefta::store::CheckFindings check;
  const SeftaStatus status = sefta::store::iSefCheckStore(db, &check);
  if (status != SEFTA_OK) return status;
  // Written before the visits, so the count is there even when the visitor stops early.
  if (records != nullptr) *records = check.records;
  for (const sefta::store::StoreFault& found : check.faults) {
    SeftaCheckFault fault{};
    fault.what = found.what;
    fault.kind = found.kind;
    fault.id = found.id;
    // The text belongs to check and ends with this call; a visitor that keeps it must copy it.
    fault.text = found.text.c_str();
    if (visit(context, &fault) != 0) break;
  }
  return SEFTA_OK;
}
