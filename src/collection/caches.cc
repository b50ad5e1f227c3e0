// StringTreeCache: open addressing over groups of eight slots, each slot
// with a metadata byte (free, or seven bits of its key's hash), as in a
// Swiss table: a probe reads a group's eight bytes as one word and compares
// keys only where the byte matches. Keys of up to 23 bytes sit inside their
// entry, so a hit reads the metadata and the entry and nothing else.
// Hashing and comparing go a word (eight bytes) at a time, and a word is
// folded to lower case only when it differs as it is.
//
// Int64HashCache: double hashing through the functions it was given. When
// they are the class's own, the probe loop does the same arithmetic inline
// instead of calling through pointers.
#include "collection/caches.h"

#include <algorithm>
#include <bit>
#include <cstring>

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
    // The low bits of the last product depend on the low bytes of the
    // last word only, and keys often differ only in their last letters;
    // one more fold and multiply spreads every bit over the 32 kept, whose
    // low seven are the metadata byte of the key's entry.
    hash ^= hash >> 32;
    hash_ = static_cast<uint32_t>((hash * 0x9E3779B97F4A7C15ull) >> 32);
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

  // A key of up to `words` words (count_ <= words <= kKeptWords) into
  // exactly `words` words at `out`, zeros after its own.
  template <size_t words>
  void CopyWordsInto(char* out, bool lower) const {
    static_assert(words <= kKeptWords);
    for (size_t i = 0; i < words; ++i) {
      uint64_t word = i < count_ ? kept_[i] : 0;
      if (lower) word = LowerWord(word);
      std::memcpy(out + i * 8, &word, 8);
    }
  }

  // Compares with a stored key, which is zero-padded to a whole number of
  // words (in its entry or its own block), ignoring ASCII letter case. A
  // word is folded only when it differs as it is: a key is mostly searched
  // in the case it was stored in. Stored word i is read only after words
  // 0 to i-1 matched the search's, which hold no zero byte; so the stored
  // key has that word.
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

// Keys of up to kInlineBytes - 1 bytes (their text and terminator in
// kInlineWords words: most names) are kept inside their entry; longer ones
// in a block of their own that the entry points to.
constexpr size_t kInlineWords = 3;
constexpr size_t kInlineBytes = kInlineWords * 8;
// The last of an entry's key bytes tells where the key is: 0 (a key kept
// inside is zero-padded) or kLongKey.
constexpr size_t kKindByte = kInlineBytes - 1;
constexpr char kLongKey = '\xFF';

// An entry: 28 bytes and no hash, which its metadata byte keeps seven bits
// of (a rebuild hashes the key again).
struct NameSlot {
  // A key kept inside: its text, zero-padded to kInlineBytes. A key kept
  // outside: its block's address in bytes 0-7, its length in bytes 8-15,
  // and kLongKey in the kind byte.
  char key[kInlineBytes];
  int32_t value;

  bool IsLong() const { return key[kKindByte] == kLongKey; }
  char* LongText() const {
    char* text;
    std::memcpy(&text, key, sizeof text);
    return text;
  }
  uint64_t LongLength() const {
    uint64_t length;
    std::memcpy(&length, key + 8, sizeof length);
    return length;
  }
  void SetLong(char* text, uint64_t length) {
    std::memcpy(key, &text, sizeof text);
    std::memcpy(key + 8, &length, sizeof length);
    key[kKindByte] = kLongKey;
  }
  // The key's text and its length, wherever it is kept.
  const char* Text() const { return IsLong() ? LongText() : key; }
  size_t Length() const {
    return IsLong() ? static_cast<size_t>(LongLength())
                    : strnlen(key, kInlineBytes);
  }
};
static_assert(sizeof(NameSlot) == 28, "an entry is its key bytes and value");

// Whether the entry holds the search key, in any letter case. Stored words
// are read only when the entry keeps its key where a key of that length is
// kept, and then only as many as the search key has.
inline bool Holds(const NameSlot& slot, const SearchKey& key) {
  if (key.length() < kInlineBytes) {
    return !slot.IsLong() && key.Matches(slot.key);
  }
  return slot.IsLong() && slot.LongLength() == key.length() &&
         key.Matches(slot.LongText());
}

// The same for a key given as its text and length, without its hash (the
// check of the entry a Lookup gave).
inline bool HoldsText(const NameSlot& slot, const char* key, size_t length) {
  if (length < kInlineBytes) {
    return !slot.IsLong() && strnlen(slot.key, length + 1) == length &&
           base::EqualNoCaseSized(slot.key, key, length);
  }
  return slot.IsLong() && slot.LongLength() == length &&
         base::EqualNoCaseSized(slot.LongText(), key, length);
}

// Hands an entry's key to releaseKey. A key kept outside is the block
// itself (freed when releaseKey is null); a releaser other than
// DeleteKeyString is handed a heap copy of a key kept inside, which it may
// release as DeleteKeyString does. The copy is not counted by the
// allocation hook: the key's insert was.
void ReleaseKey(const NameSlot& slot, void (*releaseKey)(char*&)) {
  if (slot.IsLong()) {
    char* text = slot.LongText();
    if (releaseKey != nullptr) {
      releaseKey(text);
    } else {
      os::MemFree(text);
    }
    return;
  }
  if (releaseKey == nullptr || releaseKey == DeleteKeyString) return;
  auto* block = static_cast<char*>(os::MemAllocSlab(kInlineBytes));
  if (block == nullptr) return;
  std::memcpy(block, slot.key, kInlineBytes);
  releaseKey(block);
}

// The metadata bytes: one per slot, in groups of kGroupSlots. A free slot
// is kEmpty or kDeleted (its entry removed), a used one holds seven bits
// of its key's hash (below 0x80).
constexpr uint32_t kGroupSlots = 8;
constexpr uint8_t kEmpty = 0x80;
constexpr uint8_t kDeleted = 0xFE;
constexpr uint64_t kLowBits = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

// Name tables of this many slots (464 KiB) and more are larger than the
// processor's own caches: their probes prefetch.
constexpr uint32_t kPrefetchFrom = 1u << 14;

inline uint8_t HashByte(uint32_t hash) { return hash & 0x7F; }

// A group's metadata as one word, its byte i in bits 8i to 8i+7.
inline uint64_t LoadGroup(const uint8_t* group) {
  uint64_t word;
  std::memcpy(&word, group, sizeof word);
  if constexpr (std::endian::native == std::endian::big) {
    uint64_t swapped = 0;
    for (int i = 0; i < 8; ++i) {
      swapped |= ((word >> (8 * i)) & 0xFF) << (56 - 8 * i);
    }
    word = swapped;
  }
  return word;
}

// The masks below set bit 7 of byte i for each slot i of a group that
// qualifies; FirstIn gives the first.
inline uint32_t FirstIn(uint64_t mask) {
  return static_cast<uint32_t>(std::countr_zero(mask)) / 8;
}

// The used slots whose byte is `hashByte`. A byte that is `hashByte` ^ 1
// just above a match may show too (the borrow of the subtraction): such a
// slot is used as well, and the key compare turns it down.
inline uint64_t MatchHash(uint64_t group, uint8_t hashByte) {
  const uint64_t x = group ^ (kLowBits * hashByte);
  return (x - kLowBits) & ~x & kHighBits;
}
// kEmpty is the only byte with bit 7 set and bit 1 clear, and with bit 7
// set and bit 0 clear besides kDeleted.
inline uint64_t MatchEmpty(uint64_t group) {
  return group & ~(group << 6) & kHighBits;
}
inline uint64_t MatchFree(uint64_t group) {
  return group & ~(group << 7) & kHighBits;
}
inline uint64_t MatchUsed(uint64_t group) { return ~group & kHighBits; }

}  // namespace

// One allocation: this header, the metadata bytes (`size`), the entries
// (`size`). A probe starts at a group picked by the hash and goes on by 1,
// 2, 3 ... groups (which visits every group of a power of two) until it
// meets the key or a group with an empty slot. An insert puts its key in
// the first free slot of that path, so a group that has never had an empty
// slot since the table was built may have keys beyond it, and a removal
// there leaves kDeleted; in a group with an empty slot it leaves kEmpty.
struct StringTreeCache::Table {
  uint32_t size;     // slots: a power of two, at least kMinTableSize
  uint32_t shift;    // 32 - log2(groups), for the multiplicative group index
  uint32_t count;    // used slots
  uint32_t deleted;  // kDeleted slots

  uint8_t* meta() { return reinterpret_cast<uint8_t*>(this + 1); }
  NameSlot* slots() { return reinterpret_cast<NameSlot*>(meta() + size); }
  uint32_t groupMask() const { return size / kGroupSlots - 1; }
  // The first group comes from the high bits of the hash times the golden
  // ratio.
  uint32_t FirstGroup(uint32_t hash) const {
    return static_cast<uint32_t>(hash * 2654435769u) >> shift;
  }
  // Used and deleted slots stay at or below 7/8 of the table, so every
  // probe meets an empty slot.
  bool RoomFor(uint64_t more) const {
    return uint64_t{count} + deleted + more <= uint64_t{size} - size / 8;
  }

  static Table* Create(uint32_t size) {
    void* block =
        os::MemAlloc(sizeof(Table) + size_t{size} * (1 + sizeof(NameSlot)));
    if (block == nullptr) return nullptr;
    Table* table = static_cast<Table*>(block);
    table->size = size;
    table->shift = 32 - Log2(size / kGroupSlots);
    table->count = 0;
    table->deleted = 0;
    std::memset(table->meta(), kEmpty, size);
    return table;
  }

  // Index of the entry holding `key`, or kNowhere.
  [[gnu::always_inline]] uint32_t Locate(const SearchKey& key) {
    return Probe<false>(key, nullptr);
  }
  // The same for an insert: `freeAt` receives the first free slot of the
  // key's probe path, which a probe that misses always meets.
  [[gnu::always_inline]] uint32_t Locate(const SearchKey& key,
                                         uint32_t* freeAt) {
    return Probe<true>(key, freeAt);
  }

  // The probe of both, in line in each: the lookups' is short.
  template <bool kFindFree>
  [[gnu::always_inline]] uint32_t Probe(const SearchKey& key,
                                        uint32_t* freeAt) {
    const uint32_t hash = key.hash();
    const uint8_t hashByte = HashByte(hash);
    uint32_t group = FirstGroup(hash);
    PrefetchGroup(group);
    for (uint32_t step = 1;; ++step) {
      const uint32_t first = group * kGroupSlots;
      const uint64_t bytes = LoadGroup(meta() + first);
      for (uint64_t m = MatchHash(bytes, hashByte); m != 0; m &= m - 1) {
        const uint32_t i = first + FirstIn(m);
        if (Holds(slots()[i], key)) return i;
      }
      if constexpr (kFindFree) {
        if (*freeAt == kNowhere) {
          const uint64_t free = MatchFree(bytes);
          if (free != 0) *freeAt = first + FirstIn(free);
        }
      }
      if (MatchEmpty(bytes) != 0) return kNowhere;
      group = (group + step) & groupMask();
    }
  }

  // Asks the processor for the entries of a group while its metadata is
  // read: in a table too large for the processor's caches both are waits
  // for main memory, and asked for at once they overlap. A small table
  // stays cached, and is not asked for. Changes nothing.
  void PrefetchGroup(uint32_t group) {
    if (size < kPrefetchFrom) return;
    const char* first =
        reinterpret_cast<const char*>(slots() + group * kGroupSlots);
    constexpr size_t kBytes = kGroupSlots * sizeof(NameSlot);
    for (size_t at = 0; at < kBytes; at += 64) __builtin_prefetch(first + at);
    __builtin_prefetch(first + kBytes - 1);
  }

  // Puts an entry into a table that holds no kDeleted slot and not its key.
  void Place(uint32_t hash, const NameSlot& slot) {
    uint32_t group = FirstGroup(hash);
    for (uint32_t step = 1;; ++step) {
      const uint32_t first = group * kGroupSlots;
      const uint64_t free = MatchFree(LoadGroup(meta() + first));
      if (free != 0) {
        const uint32_t i = first + FirstIn(free);
        meta()[i] = HashByte(hash);
        slots()[i] = slot;
        return;
      }
      group = (group + step) & groupMask();
    }
  }

  // Moves every entry into `other`, which is empty and large enough,
  // hashing each key again.
  void MoveInto(Table* other) {
    for (uint32_t first = 0; first < size; first += kGroupSlots) {
      for (uint64_t m = MatchUsed(LoadGroup(meta() + first)); m != 0;
           m &= m - 1) {
        const NameSlot& slot = slots()[first + FirstIn(m)];
        other->Place(SearchKey(slot.Text(), slot.Length()).hash(), slot);
      }
    }
    other->count = count;
  }

  // Frees slot `i`: kEmpty when its group has an empty slot still (no
  // probe went past the group), else kDeleted.
  void EraseAt(uint32_t i) {
    const uint32_t first = i & ~(kGroupSlots - 1);
    if (MatchEmpty(LoadGroup(meta() + first)) != 0) {
      meta()[i] = kEmpty;
    } else {
      meta()[i] = kDeleted;
      ++deleted;
    }
    --count;
  }

  bool IsUsed(uint32_t i) { return meta()[i] < kEmpty; }
};

StringTreeCache::StringTreeCache() : table_(nullptr) {}

StringTreeCache::~StringTreeCache() { DeleteAll(nullptr, nullptr); }

bool StringTreeCache::Resize(uint32_t size) {
  Table* other = Table::Create(size);
  if (other == nullptr) return false;
  table_->MoveInto(other);
  os::MemFree(table_);
  table_ = other;
  return true;
}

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
  uint32_t at = kNowhere;
  if (table_ != nullptr && table_->Locate(search, &at) != kNowhere) {
    return kCacheDuplicate;
  }

  // Grow first: a failed key copy then leaves a larger table holding the
  // same entries, which is harmless; a failed growth changes nothing. A key
  // that takes a deleted slot adds nothing to the load.
  if (table_ == nullptr) {
    table_ = Table::Create(kMinTableSize);
    if (table_ == nullptr) return kCacheNoMemory;
    at = kNowhere;
  } else if (table_->meta()[at] == kEmpty && !table_->RoomFor(1)) {
    const uint64_t size = table_->size;
    uint64_t target = size;  // drops the deleted slots
    if ((uint64_t{table_->count} + 1) * 16 > size * 7) {
      // More than 7/16 in use: grow, fourfold while the table is small
      // (half the tables, each a block and a move of every entry, on the
      // way to a few hundred names), else twofold.
      target = size < kQuickGrowthBelow ? size * 4 : size * 2;
    }
    if (target > kMaxTableSize || !Resize(static_cast<uint32_t>(target))) {
      return kCacheNoMemory;
    }
    at = kNowhere;
  }
  if (at == kNowhere) table_->Locate(search, &at);

  NameSlot slot;
  if (search.length() < kInlineBytes) {
    // Asked as the MemAlloc of the key's own block would be, so that the
    // allocation sweeps fail the same inserts.
    if (!os::MemMayAlloc()) return FailInsert();
    search.CopyWordsInto<kInlineWords>(slot.key, lower);
  } else {
    auto* copy = static_cast<char*>(os::MemAlloc(search.PaddedSize()));
    if (copy == nullptr) return FailInsert();
    search.CopyWords(copy, lower);
    slot.SetLong(copy, search.length());
  }
  slot.value = value;
  if (table_->meta()[at] == kDeleted) --table_->deleted;
  table_->meta()[at] = HashByte(search.hash());
  table_->slots()[at] = slot;
  ++table_->count;
  return 0;
}

int StringTreeCache::FailInsert() {
  if (table_->count == 0) {  // keep "empty means no memory"
    os::MemFree(table_);
    table_ = nullptr;
  }
  return kCacheNoMemory;
}

int StringTreeCache::Find(const char* key, void*& value) {
  if (key == nullptr || table_ == nullptr) return 1;
  const uint32_t at = table_->Locate(SearchKey(key));
  if (at == kNowhere) return 1;
  value = SlotValue(table_->slots()[at].value);
  return 0;
}

bool StringTreeCache::Lookup(const char* key, size_t length, uint32_t* slot,
                             uint32_t* where) const {
  if (key == nullptr || table_ == nullptr) return false;
  const uint32_t at = table_->Locate(SearchKey(key, length));
  if (at == kNowhere) return false;
  *slot = static_cast<uint32_t>(table_->slots()[at].value);
  if (where != nullptr) *where = at;
  return true;
}

int StringTreeCache::Delete(char* key, void*& value,
                            void (*releaseKey)(char*&)) {
  if (key == nullptr || table_ == nullptr) return 1;
  const uint32_t at = table_->Locate(SearchKey(key));
  if (at == kNowhere) return 1;
  value = SlotValue(table_->slots()[at].value);
  RemoveEntry(at, releaseKey);
  return 0;
}

bool StringTreeCache::DeleteIfAt(const char* key, size_t length, uint32_t slot,
                                 void (*releaseKey)(char*&), uint32_t where) {
  if (key == nullptr || table_ == nullptr) return false;
  if (where < table_->size && table_->IsUsed(where)) {
    // Keys are unique in the cache: an entry there that holds this key (in
    // any case) is the one a probe would find.
    const NameSlot& entry = table_->slots()[where];
    if (static_cast<uint32_t>(entry.value) == slot &&
        HoldsText(entry, key, length)) {
      RemoveEntry(where, releaseKey);
      return true;
    }
  }
  const uint32_t at = table_->Locate(SearchKey(key, length));
  if (at == kNowhere ||
      static_cast<uint32_t>(table_->slots()[at].value) != slot) {
    return false;
  }
  RemoveEntry(at, releaseKey);
  return true;
}

void StringTreeCache::RemoveEntry(uint32_t i, void (*releaseKey)(char*&)) {
  const NameSlot gone = table_->slots()[i];
  table_->EraseAt(i);
  ReleaseKey(gone, releaseKey);

  // Give memory back as entries go: none at all when the last one leaves;
  // when the table is less than an eighth full, down to the size a table
  // grown to this many entries would have at half load (a quarter or less:
  // each shrink is an allocation and a move of every entry, so fewer and
  // larger steps). A failed shrink keeps the larger table.
  if (table_->count == 0) {
    os::MemFree(table_);
    table_ = nullptr;
  } else if (table_->size > kMinTableSize &&
             uint64_t{table_->count} * 8 < table_->size) {
    Resize(static_cast<uint32_t>(TableSizeFor(table_->count)));
  }
}

int StringTreeCache::DeleteAll(void (*releaseValue)(void*&),
                               void (*releaseKey)(char*&)) {
  if (table_ == nullptr) return 0;
  for (uint32_t first = 0; first < table_->size; first += kGroupSlots) {
    for (uint64_t m = MatchUsed(LoadGroup(table_->meta() + first)); m != 0;
         m &= m - 1) {
      const NameSlot& slot = table_->slots()[first + FirstIn(m)];
      if (releaseValue != nullptr) {
        void* value = SlotValue(slot.value);
        releaseValue(value);
      }
      ReleaseKey(slot, releaseKey);
    }
  }
  os::MemFree(table_);
  table_ = nullptr;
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
