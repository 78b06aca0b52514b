/*
 * Implements contextMutex as a held_ flag and Signal as a fired_ flag, each guarded by a
 * std::mutex with a condition variable. Waits that take a Context go through ctx.waitUntil, which
 * returns false when the scope ends first.
 */
#include "internal/base/sync.h"

namespace base {

void contextMutex::Lock() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return !held_; });
  held_ = true;
}

Error contextMutex::LockContext(const Context& ctx) {
  // Checked before taking mu_, so an ended scope fails even when the lock is free.
  if (Error e = ctx.err()) return e;
  std::unique_lock<std::mutex> lk(mu_);
  if (!ctx.waitUntil(lk, cv_, [&] { return !held_; })) return ctx.err();
  held_ = true;
  return {};
}

bool contextMutex::TryLock() {
  std::lock_guard<std::mutex> g(mu_);
  if (held_) return false;
  held_ = true;
  return true;
}

void contextMutex::Unlock() {
  std::lock_guard<std::mutex> g(mu_);
  held_ = false;
  // Every waiter re-checks: one wins, the rest wait again or give up.
  cv_.notify_all();
}

bool Signal::fire() {
  std::lock_guard<std::mutex> g(mu_);
  // Only the first call changes fired_ and wakes the waiters.
  if (fired_) return false;
  fired_ = true;
  cv_.notify_all();
  return true;
}

bool Signal::fired() const {
  std::lock_guard<std::mutex> g(mu_);
  return fired_;
}

Error Signal::wait(const Context& ctx) const {
  std::unique_lock<std::mutex> lk(mu_);
  if (ctx.waitUntil(lk, cv_, [&] { return fired_; })) return {};
  return ctx.err();
}

bool Signal::waitFor(Duration d) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, d, [&] { return fired_; });
}

}  // namespace base
