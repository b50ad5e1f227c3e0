// The command line on POSIX systems: argv already is UTF-8 (or bytes the
// user meant as they are).
#include "tool.h"

namespace sefta_tool {

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace sefta_tool
