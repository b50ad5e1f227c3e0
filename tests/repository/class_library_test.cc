// The class library: the file of the build, and refusal of bad files.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "repository/class_library.h"
#include "repository/fixture.h"

namespace {

using sefta::repo::ClassDef;
using sefta::repo::ItemType;
using sefta::repo::Library;

// These tests drive the class file reader two ways: directly through ReadClassLibrary, which hands
// back a Library to inspect, and through OBR_LoadLibrary, whose result lives in the project and
// decides whether OBR_EndLoad, OBR_OpenRepository and OBR_CreateObject succeed. The fixture opens
// a project with no library in it and makes a temporary directory, where Write puts the hand-made
// class files. A refused load is checked by its status and, depending on the test, by the detail
// number and the last error text.
class ClassFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number keeps runs of the same test in separate processes apart, and the test name
    // keeps tests of one run apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("sefta_classes_" + std::to_string(std::random_device{}()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    uint32_t detail = 0;
    // A fatal failure here skips the test body, but gtest still calls TearDown, which then sees
    // project_ at its initial null.
    ASSERT_EQ(OBR_OpenProject("classes", &project_, &detail), OBR_OK);
  }
  void TearDown() override {
    uint32_t detail = 0;
    OBR_CloseProject(&project_, &detail);
    std::filesystem::remove_all(dir_);
  }

  std::string Write(const std::string& name, const std::string& text) {
    std::filesystem::path path = dir_ / name;
    // Binary mode keeps line ends, the byte order mark and zero bytes exactly as given; text mode
    // on Windows would turn each \n into \r\n. The temporary stream closes the file at the end of
    // this statement, so the text is complete on disk before the path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  std::filesystem::path dir_;
  void* project_ = nullptr;
};

TEST_F(ClassFileTest, BuiltFileDefinesTheThreeClasses) {
  std::unique_ptr<Library> lib;
  uint32_t detail = 0;
  std::string error;
  ASSERT_EQ(sefta::repo::ReadClassLibrary(BuiltClassFile().c_str(), &lib,
                                          &detail, &error),
            OBR_OK)
      << error;
  EXPECT_EQ(lib->name(), "SeftaLib");

  // Items are compared by index, so their order in the class file is part of what is expected, not
  // just the set of names.
  struct Expected {
    const char* path;
    std::vector<std::pair<std::string, ItemType>> items;
  };
  const Expected expected[] = {
      {"SeftaLib/Property",
       {{"Id", ItemType::kInt64},
        {"Name", ItemType::kText},
        {"Value", ItemType::kVariant},
        {"Flags", ItemType::kInt32},
        {"Category", ItemType::kWideText}}},
      {"SeftaLib/Resource",
       {{"Id", ItemType::kInt64},
        {"Name", ItemType::kText},
        {"Level", ItemType::kInt32},
        {"Workstation", ItemType::kText},
        {"szFolder", ItemType::kText}}},
      {"SeftaLib/DBRecord",
       {{"Id", ItemType::kBytes},
        {"Type", ItemType::kBytes},
        {"Data", ItemType::kBytes}}},
  };
  // Equal counts plus a successful lookup of each distinct path below rule out an extra class in
  // the file.
  ASSERT_EQ(lib->classes().size(), std::size(expected));
  for (const Expected& e : expected) {
    const ClassDef* cls = lib->FindClass(e.path);
    ASSERT_NE(cls, nullptr) << e.path;
    // This has to be fatal, since the loop below indexes both lists up to the expected size.
    ASSERT_EQ(cls->items.size(), e.items.size()) << e.path;
    for (size_t i = 0; i < e.items.size(); ++i) {
      EXPECT_EQ(cls->items[i].name, e.items[i].first) << e.path;
      EXPECT_EQ(cls->items[i].type, e.items[i].second) << e.path;
    }
  }
}

TEST_F(ClassFileTest, LoadsThroughObrAndAgainWithoutChange) {
  uint32_t detail = 0;
  std::string path = BuiltClassFile();
  ASSERT_EQ(OBR_LoadLibrary(project_, path.c_str(), 1, 0, &detail), OBR_OK);
  // A database open loads the library again into a project that has it.
  EXPECT_EQ(OBR_LoadLibrary(project_, path.c_str(), 1, 0, &detail), OBR_OK);
  EXPECT_EQ(OBR_EndLoad(project_, &detail), OBR_OK);

  // Same library name as the built file but different content: a repeated load is accepted only if
  // it matches, so this one must be refused, with the library named in the error.
  std::string other = Write("other.classes",
                            "sefta-classes 1\nlibrary SeftaLib\n"
                            "class Property\n item Id i32\nend\n");
  EXPECT_EQ(OBR_LoadLibrary(project_, other.c_str(), 1, 0, &detail),
            OBR_ERR_EXISTS);
  EXPECT_NE(std::string(OBR_GetLastErrorText()).find("SeftaLib"),
            std::string::npos);
}

TEST_F(ClassFileTest, AcceptsCommentsBlankLinesCrlfAndBom) {
  // The header is accepted on the third line because a comment and a blank line may come before
  // it. Indents, tabs between words and trailing comments are covered too.
  std::string path = Write("ok.classes",
                           "\xEF\xBB\xBF# head\r\n\r\n"
                           "  sefta-classes 1   # version\r\n"
                           "library Lib\r\n"
                           "class A\r\n\titem x\ti32 # trailing\r\nend\r\n");
  std::unique_ptr<Library> lib;
  uint32_t detail = 0;
  std::string error;
  ASSERT_EQ(sefta::repo::ReadClassLibrary(path.c_str(), &lib, &detail, &error),
            OBR_OK)
      << error;
  const ClassDef* cls = lib->FindClass("Lib/A");
  ASSERT_NE(cls, nullptr);
  ASSERT_EQ(cls->items.size(), 1u);
  // An exact match shows that neither the tabs around the name nor the carriage return ended up in
  // it.
  EXPECT_EQ(cls->items[0].name, "x");
}

TEST_F(ClassFileTest, MissingFileIsNotFound) {
  uint32_t detail = 0;
  std::string path = (dir_ / "absent.classes").string();
  EXPECT_EQ(OBR_LoadLibrary(project_, path.c_str(), 1, 0, &detail),
            OBR_ERR_NOT_FOUND);
  EXPECT_NE(detail, 0u);  // the system's error number
  EXPECT_NE(std::string(OBR_GetLastErrorText()).find("absent.classes"),
            std::string::npos);
  // The failed load left no library in the project, so there is nothing to end; after a good load
  // the same call returns OBR_OK.
  EXPECT_EQ(OBR_EndLoad(project_, &detail), OBR_ERR_STATE);
}

TEST_F(ClassFileTest, RefusesBadArguments) {
  uint32_t detail = 0;
  std::string path = BuiltClassFile();
  EXPECT_EQ(OBR_LoadLibrary(project_, nullptr, 1, 0, &detail), OBR_ERR_PARAM);
  // The other tests pass 1 as the third argument; 2 is refused even though the path is good.
  EXPECT_EQ(OBR_LoadLibrary(project_, path.c_str(), 2, 0, &detail),
            OBR_ERR_PARAM);
  EXPECT_EQ(OBR_LoadLibrary(nullptr, path.c_str(), 1, 0, &detail),
            OBR_ERR_PARAM);
  // A pointer that is not null but does not point to a project, so a null check alone would not be
  // enough to refuse it.
  int notAProject = 0;
  EXPECT_EQ(OBR_LoadLibrary(&notAProject, path.c_str(), 1, 0, &detail),
            OBR_ERR_PARAM);
}

// One malformed text with its expected report: line is compared with the detail number and also
// looked for in the error text, and says is a fragment of that text.
struct BadFile {
  const char* label;
  std::string text;
  uint32_t line;
  const char* says;
};

TEST_F(ClassFileTest, RefusesMalformedFilesNamingTheLine) {
  const std::string head = "sefta-classes 1\nlibrary L\n";
  const BadFile cases[] = {
      {"empty", "", 0, "empty"},
      {"no header", "library L\n", 1, "sefta-classes"},
      {"future version", "sefta-classes 2\nlibrary L\n", 1, "version"},
      {"no library", "sefta-classes 1\n", 1, "library"},
      {"class before library", "sefta-classes 1\nclass A\nend\n", 2,
       "library"},
      {"second library", head + "library M\n", 3, "second library"},
      {"unknown directive", head + "klass A\n", 3, "klass"},
      {"unknown type", head + "class A\n item x int\nend\n", 4, "int"},
      {"item outside class", head + "item x i32\n", 3, "outside"},
      {"duplicate class", head + "class A\nend\nclass A\nend\n", 5,
       "duplicate class A"},
      {"duplicate item", head + "class A\n item x i32\n item x i64\nend\n", 5,
       "duplicate item x"},
      {"nested class", head + "class A\nclass B\nend\n", 4, "before class A"},
      {"missing end", head + "class A\n item x i32\n", 3, "no end"},
      {"end outside class", head + "end\n", 3, "end outside"},
      {"bad name", head + "class 1A\nend\n", 3, "class <name>"},
      {"slash in name", head + "class A/B\nend\n", 3, "class <name>"},
      {"too many words", head + "class A\n item x i32 extra\nend\n", 4,
       "too many"},
      {"missing type", head + "class A\n item x\nend\n", 4, "item <name>"},
      {"zero byte", head + std::string("class A\0\nend\n", 13), 3, "zero"},
      {"long line", head + "# " + std::string(600, 'x') + "\n", 3, "longer"},
      {"long name", head + "class " + std::string(65, 'a') + "\nend\n", 3,
       "class <name>"},
  };
  for (const BadFile& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case overwrites the same file, since opening an output stream this way truncates it.
    std::string path = Write("bad.classes", c.text);
    // A start value that no case expects proves the call wrote detail itself, which matters most
    // for the empty file, whose expected line is 0.
    uint32_t detail = 12345;
    EXPECT_EQ(OBR_LoadLibrary(project_, path.c_str(), 1, 0, &detail),
              OBR_ERR_FORMAT);
    EXPECT_EQ(detail, c.line);
    std::string text = OBR_GetLastErrorText();
    EXPECT_NE(text.find("line " + std::to_string(c.line)), std::string::npos)
        << text;
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
  }
  // Nothing of the refused files was kept.
  uint32_t detail = 0;
  // All cases share one project, so a library left behind by any of them would make this call
  // succeed.
  EXPECT_EQ(OBR_EndLoad(project_, &detail), OBR_ERR_STATE);
}

TEST_F(ClassFileTest, RefusesAnOversizedFileWithoutReadingItAll) {
  std::string text = "sefta-classes 1\nlibrary L\n";
  // The two header lines are valid and blank lines are allowed, so size is the only reason to
  // refuse this file: it is 26 bytes, the length of the header, over the limit.
  text += std::string(sefta::repo::kMaxClassFileBytes, '\n');
  std::string path = Write("huge.classes", text);
  uint32_t detail = 0;
  EXPECT_EQ(OBR_LoadLibrary(project_, path.c_str(), 1, 0, &detail),
            OBR_ERR_FORMAT);
  EXPECT_NE(std::string(OBR_GetLastErrorText()).find("larger"),
            std::string::npos);
}

TEST_F(ClassFileTest, ObjectsNeedALoadedClass) {
  uint32_t detail = 0;
  // No library: the transient repository does not open.
  EXPECT_EQ(OBR_OpenRepository(project_, nullptr, nullptr, 0, 0, nullptr,
                               &detail),
            OBR_ERR_STATE);
  std::string path = Write("mini.classes",
                           "sefta-classes 1\nlibrary Mini\n"
                           "class Thing\n item n i32\nend\n");
  ASSERT_EQ(OBR_LoadLibrary(project_, path.c_str(), 1, 0, &detail), OBR_OK);
  // With a library loaded, asking for another name gives OBR_ERR_NOT_FOUND, unlike the
  // OBR_ERR_STATE above for a project with no library at all.
  EXPECT_EQ(OBR_OpenRepository(project_, "Other", nullptr, 0, 0, nullptr,
                               &detail),
            OBR_ERR_NOT_FOUND);
  // The repository opens here without a call to OBR_EndLoad after the load.
  ASSERT_EQ(OBR_OpenRepository(project_, "Mini", nullptr, 0, 0, nullptr,
                               &detail),
            OBR_OK);
  void* handle = nullptr;
  ASSERT_EQ(OBR_InitObjectHandle(&handle), OBR_OK);
  // The class path starts with the library name, so a class of a library that this project has not
  // loaded is not found.
  EXPECT_EQ(OBR_CreateObject(project_, nullptr, "SeftaLib/Property", nullptr,
                             handle, &detail),
            OBR_ERR_NOT_FOUND);
  // The handle is still usable after the failed create, so the same one takes the object.
  ASSERT_EQ(OBR_CreateObject(project_, nullptr, "Mini/Thing", nullptr, handle,
                             &detail),
            OBR_OK);
  // The function takes the address of the handle so that it can also set the caller's pointer to
  // null.
  EXPECT_EQ(OBR_FreeObjectHandle(&handle), OBR_OK);
  EXPECT_EQ(handle, nullptr);
}

}  // namespace
