// End-to-end tests of `sefta find` (records that hold a property or a
// resource, as a table and as JSON, with its exit codes) and of what the
// command does with damaged records: `sefta check` says where each breaks,
// and `sefta salvage` exports what they still hold without changing the
// store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "sefta/sefta.h"
#include "store/file_query.h"
#include "store/pg_test_server.h"
#include "tool/tool_fixture.h"

namespace {

using sefta_tool_test::Emulator;
using sefta_tool_test::ReadFile;
using sefta_tool_test::Result;
using sefta_tool_test::ToolTest;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds small stores and damaged records, runs the command on them, and compares exit codes,
// tables, JSON and the store's own bytes. The find tests fill a store through MakeStore, then read
// the output back with Matched for JSON and Lines for the table. The salvage test takes sound
// bytes from ThreeProperties, whose element offsets say where to cut or corrupt them and which
// byte `check` must report. Its steps depend on order: damage, check, snapshot with FileBytes,
// salvage, compare, then import into a new store. The server tests skip themselves without a test
// server or under an emulator.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The records a find matched, from its JSON, as "kind id".
std::vector<std::string> Matched(const std::string& json) {
  std::vector<std::string> found;
  // The test parses the output of a find without a match as well, so even exit code 3 has to come
  // with valid JSON that holds "matches".
  const nlohmann::json parsed = nlohmann::json::parse(json);
  for (const auto& item : parsed["matches"]) {
    // The order of the output is kept, so the comparison with a case's list also checks the order
    // in which find reports records.
    found.push_back(item["kind"].get<std::string>() + " " +
                    std::to_string(item["id"].get<int64_t>()));
  }
  return found;
}

class FindSalvageTest : public ToolTest {
 protected:
  // Stores five records, as user 2 takes two properties in one record. The cases below count on
  // that total and on the mixed letter case of Theme/theme and WS-1/ws-2, so a change here means
  // going through their expectations.
  void MakeStore(const std::string& db) {
    Ok({"set", "--db", db, "--user", "1", "--property", "Theme=bstr:dark"});
    Ok({"set", "--db", db, "--user", "2", "--property", "theme=bstr:light"});
    Ok({"set", "--db", db, "--user", "2", "--property", "Size=i4:12"});
    // These flags hide the property from a plain find: user 3 turns up only in the case with
    // --hidden, although its name and value equal those of user 1.
    Ok({"set", "--db", db, "--user", "3", "--property", "Theme=bstr:dark",
        "--flags", "0x413"});
    Ok({"set", "--db", db, "--group", "7", "--resource", "Printer",
        "--workstation", "WS-1", "--level", "1", "--folder", "/srv/a"});
    Ok({"set", "--db", db, "--slp-group", "9", "--resource", "Scanner",
        "--workstation", "ws-2", "--level", "1"});
  }
};

TEST_F(FindSalvageTest, FindListsTheMatchingRecordsAsTableAndJson) {
  MakeStore("app.db");
  struct Case {
    std::vector<std::string> args;  // after find --db app.db
    int code;
    std::vector<std::string> matched;
  };
  // Names, workstations and folders match in any letter case, but a value must match in type too:
  // Size is stored as i4:12, so bstr:12 finds nothing and exits with 3.
  const std::vector<Case> cases = {
      {{"--property", "THEME"}, 0, {"user 1", "user 2"}},
      {{"--property", "Theme", "--hidden"}, 0, {"user 1", "user 2", "user 3"}},
      {{"--property", "Theme", "--value", "bstr:dark"}, 0, {"user 1"}},
      {{"--property", "Size", "--value", "bstr:12"}, 3, {}},
      {{"--property", "Size", "--value", "i4:12"}, 0, {"user 2"}},
      {{"--property", "Theme", "--kind", "group"}, 3, {}},
      {{"--resource", "Printer"}, 0, {"group 7"}},
      {{"--workstation", "WS-2"}, 0, {"slp-group 9"}},
      {{"--resource", "Printer", "--folder", "/SRV/A"}, 0, {"group 7"}},
      {{"--resource", "Printer", "--workstation", "WS-9"}, 3, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"find", "--db", "app.db"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::PrintToString(args));
    // Added last so that the pop_back below can turn the same arguments into the table run.
    args.push_back("--json");
    const Result json = Run(args);
    ASSERT_EQ(json.code, c.code) << json.err;
    EXPECT_EQ(Matched(json.out), c.matched);
    // Searched counts the records looked at, not those matched: all five, or just group 7 when
    // --kind group narrows the search. The size test comes first because some cases have only two
    // arguments and no args[2].
    EXPECT_EQ(nlohmann::json::parse(json.out)["searched"].get<int>(),
              c.args.size() > 2 && c.args[2] == "--kind" ? 1 : 5);
    args.pop_back();
    const Result table = Run(args);
    ASSERT_EQ(table.code, c.code);
    const std::vector<std::string> lines = Lines(table.out);
    if (c.matched.empty()) {
      // Without a match the table has no header, just the closing line "0 of ...".
      EXPECT_EQ(lines.size(), 1u) << table.out;
    } else {
      // One header, one line per match and the closing count: two matches make four lines.
      ASSERT_EQ(lines.size(), c.matched.size() + 2) << table.out;
      EXPECT_THAT(lines[0], HasSubstr("KIND"));
      for (size_t i = 0; i < c.matched.size(); ++i) {
        // Splits at the first space, so "slp-group 9" gives the kind "slp-group" and the id "9".
        const std::string kind = c.matched[i].substr(0, c.matched[i].find(' '));
        const std::string id = c.matched[i].substr(kind.size() + 1);
        // MatchesRegex must match the whole line, so this also fails if anything follows the id.
        EXPECT_THAT(lines[i + 1], ::testing::MatchesRegex(kind + " +" + id));
      }
    }
    EXPECT_THAT(lines.back(), HasSubstr(std::to_string(c.matched.size()) +
                                        " of "));
  }
  // Wrong combinations are usage errors.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{
           {"find", "--db", "app.db"},
           {"find", "--db", "app.db", "--property", "A", "--resource", "B"},
           {"find", "--db", "app.db", "--resource", "B", "--value", "1"},
           {"find", "--db", "app.db", "--workstation", "A", "--folder", "B"},
           {"find", "--db", "app.db", "--property", "A", "--kind", "users"}}) {
    const Result result = Run(args);
    // Code 2 keeps a wrong command line apart from code 3, a valid search that found nothing.
    EXPECT_EQ(result.code, 2) << result.err;
    EXPECT_THAT(result.err, HasSubstr("sefta: "));
  }
  // A record that does not load is named as not searched.
  SaveRaw(Path("app.db"), SEFTA_KIND_USER, 50, std::string("\x00\x07", 2));
  const Result damaged = Run({"find", "--db", "app.db", "--property", "Theme"});
  // The damaged record does not fail the search: users 1 and 2 still match, so the code stays 0
  // and the notice goes to standard error.
  EXPECT_EQ(damaged.code, 0);
  EXPECT_THAT(damaged.err, HasSubstr("1 record does not load"));
}

TEST_F(FindSalvageTest, FindSearchesAServerAsAFile) {
  if (PgTestUri().empty()) GTEST_SKIP() << kPgSkipReason;
  if (Emulator() != nullptr) GTEST_SKIP() << "no PostgreSQL under Wine";
  PgSchema schema;
  MakeStore("app.db");
  // The server gets its records from this export, so both sides hold the same content and any
  // difference in the output comes from the search.
  const std::string exported = Ok({"export", "--db", "app.db"});
  ASSERT_EQ(Run({"import", "--db", schema.uri()}, exported).code, 0);
  for (const std::vector<std::string>& query :
       std::vector<std::vector<std::string>>{
           {"--property", "theme", "--value", "bstr:dark"},
           {"--workstation", "ws-1"}}) {
    std::vector<std::string> onFile = {"find", "--db", "app.db", "--json"};
    std::vector<std::string> onServer = {"find", "--db", schema.uri(),
                                         "--json"};
    onFile.insert(onFile.end(), query.begin(), query.end());
    onServer.insert(onServer.end(), query.begin(), query.end());
    // Compared as text, so the order of records and the layout of the JSON must agree too.
    EXPECT_EQ(Ok(onServer), Ok(onFile));
  }
}

// Three properties in elements of their own, framed as the library
// writes them; *starts receives the offset of each element's kind byte.
std::string ThreeProperties(std::vector<size_t>* starts) {
  ImpHandle c = SeftaImpCreateImpHandle();
  for (const char* name : {"Alpha", "Beta", "Gamma"}) {
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_I4;
    value.lVal = 7;
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and do not compile
    // in a function that returns a string.
    EXPECT_EQ(SeftaAddProperty(c, 1, name, &value, SEFTA_SEARCH_BY_NAME),
              SEFTA_OK);
  }
  void* buffer = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(SeftaSerialize(c, &buffer, &size), SEFTA_OK);
  // Copied before the library's buffer is freed; the explicit size keeps zero bytes inside the
  // data.
  std::string bytes(static_cast<const char*>(buffer), size);
  SeftaFree(buffer, size);
  SeftaImpDeleteImpHandle(c);
  // The first element follows a single leading byte.
  size_t at = 1;
  while (at < bytes.size()) {
    starts->push_back(at);
    uint32_t length = 0;
    std::memcpy(&length, bytes.data() + at + 1, 4);  // one object each
    // Steps over the kind byte, the length field, the object and four closing bytes. With a length
    // of 20, an element at 1 puts the next at 30.
    at += 1 + 4 + length + 4;
  }
  return bytes;
}

// A file that does not exist reads as empty, so a store without -wal or -shm files can be compared
// before and after in the same way.
std::string FileBytes(const std::string& path) {
  std::error_code missing;
  return std::filesystem::exists(path, missing) ? ReadFile(path) : "";
}

TEST_F(FindSalvageTest, CheckSaysWhereEachRecordBreaksAndSalvageExportsIt) {
  std::vector<size_t> starts;
  const std::string sound = ThreeProperties(&starts);
  // The offsets index the bytes to be damaged below, so the test stops here if the walk did not
  // find one element per property.
  ASSERT_EQ(starts.size(), 3u);
  SaveRaw(Path("app.db"), SEFTA_KIND_USER, 1, sound);
  // Cut inside the object of element 2; a bad byte (the kind) of element 1.
  SaveRaw(Path("app.db"), SEFTA_KIND_USER, 2,
          sound.substr(0, starts[2] + 1 + 4 + 3));
  std::string bad = sound;
  // 0x33 is 51 in decimal, the unknown kind that the check has to report.
  bad[starts[1]] = 0x33;
  SaveRaw(Path("app.db"), SEFTA_KIND_USER, 3, bad);
  // A sound record whose checksum no longer matches.
  SaveRaw(Path("app.db"), SEFTA_KIND_GROUP, 4, sound);
  EXPECT_EQ(QueryRows(Path("app.db"),
                      "UPDATE objects SET checksum = checksum + 1 WHERE "
                      "name = '4_Group'"),
            std::vector<std::string>{});

  const Result check = Run({"check", "--db", "app.db"});
  EXPECT_EQ(check.code, 1);
  // The kind byte of element 2 is still intact, so the fault lies one byte after it, where the
  // object starts. For user 3 the kind byte itself is bad, and the offset is that of the element.
  EXPECT_THAT(check.out,
              HasSubstr("FAULT user 2 is corrupt: the data does not "
                        "deserialize (status 5); its data breaks at element "
                        "2, object 0, at byte " +
                        std::to_string(starts[2] + 1) +
                        ": an object of "));
  EXPECT_THAT(check.out, HasSubstr("(2 objects read before it)"));
  EXPECT_THAT(check.out,
              HasSubstr("FAULT user 3 is corrupt: the data does not "
                        "deserialize (status 5); its data breaks at element "
                        "1, object 0, at byte " +
                        std::to_string(starts[1]) +
                        ": an element of unknown kind 51 (1 object read "
                        "before it)"));
  EXPECT_THAT(check.out, HasSubstr("FAULT group 4 is corrupt: "));
  EXPECT_THAT(check.out, HasSubstr("checksum"));
  EXPECT_THAT(check.out, HasSubstr("its data reads whole (3 objects)"));
  EXPECT_THAT(check.out, Not(HasSubstr("user 1 ")));

  // The store's files, byte for byte, before the salvage.
  std::vector<std::string> before;
  // Taken after the check and right before the salvage, so that only the salvage can account for a
  // difference. The loop after it maps its indexes to these suffixes in the same order.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    before.push_back(FileBytes(Path(std::string("app.db") + suffix)));
  }
  const Result salvage =
      Run({"salvage", "--db", "app.db", "--out", "rescued.jsonl"});
  ASSERT_EQ(salvage.code, 0) << salvage.err;
  // Six objects: two from user 2 before the cut, one from user 3 before the bad kind, and all
  // three from group 4, where only the checksum is off. User 1 is the sound record.
  EXPECT_THAT(salvage.out, HasSubstr("salvaged 6 objects of 3 damaged "
                                     "records and 1 sound record whole"));
  EXPECT_THAT(salvage.err, HasSubstr("user 2: its data breaks at element 2"));
  EXPECT_THAT(salvage.err, HasSubstr("group 4: the record does not load"));
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(FileBytes(Path(std::string("app.db") + (i == 0   ? ""
                                                     : i == 1 ? "-wal"
                                                              : "-shm"))),
              before[i])
        << "the salvage changed the store";
  }
  // The export reads back as a sound store with what was salvaged.
  ASSERT_EQ(Lines(ReadFile(Path("rescued.jsonl"))).size(), 4u);
  const Result imported =
      Run({"import", "--db", "new.db", "--in", "rescued.jsonl"});
  ASSERT_EQ(imported.code, 0) << imported.err;
  EXPECT_THAT(Ok({"check", "--db", "new.db"}), HasSubstr("ok"));
  const std::string user2 = Ok({"show", "--db", "new.db", "--user", "2"});
  EXPECT_THAT(user2, HasSubstr("Alpha"));
  EXPECT_THAT(user2, HasSubstr("Beta"));
  // Gamma was in the element that was cut, so it must be gone rather than come back in part.
  EXPECT_THAT(user2, Not(HasSubstr("Gamma")));
  // The record whose checksum was off comes back whole.
  auto properties = [&](const std::string& kind, const std::string& id) {
    return nlohmann::json::parse(
        Ok({"show", "--db", "new.db", kind, id, "--json"}))["properties"];
  };
  // Group 4 and user 1 were stored from the same bytes, so user 1 serves as the expected value.
  EXPECT_EQ(properties("--group", "4"), properties("--user", "1"));

  // Only the damaged ones, to standard output.
  const Result onlyDamaged = Run(
      {"salvage", "--db", "app.db", "--out", "-", "--only-damaged", "-q"});
  ASSERT_EQ(onlyDamaged.code, 0) << onlyDamaged.err;
  const std::vector<std::string> lines = Lines(onlyDamaged.out);
  // One line for each damaged record and nothing else, as standard output carries the export
  // itself. The group comes before the users.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("\"kind\":\"group\",\"id\":4"));
}

TEST_F(FindSalvageTest, SalvageReadsADamagedRecordOnAServer) {
  if (PgTestUri().empty()) GTEST_SKIP() << kPgSkipReason;
  if (Emulator() != nullptr) GTEST_SKIP() << "no PostgreSQL under Wine";
  PgSchema schema;
  Ok({"set", "--db", schema.uri(), "--user", "5", "--property",
      "Theme=bstr:dark"});
  // Changes the checksum alone and leaves the data readable, which is why the check below finds
  // the object whole and the salvage can still export Theme.
  schema.Rows("UPDATE sefta_objects SET checksum = checksum + 1 WHERE name = "
              "'5_User'");
  const Result check = Run({"check", "--db", schema.uri()});
  EXPECT_EQ(check.code, 1);
  EXPECT_THAT(check.out, HasSubstr("its data reads whole (1 objects)"));
  const Result salvage = Run({"salvage", "--db", schema.uri(), "--out", "-"});
  ASSERT_EQ(salvage.code, 0) << salvage.err;
  EXPECT_THAT(salvage.out, HasSubstr("\"name\":\"Theme\""));
  // The check must still fail with 1 afterwards: salvage exports the record but does not repair it
  // in the store.
  EXPECT_EQ(check.code, Run({"check", "--db", schema.uri()}).code)
      << "the salvage changed the store";
}

}  // namespace
