// sefta_exchange: one fixed collection, built from the same calls on every
// platform, to show that a serialized collection and a database file mean
// the same everywhere. A host program of the shared library: it uses only
// the public header.
//
//   sefta_exchange write-buffer FILE   serialize the collection into FILE
//   sefta_exchange read-buffer FILE    FILE must hold exactly those bytes, and
//                                      read back, give the same collection
//   sefta_exchange write-db FILE       save it in a new database FILE
//   sefta_exchange read-db FILE        the records of FILE must be those
//   sefta_exchange self-test DIR       all four, in DIR, on this platform
//   sefta_exchange dump FILE           list the collection of a buffer file
//
// tests/crossplatform/exchange.sh runs the Linux and the Windows build of it
// against each other's files. Exit status: 0 when everything matched, 1 when
// something differed (with a message saying what), 2 for a usage error.
#include <sefta/sefta.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<char>;

// A difference or a failed call: the message says which.
struct Mismatch : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void Check(SeftaStatus status, const std::string& what) {
  if (status != SEFTA_OK) {
    throw Mismatch(what + " answered status " + std::to_string(status));
  }
}

struct DeleteCollection {
  void operator()(ImpCollection* c) const { SeftaImpDeleteImpHandle(c); }
};
using Collection = std::unique_ptr<ImpCollection, DeleteCollection>;

struct CloseDb {
  void operator()(SeftaDatabase* db) const { SeftaCloseDb(db, 0); }
};
using Database = std::unique_ptr<SeftaDatabase, CloseDb>;

// A VARIANT that is cleared when it goes.
struct Value {
  VARIANT v;
  Value() { VariantInit(&v); }
  ~Value() { VariantClear(&v); }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
};

Collection NewCollection() {
  Collection c(SeftaImpCreateImpHandle());
  if (!c) throw Mismatch("SeftaImpCreateImpHandle gave no collection");
  return c;
}

// ---- The fixed collection ---------------------------------------------------

void AddProperty(ImpHandle c, int64_t id, const char* name, Value& value,
                 uint32_t flags, const wchar_t* category) {
  const std::string what = std::string("SeftaAddPropertyEx1 ") + name;
  if (category == nullptr) {
    Check(SeftaAddProperty(c, id, name, &value.v, flags), what);
  } else {
    Check(SeftaAddPropertyEx1(c, id, name, &value.v, flags, category), what);
  }
}

void AddText(ImpHandle c, int64_t id, const char* name, const wchar_t* text,
             uint32_t flags, const wchar_t* category) {
  Value value;
  V_VT(&value.v) = VT_BSTR;
  V_BSTR(&value.v) = SysAllocString(text);
  if (V_BSTR(&value.v) == nullptr) throw Mismatch("SysAllocString failed");
  AddProperty(c, id, name, value, flags, category);
}

// A little of everything the format carries: each value type class, wide
// texts beyond Latin-1 and beyond the BMP, a hidden property, an element of
// two properties, resource groups with and without folder, and an appended
// buffer.
Collection BuildFixed() {
  Collection c = NewCollection();
  ImpHandle h = c.get();
  const uint32_t add = 0;  // mode 0: a new element beside any other

  AddText(h, 1, "Language", L"de-CH", add, L"Regional");
  AddText(h, 2, "Greeting", L"Gr\u00fcezi \u20ac \U0001F642 \u65e5\u672c", add,
          L"Texte \u00e4\u00f6\u00fc \U00010348");
  {
    Value v;
    V_VT(&v.v) = VT_I8;
    V_I8(&v.v) = -1234567890123LL;
    AddProperty(h, 3, "Quota", v, add, nullptr);
  }
  {
    Value v;
    V_VT(&v.v) = VT_R8;
    V_R8(&v.v) = 0.1;
    AddProperty(h, 4, "Ratio", v, add, L"");
  }
  {
    Value v;
    V_VT(&v.v) = VT_BOOL;
    V_BOOL(&v.v) = VARIANT_TRUE;
    AddProperty(h, 5, "Enabled", v, add, nullptr);
  }
  {
    Value v;
    V_VT(&v.v) = VT_I4;
    V_I4(&v.v) = 42;
    AddProperty(h, 6, "Secret", v, add | SEFTA_PROP_HIDDEN, L"Hidden");
  }
  {
    Value v;  // VT_EMPTY
    AddProperty(h, 7, "Nothing", v, add, nullptr);
  }
  {
    Value v;
    V_VT(&v.v) = VT_CY;
    V_CY(&v.v).int64 = 12345678;  // 1234.5678
    AddProperty(h, 8, "Price", v, add, nullptr);
  }
  {
    Value v;
    V_VT(&v.v) = VT_DATE;
    V_DATE(&v.v) = 45000.75;
    AddProperty(h, 9, "When", v, add, nullptr);
  }
  {
    Value v;
    V_VT(&v.v) = VT_UI2;
    V_UI2(&v.v) = 65535;
    AddProperty(h, 10, "Port", v, add, nullptr);
  }
  // Joins the element of "Language": one element, two objects.
  AddText(h, 11, "language", L"fr-CH", SEFTA_ADD_JOIN, nullptr);

  Check(SeftaAddResEx(h, 100, "Printer", "WS-01", "\\\\server\\share\\r\u00e4ume",
                      3, add),
        "SeftaAddResEx Printer");
  Check(SeftaAddResEx(h, 100, "Printer", "WS-02", nullptr, 5,
                      SEFTA_ADD_APPEND | SEFTA_SEARCH_BY_NAME),
        "SeftaAddResEx Printer WS-02");
  Check(SeftaAddRes(h, 101, "Scanner", "*", 1, add), "SeftaAddRes Scanner");

  // An appended buffer: a smaller collection, serialized and handed over.
  Collection inner = NewCollection();
  AddText(inner.get(), 200, "Nested", L"inside", add, L"Appended");
  Check(SeftaAddRes(inner.get(), 201, "Share", "WS-03", 9, add),
        "SeftaAddRes Share");
  void* buffer = nullptr;
  uint32_t size = 0;
  Check(SeftaSerialize(inner.get(), &buffer, &size), "SeftaSerialize inner");
  const SeftaStatus appended = SeftaAppend(h, buffer, size, 0);
  if (appended != SEFTA_OK) SeftaFree(buffer, size);
  Check(appended, "SeftaAppend");
  return c;
}

// ---- Bytes, files, listings ---------------------------------------------

Bytes Serialize(ImpHandle c) {
  void* buffer = nullptr;
  uint32_t size = 0;
  Check(SeftaSerialize(c, &buffer, &size), "SeftaSerialize");
  Bytes bytes(static_cast<const char*>(buffer),
              static_cast<const char*>(buffer) + size);
  SeftaFree(buffer, size);
  return bytes;
}

Collection Deserialize(Bytes bytes) {
  ImpHandle c = nullptr;
  Check(SeftaDeserialize(bytes.data(), static_cast<uint32_t>(bytes.size()), &c),
        "SeftaDeserialize");
  return Collection(c);
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Mismatch("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw Mismatch("cannot write " + path);
}

// Code points of a wide text, whatever the width of wchar_t here.
std::string CodePoints(const wchar_t* text) {
  if (text == nullptr) return "(null)";
  std::string out = "[";
  for (const wchar_t* p = text; *p != 0; ++p) {
    uint32_t c = static_cast<uint32_t>(*p);
    if (sizeof(wchar_t) == 2 && c >= 0xD800 && c < 0xDC00 && p[1] != 0) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(p[1]) - 0xDC00);
      ++p;
    }
    char unit[16];
    std::snprintf(unit, sizeof(unit), " %X", static_cast<unsigned>(c));
    out += unit;
  }
  return out + " ]";
}

std::string Text(const char* text) { return text ? '"' + std::string(text) + '"' : "(null)"; }

// A double as its IEEE bits: exact, and printed alike by every C library.
unsigned long long Bits(double value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

std::string ValueText(const VARIANT* v) {
  if (v == nullptr) return "(none)";
  char text[64];
  switch (V_VT(v)) {
    case VT_EMPTY: return "empty";
    case VT_I4: std::snprintf(text, sizeof(text), "i4 %d", static_cast<int>(V_I4(v))); break;
    case VT_I8: std::snprintf(text, sizeof(text), "i8 %lld", static_cast<long long>(V_I8(v))); break;
    case VT_UI2: std::snprintf(text, sizeof(text), "ui2 %u", static_cast<unsigned>(V_UI2(v))); break;
    case VT_R8: std::snprintf(text, sizeof(text), "r8 %016llx", Bits(V_R8(v))); break;
    case VT_DATE: std::snprintf(text, sizeof(text), "date %016llx", Bits(V_DATE(v))); break;
    case VT_BOOL: std::snprintf(text, sizeof(text), "bool %d", static_cast<int>(V_BOOL(v))); break;
    case VT_CY: std::snprintf(text, sizeof(text), "cy %lld", static_cast<long long>(V_CY(v).int64)); break;
    case VT_BSTR: return "bstr " + CodePoints(V_BSTR(v));
    default: std::snprintf(text, sizeof(text), "vt %u", static_cast<unsigned>(V_VT(v))); break;
  }
  return text;
}

// FNV-1a: a short fingerprint of an appended buffer in the listing.
uint64_t Fingerprint(const void* data, uint32_t size) {
  uint64_t hash = 14695981039346656037ULL;
  for (uint32_t i = 0; i < size; ++i) {
    hash = (hash ^ static_cast<const unsigned char*>(data)[i]) * 1099511628211ULL;
  }
  return hash;
}

int ListOne(void* context, const SeftaObjectView* view) {
  std::ostringstream line;
  line << view->element << '.' << view->member << ' ';
  switch (view->what) {
    case SEFTA_VIEW_PROPERTY:
      line << "property " << view->id << ' ' << Text(view->name) << ' '
           << ValueText(view->value) << " flags " << view->flags << " category "
           << CodePoints(view->category);
      break;
    case SEFTA_VIEW_RESOURCE:
      line << "resource " << view->id << ' ' << Text(view->name) << " level "
           << view->level << " workstation " << Text(view->workstation)
           << " folder " << Text(view->folder);
      break;
    case SEFTA_VIEW_BUFFER:
      line << "buffer " << view->size << " bytes, fingerprint " << std::hex
           << Fingerprint(view->data, view->size);
      break;
    default:
      line << "other";
  }
  static_cast<std::string*>(context)->append(line.str() + "\n");
  return 0;
}

// Everything the collection holds, one line per object, in a form that does
// not depend on the platform (wide texts as code points).
std::string Listing(ImpHandle c) {
  std::string out;
  Check(SeftaForEachObject(c, ListOne, &out), "SeftaForEachObject");
  return out;
}

// The hidden property through a find, and the wide value through a walk:
// what a host reads, not only what the listing shows.
void CheckQueries(ImpHandle c) {
  char* name = const_cast<char*>("Secret");
  int64_t id = 0;
  Value value;
  int32_t flags = 0;
  wchar_t category[SEFTA_CATEGORY_CHARS];
  if (SeftaFindPropEx1(c, &name, &id, &value.v, SEFTA_SEARCH_BY_NAME, &flags,
                       category) != SEFTA_NOT_FOUND) {
    throw Mismatch("the hidden property was found by an ordinary find");
  }
  Check(SeftaFindPropEx1(c, &name, &id, &value.v, SEFTA_SEARCH_BY_NAME_ALT,
                         &flags, category),
        "SeftaFindPropEx1 Secret");
  if (id != 6 || V_VT(&value.v) != VT_I4 || V_I4(&value.v) != 42 ||
      std::wcscmp(category, L"Hidden") != 0) {
    throw Mismatch("the hidden property reads back wrong");
  }
  VariantClear(&value.v);
  name = const_cast<char*>("Greeting");
  Check(SeftaFindPropEx1(c, &name, &id, &value.v, SEFTA_SEARCH_BY_NAME, &flags,
                         category),
        "SeftaFindPropEx1 Greeting");
  const wchar_t* expected = L"Gr\u00fcezi \u20ac \U0001F642 \u65e5\u672c";
  if (V_VT(&value.v) != VT_BSTR || SysStringLen(V_BSTR(&value.v)) != std::wcslen(expected) ||
      std::wcscmp(V_BSTR(&value.v), expected) != 0) {
    throw Mismatch("the BSTR of Greeting reads back wrong: " +
                   ValueText(&value.v));
  }
  int32_t level = 0;
  name = const_cast<char*>("Printer");
  Check(SeftaFindRes(c, &name, &id, "ws-02", &level, SEFTA_SEARCH_BY_NAME),
        "SeftaFindRes Printer");
  if (level != 5) throw Mismatch("the level of Printer on WS-02 reads back wrong");
}

// `bytes`, read back, must be the fixed collection: the same bytes when
// written again, the same listing, the same answers to queries.
void CheckIsFixed(const Bytes& bytes, const std::string& where) {
  Collection fixed = BuildFixed();
  const Bytes expected = Serialize(fixed.get());
  if (bytes != expected) {
    throw Mismatch(where + " holds " + std::to_string(bytes.size()) +
                   " bytes that differ from the " +
                   std::to_string(expected.size()) + " written here");
  }
  Collection read = Deserialize(bytes);
  if (Serialize(read.get()) != bytes) {
    throw Mismatch(where + ": read back and written again, the bytes differ");
  }
  const std::string listing = Listing(read.get());
  if (listing != Listing(fixed.get())) {
    throw Mismatch(where + ": the collection read back lists as\n" + listing +
                   "instead of\n" + Listing(fixed.get()));
  }
  CheckQueries(read.get());
}

// ---- The database ---------------------------------------------------------

constexpr int64_t kUser = 4711;
constexpr int64_t kGroup = 42;
constexpr int64_t kSlpGroup = 7;

Database OpenDb(const std::string& path, uint8_t mode) {
  DbHandle db = nullptr;
  Check(SeftaOpenDb(path.c_str(), mode, &db), "SeftaOpenDb " + path);
  return Database(db);
}

// The collection for the user and the group, and its raw bytes for the SLP
// group; then the group's record is replaced, so a file holds a rewrite too.
void WriteDb(const std::string& path) {
  std::remove(path.c_str());
  Database db = OpenDb(path, 1);
  Collection fixed = BuildFixed();
  Check(SeftaSaveImpById(db.get(), fixed.get(), SEFTA_KIND_USER, kUser),
        "SeftaSaveImpById user");
  const char placeholder[] = "replaced below";
  Check(SeftaSaveById(db.get(), placeholder, sizeof(placeholder),
                      SEFTA_KIND_GROUP, kGroup),
        "SeftaSaveById group");
  Check(SeftaSaveImpById(db.get(), fixed.get(), SEFTA_KIND_GROUP, kGroup),
        "SeftaSaveImpById group");
  const Bytes bytes = Serialize(fixed.get());
  Check(SeftaSaveById(db.get(), bytes.data(), static_cast<uint32_t>(bytes.size()),
                      SEFTA_KIND_SLP_GROUP, kSlpGroup),
        "SeftaSaveById SLP group");
  Check(SeftaCloseDb(db.release(), 0), "SeftaCloseDb");
}

int ListRecord(void* context, RecordKind kind, int64_t id, uint32_t size) {
  static_cast<std::string*>(context)->append(
      std::to_string(kind) + ":" + std::to_string(id) + ":" +
      std::to_string(size) + " ");
  return 0;
}

void ReadDb(const std::string& path) {
  Database db = OpenDb(path, 2);
  const std::string size = std::to_string(Serialize(BuildFixed().get()).size());
  std::string records;
  Check(SeftaForEachRecord(db.get(), ListRecord, &records), "SeftaForEachRecord");
  const std::string expected = "0:42:" + size + " 1:4711:" + size + " 2:7:" + size + " ";
  if (records != expected) {
    throw Mismatch(path + " holds the records " + records + "instead of " + expected);
  }
  struct Record {
    RecordKind kind;
    int64_t id;
  };
  for (const Record& r : {Record{SEFTA_KIND_USER, kUser}, Record{SEFTA_KIND_GROUP, kGroup},
                          Record{SEFTA_KIND_SLP_GROUP, kSlpGroup}}) {
    const std::string where = path + " record " + std::to_string(r.kind) + ":" +
                              std::to_string(r.id);
    ImpHandle loaded = nullptr;
    Check(SeftaLoadImpById(db.get(), &loaded, r.kind, r.id), "SeftaLoadImpById " + where);
    Collection c(loaded);
    CheckIsFixed(Serialize(c.get()), where);

    void* data = nullptr;
    uint32_t length = 0;
    Check(SeftaLoadById(db.get(), &data, &length, r.kind, r.id), "SeftaLoadById " + where);
    const Bytes raw(static_cast<const char*>(data), static_cast<const char*>(data) + length);
    SeftaFree(data, length);
    CheckIsFixed(raw, where);
  }
  Check(SeftaCloseDb(db.release(), 0), "SeftaCloseDb");
}

// ---- Modes ------------------------------------------------------------------

void WriteBuffer(const std::string& path) { WriteFile(path, Serialize(BuildFixed().get())); }

void ReadBuffer(const std::string& path) { CheckIsFixed(ReadFile(path), path); }

void SelfTest(const std::string& dir) {
  const std::string buffer = dir + "/self-test.buffer";
  const std::string db = dir + "/self-test.db";
  WriteBuffer(buffer);
  ReadBuffer(buffer);
  WriteDb(db);
  ReadDb(db);
  std::remove(buffer.c_str());
  std::remove(db.c_str());
}

int Usage() {
  std::fprintf(stderr,
               "usage: sefta_exchange write-buffer|read-buffer|write-db|"
               "read-db|dump FILE\n"
               "       sefta_exchange self-test DIR\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Usage();
  const std::string mode = argv[1];
  const std::string path = argv[2];
  try {
    if (mode == "write-buffer") {
      WriteBuffer(path);
    } else if (mode == "read-buffer") {
      ReadBuffer(path);
    } else if (mode == "write-db") {
      WriteDb(path);
    } else if (mode == "read-db") {
      ReadDb(path);
    } else if (mode == "self-test") {
      SelfTest(path);
    } else if (mode == "dump") {
      std::fputs(Listing(Deserialize(ReadFile(path)).get()).c_str(), stdout);
    } else {
      return Usage();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sefta_exchange %s %s: %s\n", mode.c_str(), path.c_str(),
                 e.what());
    return 1;
  }
  std::printf("sefta_exchange %s %s: ok\n", mode.c_str(), path.c_str());
  return 0;
}
