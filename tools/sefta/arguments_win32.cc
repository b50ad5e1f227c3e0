// The command line on Windows: the wide command line, split as the C runtime
// splits it, and converted to UTF-8. argv is in the ANSI code page, where a
// value such as "Grüße € 𝄞" loses its characters.
#include <windows.h>
#include <shellapi.h>

#include "tool.h"

namespace sefta_tool {

namespace {

std::string Utf8(const wchar_t* text) {
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0,
                                        nullptr, nullptr);
  if (bytes <= 1) return std::string();
  std::string out(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), bytes, nullptr,
                      nullptr);
  out.resize(static_cast<size_t>(bytes) - 1);  // the terminating zero
  return out;
}

}  // namespace

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr || count != argc) {
    // Not the command line this program was started with: keep argv.
    if (wide != nullptr) LocalFree(wide);
    return std::vector<std::string>(argv, argv + argc);
  }
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(Utf8(wide[i]));
  LocalFree(wide);
  return args;
}

}  // namespace sefta_tool
