// The framing of a serialized collection, as sefta/sefta.h documents it:
// the mixed flag, then each element (an objects element with the length of
// each object, or an appended buffer with its size), u32s least
// significant byte first. The objects' own bytes always come from the
// library (SeftaSerialize of a collection that holds just the object) and
// are copied, never looked into.
#ifndef SEFTA_TOOLS_SEFTA_FRAMING_H_
#define SEFTA_TOOLS_SEFTA_FRAMING_H_

#include <cstdint>
#include <optional>
#include <vector>

namespace sefta_tool {

// The mixed flag of serialized bytes (their first byte); false for none.
bool MixedFlag(const std::vector<char>& bytes);

// True for the bytes of a collection without elements: the flag alone, or
// no bytes at all (an empty record).
bool HoldsNoElement(const std::vector<char>& bytes);

// The object's bytes, when `bytes` is a collection of one object (flag 0,
// one objects element of one member); nullopt for anything else.
std::optional<std::vector<char>> SoleObjectBytes(const char* bytes,
                                                 uint32_t size);

// Writes a serialized collection element by element. ToolError when the
// bytes would exceed the 4 GiB that a size can give.
class CollectionWriter {
 public:
  explicit CollectionWriter(bool mixed);

  // An objects element: BeginObjects, Object for each member, EndObjects.
  void BeginObjects();
  void Object(const std::vector<char>& bytes);
  void EndObjects();
  // An appended buffer: a whole serialized collection.
  void Buffer(const std::vector<char>& collection);

  // The bytes written; the writer is then empty.
  std::vector<char> Take();

 private:
  void PutU32(uint64_t value);
  std::vector<char> out_;
};

}  // namespace sefta_tool

#endif  // SEFTA_TOOLS_SEFTA_FRAMING_H_
