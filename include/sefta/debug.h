/* sefta: where the library's debug messages and trace lines go.
 *
 * Every message the library reports is fully formatted before it is handed
 * out. `component` is always SEFTA_COMPONENT (17) for sefta's own messages.
 * The two levels say what kind of message it is: (9, 5) a failure, (9, 10) a
 * progress note, (8, 10) a trace line; SEFTA_IS_FAILURE and its siblings
 * below test a pair.
 *
 * By default messages are dropped without being formatted. */
#ifndef SEFTA_DEBUG_H_
#define SEFTA_DEBUG_H_

#include <stdint.h>

#include "sefta/export.h"

/* The `component` of every message of the library's own. */
#define SEFTA_COMPONENT 17

/* The (levelA, levelB) pairs of a message. */
#define SEFTA_FAILURE_LEVEL_A 9 /* a failure: (9, 5) */
#define SEFTA_FAILURE_LEVEL_B 5
#define SEFTA_PROGRESS_LEVEL_A 9 /* a progress note: (9, 10) */
#define SEFTA_PROGRESS_LEVEL_B 10
#define SEFTA_TRACE_LEVEL_A 8 /* a trace line: (8, 10) */
#define SEFTA_TRACE_LEVEL_B 10

/* Nonzero when a message of these levels is a failure, a progress note or a
 * trace line. */
#define SEFTA_IS_FAILURE(levelA, levelB) \
  ((levelA) == SEFTA_FAILURE_LEVEL_A && (levelB) == SEFTA_FAILURE_LEVEL_B)
#define SEFTA_IS_PROGRESS(levelA, levelB) \
  ((levelA) == SEFTA_PROGRESS_LEVEL_A && (levelB) == SEFTA_PROGRESS_LEVEL_B)
#define SEFTA_IS_TRACE(levelA, levelB) \
  ((levelA) == SEFTA_TRACE_LEVEL_A && (levelB) == SEFTA_TRACE_LEVEL_B)

#ifdef __cplusplus
extern "C" {
#endif

/* Receives one debug message. `text` is valid only during the call. The
 * sink may be called from any thread that calls into the library, and from
 * several threads at once: it must be thread-safe itself. */
typedef void (*SeftaMessageSink)(void* context, int component, int levelA,
                                 int levelB, const char* text);

/* Installs `sink` (with `context`, handed back on every call) as the
 * receiver of every debug message. A null sink restores the default, which
 * drops messages. Safe to call from any thread; a message being delivered
 * while the sink changes goes to the old or to the new sink, never lost
 * half-way. */
SEFTA_EXPORT void SeftaSetMessageSink(SeftaMessageSink sink, void* context);

/* Receives one trace line of the tracer provider ("xo_tracer::IXoLog").
 * `text` is fully formatted and valid only during the call. */
typedef void (*SeftaTraceSink)(void* context, uint16_t component,
                               uint32_t level, const char* text);

/* Registers a tracer provider that forwards every trace line to `sink`.
 * A null sink unregisters it; trace lines are then dropped. Safe to call
 * from any thread. */
SEFTA_EXPORT void SeftaSetTraceSink(SeftaTraceSink sink, void* context);

#ifdef __cplusplus
}
#endif

#endif /* SEFTA_DEBUG_H_ */
