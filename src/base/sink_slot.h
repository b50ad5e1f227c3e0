// SinkSlot: a host callback and its context, swapped safely while other
// threads deliver to it.
//
// A delivery copies the (callback, context) pair and runs with it counted as
// in flight; Set waits until no delivery to the old pair runs any more, so a
// host may free the old context as soon as Set returns. Waiting setters hold
// new deliveries back, so a steady stream of messages cannot starve a Set.
// A sink that calls back into the library from its own thread neither blocks
// (a nested delivery is not held back) nor deadlocks (a Set made from inside
// a delivery swaps at once without waiting for other threads).
#ifndef SEFTA_BASE_SINK_SLOT_H_
#define SEFTA_BASE_SINK_SLOT_H_

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace sefta::base {

// Deliveries in progress on this thread, over all slots.
inline thread_local int deliveryDepth = 0;

template <class Fn>
class SinkSlot {
 public:
  SinkSlot() = default;
  SinkSlot(const SinkSlot&) = delete;
  SinkSlot& operator=(const SinkSlot&) = delete;

  // A hint without locking: false means nothing would be delivered now.
  bool Installed() const { return installed_.load(std::memory_order_acquire); }

  // Installs `fn` with `context`; null `fn` removes the sink. Returns when no
  // delivery to the previous sink is still running on another thread.
  void Set(Fn fn, void* context) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (deliveryDepth == 0) {
      ++writersWaiting_;
      changed_.wait(lock, [this] { return readers_ == 0; });
      --writersWaiting_;
    }
    fn_ = fn;
    context_ = fn != nullptr ? context : nullptr;
    installed_.store(fn != nullptr, std::memory_order_release);
    changed_.notify_all();
  }

  // Calls deliver(fn, context) with the current sink; does nothing without
  // one.
  template <class Call>
  void Deliver(Call&& deliver) {
    if (!Installed()) return;
    Fn fn;
    void* context;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (deliveryDepth == 0) {
        changed_.wait(lock, [this] { return writersWaiting_ == 0; });
      }
      if (fn_ == nullptr) return;
      fn = fn_;
      context = context_;
      ++readers_;
    }
    // Ends the delivery also when a host's sink throws through us.
    struct InFlight {
      SinkSlot* slot;
      InFlight(SinkSlot* s) : slot(s) { ++deliveryDepth; }
      ~InFlight() {
        --deliveryDepth;
        std::lock_guard<std::mutex> lock(slot->mutex_);
        if (--slot->readers_ == 0 && slot->writersWaiting_ > 0) {
          slot->changed_.notify_all();
        }
      }
    } inFlight(this);
    deliver(fn, context);
  }

 private:
  std::atomic<bool> installed_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  Fn fn_ = nullptr;
  void* context_ = nullptr;
  int readers_ = 0;
  int writersWaiting_ = 0;
};

}  // namespace sefta::base

#endif  // SEFTA_BASE_SINK_SLOT_H_
