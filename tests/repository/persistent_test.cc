// Persistent repositories, over a fake storage backend kept by the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "repository/backend_opener.h"
#include "repository/obr_batch.h"
#include "repository/obr_check.h"
#include "repository/obr_list.h"
#include "repository/storage_backend.h"
#include "repository/fixture.h"

namespace {

using sefta::repo::BatchWrite;
using sefta::repo::COBRError;
using sefta::repo::COBRObject;
using sefta::repo::StorageBackend;
using sefta::repo::StoredItem;
using sefta::repo::StoredObject;

// The contents of a fake store, shared by the backends opened on it so that
// it outlives them.
struct FakeStore {
  // The key is the class path and then the name, so iteration runs in the order of class and name.
  // The listing and walk tests lean on that order. The key repeats two fields of the object, so an
  // entry planted by hand has to give the same class and name in both places.
  std::map<std::pair<std::string, std::string>, StoredObject> objects;
  // Set by the opener from the mode of each open that succeeds and cleared by SwitchToWrite. Save
  // and Delete look at it before they touch anything else.
  bool readOnly = false;
  // This and lastMode are recorded before failOpen is looked at, so a refused open leaves its
  // arguments here too.
  std::string lastConnectInfo;
  uint32_t lastMode = 0;
  // The fail settings are not used up by a call: once set, each later call of that kind fails
  // until the test puts OBR_OK back.
  ObrStatus failSave = OBR_OK;
  ObrStatus failOpen = OBR_OK;
  std::vector<std::string> faults;  // what Check reports
  ObrStatus failCheck = OBR_OK;
  // Each WriteBatch: "save <class> <name>" / "delete <class> <name>".
  std::vector<std::vector<std::string>> batches;
  ObrStatus failBatch = OBR_OK;
  // The save that ExistsForSave began and no save or EndSave ended (its
  // object's name, empty for none; the store has one, as a file's
  // connection has one transaction), and each save EndSave ended.
  std::string openSave;
  std::vector<std::string> endedSaves;
};

// Holds nothing but its share of the FakeStore, so a repository can be closed and its backend
// destroyed while the test still reads what was written, and a later open sees the same objects.
class FakeBackend : public StorageBackend {
 public:
  explicit FakeBackend(std::shared_ptr<FakeStore> store)
      : store_(std::move(store)) {}

  ObrStatus Load(const std::string& classPath, const std::string& name,
                 StoredObject* out, std::string*) override {
    auto it = store_->objects.find({classPath, name});
    if (it == store_->objects.end()) return OBR_ERR_NOT_FOUND;
    *out = it->second;
    return OBR_OK;
  }
  ObrStatus Exists(const std::string& classPath, const std::string& name,
                   bool* exists, std::string*) override {
    *exists = false;
    // An empty class path asks about the name in all classes, which is how a name held by another
    // class is found. The map is ordered by class first, so a name alone has no key to look up and
    // the whole map is scanned.
    for (const auto& [key, object] : store_->objects) {
      if (key.second == name && (classPath.empty() || key.first == classPath))
        *exists = true;
    }
    return OBR_OK;
  }
  // Notes the name whether or not the object turns out to exist, so a create that ends in
  // OBR_ERR_EXISTS also leaves a save open. A save begun under the empty name looks the same as
  // none, and EndSave does nothing for it.
  ObrStatus ExistsForSave(const std::string& classPath,
                          const std::string& name, bool* exists,
                          std::string* error) override {
    store_->openSave = name;  // a save begun before ends here unwritten
    return Exists(classPath, name, exists, error);
  }
  // Takes no name and ends whatever save is open at the moment, even one begun for another handle.
  // The caller has to know that the open save is its own. A second call finds nothing open and
  // adds no entry to endedSaves.
  void EndSave() override {
    if (store_->openSave.empty()) return;
    store_->endedSaves.push_back(store_->openSave);
    store_->openSave.clear();
  }
  ObrStatus Save(const StoredObject& object, std::string* error) override {
    if (store_->readOnly) return OBR_ERR_READONLY;
    // Ends the open save before failSave is looked at, so a save that fails for want of space also
    // leaves nothing for EndSave. A read-only refusal returns earlier and leaves the open save as
    // it was.
    store_->openSave.clear();
    if (store_->failSave != OBR_OK) {
      *error = "disk full";
      return store_->failSave;
    }
    store_->objects[{object.classPath, object.name}] = object;
    return OBR_OK;
  }
  ObrStatus Delete(const std::string& classPath, const std::string& name,
                   std::string*) override {
    if (store_->readOnly) return OBR_ERR_READONLY;
    // The keys of a map are unique, so erase gives 1 or 0, and 0 means that no object had this
    // class and name.
    return store_->objects.erase({classPath, name}) == 1 ? OBR_OK
                                                          : OBR_ERR_NOT_FOUND;
  }
  // Works in three steps whose order matters: log the batch, refuse it if failBatch is set, then
  // apply it. A refused batch is therefore counted in batches while objects stays untouched, which
  // gives the all-or-nothing result the tests expect of a commit.
  ObrStatus WriteBatch(const BatchWrite* writes, size_t count,
                       std::string* error) override {
    std::vector<std::string>& seen = store_->batches.emplace_back();
    for (size_t i = 0; i < count; ++i) {
      seen.push_back(std::string(writes[i].deleted ? "delete " : "save ") +
                     std::string(writes[i].classPath) + " " +
                     std::string(writes[i].name));
    }
    if (store_->failBatch != OBR_OK) {
      *error = "disk full";
      return store_->failBatch;
    }
    for (size_t i = 0; i < count; ++i) {
      const BatchWrite& write = writes[i];
      std::pair<std::string, std::string> key(write.classPath, write.name);
      if (write.deleted) {
        // Erasing a key that is not there is no error here, unlike in Delete. A batch that saved
        // and then deleted a new object still sends its delete, although the store never held it.
        store_->objects.erase(key);
        continue;
      }
      StoredObject& object = store_->objects[key];
      // Assigning a fresh object with no items first makes the write a replacement: items of the
      // earlier state that the new one lacks do not survive. The subscript above has already made
      // an empty entry if there was none.
      object = StoredObject{key.first, key.second, {}};
      for (size_t item = 0; item < write.count; ++item) {
        object.items.push_back({std::string(write.items[item].name),
                                std::string(write.items[item].bytes)});
      }
    }
    return OBR_OK;
  }
  ObrStatus SwitchToWrite(std::string*) override {
    store_->readOnly = false;
    return OBR_OK;
  }
  ObrStatus ForEach(const std::string& classPath,
                    const std::function<bool(const StoredObject&)>& visit,
                    std::string*) override {
    // Visits in the order of names within the class. A visitor that returns false ends the walk
    // early, and that still counts as OBR_OK.
    for (const auto& [key, object] : store_->objects) {
      if (key.first == classPath && !visit(object)) break;
    }
    return OBR_OK;
  }
  ObrStatus Check(std::vector<std::string>* faults,
                  std::string* error) override {
    // The failure is taken before *faults is assigned, so the caller's list keeps its old contents
    // then. On success the assignment replaces the list instead of adding to it.
    if (store_->failCheck != OBR_OK) {
      *error = "server gone";
      return store_->failCheck;
    }
    *faults = store_->faults;
    return OBR_OK;
  }

 private:
  std::shared_ptr<FakeStore> store_;
};

// Runs the repository calls against a FakeStore in place of a real database. SetUp installs an
// opener that builds a FakeBackend on store_; the tests then work through the OBR calls and look
// into store_ to see what reached the backend, or plant objects and failures there beforehand.
class PersistentTest : public RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    store_ = std::make_shared<FakeStore>();
    // The opener captures this shared pointer by value and not the fixture, so it keeps the store
    // alive by itself for as long as it is installed.
    std::shared_ptr<FakeStore> store = store_;
    sefta::repo::SetBackendOpenerForTesting(
        [store](const std::string& connectInfo, uint32_t mode,
                std::unique_ptr<StorageBackend>* out, std::string* error) {
          store->lastConnectInfo = connectInfo;
          store->lastMode = mode;
          if (store->failOpen != OBR_OK) {
            *error = "cannot open";
            return store->failOpen;
          }
          // Each open sets the flag afresh, so opening for writing after a read-only open makes
          // the same store writable again.
          store->readOnly = mode == OBR_MODE_READONLY;
          *out = std::make_unique<FakeBackend>(store);
          return OBR_OK;
        });
  }
  void TearDown() override {
    // Passing null puts the default opener back, so that later tests in the process do not open
    // this test's fake store.
    sefta::repo::SetBackendOpenerForTesting(nullptr);
    RepositoryTest::TearDown();
  }

  // Opens a repository over the fake store as a database open does.
  ObrStatus Open(uint32_t mode, void** repository,
                 const char* connectText = "fake:store") {
    void* connection = nullptr;
    uint32_t detail = 0;
    // EXPECT is used in the helpers that return a value, because a failing ASSERT executes a plain
    // return and compiles only in functions returning void.
    EXPECT_EQ(OBR_CreateConnectionObjPropDb(0, 0, &connection, connectText,
                                            &detail),
              OBR_OK);
    ObrStatus status = OBR_OpenRepository(project_, "SeftaLib", &connection, 1,
                                          mode, repository, &detail);
    // The connection is released whether the open succeeded or not. An opened repository goes on
    // working without it, as each test that uses *repository after this call shows.
    EXPECT_EQ(OBR_UnloadObjectEx(connection, 0, &detail), OBR_OK);
    EXPECT_EQ(OBR_FreeObjectHandle(&connection), OBR_OK);
    return status;
  }

  // Creates a record of `name` in `repo` on a new handle stored in *h.
  ObrStatus CreateRecord(void* repo, const char* name, void** h,
                         uint32_t* detail) {
    // Overwrites *h without releasing what it held, so the caller has to free an earlier handle
    // first. The new handle stays with the caller even when the create fails; after OBR_ERR_EXISTS
    // it designates the object found and can be loaded with a null name.
    EXPECT_EQ(OBR_InitObjectHandle(h), OBR_OK);
    return OBR_CreateObject(project_, repo, "SeftaLib/DBRecord", name, *h,
                            detail);
  }

  // Loads the object of `name` from `repo` on a new handle stored in *h.
  ObrStatus LoadByName(void* repo, const char* name, uint32_t mode, void** h,
                       uint32_t* detail) {
    EXPECT_EQ(OBR_InitObjectHandle(h), OBR_OK);
    return OBR_LoadObject(project_, repo, name, mode, *h, detail);
  }

  static void SetBytes(void* h, const char* item, const std::string& bytes) {
    uint32_t length = static_cast<uint32_t>(bytes.size());
    uint32_t detail = 0;
    // A failing ASSERT leaves only this helper, not the test that called it; the test runs on with
    // the item unchanged and the failure recorded.
    ASSERT_EQ(OBR_SetProperty(h, item, bytes.data(), &length, &detail), OBR_OK)
        << OBR_GetLastErrorText();
  }

  static std::string GetBytes(void* h, const char* item) {
    // The first call passes no buffer and only asks for the length; the second fills a buffer of
    // that size and reports the length again. An item that was never set has length 0 and comes
    // back as an empty string. The length is explicit, so zero bytes inside a value are kept.
    uint32_t length = 0;
    uint32_t detail = 0;
    EXPECT_EQ(OBR_GetProperty(h, item, nullptr, &length, &detail), OBR_OK);
    std::string out(length, '\0');
    EXPECT_EQ(OBR_GetProperty(h, item, out.data(), &length, &detail), OBR_OK);
    out.resize(length);
    return out;
  }

  static void Release(void** h) {
    uint32_t detail = 0;
    // The status is left unchecked on purpose of use with handles that hold no object, for
    // instance after a failed load, where an unload is refused. Freeing the handle has to succeed
    // in either case.
    OBR_UnloadObjectEx(*h, 0, &detail);
    EXPECT_EQ(OBR_FreeObjectHandle(h), OBR_OK);
  }

  // Saves a record `name` whose Data is `data` through a new handle.
  void SaveRecord(void* repo, const char* name, const std::string& data) {
    uint32_t detail = 0;
    void* h = nullptr;
    ObrStatus status = CreateRecord(repo, name, &h, &detail);
    // An existing record is taken over without a second lookup by name: the refused create left
    // the handle designating it, so the load passes a null name. Saving "a" twice goes through the
    // create the first time and through this branch the second time, inside a batch as well.
    if (status == OBR_ERR_EXISTS) {
      status = OBR_LoadObject(project_, repo, nullptr, OBR_LOAD_FOR_UPDATE, h,
                              &detail);
    }
    ASSERT_EQ(status, OBR_OK) << OBR_GetLastErrorText();
    SetBytes(h, "Data", data);
    EXPECT_EQ(OBR_SaveObject(h, OBR_SAVE_WHOLE, &detail), OBR_OK)
        << OBR_GetLastErrorText();
    Release(&h);
  }

  // The Data of `name` as a load by name alone finds it; "<none>" when it
  // is not found.
  std::string DataOf(void* repo, const char* name) {
    uint32_t detail = 0;
    void* h = nullptr;
    std::string data = "<none>";
    if (LoadByName(repo, name, OBR_LOAD_FOR_READ, &h, &detail) == OBR_OK) {
      data = GetBytes(h, "Data");
    }
    Release(&h);
    return data;
  }

  ObrStatus DeleteByName(void* repo, const char* name) {
    uint32_t detail = 0;
    void* h = nullptr;
    ObrStatus status = LoadByName(repo, name, OBR_LOAD_FOR_UPDATE, &h, &detail);
    // A delete also takes the loaded object out of the handle, so only the handle itself is left
    // to free. When the load failed there is no object either, and its status is returned.
    if (status == OBR_OK) status = OBR_DeleteObjectEx(h, 0, &detail);
    EXPECT_EQ(OBR_FreeObjectHandle(&h), OBR_OK);
    return status;
  }

  std::string Listed(void* repo, const char* classPath = "SeftaLib/DBRecord") {
    std::vector<std::string> names;
    uint32_t detail = 0;
    EXPECT_EQ(OBR_ListObjects(project_, repo, classPath, &names, &detail),
              OBR_OK);
    std::string out;
    // Each name is followed by a space, the last one too: the names a, d and e give "a d e ", and
    // an empty listing gives an empty string.
    for (const std::string& name : names) out += name + " ";
    return out;
  }

  std::shared_ptr<FakeStore> store_;
};

TEST_F(PersistentTest, OpensThroughTheConnectionText) {
  void* repo = nullptr;
  ASSERT_EQ(Open(OBR_MODE_READWRITE, &repo, "file:/data/sefta.db"), OBR_OK);
  EXPECT_NE(repo, nullptr);
  EXPECT_EQ(store_->lastConnectInfo, "file:/data/sefta.db");
  EXPECT_EQ(store_->lastMode, OBR_MODE_READWRITE);
  uint32_t detail = 0;
  EXPECT_EQ(OBR_CloseRepository(project_, &repo, &detail), OBR_OK);
  EXPECT_EQ(repo, nullptr);

  // Starts as a non-null address, so finding null in it below shows that a refused open writes
  // null there and does not leave the old value.
  void* bad = &detail;
  EXPECT_EQ(Open(3, &bad), OBR_ERR_PARAM);
  EXPECT_EQ(Open(0, &bad), OBR_ERR_PARAM);
  store_->failOpen = OBR_ERR_IO;
  EXPECT_EQ(Open(OBR_MODE_READONLY, &bad), OBR_ERR_IO);
  EXPECT_EQ(bad, nullptr);
  EXPECT_NE(std::string(OBR_GetLastErrorText()).find("cannot open"),
            std::string::npos);
}

TEST_F(PersistentTest, OpenChecksConnectionAndLibrary) {
  uint32_t detail = 0;
  void* connection = nullptr;
  EXPECT_EQ(OBR_CreateConnectionObjPropDb(0, 0, &connection, nullptr, &detail),
            OBR_ERR_PARAM);
  std::string tooLong(5000, 'x');
  EXPECT_EQ(OBR_CreateConnectionObjPropDb(0, 0, &connection, tooLong.c_str(),
                                          &detail),
            OBR_ERR_PARAM);
  ASSERT_EQ(OBR_CreateConnectionObjPropDb(0, 0, &connection, "fake", &detail),
            OBR_OK);
  void* repo = nullptr;
  EXPECT_EQ(OBR_OpenRepository(project_, "Other", &connection, 1, 1, &repo,
                               &detail),
            OBR_ERR_NOT_FOUND);
  EXPECT_EQ(OBR_OpenRepository(project_, "SeftaLib", &connection, 1, 1,
                               nullptr, &detail),
            OBR_ERR_PARAM);
  // An object handle is not a connection.
  void* object = nullptr;
  ASSERT_EQ(OBR_InitObjectHandle(&object), OBR_OK);
  EXPECT_EQ(OBR_OpenRepository(project_, "SeftaLib", &object, 1, 1, &repo,
                               &detail),
            OBR_ERR_PARAM);
  EXPECT_EQ(OBR_FreeObjectHandle(&object), OBR_OK);
  // A released connection opens nothing.
  ASSERT_EQ(OBR_UnloadObjectEx(connection, 0, &detail), OBR_OK);
  // The handle record still exists after the unload but no longer holds a connection, so it is
  // refused just like the object handle above. It has to be freed separately afterwards.
  EXPECT_EQ(OBR_OpenRepository(project_, "SeftaLib", &connection, 1, 1, &repo,
                               &detail),
            OBR_ERR_PARAM);
  EXPECT_EQ(OBR_FreeObjectHandle(&connection), OBR_OK);
}

TEST_F(PersistentTest, RecordIsCreatedFoundLoadedSavedAndDeleted) {
  void* repo = nullptr;
  ASSERT_EQ(Open(OBR_MODE_READWRITE, &repo), OBR_OK);
  uint32_t detail = 0;
  // The length is given because the second byte is zero; built from the literal alone, the string
  // would end after one byte. The zero and the 0xFF check that the value passes through as raw
  // bytes.
  const std::string data("\x01\x00\x02\xFF", 4);

  void* h = nullptr;
  ASSERT_EQ(CreateRecord(repo, "4711_User", &h, &detail), OBR_OK);
  EXPECT_EQ(detail, 0u);
  // The eight bytes are 4711 as a little-endian 64-bit number: 0x67 + 0x12 * 256 = 103 + 4608 =
  // 4711, the number in the record's name.
  SetBytes(h, "Id", std::string("\x67\x12\0\0\0\0\0\0", 8));
  SetBytes(h, "Type", "\x01");
  SetBytes(h, "Data", data);
  ASSERT_EQ(OBR_SaveObject(h, OBR_SAVE_WHOLE, &detail), OBR_OK);
  Release(&h);

  // The store holds the items' bytes exactly as they were set.
  auto it = store_->objects.find({"SeftaLib/DBRecord", "4711_User"});
  ASSERT_NE(it, store_->objects.end());
  ASSERT_EQ(it->second.items.size(), 3u);
  EXPECT_EQ(it->second.items[2].name, "Data");
  EXPECT_EQ(it->second.items[2].bytes, data);

  // Creating it again finds it: detail 1, and the handle designates it.
  EXPECT_EQ(CreateRecord(repo, "4711_User", &h, &detail), OBR_ERR_EXISTS);
  EXPECT_EQ(detail, OBR_DETAIL_EXISTS);
  EXPECT_EQ(Live(), 0);  // designated, not loaded
  ASSERT_EQ(OBR_LoadObject(project_, repo, nullptr, OBR_LOAD_FOR_READ, h,
                           &detail),
            OBR_OK)
      << OBR_GetLastErrorText();
  EXPECT_EQ(GetBytes(h, "Data"), data);
  SetBytes(h, "Data", "new");
  ASSERT_EQ(OBR_SaveObject(h, OBR_SAVE_WHOLE, &detail), OBR_OK);
  Release(&h);
  EXPECT_EQ(store_->objects.at({"SeftaLib/DBRecord", "4711_User"})
                .items[2]
                .bytes,
            "new");

  // Load by name, then delete.
  ASSERT_EQ(LoadByName(repo, "4711_User", OBR_LOAD_FOR_UPDATE, &h, &detail),
            OBR_OK);
  EXPECT_EQ(GetBytes(h, "Id"), std::string("\x67\x12\0\0\0\0\0\0", 8));
  ASSERT_EQ(OBR_DeleteObjectEx(h, 0x5A, &detail), OBR_OK);
  EXPECT_TRUE(store_->objects.empty());
  EXPECT_EQ(Live(), 0);
  EXPECT_EQ(OBR_LoadObject(project_, repo, "4711_User", OBR_LOAD_FOR_READ, h,
                           &detail),
            OBR_ERR_NOT_FOUND);
  // The name is gone from the store by now as well, so OBR_ERR_PARAM in place of OBR_ERR_NOT_FOUND
  // shows that the load mode is checked before the name is looked up.
  EXPECT_EQ(OBR_LoadObject(project_, repo, "4711_User", 7, h, &detail),
            OBR_ERR_PARAM);
  EXPECT_EQ(OBR_FreeObjectHandle(&h), OBR_OK);
}

// The backend keeps one save open at a time: the create of a record's save
// begins it, and only the handle whose create began it ends it, however
// the handles that came before are released.
TEST_F(PersistentTest, OnlyTheHandleThatBeganASaveEndsIt) {
  void* repo = nullptr;
  ASSERT_EQ(Open(OBR_MODE_READWRITE, &repo), OBR_OK);
  uint32_t detail = 0;
  void* first = nullptr;
  void* second = nullptr;
  ASSERT_EQ(CreateRecord(repo, "1_User", &first, &detail), OBR_OK);
  EXPECT_EQ(store_->openSave, "1_User");
  // The second create's question ends the first save in the backend.
  ASSERT_EQ(CreateRecord(repo, "2_User", &second, &detail), OBR_OK);
  EXPECT_EQ(store_->openSave, "2_User");
  // The fake's EndSave closes whichever save is open. If this release called it, "2_User" would
  // land in endedSaves and openSave would be empty, and both checks below would fail.
  Release(&first);
  EXPECT_EQ(store_->openSave, "2_User")
      << "the first handle owes nothing any more";
  EXPECT_TRUE(store_->endedSaves.empty());
  SetBytes(second, "Data", "two");
  // The save itself closes the open save in the backend, so the release that follows has nothing
  // to end and endedSaves stays empty.
  ASSERT_EQ(OBR_SaveObject(second, OBR_SAVE_WHOLE, &detail), OBR_OK);
  Release(&second);
  EXPECT_TRUE(store_->endedSaves.empty());
  EXPECT_EQ(DataOf(repo, "2_User"), "two");

  // A handle released without a save ends its own, once.
  ASSERT_EQ(CreateRecord(repo, "3_User", &first, &detail), OBR_OK);
  Release(&first);
  EXPECT_EQ(store_->endedSaves, std::vector<std::string>{"3_User"});
  EXPECT_TRUE(store_->openSave.empty());
}

TEST_F(PersistentTest, EmptyNameIsAName) {
  void* repo = nullptr;
  ASSERT_EQ(Open(OBR_MODE_READWRITE, &repo), OBR_OK);
  uint32_t detail = 0;
  void* h = nullptr;
  ASSERT_EQ(OBR_InitObjectHandle(&h), OBR_OK);
  EXPECT_EQ(OBR_CreateObject(project_, repo, "SeftaLib/DBRecord", nullptr, h,
                             &detail),
            OBR_ERR_PARAM);
  // Uses the handle of the refused create again: a null name is an error, an empty one is
  // accepted, and the refusal left the handle fit for another create.
  ASSERT_EQ(OBR_CreateObject(project_, repo, "SeftaLib/DBRecord", "", h,
                             &detail),
            OBR_OK);
  SetBytes(h, "Type", "\x03");
  ASSERT_EQ(OBR_SaveObject(h, OBR_SAVE_WHOLE, &detail), OBR_OK);
  Release(&h);
  EXPECT_EQ(store_->objects.count({"SeftaLib/DBRecord", ""}), 1u);
}

TEST_F(PersistentTest, UnloadKeepsTheDesignation) {
  void* repo = nullptr;
  ASSERT_EQ(Open(OBR_MODE_READWRITE, &repo), OBR_OK);
  // Planted straight into the store, past the repository calls, so the load below has to fetch it
  // from the backend.
  store_->objects[{"SeftaLib/DBRecord", "1_Group"}] = {
      "SeftaLib/DBRecord", "1_Group", {{"Data", "abc"}}};
  uint32_t detail = 0;
  void* h = nullptr;
  ASSERT_EQ(OBR_InitObjectHandle(&h), OBR_OK);
  EXPECT_EQ(OBR_LoadObject(project_, repo, nullptr, OBR_LOAD_FOR_READ, h,
                           &detail),
            OBR_ERR_PARAM);  // a fresh handle designates nothing
  ASSERT_EQ(OBR_LoadObject(project_, repo, "1_Group", OBR_LOAD_FOR_READ, h,
                           &detail),
            OBR_OK);
  EXPECT_EQ(Live(), 1);
  ASSERT_EQ(OBR_UnloadObjectEx(h, 0, &detail), OBR_OK);
  EXPECT_EQ(Live(), 0);
  // A second unload is refused because no object is loaded, yet the handle still knows which
  // object it stands for, and the load with a null name below brings it back.
  EXPECT_EQ(OBR_UnloadObjectEx(h, 0, &detail), OBR_ERR_STATE);
  ASSERT_EQ(OBR_LoadObject(project_, repo, nullptr, OBR_LOAD_FOR_READ, h,
                           &detail),
            OBR_OK);
  EXPECT_EQ(GetBytes(h, "Data"), "abc");
  EXPECT_EQ(GetBytes(h, "Id"), "");  // never set
  Release(&h);
}

TEST_F(PersistentTest, ReadOnlyRefusesWritesUntilSwitched) {
  store_->objects[{"SeftaLib/DBRecord", "5_User"}] = {
      "SeftaLib/DBRecord", "5_User", {{"Data", "old"}}};
  void* repo = nullptr;
  ASSERT_EQ(Open(OBR_MODE_READONLY, &repo), OBR_OK);
  uint32_t detail = 0;
  void* h = nullptr;
  ASSERT_EQ(LoadByName(repo, "5_User", OBR_LOAD_FOR_READ, &h, &detail), OBR_OK);
  // Setting an item changes only the loaded object in memory, which a read-only repository allows.
  // The refusals come when the save and the delete reach the store.
  SetBytes(h, "Data", "new");
  EXPECT_EQ(OBR_SaveObject(h, OBR_SAVE_WHOLE, &detail), OBR_ERR_READONLY);
  EXPECT_EQ(OBR_DeleteObjectEx(h, 0, &detail), OBR_ERR_READONLY);
  EXPECT_EQ(store_->objects.begin()->second.items[0].bytes, "old");

  ASSERT_EQ(OBR_SwitchToWrite(project_, repo, &detail), OBR_OK);
  EXPECT_FALSE(store_->readOnly);
  // Nothing is set again before this save: the refused save and delete left the object loaded with
  // its changed Data, and the switch takes effect for handles loaded before it.
  ASSERT_EQ(OBR_SaveObject(h, OBR_SAVE_WHOLE, &detail), OBR_OK);
  EXPECT_EQ(store_->objects.begin()->second.items[0].bytes, "new");
  Release(&h);
}

TEST_F(PersistentTest, StoreFailuresAndBadStoredObjectsComeThrough) {
  void* repo = nullptr;
  ASSERT_EQ(Open(OBR_MODE_READWRITE, &repo), OBR_OK);
  uint32_t detail = 0;
  void* h = nullptr;
  ASSERT_EQ(CreateRecord(repo, "9_User", &h, &detail), OBR_OK);
  store_->failSave = OBR_ERR_IO;
  EXPECT_EQ(OBR_SaveObject(h, OBR_SAVE_WHOLE, &detail), OBR_ERR_IO);
  EXPECT_NE(std::string(OBR_GetLastErrorText()).find("disk full"),
            std::string::npos);
  Release(&h);

  // Two ways for a stored object not to fit its class: "bad" has an item the class does not know,
  // and "short" has one byte for Level, which is a 32-bit number elsewhere in these tests.
  store_->objects[{"SeftaLib/DBRecord", "bad"}] = {
      "SeftaLib/DBRecord", "bad", {{"Bogus", "x"}}};
  store_->objects[{"SeftaLib/Resource", "short"}] = {
      "SeftaLib/Resource", "short", {{"Level", "\x01"}}};
  for (const char* name : {"bad", "short"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(LoadByName(repo, name, OBR_LOAD_FOR_READ, &h, &detail),
              OBR_ERR_FORMAT);
    EXPECT_NE(std::string(OBR_GetLastErrorText()).find(name),
              std::string::npos);
    // Freed without an unload, because a load that fails on the format leaves no object behind;
    // the Live() check after the loop confirms it.
    EXPECT_EQ(OBR_FreeObjectHandle(&h), OBR_OK);
  }
  EXPECT_EQ(Live(), 0);
}

// A stored object that does not decode is replaced whole without being
// read; only a handle that designates a stored object of a known class can
// be renewed.
TEST_F(PersistentTest, RenewObjectReplacesAStoredObjectUnread) {
  void* repo = nullptr;
  ASSERT_EQ(Open(OBR_MODE_READWRITE, &repo), OBR_OK);
  store_->objects[{"SeftaLib/DBRecord", "bad"}] = {
      "SeftaLib/DBRecord", "bad", {{"Bogus", "x"}, {"Data", "old"}}};
  uint32_t detail = 0;
  void* h = nullptr;
  ASSERT_EQ(OBR_InitObjectHandle(&h), OBR_OK);
  EXPECT_EQ(OBR_RenewObject(h, &detail), OBR_ERR_STATE) << "an empty handle";
  ASSERT_EQ(OBR_FreeObjectHandle(&h), OBR_OK);

  // Finding that the name exists does not decode the object, so the create can designate it
  // although a load would fail on its unknown item.
  ASSERT_EQ(CreateRecord(repo, "bad", &h, &detail), OBR_ERR_EXISTS);
  ASSERT_EQ(OBR_RenewObject(h, &detail), OBR_OK) << OBR_GetLastErrorText();
  EXPECT_EQ(Live(), 1);
  EXPECT_EQ(GetBytes(h, "Data"), "") << "every item unset";
  EXPECT_EQ(OBR_RenewObject(h, &detail), OBR_ERR_STATE) << "loaded already";
  SetBytes(h, "Data", "new");
  ASSERT_EQ(OBR_SaveObject(h, OBR_SAVE_WHOLE, &detail), OBR_OK);
  Release(&h);
  EXPECT_EQ(Live(), 0);
  const StoredObject& stored = store_->objects[{"SeftaLib/DBRecord", "bad"}];
  // One item, where the store held two: the save wrote the renewed object whole, so "Bogus" is
  // gone, and items that were left unset are not stored at all.
  ASSERT_EQ(stored.items.size(), 1u);
  EXPECT_EQ(stored.items[0].name, "Data");
  EXPECT_EQ(stored.items[0].bytes, "new");

  // A name held by an object of another class designates no known class.
  {
    TestResource r(project_, repo);
    r.Create(nullptr, "resource");
    ASSERT_EQ(OBR_SaveObject(r, OBR_SAVE_WHOLE, &detail), OBR_OK);
  }
  // The name belongs to a resource while the create asks for a record. The handle designates what
  // holds the name, but a renew cannot tell which class to build and is refused.
  ASSERT_EQ(CreateRecord(repo, "resource", &h, &detail), OBR_ERR_EXISTS);
  EXPECT_EQ(OBR_RenewObject(h, &detail), OBR_ERR_STATE);
  EXPECT_EQ(OBR_FreeObjectHandle(&h), OBR_OK);
  EXPECT_EQ(Live(), 0);
}

TEST_F(PersistentTest, NamesAreUniqueAcrossClasses) {
  void* repo = nullptr;
  ASSERT_EQ(Open(OBR_MODE_READWRITE, &repo), OBR_OK);
  {
    TestResource r(project_, repo);
    r.Create(nullptr, "shared");
    r.SetItem("Level", int32_t{12});
    uint32_t detail = 0;
    ASSERT_EQ(OBR_SaveObject(r, OBR_SAVE_WHOLE, &detail), OBR_OK);
  }
  uint32_t detail = 0;
  void* h = nullptr;
  EXPECT_EQ(CreateRecord(repo, "shared", &h, &detail), OBR_ERR_EXISTS);
  EXPECT_EQ(detail, OBR_DETAIL_EXISTS);
  // The designated object is loaded with its own class.
  ASSERT_EQ(OBR_LoadObject(project_, repo, nullptr, OBR_LOAD_FOR_READ, h,
                           &detail),
            OBR_OK);
  COBRObject w;
  // The wrapper takes ownership of the handle, so the test does not release h itself.
  w.Attach(h, true);
  EXPECT_EQ(w.IsA("SeftaLib/Resource"), 1);
  int32_t level = 0;
  w.GetItem("Level", level);
  EXPECT_EQ(level, 12);
}

TEST_F(PersistentTest, WrapperLoadsAndWalksTheStore) {
  void* repo = nullptr;
  ASSERT_EQ(Open(OBR_MODE_READWRITE, &repo), OBR_OK);
  // Inserted out of order, and each Type repeats the record's own name, so the string gathered by
  // the walk spells the order of the visits: "abc". The resource planted after them must not turn
  // up in a walk of records.
  for (const char* name : {"c", "a", "b"}) {
    store_->objects[{"SeftaLib/DBRecord", name}] = {
        "SeftaLib/DBRecord", name, {{"Type", name}}};
  }
  store_->objects[{"SeftaLib/Resource", "r"}] = {"SeftaLib/Resource", "r", {}};

  TestRecord loaded(project_, repo);
  loaded.Load("b");
  EXPECT_EQ(GetBytes(loaded, "Type"), "b");
  EXPECT_THROW(loaded.Load("missing"), COBRError);
  EXPECT_NE(static_cast<void*>(loaded), nullptr);  // a failed load keeps it

  TestRecord walker(project_, repo);
  // A null position starts the walk, and LoadNext sets it back to null once nothing is left.
  void* position = nullptr;
  std::string seen;
  while (walker.LoadNext(position) == 1) seen += GetBytes(walker, "Type");
  EXPECT_EQ(seen, "abc");
  EXPECT_EQ(position, nullptr);
  // One object each for loaded and walker: the walker released the earlier objects of its walk as
  // it went on, and keeps one after the end.
  EXPECT_EQ(Live(), 2);
}

TEST_F(PersistentTest, ClosingTheRepositoryReleasesItsObjects) {
  void* repo = nullptr;
  ASSERT_EQ(Open(OBR_MODE_READWRITE, &repo), OBR_OK);
  uint32_t detail = 0;
  void* h = nullptr;
  ASSERT_EQ(CreateRecord(repo, "x", &h, &detail), OBR_OK);
  // Closing sets the caller's pointer to null, so a copy is needed to try the closed repository's
  // old address. Both the create and the second close refuse that address.
  void* stale = repo;
  ASSERT_EQ(OBR_CloseRepository(project_, &repo, &detail), OBR_OK);
  EXPECT_EQ(Live(), 0);
  EXPECT_EQ(OBR_SaveObject(h, OBR_SAVE_WHOLE, &detail), OBR_ERR_STATE);
  EXPECT_EQ(OBR_CreateObject(project_, stale, "SeftaLib/DBRecord", "x", h,
                             &detail),
            OBR_ERR_PARAM);
  EXPECT_EQ(OBR_CloseRepository(project_, &stale, &detail), OBR_ERR_PARAM);
  // The close released the object but not the handle record, which still belongs to the test.
  EXPECT_EQ(OBR_FreeObjectHandle(&h), OBR_OK);
}

TEST_F(PersistentTest, TransientObjectsAreNotSavedOrLoadedByName) {
  TestRecord rec(project_, nullptr);
  rec.Create(nullptr, "transient");
  uint32_t detail = 0;
  EXPECT_EQ(OBR_SaveObject(rec, OBR_SAVE_WHOLE, &detail), OBR_ERR_STATE);
  void* h = nullptr;
  EXPECT_EQ(LoadByName(nullptr, "transient", OBR_LOAD_FOR_READ, &h, &detail),
            OBR_ERR_NOT_FOUND);
  EXPECT_EQ(OBR_FreeObjectHandle(&h), OBR_OK);
  // Succeeds for the transient repository, to which a null repository refers, although it has no
  // store to switch.
  EXPECT_EQ(OBR_SwitchToWrite(project_, nullptr, &detail), OBR_OK);
}

// OBR_CheckStore hands on what the backend finds, refuses what has no
// store, and passes a backend that cannot check on with its cause.
TEST_F(PersistentTest, CheckStoreGivesTheBackendsFindings) {
  void* repo = nullptr;
  ASSERT_EQ(Open(OBR_MODE_READONLY, &repo), OBR_OK);
  uint32_t detail = 0;
  // Starts with an entry so that the empty list afterwards shows that the findings replace the old
  // contents and are not added to them.
  std::vector<std::string> faults = {"stale"};
  ASSERT_EQ(OBR_CheckStore(project_, repo, &faults, &detail), OBR_OK);
  EXPECT_TRUE(faults.empty());

  store_->faults = {"first", "second"};
  ASSERT_EQ(OBR_CheckStore(project_, repo, &faults, nullptr), OBR_OK);
  EXPECT_EQ(faults, store_->faults);

  store_->failCheck = OBR_ERR_IO;
  EXPECT_EQ(OBR_CheckStore(project_, repo, &faults, &detail), OBR_ERR_IO);
  EXPECT_EQ(faults, store_->faults) << "unchanged on a failure";
  EXPECT_EQ(std::string(OBR_GetLastErrorText()), "store check: server gone");

  EXPECT_EQ(OBR_CheckStore(project_, nullptr, &faults, &detail),
            OBR_ERR_STATE)
      << "the transient repository has no store";
  EXPECT_EQ(OBR_CheckStore(project_, repo, nullptr, &detail), OBR_ERR_PARAM);
  EXPECT_EQ(OBR_CheckStore(&detail, repo, &faults, &detail), OBR_ERR_PARAM);
  // failCheck is still OBR_ERR_IO here, so getting OBR_ERR_INJECTED shows that the hook is asked
  // before the backend.
  sefta::base::testhooks::FailNth(sefta::base::testhooks::Site::kObr, 1,
                                  "OBR_CheckStore");
  EXPECT_EQ(OBR_CheckStore(project_, repo, &faults, &detail),
            OBR_ERR_INJECTED);
  void* stale = repo;
  ASSERT_EQ(OBR_CloseRepository(project_, &repo, &detail), OBR_OK);
  EXPECT_EQ(OBR_CheckStore(project_, stale, &faults, &detail), OBR_ERR_PARAM)
      << "a closed repository";
}

// The default opener reaches the real backend: one round trip through an
// SQLite file.
TEST_F(PersistentTest, DefaultOpenerReachesTheStorageBackend) {
  sefta::repo::SetBackendOpenerForTesting(nullptr);
  // A random number in the name keeps runs that happen at the same time from sharing one file.
  std::filesystem::path file =
      std::filesystem::temp_directory_path() /
      ("sefta_repo_" + std::to_string(std::random_device{}()) + ".db");
  void* repo = nullptr;
  ASSERT_EQ(Open(OBR_MODE_READWRITE, &repo, file.string().c_str()), OBR_OK)
      << OBR_GetLastErrorText();
  uint32_t detail = 0;
  void* h = nullptr;
  ASSERT_EQ(CreateRecord(repo, "7_User", &h, &detail), OBR_OK);
  SetBytes(h, "Data", std::string("\0\x01\x02", 3));
  ASSERT_EQ(OBR_SaveObject(h, OBR_SAVE_WHOLE, &detail), OBR_OK)
      << OBR_GetLastErrorText();
  Release(&h);
  // Closed and opened again, so the data read below can only come from the file and not from
  // objects still in memory.
  ASSERT_EQ(OBR_CloseRepository(project_, &repo, &detail), OBR_OK);

  ASSERT_EQ(Open(OBR_MODE_READONLY, &repo, file.string().c_str()), OBR_OK);
  ASSERT_EQ(LoadByName(repo, "7_User", OBR_LOAD_FOR_READ, &h, &detail), OBR_OK)
      << OBR_GetLastErrorText();
  EXPECT_EQ(GetBytes(h, "Data"), std::string("\0\x01\x02", 3));
  Release(&h);
  ASSERT_EQ(OBR_CloseRepository(project_, &repo, &detail), OBR_OK);
  std::error_code ignored;
  // The overload with an error code does not throw, so a file that cannot be removed does not fail
  // the test.
  std::filesystem::remove(file, ignored);
}

}  // namespace

// A batch's saves and deletes stay with the repository until its commit,
// which hands the backend one WriteBatch: each changed object once, in its
// last state, in the order of class and name. Until then the batch's
// thread finds, loads and lists its own writes, and names stay unique
// across classes as the batch leaves them.
TEST_F(PersistentTest, ABatchIsOneWriteOfItsLastStatesAtTheCommit) {
  void* repo = nullptr;
  ASSERT_EQ(Open(OBR_MODE_READWRITE, &repo), OBR_OK);
  // Saved before the batch begins, so these three reach the store through Save and leave no entry
  // in batches.
  for (const char* name : {"b", "d", "f"}) SaveRecord(repo, name, name);
  const auto storeBefore = store_->objects.size();
  uint32_t detail = 0;
  ASSERT_EQ(OBR_BeginBatch(project_, repo, &detail), OBR_OK);
  SaveRecord(repo, "e", "e");
  SaveRecord(repo, "a", "first");
  SaveRecord(repo, "a", "a");
  SaveRecord(repo, "d", "d, new");
  EXPECT_EQ(DeleteByName(repo, "f"), OBR_OK);
  // The store still holds "f" at this point; the batch's own delete hides it, so the second delete
  // does not find it.
  EXPECT_EQ(DeleteByName(repo, "f"), OBR_ERR_NOT_FOUND);
  EXPECT_EQ(DeleteByName(repo, "missing"), OBR_ERR_NOT_FOUND);
  // Saved and deleted within the batch and never in the store. The commit still carries a delete
  // for it, since the last state of "g" is that it is gone.
  SaveRecord(repo, "g", "g");
  EXPECT_EQ(DeleteByName(repo, "g"), OBR_OK);
  // "b" moves to another class: free once the batch removed the record.
  void* h = nullptr;
  EXPECT_EQ(OBR_InitObjectHandle(&h), OBR_OK);
  EXPECT_EQ(OBR_CreateObject(project_, repo, "SeftaLib/Resource", "b", h,
                             &detail),
            OBR_ERR_EXISTS);
  EXPECT_EQ(OBR_FreeObjectHandle(&h), OBR_OK);
  EXPECT_EQ(DeleteByName(repo, "b"), OBR_OK);
  {
    TestResource r(project_, repo);
    r.Create(nullptr, "b");
    r.SetItem("Level", int32_t{7});
    ASSERT_EQ(OBR_SaveObject(r, OBR_SAVE_WHOLE, &detail), OBR_OK);
  }
  EXPECT_EQ(CreateRecord(repo, "b", &h, &detail), OBR_ERR_EXISTS)
      << "the batch's resource holds the name";
  Release(&h);

  EXPECT_TRUE(store_->batches.empty());
  EXPECT_EQ(store_->objects.size(), storeBefore) << "nothing written yet";
  EXPECT_EQ(DataOf(repo, "a"), "a");
  EXPECT_EQ(DataOf(repo, "d"), "d, new");
  EXPECT_EQ(DataOf(repo, "f"), "<none>");
  // The store has b, d and f. The batch removed b and f and added a and e, while g came and went,
  // which leaves a, d and e in the order of their names.
  EXPECT_EQ(Listed(repo), "a d e ");
  EXPECT_EQ(Listed(repo, "SeftaLib/Resource"), "b ");
  {
    // The wrapper's walk by position goes through the same listing.
    TestRecord walker(project_, repo);
    void* position = nullptr;
    std::string seen;
    while (walker.LoadNext(position) == 1) seen += GetBytes(walker, "Data") + ";";
    EXPECT_EQ(seen, "a;d, new;e;");
  }
  ASSERT_EQ(OBR_CommitBatch(project_, repo, &detail), OBR_OK)
      << OBR_GetLastErrorText();
  ASSERT_EQ(store_->batches.size(), 1u);
  // Seven entries for all the calls above. The two saves of "a" became one, and "b" appears twice
  // because writes are told apart by class and name: its delete as a record sorts ahead of its
  // save as a resource, as "SeftaLib/DBRecord" comes before "SeftaLib/Resource".
  EXPECT_EQ(store_->batches[0],
            (std::vector<std::string>{
                "save SeftaLib/DBRecord a", "delete SeftaLib/DBRecord b",
                "save SeftaLib/DBRecord d", "save SeftaLib/DBRecord e",
                "delete SeftaLib/DBRecord f", "delete SeftaLib/DBRecord g",
                "save SeftaLib/Resource b"}));
  EXPECT_EQ(Listed(repo), "a d e ");
  EXPECT_EQ(DataOf(repo, "d"), "d, new");
  EXPECT_EQ(Live(), 0);
}

// The ends of a batch: one at a time per repository; commit and abort only
// by its thread; a failed batch and a write that the backend refuses store
// nothing and end the batch; closing the repository drops it.
TEST_F(PersistentTest, ABatchEndsOnceAndAFailedOneWritesNothing) {
  void* repo = nullptr;
  ASSERT_EQ(Open(OBR_MODE_READWRITE, &repo), OBR_OK);
  uint32_t detail = 0;
  EXPECT_EQ(OBR_CommitBatch(project_, repo, &detail), OBR_ERR_NOT_FOUND);
  EXPECT_EQ(OBR_AbortBatch(project_, repo, &detail), OBR_ERR_NOT_FOUND);
  EXPECT_EQ(OBR_FailBatch(project_, repo, "x"), OBR_ERR_NOT_FOUND);
  EXPECT_EQ(OBR_BeginBatch(project_, nullptr, &detail), OBR_ERR_STATE)
      << "the transient repository has no store";
  EXPECT_EQ(OBR_BeginBatch(nullptr, repo, &detail), OBR_ERR_PARAM);

  ASSERT_EQ(OBR_BeginBatch(project_, repo, &detail), OBR_OK);
  EXPECT_EQ(OBR_BeginBatch(project_, repo, &detail), OBR_ERR_EXISTS);

  SaveRecord(repo, "a", "a");
  // A failed batch drops its writes but stays open: creates still work, saves are refused with the
  // text given here, and it takes a commit, itself refused with OBR_ERR_STATE, to end it. The next
  // commit then finds no batch.
  ASSERT_EQ(OBR_FailBatch(project_, repo, "the host's save failed"), OBR_OK);
  EXPECT_EQ(DataOf(repo, "a"), "<none>") << "its writes are dropped";
  void* h = nullptr;
  ASSERT_EQ(CreateRecord(repo, "b", &h, &detail), OBR_OK);
  EXPECT_EQ(OBR_SaveObject(h, OBR_SAVE_WHOLE, &detail), OBR_ERR_STATE);
  EXPECT_NE(std::string(OBR_GetLastErrorText()).find("the host's save failed"),
            std::string::npos);
  Release(&h);
  EXPECT_EQ(OBR_CommitBatch(project_, repo, &detail), OBR_ERR_STATE);
  EXPECT_TRUE(store_->batches.empty()) << "the backend is not called";
  EXPECT_EQ(OBR_CommitBatch(project_, repo, &detail), OBR_ERR_NOT_FOUND);

  ASSERT_EQ(OBR_BeginBatch(project_, repo, &detail), OBR_OK);
  SaveRecord(repo, "a", "a");
  store_->failBatch = OBR_ERR_IO;
  EXPECT_EQ(OBR_CommitBatch(project_, repo, &detail), OBR_ERR_IO);
  EXPECT_NE(std::string(OBR_GetLastErrorText()).find("disk full"),
            std::string::npos);
  EXPECT_TRUE(store_->objects.empty());
  // The refused commit has already ended the batch, so there is nothing to abort or to try again.
  EXPECT_EQ(OBR_AbortBatch(project_, repo, &detail), OBR_ERR_NOT_FOUND);
  store_->failBatch = OBR_OK;

  ASSERT_EQ(OBR_BeginBatch(project_, repo, &detail), OBR_OK);
  SaveRecord(repo, "a", "a");
  ASSERT_EQ(OBR_AbortBatch(project_, repo, &detail), OBR_OK);
  EXPECT_EQ(OBR_CommitBatch(project_, repo, &detail), OBR_ERR_NOT_FOUND);
  ASSERT_EQ(OBR_BeginBatch(project_, repo, &detail), OBR_OK);
  ASSERT_EQ(OBR_CommitBatch(project_, repo, &detail), OBR_OK);
  // The one entry is the batch refused with failBatch above, which the fake logs before it fails.
  // Neither the aborted batch nor the empty one reached the backend.
  EXPECT_EQ(store_->batches.size(), 1u) << "an empty batch writes nothing";

  ASSERT_EQ(OBR_BeginBatch(project_, repo, &detail), OBR_OK);
  SaveRecord(repo, "a", "a");
  ASSERT_EQ(OBR_CloseRepository(project_, &repo, &detail), OBR_OK);
  EXPECT_TRUE(store_->objects.empty());
  EXPECT_EQ(store_->batches.size(), 1u);
  EXPECT_EQ(Live(), 0);
}

// A batch belongs to its thread: another thread reads and writes the store
// without it, and cannot begin another batch or end this one.
TEST_F(PersistentTest, ABatchBelongsToTheThreadThatBeganIt) {
  void* repo = nullptr;
  ASSERT_EQ(Open(OBR_MODE_READWRITE, &repo), OBR_OK);
  SaveRecord(repo, "a", "stored");
  uint32_t detail = 0;
  ASSERT_EQ(OBR_BeginBatch(project_, repo, &detail), OBR_OK);
  SaveRecord(repo, "a", "batch");
  SaveRecord(repo, "b", "batch");
  std::string seen;
  ObrStatus elsewhere[3] = {};
  // The thread is joined at once, so the checks below read seen and elsewhere only after it has
  // finished and need no lock.
  std::thread([&] {
    seen = Listed(repo) + "| " + DataOf(repo, "a") + " " + DataOf(repo, "b");
    SaveRecord(repo, "c", "other thread");
    uint32_t d = 0;
    elsewhere[0] = OBR_BeginBatch(project_, repo, &d);
    elsewhere[1] = OBR_CommitBatch(project_, repo, &d);
    elsewhere[2] = OBR_AbortBatch(project_, repo, &d);
  }).join();
  // The other thread lists only "a" and reads its stored Data, and "b" does not exist for it: the
  // batch's writes are hidden from it, not merely late.
  EXPECT_EQ(seen, "a | stored <none>");
  EXPECT_EQ(elsewhere[0], OBR_ERR_EXISTS);
  EXPECT_EQ(elsewhere[1], OBR_ERR_NOT_FOUND);
  EXPECT_EQ(elsewhere[2], OBR_ERR_NOT_FOUND);
  EXPECT_EQ(store_->objects.count({"SeftaLib/DBRecord", "c"}), 1u)
      << "stored at once, outside the batch";
  // "a" and "b" are the batch's own, and "c" was stored by the other thread after the batch began,
  // so the listing reads the store as it is now and not as it was at the begin.
  EXPECT_EQ(Listed(repo), "a b c ") << "the batch's thread sees both";
  ASSERT_EQ(OBR_CommitBatch(project_, repo, &detail), OBR_OK);
  ASSERT_EQ(store_->batches.size(), 1u);
  EXPECT_EQ(store_->batches[0],
            (std::vector<std::string>{"save SeftaLib/DBRecord a",
                                      "save SeftaLib/DBRecord b"}));
}
