// The effective profile (SeftaBuildEffective) on each backend: every add
// mode meeting a property and a resource of an earlier record, with the
// record each object and each changed item came from; records that are
// missing (skipped), damaged (the build fails, the destination untouched),
// nested in appended buffers, and the checks of the arguments.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sefta/debug.h"
#include "sefta/sefta.h"
#include "store/store_fixture.h"
#include "support/message_capture.h"

namespace {

constexpr RecordKind kGroup = SEFTA_KIND_GROUP;
constexpr RecordKind kUser = SEFTA_KIND_USER;
constexpr RecordKind kSlpGroup = SEFTA_KIND_SLP_GROUP;

std::string LayerText(uint32_t layer) {
  return layer == SEFTA_LAYER_NONE ? "-" : std::to_string(layer);
}

// "P Theme=1 @0 e0.0" for a property of value 1 from layer 0 in element 0,
// member 0; "R Printer WS-1 L5 @0 level@1 ws@0 e0.0" for a resource.
std::string Describe(const SeftaObjectView& view, const std::string& layers) {
  const std::string place =
      " e" + std::to_string(view.element) + "." + std::to_string(view.member);
  if (view.what == SEFTA_VIEW_PROPERTY) {
    return "P " + std::string(view.name ? view.name : "<null>") + "=" +
           std::to_string(view.value->lVal) + " " + layers + place;
  }
  if (view.what == SEFTA_VIEW_RESOURCE) {
    return "R " + std::string(view.name ? view.name : "<null>") + " " +
           (view.workstation ? view.workstation : "<null>") + " L" +
           std::to_string(view.level) + " " + layers + place;
  }
  return "? " + layers + place;
}

int CollectEffective(void* context, const SeftaEffectiveObject* object) {
  std::string layers = "@" + LayerText(object->layer);
  if (object->object->what == SEFTA_VIEW_RESOURCE) {
    layers += " level@" + LayerText(object->levelLayer) + " ws@" +
              LayerText(object->workstationLayer);
  }
  static_cast<std::vector<std::string>*>(context)->push_back(
      Describe(*object->object, layers));
  return 0;
}

int CollectPlain(void* context, const SeftaObjectView* view) {
  static_cast<std::vector<std::string>*>(context)->push_back(
      Describe(*view, "@?"));
  return 0;
}

// What the collection holds, without sources.
std::vector<std::string> Content(ImpHandle collection) {
  std::vector<std::string> rows;
  EXPECT_EQ(SeftaForEachObject(collection, &CollectPlain, &rows), SEFTA_OK);
  return rows;
}

void AddProp(ImpHandle collection, int64_t id, const char* name, int value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  ASSERT_EQ(SeftaAddProperty(collection, id, name, &v,
                             SEFTA_ADD_EXCLUSIVE | SEFTA_SEARCH_BY_NAME),
            SEFTA_OK);
}

void AddRes(ImpHandle collection, int64_t id, const char* name,
            const char* workstation, uint32_t level) {
  ASSERT_EQ(SeftaAddResEx(collection, id, name, workstation, "C:\\Apps", level,
                          SEFTA_ADD_APPEND | SEFTA_SEARCH_BY_NAME),
            SEFTA_OK);
}

// Takes the later record's workstation and level.
SeftaStatus TakeTheNewOne(const char** workstations, int32_t* levels,
                          uint32_t) {
  workstations[2] = workstations[1];
  levels[2] = levels[1];
  return SEFTA_OK;
}

SeftaStatus OfferTheNext(const char**, int32_t*, uint32_t) {
  return SEFTA_MERGED;
}

class EffectiveTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped()) return;
    db_ = Open();
    ASSERT_NE(db_, nullptr);
  }

  // Stores what `fill` adds as the record of (kind, id).
  template <class Fill>
  void SaveRecord(RecordKind kind, int64_t id, Fill fill) {
    ImpHandle collection = SeftaImpCreateImpHandle();
    ASSERT_NE(collection, nullptr);
    fill(collection);
    EXPECT_EQ(SeftaSaveImpById(db_, collection, kind, id), SEFTA_OK);
    SeftaImpDeleteImpHandle(collection);
  }

  DbHandle db_ = nullptr;
};

INSTANTIATE_STORE_BACKENDS(EffectiveTest);

// Every add mode meets an object of an earlier record: group 10+i holds the
// earlier property or resource, user 10+i the later one of the same name.
// What the result holds, and from which record (0 the group, 1 the user)
// each object and each changed resource item comes.
TEST_P(EffectiveTest, EveryAddModeSettlesAnObjectOfAnEarlierRecord) {
  enum class Later { kProperty, kResourceSameWorkstation, kResourceOther };
  struct Case {
    const char* what;
    uint32_t mode;
    Later later;
    MergeCallback callback;
    SeftaStatus status;
    SeftaStatus userStatus;
    std::vector<std::string> rows;  // sources, or "@?" when the build failed
  } cases[] = {
      // Properties: the earlier Theme=1, the later THEME=2 (names compare
      // in any letter case).
      {"property, mode 0: beside", 0, Later::kProperty, nullptr, 0, 0,
       {"P Theme=1 @0 e0.0", "P THEME=2 @1 e1.0"}},
      {"property, mode 1: joins", SEFTA_ADD_JOIN, Later::kProperty, nullptr, 0,
       0, {"P Theme=1 @0 e0.0", "P THEME=2 @1 e0.1"}},
      {"property, mode 2: refused", SEFTA_ADD_EXCLUSIVE, Later::kProperty,
       nullptr, SEFTA_EXISTS, SEFTA_EXISTS, {"P Theme=1 @? e0.0"}},
      {"property, mode 3: replaces", SEFTA_ADD_OVERRIDE, Later::kProperty,
       nullptr, 0, 0, {"P THEME=2 @1 e0.0"}},
      {"property, mode 4: joins", SEFTA_ADD_APPEND, Later::kProperty, nullptr,
       0, 0, {"P Theme=1 @0 e0.0", "P THEME=2 @1 e0.1"}},
      {"property, mode 5: beside", SEFTA_ADD_SEPARATE, Later::kProperty,
       nullptr, 0, 0, {"P Theme=1 @0 e0.0", "P THEME=2 @1 e1.0"}},
      {"property, mode 7: the earlier stays", SEFTA_ADD_KEEP, Later::kProperty,
       nullptr, 0, 0, {"P Theme=1 @0 e0.0"}},
      // Resources: the earlier Printer on WS-1 with level 1, the later on
      // ws-1 (the same workstation in other letters) or WS-2, level 5.
      {"resource, mode 0: beside", 0, Later::kResourceSameWorkstation, nullptr,
       0, 0,
       {"R Printer WS-1 L1 @0 level@0 ws@0 e0.0",
        "R Printer ws-1 L5 @1 level@1 ws@1 e1.0"}},
      {"resource, mode 1 without callback: the earlier stays", SEFTA_ADD_JOIN,
       Later::kResourceSameWorkstation, nullptr, 0, 0,
       {"R Printer WS-1 L1 @0 level@0 ws@0 e0.0"}},
      {"resource, mode 1 with a callback that takes the later one",
       SEFTA_ADD_JOIN, Later::kResourceSameWorkstation, &TakeTheNewOne, 0, 0,
       {"R Printer ws-1 L5 @0 level@1 ws@1 e0.0"}},
      {"resource, mode 2: refused", SEFTA_ADD_EXCLUSIVE,
       Later::kResourceSameWorkstation, nullptr, SEFTA_EXISTS, SEFTA_EXISTS,
       {"R Printer WS-1 L1 @? e0.0"}},
      {"resource, mode 3, same workstation: the level is overridden",
       SEFTA_ADD_OVERRIDE, Later::kResourceSameWorkstation, nullptr, 0, 0,
       {"R Printer WS-1 L5 @0 level@1 ws@0 e0.0"}},
      {"resource, mode 3, another workstation: joins", SEFTA_ADD_OVERRIDE,
       Later::kResourceOther, nullptr, 0, 0,
       {"R Printer WS-1 L1 @0 level@0 ws@0 e0.0",
        "R Printer WS-2 L5 @1 level@1 ws@1 e0.1"}},
      {"resource, mode 4: joins", SEFTA_ADD_APPEND,
       Later::kResourceSameWorkstation, nullptr, 0, 0,
       {"R Printer WS-1 L1 @0 level@0 ws@0 e0.0",
        "R Printer ws-1 L5 @1 level@1 ws@1 e0.1"}},
      {"resource, mode 5: beside", SEFTA_ADD_SEPARATE,
       Later::kResourceSameWorkstation, nullptr, 0, 0,
       {"R Printer WS-1 L1 @0 level@0 ws@0 e0.0",
        "R Printer ws-1 L5 @1 level@1 ws@1 e1.0"}},
      {"resource, mode 7 with a callback that declines: the earlier stays",
       SEFTA_ADD_KEEP, Later::kResourceSameWorkstation, &OfferTheNext, 0, 0,
       {"R Printer WS-1 L1 @0 level@0 ws@0 e0.0"}},
      {"resource, mode 7 with a callback that takes the later one",
       SEFTA_ADD_KEEP, Later::kResourceOther, &TakeTheNewOne, 0, 0,
       {"R Printer WS-2 L5 @0 level@1 ws@1 e0.0"}},
  };
  int64_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++id;
    const bool property = c.later == Later::kProperty;
    SaveRecord(kGroup, id, [&](ImpHandle collection) {
      if (property) {
        AddProp(collection, 1, "Theme", 1);
      } else {
        AddRes(collection, 1, "Printer", "WS-1", 1);
      }
    });
    SaveRecord(kUser, id, [&](ImpHandle collection) {
      if (property) {
        AddProp(collection, 2, "THEME", 2);
      } else {
        AddRes(collection, 2, "Printer",
               c.later == Later::kResourceOther ? "WS-2" : "ws-1", 5);
      }
    });
    ImpHandle destination = SeftaImpCreateImpHandle();
    ASSERT_NE(destination, nullptr);
    if (c.callback != nullptr) {
      ASSERT_EQ(SeftaImpSetMergeCallback(destination, c.callback, 0),
                SEFTA_OK);
    }
    SeftaLayer layers[] = {{kGroup, id, 99}, {kUser, id, 99}};
    std::vector<std::string> rows;
    const SeftaStatus status =
        SeftaBuildEffective(db_, destination, layers, 2,
                            c.mode | SEFTA_SEARCH_BY_NAME, &CollectEffective,
                            &rows);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(layers[0].status, SEFTA_OK);
    EXPECT_EQ(layers[1].status, c.userStatus);
    if (status != SEFTA_OK) {
      EXPECT_TRUE(rows.empty()) << "a failed build visits nothing";
      rows = Content(destination);
    }
    EXPECT_EQ(rows, c.rows);
    SeftaImpDeleteImpHandle(destination);
  }
}

// SLP group, group and user in that order over a destination that held an
// object already: the missing SLP group is skipped without a failure
// message, an object inside an appended buffer of the group's record is the
// group's, the user's override replaces one of the group's properties, and
// what the destination held keeps no layer.
TEST_P(EffectiveTest, LayersApplyInOrderAndMissingRecordsAreSkipped) {
  SaveRecord(kGroup, 2, [&](ImpHandle collection) {
    AddProp(collection, 1, "Theme", 1);
    AddProp(collection, 2, "Lang", 1);
    ImpHandle inner = SeftaImpCreateImpHandle();
    AddProp(inner, 3, "Inner", 1);
    void* bytes = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(SeftaSerialize(inner, &bytes, &size), SEFTA_OK);
    SeftaImpDeleteImpHandle(inner);
    ASSERT_EQ(SeftaAppend(collection, bytes, size, 0), SEFTA_OK);
  });
  SaveRecord(kUser, 3, [&](ImpHandle collection) {
    AddProp(collection, 4, "Theme", 3);
    AddProp(collection, 5, "Own", 3);
  });
  // An empty record is applied and adds nothing.
  SaveRecord(kGroup, 4, [](ImpHandle) {});

  ImpHandle destination = SeftaImpCreateImpHandle();
  ASSERT_NE(destination, nullptr);
  AddProp(destination, 9, "Default", 9);
  SeftaLayer layers[] = {
      {kSlpGroup, 1, 99}, {kGroup, 2, 99}, {kGroup, 4, 99}, {kUser, 3, 99}};
  std::vector<std::string> rows;
  MessageCapture capture;
  ASSERT_EQ(SeftaBuildEffective(db_, destination, layers, 4,
                                SEFTA_ADD_OVERRIDE | SEFTA_SEARCH_BY_NAME,
                                &CollectEffective, &rows),
            SEFTA_OK);
  // The expansion reports its recursion into a buffer at failure level
  // (its own words); the loads and the build report nothing.
  for (const CapturedMessage& message : capture.messages()) {
    if (!SEFTA_IS_FAILURE(message.levelA, message.levelB)) continue;
    EXPECT_TRUE(message.text.starts_with("iSeftaAppendImp recalling"))
        << message.text;
  }
  EXPECT_EQ(layers[0].status, SEFTA_NOT_FOUND);
  EXPECT_EQ(layers[1].status, SEFTA_OK);
  EXPECT_EQ(layers[2].status, SEFTA_OK);
  EXPECT_EQ(layers[3].status, SEFTA_OK);
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "P Default=9 @- e0.0", "P Theme=3 @3 e1.0",
                      "P Lang=1 @1 e2.0", "P Inner=1 @1 e3.0",
                      "P Own=3 @3 e4.0"}));

  // A visitor that stops ends the visits, not the build.
  int visits = 0;
  ImpHandle again = SeftaImpCreateImpHandle();
  ASSERT_EQ(SeftaBuildEffective(
                db_, again, layers, 4, SEFTA_ADD_OVERRIDE | SEFTA_SEARCH_BY_NAME,
                [](void* context, const SeftaEffectiveObject*) {
                  return ++*static_cast<int*>(context) == 2 ? 1 : 0;
                },
                &visits),
            SEFTA_OK);
  EXPECT_EQ(visits, 2);
  EXPECT_EQ(Content(again).size(), 4u);
  // Without a visitor the build alone.
  ImpHandle plain = SeftaImpCreateImpHandle();
  ASSERT_EQ(SeftaBuildEffective(db_, plain, layers, 4,
                                SEFTA_ADD_OVERRIDE | SEFTA_SEARCH_BY_NAME,
                                nullptr, nullptr),
            SEFTA_OK);
  EXPECT_EQ(Content(plain), Content(again));
  SeftaImpDeleteImpHandle(plain);
  SeftaImpDeleteImpHandle(again);
  SeftaImpDeleteImpHandle(destination);
}

// A record that does not load fails the build with the loads' own messages
// before the destination is touched; the records after it are not reached.
TEST_P(EffectiveTest, ARecordThatDoesNotLoadFailsTheBuildAndChangesNothing) {
  SaveRecord(kGroup, 2, [&](ImpHandle collection) {
    AddProp(collection, 1, "Theme", 1);
  });
  SaveRecord(kUser, 3, [&](ImpHandle collection) {
    AddProp(collection, 2, "Own", 3);
  });
  const std::string notACollection("\x07 not a collection", 18);
  ASSERT_EQ(SeftaSaveById(db_, notACollection.data(),
                          static_cast<uint32_t>(notACollection.size()),
                          kGroup, 5),
            SEFTA_OK);
  SaveRecord(kGroup, 6, [&](ImpHandle collection) {
    AddProp(collection, 1, "Damaged", 1);
  });
  // Changed behind the library's back: the checksum no longer matches.
  SetStoredValue("6_Group", "Data", std::string("\0\x02zz", 4));

  for (int64_t bad : {5, 6}) {
    SCOPED_TRACE(bad);
    ImpHandle destination = SeftaImpCreateImpHandle();
    AddProp(destination, 9, "Default", 9);
    SeftaLayer layers[] = {
        {kGroup, 2, 99}, {kGroup, bad, 99}, {kUser, 3, 99}};
    MessageCapture capture;
    std::vector<std::string> rows;
    EXPECT_EQ(SeftaBuildEffective(db_, destination, layers, 3,
                                  SEFTA_ADD_OVERRIDE | SEFTA_SEARCH_BY_NAME,
                                  &CollectEffective, &rows),
              SEFTA_REPOSITORY_FAILURE);
    EXPECT_EQ(layers[0].status, SEFTA_CANNOT);
    EXPECT_EQ(layers[1].status, SEFTA_REPOSITORY_FAILURE);
    EXPECT_EQ(layers[2].status, SEFTA_CANNOT);
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(Content(destination),
              std::vector<std::string>{"P Default=9 @? e0.0"});
    EXPECT_TRUE(capture.HasPrefix("SeftaTryLoadImpById "));
    EXPECT_TRUE(capture.Has("SeftaBuildEffective layer 1 " +
                            std::to_string(bad) + "_Group does not load <6>"));
    SeftaImpDeleteImpHandle(destination);
  }
}

TEST_P(EffectiveTest, BadArgumentsAreRefusedBeforeAnythingLoads) {
  ImpHandle destination = SeftaImpCreateImpHandle();
  SeftaLayer layers[] = {{kGroup, 2, 99}, {3, 1, 99}};
  MessageCapture capture;
  EXPECT_EQ(SeftaBuildEffective(nullptr, destination, layers, 1, 0, nullptr,
                                nullptr),
            SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(SeftaBuildEffective(db_, nullptr, layers, 1, 0, nullptr, nullptr),
            SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(SeftaBuildEffective(db_, destination, nullptr, 1, 0, nullptr,
                                nullptr),
            SEFTA_INVALID_PARAMETER);
  EXPECT_TRUE(capture.Has("SeftaBuildEffective Invalid Parameter"));
  EXPECT_EQ(SeftaBuildEffective(db_, destination, layers, 2, 0, nullptr,
                                nullptr),
            SEFTA_INVALID_PARAMETER);
  EXPECT_TRUE(
      capture.Has("SeftaBuildEffective Invalid Parameter record kind 3"));
  EXPECT_EQ(layers[0].status, 99) << "a refused build writes no status";
  // No layers: nothing to apply, the destination is visited as it is.
  EXPECT_EQ(SeftaBuildEffective(db_, destination, nullptr, 0, 0, nullptr,
                                nullptr),
            SEFTA_OK);
  SeftaImpDeleteImpHandle(destination);
}

}  // namespace
