/*
 * Fills a caller's collection with a fixed set of properties and resources through the library's
 * add calls. Each function stops at the first add that fails, and what was added before it stays
 * in the collection.
 */
#include "seed_collections.h"

namespace sefta::fuzz {

bool AddSeedProperties(ImpHandle handle) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = 42;
  if (SeftaAddProperty(handle, 1, "Answer", &v, 0) != 0) return false;
  v.vt = VT_R8;
  v.dblVal = 2.5;
  if (SeftaAddPropertyEx1(handle, 2, "Ratio", &v, 0x10, L"Numbers") != 0) {
    return false;
  }
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(L"hello");
  const SeftaStatus text =
      SeftaAddProperty(handle, 3, "Greeting", &v, SEFTA_PROP_HIDDEN);
  // Clearing comes before the status test, so that the string is freed on failure too. It also
  // empties `v` for the boolean below.
  VariantClear(&v);
  if (text != 0) return false;
  v.vt = VT_BOOL;
  v.boolVal = VARIANT_TRUE;
  return SeftaAddProperty(handle, 4, "Answer", &v, SEFTA_ADD_JOIN) == 0;
}

bool AddSeedResources(ImpHandle handle) {
  const uint32_t byName = SEFTA_SEARCH_BY_NAME;
  return SeftaAddResEx(handle, 10, "Printer", "WS1", "C:\\print", 1,
                       byName) == 0 &&
         SeftaAddRes(handle, 11, "Printer", "WS2", 2,
                     SEFTA_ADD_APPEND | byName) == 0 &&
         SeftaAddRes(handle, 12, "Printer", "WS3", 3,
                     SEFTA_ADD_APPEND | byName) == 0 &&
         SeftaAddRes(handle, 13, "Scanner", "WS1", 9, byName) == 0;
}

}  // namespace sefta::fuzz
