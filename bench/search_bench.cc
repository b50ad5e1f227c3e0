// Searching a store: SeftaFindRecords over 50 000 records of 20 objects
// each (15 properties, 5 resources) in an SQLite file, for a property of a
// given value that one record in a hundred holds, and for a resource on a
// given workstation, against what a host would write with the library's
// record functions: list the records (SeftaForEachRecord), load each
// (SeftaTryLoadImpById) and ask it (SeftaFindProp, SeftaFindRes). Both sides
// find the same records, which each checks. The store is written once, in
// one batch, before the first measure.
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_folder.h"
#include "support/workload.h"

namespace sefta_bench {

namespace {

constexpr int kTemplates = 100;  // records differ by id % 100
constexpr int kProperties = 15;
constexpr int kResources = 5;

// The bytes of record template `t`: template 0 holds Theme = "dark" and a
// Printer on WS-0042, every other Theme = "light" and other workstations.
std::string TemplateBytes(int t) {
  ImpHandle handle = SeftaImpCreateImpHandle();
  for (int i = 0; i < kProperties; ++i) {
    VARIANT value;
    VariantInit(&value);
    std::wstring text = i == 0 ? (t == 0 ? L"dark" : L"light")
                               : L"value " + std::to_wstring(t * 100 + i);
    value.vt = VT_BSTR;
    value.bstrVal = SysAllocString(text.c_str());
    const std::string name = i == 0 ? "Theme" : PropertyName(i);
    Check(SeftaAddProperty(handle, i, name.c_str(), &value,
                           SEFTA_ADD_EXCLUSIVE | SEFTA_SEARCH_BY_NAME),
          "SeftaAddProperty");
    VariantClear(&value);
  }
  for (int i = 0; i < kResources; ++i) {
    const std::string name = "Printer" + std::to_string(i);
    const std::string workstation =
        "WS-" + std::to_string(t == 0 && i == 2 ? 42 : 1000 + t * 10 + i);
    Check(SeftaAddResEx(handle, 100 + i, name.c_str(), workstation.c_str(),
                        "/srv/share", 1,
                        SEFTA_ADD_EXCLUSIVE | SEFTA_SEARCH_BY_NAME),
          "SeftaAddResEx");
  }
  void* buffer = nullptr;
  uint32_t size = 0;
  Check(SeftaSerialize(handle, &buffer, &size), "SeftaSerialize");
  std::string bytes(static_cast<const char*>(buffer), size);
  SeftaFree(buffer, size);
  SeftaImpDeleteImpHandle(handle);
  return bytes;
}

// The store, written once: RunSizes().batchCount user records.
const std::string& StorePath() {
  static TempFolder folder;
  static const std::string path = [] {
    const std::string file = folder.File("search.db");
    std::vector<std::string> templates;
    for (int t = 0; t < kTemplates; ++t) templates.push_back(TemplateBytes(t));
    DbHandle db = nullptr;
    Check(SeftaOpenDb(file.c_str(), SEFTA_OPEN_READWRITE, &db), "SeftaOpenDb");
    Check(SeftaBeginBatch(db), "SeftaBeginBatch");
    for (int64_t id = 0; id < RunSizes().batchCount; ++id) {
      const std::string& bytes = templates[id % kTemplates];
      Check(SeftaSaveById(db, bytes.data(), static_cast<uint32_t>(bytes.size()),
                          SEFTA_KIND_USER, id),
            "SeftaSaveById");
    }
    Check(SeftaCommitBatch(db), "SeftaCommitBatch");
    Check(SeftaCloseDb(db, 0), "SeftaCloseDb");
    return file;
  }();
  return path;
}

int64_t Expected() {
  return (RunSizes().batchCount + kTemplates - 1) / kTemplates;
}

int CountMatch(void* context, RecordKind, int64_t) {
  ++*static_cast<int64_t*>(context);
  return 0;
}

// The query of the measure: the property, or the resource.
SeftaRecordQuery Query(bool property, VARIANT* dark) {
  SeftaRecordQuery query{};
  query.kind = SEFTA_KIND_ANY;
  query.flags = SEFTA_SEARCH_BY_NAME;
  if (property) {
    query.what = SEFTA_MATCH_PROPERTY;
    query.name = "Theme";
    query.value = dark;
  } else {
    query.what = SEFTA_MATCH_RESOURCE;
    query.name = "Printer2";
    query.workstation = "ws-42";
  }
  return query;
}

void SearchSefta(benchmark::State& state, bool property) {
  const std::string& path = StorePath();
  VARIANT dark;
  VariantInit(&dark);
  dark.vt = VT_BSTR;
  dark.bstrVal = SysAllocString(L"dark");
  const SeftaRecordQuery query = Query(property, &dark);
  DbHandle db = nullptr;
  Check(SeftaOpenDb(path.c_str(), SEFTA_OPEN_READONLY, &db), "SeftaOpenDb");
  for (auto _ : state) {
    int64_t found = 0;
    uint32_t searched = 0;
    Check(SeftaFindRecords(db, &query, CountMatch, &found, &searched, nullptr),
          "SeftaFindRecords");
    if (found != Expected() || searched != RunSizes().batchCount) {
      Fail(state, "SeftaFindRecords found other records");
      break;
    }
  }
  Check(SeftaCloseDb(db, 0), "SeftaCloseDb");
  VariantClear(&dark);
  SetOps(state, 1);
}

struct Listed {
  std::vector<int64_t> ids;
};

int ListUser(void* context, RecordKind kind, int64_t id, uint32_t) {
  if (kind == SEFTA_KIND_USER) static_cast<Listed*>(context)->ids.push_back(id);
  return 0;
}

void SearchBaseline(benchmark::State& state, bool property) {
  const std::string& path = StorePath();
  DbHandle db = nullptr;
  Check(SeftaOpenDb(path.c_str(), SEFTA_OPEN_READONLY, &db), "SeftaOpenDb");
  for (auto _ : state) {
    Listed listed;
    Check(SeftaForEachRecord(db, ListUser, &listed), "SeftaForEachRecord");
    int64_t found = 0;
    for (int64_t id : listed.ids) {
      ImpHandle handle = nullptr;
      Check(SeftaTryLoadImpById(db, &handle, SEFTA_KIND_USER, id),
            "SeftaTryLoadImpById");
      char* name = const_cast<char*>(property ? "Theme" : "Printer2");
      int64_t objectId = 0;
      if (property) {
        VARIANT value;
        VariantInit(&value);
        if (SeftaFindProp(handle, &name, &objectId, &value,
                          SEFTA_SEARCH_BY_NAME) == SEFTA_OK &&
            value.vt == VT_BSTR && std::wcscmp(value.bstrVal, L"dark") == 0) {
          ++found;
        }
        VariantClear(&value);
      } else {
        int32_t level = 0;
        if (SeftaFindRes(handle, &name, &objectId, "ws-42", &level,
                         SEFTA_SEARCH_BY_NAME) == SEFTA_OK) {
          ++found;
        }
      }
      SeftaImpDeleteImpHandle(handle);
    }
    if (found != Expected()) {
      Fail(state, "the host's loop found other records");
      break;
    }
  }
  Check(SeftaCloseDb(db, 0), "SeftaCloseDb");
  SetOps(state, 1);
}

}  // namespace

void RegisterBenchmarks() {
  const int64_t records = RunSizes().batchCount;
  Register("search_property", "sefta", records,
           [](benchmark::State& s) { SearchSefta(s, true); })
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  Register("search_property", "baseline", records,
           [](benchmark::State& s) { SearchBaseline(s, true); })
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  Register("search_resource", "sefta", records,
           [](benchmark::State& s) { SearchSefta(s, false); })
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  Register("search_resource", "baseline", records,
           [](benchmark::State& s) { SearchBaseline(s, false); })
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace sefta_bench
