// The trace sink: the host's function that receives the library's trace
// lines, reached through the tracer provider "xo_tracer::IXoLog".
#ifndef SEFTA_SERVICES_TRACE_SINK_H_
#define SEFTA_SERVICES_TRACE_SINK_H_

#include "sefta/debug.h"

namespace sefta::services {

// Installs the host's trace sink (null removes it); see sefta/debug.h.
void SetTraceSink(SeftaTraceSink sink, void* context);

}  // namespace sefta::services

#endif  // SEFTA_SERVICES_TRACE_SINK_H_
