// Damage on the disk: a store file with one byte changed, at offsets spread
// over the whole file, never hands out other data than was saved. Each
// record loads as saved or is refused; an open or a listing may fail,
// which is no harm. Before records carried checksums, one such file in
// fourteen loaded with wrong values and status 0.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sefta/sefta.h"
#include "store/store_fixture.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

int CountListed(void* context, const SeftaRecordEntry* record) {
  if (record->fault == nullptr) ++*static_cast<int*>(context);
  return 0;
}

class FlippedBytesTest : public StoreTest {};

TEST_F(FlippedBytesTest, NoFlippedByteOfAStoreFileLoadsAsOtherData) {
  // Records of every kind, of collections whose values, ids and names are
  // what a flipped byte would turn into others.
  std::map<std::pair<RecordKind, int64_t>, std::string> saved;
  {
    DbHandle db = Open();
    ASSERT_NE(db, nullptr);
    int seed = 1;
    for (RecordKind kind :
         {SEFTA_KIND_GROUP, SEFTA_KIND_USER, SEFTA_KIND_SLP_GROUP}) {
      for (int64_t id : {int64_t{1}, int64_t{200}}) {
        ImpHandle collection = MakeCollection(seed++);
        saved[{kind, id}] = SerializedBytes(collection);
        ASSERT_EQ(SeftaSaveImpById(db, collection, kind, id), SEFTA_OK);
        SeftaImpDeleteImpHandle(collection);
      }
    }
    ASSERT_EQ(SeftaCloseDb(db, 0), SEFTA_OK);
    opened_.clear();
  }
  const std::string path = PathOf();
  const std::string pristine = ReadAll(path);
  ASSERT_GT(pristine.size(), 4096u);

  // Every third byte, changed in one bit or in all; about 2,000 files.
  size_t refusedOpens = 0, refusedLoads = 0, sound = 0;
  for (size_t offset = 0; offset < pristine.size(); offset += 3) {
    std::string damaged = pristine;
    damaged[offset] = static_cast<char>(damaged[offset] ^
                                        (offset % 2 == 0 ? 0x01 : 0xFF));
    WriteAll(path, damaged);
    DbHandle db = nullptr;
    if (SeftaOpenDb(path.c_str(), 2, &db) != SEFTA_OK) {
      ++refusedOpens;
      continue;
    }
    int listed = 0;
    SeftaForEachRecordEx(db, CountListed, &listed);
    for (const auto& [key, bytes] : saved) {
      void* data = nullptr;
      uint32_t size = 0;
      if (SeftaLoadById(db, &data, &size, key.first, key.second) !=
          SEFTA_OK) {
        ++refusedLoads;
        continue;
      }
      ++sound;
      ASSERT_EQ(std::string(static_cast<char*>(data), size), bytes)
          << "byte " << offset << " changed: record " << int{key.first}
          << ":" << key.second << " loads as other data";
      SeftaFree(data, size);
    }
    ASSERT_EQ(SeftaCloseDb(db, 0), SEFTA_OK);
  }
  // Most bytes of the file are the records' own, so most changes are seen.
  EXPECT_GT(refusedOpens + refusedLoads, 0u);
  EXPECT_GT(sound, 0u) << "bytes outside the records change nothing";
}

}  // namespace
