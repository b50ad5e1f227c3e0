// A host program compiled for the MSVC ABI (clang --target=x86_64-pc-
// windows-msvc) from the public header, and linked by an MSVC-compatible
// linker (lld-link) against the import library of sefta.dll: it reaches the
// eight C++ functions only through their MSVC-decorated names, which
// cmake/sefta.def exports. It has no C runtime, so it reports through its
// exit status: 0 when every call answered as the header promises, else the
// number of the first check that failed.
#include "sefta/sefta.h"

namespace {

int Run() {
  int enabled = 0;
  if (SeftaIsCustResFlagEnabled(6u, 3u, &enabled) != SEFTA_OK || enabled != 2) return 1;
  if (SeftaIsCustResFlagEnabled(6u, 3u, nullptr) != SEFTA_INVALID_PARAMETER) return 2;

  ImpHandle collection = SeftaImpCreateImpHandle();
  if (collection == nullptr) return 3;
  VARIANT value;
  V_VT(&value) = VT_I4;
  V_I4(&value) = 7;
  if (SeftaAddProperty(collection, 5, "Answer", &value, 0) != SEFTA_OK) return 4;

  if (SeftaAddRes(collection, 9, "Printer", "WS-01", 3, 0) != SEFTA_OK) return 5;

  void* object = nullptr;
  if (SeftaFindObject(collection, "Answer", &object, 0) != SEFTA_OK || object == nullptr) return 6;
  void* byName = nullptr;
  if (SeftaFindObject(collection, "Printer", &byName, 0) != SEFTA_OK) return 7;
  // Resources are found by id as well (properties by name only).
  void* byId = nullptr;
  if (SeftaFindObjectById(collection, 9, &byId, 0) != SEFTA_OK || byId != byName) return 8;
  if (SeftaFindObject(collection, "Missing", &object, 0) != SEFTA_NOT_FOUND) return 9;
  if (SeftaFindObjectById(collection, -1, &object, 0) != SEFTA_INVALID_PARAMETER) return 10;

  // Each answers 1 for its null second argument before it looks at the
  // first: the arguments arrive where the declarations put them.
  int notADatabase = 0;
  if (SeftaLoadObject(&notADatabase, nullptr) != SEFTA_INVALID_PARAMETER) return 11;
  if (SeftaSaveObject(&notADatabase, nullptr) != SEFTA_INVALID_PARAMETER) return 12;
  if (SeftaDeleteObject(&notADatabase, nullptr, 0) != SEFTA_INVALID_PARAMETER) return 13;
  if (SeftaAddObject(nullptr, 1, "x", nullptr, 0) != SEFTA_CANNOT) return 14;
  if (SeftaGetNextObject(nullptr, nullptr, nullptr, nullptr, nullptr, 0) != SEFTA_CANNOT) return 15;

  if (SeftaImpDeleteImpHandle(collection) != SEFTA_OK) return 16;
  return 0;
}

}  // namespace

extern "C" int mainCRTStartup() { return Run(); }
