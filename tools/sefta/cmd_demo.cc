// sefta demo: the round trip of a typical host program, told step by step.
//
// The steps call the library's functions directly, as a host program
// would, so that the output and this file together show how the library is
// used: open, load (or create) user 4711, add, find, walk, save, reopen,
// load and show.
#include <chrono>
#include <cwchar>
#include <iostream>
#include <memory>

#include "commands.h"
#include "messages.h"
#include "text.h"
#include "view.h"

namespace sefta_tool {

namespace {

// Takes the record of one fixed user through load, change, save and reload, printing each step as
// it happens. RunDemo drives it all: it holds the database and the collection, and hands the
// collection's handle to the helpers that add, find and walk. The state that lasts from one run to
// the next is in the database, where the stored visit counter is read before the new properties
// replace it. Library calls whose failure should end the demo mostly go through Check, which turns
// a bad status into a ToolError.
constexpr int64_t kUser = 4711;
// The flags word of the demo's adds: override, and resources are grouped by
// name.
constexpr uint32_t kPropertyFlags = SEFTA_ADD_OVERRIDE;
constexpr uint32_t kResourceFlags = SEFTA_ADD_OVERRIDE | SEFTA_SEARCH_BY_NAME;

// The default lets `sefta demo` run without options; being a relative path, it puts the file in
// the current folder.
struct DemoOptions {
  std::string db = "sefta-demo.db";
};

void Step(int number, const std::string& text) {
  std::cout << '\n' << number << ". " << text << '\n';
}

// Runs one library call of the demo; a failure names the library's causes.
template <class Call>
void Check(Call call, const std::string& what) {
  // Constructed before the call and alive after it, because its Failures() are read once the
  // status turns out bad.
  const LibraryCall library;
  const SeftaStatus status = call();
  if (status != SEFTA_OK) {
    throw ToolError(what + " failed: " + StatusText(status),
                    library.Failures());
  }
}

// Today as an OLE Automation date (days since 1899-12-30, UTC).
double Now() {
  using namespace std::chrono;
  const auto seconds = duration_cast<std::chrono::seconds>(
                           system_clock::now().time_since_epoch())
                           .count();
  // 86400 seconds make a day, and 25569 days lie between 1899-12-30 and 1970-01-01. Noon on
  // 1970-01-01 is 43200 seconds, which gives 0.5 + 25569 = 25569.5.
  return static_cast<double>(seconds) / 86400.0 + 25569.0;
}

// The demo's visit counter: the stored value plus one, or 1.
int32_t NextVisit(ImpHandle collection) {
  // The search takes the address of a char pointer, so the name sits in a writable local string
  // instead of a literal.
  std::string name = "Visits";
  char* key = name.data();
  int64_t id = 0;
  Variant value;
  const SeftaStatus status =
      SeftaFindProp(collection, &key, &id, value.get(), SEFTA_SEARCH_BY_NAME);
  // The type is tested before V_I4 reads the union: a stored VT_I4 of 3 gives 4, while a missing
  // property or one of another type starts the count at 1.
  if (status == SEFTA_OK && V_VT(value.get()) == VT_I4)
    return V_I4(value.get()) + 1;
  return 1;
}

// A null category selects the plain add call, any other the one that takes a category. The line is
// printed only after the add succeeded, so the output never shows a property that was refused.
void AddProperty(ImpHandle collection, int64_t id, const char* name,
                 Variant value, const wchar_t* category = nullptr) {
  const LibraryCall call;
  const SeftaStatus status =
      category != nullptr
          ? SeftaAddPropertyEx1(collection, id, name, value.get(),
                                kPropertyFlags, category)
          : SeftaAddProperty(collection, id, name, value.get(), kPropertyFlags);
  if (status != SEFTA_OK) {
    throw ToolError(std::string("adding the property ") + name +
                        " failed: " + StatusText(status),
                    call.Failures());
  }
  std::cout << "   " << name << " = " << DisplayValue(*value.get()) << " ("
            << TypeName(V_VT(value.get())) << ")";
  if (category != nullptr) {
    std::cout << ", category " << DisplayWide(category, std::wcslen(category));
  }
  std::cout << '\n';
}

void AddResource(ImpHandle collection, int64_t id, const char* workstation,
                 const char* folder, uint32_t level) {
  // The lambda may capture by reference because Check calls it before returning.
  Check(
      [&] {
        return SeftaAddResEx(collection, id, "Printer", workstation, folder,
                             level, kResourceFlags);
      },
      std::string("adding the resource Printer on ") + workstation);
  std::cout << "   Printer on " << workstation << ", level " << level
            << ", folder " << folder << '\n';
}

// Relies on what RunDemo added just before: the property as "FontSize", and two Printer members
// that differ in workstation, folder and level. Each search gives a different clue, so a failure
// here is an error and not an ordinary "not found".
void FindThem(ImpHandle collection) {
  std::string propertyName = "fontsize";
  char* name = propertyName.data();
  int64_t id = 0;
  Variant value;
  Check(
      [&] {
        return SeftaFindProp(collection, &name, &id, value.get(),
                             SEFTA_SEARCH_BY_NAME);
      },
      "finding the property fontsize");
  std::cout
      << "   The property \"fontsize\" (names match in any letter case) has id "
      << id << " and the value " << DisplayValue(*value.get()) << ".\n";

  std::string resourceName = "Printer";
  name = resourceName.data();
  int32_t level = 0;
  Check(
      [&] {
        return SeftaFindRes(collection, &name, &id, "ws-back", &level,
                            SEFTA_SEARCH_BY_NAME);
      },
      "finding the resource Printer on ws-back");
  std::cout
      << "   The resource \"Printer\" on workstation \"ws-back\" has level "
      << level << ".\n";
  Check(
      [&] {
        return SeftaFindResByFolder(collection, &name, &id, "/printers/front",
                                    &level, SEFTA_SEARCH_BY_NAME);
      },
      "finding the resource Printer in /printers/front");
  std::cout
      << "   The resource \"Printer\" in the folder /printers/front has level "
      << level << ".\n";
}

// Each walk is printed as one line once it is over, so that the library's
// messages under --verbose come between whole lines.
void WalkThem(ImpHandle collection) {
  std::string line = "   Properties:";
  // Starts as null and is passed by address on each turn, so the library can keep its place in the
  // walk there.
  ImpIterator* iterator = nullptr;
  for (;;) {
    char* name = nullptr;
    int64_t id = 0;
    // Declared inside the loop so that each turn hands the library a fresh value and the previous
    // one is destroyed.
    Variant value;
    int32_t flags = 0;
    wchar_t* category = nullptr;
    const SeftaStatus status = SeftaGetNextPropEx1(
        collection, &iterator, &name, &id, value.get(), 0, &flags, &category);
    if (status != SEFTA_OK) break;
    line += " " + (name != nullptr ? DisplayNarrow(name) : "?") + "=" +
            DisplayValue(*value.get());
    // The category is released on each turn with the library's own function; the name is only
    // read.
    SeftaFreeW(category);
  }
  // The pointer can still be null when the walk ended without an iterator, and then there is
  // nothing to free.
  if (iterator != nullptr) SeftaFreeIterator(&iterator);
  std::cout << line << '\n';
  line = "   Resources:";
  // The second walk needs its own iterator, so it begins from null again and not from the one the
  // properties used.
  iterator = nullptr;
  for (;;) {
    int64_t id = 0;
    char* name = nullptr;
    char* workstation = nullptr;
    int32_t level = 0;
    if (SeftaGetNextRes(collection, &iterator, &id, &name, &workstation,
                        &level) != SEFTA_OK) {
      break;
    }
    // A missing name shows as "?" and a missing workstation as "-"; a full entry reads like
    // "Printer@WS-BACK(level 1)".
    line += " " + (name != nullptr ? DisplayNarrow(name) : "?") + "@" +
            (workstation != nullptr ? DisplayNarrow(workstation) : "-") +
            "(level " + std::to_string(level) + ")";
  }
  if (iterator != nullptr) SeftaFreeIterator(&iterator);
  std::cout << line << '\n';
  uint32_t count = 0;
  Check([&] { return SeftaGetNumOfProp(collection, &count); },
        "counting the objects");
  std::cout << "   The collection holds " << count << " objects.\n";
}

int RunDemo(const DemoOptions& options) {
  const std::string& path = options.db;
  // What the demo prints: a server URI without its password.
  const std::string shown = TerminalSafe(ShownConnection(path));
  std::cout << "sefta demo: the round trip of a host program, on " << shown
            << '\n';

  Step(1, "Opening the database " + shown + " (it is created when missing).");
  auto db = std::make_unique<Database>(path, Database::Mode::kCreate);

  Step(2, "Loading the collection of user 4711.");
  Collection collection;
  // SeftaTryLoadImpById tells a record that is not there (8: start a new
  // one) from one that does not load (6: leave it alone, never save over
  // it).
  ImpHandle loaded = nullptr;
  const LibraryCall call;
  const SeftaStatus status =
      SeftaTryLoadImpById(db->get(), &loaded, SEFTA_KIND_USER, kUser);
  if (status == SEFTA_OK) {
    collection = Collection(loaded);
    uint32_t objects = 0;
    SeftaGetNumOfProp(collection.get(), &objects);
    std::cout << "   Found it, and read it back into a collection of "
              << objects << (objects == 1 ? " object.\n" : " objects.\n");
  } else if (status == SEFTA_NOT_FOUND) {
    collection = Collection::Create();
    std::cout << "   None is stored yet, so the demo starts with a new, empty "
                 "collection.\n";
  } else {
    throw ToolError("user 4711 in " + shown + " does not load (" +
                        StatusText(status) +
                        "); the demo leaves it alone: "
                        "`sefta check --db " +
                        shown + "` names the fault",
                    call.Failures());
  }
  // Must be read before step 3, which replaces "Visits"; afterwards the old count would be gone. A
  // new, empty collection gives 1.
  const int32_t visits = NextVisit(collection.get());

  Step(3,
       "Adding properties. The add mode is override: a property of the same "
       "name is replaced.");
  Variant text;
  V_VT(text.get()) = VT_BSTR;
  // A VT_BSTR has to hold a string from SysAllocString, since clearing a VARIANT frees it with
  // SysFreeString; a plain wide literal would not do.
  V_BSTR(text.get()) = SysAllocString(L"en-GB");
  AddProperty(collection.get(), 1, "Language", text, L"Display");
  Variant number;
  V_VT(number.get()) = VT_I4;
  V_I4(number.get()) = 12;
  AddProperty(collection.get(), 2, "FontSize", number);
  Variant flag;
  V_VT(flag.get()) = VT_BOOL;
  // VARIANT_TRUE is -1 in a 16-bit field, not the 1 that a C++ true would store.
  V_BOOL(flag.get()) = VARIANT_TRUE;
  AddProperty(collection.get(), 3, "DarkMode", flag);
  Variant counter;
  V_VT(counter.get()) = VT_I4;
  V_I4(counter.get()) = visits;
  AddProperty(collection.get(), 4, "Visits", counter);
  Variant date;
  V_VT(date.get()) = VT_DATE;
  V_DATE(date.get()) = Now();
  AddProperty(collection.get(), 5, "LastVisit", date);

  Step(4,
       "Adding the resource group \"Printer\": one member per workstation. "
       "Override by name: a member of the same workstation takes the new "
       "level, a new workstation joins the group.");
  // Both members share the name "Printer" and differ in id, workstation, folder and level. On a
  // second run the loaded record may already hold them, and the override flag settles that.
  AddResource(collection.get(), 100, "WS-FRONT", "/printers/front", 2);
  AddResource(collection.get(), 101, "WS-BACK", "/printers/back", 1);

  Step(5, "Finding them again.");
  FindThem(collection.get());

  Step(6, "Walking the collection with iterators.");
  WalkThem(collection.get());

  Step(7,
       "Saving the collection as the record of user 4711, then deleting it "
       "in memory.");
  Check(
      [&] {
        return SeftaSaveImpById(db->get(), collection.get(), SEFTA_KIND_USER,
                                kUser);
      },
      "saving user 4711");
  // Drops the collection that was just saved, so that what step 9 reports comes from the database
  // and not from memory.
  collection = Collection();

  Step(8, "Closing the database and opening it again, read-only.");
  // The explicit Close matters: the assignment below constructs the new Database before it
  // destroys the old object, so without it the file would be open twice for a moment.
  db->Close();
  db = std::make_unique<Database>(path, Database::Mode::kReadOnly);

  Step(9, "Loading user 4711 again.");
  ImpHandle reloaded = nullptr;
  // Unlike in step 2, SEFTA_NOT_FOUND is a failure here, because step 7 has just saved the record.
  Check(
      [&] {
        return SeftaTryLoadImpById(db->get(), &reloaded, SEFTA_KIND_USER,
                                   kUser);
      },
      "loading user 4711");
  collection = Collection(reloaded);
  uint32_t count = 0;
  Check([&] { return SeftaGetNumOfProp(collection.get(), &count); },
        "counting the objects");
  std::cout << "   It holds " << count << " objects; this is visit number "
            << visits << ".\n";

  std::cout << "\nWhat is stored for user 4711:\n";
  // Reads the record from the database once more instead of using the collection in memory, so the
  // Close has to follow it.
  PrintCollection(std::cout, LoadRecordModel(*db, SEFTA_KIND_USER, kUser));
  db->Close();
  std::cout
      << "\nRun the demo again and the visit counter grows. Look closer with\n"
      << "  sefta show --db " << shown << " --user 4711\n"
      << "  sefta list --db " << shown << '\n';
  return kExitOk;
}

}  // namespace

void AddDemoCommand(CLI::App& app, Command& command) {
  // Shared because the parser writes into the options after this function has returned, and the
  // stored run closure reads them later still.
  auto options = std::make_shared<DemoOptions>();
  CLI::App* sub = app.add_subcommand(
      "demo",
      "Run the round trip of a host program on a demo database, step by step");
  // capture_default_str takes the value that options->db has at this point, so the help shows the
  // default of DemoOptions.
  sub->add_option("--db", options->db, "the database file")
      ->type_name("FILE")
      ->capture_default_str();
  sub->footer("Example:\n  sefta demo\n  sefta demo --db /tmp/try.db\n");
  sub->callback([&command, options] {
    command.run = [options] { return RunDemo(*options); };
  });
}

}  // namespace sefta_tool
