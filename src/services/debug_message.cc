// DebugMessage: the library's messages, handed to the host's sink.
#include "services/debug_message.h"


#include "base/formatted_text.h"
#include "base/sink_slot.h"
#include "sefta/debug.h"

namespace {

using MessageSlot = sefta::base::SinkSlot<SeftaMessageSink>;

// Never destroyed: a message sent from a static destructor at exit still
// finds the slot.
MessageSlot& Slot() {
  static MessageSlot* const slot = new MessageSlot;
  return *slot;
}

}  // namespace

void DebugMessage(int component, const char* format, int levelA, int levelB,
                  ...) {
  MessageSlot& slot = Slot();
  // Most hosts install no sink; they pay for one load, not for formatting.
  if (!slot.Installed()) return;
  va_list args;
  va_start(args, levelB);
  slot.Deliver([&](SeftaMessageSink sink, void* context) {
    sefta::base::FormattedText text(format, args);
    sink(context, component, levelA, levelB, text.c_str());
  });
  va_end(args);
}

namespace sefta::services {

void SetMessageSink(SeftaMessageSink sink, void* context) {
  Slot().Set(sink, context);
}

bool DebugSinkInstalled() { return Slot().Installed(); }

std::string FormatV(const char* format, va_list args) {
  base::FormattedText text(format, args);
  return std::string(text.c_str(), text.size());
}

}  // namespace sefta::services
