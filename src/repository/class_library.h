// The class model of the object repository: a class library is a named set
// of classes, a class an ordered list of typed items.
//
// Libraries are read from a small line-based data file (ParseClassLibrary;
// the format is described in docs/repository.md). A parsed library never
// changes, so any number of threads may read it at once.
#ifndef SEFTA_REPOSITORY_CLASS_LIBRARY_H_
#define SEFTA_REPOSITORY_CLASS_LIBRARY_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "repository/obr.h"

namespace sefta::repo {

// Item types. The numbers are part of the object text and of the stored
// form, so they never change.
enum class ItemType : uint8_t {
  kInt32 = 1,     // "i32": signed 32-bit
  kInt64 = 2,     // "i64": signed 64-bit
  kText = 3,      // "text": narrow zero-terminated text
  kWideText = 4,  // "wtext": wide zero-terminated text
  kVariant = 5,   // "variant": an OLE Automation VARIANT
  kBytes = 6,     // "bytes": a run of bytes, set and read by length
};

// The name of a type in the class file ("i32", ...), or null.
const char* ItemTypeName(ItemType type);
bool ValidItemType(uint8_t tag);

// Limits of the class file, enforced by the parser.
constexpr size_t kMaxClassFileBytes = 1 << 20;
constexpr size_t kMaxClassLineBytes = 512;
constexpr size_t kMaxNameChars = 64;  // library, class and item names
constexpr size_t kMaxClasses = 1024;
constexpr size_t kMaxItemsPerClass = 256;
constexpr uint32_t kClassFileVersion = 1;

struct ItemDef {
  std::string name;
  ItemType type;
  // What precedes the item's value in the object text (object_text.h):
  // the name's length, the name and the type. Made when the class is read.
  std::string textPrefix = {};
};

class Library;

// How an item's value is kept among an object's values (ItemList,
// item_value.h): each type has its form.
enum class SlotForm : uint8_t {
  kInt32,      // 4 bytes
  kInt64,      // 8 bytes
  kText,       // 24 bytes: up to kInlineText bytes inside, else a pointer
  kWide,       // 8 bytes: a pointer to a block holding the size and text
  kVariant,    // 8 bytes of payload, and a 2-byte type tag elsewhere
};

// Where one item's value sits: its bytes, a VARIANT's type tag, and the bit
// that says the item is set. Offsets from the start of the values.
struct ValueSlot {
  uint16_t at;
  uint16_t tagAt;
  uint16_t bitAt;
  uint8_t bit;
  SlotForm form;
};

// The bytes of an object's values that live inside its handle; a class
// whose values need more keeps them in a block of its own.
constexpr size_t kInlineValueBytes = 56;
// A class whose values do not fit the room but fit kRoomyValueBytes is
// "roomy": an object of it made where its class is known (an add, a read)
// gets a handle block longer by kRoomTailBytes, whose room begins with the
// pointer to its values and holds them after it, into the longer block. A
// handle of the usual size keeps such values in a block of their own.
constexpr size_t kRoomTailBytes = 40;
constexpr size_t kRoomyValueBytes = kInlineValueBytes - 8 + kRoomTailBytes;

// An item name as a number, the same in every class of every project of the
// process: ClassDef::IndexOf answers where a class keeps the item with one
// load, where FindItem compares names. Code that reads the same items of
// many objects (the collections' finds, walks and adds) makes its keys once,
// at start-up, before any class is read. Names are numbered in the order
// they are first met (by a class being read, or by a key being made) and
// stay for the life of the process; making a key of a known name costs a
// lock and a search, so keys are made once and kept.
class ItemKey {
 public:
  explicit ItemKey(std::string_view name);

  uint32_t number() const { return number_; }
  // The name, zero-terminated; lives as long as the process.
  const char* name() const { return name_; }

 private:
  uint32_t number_;
  const char* name_;
};

struct ClassDef {
  ClassDef();

  // A number no other class of the process has had: what is kept about a
  // class outside it (ItemSlots) is kept by this number, never by the
  // class's address, which a later class may reuse.
  const uint32_t serial;
  const Library* library;
  std::string name;  // "Property"
  std::string path;  // "SeftaLib/Property"
  std::vector<ItemDef> items;
  // The object text's fixed beginning, up to the item count (object_text.h).
  std::string textHeader;

  // The index of the item called `name`, or -1.
  int FindItem(std::string_view name) const;
  // The same for a zero-terminated name, without measuring it first: the
  // wrapper looks an item up by name on every access, so the usual case, a
  // first letter that only one item of the class has, is inline.
  int FindItem(const char* name) const {
    int16_t only = byFirstLetter[static_cast<unsigned char>(name[0])];
    if (only < 0) return only == -1 ? -1 : FindItemByScan(name);
    // The first letters agree (and are not the terminator): compare the
    // rest. A byte of `name` is read only after the ones before it matched
    // letters of the item's name, so a shorter name is never read past.
    const char* a = items[static_cast<size_t>(only)].name.c_str() + 1;
    const char* b = name + 1;
    while (*a != '\0' && *a == *b) {
      ++a;
      ++b;
    }
    return *a == *b ? only : -1;
  }
  // The index of the item named by `key`, or -1: one load for every key
  // made before the class was read, a lookup by name for later ones.
  int IndexOf(const ItemKey& key) const {
    if (key.number() < indexByKey.size()) return indexByKey[key.number()];
    return FindItem(key.name());
  }
  // Fills byFirstLetter, indexByKey and the values' layout (slots,
  // valueBytes, ownBlock); the class reader calls it once the class is
  // whole.
  void IndexItems();

  // Where each item's value sits among an object's values, by item index.
  std::vector<ValueSlot> slots;
  // The bytes of an object's values, and whether they take a block of
  // their own (more than kInlineValueBytes) instead of the handle's room.
  uint32_t valueBytes = 0;
  bool ownBlock = false;
  // Values that take a block of their own in a handle of the usual size
  // and fit a roomy handle's (kRoomyValueBytes).
  bool roomy = false;
  // The items whose values may hold memory of their own (texts, byte runs,
  // wide texts, VARIANTs), which a release of the values visits.
  std::vector<uint16_t> holders;

  // The item whose name begins with a letter, when only one does (-1: none
  // does, -2: several do, or the class is not indexed yet); lets FindItem
  // compare one name instead of all.
  std::array<int16_t, 256> byFirstLetter = Unindexed();
  // The index of each item name known when the class was read, by its
  // ItemKey number (-1: the class has no such item).
  std::vector<int16_t> indexByKey;

 private:
  // FindItem for a first letter that several items (or none yet indexed)
  // share: every name is compared.
  int FindItemByScan(const char* name) const;

  static constexpr std::array<int16_t, 256> Unindexed() {
    std::array<int16_t, 256> all{};
    for (int16_t& entry : all) entry = -2;
    return all;
  }
};

class Library {
 public:
  const std::string& name() const { return name_; }
  const std::vector<std::unique_ptr<ClassDef>>& classes() const {
    return classes_;
  }
  const ClassDef* FindClass(std::string_view path) const;
  // Same name, classes, items and types.
  bool SameAs(const Library& other) const;

 private:
  friend ObrStatus ParseClassLibrary(std::string_view, std::unique_ptr<Library>*,
                                     uint32_t*, std::string*);
  std::string name_;
  std::vector<std::unique_ptr<ClassDef>> classes_;
};

// Parses the text of a class file. On failure OBR_ERR_FORMAT, *line the
// 1-based number of the offending line and *error what is wrong with it.
ObrStatus ParseClassLibrary(std::string_view text,
                            std::unique_ptr<Library>* out, uint32_t* line,
                            std::string* error);

// Reads and parses the class file at `path`. A missing file gives
// OBR_ERR_NOT_FOUND and an unreadable one OBR_ERR_IO, *detail then holding
// the system's error number; a malformed one OBR_ERR_FORMAT with the line
// number in *detail.
ObrStatus ReadClassLibrary(const char* path, std::unique_ptr<Library>* out,
                           uint32_t* detail, std::string* error);

}  // namespace sefta::repo

#endif  // SEFTA_REPOSITORY_CLASS_LIBRARY_H_
