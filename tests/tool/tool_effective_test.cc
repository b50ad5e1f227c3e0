// End-to-end tests of `sefta effective`: the layers in their order (SLP
// groups, groups, the user, whatever the order of the options), the source
// of each value in the table and in JSON, on a database file and on a
// server; and its failures: a refused add, no record at all, a record that
// does not load, wrong usage.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sefta/sefta.h"
#include "store/pg_test_server.h"
#include "tool/tool_fixture.h"

namespace {

using sefta_tool_test::Emulator;
using sefta_tool_test::Result;
using sefta_tool_test::ToolTest;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The databases to run on: the file, and a schema of the test server when
// there is one (and the command is no Windows build under an emulator).
std::vector<std::string> Databases(std::vector<std::unique_ptr<PgSchema>>& keep) {
  std::vector<std::string> databases = {"app.db"};
#if SEFTA_HAVE_LIBPQ
  if (!PgTestUri().empty() && Emulator() == nullptr) {
    keep.push_back(std::make_unique<PgSchema>());
    databases.push_back(keep.back()->uri());
  }
#endif
  return databases;
}

nlohmann::json Source(const char* kind, int64_t id) {
  return {{"kind", kind}, {"id", id}};
}

TEST_F(ToolTest, EffectiveShowsEachValueWithTheRecordItCameFrom) {
  std::vector<std::unique_ptr<PgSchema>> schemas;
  for (const std::string& db : Databases(schemas)) {
    SCOPED_TRACE(db);
    Ok({"set", "--db", db, "--group", "12", "--property", "Theme=bstr:dark"});
    Ok({"set", "--db", db, "--group", "12", "--resource", "Printer",
        "--workstation", "WS-1", "--level", "1"});
    Ok({"set", "--db", db, "--group", "-7", "--property", "Lang=bstr:de"});
    Ok({"set", "--db", db, "--user", "4711", "--property", "Theme=bstr:light"});
    Ok({"set", "--db", db, "--user", "4711", "--resource", "Printer",
        "--workstation", "ws-1", "--level", "5"});

    // The user comes last and the SLP group first, wherever they stand on
    // the line; the groups in the order given.
    const std::string table =
        Ok({"effective", "--db", db, "--user", "4711", "--group", "12",
            "--group", "-7", "--slp-group", "3"});
    EXPECT_THAT(table, HasSubstr("effective profile (add mode override): "
                                 "slp-group 3 (no record), group 12, "
                                 "group -7, user 4711\n"));
    EXPECT_THAT(table, MatchesRegex(
                           "(.|\n)*Theme +VT_BSTR +light +0x3 +- +user 4711\n"
                           "(.|\n)*Lang +VT_BSTR +de +0x3 +- +group -7\n"
                           "(.|\n)*Printer +WS-1 +5 +- +group 12; level from "
                           "user 4711\n(.|\n)*"));

    const auto json = nlohmann::json::parse(
        Ok({"effective", "--db", db, "--group", "12", "--user", "4711",
            "--json"}));
    EXPECT_EQ(json["mode"], "override");
    EXPECT_EQ(json["layers"],
              nlohmann::json::parse(
                  R"([{"kind":"group","id":12,"found":true},
                      {"kind":"user","id":4711,"found":true}])"));
    ASSERT_EQ(json["properties"].size(), 1u);
    EXPECT_EQ(json["properties"][0]["value"]["value"], "light");
    EXPECT_EQ(json["properties"][0]["source"], Source("user", 4711));
    ASSERT_EQ(json["resources"].size(), 1u);
    EXPECT_EQ(json["resources"][0]["level"], 5);
    EXPECT_EQ(json["resources"][0]["workstation"], "WS-1");
    EXPECT_EQ(json["resources"][0]["source"], Source("group", 12));
    EXPECT_EQ(json["resources"][0]["levelSource"], Source("user", 4711));
    EXPECT_EQ(json["resources"][0]["workstationSource"], Source("group", 12));

    // Another add mode settles the same names otherwise: keep leaves the
    // group's objects, append joins the user's to them.
    const auto kept = nlohmann::json::parse(
        Ok({"effective", "--db", db, "--group", "12", "--user", "4711",
            "--mode", "keep", "--json"}));
    EXPECT_EQ(kept["properties"][0]["value"]["value"], "dark");
    EXPECT_EQ(kept["properties"][0]["source"], Source("group", 12));
    EXPECT_EQ(kept["resources"][0]["level"], 1);
    const auto joined = nlohmann::json::parse(
        Ok({"effective", "--db", db, "--group", "12", "--user", "4711",
            "--mode", "append", "--json"}));
    ASSERT_EQ(joined["properties"].size(), 2u);
    EXPECT_EQ(joined["properties"][1]["group"], 0);
    EXPECT_EQ(joined["properties"][1]["source"], Source("user", 4711));

    // Reading leaves the records as they were.
    EXPECT_THAT(Ok({"show", "--db", db, "--group", "12"}), HasSubstr("dark"));
  }
}

TEST_F(ToolTest, EffectiveFailsWithTheCauseAndTheRightExitCode) {
  Ok({"set", "--db", "app.db", "--group", "1", "--property", "Theme=bstr:a"});
  Ok({"set", "--db", "app.db", "--user", "2", "--property", "Theme=bstr:b"});
  SaveRaw(Path("app.db"), SEFTA_KIND_GROUP, 9,
          std::string("\x07 not a collection", 18));

  struct Case {
    std::vector<std::string> args;  // after effective --db app.db
    int code;
    const char* error;
  } cases[] = {
      {{"--group", "1", "--user", "2", "--mode", "exclusive"},
       1,
       "sefta: user 2 holds an object of a name that an earlier record holds "
       "already, which add mode exclusive refuses"},
      {{"--group", "5", "--user", "6"},
       3,
       "sefta: no record for any of group 5, user 6 in app.db"},
      {{"--group", "9", "--user", "2"}, 1, "sefta: group 9 "},
      {{}, 2, "give at least one of --user ID, --group ID, --slp-group ID"},
      {{"--user", "2", "--mode", "sideways"}, 2, "bad add mode 'sideways'"},
      {{"--group", "x1"}, 2, "group id"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"effective", "--db", "app.db"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result result = Run(args);
    SCOPED_TRACE(result.err);
    EXPECT_EQ(result.code, c.code);
    EXPECT_THAT(result.err, HasSubstr(c.error));
    EXPECT_EQ(result.out, "");
  }
  // The record that does not load is named with the library's messages and
  // the way to its fault.
  const Result damaged =
      Run({"effective", "--db", "app.db", "--group", "9", "--user", "2"});
  EXPECT_THAT(damaged.err, HasSubstr("library: SeftaTryLoadImpById"));
  EXPECT_THAT(damaged.err, HasSubstr("`sefta check` names the fault"));
}

}  // namespace
