/*
 * Turns the set items of one object into a flat byte text and back. The class supplies pieces
 * built in advance, a header and a prefix per item, so writing is mostly copying these and the
 * encoded values in the class's order. Encoding measures the text first, grows the output once and
 * fills it in place, so the size pass and the write pass must agree on each item. Parsing walks
 * the same layout through a cursor and refuses input that does not match the class, reporting a
 * byte offset and a reason.
 */
#include "platform/repository/object_text.h"

#include <cstring>

namespace sefta::repo {

namespace {

constexpr uint8_t kMagic0 = 'S';
constexpr uint8_t kMagic1 = 'O';

// A bounded cursor over the input: every read first checks what is left.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t pos() const { return pos_; }
  size_t left() const { return size_ - pos_; }
  // Compares with the remainder instead of adding to pos_, so a huge n cannot overflow the test.
  bool Has(size_t n) const { return n <= left(); }

  // The reads below advance without a test of their own; the caller must first ask Has for the
  // same number of bytes.
  uint8_t U8() { return data_[pos_++]; }
  uint16_t U16() {
    uint16_t v = GetU16(data_ + pos_);
    pos_ += 2;
    return v;
  }
  uint32_t U32() {
    uint32_t v = GetU32(data_ + pos_);
    pos_ += 4;
    return v;
  }
  const uint8_t* Take(size_t n) {
    const uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Item names are a few letters: compared here rather than by a call.
inline bool SameName(const std::string& a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < b.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

// Must run again after the path, an item name or an item type changes, and before the class is
// used for sizing or writing. An item "Id" gets a four-byte prefix: 2, 'I', 'd' and the type.
void PrepareObjectText(ClassDef* cls) {
  std::string& header = cls->textHeader;
  header.clear();
  header.push_back(static_cast<char>(kMagic0));
  header.push_back(static_cast<char>(kMagic1));
  header.push_back(static_cast<char>(kObjectTextVersion));
  // The length field has 16 bits and the one of an item name has 8, so longer strings would not
  // fit the format.
  PutU16(&header, static_cast<uint16_t>(cls->path.size()));
  header.append(cls->path);
  for (ItemDef& def : cls->items) {
    def.textPrefix.clear();
    def.textPrefix.push_back(static_cast<char>(def.name.size()));
    def.textPrefix.append(def.name);
    def.textPrefix.push_back(static_cast<char>(def.type));
  }
}

size_t ObjectTextSize(const ClassDef& cls, const ItemList& items) {
  // The 2 is the item count, and the 4 below is each value's length field. A 10-byte header and
  // one item with a 4-byte prefix and a 4-byte value make 10 + 2 + 4 + 4 + 4 = 24.
  size_t size = cls.textHeader.size() + 2;
  for (size_t i = 0; i < cls.items.size() && i < items.size(); ++i) {
    if (!IsSet(items[i])) continue;
    size += cls.items[i].textPrefix.size() + 4 +
            EncodedSize(cls.items[i].type, items[i]);
  }
  return size;
}

// Checks no bounds: `out` must have room for what ObjectTextSize returns for the same class and
// items.
void WriteObjectText(const ClassDef& cls, const ItemList& items, char* out) {
  std::memcpy(out, cls.textHeader.data(), cls.textHeader.size());
  out += cls.textHeader.size();
  uint16_t count = 0;
  for (const ItemValue& v : items) count += IsSet(v) ? 1 : 0;
  // Low byte first, as GetU16 reads it back: 300 is written as 0x2C, 0x01.
  out[0] = static_cast<char>(count & 0xFF);
  out[1] = static_cast<char>(count >> 8);
  out += 2;
  for (size_t i = 0; i < cls.items.size() && i < items.size(); ++i) {
    if (!IsSet(items[i])) continue;
    const ItemDef& def = cls.items[i];
    std::memcpy(out, def.textPrefix.data(), def.textPrefix.size());
    out += def.textPrefix.size();
    // The value goes after its length, which is filled in once it is
    // written.
    char* length = out;
    out = EncodeValueTo(def.type, items[i], out + 4);
    uint32_t size = static_cast<uint32_t>(out - length - 4);
    for (int b = 0; b < 4; ++b) length[b] = static_cast<char>(size >> (8 * b));
  }
}

ObrStatus EncodeObjectText(const ClassDef& cls, const ItemList& items,
                           std::string* out) {
  size_t size = ObjectTextSize(cls, items);
  // Refused before `out` is touched, so the caller's string is unchanged on this error.
  if (size > UINT32_MAX) return OBR_ERR_PARAM;
  size_t start = out->size();
  out->resize(start + size);
  // The text is appended behind what `out` already held. The pointer is taken after the resize,
  // which may move the storage.
  WriteObjectText(cls, items, out->data() + start);
  return OBR_OK;
}

// *clsOut is set on success only. A failure before the item list is reset leaves the caller's list
// as it was; a later one leaves it empty.
ObrStatus ParseObjectText(
    const uint8_t* text, size_t length,
    const std::function<const ClassDef*(std::string_view)>& findClass,
    const ClassDef** clsOut, ItemList* itemsOut,
    uint32_t* offset, std::string* why) {
  Reader in(text, length);
  auto fail = [&](size_t at, std::string what) {
    *offset = static_cast<uint32_t>(at);
    *why = "object text, byte " + std::to_string(at) + ": " + what;
    return OBR_ERR_FORMAT;
  };
  // Three bytes cover the two magic bytes and the version read below.
  if (text == nullptr || !in.Has(3)) return fail(0, "truncated header");
  if (in.U8() != kMagic0 || in.U8() != kMagic1) {
    return fail(0, "not an object text");
  }
  uint8_t version = in.U8();
  if (version != kObjectTextVersion) {
    return fail(2, "unsupported version " + std::to_string(version));
  }
  if (!in.Has(2)) return fail(in.pos(), "truncated class path length");
  size_t pathAt = in.pos();
  uint16_t pathLength = in.U16();
  if (pathLength == 0 || pathLength > kMaxClassPathBytes) {
    return fail(pathAt, "class path of " + std::to_string(pathLength) +
                            " bytes");
  }
  if (!in.Has(pathLength)) return fail(in.pos(), "truncated class path");
  std::string_view path(reinterpret_cast<const char*>(in.Take(pathLength)),
                        pathLength);
  const ClassDef* cls = findClass(path);
  if (cls == nullptr) {
    // The offset skips the two length bytes and points at the path itself.
    return fail(pathAt + 2, "unknown class \"" + std::string(path) + "\"");
  }
  if (!in.Has(2)) return fail(in.pos(), "truncated item count");
  size_t countAt = in.pos();
  uint16_t count = in.U16();
  // Items cannot repeat, so a larger count can never be valid and is refused before the list is
  // sized.
  if (count > cls->items.size()) {
    return fail(countAt, std::to_string(count) + " items, class " +
                             cls->path + " has " +
                             std::to_string(cls->items.size()));
  }
  // Parsed straight into the caller's list, which is emptied again should
  // the text turn out malformed.
  ItemList& items = *itemsOut;
  items.Reset(cls->items.size());
  struct EmptyOnFailure {
    ItemList* list;
    ~EmptyOnFailure() {
      if (list != nullptr) list->clear();
    }
  } guard{&items};
  // Index of the last accepted item; -1 makes the first guess item 0.
  int last = -1;
  for (uint16_t n = 0; n < count; ++n) {
    size_t itemAt = in.pos();
    if (!in.Has(1)) return fail(itemAt, "truncated item");
    uint8_t nameLength = in.U8();
    if (nameLength == 0 || nameLength > kMaxNameChars) {
      return fail(itemAt, "item name of " + std::to_string(nameLength) +
                              " bytes");
    }
    if (!in.Has(nameLength)) return fail(in.pos(), "truncated item name");
    std::string_view name(reinterpret_cast<const char*>(in.Take(nameLength)),
                          nameLength);
    // Items come in the class's order: the one after the last is the
    // likely one, and a name matches one item only.
    size_t next = static_cast<size_t>(last + 1);
    // With class items A, B, C and a text holding A and C, the guess after A is B, which differs,
    // so FindItem supplies index 2.
    int index = next < cls->items.size() && SameName(cls->items[next].name, name)
                    ? static_cast<int>(next)
                    : cls->FindItem(name);
    if (index < 0) {
      return fail(itemAt, "class " + cls->path + " has no item \"" +
                              std::string(name) + "\"");
    }
    // Indexes must strictly rise, which catches repeats and wrong order in one test and fills each
    // slot at most once.
    if (index <= last) {
      return fail(itemAt, "item \"" + std::string(name) +
                              "\" repeated or out of the class's order");
    }
    last = index;
    if (!in.Has(1)) return fail(in.pos(), "truncated item type");
    size_t typeAt = in.pos();
    uint8_t type = in.U8();
    ItemType expected = cls->items[index].type;
    if (type != static_cast<uint8_t>(expected)) {
      return fail(typeAt, "item \"" + std::string(name) + "\" has type " +
                              std::to_string(type) + ", the class gives " +
                              ItemTypeName(expected));
    }
    if (!in.Has(4)) return fail(in.pos(), "truncated value length");
    size_t lengthAt = in.pos();
    uint32_t valueLength = in.U32();
    // Checked before Take, so a false length cannot move the cursor past the end.
    if (!in.Has(valueLength)) {
      return fail(lengthAt, "value of " + std::to_string(valueLength) +
                                " bytes, " + std::to_string(in.left()) +
                                " left");
    }
    size_t valueAt = in.pos();
    std::string what;
    ObrStatus status = DecodeValue(expected, in.Take(valueLength),
                                   valueLength, &items[index], &what);
    // Bypasses `fail`, which would turn a lack of memory into a format error. The guard still
    // empties the list.
    if (status == OBR_ERR_MEMORY) {
      *offset = static_cast<uint32_t>(valueAt);
      *why = what;
      return status;
    }
    if (status != OBR_OK) {
      return fail(valueAt, "item \"" + std::string(name) + "\": " + what);
    }
  }
  if (in.left() != 0) {
    return fail(in.pos(), std::to_string(in.left()) + " trailing bytes");
  }
  // Disarms the guard, so the parsed items stay with the caller.
  guard.list = nullptr;
  *clsOut = cls;
  return OBR_OK;
}

}  // namespace sefta::repo
