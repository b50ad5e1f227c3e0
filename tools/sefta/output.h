// What the command writes on its standard streams: standard output goes
// through a buffer that remembers why the first write failed (a full disk,
// a closed pipe), so that a command whose output was lost fails and says
// why; and every error line is printed the one way.
#ifndef SEFTA_TOOLS_SEFTA_OUTPUT_H_
#define SEFTA_TOOLS_SEFTA_OUTPUT_H_

#include <string>

namespace sefta_tool {

// Puts std::cout on the remembering buffer; once, before anything is
// written.
void StartOutput();
// Flushes standard output. Empty when all of it was written; otherwise
// "cannot write the output: No space left on device".
std::string OutputFailure();

// "sefta: <line>" on standard error, made safe for a terminal, after what
// standard output holds so far, so that both keep their order on one
// screen.
void PrintError(const std::string& line);

}  // namespace sefta_tool

#endif  // SEFTA_TOOLS_SEFTA_OUTPUT_H_
