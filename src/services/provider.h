// HUXLoadProvider: the provider loader, with an in-process registry.
//
// A provider is an object that implements a named interface. The library
// asks for "xo_tracer::IXoLog" to send its trace lines. Providers are
// registered in process (SeftaSetTraceSink registers the tracer).
#ifndef SEFTA_SERVICES_PROVIDER_H_
#define SEFTA_SERVICES_PROVIDER_H_

#include <cstdarg>
#include <cstdint>

namespace xo_tracer {
// The tracer interface. Trace is its fourth virtual operation.
class IXoLog {
 public:
  virtual ~IXoLog() = default;
  virtual void AddRef() = 0;
  virtual void Release() = 0;
  virtual void Trace(uint16_t component, uint32_t level, const char* format,
                     va_list args) = 0;
};
}  // namespace xo_tracer

// The provider registered for `interfaceName`, or null (then *status is set
// to 1; it is left as it was on success).
void* HUXLoadProvider(const char* interfaceName, uint16_t* status);

// Registers (or, with null, removes) the provider of an interface. The
// registry does not own the provider.
void HUXRegisterProvider(const char* interfaceName, void* provider);

#endif  // SEFTA_SERVICES_PROVIDER_H_
