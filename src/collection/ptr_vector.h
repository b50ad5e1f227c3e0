// PtrVector: the growable pointer array that holds a collection's elements.
//
// Slots never move: an element keeps its slot until it is removed, so slot
// numbers serve as keys in the lookup caches and as walk positions. The
// array grows and shrinks in whole steps and may live on a private heap.
//
// Invariants: every slot at or above `capacity` reads as empty; `count` is
// the number of slots in [0, capacity) that differ from `emptyValue`;
// capacity is a whole multiple of `step` after Init and after every growth.
//
// Out of memory: a growth that cannot get memory leaves the vector as it
// was (same array, capacity and count) and reports false; nothing is stored
// out of bounds.
//
// Memory: the capacity grows one step at a time, but past kReserveFrom
// slots the array is allocated a quarter larger than the capacity asks, so
// that a vector of a million slots grown step by step is reallocated a few
// dozen times, not thirty thousand. Cuts give memory back at once.
#ifndef SEFTA_COLLECTION_PTR_VECTOR_H_
#define SEFTA_COLLECTION_PTR_VECTOR_H_

#include <cstdint>

#include "os/private_heap.h"

namespace sefta::collection {

class PtrVector {
 public:
  static constexpr uint32_t kBeforeFirst = 0xFFFFFFFF;
  static constexpr uint32_t kMinStep = 10;
  // Most slots a vector holds (512 MiB of slots on a 64-bit system); a
  // growth beyond it is refused like a growth without memory, so a wild slot
  // number cannot ask for a huge array.
  static constexpr uint32_t kMaxCapacity = 1u << 26;
  // Arrays of up to this many slots are allocated exactly.
  static constexpr uint32_t kReserveFrom = 1024;

  // Sets up an empty vector of one step of slots (a step below 10 becomes
  // 10). `heap`: null for the C runtime heap; otherwise the address of a
  // variable holding a private heap handle (a null handle gives no memory).
  // When the array cannot be had the vector has capacity 0.
  void Init(void* emptyValue, uint32_t step, os::HeapHandle* heap);
  // Releases the slot array.
  void Destroy();
  // Back to one step of empty slots, count 0.
  void Reset();
  // The pointer in `slot`, or the empty value for slot >= capacity.
  void* GetAt(uint32_t slot) const {
    return slot < capacity_ ? items_[slot] : emptyValue_;
  }
  // The next occupied slot after `slot` (kBeforeFirst: from slot 0); slot is
  // left at it. When none remains, returns the empty value with slot equal
  // to capacity.
  void* Next(uint32_t& slot) const;
  // Finds an empty slot at or after `slot`, else from 0, else grows by one
  // step and gives the first new slot. false only when the growth cannot get
  // memory (slot is then unchanged).
  bool FindFreeSlot(uint32_t& slot);
  // Stores `value` in `slot` (growing as needed); the empty value removes.
  // false when the growth cannot get memory: nothing is stored.
  bool SetAt(void* value, uint32_t slot);
  // Empties `slot` and shrinks (Shrink) when the tail is empty; ignored
  // beyond the capacity.
  void RemoveAt(uint32_t slot);
  // Gives back one step when the last step and the 10 slots before it are
  // empty.
  void Shrink();
  // n > capacity: grows to the smallest multiple of step above n; otherwise
  // cuts to exactly n slots, dropping (not releasing) the pointers in the cut
  // slots from the count. false when memory cannot be had or the growth
  // would pass kMaxCapacity (unchanged).
  bool Resize(uint32_t n);

  uint32_t capacity() const { return capacity_; }
  uint32_t step() const { return step_; }
  uint32_t count() const { return count_; }
  void* emptyValue() const { return emptyValue_; }

 private:
  void** Allocate(uint32_t slots);
  void** Reallocate(void** items, uint32_t slots);
  void Release(void** items);
  // Makes room for `slots` slots (slots > allocated_), with the reserve
  // above kReserveFrom; false, nothing changed, without memory.
  bool Grow(uint32_t slots);

  void** items_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t step_ = kMinStep;
  uint32_t count_ = 0;
  void* emptyValue_ = nullptr;
  os::HeapHandle* heap_ = nullptr;
  // Slots the array has room for; at least capacity_.
  uint32_t allocated_ = 0;
};

}  // namespace sefta::collection

#endif  // SEFTA_COLLECTION_PTR_VECTOR_H_
