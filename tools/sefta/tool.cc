/*
 * Wraps the library's C interface for the commands: owners release its handles, and failing
 * statuses become exceptions. Around a store call stands a LibraryCall, made first and asked for
 * its failures when the status is bad; StorageCause looks in these for a cause the user can act
 * on, and a general phrase or the bare status stands in when it finds none. Text from the command
 * line is parsed here too, and bad numbers throw UsageError rather than ToolError. A Batch works
 * through the handle of a Database, which must stay open until the batch has ended.
 */
#include "tool.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <new>

#include "messages.h"

namespace sefta_tool {

namespace {
// One plain flag for the whole process, without a lock, so set it before other threads could read
// it.
bool quietRun = false;
}  // namespace

void SetQuiet(bool quiet) { quietRun = quiet; }
bool Quiet() { return quietRun; }

// The number is part of the text in each case, so a status without a name here can still be looked
// up.
std::string StatusText(SeftaStatus status) {
  const char* meaning = "unknown status";
  switch (status) {
    case SEFTA_OK:
      meaning = "success";
      break;
    case SEFTA_INVALID_PARAMETER:
      meaning = "invalid parameter";
      break;
    case SEFTA_CANNOT:
      meaning = "cannot be carried out";
      break;
    case SEFTA_ON_BUFFER:
      meaning = "the walk stands on an appended buffer";
      break;
    case SEFTA_EXISTS:
      meaning = "exists already (exclusive add)";
      break;
    case SEFTA_STREAM_FAILURE:
      meaning = "stream failure";
      break;
    case SEFTA_REPOSITORY_FAILURE:
      meaning = "repository failure";
      break;
    case SEFTA_MERGED:
      meaning = "settled by the merge callback";
      break;
    case SEFTA_NOT_FOUND:
      meaning = "not found";
      break;
    default:
      break;
  }
  return "status " + std::to_string(status) + " (" + meaning + ")";
}

namespace {

// The primary SQLite result code of a message ("... (SQLite code 517)" is
// 5, busy); -1 when it names none.
int SqliteCode(const std::string& text) {
  const std::string mark = "(SQLite code ";
  // The last mark wins when a message holds several.
  const size_t at = text.rfind(mark);
  if (at == std::string::npos) return -1;
  int code = 0;
  const char* begin = text.data() + at + mark.size();
  const auto [end, error] =
      std::from_chars(begin, text.data() + text.size(), code);
  if (error != std::errc() || end == begin) return -1;
  // An extended code keeps its primary code in the low byte: 517 is 0x205, which leaves 5.
  return code & 0xFF;
}

bool Holds(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

// Takes the failures in their order and returns at the first it recognises; within one failure the
// SQLite code is tried before the wording. The results are clauses without a full stop, because
// callers put them after a colon and add the status. The phrases looked for are message texts:
// when one is reworded at its source, the match is lost and the caller's general phrase appears
// instead.
std::string StorageCause(const std::vector<std::string>& failures) {
  for (const std::string& text : failures) {
    switch (SqliteCode(text)) {
      case 5:  // SQLITE_BUSY
      case 6:  // SQLITE_LOCKED
        return "another program holds the database's lock and did not "
               "release it in time; try again when it has finished";
      case 8:  // SQLITE_READONLY
        return "it cannot be written here (a read-only file, folder or "
               "file system)";
      case 10:  // SQLITE_IOERR
        return "the system failed to read or write the file (I/O error)";
      case 11:  // SQLITE_CORRUPT
        return "the file is damaged";
      case 13:  // SQLITE_FULL
        return "the disk is full";
      case 14:  // SQLITE_CANTOPEN
        return "the file cannot be opened";
      case 23:  // SQLITE_AUTH
        return "access is denied";
      case 26:  // SQLITE_NOTADB
        return "it is not a database file (or it is truncated or damaged)";
      default:
        break;
    }
    if (Holds(text, "cannot be opened for writing")) {
      return "it cannot be written here (a read-only file, folder or file "
             "system)";
    }
    if (Holds(text, "holds schema objects that are not the store's own")) {
      return "it holds tables or other objects besides the store's own, so "
             "it is not a sefta database";
    }
    if (Holds(text, "holds no store")) return "it holds no sefta store";
    if (Holds(text, "password authentication failed") ||
        Holds(text, "no password supplied")) {
      return "the server refused the login (give the password through "
             "PGPASSWORD or ~/.pgpass)";
    }
    if (Holds(text, "could not connect") || Holds(text, "Connection refused") ||
        Holds(text, "could not translate host name")) {
      return "the server cannot be reached";
    }
    // Both parts are needed, since a server also says "does not exist" of other things, such as a
    // role.
    if (Holds(text, "does not exist") && Holds(text, "database \"")) {
      return "the server has no such database";
    }
  }
  return "";
}

// An unnamed kind gives "kind" and its number, a form that KindFromName does not read back. The
// three names must stay the same in both functions.
std::string KindName(RecordKind kind) {
  switch (kind) {
    case SEFTA_KIND_GROUP:
      return "group";
    case SEFTA_KIND_USER:
      return "user";
    case SEFTA_KIND_SLP_GROUP:
      return "slp-group";
    default:
      return "kind " + std::to_string(kind);
  }
}

std::optional<RecordKind> KindFromName(const std::string& name) {
  if (name == "group") return SEFTA_KIND_GROUP;
  if (name == "user") return SEFTA_KIND_USER;
  if (name == "slp-group") return SEFTA_KIND_SLP_GROUP;
  return std::nullopt;
}

std::string RecordLabel(RecordKind kind, int64_t id) {
  return KindName(kind) + " " + std::to_string(id);
}

namespace {

// Parses [-]digits or [-]0xhex into an unsigned magnitude and a sign.
// `tooLarge` tells a number beyond 64 bits from text that is no number.
bool ParseMagnitude(const std::string& text, bool& negative,
                    uint64_t& magnitude, bool& tooLarge) {
  tooLarge = false;
  const char* begin = text.data();
  const char* end = begin + text.size();
  negative = begin != end && *begin == '-';
  if (negative) ++begin;
  int base = 10;
  // A bare "0x" is too short for this test; it is read as decimal, stops at the 'x' and is
  // refused.
  if (end - begin > 2 && begin[0] == '0' &&
      (begin[1] == 'x' || begin[1] == 'X')) {
    base = 16;
    begin += 2;
  }
  if (begin == end) return false;
  // For an unsigned type from_chars takes no sign and no white space, so "--5", "+5" and " 5" all
  // fail.
  auto [stop, error] = std::from_chars(begin, end, magnitude, base);
  // On overflow from_chars still moves past all the digits. So "99999999999999999999" passes this
  // test and is reported as too large, while "12x" stops early and is no number.
  if (stop != end) return false;
  tooLarge = error == std::errc::result_out_of_range;
  return error == std::errc();
}

}  // namespace

int64_t ParseId(const std::string& text, const std::string& what) {
  bool negative = false;
  bool tooLarge = false;
  uint64_t magnitude = 0;
  // A number beyond 64 bits gets past this test on purpose, to be refused below with the message
  // about the range.
  if (!ParseMagnitude(text, negative, magnitude, tooLarge) && !tooLarge) {
    throw UsageError("bad " + what + " '" + text + "': not a whole number");
  }
  constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
  // The negative side reaches one further: -9223372036854775808 has the magnitude kMaxPositive + 1
  // and is taken, while 9223372036854775808 is refused.
  if (tooLarge ||
      (negative ? magnitude > kMaxPositive + 1 : magnitude > kMaxPositive)) {
    throw UsageError("bad " + what + " '" + text +
                     "': out of the range of a signed 64-bit id");
  }
  // Negates while still unsigned, because the magnitude 2^63 has no positive int64_t: 0 - 2^63
  // wraps to 2^63, which converts to the lowest int64_t.
  return negative ? static_cast<int64_t>(0 - magnitude)
                  : static_cast<int64_t>(magnitude);
}

// One message covers each way to fail. A minus sign is refused even in "-0", and hexadecimal is
// taken: "0x10" gives 16.
uint32_t ParseU32(const std::string& text, const std::string& what) {
  bool negative = false;
  bool tooLarge = false;
  uint64_t magnitude = 0;
  if (!ParseMagnitude(text, negative, magnitude, tooLarge) || negative ||
      magnitude > std::numeric_limits<uint32_t>::max()) {
    throw UsageError("bad " + what + " '" + text +
                     "': not a whole number from 0 to 4294967295");
  }
  return static_cast<uint32_t>(magnitude);
}

bool IsConnectionText(const std::string& connectInfo) {
  // The forms SeftaOpenDb reads, in its order: a URI, a scheme of two
  // characters or more before "://" (one letter is a Windows drive; "file"
  // is SQLite's, which the library refuses as a path); then a first word
  // followed by '=', white space around it allowed.
  const auto alpha = [](char c) {
    // The cast is needed here and in the two tests below: a byte above 0x7F may be a negative
    // char, for which these functions are undefined.
    return std::isalpha(static_cast<unsigned char>(c)) != 0;
  };
  const auto alnum = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
  };
  const auto space = [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
  };
  const std::string& text = connectInfo;
  if (!text.empty() && alpha(text[0])) {
    size_t end = 1;
    while (end < text.size() && (alnum(text[end]) || text[end] == '+' ||
                                 text[end] == '-' || text[end] == '.')) {
      ++end;
    }
    if (end >= 2 && text.compare(end, 3, "://") == 0) {
      std::string scheme = text.substr(0, end);
      for (char& c : scheme) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      return scheme != "file";
    }
  }
  // "host = db" is connection text. "my-data=1.db" is a path, because the word ends at the '-',
  // where no '=' follows.
  size_t at = 0;
  while (at < text.size() && space(text[at])) ++at;
  if (at == text.size() || !(alpha(text[at]) || text[at] == '_')) return false;
  while (at < text.size() && (alnum(text[at]) || text[at] == '_')) ++at;
  while (at < text.size() && space(text[at])) ++at;
  return at < text.size() && text[at] == '=';
}

std::string ShownConnection(const std::string& connectInfo) {
  // The library's own masking, so the command hides exactly what the
  // library's messages hide.
  uint32_t size = 0;
  // The first call passes no buffer and only asks for the size, for which SEFTA_CANNOT is the
  // expected answer. Anything else, or a size of zero, takes the fallback: a fixed phrase replaces
  // a connection text, which may hold a password, and a path is shown as it is.
  if (SeftaMaskConnectInfo(connectInfo.c_str(), nullptr, &size) !=
          SEFTA_CANNOT ||
      size == 0) {
    return IsConnectionText(connectInfo) ? "the database server"
                                         : connectInfo;
  }
  std::string shown(size, '\0');
  if (SeftaMaskConnectInfo(connectInfo.c_str(), shown.data(), &size) !=
      SEFTA_OK) {
    return IsConnectionText(connectInfo) ? "the database server"
                                         : connectInfo;
  }
  // The library's size includes the terminating null, which must not become part of the string.
  shown.resize(size - 1);
  return shown;
}

// A file is examined before the library is asked, so that a missing file, a folder or a lack of
// rights gets a plain message; a connection text skips these checks. Messages use shown_, the
// masked form, while the library gets the text as given.
Database::Database(const std::string& path, Mode mode)
    : connectInfo_(path), shown_(ShownConnection(path)) {
  const bool file = !IsConnectionText(path);
  if (mode != Mode::kCreate && file) {
    std::error_code error;
    // With an error code passed, exists does not throw; a look-up that fails counts as a missing
    // file.
    if (!std::filesystem::exists(path, error)) {
      throw ToolError("no database at " + shown_ +
                      ": the file does not exist");
    }
  }
  const std::string cannot = "cannot open the database " + shown_ + ": ";
  // What the command can tell of the file itself is said in its words.
  if (file && IsFolder(path)) {
    throw ToolError(cannot + "it is a folder, not a database file");
  }
  std::error_code exists;
  // In kCreate the file may not be there yet, and then there are no rights to ask about.
  if (file && std::filesystem::exists(path, exists)) {
    if (!MayRead(path)) {
      throw ToolError(cannot + "you may not read the file");
    }
    if (mode != Mode::kReadOnly && !MayWrite(path)) {
      throw ToolError(cannot +
                      "the file is read-only for you, and this command "
                      "changes it");
    }
  }
  // The library gets the same mode for kCreate as for other writing; only the check for a missing
  // file above tells them apart.
  const uint8_t openMode = mode == Mode::kReadOnly ? 2 : 1;
  const LibraryCall call;
  const SeftaStatus status = SeftaOpenDb(path.c_str(), openMode, &db_);
  if (status != SEFTA_OK || db_ == nullptr) {
    db_ = nullptr;
    const std::vector<std::string> failures = call.Failures();
    std::string cause = StorageCause(failures);
    if (cause.empty()) {
      cause = status == SEFTA_INVALID_PARAMETER
                  ? "the library takes no such connection text"
                  : "the library cannot open it as a store";
    }
    throw ToolError(cannot + cause + " (status " + std::to_string(status) + ")",
                    failures);
  }
}

// The status is dropped because a destructor must not throw. A caller that has to know whether
// closing worked calls Close first.
Database::~Database() {
  if (db_ != nullptr) SeftaCloseDb(db_, 0);
}

void Database::Close() {
  if (db_ == nullptr) return;
  const LibraryCall call;
  const SeftaStatus status = SeftaCloseDb(db_, 0);
  // Cleared before the status is tested, so that the destructor does not close the handle again
  // when this throws.
  db_ = nullptr;
  if (status != SEFTA_OK) {
    throw ToolError(
        "cannot close the database " + shown_ + ": " + StatusText(status),
        call.Failures());
  }
}

namespace {

// Ends both forms of Save. `call` must be the object made before the failed save, since the cause
// is looked up in its failures.
[[noreturn]] void SaveFailed(const std::string& shown, RecordKind kind,
                             int64_t id, SeftaStatus status,
                             const LibraryCall& call) {
  const std::vector<std::string> failures = call.Failures();
  std::string cause = StorageCause(failures);
  if (cause.empty()) cause = "the library cannot store it";
  throw ToolError("cannot save " + RecordLabel(kind, id) + " in " + shown +
                      ": " + cause + " (status " + std::to_string(status) + ")",
                  failures);
}

}  // namespace

void Database::Save(ImpHandle collection, RecordKind kind, int64_t id) const {
  const LibraryCall call;
  const SeftaStatus status = SeftaSaveImpById(db_, collection, kind, id);
  if (status != SEFTA_OK) SaveFailed(shown_, kind, id, status, call);
}

void Database::Save(const std::vector<char>& data, RecordKind kind,
                    int64_t id) const {
  const LibraryCall call;
  const SeftaStatus status = SeftaSaveById(
      db_, data.data(), static_cast<uint32_t>(data.size()), kind, id);
  if (status != SEFTA_OK) SaveFailed(shown_, kind, id, status, call);
}

std::optional<std::vector<char>> Database::TryLoad(RecordKind kind,
                                                  int64_t id) const {
  void* data = nullptr;
  uint32_t size = 0;
  const LibraryCall call;
  const SeftaStatus status = SeftaTryLoadById(db_, &data, &size, kind, id);
  // A missing record is an ordinary answer and gives null; other failures throw, and so does a
  // success without data.
  if (status == SEFTA_NOT_FOUND) return std::nullopt;
  if (status != SEFTA_OK || data == nullptr) {
    const std::vector<std::string> failures = call.Failures();
    std::string cause = StorageCause(failures);
    if (cause.empty()) cause = "the library cannot read it";
    throw ToolError("cannot load " + RecordLabel(kind, id) + " from " +
                        shown_ + ": " + cause + " (status " +
                        std::to_string(status) + ")",
                    failures);
  }
  std::vector<char> bytes;
  // The buffer is the library's and goes back through SeftaFree on both ways out. The copy can run
  // out of memory, and without the catch the buffer would leak.
  try {
    bytes.assign(static_cast<char*>(data), static_cast<char*>(data) + size);
  } catch (...) {
    SeftaFree(data, size);
    throw;
  }
  SeftaFree(data, size);
  return bytes;
}

namespace {

struct ListContext {
  std::vector<RecordEntry>* records = nullptr;
  bool outOfMemory = false;
};

// The library calls this from its own loop, and an exception must not pass through a C interface.
// A failed allocation is therefore noted in the context, and ListRecords throws it again after the
// walk.
int CollectRecord(void* context, const SeftaRecordEntry* record) {
  auto* list = static_cast<ListContext*>(context);
  try {
    // A null fault becomes an empty string, which LoadRecordBytes takes as no fault; a std::string
    // cannot be built from null.
    list->records->push_back(
        RecordEntry{record->kind, record->id, record->size,
                    record->fault != nullptr ? record->fault : ""});
    return 0;
  } catch (const std::bad_alloc&) {
    list->outOfMemory = true;
    return 1;
  }
}

}  // namespace

std::vector<RecordEntry> ListRecords(const Database& db) {
  std::vector<RecordEntry> records;
  ListContext context;
  context.records = &records;
  const LibraryCall call;
  const SeftaStatus status =
      SeftaForEachRecordEx(db.get(), CollectRecord, &context);
  // Tested before the status, because a walk cut short by the callback may also report an error,
  // which would hide the real cause.
  if (context.outOfMemory) throw std::bad_alloc();
  if (status != SEFTA_OK) {
    throw ToolError(
        "cannot list the records of " + db.path() + ": " + StatusText(status),
        call.Failures());
  }
  return records;
}

// Each call lists the whole store, so to look up many records, call ListRecords once and search
// its result.
std::optional<RecordEntry> FindRecord(const Database& db, RecordKind kind,
                                      int64_t id) {
  for (const RecordEntry& entry : ListRecords(db)) {
    if (entry.kind == kind && entry.id == id) return entry;
  }
  return std::nullopt;
}

std::vector<char> LoadRecordBytes(const Database& db,
                                  const RecordEntry& entry) {
  if (!entry.fault.empty()) {
    throw ToolError("the record does not load: " + entry.fault);
  }
  // A record of one byte or less counts as empty and is answered from the listing alone. The size
  // is tested again after the load, because the record may have changed since it was listed; it
  // may also be gone, which throws NoRecord.
  if (entry.size <= 1) return {};
  std::optional<std::vector<char>> bytes = db.TryLoad(entry.kind, entry.id);
  if (!bytes) throw NoRecord(db, entry.kind, entry.id);
  if (bytes->size() <= 1) return {};
  // `*bytes` is not a local variable by itself, so without the move the whole vector would be
  // copied.
  return std::move(*bytes);
}

// Returns the error for the caller to throw, and gives it the exit code kExitNoRecord.
ToolError NoRecord(const Database& db, RecordKind kind, int64_t id) {
  return ToolError("no record for " + RecordLabel(kind, id) + " in " +
                       db.path(),
                   kExitNoRecord);
}

Batch::Batch(const Database& db) : db_(db) {
  const LibraryCall call;
  const SeftaStatus status = SeftaBeginBatch(db_.get());
  if (status != SEFTA_OK) {
    open_ = false;
    throw ToolError("cannot begin a batch on " + db_.path() + ": " +
                        StatusText(status),
                    call.Failures());
  }
}

// A batch that was not committed is given up here, for example when an exception leaves its scope.
Batch::~Batch() { Abort(); }

void Batch::Abort() {
  if (!open_) return;
  // Cleared first, so a second Abort, or the destructor after it, does nothing. The library's
  // answer is not looked at, as this also runs in the destructor.
  open_ = false;
  SeftaAbortBatch(db_.get());
}

void Batch::Commit() {
  // Cleared before the call, so the destructor sends no abort after a commit, not even after one
  // that failed and threw.
  open_ = false;
  const LibraryCall call;
  const SeftaStatus status = SeftaCommitBatch(db_.get());
  if (status != SEFTA_OK) {
    const std::vector<std::string> failures = call.Failures();
    std::string cause = StorageCause(failures);
    if (cause.empty()) cause = "the library cannot store it";
    throw ToolError("cannot store the batch in " + db_.path() + ": " + cause +
                        " (status " + std::to_string(status) + ")",
                    failures);
  }
}

Collection::~Collection() {
  if (handle_ != nullptr) SeftaImpDeleteImpHandle(handle_);
}

Collection& Collection::operator=(Collection&& other) noexcept {
  // Without this test, moving a collection onto itself would delete the handle and then keep it.
  if (this != &other) {
    if (handle_ != nullptr) SeftaImpDeleteImpHandle(handle_);
    // release takes the handle out of `other`, which leaves one owner to delete it.
    handle_ = other.release();
  }
  return *this;
}

Collection Collection::Create() {
  const LibraryCall call;
  ImpHandle handle = SeftaImpCreateImpHandle();
  if (handle == nullptr) {
    throw ToolError(
        "the library cannot create a collection (its class library may be "
        "missing)",
        call.Failures());
  }
  return Collection(handle);
}

Collection Collection::Deserialize(const std::vector<char>& bytes) {
  // The library reads the buffer without changing it, but takes it unconst.
  std::vector<char> copy(bytes);
  ImpHandle handle = nullptr;
  const SeftaStatus status = SeftaDeserialize(
      copy.data(), static_cast<uint32_t>(copy.size()), &handle);
  // A null handle counts as a failure even with SEFTA_OK, so a Collection returned from here holds
  // a handle, as one from Create does.
  if (status != SEFTA_OK || handle == nullptr) {
    throw ToolError("the data does not deserialize: " + StatusText(status));
  }
  return Collection(handle);
}

}  // namespace sefta_tool
