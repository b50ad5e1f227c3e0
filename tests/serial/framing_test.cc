// The framing of the serialized collection as sefta/sefta.h documents it
// for callers: what the writer puts around the objects' bytes, and that
// bytes framed so by hand read back as that collection, element for
// element. The refusals the header names are ReaderTest's
// (MalformedInputGivesFive, EmptyObjectsElementIsSkipped).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serial_helpers.h"

namespace serialtest {
namespace {

class FramingTest : public SerialTest {};

// An element as the header describes it: an objects element's members, or
// an appended buffer's bytes.
struct FramedElement {
  uint8_t kind = 0;
  std::vector<Bytes> objects;
  Bytes buffer;
};

struct Framed {
  uint8_t flag = 0;
  std::vector<FramedElement> elements;
};

// Reads bytes by the header's description alone; a test failure where
// they do not follow it.
Framed Unframe(const Bytes& bytes) {
  Framed framed;
  auto need = [&](size_t at, size_t count) {
    EXPECT_LE(at + count, bytes.size()) << "runs past the end at " << at;
    return at + count <= bytes.size();
  };
  if (!need(0, 1)) return framed;
  framed.flag = bytes[0];
  size_t at = 1;
  while (at < bytes.size()) {
    FramedElement element;
    element.kind = bytes[at++];
    if (element.kind == 1) {
      if (!need(at, 4)) return framed;
      const uint32_t size = GetU32(bytes, at);
      at += 4;
      if (!need(at, size)) return framed;
      element.buffer.assign(bytes.begin() + at, bytes.begin() + at + size);
      at += size;
    } else {
      EXPECT_EQ(element.kind, 2) << "element kind at " << at - 1;
      if (element.kind != 2) return framed;
      for (;;) {
        if (!need(at, 4)) return framed;
        const uint32_t length = GetU32(bytes, at);
        at += 4;
        if (length == 0) break;
        if (!need(at, length)) return framed;
        element.objects.emplace_back(bytes.begin() + at,
                                     bytes.begin() + at + length);
        at += length;
      }
    }
    framed.elements.push_back(std::move(element));
  }
  return framed;
}

Bytes Frame(const Framed& framed) {
  Bytes bytes = {framed.flag};
  for (const FramedElement& element : framed.elements) {
    bytes.push_back(element.kind);
    if (element.kind == 1) {
      PutU32(bytes, static_cast<uint32_t>(element.buffer.size()));
      PutRun(bytes, element.buffer);
      continue;
    }
    for (const Bytes& object : element.objects) {
      PutU32(bytes, static_cast<uint32_t>(object.size()));
      PutRun(bytes, object);
    }
    PutU32(bytes, 0);
  }
  return bytes;
}

// The bytes of the one object of a collection that holds just it, taken
// out by the header's description of such a collection.
Bytes SoleObject(ImpHandle single) {
  const Bytes bytes = Serialize(single);
  const Framed framed = Unframe(bytes);
  EXPECT_EQ(framed.flag, 0);
  EXPECT_EQ(framed.elements.size(), 1u);
  if (framed.elements.size() != 1 || framed.elements[0].objects.size() != 1)
    return {};
  EXPECT_EQ(bytes.size(), 1 + 1 + 4 + framed.elements[0].objects[0].size() + 4);
  return framed.elements[0].objects[0];
}

// The property keeps the add's flags word as its Flags item.
Bytes PropertyAlone(int64_t id, const char* name, int32_t value,
                    uint32_t flags = 0) {
  Collection single;
  AddProp(single, id, name, value, flags);
  return SoleObject(single);
}

Bytes ResourceAlone(int64_t id, const char* name, const char* workstation,
                    uint32_t level) {
  Collection single;
  AddRes(single, id, name, workstation, level);
  return SoleObject(single);
}

// The writer frames every element as the header says, and each object's
// bytes are those of the same object serialized alone.
TEST_F(FramingTest, WriterFramesEachElementAsDocumented) {
  Collection inner;
  AddProp(inner, 9, "Inner", 1);
  const Bytes innerBytes = Serialize(inner);

  Collection c;
  AddProp(c, 1, "Alpha", 7);
  AddProp(c, 2, "alpha", 8, SEFTA_ADD_APPEND);  // joins Alpha's element
  AddRes(c, 3, "Printer", "WS1", 3);
  AddRes(c, 4, "Printer", "WS2", 4, SEFTA_ADD_APPEND | SEFTA_SEARCH_BY_NAME);
  AddProp(c, 5, "Beta", 9);
  ASSERT_EQ(SeftaAppend(c, HeapCopy(innerBytes),
                        static_cast<uint32_t>(innerBytes.size()), 0),
            0);

  const Framed framed = Unframe(Serialize(c));
  EXPECT_EQ(framed.flag, 1) << "mixed after SeftaAppend";
  ASSERT_EQ(framed.elements.size(), 4u);
  const std::vector<std::vector<Bytes>> members = {
      {PropertyAlone(1, "Alpha", 7),
       PropertyAlone(2, "alpha", 8, SEFTA_ADD_APPEND)},
      {ResourceAlone(3, "Printer", "WS1", 3),
       ResourceAlone(4, "Printer", "WS2", 4)},
      {PropertyAlone(5, "Beta", 9)}};
  for (size_t i = 0; i < members.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(framed.elements[i].kind, 2);
    EXPECT_EQ(framed.elements[i].objects, members[i]);
  }
  EXPECT_EQ(framed.elements[3].kind, 1);
  EXPECT_EQ(framed.elements[3].buffer, innerBytes);

  Collection empty;
  EXPECT_EQ(Serialize(empty), Bytes{0});
}

// Objects' bytes framed by hand into structures that the add rules do not
// make read back as exactly that collection: serialized again, they give
// the same bytes.
TEST_F(FramingTest, HandFramedObjectsReadBackElementForElement) {
  const Bytes alpha = PropertyAlone(1, "Alpha", 7);
  const Bytes otherAlpha = PropertyAlone(2, "Alpha", 8);
  const Bytes printer = ResourceAlone(3, "Printer", "WS1", 3);
  const Bytes innerBytes = Frame({0, {{2, {alpha}, {}}}});

  struct Case {
    const char* what;
    Framed framed;
  };
  const Case cases[] = {
      {"one object", {0, {{2, {alpha}, {}}}}},
      {"a property and a resource in one element",
       {0, {{2, {alpha, printer}, {}}}}},
      {"two elements of one name, the second before the first",
       {0, {{2, {otherAlpha}, {}}, {2, {alpha}, {}}}}},
      {"an appended buffer in a collection that is not mixed",
       {0, {{2, {printer}, {}}, {1, {}, innerBytes}}}},
      {"mixed without a buffer", {1, {{2, {alpha, otherAlpha}, {}}}}},
      {"buffers inside buffers",
       {1, {{1, {}, Frame({1, {{1, {}, innerBytes}}})}}}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    Bytes bytes = Frame(test.framed);
    Collection back(nullptr);
    ASSERT_EQ(SeftaDeserialize(reinterpret_cast<char*>(bytes.data()),
                               static_cast<uint32_t>(bytes.size()),
                               back.out()),
              0);
    EXPECT_EQ(Serialize(back), bytes);
  }
}

}  // namespace
}  // namespace serialtest
