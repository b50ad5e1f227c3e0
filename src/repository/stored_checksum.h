// The checksum that a storage backend keeps beside each object it stores,
// so that a load notices items that changed after the save: bits flipped on
// the disk, a value cut short, an item row lost, added, renamed or taken
// from another object.
//
// It covers the object's items in their order, each its name and its bytes,
// framed so that no two item lists hash alike by moving a boundary (the
// lengths go in with the bytes): the 64-bit xxHash (base/xxhash64.h) of, per
// item, its name's length (u32, little-endian), the name, its value's
// length (u64, little-endian) and the value. The object's class and name
// are not covered: they are the store's key, which a load looks up, and
// the store above checks that a record is the one its name says.
//
// The stores keep the 64 bits as one signed 64-bit integer column (SQLite
// INTEGER, PostgreSQL BIGINT), the bits unchanged.
#ifndef SEFTA_REPOSITORY_STORED_CHECKSUM_H_
#define SEFTA_REPOSITORY_STORED_CHECKSUM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/xxhash64.h"
#include "repository/storage_backend.h"

namespace sefta::repo {

// Adds up the checksum of an object item by item, as a load hands the
// items over or a save has them.
class ItemsChecksum {
 public:
  void Add(std::string_view name, std::string_view bytes);
  // As the stores keep it.
  int64_t value() const;

 private:
  base::Xxh64 hash_;
};

int64_t ChecksumOfItems(const ItemBytes* items, size_t count);

// Why an object fails its check, for the failure text of a load: the
// stored checksum is missing (`stored` null), or `computed` differs from
// it. Empty when they agree.
std::string ChecksumFault(const int64_t* stored, int64_t computed);

}  // namespace sefta::repo

#endif  // SEFTA_REPOSITORY_STORED_CHECKSUM_H_
