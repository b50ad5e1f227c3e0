// The exported extension that masks passwords in connection texts, for hosts
// (and the sefta command) that show a connection text themselves.
#include <cstring>
#include <new>
#include <string>

#include "frame/log.h"
#include "repository/backends/connect_info.h"
#include "sefta/sefta.h"

extern "C" {

SEFTA_EXPORT SeftaStatus SeftaMaskConnectInfo(const char* connectInfo,
                                              char* out, uint32_t* size) {
  // A null out goes only with a size of 0, the form that asks for the needed length alone.
  if (connectInfo == nullptr || size == nullptr ||
      (out == nullptr && *size != 0)) {
    SEFTA_FAIL("SeftaMaskConnectInfo Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  std::string masked;
  try {
    masked = sefta::repo::MaskConnectInfo(connectInfo);
  } catch (const std::bad_alloc&) {
    SEFTA_FAIL("SeftaMaskConnectInfo Not completed: no memory");
    return SEFTA_CANNOT;
  }
  // Keeps the size plus one for the terminator within uint32_t, so the sum below cannot wrap to 0.
  if (masked.size() >= UINT32_MAX) {
    SEFTA_FAIL("SeftaMaskConnectInfo Not completed: the text is too long");
    return SEFTA_CANNOT;
  }
  // The capacity is read before *size is overwritten with the needed length.
  const uint32_t capacity = *size;
  const uint32_t needed = static_cast<uint32_t>(masked.size()) + 1;
  *size = needed;
  if (capacity == 0) return SEFTA_CANNOT;
  // A short buffer still gets a terminated beginning of the text. With 5 masked characters needed
  // is 6; a capacity of 4 copies 3 and the terminator, and returns SEFTA_CANNOT.
  const uint32_t copied = needed <= capacity ? needed - 1 : capacity - 1;
  std::memcpy(out, masked.data(), copied);
  out[copied] = '\0';
  return needed <= capacity ? SEFTA_OK : SEFTA_CANNOT;
}

}  // extern "C"
