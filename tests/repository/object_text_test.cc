// The object text: round trips, canonical bytes, and refusal of bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "services/streams.h"
#include "repository/fixture.h"
#include "repository/object_text.h"
#include "repository/repository_core.h"

using sefta::repo::COBRObject;
using sefta::services::OutMemStream;
using sefta::services::OutStream;

namespace {

// Builds object texts by hand, byte for byte, independently of the writer.
class TextBuilder {
 public:
  TextBuilder& Header(const std::string& path, uint16_t count,
                      uint8_t version = 1) {
    bytes_ = "SO";
    bytes_.push_back(static_cast<char>(version));
    U16(static_cast<uint16_t>(path.size()));
    bytes_ += path;
    U16(count);
    return *this;
  }
  TextBuilder& Item(const std::string& name, uint8_t type,
                    const std::string& value) {
    bytes_.push_back(static_cast<char>(name.size()));
    bytes_ += name;
    bytes_.push_back(static_cast<char>(type));
    U32(static_cast<uint32_t>(value.size()));
    bytes_ += value;
    return *this;
  }
  TextBuilder& Raw(const std::string& raw) {
    bytes_ += raw;
    return *this;
  }
  std::string str() const { return bytes_; }

  static std::string Le(uint64_t v, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
  }

 private:
  void U16(uint16_t v) { bytes_ += Le(v, 2); }
  void U32(uint32_t v) { bytes_ += Le(v, 4); }
  std::string bytes_;
};

constexpr uint8_t kI32 = 1, kI64 = 2, kText = 3, kWide = 4, kVariant = 5;

class ObjectTextTest : public RepositoryTest {
 protected:
  static std::string TextOf(void* handle) {
    char* text = nullptr;
    uint32_t length = 0;
    uint32_t detail = 0;
    EXPECT_EQ(OBR_SerializeObject(handle, &text, &length, &detail), OBR_OK)
        << OBR_GetLastErrorText();
    std::string out(text != nullptr ? text : "", length);
    EXPECT_EQ(OBR_FreeString(&text), OBR_OK);
    EXPECT_EQ(text, nullptr);
    return out;
  }

  // Rebuilds an object from `text`; the wrapper owns it when it succeeds.
  ObrStatus Rebuild(const std::string& text, COBRObject* into,
                    uint32_t* detail = nullptr) {
    void* handle = nullptr;
    EXPECT_EQ(OBR_InitObjectHandle(&handle), OBR_OK);
    uint32_t d = 0;
    ObrStatus status = OBR_DeSerializeObject(
        project_, 0, text.data(), static_cast<uint32_t>(text.size()), handle,
        &d);
    if (detail != nullptr) *detail = d;
    why_ = OBR_GetLastErrorText();
    if (status != OBR_OK) {
      // A refused text leaves the handle empty.
      char* out = nullptr;
      uint32_t length = 0;
      EXPECT_EQ(OBR_SerializeObject(handle, &out, &length, &d), OBR_ERR_STATE);
      EXPECT_EQ(OBR_FreeObjectHandle(&handle), OBR_OK);
      return status;
    }
    into->Attach(handle, true);
    return status;
  }

  // The failure text of the last Rebuild.
  std::string why_;
};

TEST_F(ObjectTextTest, WriterProducesTheDocumentedBytes) {
  TestResource r(project_, nullptr);
  r.Create(nullptr, nullptr);
  r.SetItem("Name", "a");
  r.SetItem("Id", int64_t{0x0102030405060708});
  std::string expected = TextBuilder()
                             .Header("SeftaLib/Resource", 2)
                             .Item("Id", kI64, TextBuilder::Le(0x0102030405060708, 8))
                             .Item("Name", kText, "a")
                             .str();
  EXPECT_EQ(TextOf(r), expected);

  TestProperty p(project_, nullptr);
  p.Create(nullptr, nullptr);
  p.SetItem("Flags", int32_t{-2});
  p.SetItem("Category", L"\u00e9\U0001F600");
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I2;
  v.iVal = 0x1234;
  p.SetItem("Value", v);
  expected = TextBuilder()
                 .Header("SeftaLib/Property", 3)
                 .Item("Value", kVariant, std::string("\x02\x00\x34\x12", 4))
                 .Item("Flags", kI32, "\xFE\xFF\xFF\xFF")
                 .Item("Category", kWide,
                       std::string("\xE9\x00\x3D\xD8\x00\xDE", 6))
                 .str();
  EXPECT_EQ(TextOf(p), expected);
}

struct VariantCase {
  const char* label;
  std::function<void(VARIANT*)> fill;
};

bool SameVariant(const VARIANT& a, const VARIANT& b) {
  if (a.vt != b.vt) return false;
  switch (a.vt) {
    case VT_EMPTY:
    case VT_NULL:
      return true;
    case VT_I1: return a.cVal == b.cVal;
    case VT_UI1: return a.bVal == b.bVal;
    case VT_I2: return a.iVal == b.iVal;
    case VT_UI2: return a.uiVal == b.uiVal;
    case VT_BOOL: return a.boolVal == b.boolVal;
    case VT_I4: return a.lVal == b.lVal;
    case VT_UI4: return a.ulVal == b.ulVal;
    case VT_INT: return a.intVal == b.intVal;
    case VT_UINT: return a.uintVal == b.uintVal;
    case VT_ERROR: return a.scode == b.scode;
    case VT_R4: return std::memcmp(&a.fltVal, &b.fltVal, 4) == 0;
    case VT_R8: return std::memcmp(&a.dblVal, &b.dblVal, 8) == 0;
    case VT_DATE: return std::memcmp(&a.date, &b.date, 8) == 0;
    case VT_I8: return a.llVal == b.llVal;
    case VT_UI8: return a.ullVal == b.ullVal;
    case VT_CY: return a.cyVal.int64 == b.cyVal.int64;
    case VT_BSTR:
      return SysStringLen(a.bstrVal) == SysStringLen(b.bstrVal) &&
             std::memcmp(a.bstrVal, b.bstrVal,
                         SysStringLen(a.bstrVal) * sizeof(OLECHAR)) == 0;
    default:
      return false;
  }
}

TEST_F(ObjectTextTest, EverySupportedVariantTypeSurvivesTheRoundTrip) {
  const VariantCase cases[] = {
      {"EMPTY", [](VARIANT* v) { v->vt = VT_EMPTY; }},
      {"NULL", [](VARIANT* v) { v->vt = VT_NULL; }},
      {"I1", [](VARIANT* v) { v->vt = VT_I1; v->cVal = -5; }},
      {"I2", [](VARIANT* v) { v->vt = VT_I2; v->iVal = -300; }},
      {"I4", [](VARIANT* v) { v->vt = VT_I4; v->lVal = -70000; }},
      {"I8", [](VARIANT* v) { v->vt = VT_I8; v->llVal = -(int64_t{1} << 40); }},
      {"UI1", [](VARIANT* v) { v->vt = VT_UI1; v->bVal = 200; }},
      {"UI2", [](VARIANT* v) { v->vt = VT_UI2; v->uiVal = 60000; }},
      {"UI4", [](VARIANT* v) { v->vt = VT_UI4; v->ulVal = 4000000000u; }},
      {"UI8", [](VARIANT* v) { v->vt = VT_UI8; v->ullVal = (uint64_t{1} << 63) + 5; }},
      {"INT", [](VARIANT* v) { v->vt = VT_INT; v->intVal = -7; }},
      {"UINT", [](VARIANT* v) { v->vt = VT_UINT; v->uintVal = 4000000001u; }},
      {"R4", [](VARIANT* v) { v->vt = VT_R4; v->fltVal = 3.5f; }},
      {"R8", [](VARIANT* v) { v->vt = VT_R8; v->dblVal = -2.25e300; }},
      {"R8 NaN", [](VARIANT* v) { v->vt = VT_R8; v->dblVal = std::nan("7"); }},
      {"BOOL", [](VARIANT* v) { v->vt = VT_BOOL; v->boolVal = VARIANT_TRUE; }},
      {"DATE", [](VARIANT* v) { v->vt = VT_DATE; v->date = 45000.5; }},
      {"CY", [](VARIANT* v) { v->vt = VT_CY; v->cyVal.int64 = 123456789; }},
      {"ERROR", [](VARIANT* v) { v->vt = VT_ERROR; v->scode = static_cast<SCODE>(0x80004005u); }},
      {"BSTR", [](VARIANT* v) { v->vt = VT_BSTR; v->bstrVal = SysAllocString(L"w\u00fc \u6f22 \U0001F600"); }},
      {"BSTR with zero", [](VARIANT* v) { v->vt = VT_BSTR; v->bstrVal = SysAllocStringLen(L"a\0b", 3); }},
      {"BSTR empty", [](VARIANT* v) { v->vt = VT_BSTR; v->bstrVal = SysAllocString(L""); }},
  };
  for (const VariantCase& c : cases) {
    SCOPED_TRACE(c.label);
    VARIANT in;
    VariantInit(&in);
    c.fill(&in);
    TestProperty p(project_, nullptr);
    p.Create(nullptr, nullptr);
    p.SetItem("Value", in);
    std::string text = TextOf(p);

    TestProperty back;
    ASSERT_EQ(Rebuild(text, &back), OBR_OK) << why_;
    VARIANT out;
    VariantInit(&out);
    back.GetItem("Value", out);
    EXPECT_TRUE(SameVariant(in, out));
    EXPECT_EQ(TextOf(back), text);
    VariantClear(&in);
    VariantClear(&out);
  }
}

TEST_F(ObjectTextTest, TextsKeepNonAsciiCharacters) {
  TestProperty p(project_, nullptr);
  p.Create(nullptr, nullptr);
  const char* name = "Gr\xC3\xBC\xC3\x9F" "e \xE6\xBC\xA2";
  const wchar_t* category = L"\u00dcn\u00efc\u00f8d\u00e9 \u6f22 \U0001F600\U0010FFFF";
  p.SetItem("Name", name);
  p.SetItem("Category", category);
  p.SetItem("Id", int64_t{-1});
  TestProperty back;
  ASSERT_EQ(Rebuild(TextOf(p), &back), OBR_OK) << why_;
  const char* nameBack = nullptr;
  const wchar_t* categoryBack = nullptr;
  int64_t id = 0;
  back.GetItemPtr("Name", nameBack);
  back.GetItemPtr("Category", categoryBack);
  back.GetItem("Id", id);
  EXPECT_STREQ(nameBack, name);
  EXPECT_STREQ(categoryBack, category);
  EXPECT_EQ(id, -1);
  int32_t flags = 5;
  back.GetItem("Flags", flags);  // never set: still unset after the trip
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(back.IsA("SeftaLib/Property"), 1);
}

// A stream with no storage of its own to lend: the writer must measure the
// text and write it whole.
class CollectingOut : public OutStream {
 public:
  std::string bytes;

 protected:
  bool Put(const char* data, size_t count) override {
    bytes.append(data, count);
    return true;
  }
};

// The collection writer appends each object's length and text to its
// stream, measuring the text while it writes it into the stream's storage.
// Whatever the size of the object and wherever the storage has to grow in
// the middle of it, the bytes are the length and then exactly the text
// that OBR_SerializeObject gives.
TEST_F(ObjectTextTest, StreamWriterGivesTheLengthAndTheSameText) {
  struct Case {
    const char* label;
    std::string name;
    std::wstring category;
    const wchar_t* value;
  } cases[] = {
      {"small", "Alpha", L"", L"v"},
      {"name past the first room", std::string(300, 'n'), L"", L"v"},
      {"wide text past the room", "Beta", std::wstring(200, L'\u00e9') + L"\U0001F600", L"v"},
      {"long BSTR", "Gamma", L"c", L"\u6f22\U0001F600 0123456789012345678901234567890123456789012345678901234567890123456789"},
      {"everything long", std::string(1000, 'x'), std::wstring(700, L'w'), L"0123456789abcdef0123456789abcdef0123456789abcdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestProperty p(project_, nullptr);
    p.Create(nullptr, nullptr);
    p.SetItem("Id", int64_t{42});
    p.SetItem("Name", c.name.c_str());
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(c.value);
    p.SetItem("Value", v);
    VariantClear(&v);
    if (!c.category.empty()) p.SetItem("Category", c.category.c_str());
    const std::string text = TextOf(p);
    const std::string expected = TextBuilder::Le(text.size(), 4) + text;

    // Ahead of the object a stream may hold from nothing up to nearly its
    // first storage: the growth then falls at each point of the object.
    for (size_t before : {size_t{0}, size_t{1}, size_t{100}, size_t{250}}) {
      SCOPED_TRACE(before);
      OutMemStream stream;
      std::string lead(before, '\x5A');
      stream.write(lead.data(), static_cast<uint32_t>(lead.size()));
      uint32_t detail = 0;
      ASSERT_EQ(OBR_SerializeObjectTo(p, stream, &detail), OBR_OK);
      stream << uint8_t{0xEE};
      ASSERT_TRUE(stream.good());
      char* bytes = nullptr;
      uint32_t size = stream.str(bytes);
      std::string written(bytes, size);
      OutMemStream::freestr(bytes);
      EXPECT_EQ(written, lead + expected + "\xEE");
    }
    CollectingOut plain;
    uint32_t detail = 0;
    ASSERT_EQ(OBR_SerializeObjectTo(p, plain, &detail), OBR_OK);
    EXPECT_TRUE(plain.good());
    EXPECT_EQ(plain.bytes, expected);
  }
}

// An unnamed object serialized a second time keeps its text and writes it
// from then on; each way of changing an item makes it forget the text, and
// the next serialization writes what the items now give. A named object
// keeps nothing.
TEST_F(ObjectTextTest, KeptTextIsWrittenUntilAnItemChanges) {
  using sefta::repo::KeptText;
  // What the stream writer appends for `handle` (its length and text).
  auto streamed = [](void* handle) {
    OutMemStream stream;
    uint32_t detail = 0;
    EXPECT_EQ(OBR_SerializeObjectTo(handle, stream, &detail), OBR_OK);
    char* bytes = nullptr;
    uint32_t size = stream.str(bytes);
    std::string out(bytes, size);
    OutMemStream::freestr(bytes);
    return out;
  };
  // The text the items give, made without looking at a kept text.
  auto fresh = [](void* handle) {
    const auto* h = sefta::repo::AsObjectHandle(handle);
    std::string text;
    EXPECT_EQ(sefta::repo::EncodeObjectText(*h->cls, h->items, &text), OBR_OK);
    return TextBuilder::Le(text.size(), 4) + text;
  };
  auto kept = [](void* handle) {
    return sefta::repo::AsObjectHandle(handle)->text;
  };

  TestProperty p(project_, nullptr);
  p.Create(nullptr, nullptr);
  p.SetItem("Id", int64_t{1});
  p.SetItem("Name", "name");
  p.SetItem("Category", L"cat");
  VARIANT bstr;
  VariantInit(&bstr);
  bstr.vt = VT_BSTR;
  bstr.bstrVal = SysAllocString(L"a text value");
  p.SetItem("Value", bstr);
  VariantClear(&bstr);
  VARIANT number;
  VariantInit(&number);
  number.vt = VT_I4;
  number.lVal = 9;
  uint32_t length = 0;
  uint32_t detail = 0;
  const struct Write {
    const char* label;
    std::function<void()> change;
  } writes[] = {
      {"SetItem i64", [&] { p.SetItem("Id", int64_t{2}); }},
      {"SetItem i32", [&] { p.SetItem("Flags", int32_t{3}); }},
      {"SetItem text", [&] { p.SetItem("Name", "other name"); }},
      {"SetItem text null", [&] { p.SetItem("Name", static_cast<const char*>(nullptr)); }},
      {"SetItem wide text", [&] { p.SetItem("Category", L"other"); }},
      {"SetItem wide text null", [&] { p.SetItem("Category", static_cast<const wchar_t*>(nullptr)); }},
      {"SetItem VARIANT", [&] { p.SetItem("Value", number); }},
      {"OBR_SetProperty text",
       [&] {
         length = 5;
         ASSERT_EQ(OBR_SetProperty(p, "Name", "fifth", &length, &detail), OBR_OK);
       }},
      {"OBR_SetProperty i64",
       [&] {
         int64_t id = 77;
         length = 8;
         ASSERT_EQ(OBR_SetProperty(p, "Id", &id, &length, &detail), OBR_OK);
       }},
  };
  for (const Write& w : writes) {
    SCOPED_TRACE(w.label);
    const std::string before = fresh(p);
    EXPECT_EQ(streamed(p), before);
    EXPECT_EQ(streamed(p), before);
    ASSERT_EQ(kept(p), KeptText::kKept);
    EXPECT_EQ(streamed(p), before) << "written from the kept text";
    char* text = nullptr;
    ASSERT_EQ(OBR_SerializeObject(p, &text, &length, &detail), OBR_OK);
    EXPECT_EQ(std::string(text, length), before.substr(4));
    OBR_FreeString(&text);

    w.change();
    EXPECT_EQ(kept(p), KeptText::kNone);
    const std::string after = fresh(p);
    EXPECT_NE(after, before);
    EXPECT_EQ(streamed(p), after);
    EXPECT_EQ(kept(p), KeptText::kSerialized);
  }

  TestResource named(project_, nullptr);
  named.Create(nullptr, "a named object");
  named.SetItem("Id", int64_t{5});
  const std::string text = fresh(named);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(streamed(named), text);
  EXPECT_EQ(kept(named), KeptText::kNone);
}

TEST_F(ObjectTextTest, EqualObjectsGiveEqualBytes) {
  TestResource a(project_, nullptr);
  a.Create(nullptr, "first name");
  a.SetItem("Id", int64_t{42});
  a.SetItem("Workstation", "ws");
  a.SetItem("Level", int32_t{3});

  TestResource b(project_, nullptr);
  b.Create(nullptr, nullptr);
  b.SetItem("Level", int32_t{9});
  b.SetItem("Workstation", "ws");
  b.SetItem("Id", int64_t{42});
  b.SetItem("Level", int32_t{3});
  b.SetItem("Name", "gone");
  b.SetItem("Name", static_cast<const char*>(nullptr));

  EXPECT_EQ(TextOf(a), TextOf(b));
  b.SetItem("Level", int32_t{4});
  EXPECT_NE(TextOf(a), TextOf(b));
}

class RefusalTest : public ObjectTextTest {
 protected:
  // A property with every item set, the Value a BSTR.
  std::string FullPropertyText() {
    TestProperty p(project_, nullptr);
    p.Create(nullptr, nullptr);
    p.SetItem("Id", int64_t{77});
    p.SetItem("Name", "name");
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(L"value \U0001F600");
    p.SetItem("Value", v);
    VariantClear(&v);
    p.SetItem("Flags", int32_t{0x410});
    p.SetItem("Category", L"cat");
    return TextOf(p);
  }
};

// The result of one rebuild: its status, detail and failure text, and the
// text of the object it made.
struct Outcome {
  ObrStatus status = OBR_OK;
  uint32_t detail = 0;
  std::string why;
  std::string text;
  bool operator==(const Outcome& o) const {
    return status == o.status && detail == o.detail && why == o.why &&
           text == o.text;
  }
};

class RunTest : public RefusalTest {
 protected:
  // A resource with every item set, names longer than a short text.
  std::string FullResourceText() {
    TestResource r(project_, nullptr);
    r.Create(nullptr, nullptr);
    r.SetItem("Id", int64_t{-5});
    r.SetItem("Name", "a resource name longer than 29 bytes");
    r.SetItem("Level", int32_t{3});
    r.SetItem("Workstation", "ws");
    r.SetItem("szFolder", "/srv/share");
    return TextOf(r);
  }

  // Rebuilds `text` through `run` (null: OBR_DeSerializeObject) and
  // releases the object again.
  Outcome RebuildWith(OBR_DeSerializeRun* run, const std::string& text) {
    void* handle = nullptr;
    EXPECT_EQ(OBR_InitObjectHandle(&handle), OBR_OK);
    Outcome out;
    const auto length = static_cast<uint32_t>(text.size());
    out.status = run != nullptr
                     ? run->Rebuild(text.data(), length, handle, &out.detail)
                     : OBR_DeSerializeObject(project_, 0, text.data(), length,
                                             handle, &out.detail);
    if (out.status == OBR_OK) {
      out.text = TextOf(handle);
    } else {
      out.why = OBR_GetLastErrorText();
    }
    EXPECT_EQ(OBR_FreeObjectHandle(&handle), OBR_OK);
    return out;
  }
};

// Every byte of a property's and a resource's text changed in turn: a text
// is either refused or read into an object that writes exactly that text
// again (the text is canonical), and a run that read an object of the same
// class, or of the other one, just before gives what a single call gives.
TEST_F(RunTest, EveryChangedByteIsRefusedOrReadAsWritten) {
  const std::string texts[] = {FullPropertyText(), FullResourceText()};
  for (int t = 0; t < 2; ++t) {
    const std::string& valid = texts[t];
    for (size_t at = 0; at < valid.size(); ++at) {
      for (uint8_t change : {0x01, 0x20, 0x80, 0xFF}) {
        std::string text = valid;
        text[at] = static_cast<char>(static_cast<uint8_t>(text[at]) ^ change);
        SCOPED_TRACE(::testing::Message() << "text " << t << ", byte " << at
                                          << " ^ " << int{change});
        const Outcome single = RebuildWith(nullptr, text);
        if (single.status == OBR_OK) {
          EXPECT_EQ(single.text, text);
        } else {
          EXPECT_EQ(single.status, OBR_ERR_FORMAT);
        }
        for (const std::string& before : {valid, texts[1 - t]}) {
          OBR_DeSerializeRun run(project_);
          ASSERT_EQ(RebuildWith(&run, before).status, OBR_OK);
          EXPECT_EQ(RebuildWith(&run, text), single);
        }
      }
    }
  }
  EXPECT_EQ(Live(), 0);
}

// A run checks what a single call checks, in the same order, and counts
// as that call for the fault-injection hooks.
TEST_F(RunTest, ChecksAsTheSingleCallDoes) {
  const std::string property = FullPropertyText();
  const std::string resource = FullResourceText();
  const auto length = static_cast<uint32_t>(property.size());
  uint32_t detail = 7;

  OBR_DeSerializeRun noProject(nullptr);
  void* handle = nullptr;
  ASSERT_EQ(OBR_InitObjectHandle(&handle), OBR_OK);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(noProject.Rebuild(property.data(), length, handle, &detail),
              OBR_ERR_PARAM);
    EXPECT_EQ(detail, 0u);
  }
  auto run = std::make_unique<OBR_DeSerializeRun>(project_);
  EXPECT_EQ(run->Rebuild(property.data(), length, nullptr, &detail),
            OBR_ERR_PARAM);
  EXPECT_EQ(run->Rebuild(nullptr, length, handle, &detail), OBR_ERR_PARAM);
  ASSERT_EQ(run->Rebuild(property.data(), length, handle, &detail), OBR_OK);
  EXPECT_EQ(run->Rebuild(property.data(), length, handle, &detail),
            OBR_ERR_STATE)
      << "a handle that holds an object is not overwritten";
  EXPECT_EQ(TextOf(handle), property);

  sefta::base::testhooks::FailNth(sefta::base::testhooks::Site::kObr, 2,
                            "OBR_DeSerializeObject");
  EXPECT_EQ(RebuildWith(run.get(), resource).status, OBR_OK);
  EXPECT_EQ(RebuildWith(run.get(), resource).status, OBR_ERR_INJECTED);
  Outcome next = RebuildWith(run.get(), property);
  EXPECT_EQ(next.status, OBR_OK);
  EXPECT_EQ(next.text, property);
  // The run counts its objects as alive when it ends: the one still held
  // and the two released again.
  EXPECT_EQ(Live(), -2);
  run.reset();
  EXPECT_EQ(Live(), 1);
  EXPECT_EQ(OBR_FreeObjectHandle(&handle), OBR_OK);
  EXPECT_EQ(Live(), 0);
}

// A run's handles take the blocks of handles freed in the project; each
// handle still asks the allocation hook once, as a new block would, and a
// refusal keeps the block for the next handle.
TEST_F(RunTest, NewHandleReusesFreedBlocksAndAsksTheAllocationHook) {
  namespace hooks = sefta::base::testhooks;
  const std::string text = FullPropertyText();
  const auto length = static_cast<uint32_t>(text.size());
  uint32_t detail = 0;
  void* kept = nullptr;
  {
    OBR_DeSerializeRun run(project_);
    ASSERT_EQ(run.NewHandle(&kept), OBR_OK);
    ASSERT_EQ(run.Rebuild(text.data(), length, kept, &detail), OBR_OK);
  }
  void* const keptBlock = kept;
  EXPECT_EQ(OBR_FreeObjectHandle(&kept), OBR_OK);

  for (bool spare : {true, false}) {
    SCOPED_TRACE(spare ? "a kept block" : "a new block");
    OBR_DeSerializeRun run(project_);
    // Without a kept block left, the handles are new blocks.
    void* holder = nullptr;
    if (!spare) {
      ASSERT_EQ(run.NewHandle(&holder), OBR_OK);
      EXPECT_EQ(holder, keptBlock);
    }
    void* handle = nullptr;
    hooks::FailNth(hooks::Site::kAlloc, 1, "MemAlloc");
    EXPECT_EQ(run.NewHandle(&handle), OBR_ERR_MEMORY);
    EXPECT_EQ(handle, nullptr);
    // The next handle asks once and gets its block; the one after it is
    // the second to ask.
    hooks::FailNth(hooks::Site::kAlloc, 2, "MemAlloc");
    ASSERT_EQ(run.NewHandle(&handle), OBR_OK);
    EXPECT_EQ(handle == keptBlock, spare) << "a refused block is kept";
    void* next = nullptr;
    EXPECT_EQ(run.NewHandle(&next), OBR_ERR_MEMORY);
    hooks::DisarmAll();
    ASSERT_EQ(run.Rebuild(text.data(), length, handle, &detail), OBR_OK);
    EXPECT_EQ(TextOf(handle), text);
    EXPECT_EQ(OBR_FreeObjectHandle(&handle), OBR_OK);
    if (holder != nullptr) {
      EXPECT_EQ(OBR_FreeObjectHandle(&holder), OBR_OK);
    }
  }
  EXPECT_EQ(Live(), 0);
}

TEST_F(RefusalTest, EveryTruncationAndAnyTrailingByteIsRefused) {
  std::string text = FullPropertyText();
  TestProperty whole;
  ASSERT_EQ(Rebuild(text, &whole), OBR_OK);
  for (size_t n = 0; n < text.size(); ++n) {
    SCOPED_TRACE(n);
    TestProperty cut;
    EXPECT_EQ(Rebuild(text.substr(0, n), &cut), OBR_ERR_FORMAT);
  }
  TestProperty longer;
  uint32_t detail = 0;
  EXPECT_EQ(Rebuild(text + '\0', &longer, &detail), OBR_ERR_FORMAT);
  EXPECT_EQ(detail, text.size());
  EXPECT_NE(why_.find("trailing"), std::string::npos) << why_;
  EXPECT_EQ(Live(), 1);
}

struct BadText {
  const char* label;
  std::string text;
  const char* says;
};

TEST_F(RefusalTest, MalformedTextsAreRefused) {
  const std::string res = "SeftaLib/Resource";
  const std::string prop = "SeftaLib/Property";
  const std::string id = TextBuilder::Le(1, 8);
  auto T = [] { return TextBuilder(); };
  const BadText cases[] = {
      {"bad magic", "XO" + T().Header(res, 0).str().substr(2), "not an object text"},
      {"future version", T().Header(res, 0, 2).str(), "version"},
      {"empty class path", T().Header("", 0).str(), "class path"},
      {"long class path", T().Header(std::string(200, 'a'), 0).str(), "class path"},
      {"unknown class", T().Header("SeftaLib/Resourcf", 0).str(), "unknown class"},
      {"class of no library", T().Header("Other/Resource", 0).str(), "unknown class"},
      {"more items than the class", T().Header(res, 6).str(), "items"},
      {"fewer items than counted", T().Header(res, 2).Item("Id", kI64, id).str(), "truncated"},
      {"unknown item", T().Header(res, 1).Item("Ie", kI64, id).str(), "no item \"Ie\""},
      // A name is first compared, a word at a time, with the item that
      // follows the last one: names of its length that differ in the last
      // letter of a long name, the first of an 8-letter one and the middle
      // of a short one.
      {"unknown item, last letter", T().Header(res, 2).Item("Level", kI32, std::string("\1\0\0\0", 4)).Item("Workstatiom", kText, "w").str(), "no item \"Workstatiom\""},
      {"unknown item, first letter", T().Header(res, 2).Item("Workstation", kText, "w").Item("xzFolder", kText, "f").str(), "no item \"xzFolder\""},
      {"unknown item, middle letter", T().Header(res, 2).Item("Id", kI64, id).Item("Nbme", kText, "n").str(), "no item \"Nbme\""},
      {"item of another class", T().Header(res, 1).Item("Value", kVariant, std::string("\0\0", 2)).str(), "no item \"Value\""},
      {"empty item name", T().Header(res, 1).Item("", kI64, id).str(), "item name"},
      {"wrong item type", T().Header(res, 1).Item("Id", kI32, std::string("\1\0\0\0", 4)).str(), "type"},
      {"short i64", T().Header(res, 1).Item("Id", kI64, std::string("\1\0\0\0", 4)).str(), "8 bytes"},
      {"long i32", T().Header(res, 1).Item("Level", kI32, id).str(), "4 bytes"},
      {"length beyond input", T().Header(res, 1).Raw(std::string("\2Id\2\xF0\xFF\xFF\xFF", 8)).Raw(id).str(), "left"},
      {"items out of order", T().Header(res, 2).Item("Name", kText, "n").Item("Id", kI64, id).str(), "order"},
      {"item repeated", T().Header(res, 2).Item("Id", kI64, id).Item("Id", kI64, id).str(), "repeated"},
      {"zero byte in text", T().Header(res, 1).Item("Name", kText, std::string("a\0b", 3)).str(), "zero byte"},
      // Texts of 8 to 32 bytes are checked a word at a time: a zero in the
      // first word, in a middle one and in the last, overlapping one.
      {"zero byte early in a longer text", T().Header(res, 1).Item("Name", kText, std::string("ab\0defghijklmnopq", 17)).str(), "zero byte"},
      {"zero byte in a middle word", T().Header(res, 1).Item("Name", kText, std::string("abcdefghij\0lmnopqrstu", 21)).str(), "zero byte"},
      {"zero byte as the last of 12", T().Header(res, 1).Item("Name", kText, std::string("abcdefghijk\0", 12)).str(), "zero byte"},
      {"odd wide text", T().Header(prop, 1).Item("Category", kWide, "a").str(), "odd"},
      {"lone high surrogate", T().Header(prop, 1).Item("Category", kWide, std::string("\x00\xD8\x41\x00", 4)).str(), "UTF-16"},
      {"lone low surrogate", T().Header(prop, 1).Item("Category", kWide, std::string("\x00\xDC", 2)).str(), "UTF-16"},
      {"zero in wide text", T().Header(prop, 1).Item("Category", kWide, std::string("\x41\x00\x00\x00", 4)).str(), "UTF-16"},
      {"VARIANT without tag", T().Header(prop, 1).Item("Value", kVariant, "\x03").str(), "tag"},
      {"unsupported VARIANT", T().Header(prop, 1).Item("Value", kVariant, std::string("\x09\x00", 2)).str(), "unsupported"},
      {"by-reference VARIANT", T().Header(prop, 1).Item("Value", kVariant, std::string("\x03\x40\0\0\0\0", 6)).str(), "unsupported"},
      {"short VARIANT payload", T().Header(prop, 1).Item("Value", kVariant, std::string("\x03\x00\x01\x00", 4)).str(), "payload"},
      {"payload on VT_EMPTY", T().Header(prop, 1).Item("Value", kVariant, std::string("\x00\x00\x01", 3)).str(), "payload"},
      {"odd BSTR", T().Header(prop, 1).Item("Value", kVariant, std::string("\x08\x00\x41", 3)).str(), "odd"},
      {"BSTR lone surrogate", T().Header(prop, 1).Item("Value", kVariant, std::string("\x08\x00\x00\xD8", 4)).str(), "UTF-16"},
  };
  for (const BadText& c : cases) {
    SCOPED_TRACE(c.label);
    COBRObject into;
    EXPECT_EQ(Rebuild(c.text, &into), OBR_ERR_FORMAT);
    EXPECT_NE(why_.find(c.says), std::string::npos) << why_;
  }
  EXPECT_EQ(Live(), 0);
}

TEST_F(RefusalTest, BuilderAgreesWithTheWriter) {
  // The refusal table above is built by hand; this pins the builder to the
  // writer, so that its cases differ from a valid text only where they say.
  std::string valid = TextBuilder()
                          .Header("SeftaLib/Resource", 1)
                          .Item("Id", kI64, TextBuilder::Le(1, 8))
                          .str();
  COBRObject into;
  ASSERT_EQ(Rebuild(valid, &into), OBR_OK);
  EXPECT_EQ(TextOf(into), valid);
}

TEST_F(RefusalTest, DeserializeChecksItsArguments) {
  std::string text = FullPropertyText();
  uint32_t detail = 0;
  void* handle = nullptr;
  ASSERT_EQ(OBR_InitObjectHandle(&handle), OBR_OK);
  EXPECT_EQ(OBR_DeSerializeObject(project_, 1, text.data(),
                                  static_cast<uint32_t>(text.size()), handle,
                                  &detail),
            OBR_ERR_PARAM);
  EXPECT_EQ(OBR_DeSerializeObject(project_, 0, nullptr, 4, handle, &detail),
            OBR_ERR_PARAM);
  EXPECT_EQ(OBR_DeSerializeObject(nullptr, 0, text.data(),
                                  static_cast<uint32_t>(text.size()), handle,
                                  &detail),
            OBR_ERR_PARAM);
  ASSERT_EQ(OBR_DeSerializeObject(project_, 0, text.data(),
                                  static_cast<uint32_t>(text.size()), handle,
                                  &detail),
            OBR_OK);
  // A handle that holds an object is not overwritten.
  EXPECT_EQ(OBR_DeSerializeObject(project_, 0, text.data(),
                                  static_cast<uint32_t>(text.size()), handle,
                                  &detail),
            OBR_ERR_STATE);
  EXPECT_EQ(Live(), 1);
  EXPECT_EQ(OBR_FreeObjectHandle(&handle), OBR_OK);
}

}  // namespace
