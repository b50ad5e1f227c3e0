// sefta check: the database file's own integrity check, then every record:
// its Data must deserialize, appended buffers included.
//
// The integrity check reads the SQLite file directly, read-only: the library
// does not offer one, and the file is what the library's SQLite storage
// keeps (its connection text is the file's path). A database server checks
// its own storage.
#include <sqlite3.h>

#include <filesystem>
#include <iostream>
#include <memory>

#include "commands.h"

namespace sefta_tool {

namespace {

struct CheckOptions {
  std::string db;
};

// The messages of PRAGMA integrity_check; {"ok"} for a sound file. A file
// that SQLite cannot read at all gives one message saying why.
std::vector<std::string> IntegrityCheck(const std::string& path) {
  sqlite3* connection = nullptr;
  std::vector<std::string> messages;
  int rc =
      sqlite3_open_v2(path.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* statement = nullptr;
  if (rc == SQLITE_OK) {
    rc = sqlite3_prepare_v2(connection, "PRAGMA integrity_check", -1,
                            &statement, nullptr);
  }
  while (rc == SQLITE_OK || rc == SQLITE_ROW) {
    rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      messages.emplace_back(
          text != nullptr ? reinterpret_cast<const char*>(text) : "");
    }
  }
  if (rc != SQLITE_DONE) {
    messages.push_back(std::string("SQLite cannot read the file: ") +
                       (connection != nullptr ? sqlite3_errmsg(connection)
                                              : sqlite3_errstr(rc)));
  }
  sqlite3_finalize(statement);
  sqlite3_close(connection);
  return messages;
}

int RunCheck(const CheckOptions& options) {
  const bool server = IsServerConnection(options.db);
  const std::string shown = ShownConnection(options.db);
  std::error_code error;
  if (!server && !std::filesystem::exists(options.db, error)) {
    throw ToolError("no database at " + options.db +
                    ": the file does not exist");
  }
  size_t faults = 0;
  std::cout << "checking " << shown << '\n';

  if (server) {
    std::cout << "  integrity check: left to the database server\n";
  } else {
    const std::vector<std::string> integrity = IntegrityCheck(options.db);
    if (integrity.size() == 1 && integrity[0] == "ok") {
      std::cout << "  integrity check: ok\n";
    } else {
      for (const std::string& message : integrity) {
        std::cout << "  FAULT integrity check: " << message << '\n';
        ++faults;
      }
    }
  }

  size_t records = 0;
  try {
    Database db(options.db, Database::Mode::kReadOnly);
    for (const RecordEntry& entry : ListRecords(db)) {
      ++records;
      try {
        ReadRecordModel(db, entry);
      } catch (const ToolError& fault) {
        std::cout << "  FAULT " << fault.what() << '\n';
        ++faults;
      }
    }
    std::cout << "  records: " << records << " read\n";
  } catch (const ToolError& fault) {
    std::cout << "  FAULT " << fault.what() << '\n';
    ++faults;
  }

  if (faults > 0) {
    throw ToolError("check found " + std::to_string(faults) +
                    (faults == 1 ? " fault in " : " faults in ") + shown);
  }
  std::cout << "ok: the file is sound and every record deserializes\n";
  return kExitOk;
}

}  // namespace

void AddCheckCommand(CLI::App& app, Command& command) {
  auto options = std::make_shared<CheckOptions>();
  CLI::App* sub = app.add_subcommand(
      "check", "Check the database file and that every record deserializes");
  sub->add_option("--db", options->db, "the database file")
      ->required()
      ->type_name("FILE");
  sub->footer(
      "Exit code 0 when everything is sound, 1 when a fault was found.\n"
      "Example:\n  sefta check --db app.db\n");
  sub->callback([&command, options] {
    command.run = [options] { return RunCheck(*options); };
  });
}

}  // namespace sefta_tool
