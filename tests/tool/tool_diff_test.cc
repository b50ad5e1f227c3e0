// End-to-end tests of `sefta diff`: databases and exports compared record
// by record and object by object, as a table and as JSON, with the exit
// codes of diff(1), on a file and on a database server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "store/pg_test_server.h"
#include "tool/tool_fixture.h"

namespace {

using sefta_tool_test::Emulator;
using sefta_tool_test::Result;
using sefta_tool_test::ToolTest;
using ::testing::HasSubstr;

class DiffToolTest : public ToolTest {
 protected:
  // a.db, and b.db made from its export and then changed: a value, a
  // name's letter case with a value's type, a level, a record added and
  // one deleted.
  void MakeTwoDatabases() {
    Ok({"set", "--db", "a.db", "--user", "1", "--property", "Theme=dark"});
    Ok({"set", "--db", "a.db", "--user", "1", "--property", "Size=i4:3"});
    Ok({"set", "--db", "a.db", "--user", "1", "--resource", "Printer",
        "--workstation", "WS-1", "--level", "2"});
    Ok({"set", "--db", "a.db", "--group", "7", "--property", "B=i4:2"});
    Ok({"import", "--db", "b.db"}, Ok({"export", "--db", "a.db"}));
    ChangeToB("b.db");
  }
  void ChangeToB(const std::string& db) {
    Ok({"set", "--db", db, "--user", "1", "--property", "Theme=light",
        "--mode", "override"});
    Ok({"set", "--db", db, "--user", "1", "--property", "size=i8:3", "--mode",
        "override"});
    Ok({"set", "--db", db, "--user", "1", "--resource", "Printer",
        "--workstation", "ws-1", "--level", "5", "--mode", "override"});
    Ok({"set", "--db", db, "--user", "2", "--property", "New=i4:1"});
    Ok({"delete", "--db", db, "--group", "7"});
  }
};

constexpr const char* kTable =
    "RECORD   CHANGE   OBJECT                 ITEMS            BEFORE          "
    "            AFTER\n"
    "group 7  removed  record                 -                1 object        "
    "            -\n"
    "group 7  removed  property B             -                2 (VT_I4), id "
    "1, flags 0x3  -\n"
    "user 1   changed  property size          name, id, value  name Size, 3 "
    "(VT_I4), id 2  name size, 3 (VT_I8), id 5\n"
    "user 1   changed  property Theme         id, value        dark (VT_BSTR), "
    "id 1        light (VT_BSTR), id 4\n"
    "user 1   changed  resource Printer@WS-1  level            level 2         "
    "            level 5\n"
    "user 2   added    record                 -                -               "
    "            1 object\n"
    "user 2   added    property New           -                -               "
    "            1 (VT_I4), id 1, flags 0x3\n";

// Every record of either side is compared; a record on one side only is
// added or removed whole, with its objects; a name in other letter case is
// the same property changed. Databases and exports mix freely.
TEST_F(DiffToolTest, TellsAddedRemovedAndChangedRecordsAndObjects) {
  MakeTwoDatabases();
  Result result = Run({"diff", "--from", "a.db", "--to", "b.db"});
  EXPECT_EQ(result.code, 1) << result.err;
  EXPECT_EQ(result.out, kTable);
  EXPECT_EQ(result.err, "");

  Ok({"export", "--db", "a.db", "--out", "a.jsonl"});
  Ok({"export", "--db", "b.db", "--out", "b.jsonl"});
  for (const auto& [from, to] :
       std::vector<std::pair<std::string, std::string>>{
           {"a.jsonl", "b.jsonl"}, {"a.db", "b.jsonl"}, {"a.jsonl", "b.db"}}) {
    result = Run({"diff", "--from", from, "--to", to});
    EXPECT_EQ(result.code, 1) << from << " " << to << ": " << result.err;
    EXPECT_EQ(result.out, kTable) << from << " " << to;
  }
  // Standard input is an export.
  result = Run({"diff", "--from", "-", "--to", "b.db"},
               Ok({"export", "--db", "a.db"}));
  EXPECT_EQ(result.code, 1) << result.err;
  EXPECT_EQ(result.out, kTable);

  // The same content: no output, exit code 0.
  for (const auto& [from, to] :
       std::vector<std::pair<std::string, std::string>>{
           {"a.db", "a.db"}, {"a.db", "a.jsonl"}, {"b.jsonl", "b.db"}}) {
    result = Run({"diff", "--from", from, "--to", to});
    EXPECT_EQ(result.code, 0) << from << " " << to << ": " << result.err;
    EXPECT_EQ(result.out, "") << from << " " << to;
  }
}

TEST_F(DiffToolTest, JsonCarriesBothSidesOfEveryChange) {
  MakeTwoDatabases();
  Result result = Run({"diff", "--from", "a.db", "--to", "b.db", "--json"});
  ASSERT_EQ(result.code, 1) << result.err;
  const nlohmann::json json = nlohmann::json::parse(result.out);
  const nlohmann::json& records = json["records"];
  ASSERT_EQ(records.size(), 3u) << result.out;
  EXPECT_EQ(records[0]["kind"], "group");
  EXPECT_EQ(records[0]["id"], 7);
  EXPECT_EQ(records[0]["change"], "removed");
  EXPECT_EQ(records[0]["objects"][0]["before"]["name"], "B");
  EXPECT_TRUE(records[0]["objects"][0]["after"].is_null());

  EXPECT_EQ(records[1]["change"], "changed");
  const nlohmann::json& size = records[1]["objects"][0];
  EXPECT_EQ(size["change"], "changed");
  EXPECT_EQ(size["class"], "property");
  EXPECT_EQ(size["items"], nlohmann::json({"name", "id", "value"}));
  EXPECT_EQ(size["before"]["name"], "Size");
  EXPECT_EQ(size["before"]["value"],
            nlohmann::json({{"type", "VT_I4"}, {"value", 3}}));
  EXPECT_EQ(size["after"]["name"], "size");
  EXPECT_EQ(size["after"]["value"],
            nlohmann::json({{"type", "VT_I8"}, {"value", 3}}));
  const nlohmann::json& printer = records[1]["objects"][2];
  EXPECT_EQ(printer["class"], "resource");
  EXPECT_EQ(printer["items"], nlohmann::json({"level"}));
  EXPECT_EQ(printer["before"]["level"], 2);
  EXPECT_EQ(printer["after"]["level"], 5);

  EXPECT_EQ(records[2]["change"], "added");
  EXPECT_EQ(records[2]["id"], 2);

  result = Run({"diff", "--from", "a.db", "--to", "a.db", "--json"});
  EXPECT_EQ(result.code, 0) << result.err;
  EXPECT_EQ(nlohmann::json::parse(result.out),
            nlohmann::json({{"records", nlohmann::json::array()}}));
}

// Trouble is exit code 2, as for diff(1), with the cause named; a record
// that does not read is trouble, never a difference.
TEST_F(DiffToolTest, TroubleExitsWithTwoAndNamesTheCause) {
  Ok({"set", "--db", "a.db", "--user", "1", "--property", "A=i4:1"});
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--from", "a.db", "--to", "missing.db"}, "",
       "cannot read missing.db: there is no such file"},
      {{"--from", "a.db", "--to", "-"}, "{\"kind\":\"user\",\"id\":1}\nnope\n",
       "input line 1: user 1: \"elements\" is missing"},
      {{"--from", "a.db", "--to", "-"}, "not json at all",
       "input is not JSON: diff reads JSON Lines"},
      {{"--from", "-", "--to", "-"}, "",
       "only one of --from and --to can be standard input"},
      {{"--from", "a.db"}, "", "--to is required"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"diff"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result result = Run(args, c.input);
    EXPECT_EQ(result.code, 2) << c.message << ": " << result.err;
    EXPECT_THAT(result.err, HasSubstr(c.message));
    EXPECT_EQ(result.out, "") << c.message;
  }

  // Bytes that are no collection, stored as a record.
  SaveRaw(Path("a.db"), SEFTA_KIND_USER, 3, std::string("\x07garbage", 8));
  Ok({"set", "--db", "b.db", "--user", "1", "--property", "A=i4:1"});
  const Result result = Run({"diff", "--from", "a.db", "--to", "b.db"});
  EXPECT_EQ(result.code, 2) << result.err;
  EXPECT_THAT(result.err, HasSubstr("user 3"));
}

// A dry run of an import shows "no differences" under a record that the
// import would store as it is.
TEST_F(DiffToolTest, ImportDryRunSaysWhenARecordWouldNotChange) {
  Ok({"set", "--db", "a.db", "--user", "1", "--property", "A=i4:1"});
  const std::string exported = Ok({"export", "--db", "a.db"});
  EXPECT_EQ(Ok({"import", "--db", "a.db", "--dry-run"}, exported),
            "would replace user 1\n"
            "  no differences\n"
            "1 of 1 records would be imported into a.db (0 added, 1 "
            "replaced); nothing was written\n");
}

// A database server is a side like a file: the store moved to the server
// compares equal to its file, and a change on the server shows.
TEST_F(DiffToolTest, ComparesADatabaseServerWithAFile) {
  if (PgTestUri().empty()) GTEST_SKIP() << kPgSkipReason;
  if (Emulator() != nullptr) {
    GTEST_SKIP() << "the command under test runs under " << Emulator()
                 << ": a Windows build, which has no PostgreSQL backend";
  }
  PgSchema schema;
  MakeTwoDatabases();
  Ok({"import", "--db", schema.uri()}, Ok({"export", "--db", "a.db"}));
  Result result = Run({"diff", "--from", "a.db", "--to", schema.uri()});
  EXPECT_EQ(result.code, 0) << result.err;
  EXPECT_EQ(result.out, "");

  ChangeToB(schema.uri());
  result = Run({"diff", "--from", "a.db", "--to", schema.uri()});
  EXPECT_EQ(result.code, 1) << result.err;
  EXPECT_EQ(result.out, kTable);
  result = Run({"diff", "--from", schema.uri(), "--to", "b.db"});
  EXPECT_EQ(result.code, 0) << result.err;
}

}  // namespace
