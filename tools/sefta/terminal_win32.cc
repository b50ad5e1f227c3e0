// Whether standard output is a terminal, on Windows.
#include <io.h>
#include <stdio.h>

#include "tool.h"

namespace sefta_tool {

bool StdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

}  // namespace sefta_tool
