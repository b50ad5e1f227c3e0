// Xxh64: the 64-bit xxHash of a byte sequence (XXH64, seed 0), fed in
// pieces of any size.
//
// The stores keep it beside each object to notice bytes that changed after
// the save. It is no defence against someone who changes the bytes on
// purpose (anyone can compute it); it catches damage: flipped bits, a value
// cut short, rows lost or mixed up. It reads several gigabytes a second in
// portable code, so hashing a record costs far less than reading it.
#ifndef SEFTA_BASE_XXHASH64_H_
#define SEFTA_BASE_XXHASH64_H_

#include <cstddef>
#include <cstdint>

namespace sefta::base {

class Xxh64 {
 public:
  Xxh64();

  // Adds `size` bytes at `data` (null only with size 0).
  void Update(const void* data, size_t size);
  // The hash of every byte added so far; adding may go on afterwards.
  uint64_t Digest() const;

  // The hash of one sequence.
  static uint64_t Of(const void* data, size_t size);

 private:
  static constexpr size_t kStripe = 32;

  uint64_t lanes_[4];
  uint64_t total_ = 0;
  // The bytes of a stripe not yet taken into the lanes.
  unsigned char pending_[kStripe];
  size_t pendingSize_ = 0;
};

}  // namespace sefta::base

#endif  // SEFTA_BASE_XXHASH64_H_
