// iFindObjectIdx and the two object handle exports: cached and scanning
// lookups by name and by id.
#include "collection/lookup.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os/memory.h"
#include "base/test_hooks.h"
#include "sefta/sefta.h"
#include "support/collection_fixture.h"
#include "support/collection_objects.h"
#include "support/message_capture.h"

namespace {

using sefta::base::testhooks::FailNth;
using sefta::base::testhooks::Site;
using sefta::collection::CachesInUse;
using sefta::collection::DeleteKeyString;
using sefta::collection::ElementAt;
using sefta::collection::ElemObj;
using sefta::collection::iFindObjectIdx;
using sefta::collection::iNewElemObj;
using sefta::collection::kElemBuffer;
using sefta::collection::kNoSlot;
using sefta::collection::kSearchById;
using sefta::collection::kSearchByName;
using sefta::collection::kSearchByNameAlt;

// How a collection answers its lookups.
enum class Lookup { kCached, kScanning, kMixed };

const char* Describe(Lookup lookup) {
  switch (lookup) {
    case Lookup::kCached: return "cached";
    case Lookup::kScanning: return "scanning";
    case Lookup::kMixed: return "mixed";
  }
  return "?";
}

// A collection of one property "Colour" (id 7, slot 0), one resource
// "Printer" (id 9, slot 1) and a second property "Shape" (id 11, slot 2)
// that a joined property (id 12) follows in its element.
class LookupTest : public CollectionFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CollectionFixture::SetUp());
    ASSERT_EQ(AppendPropertyElement(handle_, "Colour", 7), SEFTA_OK);
    ASSERT_EQ(AppendResourceElement(handle_, "Printer", 9), SEFTA_OK);
    ASSERT_EQ(AppendPropertyElement(handle_, "Shape", 11), SEFTA_OK);
    ASSERT_TRUE(JoinProperty(ElementAt(handle_, 2), "Shape", 12));
  }

  // Switches the collection to the way of looking up under test. A mixed
  // collection also gets an appended buffer element in slot 5, whose bytes
  // the scan must pass over rather than take for handles.
  void Use(Lookup lookup) {
    if (lookup == Lookup::kScanning) handle_->optimizer = 0;
    if (lookup == Lookup::kMixed) {
      handle_->mixed = 1;
      ElemObj* buffer = iNewElemObj();
      buffer->kind = kElemBuffer;
      // A size whose low and high halves read as capacity 16 and count 1,
      // over bytes that are no handles.
      buffer->size = 0x10010;
      buffer->data = std::malloc(buffer->size);
      std::memset(buffer->data, 0xAB, buffer->size);
      ASSERT_TRUE(handle_->elements.SetAt(buffer, 5));
    }
  }

  SeftaStatus Find(int64_t id, const char* name, uint32_t mask,
                   uint32_t* slot) {
    return iFindObjectIdx(handle_, id, name, slot, mask);
  }
};

TEST_F(LookupTest, CachedLookupFindsResourcesByIdButNeverProperties) {
  uint32_t slot = 0;
  EXPECT_EQ(Find(9, nullptr, kSearchById, &slot), SEFTA_OK);
  EXPECT_EQ(slot, 1u);
  // Only resources enter the id cache, and a cache miss is final.
  EXPECT_EQ(Find(7, nullptr, kSearchById, &slot), SEFTA_NOT_FOUND);
  EXPECT_EQ(Find(11, nullptr, kSearchById, &slot), SEFTA_NOT_FOUND);
}

class ScanningLookupTest : public LookupTest,
                           public ::testing::WithParamInterface<Lookup> {};

TEST_P(ScanningLookupTest, ScanFindsPropertiesAndResourcesById) {
  Use(GetParam());
  MessageCapture capture;
  uint32_t slot = 0;
  EXPECT_EQ(Find(7, nullptr, kSearchById, &slot), SEFTA_OK);
  EXPECT_EQ(slot, 0u);
  EXPECT_EQ(Find(9, nullptr, kSearchById, &slot), SEFTA_OK);
  EXPECT_EQ(slot, 1u);
  // Only the first object of an element is compared.
  EXPECT_EQ(Find(12, nullptr, kSearchById, &slot), SEFTA_NOT_FOUND);
  EXPECT_EQ(slot, kNoSlot);
  EXPECT_EQ(capture.Has("iFindObjectIdx error mixed data ", 9, 5),
            GetParam() == Lookup::kMixed);
}

TEST_P(ScanningLookupTest, RepositoryErrorIsLoggedAndTheScanGoesOn) {
  Use(GetParam());
  uint32_t slot = 0;
  {
    MessageCapture capture;
    FailNth(Site::kWrapper, 1, "GetItem");  // reading slot 0's Id
    EXPECT_EQ(Find(11, nullptr, kSearchById, &slot), SEFTA_OK);
    EXPECT_EQ(slot, 2u);
    EXPECT_TRUE(capture.HasPrefix("iFindObjectIdx OBR Error "));
  }
  {
    MessageCapture capture;
    FailNth(Site::kWrapper, 2, "GetItem");  // slot 1's Id; nothing matches
    EXPECT_EQ(Find(404, nullptr, kSearchById, &slot), SEFTA_REPOSITORY_FAILURE);
    EXPECT_TRUE(capture.HasPrefix("iFindObjectIdx OBR Error "));
  }
  {
    FailNth(Site::kWrapper, 1, "GetItemPtr");  // reading slot 0's Name
    EXPECT_EQ(Find(0, "nothing", kSearchByName, &slot),
              SEFTA_REPOSITORY_FAILURE);
  }
}

TEST_P(ScanningLookupTest, NameCopyWithoutMemoryEndsTheScan) {
  Use(GetParam());
  MessageCapture capture;
  uint32_t slot = 0;
  FailNth(Site::kAlloc, 1);
  EXPECT_EQ(Find(0, "Printer", kSearchByName, &slot), SEFTA_CANNOT);
  EXPECT_TRUE(capture.Has("iFindObjectIdx MEMORY ALLOCATION FAIL", 9, 5));
}

INSTANTIATE_TEST_SUITE_P(WhenTheCachesAreOff, ScanningLookupTest,
                         ::testing::Values(Lookup::kScanning, Lookup::kMixed),
                         [](const auto& info) {
                           return std::string(Describe(info.param));
                         });

class AnyLookupTest : public LookupTest,
                      public ::testing::WithParamInterface<Lookup> {};

TEST_P(AnyLookupTest, NamesMatchWhateverTheLetterCase) {
  Use(GetParam());
  struct Case {
    const char* searched;
    uint32_t mask;
    uint32_t slot;
  };
  const Case cases[] = {
      {"COLOUR", kSearchByName, 0},  {"colour", kSearchByNameAlt, 0},
      {"Colour", kSearchByName, 0},  {"printer", kSearchByName, 1},
      {"PRINTER", kSearchByName, 1}, {"sHAPE", kSearchByNameAlt, 2},
  };
  for (const Case& c : cases) {
    void* object = nullptr;
    EXPECT_EQ(SeftaFindObject(handle_, c.searched, &object, 0), SEFTA_OK)
        << c.searched;
    EXPECT_EQ(object, ElementAt(handle_, c.slot)->objects[0]) << c.searched;
    uint32_t slot = kNoSlot;
    EXPECT_EQ(Find(0, c.searched, c.mask, &slot), SEFTA_OK) << c.searched;
    EXPECT_EQ(slot, c.slot) << c.searched;
  }
  uint32_t slot = 0;
  EXPECT_EQ(Find(0, "Colours", kSearchByName, &slot), SEFTA_NOT_FOUND);
  EXPECT_EQ(Find(0, nullptr, kSearchByName, &slot), SEFTA_NOT_FOUND);
}

TEST_P(AnyLookupTest, MaskWithoutSearchBitsFindsNothingToCompare) {
  Use(GetParam());
  MessageCapture capture;
  uint32_t slot = 0;
  // Bits outside 0x10, 0x20 and 0x40 are no search: the scan meets the
  // first element and gives up.
  EXPECT_EQ(Find(7, "Colour", 0x0F | 0x80 | 0x400, &slot), SEFTA_CANNOT);
  EXPECT_TRUE(capture.Has("iFindObjectIdx No Search Mask", 9, 5));
}

TEST_P(AnyLookupTest, ObjectByIdLogsItsResultWhateverItIs) {
  Use(GetParam());
  MessageCapture capture;
  void* object = nullptr;
  EXPECT_EQ(SeftaFindObjectById(handle_, 9, &object, 0), SEFTA_OK);
  EXPECT_EQ(object, ElementAt(handle_, 1)->objects[0]);
  EXPECT_TRUE(capture.Has("SeftaFindObjectById completed res 0", 9, 10));
  EXPECT_EQ(SeftaFindObjectById(handle_, 404, &object, 0), SEFTA_NOT_FOUND);
  EXPECT_TRUE(capture.Has("SeftaFindObjectById completed res 8", 9, 10));
}

INSTANTIATE_TEST_SUITE_P(EveryWay, AnyLookupTest,
                         ::testing::Values(Lookup::kCached, Lookup::kScanning,
                                           Lookup::kMixed),
                         [](const auto& info) {
                           return std::string(Describe(info.param));
                         });

TEST(LookupEmptyTest, MaskWithoutSearchBitsOnAnEmptyCollectionIsNotFound) {
  ImpHandle handle = SeftaImpCreateImpHandle();
  ASSERT_NE(handle, nullptr);
  MessageCapture capture;
  uint32_t slot = 0;
  EXPECT_EQ(iFindObjectIdx(handle, 1, "x", &slot, 0), SEFTA_NOT_FOUND);
  EXPECT_EQ(slot, kNoSlot);
  EXPECT_FALSE(capture.Has("iFindObjectIdx No Search Mask"));
  SeftaImpDeleteImpHandle(handle);
}

// Caches that the collection claims to use but does not have give no
// answer: the lookup scans, and finds what a scan finds.
TEST_F(LookupTest, MissingCachesMakeTheLookupScan) {
  handle_->nameCache->DeleteAll(nullptr, DeleteKeyString);
  sefta::os::MemDelete(handle_->nameCache);
  handle_->nameCache = nullptr;
  handle_->idCache->DeleteAll(nullptr);
  sefta::os::MemDelete(handle_->idCache);
  handle_->idCache = nullptr;
  ASSERT_TRUE(CachesInUse(handle_));

  uint32_t slot = 0;
  EXPECT_EQ(Find(0, "PRINTER", kSearchByName, &slot), SEFTA_OK);
  EXPECT_EQ(slot, 1u);
  EXPECT_EQ(Find(9, nullptr, kSearchById, &slot), SEFTA_OK);
  EXPECT_EQ(slot, 1u);
  // A property by id: only a scan finds it.
  EXPECT_EQ(Find(11, nullptr, kSearchById, &slot), SEFTA_OK);
  EXPECT_EQ(slot, 2u);
  EXPECT_EQ(Find(0, "nothing", kSearchByName, &slot), SEFTA_NOT_FOUND);
}

// The object exports hand out only a handle that an objects element holds:
// an element emptied by an append, or a cache entry that leads to an
// appended buffer, gives 8 and leaves *object as it was.
TEST_F(LookupTest, ObjectExportsHandOutNoHandleOfAnElementWithoutOne) {
  ImpHandle destination = SeftaImpCreateImpHandle();
  ASSERT_NE(destination, nullptr);
  ASSERT_EQ(SeftaAppendImp(destination, handle_, 0), SEFTA_OK);
  ASSERT_EQ(ElementAt(handle_, 1)->count, 0);  // emptied, cache entries kept

  ElemObj* buffer = iNewElemObj();
  buffer->kind = kElemBuffer;
  buffer->size = 0x10010;  // reads as count 1 to code that ignores the kind
  buffer->data = std::malloc(buffer->size);
  std::memset(buffer->data, 0xAB, buffer->size);
  ASSERT_TRUE(handle_->elements.SetAt(buffer, 5));
  char key[] = "Blob";
  ASSERT_EQ(handle_->nameCache->Insert(key, 5, 1), 0);

  MessageCapture capture;
  void* const untouched = reinterpret_cast<void*>(0x1);
  void* object = untouched;
  EXPECT_EQ(SeftaFindObject(handle_, "Printer", &object, 0), SEFTA_NOT_FOUND);
  EXPECT_EQ(SeftaFindObject(handle_, "Blob", &object, 0), SEFTA_NOT_FOUND);
  EXPECT_EQ(SeftaFindObjectById(handle_, 9, &object, 0), SEFTA_NOT_FOUND);
  EXPECT_TRUE(capture.Has("SeftaFindObjectById completed res 8", 9, 10));
  EXPECT_EQ(object, untouched);
  SeftaImpDeleteImpHandle(destination);
}

TEST_F(LookupTest, ObjectExportsCheckTheirArguments) {
  MessageCapture capture;
  void* object = nullptr;
  EXPECT_EQ(SeftaFindObject(nullptr, "Colour", &object, 0),
            SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(SeftaFindObject(handle_, nullptr, &object, 0),
            SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(capture.Count("SeftaFindObject Invalid Parameter"), 2u);
  EXPECT_EQ(SeftaFindObjectById(nullptr, 9, &object, 0),
            SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(SeftaFindObjectById(handle_, -1, &object, 0),
            SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(capture.Count("SeftaFindObjectById Invalid Parameter"), 2u);
  EXPECT_EQ(object, nullptr);
}

}  // namespace
