// Collects the lines the library's tracer hands to a trace sink.
#ifndef SEFTA_TESTS_SUPPORT_TRACE_LINES_H_
#define SEFTA_TESTS_SUPPORT_TRACE_LINES_H_

#include <cstdint>
#include <string>

struct TraceLine {
  uint16_t component;
  uint32_t level;
  std::string text;
};

// A sink for SeftaSetTraceSink: appends each line to the
// std::vector<TraceLine> that `lines` points at.
void CollectTraceLine(void* lines, uint16_t component, uint32_t level,
                      const char* text);

#endif  // SEFTA_TESTS_SUPPORT_TRACE_LINES_H_
