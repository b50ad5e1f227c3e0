// End-to-end tests of what `sefta` does with records and their objects: the
// reports of set, get and remove, import's inputs and its errors per line,
// 64-bit integers through JSON tools, and the command line's conventions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tool/tool_fixture.h"

namespace {

using sefta_tool_test::Result;
using sefta_tool_test::ToolTest;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A final newline adds no empty line: "a\nb\n" gives two entries, and an empty text gives none.
// Tests that count error lines or check for an empty list rely on this.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One step of a chain, not a case of its own: the steps run in order on the same app.db, so each
// report depends on what the earlier ones stored.
struct SetCase {
  std::vector<std::string> args;  // after --db app.db --user 1
  int code;
  const char* report;  // on standard output (0) or standard error (1)
  const char* stored;  // `get` of the name afterwards, or the resources
};

// Every add mode's outcome is reported as what happened, and what is stored
// afterwards is what the report says.
TEST_F(ToolTest, SetReportsWhatTheAddDid) {
  // The ids in the reports show which steps used one up. Keeping the old property takes none, so
  // SECRET gets id 2 after Secret's id 1; the refused exclusive add takes none either, so after id
  // 4 the resource P gets id 5. Overriding the level on WS-1 changes the object in place, and WS-2
  // therefore gets 6. Inserting or reordering a step shifts all the numbers after it.
  const std::vector<SetCase> cases = {
      {{"--property", "Secret=bool:true"},
       0,
       "user 1: stored property 'Secret' = true (VT_BOOL), id 1 (add mode "
       "override, flags 0x3); saved in app.db",
       "true"},
      {{"--property", "Secret=bool:false", "--mode", "keep"},
       0,
       "user 1: kept the existing property 'Secret' = true (VT_BOOL), id 1; "
       "the property 'Secret' = false (VT_BOOL) was not stored (add mode "
       "keep, flags 0x7); the record is unchanged",
       "true"},
      {{"--property", "SECRET=bool:false"},
       0,
       "stored property 'SECRET' = false (VT_BOOL), id 2, which overrode "
       "property 'Secret' = true (VT_BOOL), id 1 (add mode override",
       "false"},
      {{"--property", "secret=i4:3", "--mode", "join"},
       0,
       "merged property 'secret' = 3 (VT_I4), id 3 into the element of "
       "property 'SECRET' = false (VT_BOOL), id 2 (add mode join",
       "false"},
      {{"--property", "Secret=i4:4", "--mode", "separate"},
       0,
       "stored property 'Secret' = 4 (VT_I4), id 4 beside the existing "
       "property 'SECRET'",
       "false"},
      {{"--property", "Secret=i4:5", "--mode", "exclusive"},
       1,
       "sefta: user 1: refused the property 'Secret' = 5 (VT_I4): an object "
       "of that name exists and the add mode is exclusive; nothing was saved",
       "false"},
      {{"--resource", "P", "--workstation", "WS-1", "--level", "2"},
       0,
       "stored resource 'P' on WS-1, level 2, id 5 (add mode override, flags "
       "0x13)",
       "level\t2"},
      {{"--resource", "P", "--workstation", "ws-1", "--level", "3"},
       0,
       "overrode the level of the resource 'P' on WS-1, level 2, id 5: it is "
       "now 3",
       "level\t3"},
      {{"--resource", "P", "--workstation", "WS-2", "--level", "4"},
       0,
       "merged resource 'P' on WS-2, level 4, id 6 into the element of "
       "resource 'P' on WS-1, level 3, id 5",
       "level\t3"},
      {{"--resource", "P", "--workstation", "WS-3", "--level", "9", "--mode",
        "join"},
       0,
       "the resource 'P' on WS-3, level 9 was not stored (add mode join, "
       "flags 0x11); this mode merges a resource into its group through a "
       "merge callback, and the command has none; the record is unchanged",
       "level\t3"},
      {{"--resource", "P", "--workstation", "WS-4", "--level", "1", "--mode",
        "exclusive"},
       1,
       "refused the resource 'P' on WS-4, level 1",
       "level\t3"},
  };
  for (const SetCase& item : cases) {
    std::vector<std::string> args = {"set", "--db", "app.db", "--user", "1"};
    args.insert(args.end(), item.args.begin(), item.args.end());
    SCOPED_TRACE(item.args[1]);
    // The raw records are read only for steps that must fail. The first step, which creates
    // app.db, is a successful one, so the database exists whenever this snapshot is taken.
    const std::vector<std::string> before = item.code == 0
                                                ? std::vector<std::string>()
                                                : RawRecords(Path("app.db"));
    const Result result = Run(args);
    EXPECT_EQ(result.code, item.code) << result.err;
    // A successful step reports on standard output and a refused one on standard error, so the
    // expected exit code also picks the stream to search.
    EXPECT_THAT(item.code == 0 ? result.out : result.err,
                HasSubstr(item.report));
    if (item.code != 0) {
      // Comparing the raw bytes proves more than another get would: a refused add must not even
      // rewrite the record in a different form.
      EXPECT_EQ(RawRecords(Path("app.db")), before);
    }
    const bool resource = item.args[0] == "--resource";
    // The lookup uses lower case although the objects were stored as Secret, SECRET and P, so it
    // also checks that names match regardless of case. When several objects share the name, get
    // answers with the first: after the join it still says false, from id 2, and not 3, from id 3.
    EXPECT_THAT(
        Ok({"get", "--db", "app.db", "--user", "1",
            resource ? "--resource" : "--property", resource ? "p" : "secret"}),
        HasSubstr(item.stored));
  }
  const nlohmann::json shown = nlohmann::json::parse(
      Ok({"show", "--db", "app.db", "--user", "1", "--json"}));
  std::vector<int> ids;
  for (const auto& property : shown["properties"])
    ids.push_back(property["id"]);
  // Id 1 is missing because SECRET overrode it, and the value 5 of the exclusive add never became
  // an object. What remains is 2, the 3 merged into its element and the separate 4.
  EXPECT_EQ(ids, (std::vector<int>{2, 3, 4}));
  ASSERT_EQ(shown["resources"].size(), 2u);
  // The second resource is the one on WS-2. It kept its own level 4 when it was merged into the
  // group of WS-1, whose level is 3.
  EXPECT_EQ(shown["resources"][1]["level"], 4);
}

TEST_F(ToolTest, GetWritesOneValueAndRemoveTakesOneObjectOut) {
  // The objects get their ids in the order of these calls: Theme 1, FontSize 2, Hidden 3, the two
  // Printers 4 and 5, Keep 6. The lookups and removals by id below depend on that order. The tab
  // and the backslash in Theme are there to show that get does not escape them.
  Ok({"set", "--db", "app.db", "--user", "1", "--property",
      "Theme=bstr:dark\ttab\\"});
  Ok({"set", "--db", "app.db", "--user", "1", "--property", "FontSize=i4:12"});
  Ok({"set", "--db", "app.db", "--user", "1", "--property", "Hidden=i4:1",
      "--flags", "0x403"});
  Ok({"set", "--db", "app.db", "--user", "1", "--resource", "Printer",
      "--workstation", "WS-FRONT", "--level", "2", "--folder", "/p/front"});
  // The same name on a second workstation joins the first Printer's group, which is what lets the
  // removal by id 5 further down take id 4 along.
  Ok({"set", "--db", "app.db", "--user", "1", "--resource", "Printer",
      "--workstation", "WS-BACK", "--level", "1"});
  Ok({"set", "--db", "app.db", "--user", "1", "--property", "Keep=i4:7"});

  // One value and nothing else: a text as it is, for a script.
  EXPECT_EQ(Ok({"get", "--db", "app.db", "--user", "1", "--property", "theme"}),
            "dark\ttab\\\n");
  EXPECT_EQ(Ok({"get", "--db", "app.db", "--user", "1", "--property-id", "2"}),
            "12\n");
  // With --json the type comes along with the value, which the plain form leaves out: a bare 12
  // could be a number or a text.
  EXPECT_EQ(Ok({"get", "--db", "app.db", "--user", "1", "--property",
                "FontSize", "--json"}),
            "{\"type\":\"VT_I4\",\"value\":12}\n");
  EXPECT_EQ(
      Ok({"get", "--db", "app.db", "--user", "1", "--property", "hidden"}),
      "1\n");
  // The workstation picks one of the two Printers, again regardless of case. This one was stored
  // without a folder, and its label is still printed with nothing after the tab, so a script can
  // count on the same five lines.
  EXPECT_EQ(Ok({"get", "--db", "app.db", "--user", "1", "--resource", "printer",
                "--workstation", "ws-back"}),
            "id\t5\nname\tPrinter\nworkstation\tWS-BACK\nlevel\t1\nfolder\t\n");
  EXPECT_EQ(
      nlohmann::json::parse(Ok({"get", "--db", "app.db", "--user", "1",
                                "--resource-id", "4", "--json"}))["folder"],
      "/p/front");

  struct Refused {
    std::vector<std::string> args;
    int code;
    const char* message;
  };
  // The exit codes separate three situations: 1 when the record exists but holds no such object, 2
  // when the options contradict each other, and 3 when there is no record for the id at all.
  const std::vector<Refused> refused = {
      {{"get", "--db", "app.db", "--user", "1", "--property", "Nope"},
       1,
       "sefta: no property 'Nope' in user 1\n"},
      {{"get", "--db", "app.db", "--user", "9", "--property", "Theme"},
       3,
       "sefta: no record for user 9 in app.db\n"},
      {{"get", "--db", "app.db", "--user", "1", "--property", "A", "--resource",
        "B"},
       2,
       "exactly one of --property NAME, --property-id N"},
      {{"get", "--db", "app.db", "--user", "1", "--property", "Theme",
        "--workstation", "W"},
       2,
       "--workstation belongs to --resource"},
      {{"remove", "--db", "app.db", "--user", "1", "--property", "Nope"},
       1,
       "no property 'Nope' in user 1"},
      {{"remove", "--db", "app.db", "--user", "1", "--resource", "Printer",
        "--workstation", "WS-SIDE"},
       1,
       "no resource 'Printer' on WS-SIDE in user 1"},
      {{"remove", "--db", "app.db", "--user", "7", "--property", "Theme"},
       3,
       "no record for user 7 in app.db"},
  };
  // One snapshot serves the whole loop, since none of the refused commands, the removals included,
  // may change a byte of any record.
  const std::vector<std::string> stored = RawRecords(Path("app.db"));
  for (const Refused& item : refused) {
    // Indexes 4 and 5 are the user id and the option after it, so a failure is labelled for
    // example "get 9 --property". Each case needs at least six arguments for this.
    SCOPED_TRACE(item.args[0] + " " + item.args[4] + " " + item.args[5]);
    const Result result = Run(item.args);
    EXPECT_EQ(result.code, item.code);
    // An empty standard output matters to scripts that capture the value: a failed get must not
    // hand them text that looks like one.
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err, HasSubstr(item.message));
  }
  EXPECT_EQ(RawRecords(Path("app.db")), stored);

  // The library's removal takes a property's element and a resource's whole
  // group, found through any of its members; the record is saved.
  EXPECT_EQ(
      Ok({"remove", "--db", "app.db", "--user", "1", "--property", "fontsize"}),
      "user 1: removed property 'FontSize' = 12 (VT_I4), id 2; saved in "
      "app.db\n");
  EXPECT_EQ(
      Ok({"remove", "--db", "app.db", "--user", "1", "--property-id", "3"}),
      "user 1: removed property 'Hidden' = 1 (VT_I4), id 3; saved in "
      "app.db\n");
  // The id given is that of WS-BACK, yet the report names the WS-FRONT member first, because the
  // whole group goes and is listed in its stored order.
  EXPECT_THAT(
      Ok({"remove", "--db", "app.db", "--user", "1", "--resource-id", "5"}),
      HasSubstr("removed resource 'Printer' on WS-FRONT, level 2, id 4; "
                "resource 'Printer' on WS-BACK, level 1, id 5; saved"));
  for (const char* gone : {"FontSize", "Hidden"}) {
    EXPECT_EQ(
        Run({"get", "--db", "app.db", "--user", "1", "--property", gone}).code,
        1);
  }
  EXPECT_EQ(
      Run({"get", "--db", "app.db", "--user", "1", "--resource", "Printer"})
          .code,
      1);
  const nlohmann::json shown = nlohmann::json::parse(
      Ok({"show", "--db", "app.db", "--user", "1", "--json"}));
  // Theme and Keep were stored first and last. Finding both, in that order, shows that taking out
  // the elements between them left the neighbours alone.
  ASSERT_EQ(shown["properties"].size(), 2u);
  EXPECT_EQ(shown["properties"][0]["name"], "Theme");
  EXPECT_EQ(shown["properties"][1]["name"], "Keep");
  EXPECT_EQ(shown["resources"].size(), 0u);
  EXPECT_THAT(Ok({"check", "--db", "app.db"}), HasSubstr("ok"));
}

// ---- import's inputs -------------------------------------------------------

TEST_F(ToolTest, ImportReadsEveryFormOfJsonAndStandardStreams) {
  Ok({"set", "--db", "source.db", "--user", "1", "--property", "Theme=dark",
      "--category", "Display"});
  Ok({"set", "--db", "source.db", "--user", "1", "--resource", "Printer",
      "--workstation", "WS-1", "--level", "2", "--folder", "/p"});
  Ok({"set", "--db", "source.db", "--user", "1", "--resource", "Printer",
      "--workstation", "WS-2", "--level", "3"});
  // A negative group id and a negative 64-bit value go through the same round trip, so a sign lost
  // on the way out or in would show in the raw comparison below.
  Ok({"set", "--db", "source.db", "--group", "-7", "--property", "N=i8:-5"});
  const std::string exported = Ok({"export", "--db", "source.db"});
  // "-" is standard output and standard input; no file of that name.
  EXPECT_EQ(Ok({"export", "--db", "source.db", "--out", "-"}), exported);
  const std::vector<std::string> records = RawRecords(Path("source.db"));

  // The same records are built in three layouts: one per line as exported, each spread over
  // several lines by dump(2), and all inside one array. ordered_json keeps the keys in their
  // exported order, where plain json would sort them.
  std::string pretty;
  std::string array = "[\n";
  for (const std::string& line : Lines(exported)) {
    pretty += nlohmann::ordered_json::parse(line).dump(2) + "\n";
    // The array starts as "[\n", which is two characters long, so a size above 2 means a record is
    // already there and a comma has to come before the next one.
    array += (array.size() > 2 ? ",\n" : "") + line;
  }
  array += "\n]\n";
  const std::vector<std::pair<const char*, std::string>> inputs = {
      {"lines", exported}, {"pretty", pretty}, {"array", array}};
  for (const auto& [name, input] : inputs) {
    SCOPED_TRACE(name);
    const std::string db = std::string(name) + ".db";
    EXPECT_THAT(Ok({"import", "--db", db, "--in", "-"}, input),
                HasSubstr("imported 2 of 2 records"));
    // Equal raw records mean that the layout of the input leaves no trace in what is stored, and
    // that export and import together lose nothing.
    EXPECT_EQ(RawRecords(Path(db)), records);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "-"));

  // The output of show --json, element structure and all.
  const std::string shown =
      Ok({"show", "--db", "source.db", "--user", "1", "--json"});
  // Without --in the import reads standard input, just as it does with "-". The output of show for
  // the copy must then equal the original text exactly.
  Ok({"import", "--db", "shown.db"}, shown);
  EXPECT_EQ(Ok({"show", "--db", "shown.db", "--user", "1", "--json"}), shown);

  // Input that is no JSON gets one hint, not an error per line.
  const Result csv = Run({"import", "--db", "csv.db"},
                         "kind,id,name\nuser,1,Theme\nuser,2,X\n");
  EXPECT_EQ(csv.code, 1);
  EXPECT_EQ(Lines(csv.err).size(), 1u) << csv.err;
  EXPECT_THAT(csv.err, HasSubstr("sefta: input is not JSON: import reads JSON "
                                 "Lines as `sefta export` writes them"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "csv.db"));
}

// Every JSON error is reported with its line, and the valid records around
// it are still imported.
TEST_F(ToolTest, ImportReportsEveryJsonErrorWithItsLine) {
  // Builds a record for one user with one property, all on a single line. In the input below, a
  // record made here has the number of its line as its id, which makes the expected errors easy to
  // match.
  auto record = [](int id, const std::string& value) {
    return R"({"kind":"user","id":)" + std::to_string(id) +
           R"(,"elements":[{"objects":[{"class":"property","id":1,"name":"A","value":)" +
           value + "}]}]}";
  };
  const std::string pretty =
      "{\n  \"kind\": \"user\",\n  \"id\": 8,\n  \"elements\": [,]\n}";
  const std::string input =
      record(1, R"({"type":"VT_I4","value":1})") + "\n" +      // 1
      record(2, R"({"type":"VT_R8","value":1e999})") + "\n" +  // 2
      R"({"kind":"user","id":1e400,"elements":[]})"
      "\n" +  // 3
      record(4, R"({"type":"VT_I4","value":4})") +
      "\n" +  // 4
      R"({"kind":"user","id":5,"elements":[)"
      "\n" +  // 5
      record(6, R"({"type":"VT_I8","value":"-6"})") +
      "\n" +                                                      // 6
      record(7, R"({"type":"VT_R8","value":"0.5"})") + "\n" +     // 7
      record(8, R"({"type":"VT_I4","value":2.5})") + "\n" +       // 8
      record(9, R"({"type":"VT_BOOL","value":"true"})") + "\n" +  // 9
      pretty + "\n" +                                             // 10-14
      record(15, R"({"type":"VT_I4","value":15})") + "\n";        // 15
  const Result result = Run({"import", "--db", "app.db"}, input);
  EXPECT_EQ(result.code, 1);
  // All or nothing: the four good records are not stored either.
  EXPECT_THAT(result.out, HasSubstr("imported 0 of 11 records"));
  const std::vector<std::pair<const char*, const char*>> errors = {
      {"input line 2: ", "number overflow"},
      {"input line 3: ", "number overflow"},
      {"input line 5: ", "not JSON"},
      {"input line 7: ",
       "a number is expected, and \"0.5\" is a text: write "
       "it without the quotes"},
      {"input line 8: ", "a whole number is expected, not 2.5"},
      {"input line 9: ", "true or false is expected, and \"true\" is a text"},
      {"input line 13: ", "not JSON"},
  };
  // The reason is looked for on the same line of output as the input line's number. Searching the
  // whole text would also pass if two reasons had been swapped between records.
  for (const auto& [line, why] : errors) {
    EXPECT_THAT(result.err, HasSubstr(std::string(line))) << line;
    for (const std::string& text : Lines(result.err)) {
      if (text.find(line) != std::string::npos) {
        EXPECT_THAT(text, HasSubstr(why));
      }
    }
  }
  EXPECT_THAT(result.err,
              HasSubstr("7 records were refused; nothing was imported"));
  // Exit code 3 and not 1 is the point here: the users of the good records must have no record at
  // all, not merely one without the property A.
  for (const char* id : {"1", "4", "6", "15"}) {
    EXPECT_EQ(
        Run({"get", "--db", "app.db", "--user", id, "--property", "A"}).code, 3)
        << "user " << id;
  }
  const std::string good = record(1, R"({"type":"VT_I4","value":1})") + "\n" +
                           record(6, R"({"type":"VT_I8","value":"-6"})") + "\n";
  EXPECT_THAT(Ok({"import", "--db", "app.db"}, good),
              HasSubstr("imported 2 of 2 records"));
  EXPECT_EQ(Ok({"get", "--db", "app.db", "--user", "6", "--property", "A"}),
            "-6\n");
}

// A dry run checks every record and says what an import would do, and
// writes nothing, not even a new database file.
TEST_F(ToolTest, ImportDryRunListsWhatWouldChangeAndWritesNothing) {
  // The set-up gives one record of each outcome: group 7 is new to target.db, and user 1 exists
  // there with a different property. Since an import replaces the whole record, Old has to be
  // listed as removed and not as kept.
  Ok({"set", "--db", "source.db", "--user", "1", "--property", "A=i4:1"});
  Ok({"set", "--db", "source.db", "--group", "7", "--property", "B=i4:2"});
  Ok({"set", "--db", "target.db", "--user", "1", "--property", "Old=i4:0"});
  const std::string exported = Ok({"export", "--db", "source.db"});
  const std::vector<std::string> before = RawRecords(Path("target.db"));

  // Under each record, what the import would change in it, as `sefta diff`
  // shows it.
  EXPECT_EQ(Ok({"import", "--db", "target.db", "--dry-run"}, exported),
            "would add group 7\n"
            "  CHANGE  OBJECT      ITEMS  BEFORE  AFTER\n"
            "  added   property B  -      -       2 (VT_I4), id 1, flags 0x3\n"
            "would replace user 1\n"
            "  CHANGE   OBJECT        ITEMS  BEFORE                      AFTER\n"
            "  added    property A    -      -                           1 "
            "(VT_I4), id 1, flags 0x3\n"
            "  removed  property Old  -      0 (VT_I4), id 1, flags 0x3  -\n"
            "2 of 2 records would be imported into target.db (1 added, 1 "
            "replaced); nothing was written\n");
  EXPECT_EQ(RawRecords(Path("target.db")), before);

  // With no database to compare against, user 1 counts as added too, so the numbers change from 1
  // and 1 to 2 and 0.
  EXPECT_THAT(Ok({"import", "--db", "new.db", "--dry-run"}, exported),
              HasSubstr("(2 added, 0 replaced)"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "new.db"));

  const Result bad = Run({"import", "--db", "target.db", "--dry-run"},
                         exported + R"({"kind":"user","id":2,"elements":[{}]})"
                                    "\n");
  EXPECT_EQ(bad.code, 1);
  EXPECT_THAT(bad.err, HasSubstr("input line 3: user 2.elements[0]: an element "
                                 "holds either \"objects\" or \"buffer\""));
  EXPECT_THAT(bad.err, HasSubstr("1 record was refused"));
  EXPECT_THAT(bad.out, HasSubstr("2 of 3 records would be imported"));
  EXPECT_EQ(RawRecords(Path("target.db")), before);
}

// Integers beyond ±2^53 are texts, so that a JSON tool that reads numbers
// as doubles (jq 1.6) keeps them; import takes both forms.
TEST_F(ToolTest, SixtyFourBitIntegersSurviveJsonTools) {
  // This is 2^53 + 1, the first whole number a double cannot hold: it would be rounded to
  // 9007199254740992. It serves as user id, object id and value, so a detour through a double in
  // any of the three shows up.
  const std::string big = "9007199254740993";
  Ok({"set", "--db", "source.db", "--user", big, "--property", "Big=i8:" + big,
      "--id", big});
  Ok({"set", "--db", "source.db", "--user", big, "--property",
      "Max=ui8:18446744073709551615"});
  const std::string exported = Ok({"export", "--db", "source.db"});
  EXPECT_THAT(exported, HasSubstr("\"id\":\"9007199254740993\""));
  EXPECT_THAT(exported, HasSubstr("\"value\":\"9007199254740993\""));
  EXPECT_THAT(Ok({"list", "--db", "source.db", "--json"}),
              HasSubstr("\"id\": \"9007199254740993\""));
  // Where jq is not installed, the export is imported as it is, so the round trip is still
  // checked, only without the foreign tool in between.
  std::string input = exported;
  if (std::system("command -v jq >/dev/null 2>&1") == 0) {
    std::ofstream(dir_ / "export.jsonl") << exported;
    const std::string command =
        "jq -c . " + sefta_tool_test::Quote(Path("export.jsonl")) + " > " +
        sefta_tool_test::Quote(Path("jq.jsonl"));
    // An assertion stops the test here, because a failed jq would leave an empty or partial file
    // whose import would fail for a misleading reason.
    ASSERT_EQ(std::system(command.c_str()), 0);
    input = sefta_tool_test::ReadFile(dir_ / "jq.jsonl");
  }
  Ok({"import", "--db", "copy.db"}, input);
  EXPECT_EQ(RawRecords(Path("copy.db")), RawRecords(Path("source.db")));
  EXPECT_EQ(Ok({"get", "--db", "copy.db", "--user", big, "--property", "Big"}),
            big + "\n");

  // The plain JSON number is read exactly too.
  Ok({"import", "--db", "numbers.db"},
     R"({"kind":"user","id":9007199254740993,"elements":[{"objects":[{"class":"property","id":1,"name":"N","value":{"type":"VT_I8","value":-9007199254740993}}]}]})");
  // Written without quotes, the value would come back ending in 992 if the reader had gone through
  // a double.
  EXPECT_EQ(Ok({"get", "--db", "numbers.db", "--user", big, "--property", "N"}),
            "-9007199254740993\n");
}

// ---- the command line ------------------------------------------------------

struct UsageCase {
  std::vector<std::string> args;
  const char* message;  // the whole first line of standard error
};

TEST_F(ToolTest, UsageErrorsSuggestTheNearestWordAndCarryThePrefix) {
  // The database exists and holds user 1, so the cases below that name app.db cannot fail merely
  // because it is absent.
  Ok({"set", "--db", "app.db", "--user", "1", "--property", "A=1"});
  // Besides plain misspellings, the cases cover a global option before the subcommand, a cut-off
  // word ("exp"), a word with no near match and hence no suggestion, and "-1" after --group, which
  // has to be read as a value and not as an unknown option. A wrong option written before the
  // subcommand is still reported for that subcommand.
  const std::vector<UsageCase> cases = {
      {{"lst"},
       "sefta: unknown subcommand 'lst'; did you mean 'list'? (`sefta --help` "
       "lists them)"},
      {{"-v", "shwo", "--db", "app.db"},
       "sefta: unknown subcommand 'shwo'; did you mean 'show'?"},
      {{"exp", "--db", "app.db"},
       "sefta: unknown subcommand 'exp'; did you mean 'export'?"},
      {{"frobnicate"},
       "sefta: unknown subcommand 'frobnicate' (`sefta --help`"},
      {{"list", "--dbb", "app.db"},
       "sefta: unknown option '--dbb' for `sefta list`; did you mean '--db'? "
       "(`sefta list --help` lists the options)"},
      {{"set", "--db", "app.db", "--user", "1", "--propety", "A=1"},
       "sefta: unknown option '--propety' for `sefta set`; did you mean "
       "'--property'?"},
      {{"show", "--db", "app.db", "--group", "-1", "--jsno"},
       "sefta: unknown option '--jsno' for `sefta show`; did you mean "
       "'--json'?"},
      {{"--verbsoe", "list", "--db", "app.db"},
       "sefta: unknown option '--verbsoe' for `sefta list`; did you mean "
       "'--verbose'?"},
      {{"list"}, "sefta: --db is required (`sefta list --help` tells more)"},
      {{}, "sefta: a subcommand is required (`sefta --help` lists them)"},
      {{"show", "--db", "app.db", "--user", "x"},
       "sefta: bad user id 'x': not a whole number"},
      {{"set", "--db", "app.db", "--user", "1", "--property", "A=1", "--mode",
        "sideways"},
       "sefta: bad add mode 'sideways'"},
  };
  for (const UsageCase& item : cases) {
    std::string line;
    for (const std::string& arg : item.args) line += arg + " ";
    SCOPED_TRACE(line);
    const Result result = Run(item.args);
    EXPECT_EQ(result.code, 2);
    EXPECT_EQ(result.out, "");
    // The next line reads the first element, so an empty standard error has to end the test here
    // instead of indexing into an empty list.
    ASSERT_FALSE(Lines(result.err).empty());
    // Only the beginning is compared, so a case may leave out the closing hint, as the one for
    // "exp" does.
    EXPECT_THAT(Lines(result.err)[0], StartsWith(item.message));
    // Each line carries the prefix, not just the first, so that in a script's mixed output every
    // line can be traced to the command.
    for (const std::string& text : Lines(result.err)) {
      EXPECT_THAT(text, StartsWith("sefta: "));
    }
  }
  EXPECT_EQ(Ok({"--version"}), "sefta " SEFTA_TOOL_VERSION "\n");
  EXPECT_EQ(Ok({"-V"}), "sefta " SEFTA_TOOL_VERSION "\n");
  const std::string help = Ok({"--help"});
  for (const char* part :
       {"Exit codes:", "  0  success", "  1  the work failed",
        "  2  wrong usage", "  3  no record for the id", "PGPASSWORD", "get ", "remove "}) {
    EXPECT_THAT(help, HasSubstr(part));
  }
}

TEST_F(ToolTest, QuietPrintsOnlyWhatWasAskedForAndErrors) {
  // The switch is tried before the subcommand here and after it, in its long form, in the next
  // call; both places have to work.
  EXPECT_EQ(Ok({"-q", "set", "--db", "app.db", "--user", "1", "--property",
                "A=i4:1"}),
            "");
  EXPECT_EQ(Ok({"set", "--quiet", "--db", "app.db", "--user", "1", "--property",
                "B=i4:2"}),
            "");
  const std::string exported = Ok({"export", "--db", "app.db"});
  EXPECT_EQ(Ok({"-q", "import", "--db", "copy.db"}, exported), "");
  EXPECT_EQ(Ok({"-q", "export", "--db", "app.db", "--out", "all.jsonl"}), "");
  EXPECT_EQ(
      Ok({"-q", "get", "--db", "app.db", "--user", "1", "--property", "B"}),
      "2\n");
  // The list itself was asked for and stays; what goes is the closing count, which for this
  // database of one record would begin with "1 record in".
  EXPECT_THAT(Ok({"-q", "list", "--db", "app.db"}),
              Not(HasSubstr("1 record in")));
  EXPECT_EQ(
      Ok({"-q", "remove", "--db", "app.db", "--user", "1", "--property", "A"}),
      "");
  EXPECT_EQ(Ok({"-q", "delete", "--db", "app.db", "--user", "1"}), "");
  // The delete just before makes this fail. Quiet mode must not swallow the error, and the exit
  // code remains 3.
  const Result failed = Run({"-q", "show", "--db", "app.db", "--user", "1"});
  EXPECT_EQ(failed.code, 3);
  EXPECT_EQ(failed.err, "sefta: no record for user 1 in app.db\n");
}

struct ValueCase {
  const char* value;
  const char* message;
};

// A value the command refuses names what is wrong with it; names and values
// are held to the same UTF-8 check.
TEST_F(ToolTest, BadValuesAndNamesSayWhatIsWrong) {
  // The dates probe each field just outside its range: the 29th and 30th of February in a common
  // and a leap year, day 31 of a month with 30, month 13, day 00, hour 24 and minute 60. The
  // message has to name the offending part, as in "April 2024 has 30 days", instead of only
  // calling the date bad.
  const std::vector<ValueCase> cases = {
      {"A=date:2024-02-30",
       "bad value 'date:2024-02-30': day 30 does not exist: February 2024 has "
       "29 days"},
      {"A=date:2023-02-29", "day 29 does not exist: February 2023 has 28 days"},
      {"A=date:2024-04-31", "day 31 does not exist: April 2024 has 30 days"},
      {"A=date:2024-13-01", "there is no month 13 (01 to 12)"},
      {"A=date:2024-01-00", "there is no day 00"},
      {"A=date:2024-01-01T24:00", "there is no hour 24 (00 to 23)"},
      {"A=date:2024-01-01T10:60", "there is no minute 60"},
      {"A=date:0099-01-01", "the year 99 is before 100"},
      {"A=date:yesterday",
       "is neither YYYY-MM-DD[THH:MM[:SS]] nor a day number"},
  };
  // A Windows command line is UTF-16 text, which always converts: bytes
  // that are no UTF-8 reach only a POSIX command.
  const std::vector<ValueCase> bytes = {
      // The byte that is no UTF-8 is shown as U+FFFD.
      {"A=bstr:\xff", "bad value 'bstr:\xef\xbf\xbd': the text is not UTF-8"},
      {"\xff=1", "bad property name: the text is not UTF-8"},
      {"A\xc3=i4:1", "bad property name: the text is not UTF-8"},
  };
  for (const ValueCase& item : cases) {
    SCOPED_TRACE(item.value);
    const Result result =
        Run({"set", "--db", "app.db", "--user", "1", "--property", item.value});
    // A value that cannot be read counts as wrong usage, exit code 2, and not as failed work,
    // which would be 1.
    EXPECT_EQ(result.code, 2);
    EXPECT_THAT(result.err, HasSubstr(item.message));
  }
  if (sefta_tool_test::Emulator() != nullptr) return;
  for (const ValueCase& item : bytes) {
    SCOPED_TRACE(item.value);
    const Result result =
        Run({"set", "--db", "app.db", "--user", "1", "--property", item.value});
    EXPECT_EQ(result.code, 2);
    EXPECT_THAT(result.err, HasSubstr(item.message));
  }
  // The same check has to hold for each text of a resource: its name, its workstation and its
  // folder. In each case only one of them holds the bad byte, so none can hide behind another.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{
           {"--resource", "\xfe", "--workstation", "W", "--level", "1"},
           {"--resource", "R", "--workstation", "W\xfe", "--level", "1"},
           {"--resource", "R", "--workstation", "W", "--level", "1", "--folder",
            "/\xfe"}}) {
    std::vector<std::string> line = {"set", "--db", "app.db", "--user", "1"};
    line.insert(line.end(), args.begin(), args.end());
    const Result result = Run(line);
    EXPECT_EQ(result.code, 2);
    EXPECT_THAT(result.err, HasSubstr("the text is not UTF-8"));
  }
  // None of the refused commands may have created the database, so a mistyped value leaves nothing
  // behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "app.db"));
}

// Each subcommand and option that the help texts list is completed, and
// the completion knows no option the command would refuse.
TEST_F(ToolTest, CompletionOffersEverySubcommandAndOption) {
  if (std::system("command -v bash >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no bash";
  }
  // Does by hand what an interactive bash does on Tab: it loads the completion, puts the typed
  // words into COMP_WORDS, points COMP_CWORD at the last one, calls the function and prints
  // COMPREPLY one entry per line. For "sefta set -" the array has three words and COMP_CWORD is 2.
  // The words go into the script unquoted, so that the shell splits them.
  auto complete = [this](const std::string& words) {
    const std::string script = "source " +
                               sefta_tool_test::Quote(SEFTA_COMPLETION_PATH) +
                               "; COMP_WORDS=(" + words +
                               "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1));"
                               " _sefta; printf '%s\\n' \"${COMPREPLY[@]}\"";
    // The script is quoted once more as a whole, because it passes through the shell of
    // std::system() before bash sees it; --norc and --noprofile keep the user's own settings out
    // of the result.
    const std::string command = "bash --norc --noprofile -c " +
                                sefta_tool_test::Quote(script) + " > " +
                                sefta_tool_test::Quote(Path("completion.txt"));
    EXPECT_EQ(std::system(command.c_str()), 0);
    return Lines(sefta_tool_test::ReadFile(dir_ / "completion.txt"));
  };
  auto listed = [](const std::string& help, const std::string& heading) {
    // The first word of each line under the heading, up to a blank line.
    std::vector<std::string> words;
    // The two characters added to the heading's length below are the colon and the newline
    // searched for here, so reading starts at the first entry. A missing heading gives an empty
    // list, which the callers check for.
    const size_t start = help.find(heading + ":\n");
    if (start == std::string::npos) return words;
    std::istringstream in(help.substr(start + heading.size() + 2));
    for (std::string line; std::getline(in, line) && !line.empty();) {
      std::istringstream fields(line);
      std::string word;
      fields >> word;
      // "-h,--help" names two options.
      for (size_t comma; (comma = word.find(',')) != std::string::npos;) {
        words.push_back(word.substr(0, comma));
        word = word.substr(comma + 1);
      }
      words.push_back(word);
    }
    return words;
  };
  const std::string help = Ok({"--help"});
  const std::vector<std::string> subcommands = listed(help, "Subcommands");
  // Without this floor, a help text that could not be parsed would give an empty list, and the
  // loop below would pass without checking anything.
  ASSERT_GE(subcommands.size(), 10u);
  // The quoted empty word stands for a cursor after "sefta " with nothing typed yet, where all
  // subcommands should be offered.
  const std::vector<std::string> offered = complete("sefta ''");
  for (const std::string& sub : subcommands) {
    EXPECT_THAT(offered, ::testing::Contains(sub));
    const std::vector<std::string> options =
        listed(Ok({sub, "--help"}), "Options");
    ASSERT_FALSE(options.empty()) << sub;
    const std::vector<std::string> completed = complete("sefta " + sub + " -");
    for (const std::string& option : options) {
      EXPECT_THAT(completed, ::testing::Contains(option)) << sub;
    }
    // Now the other way round: an offered option must appear in the subcommand's own list or
    // somewhere in the general help, which covers options that belong to the command as a whole.
    for (const std::string& option : completed) {
      const bool known =
          std::find(options.begin(), options.end(), option) != options.end() ||
          help.find(option) != std::string::npos;
      EXPECT_TRUE(known) << "sefta " << sub << " " << option;
    }
  }
  // Completion also works on an option's value: of the add modes only override begins with "ov",
  // so it has to be the single offer.
  EXPECT_EQ(complete("sefta set --db app.db --mode ov"),
            std::vector<std::string>{"override"});
}

}  // namespace
