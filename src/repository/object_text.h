// The object text: the compact binary form of one object that
// OBR_SerializeObject writes and OBR_DeSerializeObject reads.
//
// Version 1, all integers little-endian:
//
//   2 bytes  'S' 'O'
//   1 byte   version (1)
//   u16      length of the class path, then its bytes ("SeftaLib/Property")
//   u16      number of items that follow
//   per item, in the class's item order, only items that are set:
//     u8     length of the item name (1..64), then its bytes
//     u8     item type (ItemType)
//     u32    length of the value, then the value's byte form (item_value.h)
//
// The text depends only on the class and the values of the set items, so
// equal objects give equal bytes.
#ifndef SEFTA_REPOSITORY_OBJECT_TEXT_H_
#define SEFTA_REPOSITORY_OBJECT_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "repository/obr.h"
#include "services/streams.h"
#include "repository/class_library.h"
#include "repository/item_value.h"

namespace sefta::repo {

constexpr uint8_t kObjectTextVersion = 1;
// Library name, '/', class name.
constexpr size_t kMaxClassPathBytes = 2 * kMaxNameChars + 1;

// Appends the text of an object of `cls` with `items` (one per class item).
// OBR_ERR_PARAM when the text would exceed 4 GiB - 1.
ObrStatus EncodeObjectText(const ClassDef& cls, const ItemList& items,
                           std::string* out);
// Makes the fixed parts of the texts of `cls` (ClassDef::textHeader,
// ItemDef::textPrefix); the class reader calls it once per class.
void PrepareObjectText(ClassDef* cls);

// The same in two steps: the text's byte count, and the text written at
// `out`, which has room for that count.
size_t ObjectTextSize(const ClassDef& cls, const ItemList& items);
void WriteObjectText(const ClassDef& cls, const ItemList& items, char* out);

// Appends the text's length as a u32 and then the text to `stream`. Where
// the stream lends its storage (OutStream::Reserve) the text is measured
// while it is written, in one pass, and *written (when not null) is where
// the length and text now lie in the stream's storage, until the stream's
// next write; elsewhere it is measured, built aside and written, and
// *written is null. OBR_ERR_PARAM, with the stream as it was, when the text
// would exceed 4 GiB - 1; a stream that fails (or had failed) shows it in
// good().
ObrStatus AppendObjectText(const ClassDef& cls, const ItemList& items,
                           services::OutStream& stream,
                           const char** written = nullptr);

// Resolves the class path of a text: the class, or null when there is
// none of that path. `context` is the finder's own.
struct ClassFinder {
  const ClassDef* (*find)(void* context, std::string_view path);
  void* context;
  const ClassDef* operator()(std::string_view path) const {
    return find(context, path);
  }
};

// Reads a text into *items (the values of an object of the class), which
// holds nothing. `findClass` resolves its class path; a text whose header
// is that of `likely` (the class of the object read before, or null) is of
// that class without a call. On failure a non-zero status, *offset the
// byte position of the fault and *why what it is; *cls is then left as it
// was and *items holds nothing.
// `roomyHandle`: *items is the room of a roomy handle (ItemList::Reset).
ObrStatus ParseObjectText(const uint8_t* text, size_t length,
                          const ClassDef* likely, ClassFinder findClass,
                          const ClassDef** cls, ItemList* items,
                          uint32_t* offset, std::string* why,
                          bool roomyHandle = false);

// The class whose header the text begins with: `likely` when the text
// begins with its header, else the class its path names. Null for a text
// that does not begin with a well-formed header of a known class.
const ClassDef* ClassOfText(const uint8_t* text, size_t length,
                            const ClassDef* likely, ClassFinder findClass);

}  // namespace sefta::repo

#endif  // SEFTA_REPOSITORY_OBJECT_TEXT_H_
