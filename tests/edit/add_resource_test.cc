// Adding resources: the add modes (exclusive, override, append, separate,
// beside), the merge through the collection's callback, and the failure
// paths, each checked for what the collection holds afterwards and for
// repository objects left behind.
#include "edit/add_resource.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "collection/collection.h"
#include "collection/lookup.h"
#include "collection/objects.h"
#include "frame/library_state.h"
#include "base/test_hooks.h"
#include "sefta/sefta.h"
#include "support/collection_fixture.h"
#include "support/collection_objects.h"
#include "support/message_capture.h"

namespace {

using sefta::base::testhooks::FailNth;
using sefta::base::testhooks::LiveObjectCount;
using sefta::base::testhooks::Site;
using sefta::collection::ElementAt;
using sefta::collection::ElemObj;
using sefta::collection::iFindObjectIdx;
using sefta::collection::kNoSlot;
using sefta::collection::Resource;
using sefta::frame::seftaProject;

// Search bits. A test joins one of them with an add mode by "|" to form the flags of an add, while
// the lookup takes the bit alone as its mask.
constexpr uint32_t kByName = SEFTA_SEARCH_BY_NAME;
constexpr uint32_t kById = SEFTA_SEARCH_BY_ID;

std::string Text(const char* text) { return text != nullptr ? text : "(null)"; }

// Whatever an add did not store must go with its wrapper: the fixture finds
// any object left behind once the collection is deleted.
class AddResourceTest : public CollectionFixture {
 protected:
  // Takes the name before the id, the reverse of SeftaAddRes, and always works on the fixture's
  // handle. There is no folder argument; tests that need one call SeftaAddResEx directly.
  SeftaStatus Add(const char* name, int64_t id, const char* workstation,
                  uint32_t level, uint32_t flags) {
    return SeftaAddRes(handle_, id, name, workstation, level, flags);
  }

  // The members of the group found by `name` (by `id` when name is null).
  std::vector<ResourceItems> Group(const char* name, int64_t id = 0) {
    // A lookup that ends in any status but SEFTA_OK gives an empty vector, so a missing key and a
    // failed lookup look the same here. The lookup can also report messages of its own, for
    // instance on a mixed collection, which matters to a test that inspects capture_ after calling
    // Group.
    uint32_t slot = kNoSlot;
    uint32_t mask = name != nullptr ? kByName : kById;
    if (iFindObjectIdx(handle_, id, name, &slot, mask) != SEFTA_OK) return {};
    ElemObj* element = ElementAt(handle_, slot);
    std::vector<ResourceItems> entries;
    for (uint16_t i = 0; i < element->count; ++i) {
      // The items are read out at once, so the result keeps showing the group as it was even when
      // the test changes the collection afterwards.
      entries.push_back(ReadResourceItems(element->objects[i]));
    }
    return entries;
  }

  // Messages pile up over the whole test until Clear is called. A test that runs several passes
  // has to clear it, or count across the passes, for a check not to be met by an earlier message.
  MessageCapture capture_;
};

// ---- Arguments and the repository failures of the exported functions ----

TEST_F(AddResourceTest, NullHandleOrNameIsRefusedAndCreatesNothing) {
  EXPECT_EQ(SeftaAddRes(nullptr, 1, "R", "WS", 1, kByName), SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(SeftaAddRes(handle_, 1, nullptr, "WS", 1, kByName), SEFTA_INVALID_PARAMETER);
  // Two, because both refused SeftaAddRes calls have run by now and the Ex variants below have
  // not.
  EXPECT_EQ(capture_.Count("iSeftaAddRes Invalid Parameter"), 2u);
  EXPECT_TRUE(capture_.Has("iSeftaAddRes Invalid Parameter", 9, 5));
  EXPECT_EQ(SeftaAddResEx(handle_, 1, nullptr, "WS", "F", 1, kByName),
            SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(SeftaAddResEx1(handle_, 1, nullptr, "WS", "F", 1, 0, kByName),
            SEFTA_INVALID_PARAMETER);
  EXPECT_TRUE(capture_.Has("iSeftaAddResEx1 Invalid Parameter", 9, 5));
  EXPECT_EQ(Elements(), 0u);
  // An equal object count shows that the refusal leaves no repository object behind; an empty
  // collection alone would not show that.
  EXPECT_EQ(LiveObjectCount(), baseline_);
}

TEST_F(AddResourceTest, StoresEveryItemAndAcceptsMissingTexts) {
  ASSERT_EQ(SeftaAddResEx(handle_, 5, "Printer", "WS01", "C:\\Spool", 3, kByName),
            SEFTA_OK);
  // The short form has no folder, so this one add covers both a null workstation and a folder that
  // was not given; both read back as "(null)" below.
  ASSERT_EQ(SeftaAddRes(handle_, 6, "Scanner", nullptr, 4, kByName), SEFTA_OK);
  ASSERT_EQ(SeftaAddResEx(handle_, 7, "Plotter", "WS02", nullptr, 0xFFFFFFFF, kByName),
            SEFTA_OK);

  std::vector<ResourceItems> printer = Group("Printer");
  ASSERT_EQ(printer.size(), 1u);
  EXPECT_EQ(printer[0].id, 5);
  EXPECT_EQ(printer[0].workstation, "WS01");
  EXPECT_EQ(printer[0].folder, "C:\\Spool");
  EXPECT_EQ(printer[0].level, 3);
  EXPECT_EQ(Group("Scanner").at(0).workstation, "(null)");
  EXPECT_EQ(Group("Scanner").at(0).folder, "(null)");
  // The level is stored as a signed 32-bit item.
  EXPECT_EQ(Group("Plotter").at(0).level, -1);
}

// Each wrapper step that builds the resource is made to fail in turn, through both the short and
// the extended export, since each export reports the error under its own name.
TEST_F(AddResourceTest, RepositoryFailureWhileBuildingGivesSixAndLeavesNothing) {
  for (const char* member : {"Create", "Take"}) {
    SCOPED_TRACE(member);
    // Without this, the second pass could find the message left by the first and pass even if
    // nothing was reported.
    capture_.Clear();
    // Arms a single failure: the first call of the named member from here on fails and later ones
    // work again. That is why it is armed anew before the second export is tried.
    FailNth(Site::kWrapper, 1, member);
    EXPECT_EQ(Add("R", 1, "WS", 1, kByName), SEFTA_REPOSITORY_FAILURE);
    EXPECT_TRUE(capture_.HasPrefix("iSeftaAddRes OBR Error "));
    FailNth(Site::kWrapper, 1, member);
    EXPECT_EQ(SeftaAddResEx1(handle_, 1, "R", "WS", nullptr, 1, 0, kByName),
              SEFTA_REPOSITORY_FAILURE);
    EXPECT_TRUE(capture_.HasPrefix("iSeftaAddResEx1 OBR Error "));
    EXPECT_EQ(Elements(), 0u);
    EXPECT_EQ(LiveObjectCount(), baseline_);
  }
}

// ---- The modes ----------------------------------------------------------

TEST_F(AddResourceTest, FirstResourceOfAKeyIsANewElementInEveryMode) {
  for (uint32_t mode = 0; mode < 16; ++mode) {
    SCOPED_TRACE(mode);
    // Name and id both derive from the mode, for example "R5" with id 105, so no pass meets a key
    // stored by an earlier one and the modes have nothing to act on.
    std::string name = "R" + std::to_string(mode);
    int64_t id = 100 + mode;
    ASSERT_EQ(Add(name.c_str(), id, "WS", 1, kByName | mode), SEFTA_OK);
    EXPECT_EQ(Group(name.c_str()).size(), 1u);
    EXPECT_EQ(Group(nullptr, id).size(), 1u);
  }
  // One element per pass: had any mode joined an existing group, the count would be below 16.
  EXPECT_EQ(Elements(), 16u);
}

// The search bits decide what counts as the same key, so the refusal is tried once by name with a
// new id and once by id with a new name. The stored resource must keep its level 1 both times.
TEST_F(AddResourceTest, ExclusiveRefusesAnExistingKey) {
  ASSERT_EQ(Add("R", 1, "WS", 1, kByName), SEFTA_OK);
  EXPECT_EQ(Add("R", 2, "WS2", 2, kByName | SEFTA_ADD_EXCLUSIVE), SEFTA_EXISTS);
  EXPECT_TRUE(capture_.Has(
      "iAddResource Failed Add Resource (exclusive) Already Exist", 9, 5));
  // By id, a different name is the same key.
  EXPECT_EQ(Add("Other", 1, "WS2", 2, kById | SEFTA_ADD_EXCLUSIVE), SEFTA_EXISTS);
  EXPECT_EQ(Objects(), 1u);
  EXPECT_EQ(Group("R").at(0).level, 1);
}

// The matching member stands second in the group, so the override has to look past "WS-A" to find
// it. The match ignores case, and the incoming resource is not stored: the group stays at two
// members.
TEST_F(AddResourceTest, OverrideGivesTheLevelToTheSameWorkstationInAnyCase) {
  ASSERT_EQ(Add("R", 1, "WS-A", 1, kByName), SEFTA_OK);
  ASSERT_EQ(Add("R", 2, "WS01", 2, kByName | SEFTA_ADD_APPEND), SEFTA_OK);
  EXPECT_EQ(Add("R", 3, "ws01", 9, kByName | SEFTA_ADD_OVERRIDE), SEFTA_OK);

  std::vector<ResourceItems> group = Group("R");
  ASSERT_EQ(group.size(), 2u);
  EXPECT_EQ(group[0].level, 1);
  EXPECT_EQ(group[1].level, 9);
  // Only the level moves over: the member keeps its own id and text.
  EXPECT_EQ(group[1].id, 2);
  EXPECT_EQ(group[1].workstation, "WS01");
}

TEST_F(AddResourceTest, OverrideWithoutAMatchingWorkstationJoinsTheGroup) {
  struct Case {
    const char* existing;
    const char* incoming;
  };
  // Empty and missing workstations match nothing, not even each other.
  const Case cases[] = {{"WS-A", "WS-B"}, {"", ""}, {nullptr, nullptr},
                        {"WS-A", nullptr}, {"", "WS-A"}};
  // The name is built from the id before the two adds advance it, so the five cases use the names
  // R1, R3, R5, R7 and R9 with ids 1 to 10. No case can meet the group of another.
  int64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(Text(c.existing) + " / " + Text(c.incoming));
    std::string name = "R" + std::to_string(id);
    ASSERT_EQ(Add(name.c_str(), id++, c.existing, 1, kByName), SEFTA_OK);
    // Level 7 must show up in a second member; seeing it in the first would mean that the two
    // workstations were taken as equal.
    EXPECT_EQ(Add(name.c_str(), id++, c.incoming, 7, kByName | SEFTA_ADD_OVERRIDE),
              SEFTA_OK);
    std::vector<ResourceItems> group = Group(name.c_str());
    ASSERT_EQ(group.size(), 2u);
    EXPECT_EQ(group[0].level, 1);
    EXPECT_EQ(group[1].level, 7);
  }
}

// The count given to FailNth starts when it is armed, so the reads of the first add do not matter.
// It does depend on the order of reads inside the override: one more read before the comparison
// would move the failure to another place.
TEST_F(AddResourceTest, OverrideRepositoryFailureGivesSixAndChangesNothing) {
  ASSERT_EQ(Add("R", 1, "WS", 1, kByName), SEFTA_OK);
  // GetItemPtr calls of the add: the new resource's Workstation, then the
  // first member's (its Name was set by the export, not read back).
  FailNth(Site::kWrapper, 2, "GetItemPtr");
  EXPECT_EQ(Add("R", 2, "WS", 5, kByName | SEFTA_ADD_OVERRIDE),
            SEFTA_REPOSITORY_FAILURE);
  EXPECT_TRUE(capture_.HasPrefix("iAddResource Override Failed err: "));
  std::vector<ResourceItems> group = Group("R");
  ASSERT_EQ(group.size(), 1u);
  EXPECT_EQ(group[0].level, 1);
}

TEST_F(AddResourceTest, AppendJoinsTheGroupInOrder) {
  ASSERT_EQ(Add("R", 1, "A", 1, kByName), SEFTA_OK);
  // The lower-case name still finds the group "R", so the search by name ignores case.
  ASSERT_EQ(Add("r", 2, "B", 2, kByName | SEFTA_ADD_APPEND), SEFTA_OK);
  ASSERT_EQ(Add("R", 3, "C", 3, kByName | SEFTA_ADD_APPEND), SEFTA_OK);
  EXPECT_EQ(Elements(), 1u);
  std::vector<ResourceItems> group = Group("R");
  ASSERT_EQ(group.size(), 3u);
  EXPECT_EQ(group[0].workstation, "A");
  EXPECT_EQ(group[1].workstation, "B");
  EXPECT_EQ(group[2].workstation, "C");
  // The group is still found by its first resource's id, not the others'.
  EXPECT_EQ(Group(nullptr, 1).size(), 3u);
  EXPECT_TRUE(Group(nullptr, 2).empty());
}

// With the id as key the name plays no part in the search, so "Second" lands in the group of
// "First". It keeps its own name there, but a search for that name finds nothing, because the
// group answers to its first resource.
TEST_F(AddResourceTest, SearchByIdJoinsTheGroupOfAnotherName) {
  ASSERT_EQ(Add("First", 7, "A", 1, kByName), SEFTA_OK);
  ASSERT_EQ(Add("Second", 7, "B", 2, kById | SEFTA_ADD_APPEND), SEFTA_OK);
  std::vector<ResourceItems> group = Group("First");
  ASSERT_EQ(group.size(), 2u);
  EXPECT_EQ(group[1].name, "Second");
  EXPECT_TRUE(Group("Second").empty());
}

// Every member has workstation "A", so the later override with "B" finds no match and must take
// the same growing path as the append.
TEST_F(AddResourceTest, GroupThatCannotGrowRefusesWithFiveAndKeepsItsMembers) {
  ASSERT_EQ(Add("R", 1, "A", 1, kByName), SEFTA_OK);
  // Ids 2 to 4 bring the group to four members, which fill the handle array without needing
  // MemRealloc.
  for (int64_t id = 2; id <= 4; ++id) {
    ASSERT_EQ(Add("R", id, "A", 1, kByName | SEFTA_ADD_APPEND), SEFTA_OK);
  }
  // The fifth handle needs a larger array.
  FailNth(Site::kAlloc, 1, "MemRealloc");
  EXPECT_EQ(Add("R", 5, "B", 1, kByName | SEFTA_ADD_APPEND), SEFTA_STREAM_FAILURE);
  EXPECT_TRUE(capture_.Has("iAppendSefTAElemObj failed realloc"));
  EXPECT_EQ(Group("R").size(), 4u);
  // The override that finds no workstation joins the same way.
  FailNth(Site::kAlloc, 1, "MemRealloc");
  EXPECT_EQ(Add("R", 6, "B", 1, kByName | SEFTA_ADD_OVERRIDE), SEFTA_STREAM_FAILURE);
  EXPECT_EQ(Group("R").size(), 4u);
  // The armed failure is spent, so the same kind of add now succeeds. This shows that the two
  // refusals left the group able to grow.
  EXPECT_EQ(Add("R", 7, "B", 1, kByName | SEFTA_ADD_APPEND), SEFTA_OK);
  EXPECT_EQ(Group("R").size(), 5u);
}

TEST_F(AddResourceTest, FailedHandOverLeavesTheObjectWithItsWrapper) {
  ASSERT_EQ(Add("R", 1, "A", 1, kByName), SEFTA_OK);
  // The group takes the handle, then the wrapper cannot give it up: the
  // group lets it go again, and the wrapper releases the object.
  FailNth(Site::kWrapper, 1, "Detach");
  EXPECT_EQ(Add("R", 2, "B", 2, kByName | SEFTA_ADD_APPEND), SEFTA_REPOSITORY_FAILURE);
  EXPECT_TRUE(capture_.HasPrefix("iSeftaAddRes OBR Error "));
  EXPECT_EQ(Group("R").size(), 1u);
  // The one extra object is the first resource, still held by the group. A higher count would mean
  // that the second object was left behind.
  EXPECT_EQ(LiveObjectCount(), baseline_ + 1);
}

// Here the key is already present and the add still makes a new element instead of joining,
// refusing or merging. Mode 6, for instance, stores "R6" with id 1006 and then again with id 2006.
// Unlike the separate mode, these leave the mixed flag at 0.
TEST_F(AddResourceTest, ModesThatAddBesideMakeASecondElementOfTheName) {
  for (uint32_t mode : {0u, 6u, 8u, 15u}) {
    SCOPED_TRACE(mode);
    std::string name = "R" + std::to_string(mode);
    ASSERT_EQ(Add(name.c_str(), 1000 + mode, "A", 1, kByName), SEFTA_OK);
    uint32_t before = Elements();
    EXPECT_EQ(Add(name.c_str(), 2000 + mode, "B", 2, kByName | mode), SEFTA_OK);
    EXPECT_EQ(Elements(), before + 1);
    EXPECT_EQ(handle_->mixed, 0);
  }
}

TEST_F(AddResourceTest, SeparateModeSkipsTheLookupAndMakesTheCollectionScan) {
  ASSERT_EQ(Add("R", 1, "A", 1, kByName), SEFTA_OK);
  EXPECT_EQ(Add("R", 2, "B", 2, kByName | SEFTA_ADD_SEPARATE), SEFTA_OK);
  EXPECT_EQ(Elements(), 2u);
  EXPECT_EQ(handle_->mixed, 1);
  // Cleared here so that the message checked below can come only from the lookup inside Group.
  capture_.Clear();
  // One and not two: the separate add made an element of its own, and a lookup returns a single
  // element.
  EXPECT_EQ(Group("R").size(), 1u);
  EXPECT_TRUE(capture_.Has("iFindObjectIdx error mixed data ", 9, 5));
  // The scan still finds the element stored while the collection was mixed.
  EXPECT_EQ(Group(nullptr, 2).at(0).workstation, "B");
}

// The flag follows from the mode alone, not from an actual clash of keys. Compare the add without
// search bits, which leaves the flag at 0 while the collection is empty.
TEST_F(AddResourceTest, SeparateModeSetsMixedEvenOnAnEmptyCollection) {
  EXPECT_EQ(Add("R", 1, "A", 1, kByName | SEFTA_ADD_SEPARATE), SEFTA_OK);
  EXPECT_EQ(handle_->mixed, 1);
}

TEST_F(AddResourceTest, NoSearchBitsMakeTheCollectionScanOnceItHoldsObjects) {
  // Nothing to compare with yet: the lookup answers "not found".
  ASSERT_EQ(Add("R", 1, "A", 1, SEFTA_ADD_APPEND), SEFTA_OK);
  EXPECT_EQ(handle_->mixed, 0);
  // Append has no effect as a mode here: without a search bit the lookup has no key to find the
  // group by, so the resource becomes a second element although its name matches.
  EXPECT_EQ(Add("R", 2, "B", 2, SEFTA_ADD_APPEND), SEFTA_OK);
  EXPECT_TRUE(capture_.Has("iFindObjectIdx No Search Mask"));
  EXPECT_EQ(handle_->mixed, 1);
  EXPECT_EQ(Elements(), 2u);
}

// Runs one script of adds through SeftaAddResEx and then through SeftaAddResEx1 with several
// reserved values, and compares the whole outcome, so a difference in any status, the element
// count, the mixed flag or the stored levels shows up.
TEST_F(AddResourceTest, Ex1GivesTheSameResultsForAnyReserved) {
  struct Step {
    const char* name;
    int64_t id;
    const char* workstation;
    uint32_t level;
    uint32_t flags;
  };
  const Step script[] = {
      {"R", 1, "A", 1, kByName | SEFTA_ADD_EXCLUSIVE},
      {"R", 2, "B", 2, kByName | SEFTA_ADD_EXCLUSIVE},
      {"R", 3, "B", 3, kByName | SEFTA_ADD_APPEND},
      {"R", 4, "b", 4, kByName | SEFTA_ADD_OVERRIDE},
      {"R", 5, "C", 5, kByName | SEFTA_ADD_JOIN},
      {"S", 6, "A", 6, kByName | SEFTA_ADD_SEPARATE},
  };
  auto run = [&](auto add) {
    // Each run gets a collection of its own, so the runs start from the same state and the
    // fixture's handle stays untouched.
    ImpHandle handle = SeftaImpCreateImpHandle();
    std::vector<int> outcome;
    for (const Step& s : script) {
      outcome.push_back(add(handle, s));
    }
    // After the six statuses come the number of elements, the mixed flag and the levels of group
    // "R", in that order; the expected vector relies on this layout.
    outcome.push_back(static_cast<int>(handle->elements.count()));
    outcome.push_back(handle->mixed);
    uint32_t slot = kNoSlot;
    // EXPECT and not ASSERT, because a fatal assertion needs a function returning void and this
    // lambda returns the outcome.
    EXPECT_EQ(iFindObjectIdx(handle, 0, "R", &slot, kByName), SEFTA_OK);
    ElemObj* group = ElementAt(handle, slot);
    for (uint16_t i = 0; i < group->count; ++i) {
      outcome.push_back(ReadResourceItems(group->objects[i]).level);
    }
    SeftaImpDeleteImpHandle(handle);
    return outcome;
  };
  std::vector<int> expected = run([](ImpHandle h, const Step& s) {
    return SeftaAddResEx(h, s.id, s.name, s.workstation, "F", s.level, s.flags);
  });
  // The statuses: step 2 is refused with 4 as the key exists, step 4 overrides "B" through "b",
  // and step 5 gives 0 without storing because no merge callback is set. Then 2 elements, "R" and
  // "S"; mixed 1 from the separate add; and levels 1 and 4, the 4 having replaced the 3 of step 3.
  EXPECT_EQ(expected, (std::vector<int>{0, 4, 0, 0, 0, 0, 2, 1, 1, 4}));
  for (uint32_t reserved : {0u, 1u, 0xDEADBEEFu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(reserved);
    EXPECT_EQ(run([reserved](ImpHandle h, const Step& s) {
                return SeftaAddResEx1(h, s.id, s.name, s.workstation, "F",
                                      s.level, reserved, s.flags);
              }),
              expected);
  }
}

// ---- Merge --------------------------------------------------------------

// What the merge callback was offered on one call.
struct Offer {
  // Texts are copied, so an offer can still be compared after the callback has changed or removed
  // the member it came from. A null text is recorded as "(null)".
  std::string existing;
  std::string incoming;
  int32_t existingLevel;
  int32_t incomingLevel;
  uint32_t reserved;
};

// The behaviour of the merge callback for one test, and what it saw.
struct MergeScript {
  // May write to entry 2 of both arrays and returns the callback's status: 0 applies entry 2, 7
  // passes on to the next member, anything else ends the merge.
  std::function<SeftaStatus(const char** workstations, int32_t* levels)> answer;
  std::vector<Offer> offers;
};
// The callback's arguments carry no pointer to the test, so the script is reached through this
// global. It is set only between SetUp and TearDown of MergeTest.
MergeScript* g_script = nullptr;

SeftaStatus ScriptedMerge(const char** workstations, int32_t* levels,
                          uint32_t reserved) {
  // The offer is recorded before the answer runs, so a script can tell which call it is in:
  // offers.size() is 1 during the first call.
  g_script->offers.push_back({Text(workstations[0]), Text(workstations[1]),
                              levels[0], levels[1], reserved});
  // Entry 2 comes preset to entry 0.
  EXPECT_EQ(workstations[2], workstations[0]);
  EXPECT_EQ(levels[2], levels[0]);
  return g_script->answer(workstations, levels);
}

// A group "R" of three resources (A 1, B 2, C 3) and a merge callback run by
// the test's script; Merge() offers a new resource (NEW, 50).
class MergeTest : public AddResourceTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp only returns from that function; this macro stops here
    // too, before handle_ is used.
    ASSERT_NO_FATAL_FAILURE(AddResourceTest::SetUp());
    ASSERT_EQ(Add("R", 1, "A", 1, kByName), SEFTA_OK);
    ASSERT_EQ(Add("R", 2, "B", 2, kByName | SEFTA_ADD_APPEND), SEFTA_OK);
    ASSERT_EQ(Add("R", 3, "C", 3, kByName | SEFTA_ADD_APPEND), SEFTA_OK);
    g_script = &script_;
    ASSERT_EQ(SeftaImpSetMergeCallback(handle_, &ScriptedMerge, 0), SEFTA_OK);
    // Drops what the three adds reported, so that message checks see the merge alone.
    capture_.Clear();
  }
  void TearDown() override {
    // script_ ends with the test object, so the global must not go on pointing at it.
    g_script = nullptr;
    AddResourceTest::TearDown();
  }

  // The name matches the group of three, so the add reaches the merge. Id 9 belongs to no member,
  // which keeps the new resource apart from them.
  SeftaStatus Merge(uint32_t mode = SEFTA_ADD_JOIN) {
    return Add("R", 9, "NEW", 50, kByName | mode);
  }

  // Workstation and level of each member, in order.
  std::vector<std::string> Members() {
    std::vector<std::string> out;
    for (const ResourceItems& e : Group("R")) {
      out.push_back(e.workstation + ":" + std::to_string(e.level));
    }
    return out;
  }

  MergeScript script_;
  // The expected result of a merge that writes nothing. Since it lists all members, it also shows
  // that the new resource was not added.
  const std::vector<std::string> untouched_{"A:1", "B:2", "C:3"};
};

// Uses the plain fixture because MergeTest installs a callback. The status is the same as for a
// stored resource, so only the object count shows that nothing was added. Modes 1 and 7 both take
// the merge path.
TEST_F(AddResourceTest, MergeWithoutCallbackGivesZeroAndStoresNothing) {
  ASSERT_EQ(Add("R", 1, "A", 1, kByName), SEFTA_OK);
  for (uint32_t mode : {1u, 7u}) {
    EXPECT_EQ(Add("R", 2, "B", 2, kByName | mode), SEFTA_OK);
  }
  EXPECT_EQ(Objects(), 1u);
}

// An answer of 7 moves the merge on to the next member. When the last one declines too, the add
// still reports SEFTA_MERGED, and the new resource is dropped, not appended.
TEST_F(MergeTest, EveryMemberDecliningGivesSevenAndChangesNothing) {
  for (uint32_t mode : {1u, 7u}) {
    SCOPED_TRACE(mode);
    script_.offers.clear();
    script_.answer = [](const char**, int32_t*) -> SeftaStatus { return 7; };
    EXPECT_EQ(Merge(mode), SEFTA_MERGED);
    ASSERT_EQ(script_.offers.size(), 3u);
    const char* expected[] = {"A", "B", "C"};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(script_.offers[i].existing, expected[i]);
      EXPECT_EQ(script_.offers[i].existingLevel, static_cast<int32_t>(i + 1));
      EXPECT_EQ(script_.offers[i].incoming, "NEW");
      EXPECT_EQ(script_.offers[i].incomingLevel, 50);
      EXPECT_EQ(script_.offers[i].reserved, 0u);
    }
    EXPECT_EQ(Members(), untouched_);
  }
  EXPECT_TRUE(capture_.Has("iAddResource Merge Vector 3 Elements", 8, 10));
  // capture_ is not cleared between the two modes, so the message is expected once per mode;
  // likewise the 6 callback messages below are 2 modes times 3 members.
  EXPECT_EQ(capture_.Count("iAddResource Merge Vector 3 Elements"), 2u);
  size_t calls = 0;
  for (const CapturedMessage& m : capture_.messages()) {
    // rfind with position 0 tests whether the text starts with the prefix; what follows the prefix
    // is left open.
    if (m.text.rfind("iAddResource Calling user Callback ", 0) == 0) {
      EXPECT_EQ(m.levelA, 8);
      EXPECT_EQ(m.levelB, 10);
      ++calls;
    }
  }
  EXPECT_EQ(calls, 6u);
}

TEST_F(MergeTest, AnswerZeroAppliesEntryTwoToTheOfferedMemberOnly) {
  script_.answer = [](const char**, int32_t* levels) -> SeftaStatus {
    levels[2] = 42;
    return 0;
  };
  EXPECT_EQ(Merge(), SEFTA_MERGED);
  // An answer of 0 settles the merge, so B and C are not offered. The workstation stays "A"
  // because entry 2 was preset to it and only the level was changed.
  EXPECT_EQ(script_.offers.size(), 1u);
  EXPECT_EQ(Members(), (std::vector<std::string>{"A:42", "B:2", "C:3"}));
}

TEST_F(MergeTest, EntryTwoPointingAtTheNewTextGivesTheMemberThatText) {
  int calls = 0;
  script_.answer = [&calls](const char** workstations, int32_t*) -> SeftaStatus {
    if (++calls == 1) return 7;
    // Taken on the second call, so the text goes to B. Its level stays 2, the preset value, as the
    // script leaves levels alone.
    workstations[2] = workstations[1];
    return 0;
  };
  EXPECT_EQ(Merge(), SEFTA_MERGED);
  EXPECT_EQ(Members(), (std::vector<std::string>{"A:1", "NEW:2", "C:3"}));
}

TEST_F(MergeTest, EntryTwoPointingIntoTheMembersOwnTextIsSafe) {
  script_.answer = [](const char** workstations, int32_t*) -> SeftaStatus {
    // Entry 2 now points into the text that is about to be replaced. The merge has to copy it
    // before writing the item; reading it during the write could see text already released or
    // overwritten.
    workstations[2] = workstations[0] + 1;
    return 0;
  };
  ASSERT_EQ(Add("Q", 10, "PREFIX", 1, kByName), SEFTA_OK);
  EXPECT_EQ(Add("Q", 11, "NEW", 1, kByName | SEFTA_ADD_JOIN), SEFTA_MERGED);
  EXPECT_EQ(Group("Q").at(0).workstation, "REFIX");
}

TEST_F(MergeTest, OtherAnswersEndTheMergeWithThatStatus) {
  struct Case {
    std::vector<SeftaStatus> answers;
    SeftaStatus status;
    size_t offers;
  };
  // The third case reads: two members decline with 7, the third answers 2, so the add returns 2
  // after three offers. A case must list as many answers as the calls it expects, since the script
  // indexes them by call.
  const Case cases[] = {{{5}, 5, 1}, {{7, 0x1234}, 0x1234, 2}, {{7, 7, 2}, 2, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    capture_.Clear();
    script_.offers.clear();
    script_.answer = [&c, this](const char**, int32_t* levels) -> SeftaStatus {
      levels[2] = 99;  // ignored: only an answer of 0 applies entry 2
      // The current offer is already recorded, so the first call reads answer 0.
      return c.answers[script_.offers.size() - 1];
    };
    EXPECT_EQ(Merge(), c.status);
    EXPECT_EQ(script_.offers.size(), c.offers);
    EXPECT_TRUE(capture_.Has(
        "iAddResource Merge Function Failed No Action (" + std::to_string(c.status) + ")",
        9, 10));
    EXPECT_EQ(Members(), untouched_);
  }
}

// The script would answer 0 and change a member if it were called, so the empty offer list and the
// untouched members both show that the merge stopped before the first call.
TEST_F(MergeTest, NoMemoryForTheSnapshotGivesTwoBeforeAnyCall) {
  script_.answer = [](const char**, int32_t*) -> SeftaStatus { return 0; };
  // MemAlloc calls: the new object's handle, then the snapshot.
  FailNth(Site::kAlloc, 2, "MemAlloc");
  EXPECT_EQ(Merge(), SEFTA_CANNOT);
  EXPECT_TRUE(capture_.Has("iAddResource Merge MEMORY ALLOCATION FAIL", 9, 5));
  EXPECT_TRUE(script_.offers.empty());
  EXPECT_EQ(Members(), untouched_);
}

TEST_F(MergeTest, RepositoryErrorOutOfTheCallbackEndsTheMergeWithSix) {
  script_.answer = [](const char**, int32_t* levels) -> SeftaStatus {
    levels[2] = 99;
    // Armed inside the callback, so the failure meets the probe and not the add's own wrapper
    // calls. The error then leaves the callback as an exception, and the merge has to turn it into
    // status 6 and ignore the 99 already written to entry 2.
    FailNth(Site::kWrapper, 1);
    Resource probe(seftaProject, nullptr);
    probe.Create(nullptr, nullptr);  // throws COBRError
    return 0;
  };
  EXPECT_EQ(Merge(), SEFTA_REPOSITORY_FAILURE);
  EXPECT_EQ(script_.offers.size(), 1u);
  EXPECT_TRUE(capture_.HasPrefix("iAddRes Merge Function Failed OBR Error "));
  EXPECT_TRUE(capture_.Has("iAddResource Merge Function Failed No Action (6)", 9, 10));
  EXPECT_EQ(Members(), untouched_);
}

TEST_F(MergeTest, RepositoryErrorReadingTheMemberEndsTheMergeWithSix) {
  script_.answer = [](const char**, int32_t*) -> SeftaStatus { return 0; };
  // GetItemPtr calls: the new resource's Name, then the member's Workstation.
  FailNth(Site::kWrapper, 2, "GetItemPtr");
  EXPECT_EQ(Merge(), SEFTA_REPOSITORY_FAILURE);
  EXPECT_TRUE(script_.offers.empty());
  EXPECT_TRUE(capture_.HasPrefix("iAddResource Merge OBR Error "));
  EXPECT_EQ(Members(), untouched_);
}

TEST_F(MergeTest, RepositoryErrorUpdatingTheMemberStillGivesSeven) {
  script_.answer = [](const char** workstations, int32_t* levels) -> SeftaStatus {
    workstations[2] = workstations[1];
    levels[2] = 77;
    // Armed in the callback so that the SetItem calls that built the new resource are not counted.
    // The first write has already gone through when the second fails, and it is not undone: the
    // member ends as "NEW:1", with the new text and the old level.
    FailNth(Site::kWrapper, 2, "SetItem");  // the level, after the workstation
    return 0;
  };
  EXPECT_EQ(Merge(), SEFTA_MERGED);
  EXPECT_TRUE(capture_.HasPrefix("iAddRes Update Object OBR Error "));
  EXPECT_EQ(Members(), (std::vector<std::string>{"NEW:1", "B:2", "C:3"}));
}

// Without memory for the copy of entry 2's text nothing is written, not
// even the level: the member keeps both its values; the callback settled
// the merge all the same (7).
TEST_F(MergeTest, NoMemoryForTheNewWorkstationTextWritesNothing) {
  script_.answer = [](const char** workstations, int32_t* levels) -> SeftaStatus {
    workstations[2] = workstations[1];
    levels[2] = 77;
    // Armed this late, the next MemAlloc is the text copy, which is made before either item is
    // written. That is why the level is left alone here, unlike after a failed SetItem.
    FailNth(Site::kAlloc, 1, "MemAlloc");  // the copy of entry 2's text
    return 0;
  };
  EXPECT_EQ(Merge(), SEFTA_MERGED);
  EXPECT_TRUE(capture_.Has("iAddRes Update Object MEMORY ALLOCATION FAIL", 9, 5));
  EXPECT_EQ(Members(), untouched_);
}

// The callback adds to the very group being merged. The group of three grows to five during the
// first call, past the four handles its array holds at first, so the merge cannot rely on that
// array and works from its snapshot.
TEST_F(MergeTest, CallbackThatAddsToTheGroupIsOfferedTheOriginalMembersOnly) {
  script_.answer = [this](const char**, int32_t*) -> SeftaStatus {
    // Two more members each time: the group's handle array grows under the
    // merge.
    EXPECT_EQ(Add("R", 20, "X", 5, kByName | SEFTA_ADD_APPEND), SEFTA_OK);
    EXPECT_EQ(Add("R", 21, "Y", 6, kByName | SEFTA_ADD_APPEND), SEFTA_OK);
    return 7;
  };
  EXPECT_EQ(Merge(), SEFTA_MERGED);
  EXPECT_EQ(script_.offers.size(), 3u);
  // Three original members plus two for each of the three offers; the new resource itself is not
  // stored.
  EXPECT_EQ(Group("R").size(), 9u);
}

TEST_F(MergeTest, CallbackThatRemovesThePartnerEndsTheMergeWithoutWriting) {
  script_.answer = [this](const char** workstations, int32_t* levels) -> SeftaStatus {
    // Although only the workstation of the offered member is passed, the whole group of three is
    // gone afterwards, as the object count of 0 below shows.
    EXPECT_EQ(SeftaRemoveRes(handle_, 0, "R", workstations[0], kByName), SEFTA_OK);
    levels[2] = 99;
    // This answer asks for entry 2 to be applied, but the member no longer exists. The merge has
    // to notice that before writing, and still reports the add as merged.
    return 0;
  };
  EXPECT_EQ(Merge(), SEFTA_MERGED);
  EXPECT_EQ(script_.offers.size(), 1u);
  EXPECT_TRUE(capture_.Has("iAddResource Merge Partner Left The Collection", 9, 5));
  EXPECT_TRUE(Group("R").empty());
  EXPECT_EQ(Objects(), 0u);
}

// The removal during the first call takes B and C along with A. Both are still in the merge's
// snapshot, so it must check that a member is still in the collection before offering it.
TEST_F(MergeTest, MembersRemovedByTheCallbackAreNotOfferedAnyMore) {
  script_.answer = [this](const char**, int32_t*) -> SeftaStatus {
    SeftaRemoveRes(handle_, 0, "R", "A", kByName);
    return 7;
  };
  EXPECT_EQ(Merge(), SEFTA_MERGED);
  EXPECT_EQ(script_.offers.size(), 1u);
  EXPECT_EQ(Objects(), 0u);
}

TEST_F(MergeTest, CallbackThatReplacesTheGroupIsNotConfusedByItsNewSlot) {
  // The group leaves its slot and a new group of the same name takes it.
  // The old members are never offered again; whatever is offered after the
  // first call is a live member of the new group.
  script_.answer = [this](const char**, int32_t*) -> SeftaStatus {
    // Replaces the group during the first call only; later calls, if any come, just decline.
    if (script_.offers.size() == 1) {
      EXPECT_EQ(SeftaRemoveRes(handle_, 0, "R", "A", kByName), SEFTA_OK);
      EXPECT_EQ(Add("R", 30, "Z", 8, kByName), SEFTA_OK);
    }
    return 7;
  };
  EXPECT_EQ(Merge(), SEFTA_MERGED);
  // Starts at 1 because offer 0 is the old member "A". The loop may run zero times: the test does
  // not demand that the new member be offered, only that no old one is.
  for (size_t i = 1; i < script_.offers.size(); ++i) {
    EXPECT_EQ(script_.offers[i].existing, "Z");
  }
  EXPECT_EQ(Members(), (std::vector<std::string>{"Z:8"}));
}

}  // namespace
