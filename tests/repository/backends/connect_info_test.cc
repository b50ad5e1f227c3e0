// The masking of passwords in connection texts: URIs, key/value strings and
// messages that repeat parts of them.
#include "repository/backends/connect_info.h"

#include <gtest/gtest.h>

#include "sefta/sefta.h"

#include <string>
#include <vector>

namespace {

using sefta::repo::ConnectInfoSecrets;
using sefta::repo::IsServerUri;
using sefta::repo::MaskConnectInfo;
using sefta::repo::MaskSecretsIn;
using sefta::repo::SecretTexts;

TEST(ConnectInfoTest, MaskConnectInfoHidesEveryPassword) {
  struct Case {
    const char* text;
    const char* masked;
  } cases[] = {
      // URIs: the user information's password.
      {"postgresql://user:secret@host/db", "postgresql://user:***@host/db"},
      {"postgres://user:secret@host:5433/db", "postgres://user:***@host:5433/db"},
      {"postgresql://user:se%40cr%2Fet@host/db", "postgresql://user:***@host/db"},
      {"postgresql://user:se/cr@et@host/db", "postgresql://user:***@host/db"},
      {"postgresql://u:p@h1:5432,h2:5433/db", "postgresql://u:***@h1:5432,h2:5433/db"},
      {"postgresql://user:@host/db", "postgresql://user:@host/db"},
      // Unencoded delimiters in the password: libpq reads "p?w" as the
      // password, and "Secret/9" as host "app", port "Secret" and a path.
      {"postgresql://u:p?w@h/db", "postgresql://u:***@h/db"},
      {"postgresql://u:p?w@h/db?sslmode=disable",
       "postgresql://u:***@h/db?sslmode=disable"},
      {"postgresql://app:Secret/9@host/db", "postgresql://app:***@host/db"},
      {"postgresql://u:pw@h/db?application_name=me@home",
       "postgresql://u:***@h/db?application_name=me@home"},
      {"postgresql://h/db?user=me@home&password=secret",
       "postgresql://h/db?user=me@home&password=***"},
      {"postgresql://user@host/db", "postgresql://user@host/db"},
      // URIs: password parameters of the query, whatever their spelling.
      {"postgresql:///db?host=/tmp/x&password=secret&port=5432",
       "postgresql:///db?host=/tmp/x&password=***&port=5432"},
      {"postgresql://h/db?PassWord=secret", "postgresql://h/db?PassWord=***"},
      {"postgresql://h/db?pass%77ord=secret", "postgresql://h/db?pass%77ord=***"},
      {"postgresql://h/db?sslpassword=keypass&sslmode=require",
       "postgresql://h/db?sslpassword=***&sslmode=require"},
      {"postgresql://u:a@h/db?password=b", "postgresql://u:***@h/db?password=***"},
      {"postgresql://h/db?passwordx=kept", "postgresql://h/db?passwordx=kept"},
      // Key/value strings: bare and quoted values, escapes, spaces.
      {"host=h password=secret dbname=d", "host=h password=*** dbname=d"},
      {"host=h password='my sec\\'ret' dbname=d", "host=h password=*** dbname=d"},
      {"password = secret", "password = ***"},
      {"host=h password=sec\\ ret", "host=h password=***"},
      {"host=h password='unterminated secret", "host=h password=***"},
      {"host=h password secret", "host=h password ***"},
      {"user=password host=h", "user=password host=h"},
      // No password anywhere: unchanged.
      {"/var/lib/app/store.db", "/var/lib/app/store.db"},
      {"C:\\data\\store.db", "C:\\data\\store.db"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaskConnectInfo(c.text), c.masked) << c.text;
  }
}

TEST(ConnectInfoTest, SecretsComeAsWrittenAndDecoded) {
  EXPECT_EQ(ConnectInfoSecrets("postgresql://u:se%40cret@h/db"),
            (std::vector<std::string>{"se%40cret", "se@cret"}));
  EXPECT_EQ(ConnectInfoSecrets("host=h password='a\\'b'"),
            (std::vector<std::string>{"'a\\'b'", "a'b"}));
  EXPECT_TRUE(ConnectInfoSecrets("postgresql://u@h/db").empty());
  EXPECT_TRUE(ConnectInfoSecrets("store.db").empty());
}

TEST(ConnectInfoTest, MaskSecretsInHidesQuotedPartsOfTheText) {
  const std::string uri = "postgresql://app:pa%zzss@db.example/store";
  struct Case {
    std::string message;
    std::string masked;
  } cases[] = {
      {"invalid percent-encoded token: \"pa%zzss\"",
       "invalid percent-encoded token: \"***\""},
      {"cannot open " + uri, "cannot open postgresql://app:***@db.example/store"},
      {"nothing secret here", "nothing secret here"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaskSecretsIn(c.message, uri), c.masked) << c.message;
  }
  EXPECT_EQ(MaskSecretsIn("no login with 'hunter 2' or hunter 2",
                          "host=h password='hunter 2'"),
            "no login with *** or ***");
  EXPECT_EQ(MaskSecretsIn("a message about store.db", "store.db"),
            "a message about store.db")
      << "a file path has no secret";
}

// libpq reads postgresql://app:Secret/9@host/db as host "app" and port
// "Secret", and its error quotes that piece of the password.
TEST(ConnectInfoTest, PiecesOfAPasswordThatLibpqQuotesAreHidden) {
  const std::string uri = "postgresql://app:Secret/9@host/db";
  EXPECT_EQ(MaskSecretsIn("invalid integer value \"Secret\" for connection "
                          "option \"port\"",
                          uri),
            "invalid integer value \"***\" for connection option \"port\"");
  struct Case {
    std::vector<std::string> secrets;
    std::vector<std::string> texts;
  } cases[] = {
      {{"Secret/9"}, {"Secret/9", "Secret"}},
      {{"pass word@host:5432"},
       {"pass word@host:5432", "5432", "host", "pass", "word"}},
      {{"ab:cd"}, {"ab:cd"}},  // pieces of fewer than 4 characters stay
      {{"s3cret", "se@cret"}, {"se@cret", "s3cret", "cret"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SecretTexts(c.secrets), c.texts)
        << testing::PrintToString(c.secrets);
  }
}

// Schemes compare without regard to case (RFC 3986, 3.1).
TEST(ConnectInfoTest, ServerUrisAreTheTwoSchemesInAnyCase) {
  EXPECT_TRUE(IsServerUri("postgresql://h/db"));
  EXPECT_TRUE(IsServerUri("postgres://h/db"));
  EXPECT_TRUE(IsServerUri("POSTGRESQL://h/db"));
  EXPECT_FALSE(IsServerUri("postgresql:/h/db"));
  EXPECT_FALSE(IsServerUri("postgresq://h/db"));
  EXPECT_FALSE(IsServerUri("host=h dbname=d"));
  EXPECT_FALSE(IsServerUri("postgresql.db"));
}

// The password of a URI is hidden whatever its scheme: a scheme in another
// case, and one the library refuses to open but a host may still show.
TEST(ConnectInfoTest, PasswordsOfUrisOfEverySchemeAreHidden) {
  struct Case {
    const char* text;
    const char* masked;
  } cases[] = {
      {"Postgresql://app:secret@db/x?password=secret",
       "Postgresql://app:***@db/x?password=***"},
      {"POSTGRES://app:s%65cret@db/x", "POSTGRES://app:***@db/x"},
      {"mysql://bob:hunter2@h/db", "mysql://bob:***@h/db"},
      {"postgresq://bob:hunter2@h/db", "postgresq://bob:***@h/db"},
      {"C://data/x.db", "C://data/x.db"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaskConnectInfo(c.text), c.masked);
  }
  EXPECT_EQ(MaskSecretsIn("libpq says: secret", "Postgresql://app:secret@db/x"),
            "libpq says: ***");
}

// The exported form for hosts: the size protocol and a cut text that is
// still terminated.
TEST(ConnectInfoTest, ExportedMaskReportsTheSizeItNeeds) {
  const char* uri = "postgresql://app:secret@db/store";
  const std::string masked = "postgresql://app:***@db/store";
  {
    SCOPED_TRACE("a '?' in the password");
    char out[64];
    uint32_t room = sizeof out;
    EXPECT_EQ(SeftaMaskConnectInfo("postgresql://u:p?w@h/db", out, &room),
              SEFTA_OK);
    EXPECT_STREQ(out, "postgresql://u:***@h/db");
  }
  uint32_t size = 0;
  EXPECT_EQ(SeftaMaskConnectInfo(uri, nullptr, &size), SEFTA_CANNOT);
  EXPECT_EQ(size, masked.size() + 1);

  std::string out(size, 'x');
  EXPECT_EQ(SeftaMaskConnectInfo(uri, out.data(), &size), SEFTA_OK);
  EXPECT_STREQ(out.c_str(), masked.c_str());

  char small[8];
  size = sizeof small;
  EXPECT_EQ(SeftaMaskConnectInfo(uri, small, &size), SEFTA_CANNOT);
  EXPECT_STREQ(small, masked.substr(0, 7).c_str());
  EXPECT_EQ(size, masked.size() + 1);

  EXPECT_EQ(SeftaMaskConnectInfo(nullptr, small, &size),
            SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(SeftaMaskConnectInfo(uri, small, nullptr), SEFTA_INVALID_PARAMETER);
  size = 4;
  EXPECT_EQ(SeftaMaskConnectInfo(uri, nullptr, &size), SEFTA_INVALID_PARAMETER);
}

}  // namespace
