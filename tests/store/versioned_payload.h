// Record payloads that tell whether they were written whole: each carries
// its id, writer and version, a filler whose length depends on the version,
// and a checksum of all of that. A torn, mixed or truncated payload fails
// the check.
#ifndef SEFTA_TESTS_STORE_VERSIONED_PAYLOAD_H_
#define SEFTA_TESTS_STORE_VERSIONED_PAYLOAD_H_

#include <cstdint>
#include <cstring>
#include <string>

struct PayloadHeader {
  int64_t id;
  uint32_t writer;
  uint32_t fillerBytes;
  uint64_t version;
};

inline uint64_t PayloadChecksum(const char* bytes, size_t size) {
  uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (size_t i = 0; i < size; ++i) {
    hash ^= static_cast<unsigned char>(bytes[i]);
    hash *= 1099511628211ull;
  }
  return hash;
}

// A payload of `fillerBytes` bytes of filler (derived from the version).
inline std::string MakePayload(int64_t id, uint32_t writer, uint64_t version,
                               uint32_t fillerBytes) {
  PayloadHeader header{id, writer, fillerBytes, version};
  std::string payload(reinterpret_cast<const char*>(&header), sizeof header);
  for (uint32_t i = 0; i < fillerBytes; ++i) {
    payload.push_back(static_cast<char>((version * 31 + i) & 0xFF));
  }
  uint64_t checksum = PayloadChecksum(payload.data(), payload.size());
  payload.append(reinterpret_cast<const char*>(&checksum), sizeof checksum);
  return payload;
}

// True when `bytes` is a whole payload of record `id`; its header is then
// stored in *header.
inline bool CheckPayload(const char* bytes, size_t size, int64_t id,
                         PayloadHeader* header) {
  if (size < sizeof(PayloadHeader) + sizeof(uint64_t)) return false;
  std::memcpy(header, bytes, sizeof *header);
  if (header->id != id) return false;
  if (size != sizeof(PayloadHeader) + header->fillerBytes + sizeof(uint64_t)) {
    return false;
  }
  uint64_t checksum = 0;
  std::memcpy(&checksum, bytes + size - sizeof checksum, sizeof checksum);
  return checksum == PayloadChecksum(bytes, size - sizeof checksum);
}

#endif  // SEFTA_TESTS_STORE_VERSIONED_PAYLOAD_H_
