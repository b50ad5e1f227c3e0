// The library's process-wide state: the global lock, the repository project
// "$SEFTA" that collections live in, and the tracer.
#ifndef SEFTA_FRAME_LIBRARY_STATE_H_
#define SEFTA_FRAME_LIBRARY_STATE_H_

#include <atomic>
#include <cstdint>

#include "os/mutex.h"
#include "services/provider.h"

namespace sefta::frame {

// The global lock, constructed when the library is loaded.
extern os::Mutex seftaMutex;
// The project "$SEFTA"; null until the first successful iSeftaInit.
extern void* seftaProject;
// The tracer provider; null until loaded.
extern std::atomic<xo_tracer::IXoLog*> tracerProvider;

// Makes sure seftaProject is open; true when it is.
bool iSeftaInit();

// Sends one trace line to the tracer provider (dropped without one).
void iSeftaTrace(uint16_t component, const char* format, uint32_t level, ...)
    __attribute__((format(printf, 2, 4)));

// Holds seftaMutex for its scope: every taker waits without time limit and
// releases once on every path. A wait that fails (WaitResult::kFailed: no
// mutex) is not followed by a release.
class GlobalLock {
 public:
  GlobalLock();
  ~GlobalLock();
  GlobalLock(const GlobalLock&) = delete;
  GlobalLock& operator=(const GlobalLock&) = delete;
  // Releases early (once); the destructor then does nothing.
  void Unlock();

 private:
  bool held_;
};

}  // namespace sefta::frame

#endif  // SEFTA_FRAME_LIBRARY_STATE_H_
