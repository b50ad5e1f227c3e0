// libFuzzer target: a store file whose rows someone else has edited.
//
// At start-up the library writes a small valid store (stored_file.h); each
// input is a list of edits of its rows, its header and its raw bytes,
// applied to a fresh copy of it. The copy is opened read-only with
// SeftaOpenDb, its records are listed with SeftaForEachRecord, and every
// listed record, and every record of the base store, is loaded as bytes
// (SeftaLoadById) and as a collection (SeftaLoadImpById); then everything
// is freed and the database closed. Whatever the file holds, each call
// answers one of its statuses without crashing, reading out of bounds,
// leaking or hanging; a load hands out the size the listing gave, followed
// by ten zero bytes; a loaded collection serializes; a failed listing has
// visited nothing; and closing leaves no repository object alive. Each
// record is also read as far as it goes (SeftaSalvageById), which must
// answer 0 exactly for a record that loads, with the same collection, and
// hand out a collection on 5 with a stop inside the data; and the records
// are searched (SeftaFindRecords), which answers one of its statuses and
// matches no more records than it searched.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/test_hooks.h"
#include "sefta/debug.h"
#include "sefta/sefta.h"
#include "stored_file.h"

namespace {

std::string g_folder;  // the process's own temporary folder
std::string g_base;    // the bytes of the base store
std::string g_path;    // the copy each input edits

const std::pair<RecordKind, int64_t> kBaseRecords[] = {
    {SEFTA_KIND_USER, 1},
    {SEFTA_KIND_GROUP, -2},
    {SEFTA_KIND_SLP_GROUP, 3},
    {SEFTA_KIND_USER, 4},
};

void DropMessage(void*, int, int, int, const char*) {}

void Check(bool condition) {
  if (!condition) std::abort();
}

void RemoveStoreFiles(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    unlink((path + suffix).c_str());
  }
}

void RemoveFolder() {
  RemoveStoreFiles(g_path);
  rmdir(g_folder.c_str());
}

struct Listed {
  RecordKind kind;
  int64_t id;
  uint32_t size;
};

int Collect(void* context, RecordKind kind, int64_t id, uint32_t size) {
  auto* listed = static_cast<std::vector<Listed>*>(context);
  listed->push_back({kind, id, size});
  return 0;
}

// Reads every byte handed out, for the sanitizers to see.
volatile unsigned g_seen = 0;

// Loads one record both ways; `listedSize` is the size the listing gave,
// or null for a record that need not exist.
// The collection's bytes; empty for a null one.
std::string Bytes(ImpHandle handle) {
  if (handle == nullptr) return std::string();
  void* bytes = nullptr;
  uint32_t size = 0;
  Check(SeftaSerialize(handle, &bytes, &size) == 0);
  std::string copy(static_cast<const char*>(bytes), size);
  SeftaFree(bytes, size);
  return copy;
}

// Reads the record as far as it goes; `loaded` is the collection that
// SeftaLoadImpById made of it, or null.
void SalvageRecord(DbHandle db, RecordKind kind, int64_t id,
                   ImpHandle loaded) {
  ImpHandle salvaged = nullptr;
  SeftaReadStop stop{};
  const SeftaStatus status = SeftaSalvageById(db, kind, id, &salvaged, &stop);
  Check(status == 0 || status == 2 || status == 5 || status == 6 ||
        status == 8);
  Check((status == 0 || status == 5) == (salvaged != nullptr));
  // A load refuses an empty record that the salvage reads as empty.
  if (loaded != nullptr) Check(status == 0);
  if (status == 0) {
    Check(stop.whole == 1 && stop.cause[0] == '\0' && stop.fault[0] == '\0');
    if (loaded != nullptr) Check(Bytes(salvaged) == Bytes(loaded));
  }
  if (status == 5) {
    Check(stop.whole == 0 || stop.fault[0] != '\0');
    Check(stop.whole == 1 || stop.cause[0] != '\0');
    uint32_t count = 0;
    Check(SeftaGetNumOfProp(salvaged, &count) == 0 && count == stop.objects);
    Bytes(salvaged);
  }
  if (salvaged != nullptr) SeftaImpDeleteImpHandle(salvaged);
}

int CountMatch(void* context, RecordKind, int64_t) {
  ++*static_cast<uint32_t*>(context);
  return 0;
}

// Searches every record for a resource on any workstation.
void SearchRecords(DbHandle db) {
  SeftaRecordQuery query{};
  query.what = SEFTA_MATCH_RESOURCE;
  query.kind = SEFTA_KIND_ANY;
  query.workstation = "*";
  uint32_t matched = 0, searched = 0, unreadable = 0;
  const SeftaStatus status = SeftaFindRecords(db, &query, CountMatch, &matched,
                                              &searched, &unreadable);
  Check(status == 0 || status == 2 || status == 6 || status == 8);
  Check((status == 0) == (matched > 0));
  Check(matched <= searched);
}

void LoadRecord(DbHandle db, RecordKind kind, int64_t id,
                const uint32_t* listedSize) {
  void* buffer = nullptr;
  uint32_t size = 0;
  SeftaStatus status = SeftaLoadById(db, &buffer, &size, kind, id);
  Check(status == 0 || status == 2 || status == 6);
  Check((status == 0) == (buffer != nullptr));
  if (buffer != nullptr) {
    if (listedSize != nullptr) Check(size == *listedSize);
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    unsigned sum = 0;
    for (uint32_t i = 0; i < size; ++i) sum += bytes[i];
    g_seen = g_seen + sum;
    for (uint32_t i = 0; i < 10; ++i) Check(bytes[size + i] == 0);
    SeftaFree(buffer, size);
  }

  ImpHandle handle = nullptr;
  status = SeftaLoadImpById(db, &handle, kind, id);
  Check(status == 0 || status == 2 || status == 6);
  Check((status == 0) == (handle != nullptr));
  SalvageRecord(db, kind, id, handle);
  if (handle != nullptr) {
    void* bytes = nullptr;
    uint32_t bytesSize = 0;
    Check(SeftaSerialize(handle, &bytes, &bytesSize) == 0);
    SeftaFree(bytes, bytesSize);
    SeftaImpDeleteImpHandle(handle);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SeftaSetMessageSink(&DropMessage, nullptr);
  const char* temp = std::getenv("TMPDIR");
  std::string pattern = std::string(temp != nullptr && temp[0] != '\0'
                                        ? temp
                                        : "/tmp") +
                        "/sefta-stored-fuzz.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("stored_file_fuzzer: mkdtemp");
    std::exit(1);
  }
  g_folder = pattern;
  const std::string base = g_folder + "/base.db";
  g_path = g_folder + "/stored.db";
  std::atexit(RemoveFolder);
  if (!sefta::fuzz::BuildBaseStore(base) ||
      !sefta::fuzz::ReadWholeFile(base, &g_base)) {
    std::fprintf(stderr, "stored_file_fuzzer: no base store\n");
    std::exit(1);
  }
  RemoveStoreFiles(base);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<sefta::fuzz::Edit> edits =
      sefta::fuzz::ParseEdits(data, size);
  RemoveStoreFiles(g_path);
  Check(sefta::fuzz::WriteWholeFile(g_path, g_base));
  Check(sefta::fuzz::ApplyEdits(g_path, edits));

  const int64_t live = sefta::base::testhooks::LiveObjectCount();
  DbHandle db = nullptr;
  SeftaStatus status = SeftaOpenDb(g_path.c_str(), 2, &db);
  Check(status == 0 || status == 6);
  Check((status == 0) == (db != nullptr));
  if (db != nullptr) {
    std::vector<Listed> listed;
    status = SeftaForEachRecord(db, Collect, &listed);
    Check(status == 0 || status == 2 || status == 6);
    Check(status == 0 || listed.empty());
    for (const Listed& entry : listed) {
      LoadRecord(db, entry.kind, entry.id, &entry.size);
    }
    for (const auto& [kind, id] : kBaseRecords) {
      LoadRecord(db, kind, id, nullptr);
    }
    SearchRecords(db);
    Check(SeftaCloseDb(db, 0) == 0);
  }
  Check(sefta::base::testhooks::LiveObjectCount() == live);
  return 0;
}
