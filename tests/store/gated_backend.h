// A storage backend that wraps the real one of the connection text and can
// hold a save or a delete at a gate, so that a test can act while another
// thread's call is inside the backend. It also notes whether it was
// destroyed while one of its calls was still running: that is the use after
// free that a close must never cause.
#ifndef SEFTA_TESTS_STORE_GATED_BACKEND_H_
#define SEFTA_TESTS_STORE_GATED_BACKEND_H_

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "repository/backend_opener.h"
#include "repository/storage_backend.h"

// What the backends of one test share: the gate and what was seen.
class BackendGate {
 public:
  enum class Call { kNone, kSave, kDelete };

  // The next call of this kind waits at the gate until Open().
  void Arm(Call call) {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = call;
    reached_ = false;
    callEnded_ = false;
    open_ = false;
  }
  // Lets the held call go on, and every later one through.
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    armed_ = Call::kNone;
    changed_.notify_all();
  }
  // Waits until a call is held at the gate (true), or until the caller
  // says that its call ended without reaching it (false).
  bool WaitUntilReached() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return reached_ || callEnded_; });
    return reached_;
  }
  // Called by the thread of the armed call once that call has returned.
  void CallEnded() {
    std::lock_guard<std::mutex> lock(mutex_);
    callEnded_ = true;
    changed_.notify_all();
  }

  // Called by the backends.
  void Pass(Call call) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (armed_ != call || reached_) return;
    reached_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void DestroyedWith(int running) {
    if (running != 0) destroyedDuringCall_ = true;
  }
  bool destroyedDuringCall() const { return destroyedDuringCall_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Call armed_ = Call::kNone;
  bool reached_ = false;
  bool callEnded_ = false;
  bool open_ = false;
  std::atomic<bool> destroyedDuringCall_{false};
};

class GatedBackend : public sefta::repo::StorageBackend {
 public:
  GatedBackend(std::unique_ptr<StorageBackend> inner,
               std::shared_ptr<BackendGate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  ~GatedBackend() override { gate_->DestroyedWith(running_.load()); }

  ObrStatus Load(const std::string& classPath, const std::string& name,
                 sefta::repo::StoredObject* out, std::string* error) override {
    Running running(this);
    return inner_->Load(classPath, name, out, error);
  }
  ObrStatus Exists(const std::string& classPath, const std::string& name,
                   bool* exists, std::string* error) override {
    Running running(this);
    return inner_->Exists(classPath, name, exists, error);
  }
  ObrStatus Save(const sefta::repo::StoredObject& object,
                 std::string* error) override {
    Running running(this);
    gate_->Pass(BackendGate::Call::kSave);
    return inner_->Save(object, error);
  }
  ObrStatus Delete(const std::string& classPath, const std::string& name,
                   std::string* error) override {
    Running running(this);
    gate_->Pass(BackendGate::Call::kDelete);
    return inner_->Delete(classPath, name, error);
  }
  ObrStatus LoadItems(const std::string& classPath, const std::string& name,
                      const sefta::repo::ItemSink& sink,
                      std::string* error) override {
    Running running(this);
    return inner_->LoadItems(classPath, name, sink, error);
  }
  ObrStatus SaveItems(std::string_view classPath, std::string_view name,
                      const sefta::repo::ItemBytes* items, size_t count,
                      std::string* error) override {
    Running running(this);
    gate_->Pass(BackendGate::Call::kSave);
    return inner_->SaveItems(classPath, name, items, count, error);
  }
  ObrStatus SwitchToWrite(std::string* error) override {
    Running running(this);
    return inner_->SwitchToWrite(error);
  }
  ObrStatus ForEach(
      const std::string& classPath,
      const std::function<bool(const sefta::repo::StoredObject&)>& visit,
      std::string* error) override {
    Running running(this);
    return inner_->ForEach(classPath, visit, error);
  }
  ObrStatus Check(std::vector<std::string>* faults,
                  std::string* error) override {
    Running running(this);
    return inner_->Check(faults, error);
  }

 private:
  struct Running {
    explicit Running(GatedBackend* backend) : backend_(backend) {
      ++backend_->running_;
    }
    ~Running() { --backend_->running_; }
    GatedBackend* backend_;
  };

  std::unique_ptr<StorageBackend> inner_;
  std::shared_ptr<BackendGate> gate_;
  std::atomic<int> running_{0};
};

// Puts gated backends under every database opened while it lives.
class ScopedGatedBackends {
 public:
  ScopedGatedBackends() : gate_(std::make_shared<BackendGate>()) {
    std::shared_ptr<BackendGate> gate = gate_;
    sefta::repo::SetBackendOpenerForTesting(
        [gate](const std::string& connectInfo, uint32_t mode,
               std::unique_ptr<sefta::repo::StorageBackend>* out,
               std::string* error) {
          std::unique_ptr<sefta::repo::StorageBackend> inner;
          ObrStatus status =
              sefta::repo::OpenBackend(connectInfo, mode, &inner, error);
          if (status == OBR_OK) {
            *out = std::make_unique<GatedBackend>(std::move(inner), gate);
          }
          return status;
        });
  }
  ~ScopedGatedBackends() { sefta::repo::SetBackendOpenerForTesting(nullptr); }
  ScopedGatedBackends(const ScopedGatedBackends&) = delete;
  ScopedGatedBackends& operator=(const ScopedGatedBackends&) = delete;

  BackendGate& gate() { return *gate_; }

 private:
  std::shared_ptr<BackendGate> gate_;
};

#endif  // SEFTA_TESTS_STORE_GATED_BACKEND_H_
