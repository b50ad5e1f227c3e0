// The values of items as the repository keeps them: texts up to 29 bytes
// live inside the value, longer ones on the heap; both must read back byte
// for byte, survive moves, and be settable from their own text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "repository/item_value.h"

namespace {

using sefta::repo::ItemList;
using sefta::repo::ItemValue;
using sefta::repo::OwnedVariant;

std::string TextOf(const ItemValue& value) {
  return std::string(value.text(), value.textSize());
}

TEST(ItemValueTest, TextsOfEveryLengthReadBackZeroTerminated) {
  for (size_t length : {size_t{0}, size_t{1}, ItemValue::kShortText,
                        ItemValue::kShortText + 1, size_t{1000}}) {
    SCOPED_TRACE(length);
    std::string text(length, 'x');
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
    ItemValue value;
    value.SetText(text.data(), text.size());
    EXPECT_EQ(value.kind(), ItemValue::Kind::kText);
    EXPECT_EQ(TextOf(value), text);
    EXPECT_EQ(value.text()[length], '\0');

    // A move takes the text along and leaves the source unset.
    ItemValue moved(std::move(value));
    EXPECT_FALSE(value.set());
    EXPECT_EQ(TextOf(moved), text);
    ItemValue assigned;
    assigned.SetInt32(5);
    assigned = std::move(moved);
    EXPECT_EQ(TextOf(assigned), text);
  }
}

TEST(ItemValueTest, ByteRunsKeepTheirZeroBytes) {
  const char bytes[] = {'a', 0, 'b', 0};
  ItemValue value;
  value.SetText(bytes, sizeof bytes);
  ASSERT_EQ(value.textSize(), sizeof bytes);
  EXPECT_EQ(std::memcmp(value.text(), bytes, sizeof bytes), 0);
}

TEST(ItemValueTest, TextCanBeSetFromItsOwnBytes) {
  // Short and long: the new value is built before the old one goes.
  for (size_t length : {size_t{20}, size_t{200}}) {
    SCOPED_TRACE(length);
    std::string text(length, 'q');
    text[0] = 'A';
    ItemValue value;
    value.SetText(text.data(), text.size());
    value.SetText(value.text() + 1, value.textSize() - 1);
    EXPECT_EQ(TextOf(value), text.substr(1));
  }
}

TEST(ItemValueTest, EveryKindReplacesTheOneBefore) {
  ItemValue value;
  value.SetText(std::string(100, 't').c_str(), 100);
  value.SetWide(L"wide", 4);
  EXPECT_EQ(value.kind(), ItemValue::Kind::kWideText);
  EXPECT_EQ(std::wstring(value.wide(), value.wideSize()), L"wide");
  EXPECT_EQ(value.wide()[4], L'\0');

  OwnedVariant text;
  V_VT(&text.value) = VT_BSTR;
  V_BSTR(&text.value) = SysAllocString(L"variant text");
  value.SetVariant(std::move(text));
  EXPECT_EQ(V_VT(&text.value), VT_EMPTY) << "the value took the BSTR over";
  ASSERT_EQ(V_VT(&value.variant()), VT_BSTR);
  EXPECT_EQ(std::wstring(V_BSTR(&value.variant())), L"variant text");

  value.SetInt64(-3);
  EXPECT_EQ(value.i64(), -3);
  value.Clear();
  EXPECT_FALSE(value.set());
}

TEST(ItemValueTest, ListsOfLargeClassesLiveOnTheHeapAndMoveWhole) {
  for (size_t count : {size_t{3}, ItemList::kInlineItems + 3}) {
    SCOPED_TRACE(count);
    ItemList list;
    list.Reset(count);
    ASSERT_EQ(list.size(), count);
    for (size_t i = 0; i < count; ++i) {
      EXPECT_FALSE(list[i].set());
      list[i].SetText(std::string(40, static_cast<char>('a' + i)).c_str(), 40);
    }
    ItemList moved(std::move(list));
    EXPECT_TRUE(list.empty());
    ASSERT_EQ(moved.size(), count);
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ(TextOf(moved[i]), std::string(40, static_cast<char>('a' + i)));
    }
  }
}

}  // namespace
