// Whether standard output and standard error are terminals, on POSIX
// systems.
#include <unistd.h>

#include "tool.h"

namespace sefta_tool {

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }
bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace sefta_tool
