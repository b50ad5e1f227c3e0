// Adding properties: the add modes against an existing name, the items the
// exports store, and the failure paths of the add.
#include "edit/add_property.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cwchar>
#include <string>
#include <tuple>
#include <vector>

#include "collection/lookup.h"
#include "collection/objects.h"
#include "edit/append_object.h"
#include "frame/library_state.h"
#include "base/test_hooks.h"
#include "sefta/sefta.h"
#include "support/collection_fixture.h"
#include "support/collection_objects.h"
#include "support/message_capture.h"

namespace {

using sefta::base::testhooks::DisarmAll;
using sefta::base::testhooks::FailNth;
using sefta::base::testhooks::LiveObjectCount;
using sefta::base::testhooks::ResetCounters;
using sefta::base::testhooks::Site;
using sefta::base::testhooks::UnloadCount;
using sefta::collection::ElementAt;
using sefta::collection::ElemObj;
using sefta::collection::iFindObjectIdx;
using sefta::collection::kElemObjects;
using sefta::collection::kItemCategory;
using sefta::collection::kItemFlags;
using sefta::collection::kItemId;
using sefta::collection::kItemName;
using sefta::collection::kItemValue;
using sefta::collection::kNoSlot;
using sefta::collection::kPropertyClass;
using sefta::collection::kSearchByName;
using sefta::collection::Property;
using sefta::collection::PtrVector;
using sefta::edit::iAddProperties;
using sefta::edit::iAppendPropertyObj;
using sefta::frame::seftaProject;
using sefta::repo::COBRObject;

class AddPropertyTest : public CollectionFixture {
 protected:
  // Adds a property whose value is the number id * 10.
  SeftaStatus Add(int64_t id, const char* name, uint32_t flags) {
    VARIANT value;
    VariantInit(&value);
    V_VT(&value) = VT_I4;
    V_I4(&value) = static_cast<int32_t>(id * 10);
    return SeftaAddProperty(handle_, id, name, &value, flags);
  }

  // The objects element of the property found under `name` (any case).
  ElemObj* ElementOf(const char* name) {
    uint32_t slot = kNoSlot;
    if (SeftaFindObject(handle_, name, nullptr, 0) != SEFTA_OK) return nullptr;
    EXPECT_EQ(iFindObjectIdx(handle_, 0, name, &slot, kSearchByName), SEFTA_OK);
    return ElementAt(handle_, slot);
  }

  // A property made as the exports make it, still in its wrapper.
  static void Prepare(Property& property, int64_t id, const char* name) {
    property.Create(nullptr, nullptr);
    property.SetItem(kItemId, id);
    property.SetItem(kItemName, name);
    property.SetItem(kItemFlags, int32_t{0});
  }
};

// What the second add of a name does, by add mode.
struct ModeRule {
  SeftaStatus status;
  uint32_t elements;         // elements of the collection afterwards
  uint16_t handles;          // handles in the first element afterwards
  int64_t primaryId;         // id of that element's first object
  const char* message;       // the add's own failure message, if any
};

ModeRule RuleFor(uint32_t mode) {
  switch (mode) {
    case 1:
    case 4:
      return {SEFTA_OK, 1, 2, 1, nullptr};
    case 2:
      return {SEFTA_EXISTS, 1, 1, 1,
              "iAddProperties Failed Add Resource (exclusive) Already Exist"};
    case 3:
      return {SEFTA_OK, 1, 1, 2, nullptr};
    case 7:
      return {SEFTA_OK, 1, 1, 1,
              "iAddProperties: Add Profile Resource (exclusive) Already Exist"};
    default:
      return {SEFTA_OK, 2, 1, 1, nullptr};
  }
}

class AddModeTest
    : public AddPropertyTest,
      public ::testing::WithParamInterface<std::tuple<uint32_t, bool>> {};

TEST_P(AddModeTest, SecondAddOfANameFollowsItsMode) {
  const auto [mode, scanning] = GetParam();
  const ModeRule rule = RuleFor(mode);
  if (scanning) handle_->optimizer = 0;

  // The first property of a name is a new element in every mode.
  ASSERT_EQ(Add(1, "Colour", mode), SEFTA_OK);
  ASSERT_EQ(Elements(), 1u);

  MessageCapture capture;
  EXPECT_EQ(Add(2, "COLOUR", mode), rule.status);
  EXPECT_EQ(Elements(), rule.elements);
  ElemObj* first = ElementAt(handle_, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->count, rule.handles);
  EXPECT_EQ(IdOf(first->objects[0]), rule.primaryId);
  if (rule.handles == 2) {
    EXPECT_EQ(IdOf(first->objects[1]), 2);
  }
  if (rule.elements == 2) {
    EXPECT_EQ(IdOf(ElementAt(handle_, 1)->objects[0]), 2);
  }
  if (rule.message != nullptr) {
    EXPECT_TRUE(capture.Has(rule.message, 9, 5));
  }
  // A new object the collection did not take went with its wrapper.
  uint32_t held = rule.handles + (rule.elements == 2 ? 1 : 0);
  EXPECT_EQ(LiveObjectCount(), baseline_ + held);

  // Whatever happened, the name leads to the first element, in any case.
  EXPECT_EQ(ElementOf("colour"), first);
}

INSTANTIATE_TEST_SUITE_P(
    EveryMode, AddModeTest,
    ::testing::Combine(::testing::Range(0u, 16u), ::testing::Bool()),
    [](const auto& info) {
      return "mode" + std::to_string(std::get<0>(info.param)) +
             (std::get<1>(info.param) ? "_scanning" : "_cached");
    });

TEST_F(AddPropertyTest, AddBesideAnExistingNameSwitchesTheCachesOff) {
  ASSERT_EQ(Add(1, "Colour", 0), SEFTA_OK);
  MessageCapture capture;
  // The name cache holds one slot per name: a second element of the name
  // cannot enter it, so lookups scan from now on.
  EXPECT_EQ(Add(2, "colour", SEFTA_ADD_SEPARATE), SEFTA_OK);
  EXPECT_TRUE(capture.Has(
      "iAppendObject Failed Add on name cache --> disable optimizer", 9, 5));
  EXPECT_EQ(handle_->optimizer, 0);
  EXPECT_EQ(Add(3, "Other", 0), SEFTA_OK);
  EXPECT_EQ(handle_->optimizer, 0);
  EXPECT_NE(ElementOf("OTHER"), nullptr);
}

TEST_F(AddPropertyTest, LookupIsByNameWhateverTheSearchBits) {
  ASSERT_EQ(Add(1, "Colour", 0), SEFTA_OK);
  // The id bit is cleared for the add's own lookup: same name, other id.
  EXPECT_EQ(Add(99, "Colour", SEFTA_SEARCH_BY_ID | SEFTA_ADD_EXCLUSIVE),
            SEFTA_EXISTS);
  // Same id, other name: no match.
  EXPECT_EQ(Add(1, "Shape", SEFTA_SEARCH_BY_ID | SEFTA_ADD_EXCLUSIVE),
            SEFTA_OK);
  EXPECT_EQ(Elements(), 2u);
}

TEST_F(AddPropertyTest, FlagsItemHoldsTheCallersWholeWord) {
  const uint32_t words[] = {0x00000000, 0x12345673, 0x00000411, 0x00000020,
                            0xFFFFFFF0};
  int64_t id = 1;
  for (uint32_t word : words) {
    const std::string name = "p" + std::to_string(id);
    ASSERT_EQ(Add(id, name.c_str(), word), SEFTA_OK) << std::hex << word;
    COBRObject wrapper;
    wrapper.Attach(ElementOf(name.c_str())->objects[0], false);
    int32_t stored = 0;
    wrapper.GetItem(kItemFlags, stored);
    EXPECT_EQ(static_cast<uint32_t>(stored), word);
    ++id;
  }
}

TEST_F(AddPropertyTest, ItemsAreStoredAsWritten) {
  VARIANT value;
  VariantInit(&value);
  V_VT(&value) = VT_BSTR;
  V_BSTR(&value) = SysAllocString(L"blue");
  ASSERT_EQ(SeftaAddProperty(handle_, -5, "MixedCase", &value, 0), SEFTA_OK);
  ASSERT_EQ(SeftaAddPropertyEx1(handle_, 6, "Shade", &value, 0, L"Display"),
            SEFTA_OK);
  // The property holds its own copy of the value.
  VariantClear(&value);

  struct Expected {
    const char* name;
    int64_t id;
    const wchar_t* category;  // null: never set
  };
  const Expected expected[] = {{"MixedCase", -5, nullptr},
                               {"Shade", 6, L"Display"}};
  for (const Expected& e : expected) {
    COBRObject wrapper;
    wrapper.Attach(ElementOf(e.name)->objects[0], false);
    EXPECT_EQ(wrapper.IsA(kPropertyClass), 1);
    int64_t id = 0;
    wrapper.GetItem(kItemId, id);
    EXPECT_EQ(id, e.id);
    const char* name = nullptr;
    wrapper.GetItemPtr(kItemName, name);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, e.name);  // not lower-cased
    VARIANT stored;
    VariantInit(&stored);
    wrapper.GetItem(kItemValue, stored);
    ASSERT_EQ(V_VT(&stored), VT_BSTR);
    EXPECT_STREQ(V_BSTR(&stored), L"blue");
    VariantClear(&stored);
    const wchar_t* category = nullptr;
    wrapper.GetItemPtr(kItemCategory, category);
    if (e.category == nullptr) {
      EXPECT_EQ(category, nullptr) << e.name;
    } else {
      ASSERT_NE(category, nullptr);
      EXPECT_STREQ(category, e.category);
    }
  }
}

TEST_F(AddPropertyTest, MissingValueIsStoredEmpty) {
  ASSERT_EQ(SeftaAddProperty(handle_, 1, "Nothing", nullptr, 0), SEFTA_OK);
  COBRObject wrapper;
  wrapper.Attach(ElementOf("Nothing")->objects[0], false);
  VARIANT stored;
  VariantInit(&stored);
  V_VT(&stored) = VT_I4;
  wrapper.GetItem(kItemValue, stored);
  EXPECT_EQ(V_VT(&stored), VT_EMPTY);
}

TEST_F(AddPropertyTest, NullHandleIsRefusedByBothExports) {
  MessageCapture capture;
  VARIANT value;
  VariantInit(&value);
  EXPECT_EQ(SeftaAddProperty(nullptr, 1, "a", &value, 0),
            SEFTA_INVALID_PARAMETER);
  EXPECT_TRUE(capture.Has("SeftaAddProperty Invalid Parameter", 9, 5));
  EXPECT_EQ(SeftaAddPropertyEx1(nullptr, 1, "a", &value, 0, L"c"),
            SEFTA_INVALID_PARAMETER);
  EXPECT_TRUE(capture.Has("SeftaAddPropertyEx1 Invalid Parameter", 9, 5));
}

TEST_F(AddPropertyTest, OverrideReplacesTheElementInItsSlot) {
  ASSERT_EQ(Add(1, "a", 0), SEFTA_OK);
  ASSERT_EQ(Add(2, "b", 0), SEFTA_OK);
  ASSERT_EQ(Add(3, "B", SEFTA_ADD_JOIN), SEFTA_OK);
  ASSERT_EQ(Add(4, "b", SEFTA_ADD_APPEND), SEFTA_OK);
  ASSERT_EQ(Add(5, "c", 0), SEFTA_OK);
  ElemObj* element = ElementAt(handle_, 1);
  ASSERT_EQ(element->count, 3);

  ResetCounters();
  EXPECT_EQ(Add(20, "B", SEFTA_ADD_OVERRIDE), SEFTA_OK);
  EXPECT_EQ(UnloadCount(), 3u);
  EXPECT_EQ(ElementAt(handle_, 1), element);
  EXPECT_EQ(element->count, 1);
  EXPECT_EQ(IdOf(element->objects[0]), 20);
  EXPECT_EQ(Elements(), 3u);
  EXPECT_EQ(handle_->optimizer, 1);
  // The cache still leads to the slot.
  void* cached = nullptr;
  ASSERT_EQ(handle_->nameCache->Find("b", cached), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(cached), 1u);
}

// The name lookup of a property add finds a resource group of that name.
// Replacing the group takes the group's id key along: the id then leads to
// nothing, also after the slot has gone to another element, where a stale
// key would make an add by that id join a stranger.
TEST_F(AddPropertyTest, OverrideOfAResourceGroupTakesItsIdKeyAlong) {
  ASSERT_EQ(SeftaAddRes(handle_, 9, "Printer", "WS1", 1, SEFTA_SEARCH_BY_NAME),
            SEFTA_OK);
  ASSERT_EQ(Add(5, "printer", SEFTA_ADD_OVERRIDE), SEFTA_OK);
  ASSERT_EQ(IdOf(ElementAt(handle_, 0)->objects[0]), 5);
  ASSERT_EQ(handle_->optimizer, 1);
  void* object = nullptr;
  EXPECT_EQ(SeftaFindObjectById(handle_, 9, &object, 0), SEFTA_NOT_FOUND);
  EXPECT_EQ(handle_->idCache->GetItemsCount(), 0u);

  ASSERT_EQ(SeftaRemoveProp(handle_, 5, "printer", SEFTA_SEARCH_BY_NAME),
            SEFTA_OK);
  ASSERT_EQ(SeftaAddRes(handle_, 20, "Scanner", "WS2", 1, SEFTA_SEARCH_BY_NAME),
            SEFTA_OK);
  ASSERT_EQ(ElementAt(handle_, 0)->count, 1);  // the freed slot, reused
  EXPECT_EQ(SeftaAddRes(handle_, 9, "Other", "WS3", 1,
                        SEFTA_SEARCH_BY_ID | SEFTA_ADD_APPEND),
            SEFTA_OK);
  EXPECT_EQ(Elements(), 2u);
  EXPECT_EQ(ElementAt(handle_, 0)->count, 1);
}

class NullNameTest : public AddPropertyTest,
                     public ::testing::WithParamInterface<bool> {};

TEST_P(NullNameTest, PropertyWithoutNameIsStoredAndFoundByNoName) {
  if (GetParam()) handle_->optimizer = 0;
  ASSERT_EQ(Add(5, "Named", 0), SEFTA_OK);
  EXPECT_EQ(Add(6, nullptr, 0), SEFTA_OK);
  // No name matches another missing name: exclusive still adds.
  EXPECT_EQ(Add(7, nullptr, SEFTA_ADD_EXCLUSIVE), SEFTA_OK);
  EXPECT_EQ(Elements(), 3u);
  EXPECT_EQ(handle_->nameCache->GetItemsCount(), GetParam() ? 0u : 1u);
  EXPECT_EQ(handle_->optimizer, GetParam() ? 0 : 1);

  COBRObject wrapper;
  wrapper.Attach(ElementAt(handle_, 1)->objects[0], false);
  const char* name = "unchanged";
  wrapper.GetItemPtr(kItemName, name);
  EXPECT_EQ(name, nullptr);

  // Reached by id once the collection scans.
  handle_->optimizer = 0;
  void* object = nullptr;
  EXPECT_EQ(SeftaFindObjectById(handle_, 6, &object, 0), SEFTA_OK);
  EXPECT_EQ(object, ElementAt(handle_, 1)->objects[0]);
}

INSTANTIATE_TEST_SUITE_P(CachedAndScanning, NullNameTest, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "scanning"
                                                         : "cached");
                         });

TEST_F(AddPropertyTest, UnsupportedValueTypeFailsTheExport) {
  const VARTYPE types[] = {VT_DISPATCH, VT_UNKNOWN, VT_DECIMAL, VT_RECORD,
                           VT_ARRAY | VT_I4, VT_BYREF | VT_I4, 0x7FFF};
  for (VARTYPE type : types) {
    VARIANT value;
    VariantInit(&value);
    V_VT(&value) = type;
    MessageCapture capture;
    EXPECT_EQ(SeftaAddProperty(handle_, 1, "bad", &value, 0),
              SEFTA_STREAM_FAILURE) << type;
    EXPECT_TRUE(capture.HasPrefix("SeftaAddProperty OBR Error ")) << type;
    EXPECT_EQ(SeftaAddPropertyEx1(handle_, 1, "bad", &value, 0, L"c"),
              SEFTA_STREAM_FAILURE) << type;
    EXPECT_TRUE(capture.HasPrefix("SeftaAddPropertyEx1 OBR Error ")) << type;
  }
  EXPECT_EQ(Elements(), 0u);
  EXPECT_EQ(LiveObjectCount(), baseline_);
}

// A repository failure at one call of the add, and where it ends up.
struct RepositoryFault {
  const char* member;  // the COBRObject member that fails
  uint32_t nth;        // its n-th call in the add
  bool ex1;            // through SeftaAddPropertyEx1
  SeftaStatus status;
  const char* message;  // prefix of the message
};

class AddFaultTest : public AddPropertyTest,
                     public ::testing::WithParamInterface<RepositoryFault> {};

TEST_P(AddFaultTest, FailureLeavesTheCollectionAsItWas) {
  const RepositoryFault& fault = GetParam();
  ASSERT_EQ(Add(1, "First", 0), SEFTA_OK);
  const int64_t live = LiveObjectCount();
  VARIANT value;
  VariantInit(&value);
  MessageCapture capture;
  FailNth(Site::kWrapper, fault.nth, fault.member);
  SeftaStatus status =
      fault.ex1 ? SeftaAddPropertyEx1(handle_, 2, "Second", &value, 0, L"c")
                : SeftaAddProperty(handle_, 2, "Second", &value, 0);
  DisarmAll();
  EXPECT_EQ(status, fault.status);
  EXPECT_TRUE(capture.HasPrefix(fault.message));
  EXPECT_EQ(Elements(), 1u);
  EXPECT_EQ(LiveObjectCount(), live);
  EXPECT_EQ(SeftaFindObject(handle_, "Second", nullptr, 0), SEFTA_NOT_FOUND);
}

INSTANTIATE_TEST_SUITE_P(
    Repository, AddFaultTest,
    ::testing::Values(
        // Building the object: the export's own handler.
        RepositoryFault{"Create", 1, false, 5, "SeftaAddProperty OBR Error "},
        RepositoryFault{"Take", 1, false, 5, "SeftaAddProperty OBR Error "},
        RepositoryFault{"Take", 1, true, 5, "SeftaAddPropertyEx1 OBR Error "},
        // The category is set through the wrapper, which checks its text.
        RepositoryFault{"SetItem", 1, true, 5,
                        "SeftaAddPropertyEx1 OBR Error "}),
    [](const auto& info) {
      return std::string(info.param.member) + std::to_string(info.param.nth) +
             (info.param.ex1 ? "_Ex1" : "");
    });

class AllocationSweepTest : public AddPropertyTest,
                            public ::testing::WithParamInterface<bool> {};

TEST_P(AllocationSweepTest, EveryAllocationFailureIsReportedAndLeaksNothing) {
  // Fail each allocation of one add in turn, each time on a fresh collection
  // of one property: the add either stores the new property where it is
  // found again, or fails and leaves no trace.
  bool clean = false;
  for (uint32_t n = 1; n <= 60 && !clean; ++n) {
    ImpHandle handle = SeftaImpCreateImpHandle();
    ASSERT_NE(handle, nullptr);
    if (GetParam()) handle->optimizer = 0;
    VARIANT value;
    VariantInit(&value);
    ASSERT_EQ(SeftaAddProperty(handle, 1, "Existing", &value, 0), SEFTA_OK);
    const int64_t live = LiveObjectCount();
    V_VT(&value) = VT_BSTR;
    V_BSTR(&value) = SysAllocString(L"a text long enough to allocate");

    MessageCapture capture;
    FailNth(Site::kAlloc, n);
    SeftaStatus status =
        SeftaAddPropertyEx1(handle, 2, "Added", &value, 0, L"category");
    DisarmAll();
    VariantClear(&value);
    if (status == SEFTA_OK) {
      EXPECT_EQ(handle->elements.count(), 2u) << "allocation " << n;
      EXPECT_EQ(SeftaFindObject(handle, "added", nullptr, 0), SEFTA_OK)
          << "allocation " << n;
      EXPECT_EQ(LiveObjectCount(), live + 1) << "allocation " << n;
      // Stored without a word of failure: every allocation has been tried.
      clean = capture.messages().empty();
    } else {
      EXPECT_TRUE(status == SEFTA_STREAM_FAILURE ||
                  status == SEFTA_REPOSITORY_FAILURE)
          << "allocation " << n << " status " << status;
      EXPECT_FALSE(capture.messages().empty()) << "allocation " << n;
      EXPECT_EQ(handle->elements.count(), 1u) << "allocation " << n;
      EXPECT_EQ(LiveObjectCount(), live) << "allocation " << n;
    }
    EXPECT_EQ(SeftaFindObject(handle, "EXISTING", nullptr, 0), SEFTA_OK);
    SeftaImpDeleteImpHandle(handle);
  }
  EXPECT_TRUE(clean);
}

INSTANTIATE_TEST_SUITE_P(CachedAndScanning, AllocationSweepTest,
                         ::testing::Bool(), [](const auto& info) {
                           return std::string(info.param ? "scanning"
                                                         : "cached");
                         });

// Every repository call of an add, made to fail in turn, in each way the
// add can go: the add reports it, and the collection either took the new
// property whole or not at all.
struct SweepCase {
  const char* label;
  uint32_t mode;
  bool scanning;
};

class RepositorySweepTest : public AddPropertyTest,
                            public ::testing::WithParamInterface<SweepCase> {};

TEST_P(RepositorySweepTest, EveryRepositoryFailureIsReportedAndLeaksNothing) {
  const SweepCase& sweep = GetParam();
  // n = 0: the add without a failure, whose messages every later run that
  // repeats them exactly has gone through without one.
  std::vector<std::string> undisturbed;
  bool clean = false;
  for (uint32_t n = 0; n <= 80 && !clean; ++n) {
    ImpHandle handle = SeftaImpCreateImpHandle();
    ASSERT_NE(handle, nullptr);
    if (sweep.scanning) handle->optimizer = 0;
    VARIANT value;
    VariantInit(&value);
    ASSERT_EQ(SeftaAddProperty(handle, 1, "Colour", &value, 0), SEFTA_OK);
    ASSERT_EQ(SeftaAddProperty(handle, 2, "Colour", &value, SEFTA_ADD_JOIN),
              SEFTA_OK);
    ASSERT_EQ(SeftaAddProperty(handle, 3, "Other", &value, 0), SEFTA_OK);
    const int64_t live = LiveObjectCount();

    MessageCapture capture;
    FailNth(Site::kWrapper, n);
    SeftaStatus status =
        SeftaAddPropertyEx1(handle, 9, "COLOUR", &value, sweep.mode, L"c");
    DisarmAll();
    if (n == 0) {
      ASSERT_EQ(status, SEFTA_OK);
      undisturbed = capture.texts();
    }
    const bool failed = capture.texts() != undisturbed;
    // Where the new property went, by the elements' handles.
    uint32_t handles = 0;
    bool holdsNew = false;
    uint32_t slot = PtrVector::kBeforeFirst;
    while (void* entry = handle->elements.Next(slot)) {
      auto* element = static_cast<ElemObj*>(entry);
      for (uint16_t i = 0; element->objects != nullptr && i < element->count;
           ++i) {
        ++handles;
        holdsNew = holdsNew || IdOf(element->objects[i]) == 9;
      }
    }
    EXPECT_EQ(LiveObjectCount(), live - 3 + handles) << "call " << n;
    if (status == SEFTA_OK) {
      EXPECT_TRUE(holdsNew) << "call " << n;
      clean = n > 0 && !failed;
    } else {
      EXPECT_TRUE(status == SEFTA_STREAM_FAILURE ||
                  status == SEFTA_REPOSITORY_FAILURE)
          << "call " << n << " status " << status;
      EXPECT_TRUE(failed) << "call " << n;
      EXPECT_FALSE(holdsNew) << "call " << n;
    }
    SeftaImpDeleteImpHandle(handle);
  }
  EXPECT_TRUE(clean);
}

INSTANTIATE_TEST_SUITE_P(
    EveryWay, RepositorySweepTest,
    ::testing::Values(SweepCase{"beside_cached", 0, false},
                      SweepCase{"beside_scanning", 0, true},
                      SweepCase{"join_cached", SEFTA_ADD_JOIN, false},
                      SweepCase{"override_cached", SEFTA_ADD_OVERRIDE, false},
                      SweepCase{"override_scanning", SEFTA_ADD_OVERRIDE, true}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(AddPropertyTest, JoinThatCannotGrowTheElementLeavesTheNewProperty) {
  ASSERT_EQ(Add(1, "Colour", 0), SEFTA_OK);
  for (int64_t id = 2; id <= 4; ++id) {
    ASSERT_EQ(Add(id, "colour", SEFTA_ADD_JOIN), SEFTA_OK);
  }
  ElemObj* element = ElementAt(handle_, 0);
  ASSERT_EQ(element->count, 4);
  ASSERT_EQ(element->capacity, 4);
  const int64_t live = LiveObjectCount();

  MessageCapture capture;
  {
    Property property(seftaProject, nullptr);
    Prepare(property, 5, "COLOUR");
    FailNth(Site::kAlloc, 1, "MemRealloc");
    EXPECT_EQ(iAddProperties(handle_, &property, SEFTA_ADD_APPEND),
              SEFTA_STREAM_FAILURE);
    EXPECT_TRUE(capture.Has("iAppendSefTAElemObj failed realloc", 9, 5));
    // The wrapper still holds the object, and releases it at its end.
    EXPECT_NE(static_cast<void*>(property), nullptr);
  }
  EXPECT_EQ(LiveObjectCount(), live);
  EXPECT_EQ(element->count, 4);
  EXPECT_EQ(Elements(), 1u);

  // The export reports the same failure with the same status.
  FailNth(Site::kAlloc, 1, "MemRealloc");
  EXPECT_EQ(Add(6, "Colour", SEFTA_ADD_JOIN), SEFTA_STREAM_FAILURE);
  EXPECT_EQ(LiveObjectCount(), live);
}

TEST_F(AddPropertyTest, OverrideThatCannotTakeTheHandleLeavesAnEmptyElement) {
  ASSERT_EQ(Add(1, "Colour", 0), SEFTA_OK);
  ASSERT_EQ(Add(2, "Colour", SEFTA_ADD_JOIN), SEFTA_OK);
  ASSERT_EQ(Add(3, "Other", 0), SEFTA_OK);
  const int64_t live = LiveObjectCount();
  ElemObj* element = ElementAt(handle_, 0);

  MessageCapture capture;
  {
    Property property(seftaProject, nullptr);
    Prepare(property, 9, "colour");
    // The old objects are released and the element holds the new handle
    // in its own first place; then the wrapper cannot let the handle go.
    FailNth(Site::kWrapper, 1, "Detach");
    EXPECT_EQ(iAddProperties(handle_, &property, SEFTA_ADD_OVERRIDE),
              SEFTA_REPOSITORY_FAILURE);
    EXPECT_TRUE(capture.Has(
        "iAddProperties Override Failed err: COBRObject::Detach: failure "
        "injected by a test hook",
        9, 5));
    EXPECT_NE(static_cast<void*>(property), nullptr);
  }
  // The old objects are gone; the element stays in its slot, empty.
  EXPECT_EQ(LiveObjectCount(), live - 2);
  EXPECT_EQ(ElementAt(handle_, 0), element);
  EXPECT_EQ(element->kind, kElemObjects);
  EXPECT_EQ(element->count, 0);
  EXPECT_EQ(element->objects, nullptr);
  EXPECT_EQ(Elements(), 2u);

  VARIANT value;
  VariantInit(&value);
  char name[] = "Colour";
  char* searched = name;
  int64_t id = 0;
  EXPECT_EQ(SeftaFindProp(handle_, &searched, &id, &value, SEFTA_SEARCH_BY_NAME),
            SEFTA_NOT_FOUND);
  EXPECT_TRUE(capture.Has("Object list empty", 9, 5));

  // The emptied element takes the next property of its name.
  EXPECT_EQ(Add(10, "COLOUR", SEFTA_ADD_JOIN), SEFTA_OK);
  EXPECT_EQ(element->count, 1);
  EXPECT_EQ(IdOf(element->objects[0]), 10);
}

TEST_F(AddPropertyTest, SearchKeyWithoutMemoryRefusesTheAdd) {
  // A name of 256 bytes or more is copied for the lookup; a shorter one is
  // its own key and takes no memory for it.
  const std::string longName(300, 'C');
  ASSERT_EQ(Add(1, longName.c_str(), 0), SEFTA_OK);
  MessageCapture capture;
  Property property(seftaProject, nullptr);
  Prepare(property, 2, longName.c_str());
  FailNth(Site::kAlloc, 1);
  EXPECT_EQ(iAddProperties(handle_, &property, SEFTA_ADD_EXCLUSIVE),
            SEFTA_STREAM_FAILURE);
  EXPECT_TRUE(capture.Has("iAddProperties MEMORY ALLOCATION FAIL", 9, 5));
  EXPECT_NE(static_cast<void*>(property), nullptr);
  EXPECT_EQ(Elements(), 1u);
  // With the memory the lookup finds the name and refuses the add.
  EXPECT_EQ(iAddProperties(handle_, &property, SEFTA_ADD_EXCLUSIVE),
            SEFTA_EXISTS);

  Property shortName(seftaProject, nullptr);
  Prepare(shortName, 3, "Colour");
  ASSERT_EQ(Add(4, "COLOUR", 0), SEFTA_OK);
  capture.Clear();
  FailNth(Site::kAlloc, 1);
  EXPECT_EQ(iAddProperties(handle_, &shortName, SEFTA_ADD_EXCLUSIVE),
            SEFTA_EXISTS);
  DisarmAll();
  EXPECT_FALSE(capture.Has("iAddProperties MEMORY ALLOCATION FAIL", 9, 5));
}

TEST_F(AddPropertyTest, FailureAskingTheClassWhileStoringGivesSix) {
  // An add that was handed an object of any class (an append) asks its
  // class before storing it; the exports know theirs.
  MessageCapture capture;
  Property property(seftaProject, nullptr);
  Prepare(property, 2, "Second");
  FailNth(Site::kWrapper, 1, "IsA");
  EXPECT_EQ(iAddProperties(handle_, &property, 0), SEFTA_REPOSITORY_FAILURE);
  EXPECT_TRUE(capture.HasPrefix("iAppendObject OBR Error "));
  EXPECT_NE(static_cast<void*>(property), nullptr);
  EXPECT_EQ(Elements(), 0u);
}

TEST_F(AddPropertyTest, NameMissingFromTheCacheSwitchesItOff) {
  struct Case {
    Site site;
    uint32_t nth;
    const char* only;  // the call that fails: the insert, or the key copy
  };
  // The store's MemAlloc calls: the element, then the cache's copy of the
  // key (its table comes from MemCalloc).
  const Case cases[] = {{Site::kCacheInsert, 1, nullptr},
                        {Site::kAlloc, 2, "MemAlloc"}};
  int64_t id = 1;
  for (const Case& c : cases) {
    ImpHandle handle = SeftaImpCreateImpHandle();
    ASSERT_NE(handle, nullptr);
    MessageCapture capture;
    {
      Property property(seftaProject, nullptr);
      Prepare(property, id++, "Colour");
      FailNth(c.site, c.nth, c.only);
      EXPECT_EQ(iAppendPropertyObj(handle, &property), SEFTA_OK);
      DisarmAll();
    }
    EXPECT_TRUE(capture.Has(
        "iAppendObject Failed Add on name cache --> disable optimizer", 9, 5));
    EXPECT_EQ(handle->optimizer, 0);
    EXPECT_EQ(SeftaFindObject(handle, "colour", nullptr, 0), SEFTA_OK);
    SeftaImpDeleteImpHandle(handle);
  }
}

}  // namespace
