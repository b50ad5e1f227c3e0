#include "repository/object_text.h"

#include <algorithm>
#include <cstring>
#include <memory>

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
  bool Has(size_t n) const { return n <= left(); }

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

// Item names are a few letters: compared here, a word at a time (the last
// word overlapping the one before), rather than by a call.
inline bool SameName(const std::string& a, std::string_view b) {
  size_t n = b.size();
  if (a.size() != n) return false;
  const char* x = a.data();
  const char* y = b.data();
  if (n < 4) {
    for (size_t i = 0; i < n; ++i) {
      if (x[i] != y[i]) return false;
    }
    return true;
  }
  if (n <= 8) {
    uint32_t p, q, r, t;
    std::memcpy(&p, x, 4);
    std::memcpy(&q, y, 4);
    std::memcpy(&r, x + n - 4, 4);
    std::memcpy(&t, y + n - 4, 4);
    return ((p ^ q) | (r ^ t)) == 0;
  }
  uint64_t p, q;
  for (size_t i = 0; i + 8 < n; i += 8) {
    std::memcpy(&p, x + i, 8);
    std::memcpy(&q, y + i, 8);
    if (p != q) return false;
  }
  std::memcpy(&p, x + n - 8, 8);
  std::memcpy(&q, y + n - 8, 8);
  return p == q;
}

}  // namespace

void PrepareObjectText(ClassDef* cls) {
  std::string& header = cls->textHeader;
  header.clear();
  header.push_back(static_cast<char>(kMagic0));
  header.push_back(static_cast<char>(kMagic1));
  header.push_back(static_cast<char>(kObjectTextVersion));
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
  size_t size = cls.textHeader.size() + 2;
  const size_t n = cls.items.size();
  unsigned char* values = items.Values(cls);
  for (size_t i = 0; i < n; ++i) {
    ItemRef value(values, cls.slots[i]);
    if (!value.set()) continue;
    size += cls.items[i].textPrefix.size() + 4 +
            EncodedSize(cls.items[i].type, value);
  }
  return size;
}

namespace {

// One item: its prefix, the value's length and the value; returns the end.
inline char* WriteItem(const ItemDef& def, ItemRef value,
                       size_t valueSize, char* out) {
  out = CopyBytes(out, def.textPrefix.data(), def.textPrefix.size());
  for (int b = 0; b < 4; ++b) out[b] = static_cast<char>(valueSize >> (8 * b));
  return EncodeValueTo(def.type, value, out + 4);
}

inline void PutCount(char* at, uint16_t count) {
  at[0] = static_cast<char>(count & 0xFF);
  at[1] = static_cast<char>(count >> 8);
}

}  // namespace

void WriteObjectText(const ClassDef& cls, const ItemList& items, char* out) {
  out = CopyBytes(out, cls.textHeader.data(), cls.textHeader.size());
  char* countAt = out;
  out += 2;
  uint16_t count = 0;
  const size_t n = cls.items.size();
  unsigned char* values = items.Values(cls);
  for (size_t i = 0; i < n; ++i) {
    ItemRef value(values, cls.slots[i]);
    if (!value.set()) continue;
    const ItemDef& def = cls.items[i];
    out = WriteItem(def, value, EncodedSize(def.type, value), out);
    ++count;
  }
  PutCount(countAt, count);
}

namespace {

// Room asked for beyond the item at hand whenever the stream must grow, so
// that an object needs one or two reservations, not one per item.
constexpr size_t kSpareRoom = 256;

// The measured path: streams that lend no storage, and the failures, where
// the size decides between "too large" and a stream failure as it did
// before anything was written.
ObrStatus AppendMeasured(const ClassDef& cls, const ItemList& items,
                         services::OutStream& stream, bool streamFailed) {
  size_t size = ObjectTextSize(cls, items);
  if (size > UINT32_MAX) return OBR_ERR_PARAM;
  if (streamFailed) stream.setbad(services::OutStream::genericerror);
  if (!stream.good()) return OBR_OK;  // the caller sees the stream fail
  if (size > UINT32_MAX - 4) {
    stream.setbad(services::OutStream::genericerror);
    return OBR_OK;
  }
  // Most objects are a few hundred bytes: built on the stack.
  constexpr size_t kOnStack = 512;
  char local[kOnStack];
  std::unique_ptr<char[]> large;
  char* bytes = local;
  if (size + 4 > kOnStack) {
    large.reset(new char[size + 4]);
    bytes = large.get();
  }
  for (int b = 0; b < 4; ++b) bytes[b] = static_cast<char>(size >> (8 * b));
  WriteObjectText(cls, items, bytes + 4);
  stream.write(bytes, static_cast<uint32_t>(size + 4));
  return OBR_OK;
}

}  // namespace

ObrStatus AppendObjectText(const ClassDef& cls, const ItemList& items,
                           services::OutStream& stream, const char** written) {
  if (written != nullptr) *written = nullptr;
  if (!stream.good()) return AppendMeasured(cls, items, stream, false);
  // The length, the header and the item count; the items ask for their own
  // room as they come.
  const size_t header = cls.textHeader.size();
  size_t room = 4 + header + 2 + kSpareRoom;
  bool failed = false;
  char* base = stream.Reserve(room, &failed);
  if (base == nullptr) return AppendMeasured(cls, items, stream, failed);
  char* out = CopyBytes(base + 4, cls.textHeader.data(), header);
  out += 2;
  uint16_t count = 0;
  const size_t n = cls.items.size();
  unsigned char* values = items.Values(cls);
  for (size_t i = 0; i < n; ++i) {
    ItemRef value(values, cls.slots[i]);
    if (!value.set()) continue;
    const ItemDef& def = cls.items[i];
    size_t valueSize = EncodedSize(def.type, value);
    size_t need = def.textPrefix.size() + 4 + valueSize;
    size_t used = static_cast<size_t>(out - base);
    // The text so far (without its length) and this item: past 4 GiB - 1
    // the whole text is too long. Nothing is committed yet. (A value is far
    // below 2^63 bytes: the sum cannot wrap.)
    if (used - 4 + need > UINT32_MAX) return OBR_ERR_PARAM;
    if (need > room - used) {
      room = used + need + kSpareRoom;
      base = stream.Reserve(room, &failed);
      if (base == nullptr) return AppendMeasured(cls, items, stream, failed);
      out = base + used;
    }
    out = WriteItem(def, value, valueSize, out);
    ++count;
  }
  size_t size = static_cast<size_t>(out - base) - 4;
  for (int b = 0; b < 4; ++b) base[b] = static_cast<char>(size >> (8 * b));
  PutCount(base + 4 + header, count);
  stream.Commit(size + 4);
  if (written != nullptr) *written = base;
  return OBR_OK;
}

ObrStatus EncodeObjectText(const ClassDef& cls, const ItemList& items,
                           std::string* out) {
  size_t size = ObjectTextSize(cls, items);
  if (size > UINT32_MAX) return OBR_ERR_PARAM;
  size_t start = out->size();
  out->resize(start + size);
  WriteObjectText(cls, items, out->data() + start);
  return OBR_OK;
}

namespace {

// Whether `n` bytes at `a` and `b` are equal. The fixed parts of a text are
// a few bytes to a few dozen: compared a word at a time, the last word
// overlapping the one before, rather than by a call.
inline bool SameBytes(const uint8_t* a, const char* b, size_t n) {
  if (n < 8) {
    if (n < 4) {
      for (size_t i = 0; i < n; ++i) {
        if (a[i] != static_cast<uint8_t>(b[i])) return false;
      }
      return true;
    }
    uint32_t p, q, r, t;
    std::memcpy(&p, a, 4);
    std::memcpy(&q, b, 4);
    std::memcpy(&r, a + n - 4, 4);
    std::memcpy(&t, b + n - 4, 4);
    return ((p ^ q) | (r ^ t)) == 0;
  }
  uint64_t p, q;
  for (size_t i = 0; i + 8 < n; i += 8) {
    std::memcpy(&p, a + i, 8);
    std::memcpy(&q, b + i, 8);
    if (p != q) return false;
  }
  std::memcpy(&p, a + n - 8, 8);
  std::memcpy(&q, b + n - 8, 8);
  return p == q;
}

}  // namespace

const ClassDef* ClassOfText(const uint8_t* text, size_t length,
                            const ClassDef* likely, ClassFinder findClass) {
  if (likely != nullptr && length >= likely->textHeader.size() &&
      SameBytes(text, likely->textHeader.data(), likely->textHeader.size())) {
    return likely;
  }
  if (length < 5 || text[0] != kMagic0 || text[1] != kMagic1 ||
      text[2] != kObjectTextVersion) {
    return nullptr;
  }
  uint16_t pathLength = GetU16(text + 3);
  if (pathLength == 0 || pathLength > kMaxClassPathBytes ||
      length - 5 < pathLength) {
    return nullptr;
  }
  return findClass(std::string_view(reinterpret_cast<const char*>(text + 5),
                                    pathLength));
}

namespace {

enum class UsualText { kRead, kOther, kFailed };

// Reads a text of `cls` as the class writes it: its header, the item count,
// then items in the class's order, each beginning with the class's prefix
// for it (the name's length, the name, the type). kOther, with *items
// empty, for a text that is not such a text or holds a value that is
// refused: the full parse then reads it or refuses it with its reason.
// kFailed only when a value cannot get memory, with the full parse's
// *offset and *why.
UsualText ReadUsualText(const ClassDef& cls, const uint8_t* text,
                        size_t length, ItemList* itemsOut, bool roomyHandle,
                        uint32_t* offset, std::string* why) {
  const size_t header = cls.textHeader.size();
  if (length < header + 2) return UsualText::kOther;
  const uint16_t count = GetU16(text + header);
  const size_t classItems = cls.items.size();
  if (count > classItems) return UsualText::kOther;
  ItemList& items = *itemsOut;
  items.Reset(cls, roomyHandle);
  // Emptied again unless the text is read whole; also when a text too long
  // to keep inside its value throws for want of memory, as in the full
  // parse.
  struct EmptyUnlessRead {
    ItemList* list;
    const ClassDef& cls;
    ~EmptyUnlessRead() {
      if (list != nullptr) list->Release(cls);
    }
  } guard{&items, cls};
  size_t pos = header + 2;
  size_t next = 0;  // the first item of the class that may come
  std::string refused;
  for (uint16_t n = 0; n < count; ++n) {
    // The item whose prefix the text shows: names are unique in a class,
    // so a matching prefix is that item, with the class's type.
    const size_t left = length - pos;
    const uint8_t* at = text + pos;
    while (next < classItems) {
      const std::string& prefix = cls.items[next].textPrefix;
      if (left >= prefix.size() + 4 &&
          SameBytes(at, prefix.data(), prefix.size())) {
        break;
      }
      ++next;
    }
    if (next == classItems) return UsualText::kOther;
    const ItemDef& def = cls.items[next];
    const size_t prefixSize = def.textPrefix.size();
    const uint32_t valueLength = GetU32(at + prefixSize);
    const size_t valueAt = pos + prefixSize + 4;
    if (valueLength > length - valueAt) return UsualText::kOther;
    const uint8_t* value = text + valueAt;
    ItemRef slot = items.At(cls, next);
    switch (def.type) {
      case ItemType::kInt32:
        if (valueLength != 4) return UsualText::kOther;
        slot.SetInt32(static_cast<int32_t>(GetU32(value)));
        break;
      case ItemType::kInt64:
        if (valueLength != 8) return UsualText::kOther;
        slot.SetInt64(static_cast<int64_t>(GetU64(value)));
        break;
      default: {
        ObrStatus status =
            DecodeValue(def.type, value, valueLength, slot, &refused);
        if (status == OBR_ERR_MEMORY) {
          *offset = static_cast<uint32_t>(valueAt);
          *why = refused;
          return UsualText::kFailed;
        }
        if (status != OBR_OK) return UsualText::kOther;
        break;
      }
    }
    pos = valueAt + valueLength;
    ++next;
  }
  if (pos != length) return UsualText::kOther;
  guard.list = nullptr;
  return UsualText::kRead;
}

}  // namespace

ObrStatus ParseObjectText(const uint8_t* text, size_t length,
                          const ClassDef* likely, ClassFinder findClass,
                          const ClassDef** clsOut, ItemList* itemsOut,
                          uint32_t* offset, std::string* why,
                          bool roomyHandle) {
  // The usual text is read in one pass; anything else, and every fault,
  // goes through the full parse below, which says what is wrong.
  if (text != nullptr) {
    if (const ClassDef* cls = ClassOfText(text, length, likely, findClass)) {
      switch (ReadUsualText(*cls, text, length, itemsOut, roomyHandle, offset, why)) {
        case UsualText::kRead:
          *clsOut = cls;
          return OBR_OK;
        case UsualText::kFailed:
          return OBR_ERR_MEMORY;
        case UsualText::kOther:
          break;
      }
    }
  }
  Reader in(text, length);
  auto fail = [&](size_t at, std::string what) {
    *offset = static_cast<uint32_t>(at);
    *why = "object text, byte " + std::to_string(at) + ": " + what;
    return OBR_ERR_FORMAT;
  };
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
    return fail(pathAt + 2, "unknown class \"" + std::string(path) + "\"");
  }
  if (!in.Has(2)) return fail(in.pos(), "truncated item count");
  size_t countAt = in.pos();
  uint16_t count = in.U16();
  if (count > cls->items.size()) {
    return fail(countAt, std::to_string(count) + " items, class " +
                             cls->path + " has " +
                             std::to_string(cls->items.size()));
  }
  // Parsed straight into the caller's list, which is emptied again should
  // the text turn out malformed.
  ItemList& items = *itemsOut;
  items.Reset(*cls, roomyHandle);
  struct EmptyOnFailure {
    ItemList* list;
    const ClassDef& cls;
    ~EmptyOnFailure() {
      if (list != nullptr) list->Release(cls);
    }
  } guard{&items, *cls};
  int last = -1;
  std::string refused;  // why a value is refused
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
    int index = next < cls->items.size() && SameName(cls->items[next].name, name)
                    ? static_cast<int>(next)
                    : cls->FindItem(name);
    if (index < 0) {
      return fail(itemAt, "class " + cls->path + " has no item \"" +
                              std::string(name) + "\"");
    }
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
    if (!in.Has(valueLength)) {
      return fail(lengthAt, "value of " + std::to_string(valueLength) +
                                " bytes, " + std::to_string(in.left()) +
                                " left");
    }
    size_t valueAt = in.pos();
    ObrStatus status = DecodeValue(expected, in.Take(valueLength),
                                   valueLength,
                                   items.At(*cls, static_cast<size_t>(index)),
                                   &refused);
    if (status == OBR_ERR_MEMORY) {
      *offset = static_cast<uint32_t>(valueAt);
      *why = refused;
      return status;
    }
    if (status != OBR_OK) {
      return fail(valueAt, "item \"" + std::string(name) + "\": " + refused);
    }
  }
  if (in.left() != 0) {
    return fail(in.pos(), std::to_string(in.left()) + " trailing bytes");
  }
  guard.list = nullptr;
  *clsOut = cls;
  return OBR_OK;
}

}  // namespace sefta::repo
