// Locks and queues whose waits take a Context.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "internal/base/context.h"

namespace base {

// A lock held as a single token; a waiter may give up when its scope ends.
// Not re-entrant: locking it twice from one thread deadlocks (or, with
// LockContext, waits until the scope ends).
class contextMutex {
 public:
  void Lock();
  // Takes the lock, or gives up and returns ctx.err() once ctx ends. A scope
  // that has already ended fails at once even when the lock is free.
  Error LockContext(const Context& ctx);
  // Takes the lock only when it is free at once.
  bool TryLock();
  void Unlock();

  // The standard names, so that std::lock_guard, std::unique_lock and
  // std::scoped_lock can hold it.
  void lock() { Lock(); }
  bool try_lock() { return TryLock(); }
  void unlock() { Unlock(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

// A one-shot signal: fire() once, any number of waiters.
class Signal {
 public:
  // Fires the signal; later calls do nothing. Returns true for the first call.
  bool fire();
  bool fired() const;
  // Waits until fired (returns empty) or ctx ends (returns ctx.err()).
  Error wait(const Context& ctx) const;
  // Waits at most d; true when fired.
  bool waitFor(Duration d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

// A bounded FIFO. push never blocks: it fails when the queue is full or
// closed. After close, pop drains what is left and then returns nullopt.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // False when full or closed.
  bool tryPush(T v) {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    cv_.notify_one();
    return true;
  }

  // Waits for an item. nullopt when closed and drained, or when ctx ended.
  std::optional<T> pop(const Context& ctx) {
    std::unique_lock<std::mutex> lk(mu_);
    ctx.waitUntil(lk, cv_, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // Waits at most d for an item (nullopt on time-out, close or end of ctx).
  std::optional<T> popFor(const Context& ctx, Duration d) {
    std::unique_lock<std::mutex> lk(mu_);
    ctx.waitUntilFor(lk, cv_, d, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // Takes an item only when one is there.
  std::optional<T> tryPop() {
    std::lock_guard<std::mutex> g(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // Ends the queue: pushes fail, pops drain and then return nullopt.
  void close() {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard<std::mutex> g(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard<std::mutex> g(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace base
