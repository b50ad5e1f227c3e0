// ObjectItems and ItemKey: reads of objects taken one at a time give the
// values and the failures of the wrapper's reads by name, whatever the class
// of each object in the run, and what ItemSlots keeps about a class never
// answers for another one.
#include "repository/object_items.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "repository/fixture.h"

namespace {

using sefta::base::testhooks::FailNth;
using sefta::base::testhooks::Site;
using sefta::repo::COBRError;
using sefta::repo::COBRObject;
using sefta::repo::ItemKey;
using sefta::repo::ItemSlot;
using sefta::repo::ItemSlots;
using sefta::repo::ItemType;
using sefta::repo::ObjectItems;

using ObjectItemsTest = RepositoryTest;

const ItemKey kWorkstation{"Workstation"};
const ItemKey kName{"Name"};
const ItemKey kLevel{"Level"};
const ItemKey kId{"Id"};
const ItemKey kValue{"Value"};
const ItemKey kCategory{"Category"};

// What one read gave: the text (or number), or the error's text.
struct Read {
  std::string value;  // "<null>" for an unset text
  size_t length = 0;
  std::string error;
  bool operator==(const Read&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Read& r) {
  return out << "{" << r.value << ", " << r.length << ", " << r.error << "}";
}

template <typename Body>
Read Catching(Body&& body) {
  Read read;
  try {
    body(read);
  } catch (COBRError& e) {
    read.error = e.PrintError();
  }
  return read;
}

std::string Shown(const char* text) { return text != nullptr ? text : "<null>"; }

// One reader walks objects of changing classes: after a property (which
// has no Workstation) or a record (whose items are bytes) it must not
// answer from the class it saw before, and back on a resource it must find
// the items again.
TEST_F(ObjectItemsTest, ReadsAsByNameWhateverTheClassOfEachObject) {
  std::vector<std::unique_ptr<COBRObject>> objects;
  auto resource = [&](const char* workstation) {
    auto r = std::make_unique<TestResource>(project_, nullptr);
    r->Create(nullptr, nullptr);
    r->SetItem("Name", "printer");
    if (workstation != nullptr) r->SetItem("Workstation", workstation);
    objects.push_back(std::move(r));
  };
  resource("ws-a");
  resource(nullptr);
  {
    auto p = std::make_unique<TestProperty>(project_, nullptr);
    p->Create(nullptr, nullptr);
    p->SetItem("Name", "colour");
    objects.push_back(std::move(p));
  }
  resource("Station-Long-Name-0042-and-more-than-thirty");
  {
    auto record = std::make_unique<TestRecord>(project_, nullptr);
    record->Create(nullptr, nullptr);
    objects.push_back(std::move(record));
  }
  resource("");

  // A key made after the classes were read, of a name no class has.
  const ItemKey late{"NothingOfThatName"};
  for (const ItemKey* key : {&kWorkstation, &kName, &late}) {
    SCOPED_TRACE(key->name());
    const ItemSlots<1> slots{ItemSlot{key, ItemType::kText, "GetItemPtr"}};
    ObjectItems<1> items(slots);
    for (size_t i = 0; i < objects.size(); ++i) {
      SCOPED_TRACE(i);
      void* handle = static_cast<void*>(*objects[i]);
      Read expected = Catching([&](Read& r) {
        const char* text = nullptr;
        objects[i]->GetItemPtr(key->name(), text);
        r.value = Shown(text);
        r.length = text != nullptr ? std::strlen(text) : 0;
      });
      Read actual = Catching([&](Read& r) {
        items.Take(handle);
        r.value = Shown(items.Text(0, &r.length));
      });
      EXPECT_EQ(actual, expected);
    }
  }
}

TEST_F(ObjectItemsTest, ValuesAndFailuresMatchTheReadsByName) {
  TestResource resource(project_, nullptr);
  resource.Create(nullptr, nullptr);
  resource.SetItem("Id", int64_t{-7});
  resource.SetItem("Level", int32_t{3});
  TestProperty property(project_, nullptr);
  property.Create(nullptr, nullptr);
  property.SetItem("Id", int64_t{9});
  VARIANT text;
  VariantInit(&text);
  V_VT(&text) = VT_BSTR;
  V_BSTR(&text) = SysAllocString(L"blue");
  property.SetItem("Value", text);
  VariantClear(&text);
  property.SetItem("Category", L"Display");

  // Level read as an i32 and as an i64 (its class gives i32), and Id.
  const ItemSlots<3> slots{ItemSlot{&kLevel, ItemType::kInt32, "GetItem"},
                           ItemSlot{&kLevel, ItemType::kInt64, "GetItem"},
                           ItemSlot{&kId, ItemType::kInt64, "GetItem"}};
  ObjectItems<3> items(slots);
  items.Take(static_cast<void*>(resource));
  EXPECT_EQ(items.Int32(0), 3);
  EXPECT_EQ(items.Int64(2), -7);
  auto errorOf = [](auto&& read) -> std::string {
    try {
      read();
    } catch (COBRError& e) {
      return e.PrintError();
    }
    return "no error";
  };
  int64_t i64 = 0;
  int32_t i32 = 0;
  EXPECT_EQ(errorOf([&] { items.Int64(1); }),
            errorOf([&] { resource.GetItem("Level", i64); }));
  EXPECT_NE(errorOf([&] { items.Int64(1); }), "no error");

  // A property has no Level.
  items.Take(static_cast<void*>(property));
  EXPECT_EQ(items.Int64(2), 9);
  EXPECT_EQ(errorOf([&] { items.Int32(0); }),
            errorOf([&] { property.GetItem("Level", i32); }));

  // The value is the caller's own copy; the category is the object's text.
  const ItemSlots<2> propertySlots{
      ItemSlot{&kValue, ItemType::kVariant, "GetItem"},
      ItemSlot{&kCategory, ItemType::kWideText, "GetItemPtr"}};
  ObjectItems<2> ofProperty(propertySlots);
  ofProperty.Take(static_cast<void*>(property));
  VARIANT copy;
  ofProperty.CopyVariant(0, &copy);
  ASSERT_EQ(V_VT(&copy), VT_BSTR);
  VARIANT held;
  VariantInit(&held);
  property.GetItem("Value", held);
  EXPECT_NE(V_BSTR(&copy), V_BSTR(&held));
  EXPECT_EQ(std::wstring(V_BSTR(&copy)), L"blue");
  VariantClear(&copy);
  VariantClear(&held);
  const wchar_t* category = nullptr;
  property.GetItemPtr("Category", category);
  EXPECT_EQ(ofProperty.Wide(1), category);

  // A wrapper that holds nothing, and a handle whose object is gone.
  COBRObject empty;
  EXPECT_EQ(errorOf([&] { items.Take(nullptr); }),
            errorOf([&] { empty.GetItem("Level", i32); }));
  void* handle = nullptr;
  ASSERT_EQ(OBR_InitObjectHandle(&handle), OBR_OK);
  EXPECT_NE(errorOf([&] { items.Take(handle); }), "no error");
  OBR_FreeObjectHandle(&handle);

  // Take is the fault-injection site, once per object.
  FailNth(Site::kWrapper, 1, "Take");
  EXPECT_NE(errorOf([&] { items.Take(static_cast<void*>(resource)); }),
            "no error");
  items.Take(static_cast<void*>(resource));
  EXPECT_EQ(items.Int32(0), 3);
}

// Two libraries keep the same item names at different places. The slots
// keep what they found by the class's serial number, so objects of both
// read in turn, and a class read again after its project closed, are each
// read at their own places.
TEST_F(ObjectItemsTest, WhatIsKeptNeverAnswersForAnotherClass) {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("sefta_object_items_" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  std::filesystem::path file = dir / "other.classes";
  std::ofstream(file, std::ios::binary)
      << "sefta-classes 1\nlibrary Other\nclass Entry\n"
         "  item Extra text\n  item Level i32\n  item Workstation text\nend\n";

  const ItemSlots<2> slots{ItemSlot{&kWorkstation, ItemType::kText, "GetItemPtr"},
                           ItemSlot{&kLevel, ItemType::kInt32, "GetItem"}};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    void* other = nullptr;
    uint32_t detail = 0;
    ASSERT_EQ(OBR_OpenProject("other", &other, &detail), OBR_OK);
    ASSERT_EQ(OBR_LoadLibrary(other, file.string().c_str(), 1, 0, &detail),
              OBR_OK)
        << OBR_GetLastErrorText();
    ASSERT_EQ(OBR_OpenRepository(other, nullptr, nullptr, 0, 128, nullptr,
                                 &detail),
              OBR_OK);
    {
      static constexpr char kEntryClass[] = "Other/Entry";
      TestObject<kEntryClass> entry(other, nullptr);
      entry.Create(nullptr, nullptr);
      entry.SetItem("Extra", "not this");
      entry.SetItem("Workstation", "entry-ws");
      entry.SetItem("Level", int32_t{12});
      TestResource resource(project_, nullptr);
      resource.Create(nullptr, nullptr);
      resource.SetItem("Workstation", "resource-ws");
      resource.SetItem("Level", int32_t{4});

      for (int i = 0; i < 3; ++i) {
        // A reader of its own each time: only the slots keep anything.
        for (COBRObject* object : {static_cast<COBRObject*>(&entry),
                                   static_cast<COBRObject*>(&resource)}) {
          ObjectItems<2> items(slots);
          items.Take(static_cast<void*>(*object));
          const char* expected = nullptr;
          int32_t level = 0;
          object->GetItemPtr("Workstation", expected);
          object->GetItem("Level", level);
          EXPECT_STREQ(items.Text(0), expected);
          EXPECT_EQ(items.Int32(1), level);
        }
      }
    }
    OBR_CloseProject(&other, &detail);
  }
  std::filesystem::remove_all(dir);
}

// A class whose items sit further back than a lane of the kept word holds
// (five items: lanes of six bits, index 63 and up) is read one index at a
// time, with the same values and failures.
TEST_F(ObjectItemsTest, ItemsFurtherBackThanALaneAreReadAlike) {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("sefta_object_items_wide_" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  std::filesystem::path file = dir / "wide.classes";
  {
    std::ofstream out(file, std::ios::binary);
    out << "sefta-classes 1\nlibrary Wide\nclass Many\n";
    for (int i = 0; i < 69; ++i) out << "  item Filler" << i << " i32\n";
    out << "  item Workstation text\n  item Id i64\nend\n";
  }
  void* wide = nullptr;
  uint32_t detail = 0;
  ASSERT_EQ(OBR_OpenProject("wide", &wide, &detail), OBR_OK);
  ASSERT_EQ(OBR_LoadLibrary(wide, file.string().c_str(), 1, 0, &detail), OBR_OK)
      << OBR_GetLastErrorText();
  ASSERT_EQ(OBR_OpenRepository(wide, nullptr, nullptr, 0, 128, nullptr, &detail),
            OBR_OK);
  {
    static constexpr char kManyClass[] = "Wide/Many";
    TestObject<kManyClass> many(wide, nullptr);
    many.Create(nullptr, nullptr);
    many.SetItem("Workstation", "far-back");
    many.SetItem("Id", int64_t{77});
    const ItemSlots<5> slots{ItemSlot{&kWorkstation, ItemType::kText, "GetItemPtr"},
                             ItemSlot{&kLevel, ItemType::kInt32, "GetItem"},
                             ItemSlot{&kId, ItemType::kInt64, "GetItem"},
                             ItemSlot{&kName, ItemType::kText, "GetItemPtr"},
                             ItemSlot{&kValue, ItemType::kVariant, "GetItem"}};
    for (int round = 0; round < 2; ++round) {
      ObjectItems<5> items(slots);
      items.Take(static_cast<void*>(many));
      EXPECT_STREQ(items.Text(0), "far-back");
      EXPECT_EQ(items.Int64(2), 77);
      std::string error;
      try {
        items.Int32(1);
      } catch (COBRError& e) {
        error = e.PrintError();
      }
      std::string expected;
      try {
        int32_t level = 0;
        many.GetItem("Level", level);
      } catch (COBRError& e) {
        expected = e.PrintError();
      }
      EXPECT_EQ(error, expected);
      EXPECT_FALSE(expected.empty());
    }
  }
  OBR_CloseProject(&wide, &detail);
  std::filesystem::remove_all(dir);
}

}  // namespace
