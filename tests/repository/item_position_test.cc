// Reads through an ItemPosition: the same values and the same failures as
// the reads by name, whatever the class of each object in the run.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "repository/fixture.h"

using sefta::repo::COBRError;
using sefta::repo::COBRObject;
using sefta::repo::ItemPosition;

namespace {

using ItemPositionTest = RepositoryTest;

// What one read gave: the text and length, or the error's text.
struct Read {
  std::string text;  // "<null>" for an unset text
  size_t length = 0;
  std::string error;
};

Read ByPosition(COBRObject& object, ItemPosition& item) {
  Read read;
  try {
    const char* text = nullptr;
    object.GetItemPtr(item, text, read.length);
    read.text = text != nullptr ? text : "<null>";
  } catch (COBRError& e) {
    read.error = e.PrintError();
  }
  return read;
}

Read ByName(COBRObject& object, const char* name) {
  Read read;
  try {
    const char* text = nullptr;
    object.GetItemPtr(name, text);
    read.text = text != nullptr ? text : "<null>";
    read.length = text != nullptr ? std::strlen(text) : 0;
  } catch (COBRError& e) {
    read.error = e.PrintError();
  }
  return read;
}

// One position walks objects of changing classes: after a property (which
// has no Workstation) or a record (whose Name is another type) it must not
// answer from the class it saw before, and back on a resource it must find
// the item again.
TEST_F(ItemPositionTest, ReadsAsByNameWhateverTheClassOfEachObject) {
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
  resource("Station-Long-Name-0042");
  {
    auto record = std::make_unique<TestRecord>(project_, nullptr);
    record->Create(nullptr, nullptr);
    objects.push_back(std::move(record));
  }
  resource("");

  for (const char* name : {"Workstation", "Name", "Nothing"}) {
    SCOPED_TRACE(name);
    ItemPosition item(name);
    COBRObject reader;
    for (size_t i = 0; i < objects.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(reader.Attach(static_cast<void*>(*objects[i]), false), 1);
      Read expected = ByName(reader, name);
      Read actual = ByPosition(reader, item);
      EXPECT_EQ(actual.text, expected.text);
      EXPECT_EQ(actual.length, expected.length);
      EXPECT_EQ(actual.error, expected.error);
    }
    reader.Detach();
  }
}

TEST_F(ItemPositionTest, NumbersAndFailuresMatchTheReadsByName) {
  TestResource resource(project_, nullptr);
  resource.Create(nullptr, nullptr);
  resource.SetItem("Id", int64_t{-7});
  resource.SetItem("Level", int32_t{3});
  TestProperty property(project_, nullptr);
  property.Create(nullptr, nullptr);
  property.SetItem("Id", int64_t{9});

  ItemPosition id("Id");
  ItemPosition level("Level");
  int64_t i64 = 0;
  int32_t i32 = 0;
  resource.GetItem(id, i64);
  EXPECT_EQ(i64, -7);
  resource.GetItem(level, i32);
  EXPECT_EQ(i32, 3);
  property.GetItem(id, i64);
  EXPECT_EQ(i64, 9);

  // A property has no Level; an Id is no i32; an empty wrapper holds no
  // object: the same errors as by name.
  auto errorOf = [](auto&& read) -> std::string {
    try {
      read();
    } catch (COBRError& e) {
      return e.PrintError();
    }
    return "no error";
  };
  EXPECT_EQ(errorOf([&] { property.GetItem(level, i32); }),
            errorOf([&] { property.GetItem("Level", i32); }));
  EXPECT_EQ(errorOf([&] { resource.GetItem(id, i32); }),
            errorOf([&] { resource.GetItem("Id", i32); }));
  COBRObject empty;
  EXPECT_EQ(errorOf([&] { empty.GetItem(id, i64); }),
            errorOf([&] { empty.GetItem("Id", i64); }));
  EXPECT_NE(errorOf([&] { empty.GetItem(id, i64); }), "no error");

  // The reads are the fault-injection sites of their by-name forms.
  sefta::base::testhooks::FailNth(sefta::base::testhooks::Site::kWrapper, 1,
                                  "GetItem");
  EXPECT_NE(errorOf([&] { resource.GetItem(id, i64); }), "no error");
  const char* text = nullptr;
  size_t length = 0;
  sefta::base::testhooks::FailNth(sefta::base::testhooks::Site::kWrapper, 1,
                                  "GetItemPtr");
  ItemPosition name("Name");
  EXPECT_NE(errorOf([&] { resource.GetItemPtr(name, text, length); }),
            "no error");
}

}  // namespace
