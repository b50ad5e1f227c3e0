// Single database objects: SeftaLoadObject, SeftaSaveObject (with its switch
// to writing), SeftaDeleteObject, the internal handle functions and the
// three entry points that are not implemented.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "frame/library_state.h"
#include "repository/obr.h"
#include "base/test_hooks.h"
#include "sefta/sefta.h"
#include "store/database.h"
#include "store/object_handles.h"
#include "store/records.h"
#include "store/store_fixture.h"
#include "support/lock_probe.h"
#include "support/message_capture.h"

namespace {

using sefta::base::testhooks::FailNth;
using sefta::base::testhooks::LiveObjectCount;
using sefta::base::testhooks::Site;
using sefta::frame::GlobalLock;
using sefta::store::dbProject;
using sefta::store::iSefInitUnloadAndFreeObj;
using sefta::store::kRecordClass;
using sefta::store::kRecordItemData;
using sefta::store::ScopedObjectHandle;

// Each test starts with a writable database in db_ and one record of six bytes, "stored", under
// kind SEFTA_KIND_USER and id 4711. The usual path of a test is DesignateRecord, which yields a
// handle, then SeftaLoadObject to fill it, then DataOf or SetData, and at the end Release or a
// call that ends the handle itself.
class ObjectsTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // A skip in the base SetUp only leaves that function, so this one has to stop by itself before
    // it opens a database.
    if (IsSkipped()) return;
    db_ = Open();
    ASSERT_NE(db_, nullptr);
    // The length 6 leaves out the terminating null, which is why the tests can compare the loaded
    // bytes with "stored" directly.
    ASSERT_EQ(SeftaSaveById(db_, "stored", 6, SEFTA_KIND_USER, 4711), SEFTA_OK);
  }

  // A handle that designates the stored record 4711_User without holding
  // it: the create finds that the record exists.
  void* DesignateRecord(DbHandle db) {
    void* object = nullptr;
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. The caller
    // owns the returned handle and has to end it.
    EXPECT_EQ(OBR_InitObjectHandle(&object), OBR_OK);
    uint32_t detail = 0;
    EXPECT_EQ(OBR_CreateObject(dbProject, db, kRecordClass, "4711_User", object,
                               &detail),
              OBR_ERR_EXISTS);
    EXPECT_EQ(detail, OBR_DETAIL_EXISTS);
    return object;
  }

  static std::string DataOf(void* object) {
    char buffer[64] = {};
    // Goes in as the room in the buffer, 64, and comes out as the number of bytes read, 6 for
    // "stored". The string is built from that count, not from a terminating null.
    uint32_t length = sizeof buffer;
    uint32_t detail = 0;
    if (OBR_GetProperty(object, kRecordItemData, buffer, &length, &detail) !=
        OBR_OK) {
      return "<no data>";
    }
    return std::string(buffer, length);
  }

  // Changes only the data held by the handle; the stored record stays as it was until
  // SeftaSaveObject succeeds. A failed ASSERT here leaves this helper, not the calling test.
  static void SetData(void* object, const std::string& data) {
    uint32_t length = static_cast<uint32_t>(data.size());
    uint32_t detail = 0;
    ASSERT_EQ(
        OBR_SetProperty(object, kRecordItemData, data.data(), &length, &detail),
        OBR_OK);
  }

  // Takes the address of the handle because the call also sets the caller's pointer to null.
  static void Release(void** object) {
    uint32_t detail = 0;
    EXPECT_EQ(iSefInitUnloadAndFreeObj(object, &detail), SEFTA_OK);
  }

  DbHandle db_ = nullptr;
};

// Without an instantiation none of the TEST_P bodies below would run.
INSTANTIATE_STORE_BACKENDS(ObjectsTest);

TEST_P(ObjectsTest, LoadObjectLoadsTheDesignatedObject) {
  void* object = DesignateRecord(db_);
  EXPECT_EQ(SeftaLoadObject(db_, &object), SEFTA_OK);
  EXPECT_EQ(DataOf(object), "stored");
  EXPECT_TRUE(GlobalLockIsFree());
  Release(&object);
  EXPECT_EQ(object, nullptr);
}

// A null handle is replaced by a fresh one, which designates nothing: the
// load fails and the handle is ended again.
TEST_P(ObjectsTest, LoadObjectWithANullHandleEndsTheFreshHandle) {
  // Taken before the call, so that an equal count afterwards shows that the fresh handle is gone.
  const int64_t live = LiveObjectCount();
  MessageCapture capture;
  void* object = nullptr;
  EXPECT_EQ(SeftaLoadObject(db_, &object), SEFTA_REPOSITORY_FAILURE);
  EXPECT_EQ(object, nullptr);
  // Only the prefix is compared, which leaves the repository's own code in the brackets open. The
  // outer message carries the translated status, 6.
  EXPECT_TRUE(
      capture.HasPrefix("iSefInitAndLoadObjectHnd OBR_LoadObject failed <"));
  EXPECT_TRUE(
      capture.Has("SeftaLoadObject iSefInitAndLoadObjectHnd failed <6>", 9, 5));
  EXPECT_EQ(LiveObjectCount(), live);
  EXPECT_TRUE(GlobalLockIsFree());
}

// The lock is re-entrant: a thread that holds it may call the locking
// database functions, which leave its own hold in place.
TEST_P(ObjectsTest, LoadObjectUnderAHeldLockDoesNotBlock) {
  void* object = DesignateRecord(db_);
  {
    GlobalLock held;
    EXPECT_EQ(SeftaLoadObject(db_, &object), SEFTA_OK);
    // Fails if the load gave up the lock altogether instead of only the hold it took itself.
    EXPECT_FALSE(GlobalLockIsFree()) << "the outer hold remains";
  }
  EXPECT_TRUE(GlobalLockIsFree());
  Release(&object);
}

// SeftaSaveObject switches a read-only database to writing before it
// saves, so the change reaches the file; saves by id then go through too.
TEST_P(ObjectsTest, SaveObjectSwitchesAReadOnlyDatabaseToWriting) {
  ASSERT_EQ(SeftaCloseDb(db_, 0), SEFTA_OK);
  DbHandle readOnly = Open("store.db", 2);
  ASSERT_NE(readOnly, nullptr);
  // Shows that the database really starts read-only; without this refusal the successful saves
  // below would prove no switch.
  ASSERT_EQ(SeftaSaveById(readOnly, "refused", 7, SEFTA_KIND_USER, 1),
            SEFTA_REPOSITORY_FAILURE);

  void* object = DesignateRecord(readOnly);
  ASSERT_EQ(SeftaLoadObject(readOnly, &object), SEFTA_OK);
  SetData(object, "saved by object");
  EXPECT_EQ(SeftaSaveObject(readOnly, object), SEFTA_OK);
  EXPECT_TRUE(GlobalLockIsFree());
  Release(&object);
  // The same handle and the same id 1 as in the refused save, so only the switch made by
  // SeftaSaveObject can explain the different result.
  EXPECT_EQ(SeftaSaveById(readOnly, "now writable", 12, SEFTA_KIND_USER, 1),
            SEFTA_OK);
  ASSERT_EQ(SeftaCloseDb(readOnly, 0), SEFTA_OK);

  // Reads through a new handle after the close, so the value has to come from the store and not
  // from anything the old handle kept.
  DbHandle reopened = Open("store.db", 2);
  void* buffer = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(SeftaLoadById(reopened, &buffer, &size, SEFTA_KIND_USER, 4711),
            SEFTA_OK);
  EXPECT_EQ(std::string(static_cast<char*>(buffer), size), "saved by object");
  SeftaFree(buffer, size);
}

TEST_P(ObjectsTest, SaveObjectFailureGives6AndFreesTheLock) {
  void* object = DesignateRecord(db_);
  ASSERT_EQ(SeftaLoadObject(db_, &object), SEFTA_OK);
  SetData(object, "not saved");
  MessageCapture capture;
  // Armed only after the handle is designated and loaded, so that the fault hits the save. The
  // injected code 99 shows in the inner message, and the outer one reports the 6 it becomes.
  FailNth(Site::kObr, 1, "OBR_SaveObject");
  EXPECT_EQ(SeftaSaveObject(db_, object), SEFTA_REPOSITORY_FAILURE);
  // Disarmed before the release and the load below, which have to reach the repository
  // undisturbed.
  sefta::base::testhooks::DisarmAll();
  EXPECT_TRUE(capture.Has("iSefSaveObject OBR_SaveObject failed <99>", 9, 5));
  EXPECT_TRUE(capture.Has("SeftaSaveObject iSefSaveObject failed <6>", 9, 5));
  EXPECT_TRUE(GlobalLockIsFree());
  Release(&object);

  void* buffer = nullptr;
  uint32_t size = 0;
  // The handle held "not saved" when the save failed, so reading "stored" by id shows that nothing
  // of it reached the record.
  ASSERT_EQ(SeftaLoadById(db_, &buffer, &size, SEFTA_KIND_USER, 4711),
            SEFTA_OK);
  EXPECT_EQ(std::string(static_cast<char*>(buffer), size), "stored");
  SeftaFree(buffer, size);
}

// SeftaDeleteObject ends the handle on success and on failure alike (a leak
// would show in the live object count and in the sanitizer build).
TEST_P(ObjectsTest, DeleteObjectEndsTheHandleWhateverTheOutcome) {
  const int64_t live = LiveObjectCount();
  {
    MessageCapture capture;
    void* object = DesignateRecord(db_);
    ASSERT_EQ(SeftaLoadObject(db_, &object), SEFTA_OK);
    FailNth(Site::kObr, 1, "OBR_DeleteObjectEx");
    // No Release follows: the handle is already ended although the delete failed, and the pointer
    // must not be used again.
    EXPECT_EQ(SeftaDeleteObject(db_, object, 0), SEFTA_REPOSITORY_FAILURE);
    sefta::base::testhooks::DisarmAll();
    EXPECT_TRUE(
        capture.Has("SeftaDeleteObject OBR_DeleteObjectEx failed <99>", 9, 5));
    EXPECT_EQ(LiveObjectCount(), live);
  }
  // A new handle is needed, and getting it is a check too: DesignateRecord expects OBR_ERR_EXISTS,
  // so the failed delete must have left the record in place.
  void* object = DesignateRecord(db_);
  ASSERT_EQ(SeftaLoadObject(db_, &object), SEFTA_OK);
  EXPECT_EQ(SeftaDeleteObject(db_, object, 0x7FFFFFFF), SEFTA_OK)
      << "the delete flags are the caller's and change nothing";
  EXPECT_EQ(LiveObjectCount(), live);
  void* buffer = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(SeftaLoadById(db_, &buffer, &size, SEFTA_KIND_USER, 4711),
            SEFTA_REPOSITORY_FAILURE);
}

TEST_P(ObjectsTest, NullArgumentsGive1) {
  int marker = 0;
  void* object = &marker;  // never used: the null argument is seen first
  // The lambdas capture nothing, so that they convert to a plain function pointer; the database
  // and the object reach them as arguments.
  struct Check {
    const char* message;
    SeftaStatus (*call)(DbHandle, void**);
  } checks[] = {
      {"SeftaLoadObject Invalid Parameter",
       [](DbHandle, void**) { return SeftaLoadObject(nullptr, nullptr); }},
      {"SeftaLoadObject Invalid Parameter",
       [](DbHandle db, void**) { return SeftaLoadObject(db, nullptr); }},
      {"SeftaSaveObject Invalid Parameter",
       [](DbHandle db, void**) { return SeftaSaveObject(db, nullptr); }},
      {"SeftaSaveObject Invalid Parameter",
       [](DbHandle, void** o) { return SeftaSaveObject(nullptr, o); }},
      {"SeftaDeleteObject Invalid Parameter",
       [](DbHandle db, void**) { return SeftaDeleteObject(db, nullptr, 0); }},
      {"SeftaDeleteObject Invalid Parameter",
       [](DbHandle, void** o) { return SeftaDeleteObject(nullptr, o, 0); }},
  };
  for (const Check& check : checks) {
    SCOPED_TRACE(check.message);
    // A new capture for each case, since two cases in a row expect the same text and the first
    // one's message would satisfy the second.
    MessageCapture capture;
    EXPECT_EQ(check.call(db_, &object), SEFTA_INVALID_PARAMETER);
    EXPECT_TRUE(capture.Has(check.message, 9, 5));
    EXPECT_TRUE(GlobalLockIsFree());
  }
  MessageCapture capture;
  void* none = nullptr;
  uint32_t detail = 0;
  EXPECT_EQ(iSefInitUnloadAndFreeObj(&none, &detail), SEFTA_INVALID_PARAMETER);
  EXPECT_TRUE(capture.texts().empty()) << "a null handle is not logged";
}

// The owner of a record handle ends it when it goes out of scope, once:
// an early Release() leaves nothing for the end of the scope, and a handle
// given up with Abandon() is not touched again.
TEST_P(ObjectsTest, ScopedObjectHandleEndsItsHandleOnce) {
  const int64_t live = LiveObjectCount();
  {
    ScopedObjectHandle owner;
    *owner.address() = DesignateRecord(db_);
    ASSERT_EQ(SeftaLoadObject(db_, owner.address()), SEFTA_OK);
    EXPECT_EQ(DataOf(owner.get()), "stored");
    // Makes sure that a loaded handle counts as live; otherwise the equal count after the scope
    // would prove nothing.
    EXPECT_GT(LiveObjectCount(), live);
  }
  EXPECT_EQ(LiveObjectCount(), live) << "the end of the scope ends the handle";

  MessageCapture capture;
  {
    ScopedObjectHandle owner;
    *owner.address() = DesignateRecord(db_);
    ASSERT_EQ(SeftaLoadObject(db_, owner.address()), SEFTA_OK);
    EXPECT_EQ(owner.Release(), SEFTA_OK);
    EXPECT_EQ(owner.get(), nullptr);
    EXPECT_EQ(LiveObjectCount(), live);
    // The first Release left a null handle, so the second gives the status for a null argument and
    // logs nothing.
    EXPECT_EQ(owner.Release(), SEFTA_INVALID_PARAMETER) << "nothing held";
  }
  void* kept = DesignateRecord(db_);
  ASSERT_EQ(SeftaLoadObject(db_, &kept), SEFTA_OK);
  {
    ScopedObjectHandle owner;
    *owner.address() = kept;
    // The owner gives up the handle without ending it, so kept is still valid and the test has to
    // release it.
    owner.Abandon();
  }
  EXPECT_EQ(DataOf(kept), "stored") << "an abandoned handle stays loaded";
  Release(&kept);
  EXPECT_EQ(LiveObjectCount(), live);
  EXPECT_TRUE(capture.texts().empty());
}

// A plain TEST without the fixture, as these calls need no database.
TEST(NotImplementedTest, StubsGive2ForAnyArguments) {
  MessageCapture capture;
  int something = 0;
  EXPECT_EQ(SeftaAddObject(nullptr, 0, nullptr, nullptr, 0), SEFTA_CANNOT);
  EXPECT_EQ(SeftaAddObject(&something, -1, "name", &something, 7),
            SEFTA_CANNOT);
  EXPECT_EQ(SeftaGetNextObject(nullptr, nullptr, nullptr, nullptr, nullptr, 0),
            SEFTA_CANNOT);
  EXPECT_EQ(SeftaLoadCustomLib(nullptr, nullptr), SEFTA_CANNOT);
  EXPECT_EQ(SeftaLoadCustomLib(&something, &something), SEFTA_CANNOT);
  // Two calls, one with null arguments and one with real ones, and each has to log its message.
  EXPECT_EQ(capture.Count("SeftaAddObject Not Implemented"), 2u);
  EXPECT_TRUE(capture.Has("SeftaGetNextObject Not Implemented", 9, 5));
  EXPECT_EQ(capture.Count("SeftaLoadCustomLib Not Implemented"), 2u);
  // The stubs got this address as an argument and must not write through it.
  EXPECT_EQ(something, 0);
  EXPECT_TRUE(GlobalLockIsFree());
}

}  // namespace
