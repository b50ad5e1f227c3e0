#include "collection/ptr_vector.h"

#include "os/memory.h"

namespace sefta::collection {

namespace {

// Slots examined before the last step by Shrink: a vector that has just
// emptied its last step keeps it while the slots just below are in use, so
// one element added and removed at a step boundary does not make it
// reallocate on every call.
constexpr uint32_t kShrinkLookBack = 10;

}  // namespace

void** PtrVector::Allocate(uint32_t slots) {
  size_t bytes = size_t{slots} * sizeof(void*);
  if (heap_ == nullptr) return static_cast<void**>(os::MemAlloc(bytes));
  if (*heap_ == nullptr) return nullptr;
  return static_cast<void**>(os::PrivateHeapAlloc(*heap_, bytes));
}

void** PtrVector::Reallocate(void** items, uint32_t slots) {
  if (items == nullptr) return Allocate(slots);
  size_t bytes = size_t{slots} * sizeof(void*);
  if (heap_ == nullptr) {
    return static_cast<void**>(os::MemRealloc(items, bytes));
  }
  if (*heap_ == nullptr) return nullptr;
  return static_cast<void**>(os::PrivateHeapReAlloc(*heap_, items, bytes));
}

void PtrVector::Release(void** items) {
  if (items == nullptr) return;
  if (heap_ == nullptr) {
    os::MemFree(items);
  } else if (*heap_ != nullptr) {
    os::PrivateHeapFree(*heap_, items);
  }
}

void PtrVector::Init(void* emptyValue, uint32_t step, os::HeapHandle* heap) {
  items_ = nullptr;
  capacity_ = 0;
  count_ = 0;
  step_ = step < kMinStep ? kMinStep : step;
  if (step_ > kMaxCapacity) step_ = kMaxCapacity;
  emptyValue_ = emptyValue;
  heap_ = heap;
  allocated_ = 0;
  items_ = Allocate(step_);
  if (items_ == nullptr) return;
  capacity_ = step_;
  allocated_ = step_;
  for (uint32_t i = 0; i < capacity_; ++i) items_[i] = emptyValue_;
}

void PtrVector::Destroy() {
  Release(items_);
  items_ = nullptr;
  capacity_ = 0;
  allocated_ = 0;
  count_ = 0;
}

void PtrVector::Reset() {
  if (items_ != nullptr && (capacity_ != step_ || allocated_ != step_)) {
    // Cutting the array down in place cannot lose it: if even that fails,
    // the larger block is kept and only its first step is used.
    void** cut = Reallocate(items_, step_);
    if (cut != nullptr) {
      items_ = cut;
      allocated_ = step_;
    }
    capacity_ = step_;
  }
  count_ = 0;
  for (uint32_t i = 0; i < capacity_; ++i) items_[i] = emptyValue_;
}

void* PtrVector::Next(uint32_t& slot) const {
  if (slot == kBeforeFirst) {
    slot = 0;
  } else if (slot < capacity_) {
    ++slot;
  } else {
    return emptyValue_;
  }
  for (; slot < capacity_; ++slot) {
    if (items_[slot] != emptyValue_) return items_[slot];
  }
  return emptyValue_;
}

bool PtrVector::FindFreeSlot(uint32_t& slot) {
  uint32_t start = slot == kBeforeFirst ? 0 : slot;
  // A full vector has no empty slot to find: grow at once, instead of
  // reading every slot twice on each step of a growing collection.
  if (count_ >= capacity_) {
    uint32_t firstNew = capacity_;
    if (!Resize(capacity_ + 1)) return false;
    slot = firstNew;
    return true;
  }
  for (uint32_t i = start; i < capacity_; ++i) {
    if (items_[i] == emptyValue_) {
      slot = i;
      return true;
    }
  }
  uint32_t end = start < capacity_ ? start : capacity_;
  for (uint32_t i = 0; i < end; ++i) {
    if (items_[i] == emptyValue_) {
      slot = i;
      return true;
    }
  }
  uint32_t firstNew = capacity_;
  if (!Resize(capacity_ + 1)) return false;
  slot = firstNew;
  return true;
}

bool PtrVector::SetAt(void* value, uint32_t slot) {
  if (value == emptyValue_) {
    RemoveAt(slot);
    return true;
  }
  if (slot >= capacity_) {
    if (slot >= kMaxCapacity || !Resize(slot + 1)) return false;
    ++count_;
  } else if (items_[slot] == emptyValue_) {
    ++count_;
  }
  items_[slot] = value;
  return true;
}

void PtrVector::RemoveAt(uint32_t slot) {
  if (slot >= capacity_) return;
  if (items_[slot] != emptyValue_) --count_;
  items_[slot] = emptyValue_;
  Shrink();
}

void PtrVector::Shrink() {
  if (capacity_ <= step_) return;
  uint32_t tail = step_ + kShrinkLookBack;
  uint32_t from = capacity_ > tail ? capacity_ - tail : 0;
  for (uint32_t i = from; i < capacity_; ++i) {
    if (items_[i] != emptyValue_) return;
  }
  // A cut that cannot be had keeps the larger array, which is harmless.
  Resize(capacity_ - step_);
}

bool PtrVector::Resize(uint32_t n) {
  if (n > capacity_) {
    uint64_t rounded = (uint64_t{n} / step_ + 1) * step_;
    if (rounded > kMaxCapacity) return false;
    n = static_cast<uint32_t>(rounded);
  } else if (n == capacity_) {
    return true;
  }

  if (n == 0) {  // realloc to zero bytes has no portable meaning
    Destroy();
    return true;
  }
  if (n > capacity_) {
    if (n > allocated_ && !Grow(n)) return false;
    for (uint32_t i = capacity_; i < n; ++i) items_[i] = emptyValue_;
    capacity_ = n;
    return true;
  }
  uint32_t dropped = 0;
  for (uint32_t i = n; i < capacity_; ++i) {
    if (items_[i] != emptyValue_) ++dropped;
  }
  void** resized = Reallocate(items_, n);
  if (resized == nullptr) return false;
  count_ -= dropped;
  items_ = resized;
  capacity_ = n;
  allocated_ = n;
  return true;
}

bool PtrVector::Grow(uint32_t slots) {
  if (slots > kReserveFrom) {
    uint64_t reserved = (uint64_t{slots} + slots / 4 + step_ - 1) / step_ * step_;
    if (reserved > kMaxCapacity) reserved = kMaxCapacity;
    if (reserved > slots) {
      void** grown = Reallocate(items_, static_cast<uint32_t>(reserved));
      if (grown != nullptr) {
        items_ = grown;
        allocated_ = static_cast<uint32_t>(reserved);
        return true;
      }
      // Without room for the reserve, the exact size may still be had.
    }
  }
  void** grown = Reallocate(items_, slots);
  if (grown == nullptr) return false;
  items_ = grown;
  allocated_ = slots;
  return true;
}

}  // namespace sefta::collection
