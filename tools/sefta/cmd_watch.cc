// sefta watch: prints each change of one record, or of every record, as it
// happens (SeftaWaitForRecordChange, SeftaWaitForDbChange), until --count
// changes have come, --timeout has passed, or SIGINT / SIGTERM arrives.
#include <chrono>
#include <csignal>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "commands.h"
#include "messages.h"
#include "text.h"
#include "value.h"

namespace sefta_tool {

namespace {

// The longest single wait of the library: between two, the command looks
// whether a signal has asked it to stop.
constexpr uint32_t kWaitSliceMs = 200;

// Set by SIGINT and SIGTERM.
volatile std::sig_atomic_t stopRequested = 0;

// Does no more than set a flag, since little else is allowed inside a signal handler. RunWatch
// looks at the flag before each wait, so the command stops once the wait in progress returns.
extern "C" void RequestStop(int) { stopRequested = 1; }

// The values stay text until RunWatch parses them, so a bad number is reported from there. The
// Option pointers tell a given option from a missing one, which the strings alone would not show
// clearly; RunWatch uses them without a null check, so AddWatchCommand has to set all three.
struct WatchOptions {
  std::string db;
  RecordSelector record;
  bool all = false;
  bool json = false;
  std::string since;
  std::string count;
  std::string timeout;
  CLI::Option* sinceOption = nullptr;
  CLI::Option* countOption = nullptr;
  CLI::Option* timeoutOption = nullptr;
};

// The command's state while it watches; the visitor of SeftaWaitForDbChange
// prints through it.
struct Watch {
  bool json = false;
  std::optional<uint64_t> limit;  // --count
  uint64_t printed = 0;
  // An exception caught in PrintChange, kept until RunWatch can rethrow it.
  std::exception_ptr failure;

  // Without --count there is no limit and this stays false, so only the deadline, a signal or an
  // error ends the watch.
  bool Done() const { return limit && printed >= *limit; }

  // Each line ends with std::endl, whose flush lets a reader on a pipe see the change at once. The
  // count goes up only after the line has been written.
  void Print(const SeftaChange& change) {
    if (json) {
      Json line = Json::object();
      line["kind"] = KindName(change.kind);
      line["id"] = JsonInteger(change.id);
      line["version"] = JsonInteger(change.version);
      line["deleted"] = change.deleted != 0;
      std::cout << DumpJson(line) << std::endl;
    } else {
      std::cout << RecordLabel(change.kind, change.id)
                << (change.deleted != 0 ? " deleted" : " saved")
                << " (version " << change.version << ")" << std::endl;
    }
    ++printed;
  }
};

// Visitor for SeftaWaitForDbChange. It returns 1 when the limit is reached or printing threw,
// otherwise 0: with --count 3 the first two changes give 0 and the third gives 1. Exceptions are
// stored rather than thrown through the library's own frames.
int PrintChange(void* context, const SeftaChange* change) {
  auto* watch = static_cast<Watch*>(context);
  try {
    watch->Print(*change);
    return watch->Done() ? 1 : 0;
  } catch (...) {
    watch->failure = std::current_exception();
    return 1;
  }
}

uint64_t ParseCount(const std::string& text) {
  const uint32_t count = ParseU32(text, "--count");
  // A limit of 0 would make Done() true before the first wait, and the watch would end without
  // watching.
  if (count == 0) throw UsageError("--count must be at least 1");
  return count;
}

// The longest timeout is 31536000 seconds. As milliseconds that no longer fits 32 bits, but the
// chrono type holds it, and the conversion from seconds is exact. Zero is accepted: the deadline
// has then passed when the loop begins, and no wait is made.
std::chrono::milliseconds ParseTimeout(const std::string& text) {
  const uint32_t seconds = ParseU32(text, "--timeout");
  constexpr uint32_t kMaxSeconds = 365u * 24 * 3600;
  if (seconds > kMaxSeconds) {
    throw UsageError("--timeout is at most " + std::to_string(kMaxSeconds) +
                     " seconds (a year)");
  }
  return std::chrono::seconds(seconds);
}

// Checks all options before opening the database, so a usage error touches no file. It then fixes
// the version to start from and waits in short slices, moving that version forward with each
// change.
int RunWatch(const WatchOptions& options) {
  // What to watch: one record, or --all.
  std::optional<std::pair<RecordKind, int64_t>> record;
  if (options.all) {
    // Resolve() refuses a missing or doubled selector, but it is not called with --all, so a
    // selector beside --all has to be refused here.
    if (options.record.Given()) {
      throw UsageError("give --all or one of --user, --group, --slp-group");
    }
  } else {
    record = options.record.Resolve();
  }
  Watch watch;
  watch.json = options.json;
  if (options.countOption->count()) watch.limit = ParseCount(options.count);
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (options.timeoutOption->count()) {
    // The clock starts before the database is opened, so the time spent opening it counts towards
    // --timeout.
    deadline = std::chrono::steady_clock::now() + ParseTimeout(options.timeout);
  }
  std::optional<int64_t> since;
  if (options.sinceOption->count()) {
    since = ParseId(options.since, "--since");
    if (*since < 0) throw UsageError("--since must not be negative");
  }

  Database db(options.db, Database::Mode::kReadOnly);
  const std::string what =
      record ? RecordLabel(record->first, record->second) : "every record";
  // Builds the error and leaves the throw to the caller. The LibraryCall passed in must be the one
  // created before the failing library function, as its failures become the causes of the error.
  auto failed = [&](const char* doing, SeftaStatus status,
                    const LibraryCall& call) {
    std::string text = std::string("cannot ") + doing + " " + what + " in " +
                       db.path() + ": " + StatusText(status);
    if (status == SEFTA_CANNOT) {
      text += " (the store is of an older format, which keeps no change "
              "versions; a read-write open, such as any change made with "
              "sefta, brings it to the current format)";
    }
    return ToolError(text, call.Failures());
  };
  // The version after which changes are reported; every wait starts from it.
  int64_t version = 0;
  if (since) {
    version = *since;
  } else {
    const LibraryCall call;
    const SeftaStatus status =
        record ? SeftaGetRecordVersion(db.get(), record->first,
                                       record->second, &version)
               : SeftaGetDbVersion(db.get(), &version);
    // Here every status but SEFTA_OK is an error, SEFTA_NOT_FOUND included, unlike in the loop
    // below. With --since this query is skipped altogether.
    if (status != SEFTA_OK) throw failed("watch", status, call);
  }
  // Goes to stderr so that stdout carries nothing but change lines.
  if (!Quiet() && !options.json) {
    std::cerr << "watching " << TerminalSafe(what) << " in "
              << TerminalSafe(db.path()) << " after version " << version
              << std::endl;
  }

  // Cleared before the handlers are installed; the other way round, a signal arriving in between
  // would be wiped out.
  stopRequested = 0;
  std::signal(SIGINT, RequestStop);
  std::signal(SIGTERM, RequestStop);
  while (!stopRequested && !watch.Done()) {
    uint32_t slice = kWaitSliceMs;
    if (deadline) {
      // Rounds up, so 0.4 ms left becomes a wait of 1 ms. Rounding down would give 0 and end the
      // watch before its deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      // Shortens the last wait to what is left: with 5000 ms to go the slice stays 200, with 50 ms
      // it becomes 50.
      if (left.count() < slice) slice = static_cast<uint32_t>(left.count());
    }
    const LibraryCall call;
    SeftaStatus status = SEFTA_OK;
    if (record) {
      SeftaChange change{};
      status = SeftaWaitForRecordChange(db.get(), record->first,
                                        record->second, version, slice,
                                        &change);
      if (status == SEFTA_OK) {
        // The next wait must start after this change, or the same change would be reported again.
        version = change.version;
        watch.Print(change);
      }
    } else {
      // The version goes in as the starting point and is also the output, so the next pass
      // continues from where the library left it.
      status = SeftaWaitForDbChange(db.get(), version, slice, PrintChange,
                                    &watch, &version);
      // Looked at before the status, so that a failed print surfaces as its own exception and not
      // as whatever status the stopped visit returned.
      if (watch.failure) std::rethrow_exception(watch.failure);
    }
    // SEFTA_NOT_FOUND does not end the watch; the loop goes round again and checks signal, limit
    // and deadline.
    if (status != SEFTA_OK && status != SEFTA_NOT_FOUND) {
      throw failed("watch", status, call);
    }
  }
  // From here on the flag would no longer interrupt anything, so a further Ctrl-C gets the default
  // action and ends the process.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  db.Close();
  // Only a passed deadline leads here, so options.timeout holds a value for the message. With
  // --count 10 --timeout 60 and three changes it reads "3 of the 10 changes". Without --count,
  // running out of time is a normal end.
  if (watch.limit && !watch.Done() && !stopRequested) {
    throw ToolError(std::to_string(watch.printed) + " of the " +
                    std::to_string(*watch.limit) + " changes of " + what +
                    " came within --timeout " + options.timeout + " s");
  }
  return kExitOk;
}

}  // namespace

void AddWatchCommand(CLI::App& app, Command& command) {
  // Shared because parsing writes into these fields after this function has returned; the callback
  // and the stored run function each hold a copy of the pointer. `command` is captured by
  // reference and must outlive the parsing.
  auto options = std::make_shared<WatchOptions>();
  CLI::App* sub = app.add_subcommand(
      "watch", "Print each change of a record, or of every record, as it "
               "happens");
  AddDbOption(sub, options->db, false);
  options->record.AddTo(sub);
  sub->add_flag("--all", options->all, "watch every record of the database");
  sub->add_flag("--json", options->json,
                "write one JSON object per change, one per line");
  options->sinceOption =
      sub->add_option("--since", options->since,
                      "report the changes after this version (default: the "
                      "version when the watch begins)")
          ->type_name("VERSION");
  options->countOption =
      sub->add_option("--count", options->count,
                      "end after this many changes")
          ->type_name("N");
  options->timeoutOption =
      sub->add_option("--timeout", options->timeout,
                      "end after this many seconds")
          ->type_name("SECONDS");
  sub->footer(
      "Prints one line per change: the record, saved or deleted, and its\n"
      "new version. SIGINT (Ctrl-C) or SIGTERM ends the watch with exit code\n"
      "0, as --count and --timeout do; when --count changes have not come\n"
      "by --timeout, the exit code is 1.\n"
      "Examples:\n  sefta watch --db app.db --user 4711\n"
      "  sefta watch --db app.db --all --json --count 10 --timeout 60\n");
  sub->callback([&command, options] {
    command.run = [options] { return RunWatch(*options); };
  });
}

}  // namespace sefta_tool
