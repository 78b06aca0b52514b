// Cancellation scopes. A Context is a cheap handle (shared ownership) to a
// scope with an optional parent, an optional deadline and a cancel reason.
// Cancelling a scope cancels all its children; the first cancel wins and a
// child takes its parent's reason. A child's deadline is the earlier of its
// own and its parent's. Ended children unlink from their parent, so a
// long-lived root never accumulates them.
//
// Every blocking wait in the program takes a Context.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/errors.h"

namespace base {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// "context canceled" and "context deadline exceeded".
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

class Context;
// Cancels its scope with ErrCanceled (or with the given cause). Safe to call
// many times and from any thread; only the first call has an effect.
using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error cause)>;

class Context {
 public:
  // A scope that is never cancelled and has no deadline.
  static Context background();

  // A child that ends when cancel is called or the parent ends.
  static std::pair<Context, CancelFunc> withCancel(const Context& parent);
  // Like withCancel; the cancel function takes the reason that err() reports.
  static std::pair<Context, CancelCauseFunc> withCancelCause(const Context& parent);
  // A child that also ends at the deadline (ErrDeadlineExceeded).
  static std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> withTimeout(const Context& parent, Duration timeout);

  // True once the scope has ended.
  bool done() const;
  // Why it ended: ErrCanceled, ErrDeadlineExceeded or a cancel cause; empty while live.
  Error err() const;
  // The effective deadline, if any.
  std::optional<Clock::time_point> deadline() const;
  // Time left until the deadline (nullopt when there is none; may be <= 0).
  std::optional<Duration> remaining() const;

  // Runs fn once when the scope ends (at once, on this thread, when it has
  // already ended). fn runs on the cancelling thread without any scope lock
  // held. Returns an id for removeCallback; 0 when fn already ran.
  uint64_t onCancel(std::function<void()> fn) const;
  // Like onCancel, but when the scope has already ended fn is not run and 0
  // is returned (for callers that hold a lock fn would take).
  uint64_t onCancelIfLive(std::function<void()> fn) const;
  // Removes a callback; true when it was removed before it ran. When the
  // callback is running on another thread, waits for it to finish.
  bool removeCallback(uint64_t id) const;

  // Blocks until the scope ends; returns err().
  Error wait() const;
  // Blocks until the scope ends or d passes; returns err() (empty on time-out).
  Error waitFor(Duration d) const;

  // Waits on cv (with lock held by the caller) until pred() holds or the
  // scope ends. Returns true when pred() holds. The callback that wakes cv on
  // cancel takes cv's mutex, so no wake-up is lost.
  template <typename Pred>
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Pred pred) const {
    if (pred()) return true;
    std::mutex* m = lock.mutex();
    uint64_t id = onCancelIfLive([m, &cv] {
      std::lock_guard<std::mutex> g(*m);
      cv.notify_all();
    });
    while (!pred() && !done()) cv.wait(lock);
    lock.unlock();
    removeCallback(id);
    lock.lock();
    return pred();
  }

  // Like waitUntil, also ending after d. Returns true when pred() holds.
  template <typename Pred>
  bool waitUntilFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration d,
                    Pred pred) const {
    auto until = Clock::now() + d;
    if (pred()) return true;
    std::mutex* m = lock.mutex();
    uint64_t id = onCancelIfLive([m, &cv] {
      std::lock_guard<std::mutex> g(*m);
      cv.notify_all();
    });
    while (!pred() && !done() && Clock::now() < until) cv.wait_until(lock, until);
    lock.unlock();
    removeCallback(id);
    lock.lock();
    return pred();
  }

  // Callbacks still registered (children count too): lets tests see that
  // ended children unlink from a long-lived parent.
  size_t registeredCallbacks() const;

  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// Sleeps for d or until ctx ends; returns ctx.err() when it ended first.
Error sleep(const Context& ctx, Duration d);

}  // namespace base
