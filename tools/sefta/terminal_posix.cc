// Whether standard output is a terminal, on POSIX systems.
#include <unistd.h>

#include "tool.h"

namespace sefta_tool {

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

}  // namespace sefta_tool
