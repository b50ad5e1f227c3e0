// The exported functions of sefta/debug.h: installing the message and trace
// sinks.
#include "sefta/debug.h"
#include "services/debug_message.h"
#include "services/trace_sink.h"

void SeftaSetMessageSink(SeftaMessageSink sink, void* context) {
  sefta::services::SetMessageSink(sink, context);
}

void SeftaSetTraceSink(SeftaTraceSink sink, void* context) {
  sefta::services::SetTraceSink(sink, context);
}
