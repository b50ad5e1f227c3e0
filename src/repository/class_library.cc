/*
 * Turns the text of a class file into a Library of ClassDefs and builds the tables behind item
 * lookup and value storage. ReadClassLibrary loads the bytes and hands them to ParseClassLibrary,
 * which lets Parser collect the classes, indexes each one, and fills the Library only once the
 * whole text was accepted. Indexing decides where each item's value sits and numbers the item
 * names in a process-wide list guarded by a mutex. ItemKey draws on the same list, so a key's
 * number can serve as an array index into a class.
 */
#include "repository/class_library.h"
#include "repository/object_text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <deque>
#include <mutex>

namespace sefta::repo {

namespace {

struct TypeName {
  ItemType type;
  const char* name;
};

// Searched both ways: the parser goes from word to type, ItemTypeName from type to word. A new
// type also has to fall within the range ValidItemType tests, and IndexItems gives any type it
// doesn't list the text form.
constexpr TypeName kTypeNames[] = {
    {ItemType::kInt32, "i32"},      {ItemType::kInt64, "i64"},
    {ItemType::kText, "text"},      {ItemType::kWideText, "wtext"},
    {ItemType::kVariant, "variant"}, {ItemType::kBytes, "bytes"},
};

bool IsNameStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

// IndexItems relies on this: a name that passes has a first character, and it is a letter or
// underscore, so name[0] is a usable table index.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameChars || !IsNameStart(name[0])) {
    return false;
  }
  for (char c : name) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

// Splits a line into at most `max` words; false when it holds more.
bool SplitWords(std::string_view line, std::vector<std::string_view>* words,
                size_t max) {
  words->clear();
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Tested only when a further word has been found, so trailing blanks after the last allowed
    // word do no harm.
    if (words->size() == max) return false;
    words->push_back(line.substr(start, i - start));
  }
  return true;
}

class Parser {
 public:
  Parser(uint32_t* line, std::string* error) : lineOut_(line), error_(error) {}

  ObrStatus Run(std::string_view text, Library* library,
                std::vector<std::unique_ptr<ClassDef>>* classes,
                std::string* libraryName);

 private:
  // Returns the status as well as recording the error, so that a caller can report and leave in
  // one statement.
  ObrStatus Fail(uint32_t line, std::string what) {
    *lineOut_ = line;
    *error_ = "line " + std::to_string(line) + ": " + what;
    return OBR_ERR_FORMAT;
  }

  uint32_t* lineOut_;
  std::string* error_;
};

ObrStatus Parser::Run(std::string_view text, Library* library,
                      std::vector<std::unique_ptr<ClassDef>>* classes,
                      std::string* libraryName) {
  if (text.size() > kMaxClassFileBytes) {
    return Fail(0, "the file is larger than " +
                       std::to_string(kMaxClassFileBytes) + " bytes");
  }
  // A leading UTF-8 byte order mark would otherwise stick to the first word and make the header
  // check fail.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

  bool sawHeader = false;
  ClassDef* open = nullptr;
  uint32_t openLine = 0;
  uint32_t lineNo = 0;
  std::vector<std::string_view> words;
  size_t pos = 0;
  while (pos < text.size()) {
    ++lineNo;
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // Steps over the newline. After a last line without one, pos ends up past text.size(), which
    // also stops the loop.
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxClassLineBytes) {
      return Fail(lineNo, "line longer than " +
                              std::to_string(kMaxClassLineBytes) + " bytes");
    }
    if (line.find('\0') != std::string_view::npos) {
      return Fail(lineNo, "zero byte in the line");
    }
    // The cut comes after the length and zero-byte checks, so those cover comments too. A '#'
    // needs no blank before it: "item Id i32#key" reads as "item Id i32".
    size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    // Three words is the longest directive, "item <name> <type>"; shorter ones check their own
    // count below.
    if (!SplitWords(line, &words, 3)) {
      return Fail(lineNo, "too many words");
    }
    if (words.empty()) continue;
    std::string_view directive = words[0];

    if (!sawHeader) {
      if (directive != "sefta-classes" || words.size() != 2) {
        return Fail(lineNo,
                    "the file must begin with \"sefta-classes <version>\"");
      }
      if (words[1] != "1") {
        return Fail(lineNo, "unsupported class file version \"" +
                                std::string(words[1]) + "\" (this reader knows 1)");
      }
      sawHeader = true;
      continue;
    }

    if (directive == "library") {
      if (words.size() != 2 || !ValidName(words[1])) {
        return Fail(lineNo, "expected \"library <name>\"");
      }
      // An empty name doubles as "no library line yet", which works because ValidName refuses
      // empty names.
      if (!libraryName->empty()) return Fail(lineNo, "second library line");
      *libraryName = std::string(words[1]);
    } else if (directive == "class") {
      if (libraryName->empty()) {
        return Fail(lineNo, "class before the library line");
      }
      if (open != nullptr) {
        return Fail(lineNo, "class begins before class " + open->name +
                                " (line " + std::to_string(openLine) +
                                ") ends");
      }
      if (words.size() != 2 || !ValidName(words[1])) {
        return Fail(lineNo, "expected \"class <name>\"");
      }
      for (const auto& c : *classes) {
        if (c->name == words[1]) {
          return Fail(lineNo, "duplicate class " + c->name);
        }
      }
      if (classes->size() == kMaxClasses) {
        return Fail(lineNo, "more than " + std::to_string(kMaxClasses) +
                                " classes");
      }
      auto cls = std::make_unique<ClassDef>();
      // Only the address is stored here; the Library gets its name and classes after parsing
      // succeeds. It stays valid because the Library is on the heap and only its unique_ptr moves.
      cls->library = library;
      cls->name = std::string(words[1]);
      cls->path = *libraryName + "/" + cls->name;
      // The raw pointer survives growth of the vector, which moves the unique_ptrs and not the
      // classes they own.
      open = cls.get();
      openLine = lineNo;
      classes->push_back(std::move(cls));
    } else if (directive == "item") {
      if (open == nullptr) return Fail(lineNo, "item outside a class");
      if (words.size() != 3 || !ValidName(words[1])) {
        return Fail(lineNo, "expected \"item <name> <type>\"");
      }
      const TypeName* type = nullptr;
      for (const TypeName& t : kTypeNames) {
        if (words[2] == t.name) type = &t;
      }
      if (type == nullptr) {
        return Fail(lineNo, "unknown item type \"" + std::string(words[2]) +
                                "\" (i32, i64, text, wtext, variant, bytes)");
      }
      // A string_view picks the overload that compares every name, so this works before IndexItems
      // has built any table.
      if (open->FindItem(words[1]) >= 0) {
        return Fail(lineNo, "duplicate item " + std::string(words[1]) +
                                " in class " + open->name);
      }
      // Besides bounding the file, the limit keeps item indexes within int16_t and value offsets
      // within uint16_t.
      if (open->items.size() == kMaxItemsPerClass) {
        return Fail(lineNo, "more than " + std::to_string(kMaxItemsPerClass) +
                                " items in class " + open->name);
      }
      open->items.push_back({std::string(words[1]), type->type});
    } else if (directive == "end") {
      if (open == nullptr || words.size() != 1) {
        return Fail(lineNo, "end outside a class");
      }
      open = nullptr;
    } else {
      return Fail(lineNo,
                  "unknown directive \"" + std::string(directive) + "\"");
    }
  }
  // A file of blank lines and comments reports its last line; empty text reports 0.
  if (!sawHeader) return Fail(lineNo, "empty class file");
  if (libraryName->empty()) return Fail(lineNo, "no library line");
  // Blames the line where the class began, as the end of the file would say little about which
  // class was left open.
  if (open != nullptr) {
    return Fail(openLine, "class " + open->name + " has no end");
  }
  return OBR_OK;
}

}  // namespace

namespace {

// Every item name met so far, numbered in that order. The deque keeps each
// name where it is while later ones are added, so keys hold plain pointers.
struct ItemNames {
  std::mutex mutex;
  std::deque<std::string> names;
};

ItemNames& Names() {
  // Created on first use, so keys built during static initialization in other files find it ready.
  static ItemNames* names = new ItemNames;  // lives as long as the process
  return *names;
}

// The number of `name`, given one when it is new; the caller holds the
// mutex.
uint32_t NumberLocked(ItemNames& all, std::string_view name,
                      const char** stored) {
  // A name's number is its position, so entries must never be removed or reordered: keys and the
  // classes' indexByKey tables hold these numbers.
  for (size_t i = 0; i < all.names.size(); ++i) {
    if (all.names[i] == name) {
      *stored = all.names[i].c_str();
      return static_cast<uint32_t>(i);
    }
  }
  all.names.emplace_back(name);
  *stored = all.names.back().c_str();
  return static_cast<uint32_t>(all.names.size() - 1);
}

}  // namespace

ClassDef::ClassDef()
    : serial([] {
        static std::atomic<uint32_t> next{1};
        // Relaxed order is enough, because only the uniqueness of the number matters and no other
        // data is published through it.
        return next.fetch_add(1, std::memory_order_relaxed);
      }()),
      library(nullptr) {}

ItemKey::ItemKey(std::string_view name) {
  ItemNames& all = Names();
  std::lock_guard<std::mutex> lock(all.mutex);
  number_ = NumberLocked(all, name, &name_);
}

const char* ItemTypeName(ItemType type) {
  for (const TypeName& t : kTypeNames) {
    if (t.type == type) return t.name;
  }
  return nullptr;
}

bool ValidItemType(uint8_t tag) {
  return tag >= static_cast<uint8_t>(ItemType::kInt32) &&
         tag <= static_cast<uint8_t>(ItemType::kBytes);
}

int ClassDef::FindItem(std::string_view itemName) const {
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].name == itemName) return static_cast<int>(i);
  }
  return -1;
}

namespace {

// The bytes of a slot of `form`, which is also its alignment.
size_t SlotBytes(SlotForm form) {
  switch (form) {
    case SlotForm::kInt32:
      return 4;
    case SlotForm::kText:
      return 24;
    default:
      return 8;
  }
}

// Lays the values out with the 8-byte slots first (in item order), then
// the 4-byte ones, the VARIANTs' 2-byte tags and the set bits, so that no
// slot needs padding. `forms` gives each item's form.
uint32_t LayOut(const std::vector<ItemDef>& items,
                const std::vector<SlotForm>& forms,
                std::vector<ValueSlot>* slots) {
  slots->assign(items.size(), ValueSlot{});
  size_t at = 0;
  for (size_t pass : {size_t{8}, size_t{4}}) {
    for (size_t i = 0; i < items.size(); ++i) {
      size_t bytes = SlotBytes(forms[i]);
      // Pass 8 skips the 4-byte slots and pass 4 skips all others. A 24-byte text belongs to the
      // first pass, since it keeps the next offset a multiple of 8.
      if ((pass == 8) != (bytes != 4)) continue;
      (*slots)[i].at = static_cast<uint16_t>(at);
      (*slots)[i].form = forms[i];
      at += bytes;
    }
  }
  for (size_t i = 0; i < items.size(); ++i) {
    if (forms[i] != SlotForm::kVariant) continue;
    (*slots)[i].tagAt = static_cast<uint16_t>(at);
    at += 2;
  }
  // Item 10, for instance, uses the second byte of the bits with mask 4.
  for (size_t i = 0; i < items.size(); ++i) {
    (*slots)[i].bitAt = static_cast<uint16_t>(at + i / 8);
    (*slots)[i].bit = static_cast<uint8_t>(1u << (i % 8));
  }
  at += (items.size() + 7) / 8;
  return static_cast<uint32_t>((at + 7) & ~size_t{7});
}

}  // namespace

void ClassDef::IndexItems() {
  // The values' layout: in the handle's room when they fit, else in a
  // block of their own.
  std::vector<SlotForm> forms(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    switch (items[i].type) {
      case ItemType::kInt32:
        forms[i] = SlotForm::kInt32;
        break;
      case ItemType::kInt64:
        forms[i] = SlotForm::kInt64;
        break;
      case ItemType::kWideText:
        forms[i] = SlotForm::kWide;
        break;
      case ItemType::kVariant:
        forms[i] = SlotForm::kVariant;
        break;
      // Takes both text and bytes, which share one slot form.
      default:
        forms[i] = SlotForm::kText;
        break;
    }
  }
  valueBytes = LayOut(items, forms, &slots);
  // With 24 bytes a text and one byte of set bits, two texts need 56 bytes and fit the handle,
  // three need 80 and make the class roomy, and four need 104, too many for either.
  ownBlock = valueBytes > kInlineValueBytes;
  roomy = ownBlock && valueBytes <= kRoomyValueBytes;
  holders.clear();
  for (size_t i = 0; i < items.size(); ++i) {
    if (forms[i] != SlotForm::kInt32 && forms[i] != SlotForm::kInt64) {
      holders.push_back(static_cast<uint16_t>(i));
    }
  }

  for (int16_t& entry : byFirstLetter) entry = -1;
  for (size_t i = 0; i < items.size(); ++i) {
    int16_t& entry = byFirstLetter[static_cast<unsigned char>(items[i].name[0])];
    // The first item with a letter stores its index and a second turns the entry to -2, where it
    // stays for later ones.
    entry = entry == -1 ? static_cast<int16_t>(i) : int16_t{-2};
  }
  // The class's own names get numbers first, so that the table answers for
  // each of them; names of other classes and keys made earlier answer -1.
  ItemNames& all = Names();
  std::lock_guard<std::mutex> lock(all.mutex);
  const char* stored = nullptr;
  for (const ItemDef& item : items) NumberLocked(all, item.name, &stored);
  // If "Id" and "Name" already have numbers 0 and 1, a class with items Name and Kind gives Kind
  // number 2 and ends with the table {-1, 0, 1}.
  indexByKey.assign(all.names.size(), -1);
  for (size_t i = 0; i < items.size(); ++i) {
    indexByKey[NumberLocked(all, items[i].name, &stored)] =
        static_cast<int16_t>(i);
  }
}

int ClassDef::FindItemByScan(const char* itemName) const {
  // Item names hold no zero byte, so this agrees with the view form.
  // Comparing here beats a call of strcmp per item: the names of a class
  // differ early.
  for (size_t i = 0; i < items.size(); ++i) {
    const char* a = items[i].name.c_str();
    const char* b = itemName;
    while (*a != '\0' && *a == *b) {
      ++a;
      ++b;
    }
    // The loop stops at a difference or at the end of the item's name, so equal bytes here mean
    // both names ended together.
    if (*a == *b) return static_cast<int>(i);
  }
  return -1;
}

const ClassDef* Library::FindClass(std::string_view path) const {
  for (const auto& c : classes_) {
    if (c->path == path) return c.get();
  }
  return nullptr;
}

// Order counts: the same classes or items listed in another sequence compare as different. Serials
// are left out, as they differ between any two parsed classes.
bool Library::SameAs(const Library& other) const {
  if (name_ != other.name_ || classes_.size() != other.classes_.size()) {
    return false;
  }
  for (size_t i = 0; i < classes_.size(); ++i) {
    const ClassDef& a = *classes_[i];
    const ClassDef& b = *other.classes_[i];
    if (a.name != b.name || a.items.size() != b.items.size()) return false;
    for (size_t k = 0; k < a.items.size(); ++k) {
      if (a.items[k].name != b.items[k].name ||
          a.items[k].type != b.items[k].type) {
        return false;
      }
    }
  }
  return true;
}

ObrStatus ParseClassLibrary(std::string_view text,
                            std::unique_ptr<Library>* out, uint32_t* line,
                            std::string* error) {
  auto library = std::unique_ptr<Library>(new Library());
  std::vector<std::unique_ptr<ClassDef>> classes;
  std::string name;
  *line = 0;
  Parser parser(line, error);
  ObrStatus status = parser.Run(text, library.get(), &classes, &name);
  if (status != OBR_OK) return status;
  for (auto& cls : classes) {
    // The Library is still empty during this loop, so nothing called here can get the library's
    // name through cls->library; cls->path already contains it.
    cls->IndexItems();
    PrepareObjectText(cls.get());
  }
  library->name_ = std::move(name);
  library->classes_ = std::move(classes);
  *out = std::move(library);
  return OBR_OK;
}

ObrStatus ReadClassLibrary(const char* path, std::unique_ptr<Library>* out,
                           uint32_t* detail, std::string* error) {
  *detail = 0;
  // Binary mode passes the bytes on unchanged; the parser strips the carriage returns itself.
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    int err = errno;
    *detail = static_cast<uint32_t>(err);
    *error = std::string("cannot open class file ") + path + ": " +
             std::strerror(err);
    return err == ENOENT ? OBR_ERR_NOT_FOUND : OBR_ERR_IO;
  }
  // One byte more than the limit tells an oversized file from a full one
  // without trusting a size the file system reports.
  std::string text(kMaxClassFileBytes + 1, '\0');
  size_t got = std::fread(text.data(), 1, text.size(), file);
  bool failed = std::ferror(file) != 0;
  // Copied before fclose, which may overwrite errno.
  int err = errno;
  std::fclose(file);
  if (failed) {
    *detail = static_cast<uint32_t>(err);
    *error = std::string("cannot read class file ") + path + ": " +
             std::strerror(err);
    return OBR_ERR_IO;
  }
  // An oversized file keeps its one extra byte here, and that makes the parser refuse it.
  text.resize(got);
  std::string why;
  // The parser writes its line number straight into *detail, which is 0 after a success.
  ObrStatus status = ParseClassLibrary(text, out, detail, &why);
  if (status != OBR_OK) *error = std::string(path) + ": " + why;
  return status;
}

}  // namespace sefta::repo
