// DebugMessage: the debug message sink.
//
// Formats printf-style and hands the text, with its component and levels, to
// the host's sink (SeftaSetMessageSink). Without a sink nothing is formatted.
#ifndef SEFTA_SERVICES_DEBUG_MESSAGE_H_
#define SEFTA_SERVICES_DEBUG_MESSAGE_H_

#include <cstdarg>
#include <string>

#include "sefta/debug.h"

void DebugMessage(int component, const char* format, int levelA, int levelB,
                  ...) __attribute__((format(printf, 2, 5)));

namespace sefta::services {
// Installs the host's message sink (null removes it); see sefta/debug.h.
void SetMessageSink(SeftaMessageSink sink, void* context);
// True when a sink is installed (callers may skip expensive arguments).
bool DebugSinkInstalled();
// `format` formatted with `args`, whatever its length.
std::string FormatV(const char* format, va_list args);
}  // namespace sefta::services

#endif  // SEFTA_SERVICES_DEBUG_MESSAGE_H_
