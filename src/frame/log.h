// The library's messages: component 17 and the three pairs of levels.
#ifndef SEFTA_FRAME_LOG_H_
#define SEFTA_FRAME_LOG_H_

#include "sefta/debug.h"
#include "services/debug_message.h"

namespace sefta::frame {
constexpr int kSeftaComponent = SEFTA_COMPONENT;
}  // namespace sefta::frame

// A failure: levels (9, 5).
#define SEFTA_FAIL(format, ...)                                        \
  DebugMessage(::sefta::frame::kSeftaComponent, format,                \
               SEFTA_FAILURE_LEVEL_A,                                  \
               SEFTA_FAILURE_LEVEL_B __VA_OPT__(, ) __VA_ARGS__)
// A progress note: levels (9, 10).
#define SEFTA_INFO(format, ...)                                        \
  DebugMessage(::sefta::frame::kSeftaComponent, format,                \
               SEFTA_PROGRESS_LEVEL_A,                                 \
               SEFTA_PROGRESS_LEVEL_B __VA_OPT__(, ) __VA_ARGS__)
// A trace line of the debug sink: levels (8, 10).
#define SEFTA_TRACE(format, ...)                                       \
  DebugMessage(::sefta::frame::kSeftaComponent, format,                \
               SEFTA_TRACE_LEVEL_A,                                    \
               SEFTA_TRACE_LEVEL_B __VA_OPT__(, ) __VA_ARGS__)

#endif  // SEFTA_FRAME_LOG_H_
