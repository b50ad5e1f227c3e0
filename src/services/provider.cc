// HUXLoadProvider and HUXRegisterProvider: an in-process registry of the
// objects that implement a named interface.
#include "services/provider.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

// A handful of interfaces at most: a list searched in order is enough. Its
// element type lives in this file only, so none of the container's code
// becomes visible outside the library.
struct Entry {
  std::string interfaceName;
  void* provider;
};

struct Registry {
  std::mutex mutex;
  std::vector<Entry> entries;

  std::vector<Entry>::iterator Find(const char* interfaceName) {
    return std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
      return std::strcmp(e.interfaceName.c_str(), interfaceName) == 0;
    });
  }
};

// Never destroyed: a provider looked up from a static destructor at exit
// still finds the registry.
Registry& TheRegistry() {
  static Registry* const registry = new Registry;
  return *registry;
}

}  // namespace

void* HUXLoadProvider(const char* interfaceName, uint16_t* status) {
  void* provider = nullptr;
  if (interfaceName != nullptr) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto found = registry.Find(interfaceName);
    if (found != registry.entries.end()) provider = found->provider;
  }
  if (provider == nullptr && status != nullptr) *status = 1;
  return provider;
}

void HUXRegisterProvider(const char* interfaceName, void* provider) {
  if (interfaceName == nullptr) return;
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto found = registry.Find(interfaceName);
  if (found != registry.entries.end()) {
    if (provider != nullptr) {
      found->provider = provider;
    } else {
      registry.entries.erase(found);
    }
    return;
  }
  if (provider == nullptr) return;
  try {
    registry.entries.push_back({interfaceName, provider});
  } catch (const std::bad_alloc&) {
    // Short of memory the interface stays unregistered; its users find no
    // provider, which they handle already.
  }
}
