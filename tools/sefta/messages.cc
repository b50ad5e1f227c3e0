/*
 * Receives the library's messages through callbacks, masks connection texts in them, prints them
 * when verbose and keeps the latest failures. All of this shares one State, whose mutex guards the
 * failure list and keeps printed lines whole. Failures carry rising numbers: a LibraryCall notes
 * the next number when it is made, and its Failures method later returns what was kept from that
 * number on. StartLibraryMessages has to run before anything is collected.
 */
#include "messages.h"

#include <sefta/debug.h>
#include <sefta/sefta.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <new>

#include "output.h"
#include "text.h"

namespace sefta_tool {

namespace {

// A failed call reports a handful of messages; older ones are dropped.
constexpr size_t kKeptFailures = 64;

// The number stays with the message when older ones are dropped, so a LibraryCall can compare
// against it where a position in the deque would shift.
struct Kept {
  uint64_t number;
  std::string text;
};

struct State {
  std::mutex mutex;
  bool verbose = false;
  uint64_t next = 0;  // the number of the next failure message
  std::deque<Kept> failures;
};

State& Messages() {
  static State state;
  return state;
}

void PrintLine(const std::string& line) { PrintError(line); }

void OnMessage(void* /*context*/, int component, int levelA, int levelB,
               const char* text) {
  State& state = Messages();
  try {
    // Masking calls into the library, so it is done before taking the mutex, which is not
    // recursive.
    const std::string masked = MaskConnectionTexts(text != nullptr ? text : "");
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.verbose) {
      // Level 8 is tested first: 8/5 prints as a trace and is not kept below, while 9/5 prints as
      // a failure and is kept.
      const char* what = levelA == 8   ? "trace"
                         : levelB == 5 ? "failure"
                                       : "note";
      PrintLine("library " + std::string(what) + " [" +
                std::to_string(component) + " " + std::to_string(levelA) + "/" +
                std::to_string(levelB) + "]: " + masked);
    }
    if (levelA == 9 && levelB == 5) {
      state.failures.push_back(Kept{state.next++, masked});
      if (state.failures.size() > kKeptFailures) state.failures.pop_front();
    }
  } catch (const std::bad_alloc&) {
    // The message is lost; the command's own line still says what failed.
  }
}

// Registered only in verbose mode, so it prints without asking the flag, and it keeps nothing for
// LibraryCall.
void OnTrace(void* /*context*/, uint16_t component, uint32_t level,
             const char* text) {
  try {
    const std::string masked = MaskConnectionTexts(text != nullptr ? text : "");
    std::lock_guard<std::mutex> lock(Messages().mutex);
    PrintLine("library tracer [" + std::to_string(component) + " " +
              std::to_string(level) + "]: " + masked);
  } catch (const std::bad_alloc&) {
  }
}

// SeftaMaskConnectInfo of one connection text; "***" when it cannot mask.
std::string MaskOne(const std::string& connectInfo) {
  uint32_t size = 0;
  // The first call passes no buffer and is expected to answer SEFTA_CANNOT with the size needed,
  // terminator included. Any other answer gives "***", so the unmasked text is not returned.
  if (SeftaMaskConnectInfo(connectInfo.c_str(), nullptr, &size) !=
          SEFTA_CANNOT ||
      size == 0) {
    return "***";
  }
  std::string masked(size, '\0');
  if (SeftaMaskConnectInfo(connectInfo.c_str(), masked.data(), &size) !=
      SEFTA_OK) {
    return "***";
  }
  masked.resize(size - 1);
  return masked;
}

bool EndsUri(char c) {
  return c == ' ' || c == '\t' || c == '\'' || c == '"' || c == '<' ||
         c == '>' || c == '\n';
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// `word` must be in lower case, as only the text's letters are folded.
bool StartsWithNoCase(const std::string& text, size_t at, const char* word) {
  for (size_t k = 0; word[k] != '\0'; ++k) {
    if (at + k >= text.size() || Lower(text[at + k]) != word[k]) return false;
  }
  return true;
}

}  // namespace

void StartLibraryMessages(bool verbose) {
  // Set before the sink is registered, so that the first message already finds the right mode.
  Messages().verbose = verbose;
  SeftaSetMessageSink(OnMessage, nullptr);
  if (verbose) SeftaSetTraceSink(OnTrace, nullptr);
}

bool VerboseMessages() { return Messages().verbose; }

void StopLibraryMessages() {
  SeftaSetMessageSink(nullptr, nullptr);
  SeftaSetTraceSink(nullptr, nullptr);
}

LibraryCall::LibraryCall() {
  std::lock_guard<std::mutex> lock(Messages().mutex);
  start_ = Messages().next;
}

// Messages are chosen by number, not by thread: with a start of 5, failures 5 and 6 are returned
// and 4 is not, whoever caused them. After more than 64 failures only the latest 64 are left to
// return.
std::vector<std::string> LibraryCall::Failures() const {
  State& state = Messages();
  std::lock_guard<std::mutex> lock(state.mutex);
  std::vector<std::string> failures;
  for (const Kept& kept : state.failures) {
    if (kept.number >= start_) failures.push_back(kept.text);
  }
  return failures;
}

std::string MaskConnectionTexts(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (StartsWithNoCase(text, i, "postgresql://") ||
        StartsWithNoCase(text, i, "postgres://")) {
      size_t end = i;
      while (end < text.size() && !EndsUri(text[end])) ++end;
      // A URI at the end of a sentence keeps its full stop or colon.
      while (end > i && (text[end - 1] == '.' || text[end - 1] == ',' ||
                         text[end - 1] == ';' || text[end - 1] == ')')) {
        --end;
      }
      out += MaskOne(text.substr(i, end - i));
      // Punctuation trimmed from the URI's end lies from here on and is copied as ordinary text.
      i = end;
      continue;
    }
    if (StartsWithNoCase(text, i, "password") &&
        (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1])))) {
      size_t k = i + 8;
      while (k < text.size() && text[k] == ' ') ++k;
      if (k < text.size() && text[k] == '=') {
        ++k;
        while (k < text.size() && text[k] == ' ') ++k;
        // The key, the '=' and the blanks around it are kept and only the value is replaced:
        // "password = 'a b' host=x" becomes "password = *** host=x".
        out.append(text, i, k - i);
        size_t end = k;
        if (end < text.size() && text[end] == '\'') {
          ++end;
          while (end < text.size() && text[end] != '\'') {
            // A backslash takes the next character with it, so an escaped quote does not end the
            // value.
            end += text[end] == '\\' ? 2 : 1;
          }
          // Steps past the closing quote. Without one, the rest of the text is masked, and the
          // limit catches an `end` that a last backslash pushed too far.
          end = std::min(end + 1, text.size());
        } else {
          while (end < text.size() && !EndsUri(text[end])) ++end;
        }
        out += "***";
        i = end;
        continue;
      }
    }
    // The word "password" with no '=' after it also comes here and is copied unchanged.
    out += text[i++];
  }
  return out;
}

}  // namespace sefta_tool
