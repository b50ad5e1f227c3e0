// Records damaged behind the library's back, on both backends: the listing
// names each with its cause and goes on with the others, the loads and the
// check refuse it, and a save replaces it and a delete removes it without
// reading it, so that a host can always reset a user.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/test_hooks.h"
#include "repository/item_value.h"
#include "sefta/sefta.h"
#include "store/check.h"
#include "store/store_fixture.h"
#include "support/lock_probe.h"
#include "support/message_capture.h"

namespace {

using sefta::base::testhooks::LiveObjectCount;
using sefta::store::CheckFindings;
using sefta::store::iSefCheckStore;

// What is done to the stored rows of a record.
enum class Harm {
  kExtraItemRow,   // a second Data row
  kUnknownItem,    // the Type row renamed to an item the class lacks
  kFlippedByte,    // one byte of the Data changed
  kCutShort,       // the Data cut to half its length
  kRenamed,        // the record of another id moved under this name
  kOtherKind,      // the record of a group moved under a user's name
  kNoChecksum,     // the object row's checksum gone
};

struct Damage {
  const char* what;
  Harm harm;
  int64_t id;          // of the damaged user record
  const char* cause;   // in what the library says of it
  bool decodes;        // the repository still decodes it (only the store
                       // refuses it)
};

const Damage kDamages[] = {
    {"extra item row", Harm::kExtraItemRow, 10, "has item \"Data\" twice",
     false},
    {"unknown item", Harm::kUnknownItem, 11,
     "has item \"Bogus\", which class SeftaLib/DBRecord does not define",
     false},
    {"flipped byte", Harm::kFlippedByte, 12,
     "its items do not match the checksum saved with them", false},
    {"cut short", Harm::kCutShort, 13,
     "its items do not match the checksum saved with them", false},
    {"renamed", Harm::kRenamed, 14, "its Id item holds 1014, not the 14 of "
                                    "its name",
     true},
    {"other kind", Harm::kOtherKind, 15,
     "its Type item holds 0, not the 1 of its name", true},
    {"no checksum", Harm::kNoChecksum, 16, "it carries no checksum", false},
};

std::string NameOfUser(int64_t id) { return std::to_string(id) + "_User"; }

// Loads the record of (kind, id) as bytes; "<status N>" when it fails.
std::string LoadBytes(DbHandle db, RecordKind kind, int64_t id) {
  void* buffer = nullptr;
  uint32_t size = 0;
  SeftaStatus status = SeftaLoadById(db, &buffer, &size, kind, id);
  if (status != SEFTA_OK) {
    EXPECT_EQ(buffer, nullptr);
    return "<status " + std::to_string(status) + ">";
  }
  std::string bytes(static_cast<const char*>(buffer), size);
  SeftaFree(buffer, size);
  return bytes;
}

// One line per listed record: "kind:id name size" or "kind:id name: fault".
int CollectEntry(void* context, const SeftaRecordEntry* record) {
  std::string line = std::to_string(record->kind) + ":" +
                     std::to_string(record->id) + " " + record->name;
  line += record->fault != nullptr ? std::string(": ") + record->fault
                                   : " " + std::to_string(record->size);
  static_cast<std::vector<std::string>*>(context)->push_back(line);
  return 0;
}

int CollectPlain(void* context, RecordKind kind, int64_t id, uint32_t size) {
  static_cast<std::vector<std::string>*>(context)->push_back(
      std::to_string(kind) + ":" + std::to_string(id) + " " +
      std::to_string(size));
  return 0;
}

class DamagedRecordsTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped()) return;
    db_ = Open();
    ASSERT_NE(db_, nullptr);
    ImpHandle collection = MakeCollection(1);
    sound_ = SerializedBytes(collection);
    SeftaImpDeleteImpHandle(collection);
  }

  void Save(RecordKind kind, int64_t id, const std::string& bytes) {
    ASSERT_EQ(SeftaSaveById(db_, bytes.data(),
                            static_cast<uint32_t>(bytes.size()), kind, id),
              SEFTA_OK);
  }

  // Moves the stored record `from` under the name `to`, rows and all.
  void Rename(const std::string& from, const std::string& to) {
    for (const char* table : {"objects", "items"}) {
      const std::string set = std::string(" SET name = '") + to +
                              "' WHERE name = '" + from + "'";
      EXPECT_EQ(OnStore(std::string("UPDATE ") + table + set,
                        std::string("UPDATE sefta_") + table + set),
                std::vector<std::string>{});
    }
  }

  // Saves a sound record of user `id` (of another record for the renames)
  // and damages it as `harm` says.
  void MakeDamaged(Harm harm, int64_t id) {
    const std::string name = NameOfUser(id);
    switch (harm) {
      case Harm::kRenamed:
        Save(SEFTA_KIND_USER, 1000 + id, sound_);
        Rename(NameOfUser(1000 + id), name);
        return;
      case Harm::kOtherKind:
        Save(SEFTA_KIND_GROUP, id, sound_);
        Rename(std::to_string(id) + "_Group", name);
        return;
      default:
        break;
    }
    Save(SEFTA_KIND_USER, id, sound_);
    const std::string where = " WHERE name = '" + name + "'";
    switch (harm) {
      case Harm::kExtraItemRow:
        EXPECT_EQ(OnStore("INSERT INTO items VALUES('" + name +
                              "', 'SeftaLib/DBRecord', 3, 'Data', x'00')",
                          "INSERT INTO sefta_items VALUES('" + name +
                              "', 'SeftaLib/DBRecord', 3, 'Data', '\\x00')"),
                  std::vector<std::string>{});
        break;
      case Harm::kUnknownItem:
        EXPECT_EQ(OnStore("UPDATE items SET item = 'Bogus'" + where +
                              " AND item = 'Type'",
                          "UPDATE sefta_items SET item = 'Bogus'" + where +
                              " AND item = 'Type'"),
                  std::vector<std::string>{});
        break;
      case Harm::kFlippedByte: {
        std::string flipped = sound_;
        flipped[flipped.size() / 2] ^= 0x10;
        SetStoredValue(name, "Data", flipped);
        break;
      }
      case Harm::kCutShort:
        SetStoredValue(name, "Data", sound_.substr(0, sound_.size() / 2));
        break;
      case Harm::kNoChecksum:
        EXPECT_EQ(OnStore("UPDATE objects SET checksum = NULL" + where,
                          "UPDATE sefta_objects SET checksum = NULL" + where),
                  std::vector<std::string>{});
        break;
      default:
        break;
    }
  }

  // A store of two sound users (1 and 99) around one damaged record of
  // each kind.
  void MakeStore() {
    Save(SEFTA_KIND_USER, 1, sound_);
    for (const Damage& damage : kDamages) MakeDamaged(damage.harm, damage.id);
    Save(SEFTA_KIND_USER, 99, sound_);
  }

  DbHandle db_ = nullptr;
  std::string sound_;
};

INSTANTIATE_STORE_BACKENDS(DamagedRecordsTest);

// The listing visits every record in its place, the damaged ones with their
// name and cause; the plain listing, which cannot show them, fails but
// names each. The check names each too.
TEST_P(DamagedRecordsTest, ListingNamesEachDamagedRecordAndGoesOn) {
  MakeStore();
  const std::string size = std::to_string(sound_.size());
  std::vector<std::string> listed;
  ASSERT_EQ(SeftaForEachRecordEx(db_, CollectEntry, &listed), SEFTA_OK);
  ASSERT_EQ(listed.size(), std::size(kDamages) + 2);
  EXPECT_EQ(listed.front(), "1:1 1_User " + size);
  EXPECT_EQ(listed.back(), "1:99 99_User " + size);
  for (size_t i = 0; i < std::size(kDamages); ++i) {
    const Damage& damage = kDamages[i];
    SCOPED_TRACE(damage.what);
    const std::string head =
        "1:" + std::to_string(damage.id) + " " + NameOfUser(damage.id) + ": ";
    EXPECT_EQ(listed[i + 1].rfind(head, 0), 0u) << listed[i + 1];
    EXPECT_NE(listed[i + 1].find(damage.cause), std::string::npos)
        << listed[i + 1];
  }

  MessageCapture messages;
  std::vector<std::string> plain;
  EXPECT_EQ(SeftaForEachRecord(db_, CollectPlain, &plain),
            SEFTA_REPOSITORY_FAILURE);
  EXPECT_TRUE(plain.empty());
  for (const Damage& damage : kDamages) {
    EXPECT_TRUE(messages.Has("SeftaForEachRecord the record " +
                             NameOfUser(damage.id) + " does not load"))
        << damage.what;
    EXPECT_TRUE(messages.HasPrefix("SeftaForEachRecord " +
                                   NameOfUser(damage.id) + ": "))
        << damage.what;
  }
  EXPECT_TRUE(GlobalLockIsFree());

  CheckFindings check;
  ASSERT_EQ(iSefCheckStore(db_, &check), SEFTA_OK);
  EXPECT_EQ(check.records, std::size(kDamages) + 2);
  ASSERT_EQ(check.faults.size(), std::size(kDamages));
  for (size_t i = 0; i < std::size(kDamages); ++i) {
    SCOPED_TRACE(kDamages[i].what);
    EXPECT_EQ(check.faults[i].what, SEFTA_FAULT_RECORD);
    EXPECT_EQ(check.faults[i].id, kDamages[i].id);
    EXPECT_NE(check.faults[i].text.find(kDamages[i].cause), std::string::npos)
        << check.faults[i].text;
  }
}

// No load hands out a damaged record, the loads that tell a missing record
// apart included, and each says why; nothing is left behind.
TEST_P(DamagedRecordsTest, LoadsRefuseEveryDamagedRecordAndSayWhy) {
  MakeStore();
  const int64_t live = LiveObjectCount();
  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(damage.what);
    MessageCapture messages;
    EXPECT_EQ(LoadBytes(db_, SEFTA_KIND_USER, damage.id), "<status 6>");
    ImpHandle loaded = nullptr;
    EXPECT_EQ(SeftaLoadImpById(db_, &loaded, SEFTA_KIND_USER, damage.id),
              SEFTA_REPOSITORY_FAILURE);
    EXPECT_EQ(loaded, nullptr);
    // The loads that tell a missing record apart refuse it as a failure,
    // not as a record that is not there.
    void* buffer = &buffer;
    uint32_t size = 1;
    EXPECT_EQ(SeftaTryLoadById(db_, &buffer, &size, SEFTA_KIND_USER, damage.id),
              SEFTA_REPOSITORY_FAILURE);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(SeftaTryLoadImpById(db_, &loaded, SEFTA_KIND_USER, damage.id),
              SEFTA_REPOSITORY_FAILURE);
    EXPECT_EQ(loaded, nullptr);
    if (damage.decodes) {
      for (const char* function : {"SeftaLoadById", "SeftaLoadImpById",
                                   "SeftaTryLoadById", "SeftaTryLoadImpById"}) {
        EXPECT_TRUE(messages.Has(std::string(function) +
                                 " refuses the record " +
                                 NameOfUser(damage.id) + ": " + damage.cause));
      }
    } else {
      for (const char* function : {"SeftaLoadById", "SeftaTryLoadById"}) {
        EXPECT_TRUE(messages.Has(std::string(function) +
                                 " iSefInitAndLoadObjectHnd failed <6>"));
      }
      bool named = false;
      for (const CapturedMessage& message : messages.messages()) {
        named = named || (message.text.rfind(
                              "iSefInitAndLoadObjectHnd OBR Error", 0) == 0 &&
                          message.text.find(damage.cause) != std::string::npos);
      }
      EXPECT_TRUE(named) << "the repository's account names the cause";
    }
    EXPECT_EQ(LiveObjectCount(), live);
    EXPECT_TRUE(GlobalLockIsFree());
  }
  EXPECT_EQ(LoadBytes(db_, SEFTA_KIND_USER, 1), sound_);
  EXPECT_EQ(LoadBytes(db_, SEFTA_KIND_USER, 99), sound_);
}

// A save replaces a damaged record whole and a delete removes it, neither
// reading it first, both with 0; the store is sound afterwards.
TEST_P(DamagedRecordsTest, SavesReplaceAndDeletesRemoveADamagedRecordUnread) {
  ImpHandle replacement = MakeCollection(2);
  const std::string replacementBytes = SerializedBytes(replacement);
  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(damage.what);
    const int64_t saved = damage.id;
    const int64_t deleted = damage.id + 100;
    const int64_t deletedWithCollection = damage.id + 200;
    MakeDamaged(damage.harm, saved);
    MakeDamaged(damage.harm, deleted);
    MakeDamaged(damage.harm, deletedWithCollection);
    const int64_t live = LiveObjectCount();

    MessageCapture messages;
    EXPECT_EQ(SeftaSaveImpById(db_, replacement, SEFTA_KIND_USER, saved),
              SEFTA_OK);
    if (!damage.decodes) {
      EXPECT_TRUE(messages.Has("SeftaSaveById the stored record " +
                                   NameOfUser(saved) +
                                   " does not load; it is replaced whole",
                               9, 10));
    }
    EXPECT_EQ(LoadBytes(db_, SEFTA_KIND_USER, saved), replacementBytes);

    EXPECT_EQ(SeftaDeleteById(db_, nullptr, 0, SEFTA_KIND_USER, deleted, 0),
              SEFTA_OK);
    EXPECT_EQ(LoadBytes(db_, SEFTA_KIND_USER, deleted), "<status 6>");
    ImpHandle collection = MakeCollection(3);
    EXPECT_EQ(SeftaDeleteImpById(db_, &collection, deletedWithCollection,
                                 SEFTA_KIND_USER, 0),
              SEFTA_OK);
    EXPECT_EQ(collection, nullptr);
    EXPECT_EQ(LoadBytes(db_, SEFTA_KIND_USER, deletedWithCollection),
              "<status 6>");
    if (!damage.decodes) {
      EXPECT_TRUE(messages.Has("SeftaDeleteById the stored record " +
                                   NameOfUser(deleted) +
                                   " does not load; it is removed unread",
                               9, 10));
    }
    EXPECT_EQ(LiveObjectCount(), live);
    EXPECT_TRUE(GlobalLockIsFree());
  }
  SeftaImpDeleteImpHandle(replacement);

  std::vector<std::string> listed;
  ASSERT_EQ(SeftaForEachRecordEx(db_, CollectEntry, &listed), SEFTA_OK);
  std::vector<std::string> expected;
  for (const Damage& damage : kDamages) {
    expected.push_back("1:" + std::to_string(damage.id) + " " +
                       NameOfUser(damage.id) + " " +
                       std::to_string(replacementBytes.size()));
  }
  EXPECT_EQ(listed, expected) << "every record the saves left, and no other";
  EXPECT_EQ(StoreCheck(), "ok");
  CheckFindings check;
  ASSERT_EQ(iSefCheckStore(db_, &check), SEFTA_OK);
  EXPECT_TRUE(check.faults.empty());
}

// A Data beyond the repository's limit for one item (256 MiB): the listing
// names it and goes on, and a save replaces it.
TEST_P(DamagedRecordsTest, ADataBeyondTheItemLimitIsListedAndReplaced) {
  Save(SEFTA_KIND_USER, 1, sound_);
  Save(SEFTA_KIND_USER, 2, sound_);
  const std::string size = std::to_string(sefta::repo::kMaxItemBytes + 1);
  const std::string where =
      " WHERE name = '2_User' AND item = 'Data'";
  ASSERT_EQ(OnStore("UPDATE items SET value = zeroblob(" + size + ")" + where,
                    "UPDATE sefta_items SET value = convert_to(repeat('x', " +
                        size + "), 'SQL_ASCII')" + where),
            std::vector<std::string>{});
  std::vector<std::string> listed;
  ASSERT_EQ(SeftaForEachRecordEx(db_, CollectEntry, &listed), SEFTA_OK);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], "1:1 1_User " + std::to_string(sound_.size()));
  EXPECT_NE(listed[1].find("value of " + size + " bytes (the limit is"),
            std::string::npos)
      << listed[1];
  Save(SEFTA_KIND_USER, 2, sound_);
  EXPECT_EQ(LoadBytes(db_, SEFTA_KIND_USER, 2), sound_);
}

}  // namespace
