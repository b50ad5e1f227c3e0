// The JSON values of an import's input, each with the line it starts on:
// JSON Lines (one record per line, as export writes them), a JSON array of
// records, pretty-printed records over several lines, or several of these
// one after the other. A line that is none of these is an error of its own,
// and the values after it are still found.
#ifndef SEFTA_TOOLS_SEFTA_INPUT_H_
#define SEFTA_TOOLS_SEFTA_INPUT_H_

#include <cstddef>
#include <string>
#include <vector>

#include "value.h"

namespace sefta_tool {

struct InputValue {
  size_t line = 0;  // where the value starts, from 1
  bool parsed = false;
  Json json;          // when parsed
  std::string error;  // otherwise: "not JSON: ..."; `line` is the error's
};

// Every value of the input, in order; a value that is no JSON, or bytes
// that begin none, give an entry with the error. Never throws for bad input.
std::vector<InputValue> SplitJsonInput(const std::string& input);

}  // namespace sefta_tool

#endif  // SEFTA_TOOLS_SEFTA_INPUT_H_
