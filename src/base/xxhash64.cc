/*
 * Computes XXH64 with seed 0 over input that arrives in pieces. Update feeds whole 32-byte stripes
 * to four lanes and keeps the remainder, always under 32 bytes, in `pending_`, so the result does
 * not depend on how the input was split. Digest joins the lanes, the total length and the pending
 * bytes in local variables, which leaves the state ready for more input.
 */
#include "base/xxhash64.h"

#include <bit>
#include <cstring>

namespace sefta::base {

namespace {

// These values are part of the XXH64 definition: changing one changes the hashes, and those
// already stored would no longer match.
constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87u;
constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Fu;
constexpr uint64_t kPrime3 = 0x165667B19E3779F9u;
constexpr uint64_t kPrime4 = 0x85EBCA77C2B2AE63u;
constexpr uint64_t kPrime5 = 0x27D4EB2F165667C5u;

constexpr uint64_t RotateLeft(uint64_t value, int bits) {
  // `bits` must be 1 to 63, because a shift by 64 is undefined.
  return (value << bits) | (value >> (64 - bits));
}

// The input is read as little-endian words whatever the machine: one load
// each where the machine is little-endian.
uint64_t Read64(const unsigned char* p) {
  uint64_t value;
  // Copied rather than read through a cast pointer, since `p` may have any alignment.
  std::memcpy(&value, p, sizeof value);
  if constexpr (std::endian::native == std::endian::big) {
    uint64_t swapped = 0;
    for (int i = 0; i < 8; ++i) {
      swapped = (swapped << 8) | ((value >> (8 * i)) & 0xFF);
    }
    value = swapped;
  }
  return value;
}

uint64_t Read32(const unsigned char* p) {
  // Each byte is widened before its shift; as an int, a `p[3]` of 0x80 or more would be shifted
  // into the sign bit.
  return uint64_t{p[0]} | uint64_t{p[1]} << 8 | uint64_t{p[2]} << 16 |
         uint64_t{p[3]} << 24;
}

uint64_t Round(uint64_t lane, uint64_t input) {
  lane += input * kPrime2;
  return RotateLeft(lane, 31) * kPrime1;
}

uint64_t MergeLane(uint64_t hash, uint64_t lane) {
  hash ^= Round(0, lane);
  return hash * kPrime1 + kPrime4;
}

// Takes whole stripes of 32 bytes into the lanes; the count taken.
size_t TakeStripes(uint64_t* lanes, const unsigned char* data, size_t size) {
  size_t taken = 0;
  // `taken` never exceeds `size`, so the subtraction cannot wrap. For 70 bytes it returns 64 and
  // leaves 6 to the caller.
  for (; size - taken >= 32; taken += 32) {
    const unsigned char* p = data + taken;
    lanes[0] = Round(lanes[0], Read64(p));
    lanes[1] = Round(lanes[1], Read64(p + 8));
    lanes[2] = Round(lanes[2], Read64(p + 16));
    lanes[3] = Round(lanes[3], Read64(p + 24));
  }
  return taken;
}

}  // namespace

Xxh64::Xxh64()
    : lanes_{kPrime1 + kPrime2, kPrime2, 0, 0 - kPrime1}, pending_{} {}

void Xxh64::Update(const void* data, size_t size) {
  // Also keeps a null `data` away from memcpy.
  if (size == 0) return;
  const auto* bytes = static_cast<const unsigned char*>(data);
  total_ += size;
  // With 20 bytes pending, 11 more make 31 and are only stored; 12 more complete a stripe and go
  // on below.
  if (pendingSize_ + size < kStripe) {
    std::memcpy(pending_ + pendingSize_, bytes, size);
    pendingSize_ += size;
    return;
  }
  if (pendingSize_ > 0) {
    // With 20 pending and 50 new bytes, 12 complete the first stripe; of the other 38, 32 go
    // straight to the lanes and 6 become pending.
    const size_t fill = kStripe - pendingSize_;
    std::memcpy(pending_ + pendingSize_, bytes, fill);
    TakeStripes(lanes_, pending_, kStripe);
    bytes += fill;
    size -= fill;
    pendingSize_ = 0;
  }
  const size_t taken = TakeStripes(lanes_, bytes, size);
  pendingSize_ = size - taken;
  if (pendingSize_ > 0) std::memcpy(pending_, bytes + taken, pendingSize_);
}

uint64_t Xxh64::Digest() const {
  uint64_t hash;
  // Below 32 bytes in total no stripe was taken and the lanes still hold their starting values, so
  // they are left out.
  if (total_ >= kStripe) {
    hash = RotateLeft(lanes_[0], 1) + RotateLeft(lanes_[1], 7) +
           RotateLeft(lanes_[2], 12) + RotateLeft(lanes_[3], 18);
    for (uint64_t lane : lanes_) hash = MergeLane(hash, lane);
  } else {
    hash = kPrime5;  // the seed, 0, plus the fifth prime
  }
  hash += total_;
  const unsigned char* p = pending_;
  size_t left = pendingSize_;
  // The tail goes by eights, then at most one four, then single bytes: 15 bytes are taken as 8, 4
  // and 3 times 1.
  for (; left >= 8; p += 8, left -= 8) {
    hash ^= Round(0, Read64(p));
    hash = RotateLeft(hash, 27) * kPrime1 + kPrime4;
  }
  if (left >= 4) {
    hash ^= Read32(p) * kPrime1;
    hash = RotateLeft(hash, 23) * kPrime2 + kPrime3;
    p += 4;
    left -= 4;
  }
  for (; left > 0; ++p, --left) {
    hash ^= *p * kPrime5;
    hash = RotateLeft(hash, 11) * kPrime1;
  }
  // Multiplication carries differences only towards higher bits; the right shifts bring them back
  // down, so the low bits depend on the high ones too.
  hash ^= hash >> 33;
  hash *= kPrime2;
  hash ^= hash >> 29;
  hash *= kPrime3;
  hash ^= hash >> 32;
  return hash;
}

uint64_t Xxh64::Of(const void* data, size_t size) {
  Xxh64 hash;
  hash.Update(data, size);
  return hash.Digest();
}

}  // namespace sefta::base
