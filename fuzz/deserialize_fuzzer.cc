// libFuzzer target: arbitrary bytes as a serialized collection.
//
// Whatever the input, the reader, and the read that keeps what came before
// a fault, must answer 0 or 5 without crashing, reading out of bounds,
// leaking or hanging. What it accepts is then used
// the way a host would: serialized (and the result must read back to the
// same bytes), walked with every iterator, counted, and expanded into a
// second collection, nested appended buffers included.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "sefta/debug.h"
#include "sefta/sefta.h"

namespace {

// Every message is formatted, so that its arguments are exercised too.
void DropMessage(void*, int, int, int, const char*) {}

SeftaStatus KeepExisting(const char**, int32_t*, uint32_t) { return 0; }

void Check(bool condition) {
  if (!condition) std::abort();
}

// Reads every character of a text handed out, for the sanitizers to see.
volatile size_t g_seen = 0;
void Touch(const char* text) {
  if (text != nullptr) g_seen = g_seen + std::strlen(text);
}

// Serializes, reads the result back and serializes again: our own output
// always reads, and gives the same bytes again unless `exact` is false (a
// collection with emptied elements, which reading drops).
void CheckRoundTrip(ImpHandle handle, bool exact) {
  void* first = nullptr;
  uint32_t firstSize = 0;
  SeftaStatus status = SeftaSerialize(handle, &first, &firstSize);
  Check(status == 0);
  ImpHandle copy = nullptr;
  Check(SeftaDeserialize(static_cast<char*>(first), firstSize, &copy) == 0);
  void* second = nullptr;
  uint32_t secondSize = 0;
  Check(SeftaSerialize(copy, &second, &secondSize) == 0);
  if (exact) {
    Check(firstSize == secondSize &&
          std::memcmp(first, second, firstSize) == 0);
  }
  SeftaFree(second, secondSize);
  SeftaImpDeleteImpHandle(copy);
  SeftaFree(first, firstSize);
}

void Walk(ImpHandle handle) {
  ImpIterator* iterator = nullptr;
  for (int i = 0; i < 100000; ++i) {
    char* name = nullptr;
    int64_t id = 0;
    VARIANT value;
    VariantInit(&value);
    int32_t flags = 0;
    wchar_t* category = nullptr;
    SeftaStatus status = SeftaGetNextPropEx1(handle, &iterator, &name, &id,
                                             &value, 0x40, &flags, &category);
    if (status != 0) break;
    // A buffer from outside may hold a property without a "Name" item,
    // whose name is then delivered as null.
    Check(category != nullptr);
    Check(std::wcslen(category) < SEFTA_CATEGORY_CHARS);
    Touch(name);
    VariantClear(&value);
    SeftaFreeW(category);
  }
  if (iterator != nullptr) SeftaFreeIterator(&iterator);

  iterator = nullptr;
  for (int i = 0; i < 100000; ++i) {
    char* name = nullptr;
    char* workstation = nullptr;
    int64_t id = 0;
    int32_t level = 0;
    if (SeftaGetNextRes(handle, &iterator, &id, &name, &workstation, &level) !=
        0) {
      break;
    }
    Touch(name);
    Touch(workstation);
  }
  if (iterator != nullptr) SeftaFreeIterator(&iterator);

  uint32_t count = 0;
  Check(SeftaGetNumOfProp(handle, &count) == 0);
  SeftaGetNumOfRes(handle, &count);
}

// The read that keeps what came before a fault: 0 exactly where the whole
// read gives 0 (and for none or one byte, an empty collection); otherwise
// a collection of the objects it counts, with its stop inside the input,
// which is our own output from then on.
void CheckSalvage(const char* input, uint32_t size, ImpHandle whole) {
  ImpHandle salvaged = nullptr;
  SeftaReadStop stop{};
  const SeftaStatus status =
      SeftaDeserializeSalvage(input, size, &salvaged, &stop);
  Check(status == 0 || status == 5);
  Check(salvaged != nullptr);
  Check((status == 0) == (size <= 1 || whole != nullptr));
  Check((status == 0) == (stop.whole == 1));
  if (status == 5) {
    Check(stop.offset <= size && stop.cause[0] != '\0');
    uint32_t count = 0;
    Check(SeftaGetNumOfProp(salvaged, &count) == 0 && count == stop.objects);
    CheckRoundTrip(salvaged, true);
  }
  SeftaImpDeleteImpHandle(salvaged);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SeftaSetMessageSink(&DropMessage, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) return 0;
  // An exact copy: any read past the input's end is caught.
  std::unique_ptr<char[]> input(new char[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(input.get(), data, size);

  ImpHandle handle = nullptr;
  SeftaStatus status =
      SeftaDeserialize(input.get(), static_cast<uint32_t>(size), &handle);
  Check(status == 0 || status == 5);
  Check((status == 0) == (handle != nullptr));
  CheckSalvage(input.get(), static_cast<uint32_t>(size), handle);
  if (handle == nullptr) return 0;

  CheckRoundTrip(handle, true);
  Walk(handle);

  ImpHandle destination = SeftaImpCreateImpHandle();
  Check(destination != nullptr);
  SeftaImpSetMergeCallback(destination, &KeepExisting, 0);
  // The add mode comes from the input, so every mode meets every shape.
  uint32_t flags = static_cast<uint32_t>(size % 8) | SEFTA_SEARCH_BY_NAME;
  SeftaAppendImp(destination, handle, flags);
  CheckRoundTrip(destination, true);
  Walk(destination);
  CheckRoundTrip(handle, false);  // now with emptied elements

  SeftaImpDeleteImpHandle(destination);
  SeftaImpDeleteImpHandle(handle);
  return 0;
}
