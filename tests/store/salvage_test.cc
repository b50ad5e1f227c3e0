// SeftaSalvageById on both backends: records damaged in the tests (Data cut
// short, a bad byte in the middle, a checksum that no longer matches, items
// that do not decode) give the objects read before the fault and say where
// it lies, and the store is never changed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/test_hooks.h"
#include "sefta/sefta.h"
#include "store/store_fixture.h"

namespace {

using ::testing::HasSubstr;

std::string NameOfUser(int64_t id) { return std::to_string(id) + "_User"; }

uint32_t U32At(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  }
  return value;
}

// The offset of the kind byte of each element of our writer's bytes.
std::vector<size_t> ElementStarts(const std::string& bytes) {
  std::vector<size_t> starts;
  size_t at = 1;
  while (at < bytes.size()) {
    starts.push_back(at++);
    for (uint32_t length = U32At(bytes, at); length != 0;
         length = U32At(bytes, at)) {
      at += 4 + length;
    }
    at += 4;
  }
  return starts;
}

// How a record is damaged.
enum class Harm {
  kNone,
  kCutData,        // saved through the library with its Data cut short
  kBadKindByte,    // saved with a bad element kind in the middle
  kBadChecksum,    // the stored checksum changed behind the library's back
  kCutBehindBack,  // the stored Data cut short behind the library's back
  kUnknownItem,    // an item the class does not have
};

struct Case {
  const char* what;
  Harm harm;
  SeftaStatus status;
  bool whole;        // the Data read to its end
  uint32_t element;  // where it stopped
  uint32_t objects;  // objects kept
  const char* cause;
  const char* fault;  // in what is said of the record; "" loads
};

// The sound record: six elements of one object each (MakeCollection).
const Case kCases[] = {
    {"sound", Harm::kNone, SEFTA_OK, true, 0, 6, "", ""},
    {"data cut short", Harm::kCutData, SEFTA_STREAM_FAILURE, false, 3, 3,
     "goes beyond the end", ""},
    {"bad byte in the middle", Harm::kBadKindByte, SEFTA_STREAM_FAILURE, false,
     3, 3, "unknown kind", ""},
    {"bad checksum", Harm::kBadChecksum, SEFTA_STREAM_FAILURE, true, 0, 6, "",
     "do not match the checksum"},
    {"cut behind the library's back", Harm::kCutBehindBack,
     SEFTA_STREAM_FAILURE, false, 3, 3, "goes beyond the end",
     "do not match the checksum"},
    {"unknown item", Harm::kUnknownItem, SEFTA_STREAM_FAILURE, false, 0, 0,
     "nothing of its Data", "Bogus"},
};

class SalvageTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped()) return;
    db_ = Open();
    ASSERT_NE(db_, nullptr);
    ImpHandle collection = MakeCollection(1);
    sound_ = SerializedBytes(collection);
    SeftaImpDeleteImpHandle(collection);
    starts_ = ElementStarts(sound_);
    ASSERT_EQ(starts_.size(), 6u);
  }

  void Save(int64_t id, const std::string& bytes) {
    ASSERT_EQ(SeftaSaveById(db_, bytes.data(),
                            static_cast<uint32_t>(bytes.size()),
                            SEFTA_KIND_USER, id),
              SEFTA_OK);
  }

  // Element 3 cut in the middle of its object.
  std::string CutInElement3() const {
    return sound_.substr(0, starts_[3] + 1 + 4 + 2);
  }

  void MakeDamaged(Harm harm, int64_t id) {
    const std::string name = NameOfUser(id);
    const std::string where = " WHERE name = '" + name + "'";
    switch (harm) {
      case Harm::kNone:
        Save(id, sound_);
        break;
      case Harm::kCutData:
        Save(id, CutInElement3());
        break;
      case Harm::kBadKindByte: {
        std::string bad = sound_;
        bad[starts_[3]] = 9;
        Save(id, bad);
        break;
      }
      case Harm::kBadChecksum:
        Save(id, sound_);
        EXPECT_EQ(OnStore("UPDATE objects SET checksum = checksum + 1" + where,
                          "UPDATE sefta_objects SET checksum = checksum + 1" +
                              where),
                  std::vector<std::string>{});
        break;
      case Harm::kCutBehindBack:
        Save(id, sound_);
        SetStoredValue(name, "Data", CutInElement3());
        break;
      case Harm::kUnknownItem:
        Save(id, sound_);
        EXPECT_EQ(OnStore("UPDATE items SET item = 'Bogus'" + where +
                              " AND item = 'Type'",
                          "UPDATE sefta_items SET item = 'Bogus'" + where +
                              " AND item = 'Type'"),
                  std::vector<std::string>{});
        break;
    }
  }

  // Every stored item of every case, to see that nothing changes.
  std::vector<std::string> AllStored() {
    std::vector<std::string> all;
    for (size_t i = 0; i < std::size(kCases); ++i) {
      for (const std::string& item : StoredItems(NameOfUser(int64_t(i) + 1))) {
        all.push_back(item);
      }
    }
    all.push_back(CountRows("objects"));
    return all;
  }

  DbHandle db_ = nullptr;
  std::string sound_;
  std::vector<size_t> starts_;
};

INSTANTIATE_STORE_BACKENDS(SalvageTest);

TEST_P(SalvageTest, EachDamageGivesWhatReadBeforeItAndWhere) {
  for (size_t i = 0; i < std::size(kCases); ++i) {
    MakeDamaged(kCases[i].harm, int64_t(i) + 1);
  }
  const std::vector<std::string> before = AllStored();
  // A read-only handle serves: salvage never writes.
  DbHandle readOnly = Open("store.db", SEFTA_OPEN_READONLY);
  ASSERT_NE(readOnly, nullptr);
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.what);
    ImpHandle salvaged = nullptr;
    SeftaReadStop stop{};
    ASSERT_EQ(SeftaSalvageById(readOnly, SEFTA_KIND_USER, int64_t(i) + 1,
                               &salvaged, &stop),
              c.status);
    ASSERT_NE(salvaged, nullptr);
    EXPECT_EQ(stop.whole, c.whole ? 1 : 0);
    EXPECT_EQ(stop.objects, c.objects);
    uint32_t count = 0;
    ASSERT_EQ(SeftaGetNumOfProp(salvaged, &count), SEFTA_OK);
    EXPECT_EQ(count, c.objects);
    if (!c.whole && c.objects > 0) {
      EXPECT_EQ(stop.element, c.element);
      EXPECT_EQ(stop.object, 0u);
      EXPECT_EQ(stop.offset, c.harm == Harm::kBadKindByte
                                 ? starts_[3]
                                 : starts_[3] + 1);
    }
    EXPECT_THAT(std::string(stop.cause), HasSubstr(c.cause));
    if (c.fault[0] == '\0') {
      EXPECT_STREQ(stop.fault, "");
    } else {
      EXPECT_THAT(std::string(stop.fault), HasSubstr(c.fault));
    }
    // What was kept is what a sound load of the same objects gives.
    if (c.objects == 3) {
      char* name = const_cast<char*>("Prop1_1");
      int64_t id = 0;
      EXPECT_EQ(SeftaFindProp(salvaged, &name, &id, nullptr,
                              SEFTA_SEARCH_BY_NAME),
                SEFTA_OK);
      EXPECT_EQ(id, 11);
      name = const_cast<char*>("Res1_1");
      EXPECT_EQ(SeftaFindRes(salvaged, &name, nullptr, "*", nullptr,
                             SEFTA_SEARCH_BY_NAME),
                SEFTA_NOT_FOUND);
    }
    SeftaImpDeleteImpHandle(salvaged);
  }
  EXPECT_EQ(AllStored(), before);
  EXPECT_EQ(StoreCheck(), "ok");
}

TEST_P(SalvageTest, MissingRecordsAndBadArgumentsHandOutNothing) {
  Save(1, sound_);
  const int64_t live = sefta::base::testhooks::LiveObjectCount();
  ImpHandle salvaged = reinterpret_cast<ImpHandle>(this);
  SeftaReadStop stop{};
  EXPECT_EQ(SeftaSalvageById(db_, SEFTA_KIND_GROUP, 1, &salvaged, &stop),
            SEFTA_NOT_FOUND);
  EXPECT_EQ(salvaged, nullptr);
  EXPECT_EQ(SeftaSalvageById(nullptr, SEFTA_KIND_USER, 1, &salvaged, &stop),
            SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(SeftaSalvageById(db_, SEFTA_KIND_USER, 1, nullptr, &stop),
            SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(SeftaSalvageById(db_, SEFTA_KIND_USER, 1, &salvaged, nullptr),
            SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(SeftaSalvageById(db_, 3, 1, &salvaged, &stop),
            SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(salvaged, nullptr);
  ASSERT_EQ(SeftaCloseDb(db_, 0), SEFTA_OK);
  EXPECT_EQ(SeftaSalvageById(db_, SEFTA_KIND_USER, 1, &salvaged, &stop),
            SEFTA_REPOSITORY_FAILURE);
  EXPECT_EQ(salvaged, nullptr);
  EXPECT_EQ(sefta::base::testhooks::LiveObjectCount(), live);
}

}  // namespace
