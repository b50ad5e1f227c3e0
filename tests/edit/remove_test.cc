// Removing properties and resource groups: which element leaves, which
// objects are deleted or unloaded, what the caches answer afterwards, and
// that nothing stays alive once an element is out of the collection.
#include "edit/remove.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <utility>

#include "collection/collection.h"
#include "collection/lookup.h"
#include "base/test_hooks.h"
#include "sefta/sefta.h"
#include "support/collection_fixture.h"
#include "support/collection_objects.h"
#include "support/message_capture.h"

namespace {

using sefta::base::testhooks::DeleteCount;
using sefta::base::testhooks::DisarmAll;
using sefta::base::testhooks::FailNth;
using sefta::base::testhooks::LiveObjectCount;
using sefta::base::testhooks::Site;
using sefta::base::testhooks::UnloadCount;
using sefta::collection::ElementAt;
using sefta::collection::iFindObjectIdx;
using sefta::collection::kNoSlot;

constexpr uint32_t kByName = SEFTA_SEARCH_BY_NAME;
constexpr uint32_t kByNameAlt = SEFTA_SEARCH_BY_NAME_ALT;
constexpr uint32_t kById = SEFTA_SEARCH_BY_ID;

class RemoveTest : public CollectionFixture {
 protected:
  SeftaStatus AddRes(const char* name, int64_t id, const char* workstation,
                     uint32_t flags = kByName) {
    return SeftaAddRes(handle_, id, name, workstation, 1, flags);
  }

  // A property as a new element (slot by slot, like the property add).
  SeftaStatus AddProp(const char* name, int64_t id) {
    return AppendPropertyElement(handle_, name, id);
  }

  // A second property joined to the element of `name`.
  void JoinProp(const char* name, int64_t id) {
    uint32_t slot = kNoSlot;
    ASSERT_EQ(iFindObjectIdx(handle_, 0, name, &slot, kByName), SEFTA_OK);
    ASSERT_TRUE(JoinProperty(ElementAt(handle_, slot), name, id));
  }

  // Slot of the element found by name (lower-cased as the property add keys
  // it when `property`) or, with a null name, by id; kNoSlot when none.
  uint32_t SlotOf(const char* name, int64_t id = 0, bool property = false) {
    uint32_t slot = kNoSlot;
    std::string key = name != nullptr ? name : "";
    if (property) {
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    SeftaStatus status = name != nullptr
                             ? iFindObjectIdx(handle_, 0, key.c_str(), &slot, kByName)
                             : iFindObjectIdx(handle_, id, nullptr, &slot, kById);
    return status == SEFTA_OK ? slot : kNoSlot;
  }

  MessageCapture capture_;
};

// Deletions and unloads caused by one call. A removal that finds nothing
// deletes and unloads nothing: it makes no object of its own.
class RepositoryTally {
 public:
  explicit RepositoryTally(ImpHandle handle) {
    Start();
    SeftaRemoveRes(handle, 0, "no such resource", "none", kByName);
    SeftaRemoveProp(handle, 0, "no such property", kByName);
    EXPECT_EQ(Deletes(), 0u);
    EXPECT_EQ(Unloads(), 0u);
    Start();
  }
  void Start() {
    deletes_ = DeleteCount();
    unloads_ = UnloadCount();
  }
  uint64_t Deletes() const { return DeleteCount() - deletes_; }
  uint64_t Unloads() const { return UnloadCount() - unloads_; }

 private:
  uint64_t deletes_ = 0;
  uint64_t unloads_ = 0;
};

// ---- Resources ----------------------------------------------------------

TEST_F(RemoveTest, ResourceArgumentsAreCheckedAsWholeFlagValues) {
  ASSERT_EQ(AddRes("R", 5, "WS"), SEFTA_OK);
  EXPECT_EQ(SeftaRemoveRes(nullptr, 5, "R", "WS", kByName), SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(SeftaRemoveRes(handle_, 5, nullptr, "WS", kByName), SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(SeftaRemoveRes(handle_, 5, nullptr, "WS", kByNameAlt), SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(capture_.Count("SeftaRemoveRes Invalid Parameter"), 3u);
  EXPECT_TRUE(capture_.Has("SeftaRemoveRes Invalid Parameter", 9, 5));
  EXPECT_EQ(Objects(), 1u);

  // A name bit among other bits passes; the missing name matches nothing.
  capture_.Clear();
  EXPECT_EQ(SeftaRemoveRes(handle_, 5, nullptr, "WS", kById | kByName), SEFTA_NOT_FOUND);
  EXPECT_TRUE(capture_.Has("iRemoveResource Failed err: 8", 9, 5));
  // Without search bits no lookup is possible: 2 without a message.
  capture_.Clear();
  EXPECT_EQ(SeftaRemoveRes(handle_, 5, nullptr, "WS", 0), SEFTA_CANNOT);
  EXPECT_FALSE(capture_.HasPrefix("iRemoveResource"));
  EXPECT_EQ(Objects(), 1u);
  // By id the name is not needed.
  EXPECT_EQ(SeftaRemoveRes(handle_, 5, nullptr, "ws", kById), SEFTA_OK);
  EXPECT_EQ(Objects(), 0u);
}

TEST_F(RemoveTest, ResourceMatchRules) {
  struct Case {
    const char* what;
    int64_t id;
    const char* name;
    const char* workstation;
    uint32_t flags;
    SeftaStatus status;
  };
  const Case cases[] = {
      {"name, workstation in other case", 0, "r", "ws-a", kByName, SEFTA_OK},
      {"name, alternative bit", 0, "R", "WS-A", kByNameAlt, SEFTA_OK},
      {"name, other workstation", 0, "R", "WS-X", kByName, SEFTA_NOT_FOUND},
      {"name, no workstation", 0, "R", nullptr, kByName, SEFTA_NOT_FOUND},
      {"id and workstation", 7, nullptr, "WS-A", kById, SEFTA_OK},
      {"id, no workstation", 7, nullptr, nullptr, kById, SEFTA_NOT_FOUND},
      {"name not held", 0, "Q", "WS-A", kByName, SEFTA_NOT_FOUND},
      {"id not held", 8, nullptr, "WS-A", kById, SEFTA_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(AddRes("R", 7, "WS-A"), SEFTA_OK);
    capture_.Clear();
    EXPECT_EQ(SeftaRemoveRes(handle_, c.id, c.name, c.workstation, c.flags), c.status);
    if (c.status == SEFTA_OK) {
      EXPECT_EQ(Objects(), 0u);
    } else {
      EXPECT_TRUE(capture_.Has("iRemoveResource Failed err: 8", 9, 5));
      EXPECT_EQ(Objects(), 1u);
      ASSERT_EQ(SeftaRemoveRes(handle_, 7, "R", "WS-A", kByName), SEFTA_OK);
    }
  }
}

TEST_F(RemoveTest, RemovingTheSameResourceTwiceGivesZeroThenEight) {
  ASSERT_EQ(AddRes("R", 1, "A"), SEFTA_OK);
  ASSERT_EQ(AddRes("S", 2, "A"), SEFTA_OK);
  EXPECT_EQ(SeftaRemoveRes(handle_, 0, "R", "A", kByName), SEFTA_OK);
  EXPECT_EQ(SeftaRemoveRes(handle_, 0, "R", "A", kByName), SEFTA_NOT_FOUND);
  EXPECT_EQ(Objects(), 1u);
  EXPECT_NE(SlotOf("S"), kNoSlot);
}

TEST_F(RemoveTest, RemovingOneMemberTakesTheWholeGroupOutAndDeletesOnlyIt) {
  for (const char* target : {"A", "B"}) {
    SCOPED_TRACE(target);
    ASSERT_EQ(AddRes("G", 1, "A"), SEFTA_OK);
    ASSERT_EQ(AddRes("G", 2, "B", kByName | SEFTA_ADD_APPEND), SEFTA_OK);
    ASSERT_EQ(AddRes("Other", 3, "A"), SEFTA_OK);
    ASSERT_EQ(Objects(), 3u);
    int64_t live = LiveObjectCount();
    RepositoryTally tally(handle_);

    EXPECT_EQ(SeftaRemoveRes(handle_, 0, "G", target, kByName), SEFTA_OK);
    EXPECT_EQ(Objects(), 1u);
    EXPECT_EQ(tally.Deletes(), 1u);  // the matching member
    EXPECT_EQ(tally.Unloads(), 1u);  // the other member, released
    EXPECT_EQ(LiveObjectCount(), live - 2);
    EXPECT_EQ(SlotOf("G"), kNoSlot);
    EXPECT_EQ(SlotOf(nullptr, 1), kNoSlot);
    EXPECT_EQ(SlotOf(nullptr, 2), kNoSlot);
    ASSERT_EQ(SeftaRemoveRes(handle_, 3, "Other", "A", kByName), SEFTA_OK);
  }
}

TEST_F(RemoveTest, EveryMatchingMemberIsDeleted) {
  ASSERT_EQ(AddRes("G", 1, "A"), SEFTA_OK);
  ASSERT_EQ(AddRes("G", 2, "B", kByName | SEFTA_ADD_APPEND), SEFTA_OK);
  ASSERT_EQ(AddRes("G", 3, "a", kByName | SEFTA_ADD_APPEND), SEFTA_OK);
  RepositoryTally tally(handle_);
  EXPECT_EQ(SeftaRemoveRes(handle_, 0, "G", "A", kByName), SEFTA_OK);
  EXPECT_EQ(tally.Deletes(), 2u);
  EXPECT_EQ(tally.Unloads(), 1u);
  EXPECT_EQ(Objects(), 0u);
  EXPECT_EQ(LiveObjectCount(), baseline_);
}

TEST_F(RemoveTest, AfterARemovalByNameTheIdIsFreeForANewElement) {
  ASSERT_EQ(AddRes("R", 42, "A"), SEFTA_OK);
  ASSERT_EQ(AddRes("S", 43, "A"), SEFTA_OK);
  ASSERT_EQ(SeftaRemoveRes(handle_, 0, "R", "A", kByName), SEFTA_OK);
  EXPECT_EQ(SlotOf(nullptr, 42), kNoSlot);
  EXPECT_EQ(AddRes("T", 42, "B", kById | SEFTA_ADD_APPEND), SEFTA_OK);
  EXPECT_EQ(handle_->elements.count(), 2u);
  uint32_t slot = SlotOf(nullptr, 42);
  ASSERT_NE(slot, kNoSlot);
  EXPECT_EQ(ElementAt(handle_, slot)->count, 1u);
  EXPECT_EQ(slot, SlotOf("T"));
}

TEST_F(RemoveTest, CachesStayConsistentAndTheFreedSlotIsReused) {
  // A full first step of 32 slots, so that the next add must take the slot
  // that the removal frees.
  for (int i = 0; i < 32; ++i) {
    std::string name = "R" + std::to_string(i);
    ASSERT_EQ(AddRes(name.c_str(), 100 + i, "A"), SEFTA_OK);
  }
  ASSERT_EQ(SlotOf("R5"), 5u);
  ASSERT_EQ(SeftaRemoveRes(handle_, 0, "R5", "A", kByName), SEFTA_OK);
  EXPECT_EQ(handle_->elements.GetAt(5), nullptr);
  EXPECT_EQ(handle_->nameCache->GetItemsCount(), 31u);
  EXPECT_EQ(handle_->idCache->GetItemsCount(), 31u);

  ASSERT_EQ(AddRes("New", 500, "B"), SEFTA_OK);
  ASSERT_EQ(handle_->optimizer, 1);
  ASSERT_EQ(handle_->mixed, 0);
  EXPECT_EQ(SlotOf("New"), 5u);
  EXPECT_EQ(SlotOf(nullptr, 500), 5u);
  // The removed keys do not lead to the element that now holds the slot.
  EXPECT_EQ(SlotOf("R5"), kNoSlot);
  EXPECT_EQ(SlotOf(nullptr, 105), kNoSlot);
  for (int i = 0; i < 32; ++i) {
    if (i == 5) continue;
    std::string name = "R" + std::to_string(i);
    EXPECT_EQ(SlotOf(name.c_str()), static_cast<uint32_t>(i)) << name;
    EXPECT_EQ(SlotOf(nullptr, 100 + i), static_cast<uint32_t>(i)) << name;
  }
  char* name = nullptr;
  int64_t id = 500;
  EXPECT_EQ(SeftaFindRes(handle_, &name, &id, "b", nullptr, kById), SEFTA_OK);
  EXPECT_STREQ(name, "New");
}

TEST_F(RemoveTest, ResourceRepositoryFailures) {
  ASSERT_EQ(AddRes("G", 1, "A"), SEFTA_OK);
  ASSERT_EQ(AddRes("G", 2, "B", kByName | SEFTA_ADD_APPEND), SEFTA_OK);

  // Reading the first member, before anything changed.
  FailNth(Site::kWrapper, 1, "Take");
  EXPECT_EQ(SeftaRemoveRes(handle_, 0, "G", "A", kByName), SEFTA_REPOSITORY_FAILURE);
  EXPECT_TRUE(capture_.Has("iRemoveResource Failed err: 0", 9, 5));
  EXPECT_EQ(Objects(), 2u);
  EXPECT_NE(SlotOf("G"), kNoSlot);

  // Reading the second member, after the group left its slot: it stays out,
  // its keys are gone and nothing of it stays alive.
  FailNth(Site::kWrapper, 2, "Take");
  EXPECT_EQ(SeftaRemoveRes(handle_, 0, "G", "A", kByName), SEFTA_REPOSITORY_FAILURE);
  EXPECT_EQ(Objects(), 0u);
  EXPECT_EQ(SlotOf("G"), kNoSlot);
  EXPECT_EQ(SlotOf(nullptr, 1), kNoSlot);
  EXPECT_EQ(LiveObjectCount(), baseline_);
}

TEST_F(RemoveTest, FailedDeleteStillReleasesTheMember) {
  ASSERT_EQ(AddRes("G", 1, "A"), SEFTA_OK);
  ASSERT_EQ(AddRes("G", 2, "B", kByName | SEFTA_ADD_APPEND), SEFTA_OK);
  FailNth(Site::kWrapper, 1, "Delete");
  EXPECT_EQ(SeftaRemoveRes(handle_, 0, "G", "A", kByName), SEFTA_REPOSITORY_FAILURE);
  EXPECT_EQ(Objects(), 0u);
  EXPECT_EQ(SlotOf("G"), kNoSlot);
  EXPECT_EQ(LiveObjectCount(), baseline_);
}

// ---- Properties ---------------------------------------------------------

TEST_F(RemoveTest, PropertyArgumentsAreCheckedAsWholeFlagValues) {
  ASSERT_EQ(AddProp("Colour", 7), SEFTA_OK);
  EXPECT_EQ(SeftaRemoveProp(nullptr, 7, "Colour", kByName), SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(SeftaRemoveProp(handle_, 7, nullptr, kByName), SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(SeftaRemoveProp(handle_, 7, nullptr, kByNameAlt), SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(capture_.Count("SeftaRemoveProp Invalid Parameter"), 3u);
  EXPECT_TRUE(capture_.Has("SeftaRemoveProp Invalid Parameter", 9, 5));

  // With the caches off the id lookup finds the property; the name bit
  // with a missing name then matches nothing.
  handle_->optimizer = 0;
  capture_.Clear();
  EXPECT_EQ(SeftaRemoveProp(handle_, 7, nullptr, kById | kByName), SEFTA_CANNOT);
  EXPECT_TRUE(capture_.Has("iRemoveProp Failed removing from vect failed", 9, 5));
  EXPECT_EQ(Objects(), 1u);
}

TEST_F(RemoveTest, PropertyMatchRules) {
  struct Case {
    const char* what;
    int64_t id;
    const char* name;
    uint32_t flags;
    bool optimizer;
    SeftaStatus status;
    const char* message;
  };
  const Case cases[] = {
      {"name in other case", 7, "COLOUR", kByName, true, SEFTA_OK, nullptr},
      {"alternative bit", 7, "colour", kByNameAlt, true, SEFTA_OK, nullptr},
      {"name, wrong id", 8, "Colour", kByName, true, SEFTA_CANNOT,
       "iRemoveProp Failed removing from vect failed"},
      {"name not held", 7, "Shape", kByName, true, SEFTA_CANNOT,
       "iRemoveProp iFindObjectIdx failed"},
      // Properties have no id cache entries.
      {"id, caches in use", 7, nullptr, kById, true, SEFTA_CANNOT,
       "iRemoveProp iFindObjectIdx failed"},
      {"id, caches off", 7, nullptr, kById, false, SEFTA_OK, nullptr},
      {"id and name, caches off", 7, "colour", kById | kByName, false, SEFTA_OK, nullptr},
      {"id and other name, caches off", 7, "Shape", kById | kByName, false, SEFTA_CANNOT,
       "iRemoveProp Failed removing from vect failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImpHandle fresh = SeftaImpCreateImpHandle();
    std::swap(fresh, handle_);
    ASSERT_EQ(AddProp("Colour", 7), SEFTA_OK);
    handle_->optimizer = c.optimizer ? 1 : 0;
    capture_.Clear();
    EXPECT_EQ(SeftaRemoveProp(handle_, c.id, c.name, c.flags), c.status);
    EXPECT_EQ(Objects(), c.status == SEFTA_OK ? 0u : 1u);
    if (c.message != nullptr) {
      EXPECT_TRUE(capture_.Has(c.message, 9, 5));
    }
    if (c.status == SEFTA_OK) {
      EXPECT_EQ(SlotOf("Colour", 0, true), kNoSlot);
    }
    std::swap(fresh, handle_);
    SeftaImpDeleteImpHandle(fresh);
  }
}

TEST_F(RemoveTest, PropertyGroupGoesByItsFirstPropertysId) {
  ASSERT_EQ(AddProp("Colour", 1), SEFTA_OK);
  JoinProp("colour", 2);
  ASSERT_EQ(Objects(), 2u);
  EXPECT_EQ(SeftaRemoveProp(handle_, 2, "Colour", kByName), SEFTA_CANNOT);
  EXPECT_EQ(Objects(), 2u);

  RepositoryTally tally(handle_);
  EXPECT_EQ(SeftaRemoveProp(handle_, 1, "Colour", kByName), SEFTA_OK);
  EXPECT_EQ(Objects(), 0u);
  EXPECT_EQ(tally.Deletes(), 1u);
  EXPECT_EQ(tally.Unloads(), 1u);
  EXPECT_EQ(LiveObjectCount(), baseline_);
  EXPECT_EQ(handle_->nameCache->GetItemsCount(), 0u);
  EXPECT_EQ(SeftaRemoveProp(handle_, 1, "Colour", kByName), SEFTA_CANNOT);
}

// A property removal can take out a resource group: found by its cached id,
// or by its name. Both of the group's keys leave with it, so that neither
// the name nor the id leads to the element that takes the slot next.
TEST_F(RemoveTest, PropertyRemovalOfAResourceGroupTakesBothKeysOut) {
  struct Case {
    const char* what;
    const char* name;
    uint32_t flags;
  };
  const Case cases[] = {{"by id", nullptr, kById},
                        {"by name", "printer", kByName}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImpHandle fresh = SeftaImpCreateImpHandle();
    std::swap(fresh, handle_);
    ASSERT_EQ(AddRes("Printer", 9, "A"), SEFTA_OK);
    EXPECT_EQ(SeftaRemoveProp(handle_, 9, c.name, c.flags), SEFTA_OK);
    EXPECT_EQ(handle_->nameCache->GetItemsCount(), 0u);
    EXPECT_EQ(handle_->idCache->GetItemsCount(), 0u);

    ASSERT_EQ(AddRes("Scanner", 20, "B"), SEFTA_OK);
    ASSERT_EQ(SlotOf("Scanner"), 0u);  // the freed slot, reused
    EXPECT_EQ(AddRes("Printer", 30, "C", kByName | SEFTA_ADD_APPEND), SEFTA_OK);
    EXPECT_EQ(AddRes("Other", 9, "D", kById | SEFTA_ADD_APPEND), SEFTA_OK);
    EXPECT_EQ(handle_->elements.count(), 3u);
    EXPECT_EQ(ElementAt(handle_, 0)->count, 1);
    std::swap(fresh, handle_);
    SeftaImpDeleteImpHandle(fresh);
  }
}

// An element emptied by an append keeps its slot and its keys but holds no
// object to compare: nothing is removed.
TEST_F(RemoveTest, EmptiedElementsAreNotRemoved) {
  ASSERT_EQ(AddRes("R", 1, "A"), SEFTA_OK);
  ASSERT_EQ(AddProp("Colour", 7), SEFTA_OK);
  ImpHandle destination = SeftaImpCreateImpHandle();
  ASSERT_NE(destination, nullptr);
  ASSERT_EQ(SeftaAppendImp(destination, handle_, 0), SEFTA_OK);
  ASSERT_EQ(Objects(), 0u);
  ASSERT_EQ(handle_->elements.count(), 2u);

  capture_.Clear();
  EXPECT_EQ(SeftaRemoveRes(handle_, 1, "R", "A", kByName), SEFTA_NOT_FOUND);
  EXPECT_TRUE(capture_.Has("iRemoveResource Failed err: 8", 9, 5));
  EXPECT_EQ(SeftaRemoveProp(handle_, 7, "Colour", kByName), SEFTA_CANNOT);
  EXPECT_TRUE(capture_.Has("iRemoveProp Failed removing from vect failed", 9, 5));
  EXPECT_EQ(handle_->elements.count(), 2u);
  SeftaImpDeleteImpHandle(destination);
}

TEST_F(RemoveTest, PropertyRemovedWithoutItsCacheKeyGivesEight) {
  // A mixed collection scans and enters no new element in the caches.
  ASSERT_EQ(AddRes("R", 1, "A", kByName | SEFTA_ADD_SEPARATE), SEFTA_OK);
  ASSERT_EQ(AddProp("Colour", 7), SEFTA_OK);
  EXPECT_EQ(SeftaRemoveProp(handle_, 7, "Colour", kByName), SEFTA_NOT_FOUND);
  EXPECT_EQ(Objects(), 1u);
  EXPECT_EQ(LiveObjectCount(), baseline_ + 1);
}

TEST_F(RemoveTest, PropertyRepositoryFailures) {
  ASSERT_EQ(AddProp("Colour", 7), SEFTA_OK);
  FailNth(Site::kWrapper, 1, "Take");  // the element's first property
  EXPECT_EQ(SeftaRemoveProp(handle_, 7, "Colour", kByName), SEFTA_REPOSITORY_FAILURE);
  EXPECT_TRUE(capture_.HasPrefix("iRemoveProp Failed removing from vect failed: "));
  EXPECT_EQ(Objects(), 1u);
  EXPECT_EQ(SeftaRemoveProp(handle_, 7, "Colour", kByName), SEFTA_OK);
}

TEST_F(RemoveTest, NoMemoryForTheLowerCaseNameGivesTwo) {
  // A name of fewer than 256 bytes is its own key: the removal takes no
  // memory for it.
  ASSERT_EQ(AddProp("Colour", 7), SEFTA_OK);
  FailNth(Site::kAlloc, 1);
  EXPECT_EQ(SeftaRemoveProp(handle_, 7, "Colour", kByName), SEFTA_OK);
  EXPECT_EQ(Objects(), 0u);
  DisarmAll();

  // A longer one is copied, which can fail.
  const std::string longName(300, 'L');
  ASSERT_EQ(AddProp(longName.c_str(), 8), SEFTA_OK);
  FailNth(Site::kAlloc, 1, "MemAlloc");
  EXPECT_EQ(SeftaRemoveProp(handle_, 8, longName.c_str(), kByName), SEFTA_CANNOT);
  EXPECT_TRUE(capture_.Has("iRemoveProp MEMORY ALLOCATION FAIL", 9, 5));
  EXPECT_EQ(Objects(), 1u);
  EXPECT_EQ(SeftaRemoveProp(handle_, 8, longName.c_str(), kByName), SEFTA_OK);
  EXPECT_EQ(Objects(), 0u);
}

TEST_F(RemoveTest, RemovalLeavesNothingAlive) {
  ASSERT_EQ(AddRes("G", 1, "A"), SEFTA_OK);
  ASSERT_EQ(AddRes("G", 2, "B", kByName | SEFTA_ADD_APPEND), SEFTA_OK);
  ASSERT_EQ(AddRes("G", 3, "C", kByName | SEFTA_ADD_APPEND), SEFTA_OK);
  ASSERT_EQ(AddProp("Colour", 4), SEFTA_OK);
  JoinProp("colour", 5);
  ASSERT_EQ(SeftaRemoveRes(handle_, 0, "G", "B", kByName), SEFTA_OK);
  ASSERT_EQ(SeftaRemoveProp(handle_, 4, "Colour", kByName), SEFTA_OK);
  EXPECT_EQ(handle_->elements.count(), 0u);
  EXPECT_EQ(LiveObjectCount(), baseline_);
}

}  // namespace
