/*
 * Appends each traced line to the caller's vector, storing a null text as empty.
 */
#include "support/trace_lines.h"

#include <vector>

void CollectTraceLine(void* lines, uint16_t component, uint32_t level,
                      const char* text) {
  static_cast<std::vector<TraceLine>*>(lines)->push_back(
      {component, level, text != nullptr ? text : ""});
}
