/*
 * Holds the process-wide project handle, lock and tracer pointer, and brings the project up on
 * demand. iSeftaInit works under the global lock through open project, load library, end load and
 * open repository, each step running only if the one before succeeded. Tracing takes no lock and
 * relies on the atomic pointer instead.
 */
#include "frame/library_state.h"

#include <cstdarg>

#include "frame/log.h"
#include "os/install_path.h"
#include "repository/obr.h"

namespace sefta::frame {

os::Mutex seftaMutex;
void* seftaProject = nullptr;
std::atomic<xo_tracer::IXoLog*> tracerProvider{nullptr};

GlobalLock::GlobalLock()
    : held_(seftaMutex.Wait(os::kWaitForever) != os::WaitResult::kFailed) {}

GlobalLock::~GlobalLock() { Unlock(); }

void GlobalLock::Unlock() {
  if (held_) {
    // Cleared before the release, so the destructor's own call finds nothing left to do after an
    // early Unlock.
    held_ = false;
    seftaMutex.Release();
  }
}

bool iSeftaInit() {
  iSeftaTrace(kSeftaComponent, "iSeftaInit Called", 10);
  GlobalLock lock;
  // Tested under the lock: a caller that waited while another finished the setup returns here
  // without repeating it.
  if (seftaProject != nullptr) return true;

  uint32_t detail = 0;
  ObrStatus status = OBR_OpenProject("$SEFTA", &seftaProject, &detail);
  if (status != OBR_OK) {
    SEFTA_FAIL("iSeftaInit  Failed Open Project (%d,%d)", int{status},
               static_cast<int>(detail));
    seftaProject = nullptr;
    return false;
  }

  // The query's result is not examined: an empty path makes the library
  // load fail, which is reported below.
  char path[os::kSeftaPathSize] = {};
  HUXQueryPath(os::kSeftaPathKey, path, "SeftaLib", 0);
  status = OBR_LoadLibrary(seftaProject, path, 1, 0, &detail);
  // Status and detail stay those of the first call that failed, so the message below serves both
  // load steps.
  if (status == OBR_OK) status = OBR_EndLoad(seftaProject, &detail);
  if (status != OBR_OK) {
    SEFTA_FAIL("iSeftaInit Failed Load Library (%d,%d)", int{status},
               static_cast<int>(detail));
  } else {
    status = OBR_OpenRepository(seftaProject, nullptr, nullptr, 0, 128,
                                nullptr, &detail);
    if (status != OBR_OK) {
      SEFTA_FAIL("iSeftaInit Failed Open Reposiory (%d,%d)", int{status},
                 static_cast<int>(detail));
    }
  }
  if (status != OBR_OK) {
    // Close again, so that the next call starts from the beginning.
    uint32_t closeDetail = 0;
    OBR_CloseProject(&seftaProject, &closeDetail);
    // Set to null whatever the close returned, since the test at the top takes a non-null handle
    // as fully set up.
    seftaProject = nullptr;
    return false;
  }
  return true;
}

void iSeftaTrace(uint16_t component, const char* format, uint32_t level,
                 ...) {
  xo_tracer::IXoLog* tracer = tracerProvider.load(std::memory_order_acquire);
  if (tracer == nullptr) {
    // While no provider is registered, every trace line tries again.
    uint16_t providerStatus = 0;
    tracer = static_cast<xo_tracer::IXoLog*>(
        HUXLoadProvider("xo_tracer::IXoLog", &providerStatus));
    if (tracer == nullptr) return;
    // The release store pairs with the acquire load above, so a thread that sees the pointer also
    // sees what was written before it was stored.
    tracerProvider.store(tracer, std::memory_order_release);
  }
  va_list args;
  va_start(args, level);
  tracer->Trace(component, level, format, args);
  va_end(args);
}

}  // namespace sefta::frame
