#include "collection/caches.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "os/memory.h"
#include "base/test_hooks.h"

namespace {

using sefta::base::testhooks::Site;
using sefta::collection::DeleteKeyString;
using sefta::collection::Int64HashCache;
using sefta::collection::kCacheBadKey;
using sefta::collection::kCacheDuplicate;
using sefta::collection::kCacheFull;
using sefta::collection::kCacheNoMemory;
using sefta::collection::kCacheRefused;
using sefta::collection::StringTreeCache;

intptr_t AsSlot(void* value) { return reinterpret_cast<intptr_t>(value); }

// Inserts through a heap copy that is freed at once, as the collections do.
int InsertName(StringTreeCache& cache, const std::string& key, int32_t value) {
  char* copy = sefta::os::MemStrdup(key.c_str());
  if (copy == nullptr) return -1;
  int result = cache.Insert(copy, value, 1);
  sefta::os::MemFree(copy);
  return result;
}

// Slot stored under `key`, or -1 when the cache misses.
intptr_t FindName(StringTreeCache& cache, const char* key) {
  void* value = reinterpret_cast<void*>(intptr_t{-7});
  if (cache.Find(key, value) != 0) return -1;
  return AsSlot(value);
}

intptr_t FindId(Int64HashCache& cache, int64_t key) {
  void* value = nullptr;
  if (cache.Find(key, value) != 0) return -1;
  return AsSlot(value);
}

Int64HashCache MakeIdCache(uint32_t capacity = 1000000) {
  return Int64HashCache(capacity, 0, Int64HashCache::BasicHashFunc1,
                        Int64HashCache::BasicHashFunc2,
                        Int64HashCache::BasicProbeFunc);
}

std::string KeyName(int i) { return "Key_" + std::to_string(i) + "_Name"; }

class CacheTest : public ::testing::Test {
 protected:
  void TearDown() override { sefta::base::testhooks::DisarmAll(); }
};

// --- StringTreeCache -------------------------------------------------------

TEST_F(CacheTest, NameLookupIgnoresAsciiCaseOnly) {
  StringTreeCache cache;
  ASSERT_EQ(0, InsertName(cache, "Printer_Main", 3));
  ASSERT_EQ(0, InsertName(cache, "\xC4rger", 4));  // non-ASCII first byte

  struct Case {
    const char* key;
    intptr_t slot;
  } cases[] = {
      {"Printer_Main", 3},
      {"printer_main", 3},
      {"PRINTER_MAIN", 3},
      {"pRiNtEr_mAiN", 3},
      {"Printer_Mai", -1},
      {"Printer_Main ", -1},
      {"", -1},
      {"Printer_Main\x7F", -1},
      {"\xC4rger", 4},
      {"\xE4rger", -1},  // bytes above 127 are exact
      {"\xC4RGER", 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.slot, FindName(cache, c.key)) << c.key;
  }

  // A key that differs only in case is the same key.
  EXPECT_EQ(kCacheDuplicate, InsertName(cache, "PRINTER_main", 9));
  EXPECT_EQ(3, FindName(cache, "printer_main"));
  EXPECT_EQ(2u, cache.GetItemsCount());
}

// Keys are hashed and compared a word (eight bytes) at a time: every length
// around the word edges, prefixes of each other, must stay apart. Searches
// use exact-size heap copies so the sanitizer build sees any over-read.
TEST_F(CacheTest, NameKeysOfEveryLengthAreToldApart) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789_ABCDEFGH";
  StringTreeCache cache;
  for (size_t len = 0; len <= alphabet.size(); ++len) {
    ASSERT_EQ(0, InsertName(cache, alphabet.substr(0, len), int32_t(len)));
  }
  for (size_t len = 0; len <= alphabet.size(); ++len) {
    std::string upper = alphabet.substr(0, len);
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    for (const std::string& key : {alphabet.substr(0, len), upper}) {
      char* search = sefta::os::MemStrdup(key.c_str());
      ASSERT_NE(nullptr, search);
      EXPECT_EQ(intptr_t(len), FindName(cache, search)) << key;
      sefta::os::MemFree(search);
    }
    // One letter changed at the end is another key.
    if (len > 0) {
      std::string changed = alphabet.substr(0, len);
      changed.back() = '!';
      char* search = sefta::os::MemStrdup(changed.c_str());
      EXPECT_EQ(-1, FindName(cache, search)) << changed;
      sefta::os::MemFree(search);
    }
  }
}

TEST_F(CacheTest, NameCacheKeepsItsOwnCopyOfTheKey) {
  StringTreeCache cache;
  char key[] = "workstation";
  ASSERT_EQ(0, cache.Insert(key, 11, 1));
  std::memset(key, 'x', sizeof(key) - 1);  // the caller reuses its buffer

  EXPECT_EQ(11, FindName(cache, "workstation"));
  EXPECT_EQ(-1, FindName(cache, key));
}

TEST_F(CacheTest, NameCacheRefusesNullKeys) {
  StringTreeCache cache;
  void* value = nullptr;
  EXPECT_EQ(kCacheBadKey, cache.Insert(nullptr, 1, 1));
  EXPECT_NE(0, cache.Find(nullptr, value));
  EXPECT_NE(0, cache.Delete(nullptr, value, DeleteKeyString));
  EXPECT_EQ(0u, cache.GetItemsCount());

  ASSERT_EQ(0, InsertName(cache, "a", 1));
  EXPECT_NE(0, cache.Find(nullptr, value));
  EXPECT_EQ(1u, cache.GetItemsCount());
}

std::vector<std::string> g_releasedKeys;
void RecordKey(char*& key) {
  g_releasedKeys.emplace_back(key);
  DeleteKeyString(key);
  EXPECT_EQ(nullptr, key);
}

std::vector<intptr_t> g_releasedValues;
void RecordValue(void*& value) { g_releasedValues.push_back(AsSlot(value)); }

TEST_F(CacheTest, NameDeleteHandsOverTheCachesKeyAndAllowsReinsert) {
  StringTreeCache cache;
  ASSERT_EQ(0, InsertName(cache, "Alpha", 1));
  ASSERT_EQ(0, InsertName(cache, "Beta", 2));

  g_releasedKeys.clear();
  char search[] = "ALPHA";
  void* value = nullptr;
  ASSERT_EQ(0, cache.Delete(search, value, RecordKey));
  EXPECT_EQ(1, AsSlot(value));
  // The key released is the cache's copy, written as it was inserted.
  EXPECT_EQ(std::vector<std::string>{"Alpha"}, g_releasedKeys);
  EXPECT_STREQ("ALPHA", search);

  EXPECT_EQ(-1, FindName(cache, "alpha"));
  EXPECT_NE(0, cache.Delete(search, value, RecordKey));
  EXPECT_EQ(1u, cache.GetItemsCount());

  ASSERT_EQ(0, InsertName(cache, "alpha", 7));
  EXPECT_EQ(7, FindName(cache, "Alpha"));
  EXPECT_EQ(2, FindName(cache, "beta"));
}

TEST_F(CacheTest, NameKeyOfAKnownLengthIsKeptAsGivenOrLowerCased) {
  StringTreeCache cache;
  // Keys of one to three words, and one past the words a probe keeps.
  const std::string keys[] = {"Ab", "Printer_Main", "A_Key_Of_Twenty_Bytes",
                              std::string(70, 'K') + "Long"};
  int32_t value = 0;
  for (const std::string& key : keys) {
    const bool lower = value % 2 == 1;
    ASSERT_EQ(0, cache.InsertKey(key.c_str(), key.size(), value, lower)) << key;
    EXPECT_EQ(kCacheDuplicate,
              cache.InsertKey(key.c_str(), key.size(), 99, !lower));
    ++value;
  }
  value = 0;
  for (const std::string& key : keys) {
    std::string upper = key;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    EXPECT_EQ(value, FindName(cache, upper.c_str())) << key;
    uint32_t slot = 0;
    EXPECT_TRUE(cache.Lookup(key.c_str(), key.size(), &slot));
    EXPECT_EQ(slot, static_cast<uint32_t>(value));
    // The key handed back is the cache's copy, as kept.
    std::string kept = key;
    if (value % 2 == 1) {
      for (char& c : kept) c = static_cast<char>(std::tolower(c));
    }
    g_releasedKeys.clear();
    void* found = nullptr;
    ASSERT_EQ(0, cache.Delete(upper.data(), found, RecordKey));
    EXPECT_EQ(std::vector<std::string>{kept}, g_releasedKeys);
    ++value;
  }
  EXPECT_NE(0, cache.IsEmpty());
}

// DeleteIfAt takes the entry of its key only, and only while it leads to
// the slot, whatever the place the caller remembered from a Lookup holds by
// now: another key, nothing, or a table that has since grown.
TEST_F(CacheTest, NameDeleteIfAtTakesOnlyItsOwnKeyWhereverItWasSeen) {
  StringTreeCache cache;
  for (int i = 0; i < 40; ++i) ASSERT_EQ(0, InsertName(cache, KeyName(i), i));
  auto where = [&](int i) {
    uint32_t slot = 0;
    uint32_t at = StringTreeCache::kNowhere;
    const std::string key = KeyName(i);
    EXPECT_TRUE(cache.Lookup(key.c_str(), key.size(), &slot, &at));
    EXPECT_EQ(slot, static_cast<uint32_t>(i));
    return at;
  };
  auto forget = [&](int i, uint32_t slot, uint32_t at) {
    std::string key = KeyName(i);
    for (char& c : key) c = static_cast<char>(std::toupper(c));
    return cache.DeleteIfAt(key.c_str(), key.size(), slot, DeleteKeyString, at);
  };
  const uint32_t at5 = where(5);
  const uint32_t at6 = where(6);
  // Another key's place, the wrong slot, then the right one.
  EXPECT_FALSE(forget(6, 7, at6));
  EXPECT_TRUE(forget(6, 6, at5));
  EXPECT_EQ(5, FindName(cache, KeyName(5).c_str()));
  EXPECT_EQ(-1, FindName(cache, KeyName(6).c_str()));
  EXPECT_FALSE(forget(6, 6, at6));  // gone already
  // The table grows: the place seen before is another table's.
  for (int i = 40; i < 400; ++i) ASSERT_EQ(0, InsertName(cache, KeyName(i), i));
  EXPECT_TRUE(forget(5, 5, at5));
  EXPECT_TRUE(forget(7, 7, where(7)));
  for (int i = 0; i < 400; ++i) {
    EXPECT_EQ(i >= 5 && i <= 7 ? -1 : i, FindName(cache, KeyName(i).c_str())) << i;
  }
  EXPECT_EQ(397u, cache.GetItemsCount());
}

TEST_F(CacheTest, NameDeleteAllReleasesEveryKeyAndValue) {
  StringTreeCache cache;
  std::set<std::string> keys;
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(0, InsertName(cache, KeyName(i), i));
    keys.insert(KeyName(i));
  }
  g_releasedKeys.clear();
  g_releasedValues.clear();
  EXPECT_EQ(0, cache.DeleteAll(RecordValue, RecordKey));

  EXPECT_EQ(keys, std::set<std::string>(g_releasedKeys.begin(),
                                        g_releasedKeys.end()));
  std::set<intptr_t> values(g_releasedValues.begin(), g_releasedValues.end());
  EXPECT_EQ(50u, g_releasedValues.size());
  EXPECT_EQ(50u, values.size());
  EXPECT_NE(0, cache.IsEmpty());
  EXPECT_EQ(-1, FindName(cache, "key_0_name"));

  // The collections pass no value release; the cache is usable afterwards.
  ASSERT_EQ(0, InsertName(cache, KeyName(1), 1));
  EXPECT_EQ(0, cache.DeleteAll(nullptr, DeleteKeyString));
  EXPECT_EQ(0u, cache.GetItemsCount());
}

TEST_F(CacheTest, NameCacheStaysConsistentThroughGrowthAndRemoval) {
  constexpr int kKeys = 100000;
  StringTreeCache cache;
  for (int i = 0; i < kKeys; ++i) {
    ASSERT_EQ(0, InsertName(cache, KeyName(i), i)) << i;
  }
  ASSERT_EQ(uint32_t{kKeys}, cache.GetItemsCount());
  EXPECT_EQ(0, cache.IsEmpty());

  // Remove two keys of every three in a scattered order, so that removals
  // fall in the middle of probe runs and the table shrinks on the way.
  for (int i = 0; i < kKeys; ++i) {
    int k =
        static_cast<int>((uint64_t(i) * 7919) % kKeys);
    if (k % 3 == 0) continue;
    std::string upper = KeyName(k);
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    void* value = nullptr;
    ASSERT_EQ(0, cache.Delete(upper.data(), value, DeleteKeyString)) << k;
    ASSERT_EQ(k, AsSlot(value));
  }
  for (int k = 0; k < kKeys; ++k) {
    ASSERT_EQ(k % 3 == 0 ? k : -1, FindName(cache, KeyName(k).c_str())) << k;
  }
  EXPECT_EQ(uint32_t{(kKeys + 2) / 3}, cache.GetItemsCount());

  for (int k = 0; k < kKeys; k += 3) {
    void* value = nullptr;
    std::string key = KeyName(k);
    ASSERT_EQ(0, cache.Delete(key.data(), value, nullptr));
  }
  EXPECT_NE(0, cache.IsEmpty());
  ASSERT_EQ(0, InsertName(cache, KeyName(5), 5));
  EXPECT_EQ(5, FindName(cache, KeyName(5).c_str()));
}

// Short keys live in cells of the cache's key pool, which removals give
// back and later inserts of the same size take again; long keys in blocks
// of their own. Keys of every length around the boundary, removed and
// inserted again in a scattered order, stay what they were, and every
// releaser gets the text the cache kept.
TEST_F(CacheTest, NameKeysOfEverySizeSurviveRemovalAndReuse) {
  auto keyOf = [](int i) {
    // Lengths 0 to 70 in turn, each key distinct by its number.
    std::string key = std::to_string(i) + "#";
    key.resize(static_cast<size_t>(std::max<int>(i % 71, int(key.size()))),
               static_cast<char>('a' + i % 26));
    return key;
  };
  constexpr int kKeys = 2000;
  StringTreeCache cache;
  for (int i = 0; i < kKeys; ++i) ASSERT_EQ(0, InsertName(cache, keyOf(i), i));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    g_releasedKeys.clear();
    std::vector<std::string> removed;
    for (int n = 0; n < kKeys; ++n) {
      int k = static_cast<int>((uint64_t(n) * 7919 + round) % kKeys);
      if (k % 2 == round % 2) continue;
      std::string key = keyOf(k);
      void* value = nullptr;
      // Every other removal through a releaser of the test's own.
      ASSERT_EQ(0, cache.Delete(key.data(), value,
                                n % 2 == 0 ? RecordKey : DeleteKeyString))
          << key;
      ASSERT_EQ(k, AsSlot(value));
      if (n % 2 == 0) removed.push_back(key);
    }
    EXPECT_EQ(removed, g_releasedKeys);
    for (int k = 0; k < kKeys; ++k) {
      ASSERT_EQ(k % 2 == round % 2 ? k : -1,
                FindName(cache, keyOf(k).c_str()))
          << k;
    }
    for (int k = 0; k < kKeys; ++k) {
      if (k % 2 != round % 2) {
        ASSERT_EQ(0, InsertName(cache, keyOf(k), k));
      }
    }
    for (int k = 0; k < kKeys; ++k) {
      ASSERT_EQ(k, FindName(cache, keyOf(k).c_str())) << k;
    }
  }
  g_releasedKeys.clear();
  EXPECT_EQ(0, cache.DeleteAll(nullptr, RecordKey));
  std::set<std::string> all;
  for (int k = 0; k < kKeys; ++k) all.insert(keyOf(k));
  EXPECT_EQ(all, std::set<std::string>(g_releasedKeys.begin(),
                                       g_releasedKeys.end()));
  EXPECT_EQ(size_t{kKeys}, g_releasedKeys.size());
}

// A removal from a group that probes have gone past leaves a mark there,
// which a later insert may take again and a rebuild drops. Through a long
// run of removals and inserts at a steady count, with keys on both sides of
// the length that still fits inside an entry, every live key stays found,
// every removed one stays gone, and the marks never fill the table.
TEST_F(CacheTest, NameCacheKeepsItsKeysThroughLongChurn) {
  auto keyOf = [](int i) {
    // Lengths 20 to 27 in turn.
    std::string key = "k" + std::to_string(i) + "_";
    key.resize(static_cast<size_t>(20 + i % 8),
               static_cast<char>('a' + i % 26));
    return key;
  };
  constexpr int kLive = 700;  // most groups of the table full
  constexpr int kRounds = 30000;
  StringTreeCache cache;
  for (int i = 0; i < kLive; ++i) ASSERT_EQ(0, InsertName(cache, keyOf(i), i));
  for (int round = 0; round < kRounds; ++round) {
    // The oldest key goes, through the place its Lookup gave, in upper case.
    std::string gone = keyOf(round);
    for (char& c : gone) c = static_cast<char>(std::toupper(c));
    uint32_t slot = 0;
    uint32_t at = StringTreeCache::kNowhere;
    ASSERT_TRUE(cache.Lookup(gone.c_str(), gone.size(), &slot, &at)) << round;
    ASSERT_EQ(static_cast<uint32_t>(round), slot);
    ASSERT_TRUE(
        cache.DeleteIfAt(gone.c_str(), gone.size(), slot, DeleteKeyString, at));
    ASSERT_EQ(0, InsertName(cache, keyOf(round + kLive), round + kLive));
  }
  EXPECT_EQ(uint32_t{kLive}, cache.GetItemsCount());
  for (int i = 0; i < kRounds + kLive; ++i) {
    ASSERT_EQ(i >= kRounds ? i : -1, FindName(cache, keyOf(i).c_str())) << i;
  }
}

TEST_F(CacheTest, DeleteKeyStringReleasesAndNullsTheKey) {
  char* key = sefta::os::MemStrdup("name");
  ASSERT_NE(nullptr, key);
  DeleteKeyString(key);
  EXPECT_EQ(nullptr, key);
  DeleteKeyString(key);  // a null key is accepted
  EXPECT_EQ(nullptr, key);
}

// --- Int64HashCache --------------------------------------------------------

TEST_F(CacheTest, IdCacheFindsEveryKindOfKey) {
  Int64HashCache cache = MakeIdCache();
  const int64_t keys[] = {
      0,          1,    -1,          INT64_MIN, INT64_MAX,
      4294967296, 4711, -4294967296, 1 << 20,   (1 << 20) + 16};
  int32_t value = 0;
  for (int64_t key : keys) ASSERT_EQ(0, cache.Insert(key, value++)) << key;

  value = 0;
  for (int64_t key : keys) EXPECT_EQ(value++, FindId(cache, key)) << key;
  EXPECT_EQ(-1, FindId(cache, 2));
  EXPECT_EQ(-1, FindId(cache, INT64_MIN + 1));

  EXPECT_EQ(kCacheDuplicate, cache.Insert(4711, 99));
  EXPECT_EQ(6, FindId(cache, 4711));
  EXPECT_EQ(10u, cache.GetItemsCount());
}

TEST_F(CacheTest, IdCacheRefusesInsertsBeyondItsCapacity) {
  Int64HashCache cache = MakeIdCache(5);
  for (int64_t key = 1; key <= 5; ++key) ASSERT_EQ(0, cache.Insert(key, 0));
  EXPECT_EQ(kCacheFull, cache.Insert(6, 0));
  EXPECT_EQ(-1, FindId(cache, 6));
  EXPECT_EQ(5u, cache.GetItemsCount());
  // A duplicate is reported as such even when the cache is full.
  EXPECT_EQ(kCacheDuplicate, cache.Insert(3, 0));

  void* value = nullptr;
  ASSERT_EQ(0, cache.Delete(2, value));
  EXPECT_EQ(0, cache.Insert(6, 60));
  EXPECT_EQ(60, FindId(cache, 6));

  Int64HashCache none = MakeIdCache(0);
  EXPECT_EQ(kCacheFull, none.Insert(1, 1));
  EXPECT_NE(0, none.IsEmpty());
}

TEST_F(CacheTest, IdCacheGrowthKeepsAllEntries) {
  constexpr int kKeys = 300000;
  Int64HashCache cache = MakeIdCache();
  // Two families of keys: dense ids and ids spread over the 64-bit range.
  for (int i = 0; i < kKeys; ++i) {
    ASSERT_EQ(0, cache.Insert(i, i));
    ASSERT_EQ(0, cache.Insert(int64_t{i} * -1000003 - 1, -i - 1));
  }
  ASSERT_EQ(uint32_t{2 * kKeys}, cache.GetItemsCount());
  for (int i = 0; i < kKeys; ++i) {
    ASSERT_EQ(i, FindId(cache, i));
    ASSERT_EQ(-i - 1, FindId(cache, int64_t{i} * -1000003 - 1));
  }
  EXPECT_EQ(-1, FindId(cache, kKeys));
}

TEST_F(CacheTest, IdCacheGivesBackTheElementOfEachEntry) {
  // Pairs of keys that share their first probe (an even k, and k + 1 +
  // 2^32, which folds to k + 1 ^ 1), through the table's growth, removals and the probing past
  // removed entries: each Lookup gives the slot and the element of its own
  // Insert; an entry made without an element gives null.
  constexpr int kKeys = 5000;
  std::vector<int> elements(2 * kKeys);
  auto keyOf = [](int i) {
    return i % 2 == 0 ? int64_t{i} : int64_t{i} + (int64_t{1} << 32);
  };
  Int64HashCache cache = MakeIdCache();
  for (int i = 0; i < 2 * kKeys; ++i) {
    ASSERT_EQ(0, cache.Insert(keyOf(i), i, &elements[i]));
  }
  ASSERT_EQ(0, cache.Insert(-5, 77));
  for (int i = 0; i < 2 * kKeys; i += 3) {
    void* value = nullptr;
    ASSERT_EQ(0, cache.Delete(keyOf(i), value));
  }
  for (int i = 0; i < 2 * kKeys; ++i) {
    uint32_t slot = 0;
    const void* element = &cache;
    bool found = cache.Lookup(keyOf(i), &slot, &element);
    if (i % 3 == 0) {
      ASSERT_FALSE(found) << i;
      continue;
    }
    ASSERT_TRUE(found) << i;
    ASSERT_EQ(uint32_t(i), slot);
    ASSERT_EQ(&elements[i], element) << i;
  }
  uint32_t slot = 0;
  const void* element = &cache;
  ASSERT_TRUE(cache.Lookup(-5, &slot, &element));
  EXPECT_EQ(77u, slot);
  EXPECT_EQ(nullptr, element);
}

TEST_F(CacheTest, IdCacheReusesRemovedSlotsUnderChurn) {
  // A sliding window of live keys over many inserts and deletes: removed
  // slots must be reused or swept, never fill the table.
  constexpr int kWindow = 100;
  constexpr int kRounds = 200000;
  Int64HashCache cache = MakeIdCache(kWindow);
  for (int64_t key = 0; key < kRounds; ++key) {
    if (key >= kWindow) {
      void* value = nullptr;
      ASSERT_EQ(0, cache.Delete(key - kWindow, value)) << key;
      ASSERT_EQ((key - kWindow) % 1000, AsSlot(value));
    }
    ASSERT_EQ(0, cache.Insert(key, static_cast<int32_t>(key % 1000))) << key;
  }
  EXPECT_EQ(uint32_t{kWindow}, cache.GetItemsCount());
  for (int64_t key = kRounds - kWindow; key < kRounds; ++key) {
    ASSERT_EQ(key % 1000, FindId(cache, key));
  }
  EXPECT_EQ(-1, FindId(cache, kRounds - kWindow - 1));
  void* value = nullptr;
  EXPECT_NE(0, cache.Delete(kRounds - kWindow - 1, value));

  // Emptying and refilling works the same.
  for (int64_t key = kRounds - kWindow; key < kRounds; ++key) {
    ASSERT_EQ(0, cache.Delete(key, value));
  }
  EXPECT_NE(0, cache.IsEmpty());
  EXPECT_EQ(0, cache.Insert(kRounds - 1, 1));
  EXPECT_EQ(1, FindId(cache, kRounds - 1));
}

TEST_F(CacheTest, IdDeleteAllReleasesEveryValue) {
  Int64HashCache cache = MakeIdCache();
  for (int i = 0; i < 40; ++i) ASSERT_EQ(0, cache.Insert(i * 3, i));
  g_releasedValues.clear();
  EXPECT_EQ(0, cache.DeleteAll(RecordValue));
  std::set<intptr_t> values(g_releasedValues.begin(), g_releasedValues.end());
  EXPECT_EQ(40u, g_releasedValues.size());
  EXPECT_EQ(40u, values.size());
  EXPECT_NE(0, cache.IsEmpty());
  EXPECT_EQ(-1, FindId(cache, 3));
  EXPECT_EQ(0, cache.DeleteAll(nullptr));
  EXPECT_EQ(0, cache.Insert(3, 1));
}

// Every slot of a table is reachable through the class's own probe
// sequence, for the power-of-two tables it uses and for prime sizes.
TEST_F(CacheTest, BasicProbeSequenceVisitsEverySlot) {
  const uint32_t sizes[] = {16, 1024, 1u << 16, 13, 1009, 65521};
  const int64_t keys[] = {0, 1, -1, 123456789012345, INT64_MIN};
  for (uint32_t size : sizes) {
    for (int64_t key : keys) {
      uint32_t h1 = Int64HashCache::BasicHashFunc1(key, size);
      uint32_t h2 = Int64HashCache::BasicHashFunc2(key, size);
      ASSERT_LT(h1, size);
      std::vector<bool> seen(size, false);
      uint32_t distinct = 0;
      for (uint32_t attempt = 0; attempt < size; ++attempt) {
        uint32_t slot = size;
        uint32_t returned =
            Int64HashCache::BasicProbeFunc(h1, h2, key, size, attempt, slot);
        ASSERT_EQ(returned, slot);
        ASSERT_LT(slot, size);
        if (attempt == 0) {
          ASSERT_EQ(h1, slot);
        }
        if (!seen[slot]) ++distinct;
        seen[slot] = true;
      }
      EXPECT_EQ(size, distinct) << "size " << size << " key " << key;
    }
  }
}

// Functions of the caller's own are honoured, even poor ones: a hash that
// sends every key to one slot and a linear probe.
uint32_t SameSlot(int64_t, uint32_t) { return 0; }
uint32_t StepOne(int64_t, uint32_t) { return 1; }
uint32_t Linear(uint32_t hash1, uint32_t hash2, int64_t, uint32_t tableSize,
                uint32_t attempt, uint32_t& slot) {
  slot = (hash1 + attempt * hash2) % tableSize;
  return slot;
}

TEST_F(CacheTest, IdCacheUsesTheFunctionsItIsGiven) {
  Int64HashCache cache(1000, 0, SameSlot, StepOne, Linear);
  for (int64_t key = 0; key < 500; ++key) {
    ASSERT_EQ(0, cache.Insert(key * 11, static_cast<int32_t>(key)));
  }
  for (int64_t key = 0; key < 500; key += 2) {
    void* value = nullptr;
    ASSERT_EQ(0, cache.Delete(key * 11, value));
  }
  for (int64_t key = 0; key < 500; ++key) {
    ASSERT_EQ(key % 2 == 0 ? -1 : key, FindId(cache, key * 11)) << key;
  }
  EXPECT_EQ(250u, cache.GetItemsCount());
}

// --- Both caches: memory and the test hooks --------------------------------

TEST_F(CacheTest, EmptyCachesAllocateNothing) {
  // Arm the first allocation to fail; if any cache operation below
  // allocated, it would take the failure and the probe allocation at the end
  // would succeed.
  sefta::base::testhooks::FailNth(Site::kAlloc, 1);
  {
    StringTreeCache names;
    Int64HashCache ids = MakeIdCache();
    void* value = nullptr;
    char key[] = "absent";
    EXPECT_NE(0, names.Find("absent", value));
    EXPECT_NE(0, names.Delete(key, value, DeleteKeyString));
    EXPECT_NE(0, ids.Find(1, value));
    EXPECT_NE(0, ids.Delete(1, value));
    EXPECT_NE(0, names.IsEmpty());
    EXPECT_NE(0, ids.IsEmpty());
    EXPECT_EQ(0, names.DeleteAll(nullptr, DeleteKeyString));
    EXPECT_EQ(0, ids.DeleteAll(nullptr));
  }
  void* probe = sefta::os::MemAlloc(16);
  EXPECT_EQ(nullptr, probe);
  sefta::os::MemFree(probe);

  // The objects themselves are small: the capacity of a million ids is a
  // limit, not memory.
  EXPECT_LE(sizeof(Int64HashCache), 64u);
  EXPECT_LE(sizeof(StringTreeCache), 32u);
}

TEST_F(CacheTest, InsertHookRefusesTheNamedInsertOnly) {
  StringTreeCache names;
  Int64HashCache ids = MakeIdCache();

  sefta::base::testhooks::FailNth(Site::kCacheInsert, 2,
                                  "StringTreeCache::Insert");
  EXPECT_EQ(0, ids.Insert(1, 1));  // not counted: another name
  EXPECT_EQ(0, InsertName(names, "first", 1));
  EXPECT_EQ(kCacheRefused, InsertName(names, "second", 2));
  EXPECT_EQ(-1, FindName(names, "second"));
  EXPECT_EQ(0, InsertName(names, "second", 2));  // the failure was once

  sefta::base::testhooks::FailNth(Site::kCacheInsert, 1,
                                  "Int64HashCache::Insert");
  EXPECT_EQ(0, InsertName(names, "third", 3));
  EXPECT_EQ(kCacheRefused, ids.Insert(2, 2));
  EXPECT_EQ(-1, FindId(ids, 2));
  EXPECT_EQ(1u, ids.GetItemsCount());
  EXPECT_EQ(0, ids.Insert(2, 2));
  EXPECT_EQ(3u, names.GetItemsCount());
}

// Make the n-th allocation of every insert fail in turn: a failed insert
// reports kCacheNoMemory and leaves every earlier entry in place; the same
// insert then succeeds.
TEST_F(CacheTest, NameInsertWithoutMemoryLeavesTheCacheIntact) {
  for (uint32_t nth : {1u, 2u}) {
    StringTreeCache cache;
    int failures = 0;
    for (int i = 0; i < 200; ++i) {
      std::string key = KeyName(i);
      char* copy = sefta::os::MemStrdup(key.c_str());  // before arming
      ASSERT_NE(nullptr, copy);
      sefta::base::testhooks::FailNth(Site::kAlloc, nth);
      int result = cache.Insert(copy, i, 1);
      sefta::base::testhooks::FailNth(Site::kAlloc, 0);
      if (result != 0) {
        ++failures;
        ASSERT_EQ(kCacheNoMemory, result);
        ASSERT_EQ(uint32_t(i), cache.GetItemsCount());
        ASSERT_EQ(-1, FindName(cache, copy));
        ASSERT_EQ(0, cache.Insert(copy, i, 1));
      }
      sefta::os::MemFree(copy);
      for (int k = 0; k <= i; ++k)
        ASSERT_EQ(k, FindName(cache, KeyName(k).c_str()));
    }
    // nth 1 fails every insert (growth or key copy); nth 2 fails the key
    // copy of each insert that first grew the table.
    if (nth == 1) {
      EXPECT_EQ(200, failures);
    } else {
      EXPECT_GT(failures, 2);
      EXPECT_LT(failures, 20);
    }
  }
}

TEST_F(CacheTest, IdInsertWithoutMemoryLeavesTheCacheIntact) {
  Int64HashCache cache = MakeIdCache();
  int failures = 0;
  for (int i = 0; i < 5000; ++i) {
    sefta::base::testhooks::FailNth(Site::kAlloc, 1);
    int result = cache.Insert(i * 7, i);
    sefta::base::testhooks::FailNth(Site::kAlloc, 0);
    if (result != 0) {
      ++failures;
      ASSERT_EQ(kCacheNoMemory, result);
      ASSERT_EQ(uint32_t(i), cache.GetItemsCount());
      ASSERT_EQ(-1, FindId(cache, i * 7));
      for (int k = 0; k < i; ++k) ASSERT_EQ(k, FindId(cache, k * 7));
      ASSERT_EQ(0, cache.Insert(i * 7, i));
    }
  }
  // Only the inserts that grow the table allocate: a handful of doublings.
  EXPECT_GT(failures, 5);
  EXPECT_LT(failures, 20);
  for (int k = 0; k < 5000; ++k) ASSERT_EQ(k, FindId(cache, k * 7));
}

}  // namespace
