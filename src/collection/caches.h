// The lookup caches of a collection: StringTreeCache (name -> slot) and
// Int64HashCache (id -> slot).
//
// The value of every entry is an element slot number, stored in a
// pointer-size value. Both caches keep their memory proportional to their
// entries: an empty cache allocates nothing.
#ifndef SEFTA_COLLECTION_CACHES_H_
#define SEFTA_COLLECTION_CACHES_H_

#include <cstddef>
#include <cstdint>

namespace sefta::collection {

// Results of the cache inserts; 0 is success. The collections log them.
inline constexpr int kCacheBadKey = 1;     // null key
inline constexpr int kCacheDuplicate = 2;  // the key is present already
inline constexpr int kCacheFull = 3;       // Int64HashCache at its capacity
inline constexpr int kCacheNoMemory = 4;   // table or key copy not allocated
inline constexpr int kCacheRefused = 5;    // refused by the test hook

// Releases a key that StringTreeCache owns (and sets it to null); accepts a
// null key.
void DeleteKeyString(char*& key);

// Keys are compared without regard to ASCII letter case, so a cached lookup
// and a scanning lookup agree. The cache keeps its own copy of every key and
// refuses to insert a key it already holds. It is a hash table (the name is
// historical): lookups cost the same at ten or a million entries, and
// entries come back in no particular order.
class StringTreeCache {
 public:
  StringTreeCache();
  virtual ~StringTreeCache();
  StringTreeCache(const StringTreeCache&) = delete;
  StringTreeCache& operator=(const StringTreeCache&) = delete;

  // 0 on success; non-zero (a kCache* value) when `key` is null, already
  // present, or memory is short; the cache is then unchanged. `copyKey` must
  // be 1: the cache always copies the key, so the caller keeps its own.
  int Insert(char* key, int32_t value, int copyKey);
  // 0 when `key` is present (value written); non-zero otherwise, also for
  // a null key.
  virtual int Find(const char* key, void*& value);
  // Removes `key`; the cache's copy is handed to releaseKey (DeleteKeyString)
  // or freed when it is null. 0 when removed (value written), non-zero when
  // the key is absent or null.
  virtual int Delete(char* key, void*& value, void (*releaseKey)(char*&));
  // Removes every entry and gives back the table: values go to releaseValue
  // when it is not null, keys to releaseKey (or are freed). 0.
  virtual int DeleteAll(void (*releaseValue)(void*&),
                        void (*releaseKey)(char*&));
  // Non-zero when the cache holds no entry.
  virtual int IsEmpty();
  virtual uint32_t GetItemsCount();

 private:
  struct Table;
  Table* table_;  // null until the first insert
};

// Open addressing with double hashing; keys are signed 64-bit ids. The table
// starts absent, doubles as entries come and halves as they go, and never
// holds more than `capacity` entries. Removed entries leave tombstones that
// the next rebuild of the table drops.
class Int64HashCache {
 public:
  using HashFunc = uint32_t (*)(int64_t key, uint32_t tableSize);
  using ProbeFunc = uint32_t (*)(uint32_t hash1, uint32_t hash2, int64_t key,
                                 uint32_t tableSize, uint32_t attempt,
                                 uint32_t& slot);

  // `capacity` is the most entries the cache will hold (the collections pass
  // 1 000 000), not memory taken up front: the table grows with the entries.
  Int64HashCache(uint32_t capacity, int flags, HashFunc hash1, HashFunc hash2,
                 ProbeFunc probe);
  virtual ~Int64HashCache();
  Int64HashCache(const Int64HashCache&) = delete;
  Int64HashCache& operator=(const Int64HashCache&) = delete;

  static uint32_t BasicHashFunc1(int64_t key, uint32_t tableSize);
  static uint32_t BasicHashFunc2(int64_t key, uint32_t tableSize);
  // Slot of the `attempt`-th probe (0-based) into `slot`; returns it too.
  static uint32_t BasicProbeFunc(uint32_t hash1, uint32_t hash2, int64_t key,
                                 uint32_t tableSize, uint32_t attempt,
                                 uint32_t& slot);

  // 0 on success; non-zero (a kCache* value) when the key is present, the
  // capacity is reached or memory is short; the cache is then unchanged.
  int Insert(int64_t key, int32_t value);
  // 0 when `key` is present (value written); non-zero otherwise.
  virtual int Find(int64_t key, void*& value);
  // 0 when removed (value written); non-zero when absent.
  virtual int Delete(int64_t key, void*& value);
  // Removes every entry and gives back the table; values go to releaseValue
  // when it is not null. 0.
  virtual int DeleteAll(void (*releaseValue)(void*&));
  // Non-zero when the cache holds no entry.
  virtual int IsEmpty();
  virtual uint32_t GetItemsCount();

 private:
  struct Entry;
  // Rebuilds the table with `size` slots (0: none); false, the table
  // unchanged, when memory is short.
  bool Rebuild(uint32_t size);

  uint32_t capacity_;
  HashFunc hash1_;
  HashFunc hash2_;
  ProbeFunc probe_;
  Entry* entries_;  // null until the first insert
  uint32_t tableSize_;
  uint32_t count_;
  uint32_t tombstones_;
};

}  // namespace sefta::collection

#endif  // SEFTA_COLLECTION_CACHES_H_
