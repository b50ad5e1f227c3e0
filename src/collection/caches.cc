// StringTreeCache: linear probing with backward-shift removal, so a removal
// leaves no tombstone. Each entry keeps the hash of its key, and a probe
// compares hashes before it compares letters; hashing and comparing go a
// word (eight bytes) at a time, and a word is folded to lower case only
// when it differs as it is.
//
// Int64HashCache: double hashing through the functions it was given. When
// they are the class's own, the probe loop does the same arithmetic inline
// instead of calling through pointers.
#include "collection/caches.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "base/ascii_fold.h"
#include "os/memory.h"
#include "base/test_hooks.h"

namespace sefta::collection {

namespace {

// Smallest table either cache allocates, in slots.
constexpr uint32_t kMinTableSize = 16;
// Name tables smaller than this grow fourfold, larger ones twofold.
constexpr uint32_t kQuickGrowthBelow = 1024;
// Largest table either cache allocates, in slots (16 bytes each): 2^30.
constexpr uint32_t kMaxTableSize = 1u << 30;

using base::Load8;
using base::LowerWord;

// The last word of a text of `total` bytes (its length and terminator):
// the bytes from the last multiple of 8 to the terminator, zero-padded.
// Nothing beyond the terminator is read.
inline uint64_t TailWord(const char* text, size_t total) {
  size_t tail = total % 8;
  if (total >= 8) {
    // The last eight bytes overlap the previous word; shift those away.
    uint64_t w = Load8(text + total - 8);
    int drop = static_cast<int>(8 * (8 - tail));
    return std::endian::native == std::endian::little ? w >> drop : w << drop;
  }
  unsigned char bytes[8] = {};
  std::memcpy(bytes, text, tail);
  return Load8(reinterpret_cast<const char*>(bytes));
}

// One step of the key hash: multiply-rotate over the words with the case
// bit (0x20) of every byte set, so keys that differ only in letter case
// hash alike. That also joins a few other pairs of bytes (such as '@' and
// '`'), which only makes them collide: the comparison tells them apart. The
// hash never leaves the process, so the byte order of the machine may show
// in it.
inline uint64_t MixWord(uint64_t hash, uint64_t word) {
  hash = ((hash << 5) | (hash >> 59)) ^ (word | 0x2020202020202020ull);
  return hash * 0x9E3779B97F4A7C15ull;
}

// A search key, prepared once per call: its length, its hash, and for keys
// of up to kKeptWords words the words themselves, so that comparing with a
// stored key reads the search key no more. The words are bytes [8*i, 8*i+8)
// of the text and its terminator, zero-padded past the terminator.
class SearchKey {
 public:
  static constexpr size_t kKeptWords = 8;

  explicit SearchKey(const char* text) : SearchKey(text, std::strlen(text)) {}
  SearchKey(const char* text, size_t length) : text_(text), length_(length) {
    const size_t total = length_ + 1;
    full_ = total / 8;
    count_ = full_ + (total % 8 != 0 ? 1 : 0);
    uint64_t hash = length_ * 0x9E3779B97F4A7C15ull;
    if (count_ <= kKeptWords) {
      // The usual key: one pass that keeps the words it hashes.
      for (size_t i = 0; i < full_; ++i) {
        kept_[i] = Load8(text + i * 8);
        hash = MixWord(hash, kept_[i]);
      }
      if (count_ != full_) {
        kept_[full_] = TailWord(text, total);
        hash = MixWord(hash, kept_[full_]);
      }
    } else {
      for (size_t i = 0; i < count_; ++i) hash = MixWord(hash, Word(i));
    }
    hash_ = static_cast<uint32_t>(hash ^ (hash >> 32));
  }

  size_t length() const { return length_; }
  uint32_t hash() const { return hash_; }

  // The key's words, zero-padded past its terminator to a whole word, into
  // `out` (room for that many words); lower-cased when `lower`.
  void CopyWords(char* out, bool lower) const {
    for (size_t i = 0; i < count_; ++i) {
      uint64_t word = count_ <= kKeptWords ? kept_[i] : Word(i);
      if (lower) word = LowerWord(word);
      std::memcpy(out + i * 8, &word, 8);
    }
  }
  size_t PaddedSize() const { return count_ * 8; }

  // Compares with a stored key, which is zero-padded to a whole number of
  // words (CopyKey), ignoring ASCII letter case. A word is folded only when
  // it differs as it is: a key is mostly searched in the case it was
  // stored in. Stored word i is read only after words 0 to i-1 matched the
  // search's, which hold no zero byte; so the stored key has that word.
  bool Matches(const char* stored) const {
    if (count_ <= kKeptWords) {
      for (size_t i = 0; i < count_; ++i) {
        if (!SameWord(kept_[i], Load8(stored + i * 8))) return false;
      }
      return true;
    }
    for (size_t i = 0; i < count_; ++i) {
      if (!SameWord(Word(i), Load8(stored + i * 8))) return false;
    }
    return true;
  }

 private:
  static bool SameWord(uint64_t search, uint64_t stored) {
    return search == stored || LowerWord(search) == LowerWord(stored);
  }

  // Word i of a long key.
  uint64_t Word(size_t i) const {
    return i < full_ ? Load8(text_ + i * 8) : TailWord(text_, length_ + 1);
  }

  const char* text_;
  size_t length_;
  size_t full_;
  size_t count_;
  uint32_t hash_;
  uint64_t kept_[kKeptWords];
};

// Keys of up to kPooledWords words (texts of up to 31 bytes: most names)
// are kept in the cache's key pool; longer ones in blocks of their own.
constexpr size_t kPooledWords = 4;

inline bool PooledSize(size_t paddedSize) {
  return paddedSize <= kPooledWords * 8;
}

// The length of a stored key's text when it is pooled, else
// kPooledWords * 8: a key is pooled when its text, read up to its
// terminator, is shorter than kPooledWords words (inserted keys hold no
// zero byte before their length, and every key that short went to the
// pool).
inline size_t PooledLength(const char* key) {
  return strnlen(key, kPooledWords * 8);
}

inline void* SlotValue(int32_t value) {
  return reinterpret_cast<void*>(static_cast<intptr_t>(value));
}

// log2 of a power of two.
inline uint32_t Log2(uint32_t size) {
  uint32_t bits = 0;
  while ((1u << bits) < size) ++bits;
  return bits;
}

// Smallest power of two table that keeps `entries` at or below half load.
inline uint64_t TableSizeFor(uint64_t entries) {
  uint64_t size = kMinTableSize;
  while (size < entries * 2) size *= 2;
  return size;
}

}  // namespace

void DeleteKeyString(char*& key) {
  os::MemFree(key);
  key = nullptr;
}

// ---------------------------------------------------------------------------
// StringTreeCache

namespace {

struct NameEntry {
  char* key;  // null: free slot
  uint32_t hash;
  int32_t value;
};

}  // namespace

// The cells of the cache's short keys: slabs of 512 bytes, doubling up to
// 16 KiB, cut into cells of one to kPooledWords words as keys need them; a
// released cell is kept for the next key of its size. A key takes its
// padded size and no block header (a 13-byte key 16 bytes, not a 32-byte
// chunk), and an insert or a removal no call of the allocator. Everything
// goes when the cache empties or is deleted.
struct StringTreeCache::KeyPool {
  struct Slab {
    Slab* next;
    size_t size;  // bytes after the header
    size_t used;
    char* bytes() { return reinterpret_cast<char*>(this + 1); }
  };
  static constexpr size_t kFirstSlab = 512;
  static constexpr size_t kLargestSlab = 16384;

  Slab* slabs = nullptr;
  char* released[kPooledWords] = {};  // by word count - 1, linked through
                                      // the cells' first word

  // A cell of `words` words; null when a slab cannot be had.
  char* Take(size_t words) {
    char*& free = released[words - 1];
    if (free != nullptr) {
      char* cell = free;
      std::memcpy(&free, cell, sizeof free);
      return cell;
    }
    const size_t bytes = words * 8;
    if (slabs == nullptr || slabs->size - slabs->used < bytes) {
      size_t size = slabs == nullptr              ? kFirstSlab
                    : slabs->size < kLargestSlab ? slabs->size * 2
                                                 : kLargestSlab;
      auto* slab = static_cast<Slab*>(os::MemAllocSlab(sizeof(Slab) + size));
      if (slab == nullptr) return nullptr;
      slab->next = slabs;
      slab->size = size;
      slab->used = 0;
      slabs = slab;
    }
    char* cell = slabs->bytes() + slabs->used;
    slabs->used += bytes;
    return cell;
  }

  void Give(char* cell, size_t words) {
    char*& free = released[words - 1];
    std::memcpy(cell, &free, sizeof free);
    free = cell;
  }

  ~KeyPool() {
    while (slabs != nullptr) {
      Slab* next = slabs->next;
      os::MemFree(slabs);
      slabs = next;
    }
  }
};
static_assert(sizeof(StringTreeCache::KeyPool::Slab) % 8 == 0);

namespace {

// The cache's copy of a key, padded with zeros to a whole number of words
// so that a probe compares it a word at a time: in `pool` when it is short.
// It keeps the key's letter case (a delete hands the copy to the caller's
// releaseKey), or lower-cases it when the caller asks for that. Null when
// memory is short.
char* CopyKey(const SearchKey& key, bool lower,
              StringTreeCache::KeyPool*& pool) {
  const size_t size = key.PaddedSize();
  char* copy = nullptr;
  if (PooledSize(size)) {
    // Asked as the MemAlloc of the key's own block would be.
    if (!os::MemMayAlloc()) return nullptr;
    if (pool == nullptr) {
      void* memory = os::MemAllocSlab(sizeof(StringTreeCache::KeyPool));
      if (memory == nullptr) return nullptr;
      pool = new (memory) StringTreeCache::KeyPool;
    }
    copy = pool->Take(size / 8);
  } else {
    copy = static_cast<char*>(os::MemAlloc(size));
  }
  if (copy == nullptr) return nullptr;
  key.CopyWords(copy, lower);
  return copy;
}

}  // namespace

void StringTreeCache::ReleaseKey(char* key, void (*releaseKey)(char*&)) {
  const size_t length = PooledLength(key);
  if (length >= kPooledWords * 8) {
    if (releaseKey != nullptr) {
      releaseKey(key);
    } else {
      os::MemFree(key);
    }
    return;
  }
  const size_t words = length / 8 + 1;  // the text and its terminator, padded
  if (releaseKey != nullptr && releaseKey != DeleteKeyString) {
    // A releaser of the caller's own is handed a block it may release as
    // DeleteKeyString does, holding the key as the cache kept it. It is
    // not counted by the allocation hook: the key's memory was.
    auto* block = static_cast<char*>(os::MemAllocSlab(words * 8));
    if (block != nullptr) {
      std::memcpy(block, key, words * 8);
      releaseKey(block);
    }
  }
  pool_->Give(key, words);
}

void StringTreeCache::DropPool() {
  if (pool_ == nullptr) return;
  pool_->~KeyPool();
  os::MemFree(pool_);
  pool_ = nullptr;
}

// One allocation: this header followed by `size` entries.
struct StringTreeCache::Table {
  uint32_t size;   // power of two
  uint32_t shift;  // 32 - log2(size), for the multiplicative index
  uint32_t count;
  uint32_t reserved;  // keeps the entries 8-byte aligned after the header

  NameEntry* entries() { return reinterpret_cast<NameEntry*>(this + 1); }
  uint32_t mask() const { return size - 1; }
  // The index comes from the high bits of the hash times the golden ratio.
  uint32_t Home(uint32_t hash) const {
    return static_cast<uint32_t>((hash * 2654435769u) >> shift) & mask();
  }

  static Table* Create(uint32_t size) {
    void* block = os::MemCalloc(1, sizeof(Table) + size * sizeof(NameEntry));
    if (block == nullptr) return nullptr;
    Table* table = static_cast<Table*>(block);
    table->size = size;
    table->shift = 32 - Log2(size);
    return table;
  }

  // Slot of `key`, or of the free slot that ends its probe run.
  uint32_t Locate(const SearchKey& key) {
    NameEntry* slots = entries();
    uint32_t hash = key.hash();
    uint32_t i = Home(hash);
    while (slots[i].key != nullptr &&
           !(slots[i].hash == hash && key.Matches(slots[i].key))) {
      i = (i + 1) & mask();
    }
    return i;
  }

  // Moves every entry into `other`, which is empty and large enough.
  void MoveInto(Table* other) {
    NameEntry* slots = entries();
    NameEntry* target = other->entries();
    for (uint32_t i = 0; i < size; ++i) {
      if (slots[i].key == nullptr) continue;
      uint32_t j = other->Home(slots[i].hash);
      while (target[j].key != nullptr) j = (j + 1) & other->mask();
      target[j] = slots[i];
    }
    other->count = count;
  }

  // Empties slot `i` and pulls later entries of the run back, so that no
  // probe run has a hole in it.
  void RemoveAt(uint32_t i) {
    NameEntry* slots = entries();
    uint32_t hole = i;
    for (uint32_t j = (i + 1) & mask(); slots[j].key != nullptr;
         j = (j + 1) & mask()) {
      uint32_t home = Home(slots[j].hash);
      // The entry at j may fill the hole unless its home lies cyclically in
      // (hole, j]: then it would move before its own start.
      bool homeAfterHole = ((j - home) & mask()) < ((j - hole) & mask());
      if (!homeAfterHole) {
        slots[hole] = slots[j];
        hole = j;
      }
    }
    slots[hole].key = nullptr;
    --count;
  }
};

StringTreeCache::StringTreeCache() : table_(nullptr), pool_(nullptr) {}

StringTreeCache::~StringTreeCache() { DeleteAll(nullptr, nullptr); }

int StringTreeCache::Insert(char* key, int32_t value, int /*copyKey*/) {
  if (key == nullptr) return kCacheBadKey;
  return InsertKey(key, std::strlen(key), value, false);
}

int StringTreeCache::InsertKey(const char* key, size_t length, int32_t value,
                               bool lower) {
  if (key == nullptr) return kCacheBadKey;
  if (base::testhooks::ShouldFail(base::testhooks::Site::kCacheInsert,
                                  "StringTreeCache::Insert")) {
    return kCacheRefused;
  }
  SearchKey search(key, length);
  // Where the key goes, while the table is not rebuilt.
  uint32_t at = 0;
  if (table_ != nullptr) {
    at = table_->Locate(search);
    if (table_->entries()[at].key != nullptr) return kCacheDuplicate;
  }

  // Grow first: a failed key copy then leaves a larger table holding the
  // same entries, which is harmless; a failed growth changes nothing.
  uint64_t count = table_ == nullptr ? 0 : table_->count;
  if (table_ == nullptr || (count + 1) * 4 > uint64_t{table_->size} * 3) {
    uint64_t size = TableSizeFor(count + 1);
    if (table_ != nullptr && table_->size < kQuickGrowthBelow) {
      // A small table grows fourfold: half the tables (each a zeroed
      // block and a move of every entry) on the way to a few hundred names.
      size = std::max<uint64_t>(size, uint64_t{table_->size} * 4);
    }
    if (size > kMaxTableSize) return kCacheNoMemory;
    Table* grown = Table::Create(static_cast<uint32_t>(size));
    if (grown == nullptr) return kCacheNoMemory;
    if (table_ != nullptr) {
      table_->MoveInto(grown);
      os::MemFree(table_);
    }
    table_ = grown;
    at = table_->Locate(search);
  }

  char* copy = CopyKey(search, lower, pool_);
  if (copy == nullptr) {
    if (table_->count == 0) {  // keep "empty means no memory"
      os::MemFree(table_);
      table_ = nullptr;
      DropPool();
    }
    return kCacheNoMemory;
  }
  NameEntry& entry = table_->entries()[at];
  entry.key = copy;
  entry.hash = search.hash();
  entry.value = value;
  ++table_->count;
  return 0;
}

int StringTreeCache::Find(const char* key, void*& value) {
  if (key == nullptr || table_ == nullptr) return 1;
  const NameEntry& entry = table_->entries()[table_->Locate(SearchKey(key))];
  if (entry.key == nullptr) return 1;
  value = SlotValue(entry.value);
  return 0;
}

bool StringTreeCache::Lookup(const char* key, size_t length, uint32_t* slot,
                             uint32_t* where) const {
  if (key == nullptr || table_ == nullptr) return false;
  uint32_t at = table_->Locate(SearchKey(key, length));
  const NameEntry& entry = table_->entries()[at];
  if (entry.key == nullptr) return false;
  *slot = static_cast<uint32_t>(entry.value);
  if (where != nullptr) *where = at;
  return true;
}

int StringTreeCache::Delete(char* key, void*& value,
                            void (*releaseKey)(char*&)) {
  if (key == nullptr || table_ == nullptr) return 1;
  uint32_t i = table_->Locate(SearchKey(key));
  const NameEntry& entry = table_->entries()[i];
  if (entry.key == nullptr) return 1;
  value = SlotValue(entry.value);
  RemoveEntry(i, releaseKey);
  return 0;
}

bool StringTreeCache::DeleteIfAt(const char* key, size_t length,
                                 uint32_t slot, void (*releaseKey)(char*&),
                                 uint32_t where) {
  if (key == nullptr || table_ == nullptr) return false;
  if (where < table_->size) {
    // Keys are unique in the cache: an entry there that holds this key (in
    // any case) is the one a probe would find. The stored copy is read up
    // to its own terminator before its letters are compared.
    const NameEntry& entry = table_->entries()[where];
    if (entry.key != nullptr && static_cast<uint32_t>(entry.value) == slot &&
        strnlen(entry.key, length + 1) == length &&
        base::EqualNoCaseSized(entry.key, key, length)) {
      RemoveEntry(where, releaseKey);
      return true;
    }
  }
  uint32_t i = table_->Locate(SearchKey(key, length));
  const NameEntry& entry = table_->entries()[i];
  if (entry.key == nullptr || static_cast<uint32_t>(entry.value) != slot) {
    return false;
  }
  RemoveEntry(i, releaseKey);
  return true;
}

void StringTreeCache::RemoveEntry(uint32_t i, void (*releaseKey)(char*&)) {
  char* owned = table_->entries()[i].key;
  table_->RemoveAt(i);
  ReleaseKey(owned, releaseKey);

  // Give memory back as entries go: none at all when the last one leaves;
  // when the table is less than an eighth full, down to the size a table
  // grown to this many entries has (a quarter or less: each shrink is an
  // allocation and a move of every entry, so fewer and larger steps).
  if (table_->count == 0) {
    os::MemFree(table_);
    table_ = nullptr;
    DropPool();
  } else if (table_->size > kMinTableSize &&
             uint64_t{table_->count} * 8 < table_->size) {
    Table* smaller =
        Table::Create(static_cast<uint32_t>(TableSizeFor(table_->count)));
    if (smaller != nullptr) {  // otherwise keep the larger table
      table_->MoveInto(smaller);
      os::MemFree(table_);
      table_ = smaller;
    }
  }
}

int StringTreeCache::DeleteAll(void (*releaseValue)(void*&),
                               void (*releaseKey)(char*&)) {
  if (table_ == nullptr) {
    DropPool();
    return 0;
  }
  NameEntry* slots = table_->entries();
  for (uint32_t i = 0; i < table_->size; ++i) {
    if (slots[i].key == nullptr) continue;
    if (releaseValue != nullptr) {
      void* value = SlotValue(slots[i].value);
      releaseValue(value);
    }
    ReleaseKey(slots[i].key, releaseKey);
  }
  os::MemFree(table_);
  table_ = nullptr;
  DropPool();
  return 0;
}

int StringTreeCache::IsEmpty() { return GetItemsCount() == 0 ? 1 : 0; }

uint32_t StringTreeCache::GetItemsCount() {
  return table_ == nullptr ? 0 : table_->count;
}

// ---------------------------------------------------------------------------
// Int64HashCache

namespace {

enum : uint32_t { kFree = 0, kUsed = 1, kRemoved = 2 };
static_assert(kUsed == 1, "Int64HashCache::Lookup reads used entries as 1");

// murmur3's 64-bit finalizer: every key bit reaches every hash bit.
inline uint64_t MixKey(int64_t key) {
  uint64_t x = static_cast<uint64_t>(key);
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

// The first probe keeps the key's low bits (folded with its high half), so
// ids handed out in sequence land in neighbouring slots and a run of
// lookups stays in the processor's cache. Keys that share their low bits
// part at once on the second probe, whose step comes from all 64 bits.
inline uint32_t FoldKey(int64_t key) { return Int64HashCache::FirstProbe(key); }

inline bool IsPowerOfTwo(uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

}  // namespace

uint32_t Int64HashCache::BasicHashFunc1(int64_t key, uint32_t tableSize) {
  if (tableSize == 0) return 0;
  uint32_t hash = FoldKey(key);
  return IsPowerOfTwo(tableSize) ? hash & (tableSize - 1) : hash % tableSize;
}

// The step between probes: odd for a power-of-two table and in
// [1, tableSize - 1] otherwise, so that the probe sequence visits every slot
// of a power-of-two or prime table.
uint32_t Int64HashCache::BasicHashFunc2(int64_t key, uint32_t tableSize) {
  if (tableSize <= 1) return 1;
  uint32_t hash = static_cast<uint32_t>(MixKey(key) >> 32);
  if (IsPowerOfTwo(tableSize)) return (hash & (tableSize - 1)) | 1;
  return 1 + hash % (tableSize - 1);
}

uint32_t Int64HashCache::BasicProbeFunc(uint32_t hash1, uint32_t hash2,
                                        int64_t /*key*/, uint32_t tableSize,
                                        uint32_t attempt, uint32_t& slot) {
  slot = tableSize == 0
             ? 0
             : static_cast<uint32_t>(
                   (uint64_t{hash1} + uint64_t{attempt} * hash2) % tableSize);
  return slot;
}

Int64HashCache::Int64HashCache(uint32_t capacity, int /*flags*/, HashFunc hash1,
                               HashFunc hash2, ProbeFunc probe)
    : capacity_(capacity),
      hash1_(hash1 != nullptr ? hash1 : BasicHashFunc1),
      hash2_(hash2 != nullptr ? hash2 : BasicHashFunc2),
      probe_(probe != nullptr ? probe : BasicProbeFunc),
      entries_(nullptr),
      tableSize_(0),
      count_(0),
      tombstones_(0) {}

Int64HashCache::~Int64HashCache() { os::MemFree(entries_); }

namespace {

// The probe walks answer the slot that holds the key, or the table size
// when the key is absent. When `insertAt` is set it receives the first free
// or removed slot met on the way, where an insert goes (the size when none).

// One probe step: true when the walk ends at `slot`, on the key or on a
// free slot.
template <typename EntryT>
inline bool Visit(const EntryT* entries, uint32_t slot, int64_t key,
                  uint32_t size, uint32_t* insertAt, uint32_t& found) {
  const EntryT& entry = entries[slot];
  if (entry.state == kUsed) {
    if (entry.key != key) return false;
    found = slot;
    return true;
  }
  if (insertAt != nullptr && *insertAt == size) *insertAt = slot;
  return entry.state == kFree;
}

// The walk with the class's own functions over a power-of-two table: the
// sequence h1, h1 + h2, h1 + 2*h2 ... (modulo the size) that the pointers
// would give, computed inline, with h2 mixed only when h1 misses.
template <typename EntryT>
inline uint32_t ProbeOwn(const EntryT* entries, uint32_t size, int64_t key,
                         uint32_t* insertAt) {
  uint32_t found = size;
  if (insertAt != nullptr) *insertAt = size;
  uint32_t mask = size - 1;
  uint32_t slot = FoldKey(key) & mask;
  if (Visit(entries, slot, key, size, insertAt, found)) return found;
  uint32_t step = (static_cast<uint32_t>(MixKey(key) >> 32) & mask) | 1;
  for (uint32_t attempt = 1; attempt < size; ++attempt) {
    slot = (slot + step) & mask;
    if (Visit(entries, slot, key, size, insertAt, found)) return found;
  }
  return found;
}

// The walk through the functions the cache was given.
template <typename EntryT>
uint32_t ProbeGiven(const EntryT* entries, uint32_t size, int64_t key,
                    Int64HashCache::HashFunc hash1,
                    Int64HashCache::HashFunc hash2,
                    Int64HashCache::ProbeFunc probe, uint32_t* insertAt) {
  uint32_t found = size;
  if (insertAt != nullptr) *insertAt = size;
  uint32_t h1 = hash1(key, size);
  uint32_t h2 = hash2(key, size);
  for (uint32_t attempt = 0; attempt < size; ++attempt) {
    uint32_t slot = 0;
    probe(h1, h2, key, size, attempt, slot);
    if (slot >= size) slot %= size;  // a foreign probe must not leave the table
    if (Visit(entries, slot, key, size, insertAt, found)) return found;
  }
  return found;
}

// Walks the probe sequence of `key` until it meets the key or a free slot.
template <typename EntryT>
inline uint32_t ProbeFor(const EntryT* entries, uint32_t size, int64_t key,
                         Int64HashCache::HashFunc hash1,
                         Int64HashCache::HashFunc hash2,
                         Int64HashCache::ProbeFunc probe,
                         uint32_t* insertAt = nullptr) {
  if (hash1 == Int64HashCache::BasicHashFunc1 &&
      hash2 == Int64HashCache::BasicHashFunc2 &&
      probe == Int64HashCache::BasicProbeFunc && IsPowerOfTwo(size)) {
    return ProbeOwn(entries, size, key, insertAt);
  }
  return ProbeGiven(entries, size, key, hash1, hash2, probe, insertAt);
}

}  // namespace

bool Int64HashCache::Rebuild(uint32_t size) {
  Entry* fresh = nullptr;
  if (size != 0) {
    fresh = static_cast<Entry*>(os::MemCalloc(size, sizeof(Entry)));
    if (fresh == nullptr) return false;
    for (uint32_t i = 0; i < tableSize_; ++i) {
      if (entries_[i].state != kUsed) continue;
      uint32_t insertAt = size;
      ProbeFor(fresh, size, entries_[i].key, hash1_, hash2_, probe_, &insertAt);
      if (insertAt == size) {  // a probe function that skips free slots
        os::MemFree(fresh);
        return false;
      }
      fresh[insertAt] = entries_[i];
    }
  }
  os::MemFree(entries_);
  entries_ = fresh;
  tableSize_ = size;
  tombstones_ = 0;
  NoteTable();
  return true;
}

void Int64HashCache::NoteTable() {
  ownFunctions_ = entries_ != nullptr && hash1_ == BasicHashFunc1 &&
                  IsPowerOfTwo(tableSize_);
}

int Int64HashCache::Insert(int64_t key, int32_t value, const void* element) {
  if (base::testhooks::ShouldFail(base::testhooks::Site::kCacheInsert,
                                  "Int64HashCache::Insert")) {
    return kCacheRefused;
  }
  if (entries_ != nullptr && ProbeFor(entries_, tableSize_, key, hash1_, hash2_,
                                      probe_) != tableSize_) {
    return kCacheDuplicate;
  }
  if (count_ >= capacity_) return kCacheFull;

  // Keep used plus removed slots at or below three quarters of the table.
  // A rebuild brings the load of live entries to at most one half, doubling
  // the table only when the live entries need it.
  uint64_t used = uint64_t{count_} + tombstones_ + 1;
  if (entries_ == nullptr || used * 4 > uint64_t{tableSize_} * 3) {
    uint64_t size = TableSizeFor(uint64_t{count_} + 1);
    if (size < tableSize_) size = tableSize_;
    if (size > kMaxTableSize || !Rebuild(static_cast<uint32_t>(size))) {
      return kCacheNoMemory;
    }
  }

  uint32_t insertAt = tableSize_;
  ProbeFor(entries_, tableSize_, key, hash1_, hash2_, probe_, &insertAt);
  if (insertAt == tableSize_) return kCacheNoMemory;
  Entry& entry = entries_[insertAt];
  if (entry.state == kRemoved) --tombstones_;
  entry.key = key;
  entry.value = value;
  entry.state = kUsed;
  entry.element = element;
  ++count_;
  return 0;
}

int Int64HashCache::Find(int64_t key, void*& value) {
  uint32_t slot = 0;
  if (!Lookup(key, &slot)) return 1;
  value = SlotValue(static_cast<int32_t>(slot));
  return 0;
}

bool Int64HashCache::LookupByProbing(int64_t key, uint32_t* slot,
                                     const void** element) const {
  uint32_t at = ProbeFor(entries_, tableSize_, key, hash1_, hash2_, probe_);
  if (at == tableSize_) return false;
  *slot = static_cast<uint32_t>(entries_[at].value);
  *element = entries_[at].element;
  return true;
}

int Int64HashCache::Delete(int64_t key, void*& value) {
  if (entries_ == nullptr) return 1;
  uint32_t slot = ProbeFor(entries_, tableSize_, key, hash1_, hash2_, probe_);
  if (slot == tableSize_) return 1;
  value = SlotValue(entries_[slot].value);
  RemoveEntry(slot);
  return 0;
}

bool Int64HashCache::DeleteIfAt(int64_t key, uint32_t slot) {
  if (entries_ == nullptr) return false;
  uint32_t at = ProbeFor(entries_, tableSize_, key, hash1_, hash2_, probe_);
  if (at == tableSize_ || static_cast<uint32_t>(entries_[at].value) != slot) {
    return false;
  }
  RemoveEntry(at);
  return true;
}

void Int64HashCache::RemoveEntry(uint32_t at) {
  entries_[at].state = kRemoved;
  --count_;
  ++tombstones_;

  // Memory follows the entries: none when the last one leaves, half the
  // table when it is less than an eighth full (a failed shrink keeps it).
  if (count_ == 0) {
    Rebuild(0);
  } else if (tableSize_ > kMinTableSize && uint64_t{count_} * 8 < tableSize_) {
    Rebuild(tableSize_ / 2);
  }
}

int Int64HashCache::DeleteAll(void (*releaseValue)(void*&)) {
  if (releaseValue != nullptr) {
    for (uint32_t i = 0; i < tableSize_; ++i) {
      if (entries_[i].state != kUsed) continue;
      void* value = SlotValue(entries_[i].value);
      releaseValue(value);
    }
  }
  os::MemFree(entries_);
  entries_ = nullptr;
  tableSize_ = 0;
  count_ = 0;
  tombstones_ = 0;
  NoteTable();
  return 0;
}

int Int64HashCache::IsEmpty() { return count_ == 0 ? 1 : 0; }

uint32_t Int64HashCache::GetItemsCount() { return count_; }

}  // namespace sefta::collection
