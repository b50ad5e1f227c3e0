// profile: keeps the profile of one user in a sefta database, in C++.
//
// Usage: profile [DATABASE]    (default: profile.db in the current folder)
//
// The same round trip as the C example, with the library's handles held by
// small owners so that every path releases them. A profile that fails to
// load is never saved over. Exit status 0 when what was read back equals
// what was saved.
#include <sefta/debug.h>
#include <sefta/sefta.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

constexpr int64_t kUserId = 42;

void Check(SeftaStatus status, const char* what) {
  if (status != SEFTA_OK) {
    throw std::runtime_error(std::string(what) + " failed with status " +
                             std::to_string(status));
  }
}

struct CloseDb {
  void operator()(SeftaDatabase* db) const { SeftaCloseDb(db, 0); }
};
struct DeleteCollection {
  void operator()(ImpCollection* collection) const {
    SeftaImpDeleteImpHandle(collection);
  }
};
using Database = std::unique_ptr<SeftaDatabase, CloseDb>;
using Collection = std::unique_ptr<ImpCollection, DeleteCollection>;

// A VARIANT that is cleared when it goes.
struct Value {
  VARIANT v;
  Value() { VariantInit(&v); }
  ~Value() { VariantClear(&v); }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
};

Database Open(const std::string& path, uint8_t mode) {
  DbHandle db = nullptr;
  Check(SeftaOpenDb(path.c_str(), mode, &db), "SeftaOpenDb");
  return Database(db);
}

// The stored profile, or a new empty one for a user who has none (8). Any
// other failure throws, so that the stored profile is not overwritten.
Collection LoadOrCreate(DbHandle db) {
  ImpHandle loaded = nullptr;
  const SeftaStatus status =
      SeftaTryLoadImpById(db, &loaded, SEFTA_KIND_USER, kUserId);
  if (status == SEFTA_OK) return Collection(loaded);
  if (status != SEFTA_NOT_FOUND) Check(status, "SeftaTryLoadImpById");
  Collection created(SeftaImpCreateImpHandle());
  if (!created) throw std::runtime_error("SeftaImpCreateImpHandle failed");
  return created;
}

// Finds a property by name (any letter case) and hands out its value.
bool FindProperty(ImpHandle profile, std::string name, Value& value) {
  char* key = name.data();
  int64_t id = 0;
  return SeftaFindProp(profile, &key, &id, &value.v, SEFTA_SEARCH_BY_NAME) ==
         SEFTA_OK;
}

int32_t SaveProfile(const std::string& path) {
  Database db = Open(path, SEFTA_OPEN_READWRITE);
  Collection profile = LoadOrCreate(db.get());

  int32_t runs = 1;
  {
    Value stored;
    if (FindProperty(profile.get(), "runs", stored) &&
        V_VT(&stored.v) == VT_I4) {
      runs = V_I4(&stored.v) + 1;
    }
  }
  Value count;
  V_VT(&count.v) = VT_I4;
  V_I4(&count.v) = runs;
  Check(
      SeftaAddProperty(profile.get(), 1, "Runs", &count.v, SEFTA_ADD_OVERRIDE),
      "adding Runs");
  Value theme;
  V_VT(&theme.v) = VT_BSTR;
  V_BSTR(&theme.v) = SysAllocString(L"dark");
  Check(SeftaAddPropertyEx1(profile.get(), 2, "Theme", &theme.v,
                            SEFTA_ADD_OVERRIDE, L"Display"),
        "adding Theme");
  Check(SeftaAddResEx(profile.get(), 10, "Editor", "WS-1", "/apps/editor", 3,
                      SEFTA_ADD_OVERRIDE | SEFTA_SEARCH_BY_NAME),
        "adding Editor");
  Check(SeftaSaveImpById(db.get(), profile.get(), SEFTA_KIND_USER, kUserId),
        "SeftaSaveImpById");
  return runs;
}

bool ReadProfile(const std::string& path, int32_t runs) {
  Collection profile;
  {
    Database db = Open(path, SEFTA_OPEN_READONLY);
    ImpHandle loaded = nullptr;
    Check(SeftaLoadImpById(db.get(), &loaded, SEFTA_KIND_USER, kUserId),
          "SeftaLoadImpById");
    profile.reset(loaded);
  }
  std::printf("profile of user %lld:\n", static_cast<long long>(kUserId));
  Value count, theme;
  const bool haveRuns = FindProperty(profile.get(), "Runs", count);
  const bool haveTheme = FindProperty(profile.get(), "Theme", theme);
  if (haveRuns && V_VT(&count.v) == VT_I4) {
    std::printf("  Runs = %d\n", static_cast<int>(V_I4(&count.v)));
  }
  if (haveTheme && V_VT(&theme.v) == VT_BSTR) {
    std::printf("  Theme = %ls\n", V_BSTR(&theme.v));
  }
  std::string editor = "Editor";
  char* name = editor.data();
  int64_t id = 0;
  int32_t level = 0;
  const bool haveEditor =
      SeftaFindRes(profile.get(), &name, &id, "WS-1", &level,
                   SEFTA_SEARCH_BY_NAME) == SEFTA_OK;
  if (haveEditor)
    std::printf("  resource Editor on WS-1: level %d\n",
                static_cast<int>(level));
  return haveRuns && V_VT(&count.v) == VT_I4 && V_I4(&count.v) == runs &&
         haveTheme && V_VT(&theme.v) == VT_BSTR &&
         std::wstring(V_BSTR(&theme.v)) == L"dark" && haveEditor && level == 3;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "profile.db";
  // The library's failures, one line each on stderr.
  SeftaSetMessageSink(
      [](void*, int component, int levelA, int levelB, const char* text) {
        if (component == SEFTA_COMPONENT && SEFTA_IS_FAILURE(levelA, levelB)) {
          std::fprintf(stderr, "sefta: %s\n", text);
        }
      },
      nullptr);
  try {
    const int32_t runs = SaveProfile(path);
    if (!ReadProfile(path, runs)) {
      std::fprintf(stderr,
                   "profile: what was read back differs from what was saved\n");
      return 1;
    }
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "profile: %s\n", error.what());
    return 1;
  }
}
