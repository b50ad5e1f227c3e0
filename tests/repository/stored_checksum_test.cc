// The checksum the stores keep beside each object: its value is part of
// the stored format, so it is pinned here (computed with the reference
// xxHash over the framing that stored_checksum.h describes), and it tells
// apart item lists that differ only in where a boundary lies.
#include "repository/stored_checksum.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using sefta::repo::ChecksumFault;
using sefta::repo::ChecksumOfItems;
using sefta::repo::ItemBytes;
using sefta::repo::ItemsChecksum;

int64_t Of(const std::vector<ItemBytes>& items) {
  return ChecksumOfItems(items.data(), items.size());
}

TEST(StoredChecksumTest, ValuesAreThoseOfTheStoredFormat) {
  const std::string id("\x67\x12\0\0\0\0\0\0", 8);
  EXPECT_EQ(static_cast<uint64_t>(
                Of({{"Id", id}, {"Type", "\x01"}, {"Data", "the data"}})),
            0x88E2E29B782DA81Cu);
  EXPECT_EQ(static_cast<uint64_t>(Of({})), 0xEF46DB3751D8E999u)
      << "an object without items: the hash of no bytes";
  EXPECT_EQ(static_cast<uint64_t>(Of({{"", ""}})), 0xEF6EB604187A17FAu);

  ItemsChecksum added;
  added.Add("Id", id);
  added.Add("Type", "\x01");
  added.Add("Data", "the data");
  EXPECT_EQ(added.value(),
            Of({{"Id", id}, {"Type", "\x01"}, {"Data", "the data"}}));
}

TEST(StoredChecksumTest, ListsThatDifferOnlyInTheirBoundariesDiffer) {
  const std::vector<std::vector<ItemBytes>> lists = {
      {{"Data", "ab"}},
      {{"Data", "a"}, {"b", ""}},
      {{"Dat", "aab"}},
      {{"Data", "ab"}, {"", ""}},
      {{"", ""}, {"Data", "ab"}},
      {{"A", "1"}, {"B", "2"}},
      {{"B", "2"}, {"A", "1"}},
      {{"A", "12"}, {"B", ""}},
  };
  for (size_t i = 0; i < lists.size(); ++i) {
    for (size_t j = i + 1; j < lists.size(); ++j) {
      EXPECT_NE(Of(lists[i]), Of(lists[j])) << i << " and " << j;
    }
  }
}

TEST(StoredChecksumTest, FaultSaysWhatIsWrong) {
  const int64_t stored = 5;
  EXPECT_EQ(ChecksumFault(&stored, 5), "");
  EXPECT_NE(ChecksumFault(&stored, 6).find(
                "do not match the checksum saved with them (stored "
                "0000000000000005, computed 0000000000000006)"),
            std::string::npos);
  EXPECT_NE(ChecksumFault(nullptr, 6).find("carries no checksum"),
            std::string::npos);
}

}  // namespace
