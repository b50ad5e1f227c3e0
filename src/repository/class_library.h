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

struct ClassDef {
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
  // Fills byFirstLetter; the class reader calls it once the class is whole.
  void IndexItems();

  // The item whose name begins with a letter, when only one does (-1: none
  // does, -2: several do, or the class is not indexed yet); lets FindItem
  // compare one name instead of all.
  std::array<int16_t, 256> byFirstLetter = Unindexed();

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
