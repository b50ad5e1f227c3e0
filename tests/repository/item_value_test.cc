// The values of items as the repository keeps them, laid out by their class:
// texts up to 22 bytes inside their slot, longer ones on the heap; all must
// read back byte for byte, survive moves of the list, and be settable from
// their own text. A property's values must fit the handle's room.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "repository/class_library.h"
#include "repository/fixture.h"
#include "repository/item_value.h"

namespace {

using sefta::repo::ClassDef;
using sefta::repo::ItemList;
using sefta::repo::ItemRef;
using sefta::repo::Library;
using sefta::repo::OwnedVariant;
using sefta::repo::SlotForm;

std::string TextOf(ItemRef value) {
  return std::string(value.text(), value.textSize());
}

// A list of values of one class, released at its end.
class Values {
 public:
  explicit Values(const ClassDef& cls) : cls_(cls) { list_.Reset(cls); }
  ~Values() { list_.Release(cls_); }
  ItemRef operator[](size_t i) { return list_.At(cls_, i); }
  ItemList& list() { return list_; }

 private:
  const ClassDef& cls_;
  ItemList list_;
};

std::unique_ptr<Library> Parse(const std::string& text) {
  std::unique_ptr<Library> lib;
  uint32_t line = 0;
  std::string error;
  EXPECT_EQ(sefta::repo::ParseClassLibrary(text, &lib, &line, &error), OBR_OK)
      << error;
  return lib;
}

// A class of every type (its values take a block of their own).
const char* const kSmall =
    "sefta-classes 1\nlibrary T\nclass Small\n"
    "  item A i32\n  item B i64\n  item C text\n  item D wtext\n"
    "  item E variant\n  item F bytes\nend\n";

// A text and a number: the values fit the room.
const char* const kRoom =
    "sefta-classes 1\nlibrary T\nclass Room\n"
    "  item A i64\n  item B text\nend\n";

// Forty texts: the values take a block of their own.
std::string LargeClass() {
  std::string text = "sefta-classes 1\nlibrary T\nclass Large\n";
  for (int i = 0; i < 40; ++i) text += "  item T" + std::to_string(i) + " text\n";
  return text + "end\n";
}

TEST(ItemValueTest, APropertyFitsTheHandlesRoom) {
  std::unique_ptr<Library> lib;
  uint32_t detail = 0;
  std::string error;
  ASSERT_EQ(sefta::repo::ReadClassLibrary(BuiltClassFile().c_str(), &lib,
                                          &detail, &error),
            OBR_OK)
      << error;
  const ClassDef* property = lib->FindClass("SeftaLib/Property");
  ASSERT_NE(property, nullptr);
  EXPECT_FALSE(property->ownBlock);
  EXPECT_LE(property->valueBytes, sefta::repo::kInlineValueBytes);
  EXPECT_EQ(property->slots[property->FindItem("Name")].form, SlotForm::kText);
  EXPECT_FALSE(property->roomy);
  // Three texts inside do not fit: a resource's and a record's values take
  // a block of their own in a handle of the usual size, and fit a roomy
  // handle's room.
  for (const char* path : {"SeftaLib/Resource", "SeftaLib/DBRecord"}) {
    SCOPED_TRACE(path);
    const ClassDef* cls = lib->FindClass(path);
    ASSERT_NE(cls, nullptr);
    EXPECT_TRUE(cls->ownBlock);
    EXPECT_TRUE(cls->roomy);
    EXPECT_LE(cls->valueBytes, sefta::repo::kRoomyValueBytes);
  }
  // Forty texts fit neither.
  auto large = Parse(LargeClass());
  EXPECT_FALSE(large->classes()[0]->roomy);
}

TEST(ItemValueTest, TextsOfEveryLengthReadBackZeroTerminated) {
  auto room = Parse(kRoom);
  auto large = Parse(LargeClass());
  const ClassDef& roomClass = *room->classes()[0];
  const ClassDef& largeClass = *large->classes()[0];
  ASSERT_FALSE(roomClass.ownBlock);
  ASSERT_TRUE(largeClass.ownBlock);
  struct Case {
    const ClassDef* cls;
    size_t item;
  };
  for (Case c : {Case{&roomClass, 1}, Case{&largeClass, 0},
                 Case{&largeClass, 39}}) {
    for (size_t length : {size_t{0}, size_t{1}, ItemRef::kInlineText,
                          ItemRef::kInlineText + 1, size_t{1000}}) {
      SCOPED_TRACE(c.cls->name + " item " + std::to_string(c.item) +
                   ", length " + std::to_string(length));
      std::string text(length, 'x');
      for (size_t i = 0; i < length; ++i) {
        text[i] = static_cast<char>('a' + i % 26);
      }
      Values values(*c.cls);
      values[c.item].SetText(text.data(), text.size());
      EXPECT_TRUE(values[c.item].set());
      EXPECT_EQ(TextOf(values[c.item]), text);
      EXPECT_EQ(values[c.item].text()[length], '\0');

      // A move of the list takes the text along.
      ItemList moved;
      moved.MoveFrom(values.list());
      values.list().Reset(*c.cls);
      EXPECT_FALSE(values[c.item].set());
      EXPECT_EQ(TextOf(moved.At(*c.cls, c.item)), text);
      moved.Release(*c.cls);
    }
  }
}

TEST(ItemValueTest, ByteRunsKeepTheirZeroBytes) {
  auto lib = Parse(kSmall);
  Values values(*lib->classes()[0]);
  const char bytes[] = {'a', 0, 'b', 0};
  values[5].SetText(bytes, sizeof bytes);
  ASSERT_EQ(values[5].textSize(), sizeof bytes);
  EXPECT_EQ(std::memcmp(values[5].text(), bytes, sizeof bytes), 0);
}

TEST(ItemValueTest, TextCanBeSetFromItsOwnBytes) {
  // Inside and on the heap, and from a long text to a short one (whose
  // bytes go where the pointer to the long one was): the new value is built
  // before the old one goes.
  auto room = Parse(kRoom);
  auto small = Parse(kSmall);
  struct Case {
    const ClassDef* cls;
    size_t item;
  };
  for (Case c : {Case{room->classes()[0].get(), 1},
                 Case{small->classes()[0].get(), 5}}) {
    const ClassDef& cls = *c.cls;
    const size_t item = c.item;
    for (size_t length : {size_t{20}, size_t{200}}) {
      for (size_t keep : {length - 1, size_t{10}}) {
        SCOPED_TRACE("item " + std::to_string(item) + ", " +
                     std::to_string(length) + " to " + std::to_string(keep));
        std::string text(length, 'q');
        text[0] = 'A';
        text[length - 1] = 'Z';
        Values values(cls);
        values[item].SetText(text.data(), text.size());
        values[item].SetText(values[item].text() + length - keep, keep);
        EXPECT_EQ(TextOf(values[item]), text.substr(length - keep));
      }
    }
  }
}

TEST(ItemValueTest, EachItemKeepsItsValueAndReplacesItsOwn) {
  auto lib = Parse(kSmall);
  Values values(*lib->classes()[0]);
  for (size_t i = 0; i < 6; ++i) EXPECT_FALSE(values[i].set()) << i;

  values[0].SetInt32(-7);
  values[1].SetInt64(int64_t{-3} << 40);
  values[2].SetText(std::string(100, 't').c_str(), 100);
  values[3].SetWide(L"wide", 4);
  OwnedVariant text;
  V_VT(&text.value) = VT_BSTR;
  V_BSTR(&text.value) = SysAllocString(L"variant text");
  values[4].SetVariant(std::move(text));
  EXPECT_EQ(V_VT(&text.value), VT_EMPTY) << "the value took the BSTR over";

  EXPECT_EQ(values[0].i32(), -7);
  EXPECT_EQ(values[1].i64(), int64_t{-3} << 40);
  EXPECT_EQ(TextOf(values[2]), std::string(100, 't'));
  EXPECT_EQ(std::wstring(values[3].wide(), values[3].wideSize()), L"wide");
  EXPECT_EQ(values[3].wide()[4], L'\0');
  ASSERT_EQ(values[4].VariantType(), VT_BSTR);
  VARIANT held = values[4].variant();
  EXPECT_EQ(std::wstring(V_BSTR(&held)), L"variant text");
  EXPECT_FALSE(values[5].set());

  // Each replaced by another value of its type; what the old one held is
  // released (the sanitizer build checks that nothing leaks).
  values[2].SetText("short", 5);
  values[3].SetWide(L"", 0);
  VARIANT number;
  VariantInit(&number);
  V_VT(&number) = VT_I4;
  V_I4(&number) = 42;
  values[4].TakeVariant(number);
  EXPECT_EQ(TextOf(values[2]), "short");
  EXPECT_EQ(values[3].wideSize(), 0u);
  EXPECT_EQ(values[3].wide()[0], L'\0');
  EXPECT_EQ(values[4].VariantType(), VT_I4);
  held = values[4].variant();
  EXPECT_EQ(V_I4(&held), 42);
  EXPECT_EQ(values[0].i32(), -7) << "the other items stay as they are";

  values[1].Clear();
  values[2].Clear();
  EXPECT_FALSE(values[1].set());
  EXPECT_FALSE(values[2].set());
  EXPECT_TRUE(values[0].set());
  EXPECT_TRUE(values[3].set());
}

TEST(ItemValueTest, VariantsReadBackAsSetForEverySupportedType) {
  auto lib = Parse(kSmall);
  Values values(*lib->classes()[0]);
  struct Case {
    VARTYPE vt;
    uint64_t bits;
  };
  for (Case c : {Case{VT_EMPTY, 0}, Case{VT_NULL, 0}, Case{VT_I1, 0x81},
                 Case{VT_UI1, 0xFE}, Case{VT_I2, 0x8001}, Case{VT_UI2, 0xFFFE},
                 Case{VT_BOOL, 0xFFFF}, Case{VT_I4, 0x80000001},
                 Case{VT_UI4, 0xFFFFFFFE}, Case{VT_INT, 0x12345678},
                 Case{VT_UINT, 0x87654321}, Case{VT_ERROR, 0x80004005},
                 Case{VT_R4, 0x3FC00000}, Case{VT_I8, 0x8000000000000001},
                 Case{VT_UI8, 0xFFFFFFFFFFFFFFFE},
                 Case{VT_R8, 0x400921FB54442D18}, Case{VT_DATE, 0x40E5F4C000000000},
                 Case{VT_CY, 0x0123456789ABCDEF}}) {
    SCOPED_TRACE(c.vt);
    int payload = sefta::repo::VariantPayloadSize(c.vt);
    ASSERT_GE(payload, 0);
    VARIANT set;
    VariantInit(&set);
    V_VT(&set) = c.vt;
    std::memcpy(&V_UI8(&set), &c.bits, static_cast<size_t>(payload));
    values[4].TakeVariant(set);
    VARIANT back = values[4].variant();
    EXPECT_EQ(V_VT(&back), c.vt);
    EXPECT_EQ(std::memcmp(&V_UI8(&back), &V_UI8(&set),
                          static_cast<size_t>(payload)),
              0);
  }
}

TEST(ItemValueTest, ValuesInTheRoomOrInABlockMoveWhole) {
  auto room = Parse(kRoom);
  auto large = Parse(LargeClass());
  for (const ClassDef* cls : {room->classes()[0].get(),
                              large->classes()[0].get()}) {
    SCOPED_TRACE(cls->name);
    const size_t count = cls->items.size();
    ItemList list;
    list.Reset(*cls);
    for (size_t i = 0; i < count; ++i) {
      EXPECT_FALSE(list.IsSet(*cls, i));
      if (cls->items[i].type != sefta::repo::ItemType::kText) continue;
      list.At(*cls, i).SetText(
          std::string(40, static_cast<char>('a' + i % 26)).c_str(), 40);
    }
    ItemList moved;
    moved.MoveFrom(list);
    for (size_t i = 0; i < count; ++i) {
      if (cls->items[i].type != sefta::repo::ItemType::kText) continue;
      EXPECT_TRUE(moved.IsSet(*cls, i));
      EXPECT_EQ(TextOf(moved.At(*cls, i)),
                std::string(40, static_cast<char>('a' + i % 26)));
    }
    moved.Release(*cls);
  }
}

}  // namespace
