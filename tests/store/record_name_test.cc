// The record name scheme: the names formed for every kind and for the ids
// at the ends of the int64 range, the kinds outside the scheme, and the
// reading back of names, which accepts exactly the names the scheme forms.
#include "store/record_name.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "sefta/sefta.h"

using sefta::store::iSefParseRecordName;
using sefta::store::iSefRecordName;
using sefta::store::kRecordNameSize;

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

std::string NameOf(RecordKind kind, int64_t id) {
  char name[kRecordNameSize];
  iSefRecordName(kind, id, name);
  return name;
}

TEST(RecordNameTest, IdInSignedDecimalAndTheKindsSuffix) {
  struct Case {
    RecordKind kind;
    int64_t id;
    const char* name;
  } cases[] = {
      {SEFTA_KIND_USER, 4711, "4711_User"},
      {SEFTA_KIND_GROUP, -1, "-1_Group"},
      {SEFTA_KIND_SLP_GROUP, 4711, "4711_SLPGroup"},
      {SEFTA_KIND_USER, 0, "0_User"},
      {SEFTA_KIND_GROUP, kMin, "-9223372036854775808_Group"},
      {SEFTA_KIND_SLP_GROUP, kMax, "9223372036854775807_SLPGroup"},
      {3, 4711, ""},
      {255, -5, ""},
  };
  for (const Case& c : cases) {
    char name[kRecordNameSize];
    memset(name, 'x', sizeof name);
    iSefRecordName(c.kind, c.id, name);
    EXPECT_STREQ(name, c.name) << "kind " << int{c.kind} << " id " << c.id;
    for (size_t i = strlen(name); i < sizeof name; ++i) {
      ASSERT_EQ(name[i], '\0') << "the buffer is zero-filled";
    }
  }
}

// Every name the scheme forms reads back as its own kind and id, the ends
// of the id range included.
TEST(RecordNameTest, EveryFormedNameReadsBackAsItsKindAndId) {
  const int64_t ids[] = {kMin, kMin + 1, -4711, -10, -1, 0,
                         1,    9,        10,    4711, kMax - 1, kMax};
  for (RecordKind kind :
       {SEFTA_KIND_GROUP, SEFTA_KIND_USER, SEFTA_KIND_SLP_GROUP}) {
    for (int64_t id : ids) {
      const std::string name = NameOf(kind, id);
      SCOPED_TRACE(name);
      RecordKind parsedKind = 99;
      int64_t parsedId = 12345;
      ASSERT_TRUE(iSefParseRecordName(name, &parsedKind, &parsedId));
      EXPECT_EQ(parsedKind, kind);
      EXPECT_EQ(parsedId, id);
    }
  }
}

// Only the exact spelling of the scheme names a record: every other text,
// however close, is the record of no (kind, id). The empty name, which the
// kinds outside the scheme share, is one of them.
TEST(RecordNameTest, NamesOutsideTheSchemeReadAsNoRecord) {
  using namespace std::string_view_literals;
  const std::string_view names[] = {
      ""sv,
      "_User"sv,
      "4711"sv,
      "4711_"sv,
      "4711_user"sv,
      "4711_USER"sv,
      "4711_Users"sv,
      "4711_Use"sv,
      "4711_SLPgroup"sv,
      "4711__User"sv,
      "4711_User_User"sv,
      "4711_User "sv,
      " 4711_User"sv,
      "47 11_User"sv,
      "x4711_User"sv,
      "4711x_User"sv,
      "0x10_User"sv,
      "+4711_User"sv,
      "0047_User"sv,
      "00_User"sv,
      "-0_User"sv,
      "-_Group"sv,
      "--1_Group"sv,
      "9223372036854775808_User"sv,
      "-9223372036854775809_Group"sv,
      "99999999999999999999999_SLPGroup"sv,
      "47\0_User"sv,
      "4711_User\0"sv,
      "4711\0_User"sv,
  };
  for (std::string_view name : names) {
    SCOPED_TRACE(std::string(name));
    RecordKind kind = 0;
    int64_t id = 0;
    EXPECT_FALSE(iSefParseRecordName(name, &kind, &id));
  }
  for (RecordKind kind : {3, 4, 200, 255}) {
    SCOPED_TRACE(int{kind});
    const std::string name = NameOf(kind, 4711);
    EXPECT_EQ(name, "");
    RecordKind parsedKind = 0;
    int64_t parsedId = 0;
    EXPECT_FALSE(iSefParseRecordName(name, &parsedKind, &parsedId));
  }
}

}  // namespace
