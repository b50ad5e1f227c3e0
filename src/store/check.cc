#include "store/check.h"

#include <algorithm>
#include <new>
#include <utility>

#include "collection/collection.h"
#include "frame/library_state.h"
#include "frame/log.h"
#include "repository/obr.h"
#include "repository/obr_check.h"
#include "repository/obr_list.h"
#include "serial/append.h"
#include "serial/reader.h"
#include "store/database.h"
#include "store/object_handles.h"
#include "store/record_identity.h"
#include "store/record_name.h"
#include "store/records.h"

namespace sefta::store {
namespace {

constexpr const char* kFunction = "SeftaCheckDb";

struct RecordToCheck {
  RecordKind kind;
  int64_t id;
  std::string name;
};

// "<what>: <the repository's account of its last failure>".
std::string WithReason(const std::string& what) {
  const char* reason = OBR_GetLastErrorText();
  return reason != nullptr && reason[0] != '\0' ? what + ": " + reason : what;
}

StoreFault StorageFault(std::string text) {
  StoreFault fault;
  fault.what = SEFTA_FAULT_STORAGE;
  fault.text = std::move(text);
  return fault;
}

// Under the global lock: the storage check and the list of records, sorted
// by kind, then id. 0 or 6 (the handle is not open).
SeftaStatus CheckStorageAndList(DbHandle db, CheckFindings* out,
                                std::vector<RecordToCheck>* records) {
  frame::GlobalLock lock;
  if (!iSefCheckDb(db, kFunction)) return SEFTA_REPOSITORY_FAILURE;
  std::vector<std::string> faults;
  uint32_t detail = 0;
  ObrStatus status = OBR_CheckStore(dbProject, db, &faults, &detail);
  if (status == OBR_ERR_MEMORY) throw std::bad_alloc();
  if (status != OBR_OK) {
    SEFTA_FAIL("SeftaCheckDb OBR_CheckStore failed <%d>", int{status});
    iSefLogRepositoryError(kFunction, status);
    out->faults.push_back(
        StorageFault(WithReason("the store's check cannot run")));
  }
  for (std::string& text : faults) {
    out->faults.push_back(StorageFault(std::move(text)));
  }

  std::vector<std::string> names;
  status = OBR_ListObjects(dbProject, db, kRecordClass, &names, &detail);
  if (status == OBR_ERR_MEMORY) throw std::bad_alloc();
  if (status != OBR_OK) {
    SEFTA_FAIL("SeftaCheckDb OBR_ListObjects failed <%d>", int{status});
    iSefLogRepositoryError(kFunction, status);
    out->faults.push_back(
        StorageFault(WithReason("the records cannot be listed")));
    return SEFTA_OK;
  }
  for (std::string& name : names) {
    RecordToCheck record{};
    if (iSefParseRecordName(name, &record.kind, &record.id)) {
      record.name = std::move(name);
      records->push_back(std::move(record));
    }
  }
  std::sort(records->begin(), records->end(),
            [](const RecordToCheck& a, const RecordToCheck& b) {
              return a.kind != b.kind ? a.kind < b.kind : a.id < b.id;
            });
  return SEFTA_OK;
}

enum class ReadResult { kRead, kFault, kClosed };

// The record's Data in *data, or why it cannot be had in *why: it does not
// load, its Data cannot be read, or it is not the record of its name. The
// record object is loaded under the global lock, as SeftaLoadById loads
// it, and read after the lock is released.
ReadResult ReadRecordData(DbHandle db, const std::string& name,
                          std::vector<char>* data, std::string* why) {
  // Declared first: the record is released before the use ends.
  ScopedDbUse use;
  void* record = nullptr;
  uint32_t detail = 0;
  {
    frame::GlobalLock lock;
    if (!use.Begin(db, nullptr)) {
      SEFTA_FAIL("SeftaCheckDb the database was closed during the check");
      return ReadResult::kClosed;
    }
    ObrStatus status = OBR_InitObjectHandle(&record);
    if (status == OBR_OK) {
      status = OBR_LoadObject(dbProject, db, name.c_str(), OBR_LOAD_FOR_READ,
                              record, &detail);
    }
    if (status != OBR_OK) {
      *why = WithReason("the record does not load");
      if (record != nullptr) OBR_FreeObjectHandle(&record);
      if (status == OBR_ERR_MEMORY) throw std::bad_alloc();
      return ReadResult::kFault;
    }
  }
  uint32_t length = 0;
  ObrStatus status =
      OBR_GetProperty(record, kRecordItemData, nullptr, &length, &detail);
  if (status == OBR_OK) {
    try {
      data->assign(length, '\0');
    } catch (...) {
      iSefInitUnloadAndFreeObj(&record, &detail);
      throw;
    }
    status = OBR_GetProperty(record, kRecordItemData, data->data(), &length,
                             &detail);
  }
  if (status != OBR_OK) {
    *why = WithReason("its Data cannot be read");
  } else {
    try {
      *why = iSefRecordIdentityFault(record, name);
    } catch (...) {
      iSefInitUnloadAndFreeObj(&record, &detail);
      throw;
    }
  }
  iSefInitUnloadAndFreeObj(&record, &detail);
  return why->empty() ? ReadResult::kRead : ReadResult::kFault;
}

// Why the serialized collection does not read, or the empty text when it
// and every appended buffer inside it read. `depth` is the nesting level of
// `bytes` (0 for a record's Data); buffers deeper than kMaxAppendDepth are
// refused, as an expansion refuses them. Each level's buffers are copied
// out and its collection released before they are read, so that one
// collection lives at a time and the bytes are held about twice at most.
std::string CollectionFault(std::vector<char> bytes, uint32_t depth) {
  if (bytes.size() <= 1) return {};  // an empty collection: its flag alone
  ImpCollection* collection = collection::iSeftaNewImp();
  if (collection == nullptr) throw std::bad_alloc();
  char* buffer = bytes.data();
  uint32_t size = static_cast<uint32_t>(bytes.size());
  const SeftaStatus status =
      serial::iSeftaDeSerialize(collection, &buffer, &size);
  std::vector<std::pair<uint32_t, std::vector<char>>> buffers;
  try {
    uint32_t position = 0;
    uint32_t slot = collection::PtrVector::kBeforeFirst;
    while (status == SEFTA_OK) {
      const auto* element = static_cast<const collection::ElemObj*>(
          collection->elements.Next(slot));
      if (element == nullptr) break;
      const uint32_t number = position++;
      if (element->kind != collection::kElemBuffer || element->data == nullptr)
        continue;
      const char* data = static_cast<const char*>(element->data);
      buffers.emplace_back(number,
                           std::vector<char>(data, data + element->size));
    }
  } catch (...) {
    collection::iSeftaDeleteImp(collection);
    throw;
  }
  collection::iSeftaDeleteImp(collection);
  if (status != SEFTA_OK) {
    return "the data does not deserialize (status " + std::to_string(status) +
           ")";
  }
  std::vector<char>().swap(bytes);
  for (auto& [number, inner] : buffers) {
    const std::string where =
        "appended buffer in element " + std::to_string(number) + ": ";
    if (depth + 1 > serial::kMaxAppendDepth) {
      return where + "appended buffers are nested more than " +
             std::to_string(serial::kMaxAppendDepth) + " deep";
    }
    std::string fault = CollectionFault(std::move(inner), depth + 1);
    if (!fault.empty()) return where + fault;
  }
  return {};
}

SeftaStatus CheckStore(DbHandle db, CheckFindings* out) {
  if (!frame::iSeftaInit()) {
    SEFTA_FAIL("SeftaCheckDb iSeftaInit Failed");
    return SEFTA_REPOSITORY_FAILURE;
  }
  std::vector<RecordToCheck> records;
  SeftaStatus status = CheckStorageAndList(db, out, &records);
  if (status != SEFTA_OK) return status;
  for (const RecordToCheck& record : records) {
    std::vector<char> data;
    std::string why;
    ++out->records;
    switch (ReadRecordData(db, record.name, &data, &why)) {
      case ReadResult::kClosed:
        return SEFTA_REPOSITORY_FAILURE;
      case ReadResult::kRead:
        why = CollectionFault(std::move(data), 0);
        break;
      case ReadResult::kFault:
        break;
    }
    if (!why.empty()) {
      StoreFault fault;
      fault.what = SEFTA_FAULT_RECORD;
      fault.kind = record.kind;
      fault.id = record.id;
      fault.text = std::move(why);
      out->faults.push_back(std::move(fault));
    }
  }
  return SEFTA_OK;
}

}  // namespace

SeftaStatus iSefCheckStore(DbHandle db, CheckFindings* out) {
  *out = CheckFindings();
  SeftaStatus status = SEFTA_OK;
  try {
    status = CheckStore(db, out);
  } catch (const std::bad_alloc&) {
    SEFTA_FAIL("SeftaCheckDb no memory");
    status = SEFTA_CANNOT;
  }
  if (status != SEFTA_OK) *out = CheckFindings();
  return status;
}

}  // namespace sefta::store
