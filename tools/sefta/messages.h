// The library's debug messages and trace lines as the command uses them:
// without --verbose the failure messages of a call are kept, so that the
// command can print the library's causes above its own line when the call
// fails; with --verbose every message and trace line goes to standard error
// as it comes. Connection texts in them are masked and everything printed
// is made safe for a terminal.
#ifndef SEFTA_TOOLS_SEFTA_MESSAGES_H_
#define SEFTA_TOOLS_SEFTA_MESSAGES_H_

#include <cstdint>
#include <string>
#include <vector>

namespace sefta_tool {

// Installs the message sink (and, when verbose, the trace sink) for the
// rest of the run.
void StartLibraryMessages(bool verbose);
// True when --verbose prints the messages as they come.
bool VerboseMessages();
// Removes the sinks again (before the program ends).
void StopLibraryMessages();

// Marks where a library call begins: the failure messages reported before
// it are not its causes (the library also reports failures that its
// callers expect, such as the end of a walk).
class LibraryCall {
 public:
  LibraryCall();
  // The failure messages reported since the mark, masked, oldest first.
  std::vector<std::string> Failures() const;

 private:
  uint64_t start_;
};

// The text with every password of a connection text in it replaced by
// "***": each "postgresql://" or "postgres://" URI through
// SeftaMaskConnectInfo, and the value of every "password=" word.
std::string MaskConnectionTexts(const std::string& text);

}  // namespace sefta_tool

#endif  // SEFTA_TOOLS_SEFTA_MESSAGES_H_
