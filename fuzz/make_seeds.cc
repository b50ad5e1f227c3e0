// Writes real serialized collections into a folder, as the fuzzer's seeds:
// properties of every value kind, resources and groups, appended buffers,
// nested appends, and an emptied element. The output is deterministic, so
// the committed corpus stays the same when it is regenerated.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sefta/sefta.h"
#include "seed_collections.h"

namespace {

void Fail(const char* what) {
  std::fprintf(stderr, "make_seeds: %s\n", what);
  std::exit(1);
}

void Expect(SeftaStatus status, const char* what) {
  if (status != 0) Fail(what);
}

ImpHandle NewCollection() {
  ImpHandle handle = SeftaImpCreateImpHandle();
  if (handle == nullptr) Fail("no collection");
  return handle;
}

void AddProperties(ImpHandle handle) {
  if (!sefta::fuzz::AddSeedProperties(handle)) Fail("properties");
}

void AddResources(ImpHandle handle) {
  if (!sefta::fuzz::AddSeedResources(handle)) Fail("resources");
}

struct Buffer {
  void* data = nullptr;
  uint32_t size = 0;
};

Buffer Serialize(ImpHandle handle) {
  Buffer buffer;
  Expect(SeftaSerialize(handle, &buffer.data, &buffer.size), "serialize");
  return buffer;
}

void Write(const std::string& folder, const char* name, ImpHandle handle) {
  Buffer buffer = Serialize(handle);
  std::string path = folder + "/" + name;
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) Fail(path.c_str());
  if (std::fwrite(buffer.data, 1, buffer.size, file) != buffer.size) {
    Fail(path.c_str());
  }
  std::fclose(file);
  SeftaFree(buffer.data, buffer.size);
}

// Appends the serialized form of `inner` to `outer`, which takes it over.
void AppendTo(ImpHandle outer, ImpHandle inner) {
  Buffer buffer = Serialize(inner);
  Expect(SeftaAppend(outer, buffer.data, buffer.size, 0), "append");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) Fail("usage: make_seeds <folder>");
  const std::string folder = argv[1];

  ImpHandle empty = NewCollection();
  Write(folder, "empty", empty);

  ImpHandle properties = NewCollection();
  AddProperties(properties);
  Write(folder, "properties", properties);

  ImpHandle resources = NewCollection();
  AddResources(resources);
  Write(folder, "resources", resources);

  ImpHandle appended = NewCollection();
  AddResources(appended);
  AppendTo(appended, properties);
  Write(folder, "appended", appended);

  // Three levels: a buffer holding a buffer holding the properties.
  ImpHandle middle = NewCollection();
  AppendTo(middle, properties);
  ImpHandle nested = NewCollection();
  AppendTo(nested, middle);
  AppendTo(nested, resources);
  Write(folder, "nested", nested);

  // After an expansion the source's objects elements are empty.
  ImpHandle source = NewCollection();
  AddProperties(source);
  ImpHandle destination = NewCollection();
  Expect(SeftaAppendImp(destination, source, SEFTA_SEARCH_BY_NAME), "expand");
  Write(folder, "emptied", source);
  Write(folder, "expanded", destination);

  for (ImpHandle handle : {empty, properties, resources, appended, middle,
                           nested, source, destination}) {
    SeftaImpDeleteImpHandle(handle);
  }
  return 0;
}
