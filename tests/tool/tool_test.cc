// End-to-end tests of the `sefta` command: each runs the built program on a
// database in a folder of its own and reads its exit code and output
// (tool_fixture.h). Where a test needs a record the command cannot write (a
// corrupt one, an appended buffer), it writes it through the library in this
// process, with the database closed again before the command runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sefta/sefta.h"
#include "store/file_query.h"
#include "store/pg_test_server.h"
#include "tool/tool_fixture.h"

namespace {

using sefta_tool_test::Emulator;
using sefta_tool_test::Result;
using sefta_tool_test::ToolTest;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// ---- demo ---------------------------------------------------------------

TEST_F(ToolTest, DemoRunsTheRoundTripAndKeepsItsDataAcrossRuns) {
  const std::string first = Ok({"demo"});
  EXPECT_TRUE(fs::exists(dir_ / "sefta-demo.db"));
  EXPECT_THAT(first, HasSubstr("None is stored yet"));
  EXPECT_THAT(first, HasSubstr("this is visit number 1"));
  EXPECT_THAT(
      first,
      HasSubstr(
          "The resource \"Printer\" on workstation \"ws-back\" has level 1"));
  EXPECT_THAT(first, HasSubstr("What is stored for user 4711"));
  EXPECT_THAT(first, HasSubstr("/printers/front"));

  const std::string second = Ok({"demo"});
  EXPECT_THAT(second, HasSubstr("Found it"));
  EXPECT_THAT(second, HasSubstr("this is visit number 2"));
  // The override adds replace: a second run stores no more objects.
  const std::string list = Ok({"list", "--db", "sefta-demo.db"});
  EXPECT_THAT(list, HasSubstr("user  4711"));
  EXPECT_THAT(list, HasSubstr("5           2"));
  EXPECT_THAT(Ok({"check", "--db", "sefta-demo.db"}), HasSubstr("ok"));

  Ok({"demo", "--db", "elsewhere.db"});
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere.db"));
}

// ---- set, show, list, delete -------------------------------------------

TEST_F(ToolTest, SetShowListAndDeleteOneRecord) {
  Ok({"set", "--db", "app.db", "--user", "4711", "--property", "Theme=dark",
      "--category", "Display"});
  Ok({"set", "--db", "app.db", "--user", "4711", "--property",
      "FontSize=i4:12"});
  Ok({"set", "--db", "app.db", "--user", "4711", "--resource", "Printer",
      "--workstation", "WS-1", "--level", "2", "--folder", "/printers/one"});
  Ok({"set", "--db", "app.db", "--user", "4711", "--resource", "Printer",
      "--workstation", "WS-2", "--level", "5"});
  // Override by name: the member of WS-1 takes the new level.
  Ok({"set", "--db", "app.db", "--user", "4711", "--resource", "Printer",
      "--workstation", "ws-1", "--level", "3"});
  // Override of a property replaces it.
  Ok({"set", "--db", "app.db", "--user", "4711", "--property", "fontsize=i4:14",
      "--id", "77"});
  Ok({"set", "--db", "app.db", "--group", "-1", "--property",
      "Shared=bool:true"});

  const std::string table = Ok({"show", "--db", "app.db", "--user", "4711"});
  EXPECT_THAT(table, HasSubstr("Theme"));
  EXPECT_THAT(table, HasSubstr("Display"));
  EXPECT_THAT(table, HasSubstr("/printers/one"));
  EXPECT_THAT(table, Not(HasSubstr("FontSize")));

  const nlohmann::json shown = nlohmann::json::parse(
      Ok({"show", "--db", "app.db", "--user", "4711", "--json"}));
  // The record is named by its kind and id alone: how the store names it
  // is the library's own affair.
  EXPECT_EQ(shown["kind"], "user");
  EXPECT_EQ(shown["id"], 4711);
  EXPECT_FALSE(shown.contains("record"));
  ASSERT_EQ(shown["properties"].size(), 2u);
  EXPECT_EQ(shown["properties"][0]["category"], "Display");
  EXPECT_EQ(shown["properties"][1]["name"], "fontsize");
  EXPECT_EQ(shown["properties"][1]["id"], 77);
  EXPECT_EQ(shown["properties"][1]["value"]["type"], "VT_I4");
  EXPECT_EQ(shown["properties"][1]["value"]["value"], 14);
  ASSERT_EQ(shown["resources"].size(), 2u);
  EXPECT_EQ(shown["resources"][0]["level"], 3);
  EXPECT_EQ(shown["resources"][0]["folder"], "/printers/one");
  EXPECT_EQ(shown["resources"][1]["folder"], nullptr);
  EXPECT_EQ(shown["resources"][0]["group"], shown["resources"][1]["group"]);

  const std::string list = Ok({"list", "--db", "app.db"});
  EXPECT_THAT(list, HasSubstr("group  -1"));
  EXPECT_THAT(list, HasSubstr("2 records"));

  // An exclusive add of an existing name is refused and changes nothing.
  const Result refused =
      Run({"set", "--db", "app.db", "--user", "4711", "--property",
           "THEME=light", "--mode", "exclusive"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(refused.err, HasSubstr("exclusive"));
  EXPECT_THAT(Ok({"show", "--db", "app.db", "--user", "4711"}),
              Not(HasSubstr("light")));

  EXPECT_THAT(Ok({"delete", "--db", "app.db", "--user", "4711"}),
              HasSubstr("deleted user 4711"));
  const Result gone = Run({"show", "--db", "app.db", "--user", "4711"});
  EXPECT_EQ(gone.code, 3);
  EXPECT_THAT(gone.err, HasSubstr("no record for user 4711 in app.db"));
  EXPECT_THAT(Ok({"list", "--db", "app.db"}), HasSubstr("1 record in"));
}

// ---- export and import --------------------------------------------------

struct TypedValue {
  const char* syntax;
  const char* type;
  nlohmann::json value;  // as the export writes it
};

TEST_F(ToolTest, ExportThenImportGivesIdenticalRecordsForEveryValueType) {
  const std::vector<TypedValue> values = {
      {"empty:", "VT_EMPTY", nullptr},
      {"null:", "VT_NULL", nullptr},
      {"i1:-128", "VT_I1", -128},
      {"i2:-32768", "VT_I2", -32768},
      {"i4:2147483647", "VT_I4", 2147483647},
      // Beyond ±2^53 an integer is written as its decimal text, which
      // readers that hold numbers as doubles keep exact.
      {"i8:-9223372036854775808", "VT_I8", "-9223372036854775808"},
      {"i8:9007199254740992", "VT_I8", 9007199254740992},
      {"i8:-9007199254740993", "VT_I8", "-9007199254740993"},
      {"ui1:255", "VT_UI1", 255},
      {"ui2:0xFFFF", "VT_UI2", 65535},
      {"ui4:4294967295", "VT_UI4", 4294967295u},
      {"ui8:18446744073709551615", "VT_UI8", "18446744073709551615"},
      {"int:-7", "VT_INT", -7},
      {"uint:7", "VT_UINT", 7},
      {"r4:0.1", "VT_R4", static_cast<double>(0.1f)},
      {"r8:0.1", "VT_R8", 0.1},
      {"r8:-0x1.fffffffffffffp+1023", "VT_R8", -1.7976931348623157e308},
      {"r8:inf", "VT_R8", "0x7FF0000000000000"},
      {"r8:4.9406564584124654e-324", "VT_R8", 4.9406564584124654e-324},
      {"bool:true", "VT_BOOL", true},
      {"bool:false", "VT_BOOL", false},
      {"date:2024-05-01T12:00:00", "VT_DATE", 45413.5},
      {"cy:-922337203685477.5808", "VT_CY", "-922337203685477.5808"},
      {"cy:12.5", "VT_CY", "12.5"},
      {"error:0x80004005", "VT_ERROR", "0x80004005"},
      {"bstr:Grüße € 𝄞", "VT_BSTR", "Grüße € 𝄞"},
      {"bstr:", "VT_BSTR", ""},
      {"plain text", "VT_BSTR", "plain text"},
  };
  for (size_t i = 0; i < values.size(); ++i) {
    Ok({"set", "--db", "source.db", "--user", "1", "--property",
        "P" + std::to_string(i) + "=" + values[i].syntax, "--flags", "0x403"});
  }
  // A category that is set but empty stays apart from one never set.
  Ok({"set", "--db", "source.db", "--user", "3", "--property", "Set=1",
      "--category", ""});
  Ok({"set", "--db", "source.db", "--user", "3", "--property", "Unset=1"});
  Ok({"set", "--db", "source.db", "--user", "3", "--property", "Long=1",
      "--category", std::string(300, 'c')});
  Ok({"set", "--db", "source.db", "--slp-group", "9", "--resource", "Desk",
      "--workstation", "WS-1", "--level", "4294967295", "--folder", "/ü"});
  Ok({"set", "--db", "source.db", "--slp-group", "9", "--resource", "Desk",
      "--workstation", "WS-2", "--level", "-3", "--mode", "append"});

  // A record with an appended buffer, itself holding an appended buffer.
  {
    ImpHandle inner = SeftaImpCreateImpHandle();
    ASSERT_NE(inner, nullptr);
    ASSERT_EQ(SeftaAddRes(inner, 5, "Inner", "WS", 1, 0x10), SEFTA_OK);
    void* innerBytes = nullptr;
    uint32_t innerSize = 0;
    ASSERT_EQ(SeftaSerialize(inner, &innerBytes, &innerSize), SEFTA_OK);
    ImpHandle middle = SeftaImpCreateImpHandle();
    ASSERT_EQ(SeftaAppend(middle, innerBytes, innerSize, 0), SEFTA_OK);
    void* middleBytes = nullptr;
    uint32_t middleSize = 0;
    ASSERT_EQ(SeftaSerialize(middle, &middleBytes, &middleSize), SEFTA_OK);
    ImpHandle outer = SeftaImpCreateImpHandle();
    VARIANT value;
    VariantInit(&value);
    V_VT(&value) = VT_I4;
    V_I4(&value) = 3;
    ASSERT_EQ(SeftaAddProperty(outer, 1, "Outer", &value, 3), SEFTA_OK);
    ASSERT_EQ(SeftaAppend(outer, middleBytes, middleSize, 0), SEFTA_OK);
    void* outerBytes = nullptr;
    uint32_t outerSize = 0;
    ASSERT_EQ(SeftaSerialize(outer, &outerBytes, &outerSize), SEFTA_OK);
    SaveRaw(Path("source.db"), SEFTA_KIND_GROUP, 12,
            std::string(static_cast<char*>(outerBytes), outerSize));
    SeftaFree(outerBytes, outerSize);
    SeftaImpDeleteImpHandle(outer);
    SeftaImpDeleteImpHandle(middle);
    SeftaImpDeleteImpHandle(inner);
  }
  // An empty collection.
  SaveRaw(Path("source.db"), SEFTA_KIND_USER, 2, std::string(1, '\0'));

  const std::string exported = Ok({"export", "--db", "source.db"});
  Ok({"import", "--db", "copy.db"}, exported);
  EXPECT_EQ(Ok({"export", "--db", "copy.db"}), exported);
  EXPECT_EQ(RawRecords(Path("copy.db")), RawRecords(Path("source.db")));

  // The values are written exactly, each with its type.
  std::istringstream lines(exported);
  std::string line;
  std::getline(lines, line);  // group 12 comes first: kind, then id
  const nlohmann::json group = nlohmann::json::parse(line);
  EXPECT_EQ(group["kind"], "group");
  EXPECT_TRUE(group["mixed"]);
  EXPECT_EQ(group["elements"][1]["buffer"]["elements"][0]["buffer"]["elements"]
                 [0]["objects"][0]["name"],
            "Inner");
  std::getline(lines, line);
  const nlohmann::json user = nlohmann::json::parse(line);
  EXPECT_EQ(user["id"], 1);
  ASSERT_EQ(user["elements"].size(), values.size());
  std::getline(lines, line);  // user 2, the empty collection
  EXPECT_EQ(nlohmann::json::parse(line)["elements"], nlohmann::json::array());
  std::getline(lines, line);
  const nlohmann::json categories = nlohmann::json::parse(line);
  EXPECT_EQ(categories["elements"][0]["objects"][0]["category"], "");
  EXPECT_EQ(categories["elements"][1]["objects"][0]["category"], nullptr);
  EXPECT_EQ(categories["elements"][2]["objects"][0]["category"],
            std::string(300, 'c'));
  for (size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(values[i].syntax);
    const nlohmann::json& property = user["elements"][i]["objects"][0];
    EXPECT_EQ(property["flags"], 0x403);
    EXPECT_EQ(property["value"]["type"], values[i].type);
    if (values[i].value.is_null()) {
      EXPECT_FALSE(property["value"].contains("value"));
    } else {
      EXPECT_EQ(property["value"]["value"], values[i].value);
    }
  }
}

TEST_F(ToolTest, ImportStoresAllRecordsOrNone) {
  Ok({"set", "--db", "app.db", "--user", "2", "--property", "Keep=i4:1"});
  const std::string input =
      R"({"kind":"user","id":1,"elements":[{"objects":[{"class":"property","id":1,"name":"A","value":{"type":"VT_I4","value":5}}]}]})"
      "\n\n"
      R"({"kind":"user","id":2,"elements":[{"objects":[{"class":"property","id":1,"name":"Keep","value":{"type":"VT_I4","value":2}}]},{"objects":[{"class":"robot"}]}]})"
      "\n"
      R"({"kind":"robot","id":3,"elements":[]})"
      "\n"
      "this is not JSON\n"
      R"({"kind":"group","id":4,"elements":[{"objects":[{"class":"resource","id":1,"name":"R","level":1,"workstation":"W"}]}]})"
      "\n";
  std::ofstream(dir_ / "in.jsonl") << input;
  const std::vector<std::string> before = RawRecords(Path("app.db"));
  const Result result = Run({"import", "--db", "app.db", "--in", "in.jsonl"});
  EXPECT_EQ(result.code, 1);
  EXPECT_THAT(result.out, HasSubstr("imported 0 of 5 records"));
  EXPECT_THAT(result.err,
              HasSubstr("3 records were refused; nothing was imported"));
  // Not a terminal: no progress bar.
  EXPECT_THAT(result.out, Not(HasSubstr("importing [")));
  EXPECT_THAT(
      result.err,
      HasSubstr("line 3: user 2.elements[1].objects[0].class: unknown class"));
  EXPECT_THAT(result.err,
              HasSubstr("line 4: the kind \"robot\" does not exist"));
  EXPECT_THAT(result.err, HasSubstr("line 5: not JSON"));

  // The store is exactly as before: the good records, the last one among
  // them, were not stored either.
  EXPECT_EQ(RawRecords(Path("app.db")), before);
  EXPECT_EQ(Run({"show", "--db", "app.db", "--group", "4"}).code, 3);

  // Without the bad lines, every record is stored.
  std::istringstream lines(input);
  std::string good, line;
  for (int i = 1; std::getline(lines, line); ++i) {
    if (i == 1 || i == 6) good += line + "\n";
  }
  EXPECT_THAT(Ok({"import", "--db", "app.db"}, good),
              HasSubstr("imported 2 of 2 records"));
  EXPECT_THAT(Ok({"show", "--db", "app.db", "--user", "1"}), HasSubstr("5"));
  EXPECT_THAT(Ok({"show", "--db", "app.db", "--group", "4"}), HasSubstr("W"));
}

// The bar goes to standard error when that is a terminal, and never into
// the output; --progress writes plain lines where there is no terminal.
TEST_F(ToolTest, ImportShowsProgressOnATerminalOrWhenAsked) {
  SEFTA_SKIP_UNDER_EMULATOR();
  Ok({"set", "--db", "source.db", "--user", "1", "--property", "A=1"});
  Ok({"set", "--db", "source.db", "--user", "2", "--property", "B=2"});
  Ok({"export", "--db", "source.db", "--out", "all.jsonl"});
  const Result piped = Run({"import", "--db", "piped.db", "--in", "all.jsonl"});
  EXPECT_EQ(piped.code, 0);
  EXPECT_THAT(piped.out + piped.err, Not(HasSubstr("importing [")));

  sefta_tool_test::RunOptions terminal;
  terminal.stderrTerminal = true;
  const Result shown =
      RunTool({"import", "--db", "tty.db", "--in", "all.jsonl"}, terminal);
  EXPECT_EQ(shown.code, 0) << shown.err;
  EXPECT_THAT(shown.err,
              HasSubstr("\rimporting [###############---------------] 1/2"));
  EXPECT_THAT(shown.err, HasSubstr("] 2/2\n"));
  EXPECT_THAT(shown.out, Not(HasSubstr("importing [")));
  EXPECT_THAT(shown.out, HasSubstr("imported 2 of 2 records"));

  const Result asked =
      Run({"import", "--db", "asked.db", "--in", "all.jsonl", "--progress"});
  EXPECT_EQ(asked.code, 0);
  EXPECT_THAT(asked.err, HasSubstr("sefta: imported 2 of 2 records\n"));
  EXPECT_THAT(asked.err, Not(HasSubstr("importing [")));
}

// ---- check and corrupt records ------------------------------------------

TEST_F(ToolTest, CheckNamesEveryCorruptRecord) {
  Ok({"set", "--db", "app.db", "--user", "1", "--property", "Fine=i4:1"});
  EXPECT_EQ(Run({"check", "--db", "app.db"}).code, 0);

  // An objects element whose first object claims 100 bytes but has 3.
  const std::string cut(
      "\x00\x02\x64\x00\x00\x00"
      "abc",
      9);
  SaveRaw(Path("app.db"), SEFTA_KIND_USER, 9, cut);
  // A sound collection whose appended buffer holds the same cut bytes.
  std::string nested("\x01\x01\x09\x00\x00\x00", 6);
  nested += cut;
  SaveRaw(Path("app.db"), SEFTA_KIND_GROUP, 3, nested);

  const Result check = Run({"check", "--db", "app.db"});
  EXPECT_EQ(check.code, 1);
  EXPECT_THAT(check.out, HasSubstr("integrity check: ok"));
  EXPECT_THAT(check.out, HasSubstr("FAULT user 9 is corrupt"));
  EXPECT_THAT(check.out,
              HasSubstr("FAULT group 3 is corrupt: appended buffer"));
  EXPECT_THAT(check.out, Not(HasSubstr("user 1 ")));
  EXPECT_THAT(check.err, HasSubstr("check found 2 faults"));

  const Result show = Run({"show", "--db", "app.db", "--user", "9"});
  EXPECT_EQ(show.code, 1);
  EXPECT_THAT(show.err, HasSubstr("user 9 is corrupt"));

  const Result list = Run({"list", "--db", "app.db"});
  EXPECT_EQ(list.code, 1);
  EXPECT_THAT(list.out, HasSubstr("corrupt"));
  EXPECT_THAT(list.out, HasSubstr("user   1"));

  // Export leaves the corrupt records out and says so; the sound one is kept.
  const Result exported = Run({"export", "--db", "app.db"});
  EXPECT_EQ(exported.code, 1);
  EXPECT_THAT(exported.out, HasSubstr("\"Fine\""));
  EXPECT_THAT(exported.err, HasSubstr("2 records could not be exported"));

  // A record that does not load is a failure (1), never a missing record
  // (3): set and remove do not replace what they cannot read, get says so.
  const std::vector<std::string> stored = RawRecords(Path("app.db"));
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{
           {"set", "--db", "app.db", "--user", "9", "--property", "X=1"},
           {"remove", "--db", "app.db", "--user", "9", "--property", "X"},
           {"get", "--db", "app.db", "--user", "9", "--property", "X"}}) {
    SCOPED_TRACE(args[0]);
    const Result result = Run(args);
    EXPECT_EQ(result.code, 1);
    EXPECT_THAT(result.err, HasSubstr("user 9 is corrupt"));
    EXPECT_THAT(result.err, Not(HasSubstr("no record")));
  }
  EXPECT_EQ(RawRecords(Path("app.db")), stored);
  // delete takes it out, as it needs not read it.
  EXPECT_THAT(Ok({"delete", "--db", "app.db", "--user", "9"}),
              HasSubstr("deleted user 9"));
}

// Connection texts that are no file path never make a file, and their
// passwords never reach the output.
TEST_F(ToolTest, ConnectionTextsMakeNoFileAndHideTheirPassword) {
  const std::vector<std::string> texts = {
      "host=/nonexistent user=bob password=secret dbname=app",
      "  user = bob password=secret",
      "foo=bar password=secret",
      "mysql://bob:secret@localhost/app",
  };
  for (const std::string& text : texts) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{
             {"list", "--db", text},
             {"check", "--db", text},
             {"show", "--db", text, "--user", "1"},
             {"set", "--db", text, "--user", "1", "--property", "A=1"},
             {"import", "--db", text},
         }) {
      SCOPED_TRACE(args[0] + " --db " + text);
      const Result result = Run(args, "");
      EXPECT_NE(result.code, 0);
      EXPECT_THAT(result.out + result.err, Not(HasSubstr("secret")));
      EXPECT_THAT(result.err, HasSubstr("***"));
      EXPECT_THAT(result.err, Not(HasSubstr("file does not exist")));
    }
  }
  const Result refused = Run({"list", "--db", "foo=bar password=secret"});
  EXPECT_THAT(refused.err, HasSubstr("library: "));
  EXPECT_THAT(refused.err, HasSubstr("'foo' is no connection keyword"));
  EXPECT_THAT(refused.err, HasSubstr("(status 1)"));
  EXPECT_TRUE(Files().empty()) << Files().front();
}

// A record whose stored rows another program damaged: every command still
// reaches the other records, names the damaged one with the library's
// cause, and a delete removes it.
TEST_F(ToolTest, ADamagedRecordIsNamedAndTheOthersStayReachable) {
  Ok({"set", "--db", "app.db", "--user", "1", "--property", "Fine=i4:1"});
  Ok({"set", "--db", "app.db", "--user", "4", "--property", "Lost=i4:2"});
  // A second Data row, which no save writes.
  ASSERT_EQ(QueryRows(Path("app.db"),
                      "INSERT INTO items VALUES('4_User', 'SeftaLib/DBRecord', "
                      "3, 'Data', x'00')"),
            std::vector<std::string>{});
  const char* cause = "has item \"Data\" twice";

  const Result list = Run({"list", "--db", "app.db"});
  EXPECT_EQ(list.code, 1);
  EXPECT_THAT(list.out, HasSubstr("user  1"));
  EXPECT_THAT(list.out, HasSubstr(cause));
  EXPECT_THAT(list.err, HasSubstr("1 of 2 records do not read"));
  EXPECT_THAT(Ok({"show", "--db", "app.db", "--user", "1"}),
              HasSubstr("Fine"));
  const Result show = Run({"show", "--db", "app.db", "--user", "4"});
  EXPECT_EQ(show.code, 1);
  EXPECT_THAT(show.err, HasSubstr("cannot load user 4"));
  EXPECT_THAT(show.err, HasSubstr(cause));
  const Result check = Run({"check", "--db", "app.db"});
  EXPECT_EQ(check.code, 1);
  EXPECT_THAT(check.out, HasSubstr("FAULT user 4 is corrupt"));
  EXPECT_THAT(check.out, HasSubstr(cause));
  const Result exported = Run({"export", "--db", "app.db"});
  EXPECT_EQ(exported.code, 1);
  EXPECT_THAT(exported.out, HasSubstr("\"Fine\""));
  EXPECT_THAT(exported.err, HasSubstr("1 record could not be exported"));
  const Result set =
      Run({"set", "--db", "app.db", "--user", "4", "--property", "X=1"});
  EXPECT_EQ(set.code, 1);
  EXPECT_THAT(set.err, HasSubstr("it is left unchanged"));

  EXPECT_THAT(Ok({"delete", "--db", "app.db", "--user", "4"}),
              HasSubstr("deleted user 4"));
  EXPECT_EQ(Run({"check", "--db", "app.db"}).code, 0);
  EXPECT_THAT(Ok({"list", "--db", "app.db"}), HasSubstr("1 record in"));
}

// A file the library cannot open as a store is a fault, and the library's
// own message says why.
TEST_F(ToolTest, CheckReportsAFileThatIsNoDatabase) {
  std::ofstream(dir_ / "text.db")
      << "this is not a database file, just some text\n";
  const Result check = Run({"check", "--db", "text.db"});
  EXPECT_EQ(check.code, 1);
  EXPECT_THAT(check.out, HasSubstr("FAULT cannot open the database text.db"));
  EXPECT_THAT(check.out, HasSubstr("file is not a database"));
  EXPECT_THAT(check.err, HasSubstr("check found 1 fault in text.db"));
}

// What the library's check finds wrong with the storage itself is a fault;
// the records are still checked.
TEST_F(ToolTest, CheckReportsWhatTheLibraryFindsWrongWithTheStorage) {
  Ok({"set", "--db", "app.db", "--user", "1", "--property", "A=1"});
  // An item row without its object, which no save leaves behind.
  ASSERT_EQ(QueryRows(Path("app.db"),
                      "INSERT INTO items VALUES('gone', 'SeftaLib/DBRecord', "
                      "0, 'Data', x'00')"),
            std::vector<std::string>{});
  const Result check = Run({"check", "--db", "app.db"});
  EXPECT_EQ(check.code, 1);
  EXPECT_THAT(check.out,
              HasSubstr("FAULT storage: 1 item rows belong to no object"));
  EXPECT_THAT(check.out, Not(HasSubstr("integrity check: ok")));
  EXPECT_THAT(check.out, HasSubstr("records: 1 read"));
  EXPECT_THAT(check.err, HasSubstr("check found 1 fault in app.db"));
}

// ---- errors and help ----------------------------------------------------

struct ErrorCase {
  std::vector<std::string> args;
  int code;
  const char* message;  // on standard error
};

TEST_F(ToolTest, ErrorsNameTheCauseAndExitNonZero) {
  Ok({"set", "--db", "app.db", "--user", "1", "--property", "A=1"});
  const std::vector<ErrorCase> cases = {
      {{"show", "--db", "missing.db", "--user", "1"},
       1,
       "no database at missing.db"},
      {{"list", "--db", "missing.db"}, 1, "no database at missing.db"},
      {{"check", "--db", "missing.db"}, 1, "no database at missing.db"},
      {{"delete", "--db", "missing.db", "--user", "1"},
       1,
       "no database at missing.db"},
      {{"export", "--db", "missing.db"}, 1, "no database at missing.db"},
      {{"show", "--db", "app.db", "--user", "abc"}, 2, "bad user id 'abc'"},
      {{"show", "--db", "app.db", "--group", "99999999999999999999"},
       2,
       "out of the range"},
      {{"show", "--db", "app.db", "--user", "1", "--group", "1"},
       2,
       "exactly one of"},
      {{"show", "--db", "app.db"}, 2, "exactly one of"},
      {{"show", "--db", "app.db", "--user", "5"},
       3,
       "sefta: no record for user 5 in app.db\n"},
      {{"show", "--db", "app.db", "--slp-group", "1"},
       3,
       "no record for slp-group 1"},
      {{"delete", "--db", "app.db", "--group", "1"},
       3,
       "no record for group 1 in app.db"},
      {{"get", "--db", "app.db", "--group", "1", "--property", "A"},
       3,
       "no record for group 1 in app.db"},
      {{"remove", "--db", "app.db", "--slp-group", "2", "--property", "A"},
       3,
       "no record for slp-group 2 in app.db"},
      {{"show", "--db", "app.db", "--robot", "1"}, 2, "--robot"},
      {{"frobnicate"}, 2, "frobnicate"},
      {{}, 2, "sefta: a subcommand is required"},
      {{"set", "--db", "app.db", "--user", "1", "--property", "A=i4:x"},
       2,
       "bad value 'i4:x'"},
      {{"set", "--db", "app.db", "--user", "1", "--property", "A=ui1:-1"},
       2,
       "unsigned 8-bit"},
      {{"set", "--db", "app.db", "--user", "1", "--property",
        "A=date:2024-02-30"},
       2,
       "bad value"},
      {{"set", "--db", "app.db", "--user", "1", "--property", "A=cy:1.23456"},
       2,
       "4 decimals"},
      {{"set", "--db", "app.db", "--user", "1", "--property", "NoValue"},
       2,
       "NAME=VALUE"},
      {{"set", "--db", "app.db", "--user", "1", "--resource", "R", "--level",
        "1"},
       2,
       "--workstation"},
      {{"set", "--db", "app.db", "--user", "1"},
       2,
       "--property NAME=VALUE or --resource"},
      {{"set", "--db", "app.db", "--user", "1", "--property", "A=1", "--mode",
        "sideways"},
       2,
       "bad add mode"},
      {{"import", "--db", "app.db", "--in", "missing.jsonl"},
       1,
       "cannot read missing.jsonl"},
      // A server's connection text is shown without its passwords.
      {{"show", "--db",
        "postgresql://bob:s3cret@127.0.0.1:1/app?password=s3cret", "--user",
        "1"},
       1,
       "cannot open the database "
       "postgresql://bob:***@127.0.0.1:1/app?password=***:"},
  };
  for (const ErrorCase& error : cases) {
    std::string line;
    for (const std::string& arg : error.args) line += arg + " ";
    SCOPED_TRACE(line);
    const Result result = Run(error.args);
    EXPECT_EQ(result.code, error.code);
    EXPECT_THAT(result.err, HasSubstr(error.message));
    EXPECT_THAT(result.err, Not(HasSubstr("s3cret")));
  }
  // Nothing was written by the refused commands.
  EXPECT_FALSE(fs::exists(dir_ / "missing.db"));
  EXPECT_THAT(Ok({"list", "--db", "app.db"}), HasSubstr("1 record in"));
}

TEST_F(ToolTest, EverySubcommandHasHelp) {
  for (const char* sub :
       {"demo", "list", "show", "set", "delete", "export", "import", "check"}) {
    SCOPED_TRACE(sub);
    const Result result = Run({sub, "--help"});
    EXPECT_EQ(result.code, 0);
    EXPECT_THAT(result.out, HasSubstr(std::string("Usage: sefta ") + sub));
    EXPECT_THAT(result.out, HasSubstr("Example"));
  }
  EXPECT_THAT(Ok({"--help"}), HasSubstr("Exit codes"));
  EXPECT_FALSE(fs::exists(dir_ / "sefta-demo.db"));
}

// A failure names the library's causes without --verbose; --verbose adds
// every message and trace line as it comes, each a line of its own.
TEST_F(ToolTest, VerboseShowsTheLibraryMessagesOnStandardError) {
  Ok({"set", "--db", "app.db", "--user", "1", "--property", "A=1"});
  const std::vector<std::string> exclusive = {"set",    "--db",   "app.db",
                                              "--user", "1",      "--property",
                                              "A=2",    "--mode", "exclusive"};
  const Result plain = Run(exclusive);
  EXPECT_EQ(plain.code, 1);
  EXPECT_EQ(plain.err,
            "sefta: library: iAddProperties Failed Add Resource (exclusive) "
            "Already Exist\n"
            "sefta: user 1: refused the property 'A' = 2 (VT_BSTR): an object "
            "of that name exists and the add mode is exclusive; nothing was "
            "saved\n");
  for (const char* flag : {"--verbose", "-v"}) {
    std::vector<std::string> verbose = exclusive;
    verbose.push_back(flag);
    const Result result = Run(verbose);
    EXPECT_EQ(result.code, 1);
    EXPECT_THAT(result.err,
                HasSubstr("sefta: library failure [17 9/5]: iAddProperties"));
    EXPECT_THAT(result.err, HasSubstr("sefta: library trace [17 8/10]: "));
    // The causes were shown as they came and are not repeated.
    EXPECT_THAT(result.err, Not(HasSubstr("sefta: library: ")));
    ASSERT_FALSE(result.err.empty());
    EXPECT_EQ(result.err.back(), '\n');
    std::istringstream lines(result.err);
    size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
      EXPECT_EQ(line.rfind("sefta: ", 0), 0u) << line;
      EXPECT_EQ(line.find("sefta: ", 1), std::string::npos) << line;
    }
    EXPECT_GE(count, 3u);
  }
  // A command that succeeds prints its traces on standard error and only its
  // output on standard output.
  const Result shown = Run({"-v", "show", "--db", "app.db", "--user", "1"});
  EXPECT_EQ(shown.code, 0);
  EXPECT_THAT(shown.err, HasSubstr("trace"));
  EXPECT_THAT(shown.out, Not(HasSubstr("trace")));
}

// ---- a database server ----------------------------------------------------

#if SEFTA_HAVE_LIBPQ

// `uri` with a password in its user information. The test server trusts its
// local socket and ignores it, so the commands run as without one, and
// nothing they print may repeat it.
std::string WithPassword(const std::string& uri, const std::string& password) {
  const size_t start = uri.find("://") + 3;
  const size_t at = uri.find('@', start);
  if (at == std::string::npos || uri.find(':', start) < at) return uri;
  return uri.substr(0, at) + ":" + password + uri.substr(at);
}

// A whole store moves from an SQLite file to a database server: `sefta
// export` from the file and `sefta import` into a fresh schema give the same
// records byte for byte, and the commands that read and change records work
// on the server as on the file, without ever showing the password.
TEST_F(ToolTest, ExportFromAFileAndImportIntoAServerMovesTheWholeStore) {
  if (PgTestUri().empty()) GTEST_SKIP() << kPgSkipReason;
  if (Emulator() != nullptr) {
    GTEST_SKIP() << "the command under test runs under " << Emulator()
                 << ": a Windows build, which has no PostgreSQL backend";
  }
  PgSchema schema;
  const std::string secret = "T0p-s3cret";
  const std::string server = WithPassword(schema.uri(), secret);
  ASSERT_NE(server, schema.uri()) << "the test server's URI names its user";

  Ok({"set", "--db", "source.db", "--user", "1", "--property",
      "Theme=bstr:Grüße €", "--category", "Display", "--flags", "0x403"});
  Ok({"set", "--db", "source.db", "--user", "1", "--property",
      "Big=i8:-9223372036854775808"});
  Ok({"set", "--db", "source.db", "--user", "1", "--property", "Ratio=r8:0.1"});
  Ok({"set", "--db", "source.db", "--group", "-7", "--resource", "Desk",
      "--workstation", "WS-1", "--level", "4294967295", "--folder", "/ü"});
  Ok({"set", "--db", "source.db", "--slp-group", "9", "--property",
      "When=date:2024-05-01T12:00:00"});
  // A record with an appended buffer, and an empty collection.
  {
    ImpHandle inner = SeftaImpCreateImpHandle();
    ASSERT_EQ(SeftaAddRes(inner, 5, "Inner", "WS", 1, 0x10), SEFTA_OK);
    void* innerBytes = nullptr;
    uint32_t innerSize = 0;
    ASSERT_EQ(SeftaSerialize(inner, &innerBytes, &innerSize), SEFTA_OK);
    ImpHandle outer = SeftaImpCreateImpHandle();
    ASSERT_EQ(SeftaAppend(outer, innerBytes, innerSize, 0), SEFTA_OK);
    void* outerBytes = nullptr;
    uint32_t outerSize = 0;
    ASSERT_EQ(SeftaSerialize(outer, &outerBytes, &outerSize), SEFTA_OK);
    SaveRaw(Path("source.db"), SEFTA_KIND_GROUP, 12,
            std::string(static_cast<char*>(outerBytes), outerSize));
    SeftaFree(outerBytes, outerSize);
    SeftaImpDeleteImpHandle(outer);
    SeftaImpDeleteImpHandle(inner);
  }
  SaveRaw(Path("source.db"), SEFTA_KIND_USER, 2, std::string(1, '\0'));

  const std::string exported = Ok({"export", "--db", "source.db"});
  const Result imported = Run({"import", "--db", server}, exported);
  ASSERT_EQ(imported.code, 0) << imported.err;
  EXPECT_THAT(imported.out, HasSubstr(":***@"));
  EXPECT_EQ(Ok({"export", "--db", server}), exported);
  EXPECT_EQ(RawRecords(server), RawRecords(Path("source.db")));
  EXPECT_EQ(Ok({"show", "--db", server, "--user", "1", "--json"}),
            Ok({"show", "--db", "source.db", "--user", "1", "--json"}));
  EXPECT_THAT(Ok({"list", "--db", server}), HasSubstr("5 records"));
  EXPECT_THAT(Ok({"check", "--db", server}), HasSubstr("ok"));

  // Changes on the server, and every output without the password.
  std::vector<Result> results = {
      Run({"set", "--db", server, "--user", "1", "--property", "Ratio=r8:0.5"}),
      Run({"delete", "--db", server, "--slp-group", "9"}),
      Run({"show", "--db", server, "--slp-group", "9"}),
      Run({"--verbose", "list", "--db",
           WithPassword(PgSchema().uri(), secret)}),  // no store there
  };
  EXPECT_EQ(results[0].code, 0) << results[0].err;
  EXPECT_EQ(results[1].code, 0) << results[1].err;
  EXPECT_EQ(results[2].code, 3);
  EXPECT_THAT(results[2].err,
              HasSubstr("no record for slp-group 9 in postgresql://"));
  EXPECT_EQ(results[3].code, 1);
  EXPECT_THAT(results[3].err, HasSubstr("holds no store"))
      << "the library's messages say why";
  for (const Result& result : results) {
    EXPECT_THAT(result.out + result.err, Not(HasSubstr(secret)));
  }
  EXPECT_THAT(Ok({"show", "--db", server, "--user", "1"}), HasSubstr("0.5"));
  EXPECT_THAT(Ok({"list", "--db", server}), HasSubstr("4 records"));
}

#endif  // SEFTA_HAVE_LIBPQ

}  // namespace
