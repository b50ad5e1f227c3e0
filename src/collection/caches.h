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
// entries come back in no particular order. A key of up to 23 bytes is kept
// inside its entry, a longer one in a block of its own.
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
  // The same for a key whose length (`length` bytes before its
  // terminator) the caller knows; with `lower` the cache keeps its copy
  // lower-cased (the key is the same key in any case).
  int InsertKey(const char* key, size_t length, int32_t value, bool lower);
  // 0 when `key` is present (value written); non-zero otherwise, also for
  // a null key.
  virtual int Find(const char* key, void*& value);
  // Find without the virtual call, for a key whose length (`length` bytes
  // before its terminator) the caller knows: true with the slot when the
  // key is present. `where`, when not null, receives where the entry sits,
  // for a DeleteIfAt that follows.
  bool Lookup(const char* key, size_t length, uint32_t* slot,
              uint32_t* where = nullptr) const;
  // Removes `key`; the cache's copy is handed to releaseKey (DeleteKeyString)
  // or freed when it is null. 0 when removed (value written), non-zero when
  // the key is absent or null.
  virtual int Delete(char* key, void*& value, void (*releaseKey)(char*&));
  // Delete for the collections: removes the entry of `key` (`length`
  // bytes) only when its value is `slot`, in one probe; true when removed.
  // `where` is what a Lookup of the key gave: when the entry there still
  // holds the key, it is taken without a probe; whatever the cache did
  // since, any other value only costs the probe.
  static constexpr uint32_t kNowhere = 0xFFFFFFFF;
  bool DeleteIfAt(const char* key, size_t length, uint32_t slot,
                  void (*releaseKey)(char*&), uint32_t where = kNowhere);
  // Removes every entry and gives back the table: values go to releaseValue
  // when it is not null, keys to releaseKey (or are freed). 0.
  virtual int DeleteAll(void (*releaseValue)(void*&),
                        void (*releaseKey)(char*&));
  // Non-zero when the cache holds no entry.
  virtual int IsEmpty();
  virtual uint32_t GetItemsCount();

 private:
  struct Table;
  // Removes the entry at index `i` of the table and gives memory back.
  void RemoveEntry(uint32_t i, void (*releaseKey)(char*&));
  // Moves every entry into a new table of `size` slots; false, the table
  // unchanged, when memory is short.
  bool Resize(uint32_t size);
  // The end of an insert whose key could not be kept: kCacheNoMemory, and
  // no table when the cache holds no entry.
  int FailInsert();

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

  // What BasicHashFunc1 gives before it is cut to the table's size: the
  // key's low bits folded with its high half, so that ids handed out in
  // sequence land in neighbouring slots and a run of lookups stays in the
  // processor's cache.
  static uint32_t FirstProbe(int64_t key) {
    uint64_t x = static_cast<uint64_t>(key);
    return static_cast<uint32_t>(x ^ (x >> 32));
  }

  // 0 on success; non-zero (a kCache* value) when the key is present, the
  // capacity is reached or memory is short; the cache is then unchanged.
  // `element` is kept beside the value and given back by Lookup: what the
  // value led to when the entry was made (the collections pass the element
  // record of the slot). The cache never reads it.
  int Insert(int64_t key, int32_t value, const void* element = nullptr);
  // Find without the virtual call, for the collections' lookups: true with
  // the slot when `key` is present. Most lookups end on the first probe,
  // which is answered in line.
  bool Lookup(int64_t key, uint32_t* slot) const {
    const void* element = nullptr;
    return Lookup(key, slot, &element);
  }
  // Lookup that gives the entry's element too (null when it was inserted
  // without one). The element is as the inserter left it: a caller checks
  // it against what the slot holds now before it relies on it.
  bool Lookup(int64_t key, uint32_t* slot, const void** element) const {
    if (entries_ == nullptr) return false;
    if (ownFunctions_) {
      const Entry& first = entries_[FirstProbe(key) & (tableSize_ - 1)];
      if (first.state == kEntryUsed && first.key == key) {
        *slot = static_cast<uint32_t>(first.value);
        *element = first.element;
        return true;
      }
    }
    return LookupByProbing(key, slot, element);
  }
  // 0 when `key` is present (value written); non-zero otherwise.
  virtual int Find(int64_t key, void*& value);
  // 0 when removed (value written); non-zero when absent.
  virtual int Delete(int64_t key, void*& value);
  // Delete for the collections: removes the entry of `key` only when its
  // value is `slot`, in one probe; true when removed.
  bool DeleteIfAt(int64_t key, uint32_t slot);
  // Removes every entry and gives back the table; values go to releaseValue
  // when it is not null. 0.
  virtual int DeleteAll(void (*releaseValue)(void*&));
  // Non-zero when the cache holds no entry.
  virtual int IsEmpty();
  virtual uint32_t GetItemsCount();

 private:
  static constexpr uint32_t kEntryUsed = 1;
  struct Entry {
    int64_t key;
    int32_t value;
    uint32_t state;  // free 0, used 1 (kEntryUsed) or removed 2
    const void* element;  // given to Insert, never read by the cache
  };
  // Rebuilds the table with `size` slots (0: none); false, the table
  // unchanged, when memory is short.
  bool Rebuild(uint32_t size);
  // Lookup past the first probe, and for given functions.
  bool LookupByProbing(int64_t key, uint32_t* slot,
                       const void** element) const;
  // Marks the entry at `at` removed and gives memory back.
  void RemoveEntry(uint32_t at);
  // Whether the table is probed with the class's own functions and is a
  // power of two in size, so that the first probe is FirstProbe's low bits.
  void NoteTable();

  uint32_t capacity_;
  HashFunc hash1_;
  HashFunc hash2_;
  ProbeFunc probe_;
  Entry* entries_;  // null until the first insert
  uint32_t tableSize_;
  uint32_t count_;
  uint32_t tombstones_;
  bool ownFunctions_ = false;  // see NoteTable
};

}  // namespace sefta::collection

#endif  // SEFTA_COLLECTION_CACHES_H_
