// What a connection text names by its form (connect_text.h): a database
// file, a server by URI or key/value words, or a text the library refuses.
#include "repository/backends/connect_text.h"

#include <gtest/gtest.h>

#if SEFTA_HAVE_LIBPQ
#include <libpq-fe.h>
#endif

#include <string>

namespace {

using sefta::repo::ConnectTextForm;
using sefta::repo::ForLibpq;
using sefta::repo::IsLibpqKeyword;
using sefta::repo::ReadConnectText;
using sefta::repo::WhyNotReadable;

// Checks how a connection text is sorted by its form, and what is then made of it. ReadConnectText
// gives a form and the scheme or word it rests on, WhyNotReadable turns a refused reading into an
// error text, and ForLibpq rewrites a text for libpq. The inputs are plain strings, so the tests
// need no server and no file. FormName spells a form in words, so that a failed comparison prints
// text instead of a number.
const char* FormName(ConnectTextForm form) {
  switch (form) {
    case ConnectTextForm::kFilePath: return "file path";
    case ConnectTextForm::kServerUri: return "server URI";
    case ConnectTextForm::kServerWords: return "server words";
    case ConnectTextForm::kOtherUri: return "other URI";
    case ConnectTextForm::kUnknownWord: return "unknown word";
  }
  return "?";
}

TEST(ConnectTextTest, EachTextReadsAsOneForm) {
  struct Case {
    const char* text;
    ConnectTextForm form;
    // The scheme or first word as it was typed, letter case kept; empty for a file path.
    const char* word;
  } cases[] = {
      {"postgresql://app@db/sefta", ConnectTextForm::kServerUri, "postgresql"},
      {"postgres://h/db", ConnectTextForm::kServerUri, "postgres"},
      {"Postgresql://h/db", ConnectTextForm::kServerUri, "Postgresql"},
      {"POSTGRES:///db?host=/run/pg", ConnectTextForm::kServerUri, "POSTGRES"},
      {"postgresq://h/db", ConnectTextForm::kOtherUri, "postgresq"},
      {"mysql://bob:secret@h/db", ConnectTextForm::kOtherUri, "mysql"},
      {"svn+ssh.x-1://h", ConnectTextForm::kOtherUri, "svn+ssh.x-1"},
      {"file:///data/x.db", ConnectTextForm::kFilePath, ""},
      {"FILE://x.db", ConnectTextForm::kFilePath, ""},
      {"file:x.db?mode=memory", ConnectTextForm::kFilePath, ""},
      {"C://data/x.db", ConnectTextForm::kFilePath, ""},
      {"C:\\data\\x.db", ConnectTextForm::kFilePath, ""},
      {"postgresql:/h/db", ConnectTextForm::kFilePath, ""},
      {"1http://h", ConnectTextForm::kFilePath, ""},
      {"host=127.0.0.1 user=bob password=x dbname=app",
       ConnectTextForm::kServerWords, "host"},
      {"  dbname = app", ConnectTextForm::kServerWords, "dbname"},
      {"service=prod", ConnectTextForm::kServerWords, "service"},
      {"password='a b'", ConnectTextForm::kServerWords, "password"},
      {"Host=h", ConnectTextForm::kUnknownWord, "Host"},
      {"hots=127.0.0.1 dbname=app", ConnectTextForm::kUnknownWord, "hots"},
      {"backup=1.db", ConnectTextForm::kUnknownWord, "backup"},
      {"_x = 1", ConnectTextForm::kUnknownWord, "_x"},
      {"./backup=1.db", ConnectTextForm::kFilePath, ""},
      {"/var/lib/a=b.db", ConnectTextForm::kFilePath, ""},
      {"1=2", ConnectTextForm::kFilePath, ""},
      {"host", ConnectTextForm::kFilePath, ""},
      {"host dbname", ConnectTextForm::kFilePath, ""},
      {"profile.db", ConnectTextForm::kFilePath, ""},
      {"my data.db", ConnectTextForm::kFilePath, ""},
      {":memory:", ConnectTextForm::kFilePath, ""},
      {"", ConnectTextForm::kFilePath, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto reading = ReadConnectText(c.text);
    // Compares the characters; EXPECT_EQ on two char pointers would compare addresses.
    EXPECT_STREQ(FormName(reading.form), FormName(c.form));
    EXPECT_EQ(reading.word, c.word);
  }
}

TEST(ConnectTextTest, LibpqReadsTheSchemeInLowerCase) {
  // Just the scheme changes: user, password, host and database name keep their capitals.
  EXPECT_EQ(ForLibpq("POSTGRESQL://U:P@H/DB"), "postgresql://U:P@H/DB");
  EXPECT_EQ(ForLibpq("Postgres://h"), "postgres://h");
  // Nothing to rewrite here: a scheme already in lower case, key/value words, a file name, and a
  // scheme that is not libpq's.
  for (const char* unchanged :
       {"postgresql://h/Db", "host=H dbname=DB", "Data.db", "MYSQL://h"}) {
    EXPECT_EQ(ForLibpq(unchanged), unchanged);
  }
}

// A refusal names the scheme or the word, never what follows it.
TEST(ConnectTextTest, RefusalsNameTheFormWithoutTheRest) {
  const std::string uri =
      WhyNotReadable(ReadConnectText("mysql://bob:hunter2@h/db"));
  EXPECT_NE(uri.find("scheme 'mysql'"), std::string::npos) << uri;
  EXPECT_NE(uri.find("postgresql://"), std::string::npos) << uri;
  const std::string words =
      WhyNotReadable(ReadConnectText("hots=h password=hunter2"));
  EXPECT_NE(words.find("'hots'"), std::string::npos) << words;
  // The advice works because a leading "./" makes such a text a file path, as "./backup=1.db"
  // shows above.
  EXPECT_NE(words.find("./hots=..."), std::string::npos) << words;
  for (const std::string& why : {uri, words}) {
    EXPECT_EQ(why.find("hunter2"), std::string::npos) << why;
  }
}

#if SEFTA_HAVE_LIBPQ
// Every keyword that the linked libpq knows begins a server's text.
TEST(ConnectTextTest, EveryKeywordOfTheLinkedLibpqIsKnown) {
  // libpq allocates this array, ends it with a null keyword and returns null when memory runs out;
  // PQconninfoFree releases it.
  PQconninfoOption* options = PQconndefaults();
  ASSERT_NE(options, nullptr);
  int keywords = 0;
  for (const PQconninfoOption* option = options; option->keyword != nullptr;
       ++option, ++keywords) {
    // EXPECT, not ASSERT, so that one run lists each unknown keyword and still reaches the free
    // below.
    EXPECT_TRUE(IsLibpqKeyword(option->keyword)) << option->keyword;
    EXPECT_EQ(ReadConnectText(std::string(option->keyword) + "=x").form,
              ConnectTextForm::kServerWords)
        << option->keyword;
  }
  PQconninfoFree(options);
  // Without this floor an empty list would pass, since the loop would have checked nothing.
  EXPECT_GT(keywords, 20);
}
#endif

}  // namespace
