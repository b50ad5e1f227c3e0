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
#include <utility>
#include <vector>

namespace sefta_tool {

// Exit codes of the command (docs/command.md, "Exit codes").
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // the work failed, or check found a fault
constexpr int kExitUsage = 2;    // the command line is wrong
constexpr int kExitNoRecord = 3;  // "no record for user N"

// Ends the command: main prints the library's failure messages of the call
// that failed (`causes`, unless --verbose printed them already), then
// "sefta: <what>" on stderr, and exits with the code. Every message names
// the cause.
class ToolError : public std::runtime_error {
 public:
  explicit ToolError(const std::string& what, int exitCode = kExitFailure)
      : std::runtime_error(what), exitCode_(exitCode) {}
  ToolError(const std::string& what, std::vector<std::string> causes,
            int exitCode = kExitFailure)
      : std::runtime_error(what),
        exitCode_(exitCode),
        causes_(std::move(causes)) {}
  int exitCode() const { return exitCode_; }
  const std::vector<std::string>& causes() const { return causes_; }

 private:
  int exitCode_;
  std::vector<std::string> causes_;
};

// A wrong command line: exit code 2.
class UsageError : public ToolError {
 public:
  explicit UsageError(const std::string& what) : ToolError(what, kExitUsage) {}
};

// --quiet: the commands then print only what was asked for (tables, values,
// JSON) and errors, no notes of what they did.
void SetQuiet(bool quiet);
bool Quiet();

// "status 6 (repository failure)".
std::string StatusText(SeftaStatus status);

// What the library's failure messages say went wrong with the storage, in
// the command's words ("the disk is full", "another program holds the
// database's lock"); empty when they name nothing the command knows.
std::string StorageCause(const std::vector<std::string>& failures);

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

// True for a text that the library reads as a connection text, not as the
// path of a database file: a URI ("postgresql://...", also one of a scheme
// the library refuses) or libpq's key/value words ("host=... dbname=...",
// also with a first word the library refuses). Such a text never names a
// file, so the command neither looks for one nor creates one.
bool IsConnectionText(const std::string& connectInfo);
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

  // Stores the collection (or the bytes) as the record; ToolError worded
  // for what went wrong ("cannot save user 1 in app.db: the disk is full").
  void Save(ImpHandle collection, RecordKind kind, int64_t id) const;
  void Save(const std::vector<char>& data, RecordKind kind, int64_t id) const;

  // The record's bytes (SeftaTryLoadById); nullopt when there is no record
  // of (kind, id). ToolError worded for a load that failed.
  std::optional<std::vector<char>> TryLoad(RecordKind kind, int64_t id) const;

 private:
  std::string connectInfo_;
  std::string shown_;
  DbHandle db_ = nullptr;
};

// The failure of a command that needs a record that is not there: "no
// record for user 5 in app.db", exit code 3.
ToolError NoRecord(const Database& db, RecordKind kind, int64_t id);

// The saves and deletes made on `db` between the constructor
// (SeftaBeginBatch) and Commit (SeftaCommitBatch) are stored together or not
// at all. A batch that ends without Commit, by a failure, is aborted.
class Batch {
 public:
  explicit Batch(const Database& db);
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Stores the batch; ToolError worded for what went wrong, nothing of the
  // batch stored then.
  void Commit();
  // Discards the batch.
  void Abort();

 private:
  const Database& db_;
  bool open_ = true;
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
// collection, which the library does not hand out). ToolError when it does
// not load (naming its fault) or is gone.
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

// True when standard output or standard error is a terminal
// (terminal_*.cc).
bool StdoutIsTerminal();
bool StderrIsTerminal();

// What this process may do with an existing file (files_*.cc).
bool IsFolder(const std::string& path);
bool MayRead(const std::string& path);
bool MayWrite(const std::string& path);
// Makes the file for its owner alone (0600) when it does not exist, so that
// what is written into it next is never readable by others, whatever the
// umask; an existing file keeps its mode. False with *why on failure.
bool CreateOwnerOnlyFile(const std::string& path, std::string* why);

// The command line as UTF-8 texts, argv[0] first (arguments_*.cc). On
// Windows argv is in the ANSI code page, which cannot hold every name or
// value, so the wide command line is converted instead.
std::vector<std::string> Utf8Arguments(int argc, char** argv);

}  // namespace sefta_tool

#endif  // SEFTA_TOOLS_SEFTA_TOOL_H_
