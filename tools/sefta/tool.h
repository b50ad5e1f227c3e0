// What every subcommand of the `sefta` command shares: failures and exit
// codes, record kinds and ids, the open database, owned collections, and the
// library's debug messages.
//
// The command uses the library only through its public header, as any host
// program does.
#ifndef SEFTA_TOOLS_SEFTA_TOOL_H_
#define SEFTA_TOOLS_SEFTA_TOOL_H_

#include <sefta/sefta.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sefta_tool {

// Exit codes of the command (docs/command.md).
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // the work failed, or check found a fault
constexpr int kExitUsage = 2;    // the command line is wrong

// Ends the command: main prints "sefta: <what>" on stderr and exits with the
// code. Every message names the cause.
class ToolError : public std::runtime_error {
 public:
  explicit ToolError(const std::string& what, int exitCode = kExitFailure)
      : std::runtime_error(what), exitCode_(exitCode) {}
  int exitCode() const { return exitCode_; }

 private:
  int exitCode_;
};

// A wrong command line: exit code 2.
class UsageError : public ToolError {
 public:
  explicit UsageError(const std::string& what) : ToolError(what, kExitUsage) {}
};

// "status 6 (repository failure, or a missing or empty record)".
std::string StatusText(SeftaStatus status);

// Record kinds: "group", "user", "slp-group".
std::string KindName(RecordKind kind);
std::optional<RecordKind> KindFromName(const std::string& name);
// "user 4711".
std::string RecordLabel(RecordKind kind, int64_t id);

// Parses a whole decimal number (or 0x hex) into an id; UsageError naming
// `what` otherwise.
int64_t ParseId(const std::string& text, const std::string& what);
// Parses a u32 given in decimal or 0x hex; UsageError otherwise.
uint32_t ParseU32(const std::string& text, const std::string& what);

// True for a text that names a database server ("postgresql://..." or
// "postgres://...") rather than an SQLite file.
bool IsServerConnection(const std::string& connectInfo);
// The text to show in messages: the connection text with every password
// replaced by "***" (SeftaMaskConnectInfo); a file path unchanged.
std::string ShownConnection(const std::string& connectInfo);

// An open database, closed when the object ends.
class Database {
 public:
  enum class Mode {
    kReadOnly,       // an SQLite file must exist; nothing is written
    kWriteExisting,  // an SQLite file must exist
    kCreate,         // read-write; the file is created when missing
  };
  Database(const std::string& path, Mode mode);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  DbHandle get() const { return db_; }
  // For messages (ShownConnection).
  const std::string& path() const { return shown_; }
  // Closes now and reports a failure; the destructor then does nothing.
  void Close();

 private:
  std::string shown_;
  DbHandle db_ = nullptr;
};

struct RecordEntry {
  RecordKind kind;
  int64_t id;
  uint32_t size;  // byte count of the record's Data
  // Why the record does not load (the library's account); empty when it
  // does.
  std::string fault = {};
};

// Every record, in the order of kind, then id, those that do not load
// among them.
std::vector<RecordEntry> ListRecords(const Database& db);
std::optional<RecordEntry> FindRecord(const Database& db, RecordKind kind,
                                      int64_t id);
// The record's Data; empty when it holds one byte or none (an empty
// collection, which the library does not hand out). A record that does not
// load throws its fault.
std::vector<char> LoadRecordBytes(const Database& db, const RecordEntry& entry);

// A collection owned by the command, deleted when the object ends.
class Collection {
 public:
  Collection() = default;
  explicit Collection(ImpHandle handle) : handle_(handle) {}
  ~Collection();
  Collection(Collection&& other) noexcept : handle_(other.release()) {}
  Collection& operator=(Collection&& other) noexcept;
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;

  // A new empty collection; ToolError when the library cannot make one.
  static Collection Create();
  // The collection the bytes serialize; ToolError when they do not read.
  static Collection Deserialize(const std::vector<char>& bytes);

  ImpHandle get() const { return handle_; }
  ImpHandle release() {
    ImpHandle handle = handle_;
    handle_ = nullptr;
    return handle;
  }

 private:
  ImpHandle handle_ = nullptr;
};

// Sends the library's debug messages to stderr (--verbose).
void RouteMessagesToStderr();

// Keeps the library's failure messages while it lives, so that a command
// can name the library's reason for a failure in its own output; under
// --verbose every message still goes to stderr as well. Use one at a time.
class LibraryFailures {
 public:
  LibraryFailures();
  ~LibraryFailures();  // gives the messages back to --verbose, or to none
  LibraryFailures(const LibraryFailures&) = delete;
  LibraryFailures& operator=(const LibraryFailures&) = delete;

  // The text of the last failure message; empty when there was none.
  const std::string& last() const { return last_; }

 private:
  static void Sink(void* context, int component, int levelA, int levelB,
                   const char* text);
  std::string last_;
};

// True when standard output is a terminal (terminal_*.cc).
bool StdoutIsTerminal();

// The command line as UTF-8 texts, argv[0] first (arguments_*.cc). On
// Windows argv is in the ANSI code page, which cannot hold every name or
// value, so the wide command line is converted instead.
std::vector<std::string> Utf8Arguments(int argc, char** argv);

}  // namespace sefta_tool

#endif  // SEFTA_TOOLS_SEFTA_TOOL_H_
