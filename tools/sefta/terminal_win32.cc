// Whether standard output and standard error are terminals, on Windows.
#include <io.h>
#include <stdio.h>

#include "tool.h"

namespace sefta_tool {

bool StdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }
bool StderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

}  // namespace sefta_tool
