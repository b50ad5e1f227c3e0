// The tracer provider "xo_tracer::IXoLog" that forwards
// each trace line, formatted, to the host's trace sink.
//
// The library's tracer keeps the provider it loaded for the life of the
// process, so the forwarder is one object that is never destroyed; after the
// host removes its sink the forwarder drops the lines.
#include "services/trace_sink.h"

#include <mutex>

#include "base/formatted_text.h"
#include "services/provider.h"
#include "base/sink_slot.h"
#include "sefta/debug.h"

namespace sefta::services {
namespace {

constexpr const char* kTracerInterface = "xo_tracer::IXoLog";

class TraceForwarder final : public xo_tracer::IXoLog {
 public:
  void AddRef() override {}
  void Release() override {}
  void Trace(uint16_t component, uint32_t level, const char* format,
             va_list args) override {
    slot_.Deliver([&](SeftaTraceSink sink, void* context) {
      base::FormattedText text(format, args);
      sink(context, component, level, text.c_str());
    });
  }

  void SetSink(SeftaTraceSink sink, void* context) {
    // Serialised so that the registration always matches the sink that was
    // installed last.
    std::lock_guard<std::mutex> lock(setMutex_);
    slot_.Set(sink, context);
    xo_tracer::IXoLog* provider = this;
    HUXRegisterProvider(kTracerInterface, sink != nullptr ? provider : nullptr);
  }

 private:
  base::SinkSlot<SeftaTraceSink> slot_;
  std::mutex setMutex_;
};

TraceForwarder& Forwarder() {
  static TraceForwarder* const forwarder = new TraceForwarder;
  return *forwarder;
}

}  // namespace

void SetTraceSink(SeftaTraceSink sink, void* context) {
  Forwarder().SetSink(sink, context);
}

}  // namespace sefta::services
