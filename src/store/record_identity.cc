#include "store/record_identity.h"

#include <cstdint>
#include <cstring>

#include "repository/obr.h"
#include "sefta/sefta.h"
#include "store/record_name.h"
#include "store/records.h"

namespace sefta::store {
namespace {

// Why the item `item` of `record` is not the `size` bytes at `expected`
// (shown as `shown`); empty when it is.
std::string ItemFault(void* record, const char* item, const void* expected,
                      uint32_t size, const std::string& shown,
                      std::string (*show)(const unsigned char*)) {
  // One byte more than the item should hold shows a longer one.
  unsigned char held[9] = {};
  uint32_t length = size + 1;
  uint32_t detail = 0;
  const ObrStatus status =
      OBR_GetProperty(record, item, held, &length, &detail);
  if (status != OBR_OK) {
    return std::string("its ") + item + " item cannot be read: " +
           OBR_GetLastErrorText();
  }
  if (length != size) {
    const std::string held =
        length > size ? "more than " + std::to_string(size) + " bytes"
                      : std::to_string(length) +
                            (length == 1 ? " byte" : " bytes");
    return std::string("its ") + item + " item holds " + held + ", not " +
           std::to_string(size);
  }
  if (std::memcmp(held, expected, size) == 0) return std::string();
  return std::string("its ") + item + " item holds " + show(held) +
         ", not the " + shown + " of its name";
}

std::string ShowId(const unsigned char* bytes) {
  int64_t id = 0;
  std::memcpy(&id, bytes, sizeof id);
  return std::to_string(id);
}

std::string ShowKind(const unsigned char* bytes) {
  return std::to_string(unsigned{bytes[0]});
}

}  // namespace

std::string iSefRecordIdentityFault(void* record, const std::string& name) {
  RecordKind kind = 0;
  int64_t id = 0;
  if (!iSefParseRecordName(name, &kind, &id)) return std::string();
  // As a save sets them: the id's bytes as held in memory, the kind byte.
  std::string fault = ItemFault(record, kRecordItemId, &id, sizeof id,
                                std::to_string(id), ShowId);
  if (fault.empty()) {
    const uint8_t kindByte = kind;
    fault = ItemFault(record, kRecordItemType, &kindByte, 1,
                      std::to_string(unsigned{kindByte}), ShowKind);
  }
  return fault;
}

}  // namespace sefta::store
