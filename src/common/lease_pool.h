#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tovo_mg::common {

// Objects worth keeping between uses (connections, parsers with their
// buffers), lent out one at a time. A lease gives its object back when it
// ends; up to `max_idle` wait for the next borrower and the rest are
// dropped. Thread-safe; the pool must outlive its leases.
template <class T>
class LeasePool {
 public:
  using Factory = std::function<std::unique_ptr<T>()>;
  // `reset` runs on an object as it comes back, before it waits.
  LeasePool(size_t max_idle, Factory make, std::function<void(T&)> reset = nullptr)
      : max_idle_(max_idle), make_(std::move(make)), reset_(std::move(reset)) {}
  LeasePool(const LeasePool&) = delete;
  LeasePool& operator=(const LeasePool&) = delete;

  // One borrowed object; movable, owned by one borrower at a time.
  class Lease {
   public:
    Lease() = default;
    Lease(LeasePool* pool, std::unique_ptr<T> object)
        : pool_(pool), object_(std::move(object)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&& other) noexcept {
      GiveBack();
      pool_ = other.pool_;
      object_ = std::move(other.object_);
      return *this;
    }
    ~Lease() { GiveBack(); }

    T* operator->() const { return object_.get(); }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }

   private:
    void GiveBack() {
      if (pool_ != nullptr && object_ != nullptr) pool_->Return(std::move(object_));
    }
    LeasePool* pool_ = nullptr;
    std::unique_ptr<T> object_;
  };

  // An idle object, or a new one from the factory.
  Lease Acquire() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        std::unique_ptr<T> object = std::move(idle_.back());
        idle_.pop_back();
        return Lease(this, std::move(object));
      }
    }
    return Lease(this, make_());
  }

  size_t idle() const {
    std::lock_guard lock(mu_);
    return idle_.size();
  }
  // Drops every idle object now (an owner whose objects use something it is
  // about to free).
  void Clear() {
    std::vector<std::unique_ptr<T>> dropped;
    std::lock_guard lock(mu_);
    dropped.swap(idle_);
  }

 private:
  void Return(std::unique_ptr<T> object) {
    if (reset_) reset_(*object);
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < max_idle_) {
        idle_.push_back(std::move(object));
        return;
      }
    }
    // One too many is dropped here, outside the lock: closing a
    // connection may take a while.
  }

  const size_t max_idle_;
  const Factory make_;
  const std::function<void(T&)> reset_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<T>> idle_;  // guarded by mu_
};

}  // namespace tovo_mg::common
