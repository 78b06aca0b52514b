/*
 * Implements cancellation scopes. Each Context shares a State holding the reason, deadline and
 * pending callbacks. cancelState records the first reason, takes the callbacks out and runs them
 * without the lock, tracking the running one so removeFrom can wait for it. A child registers a
 * callback on its parent that forwards the parent's reason, and it unlinks that callback when it
 * is cancelled or destroyed. One detached thread fires deadlines from a min-heap that holds scopes
 * only by weak pointer.
 */
#include "internal/base/context.h"

#include <map>
#include <queue>
#include <thread>

namespace base {

const Error ErrCanceled = sentinel("context canceled");
const Error ErrDeadlineExceeded = sentinel("context deadline exceeded");

// Lock order: a scope's mu is never held while another scope's mu is taken,
// and never while callbacks run.
struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  // Set only on the background scope: it never records a reason and never stores callbacks.
  bool neverCancels = false;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;
  // The callback being run by the cancelling thread, and that thread.
  uint64_t runningId = 0;
  // Lets removeFrom tell a callback removing itself, or a sibling, from inside the cancel run;
  // that case must not wait, or the thread would block on itself.
  std::thread::id runningThread;
  bool callbacksDone = false;

  std::shared_ptr<State> parent;
  uint64_t parentCallbackId = 0;

  // A dropped child erases its forwarding callback from the parent, so a long-lived root does not
  // collect dead entries.
  ~State() {
    if (parent && parentCallbackId) removeFrom(*parent, parentCallbackId);
  }

  // Returns true only when the callback was erased before it ran. If another thread is running it,
  // this waits until it finishes; if it already ran, or runs on this thread, this returns false at
  // once.
  static bool removeFrom(State& s, uint64_t id) {
    std::unique_lock<std::mutex> lk(s.mu);
    if (s.callbacks.erase(id)) return true;
    if (s.runningId == id && s.runningThread != std::this_thread::get_id()) {
      s.cv.wait(lk, [&] { return s.runningId != id; });
    }
    return false;
  }
};

namespace {

using StatePtr = std::shared_ptr<Context::State>;

void cancelState(const StatePtr& s, Error reason) {
  std::map<uint64_t, std::function<void()>> callbacks;
  std::shared_ptr<Context::State> parent;
  uint64_t parentId = 0;
  {
    std::lock_guard<std::mutex> g(s->mu);
    // The first cancel wins; later calls and the background scope change nothing.
    if (s->err || s->neverCancels) return;
    s->err = std::move(reason);
    // Taking the callbacks out lets them run without the lock, and a later removeFrom will not
    // find them.
    callbacks.swap(s->callbacks);
    parent = s->parent;
    parentId = s->parentCallbackId;
    // Cleared so the destructor does not try to unlink a second time.
    s->parentCallbackId = 0;
    s->runningThread = std::this_thread::get_id();
    s->cv.notify_all();
  }
  // An ended child no longer needs its parent's notice.
  if (parent && parentId) Context::State::removeFrom(*parent, parentId);
  // std::map runs the callbacks in id order, that is, in the order they were registered.
  for (auto& [id, fn] : callbacks) {
    {
      std::lock_guard<std::mutex> g(s->mu);
      s->runningId = id;
    }
    fn();
    {
      std::lock_guard<std::mutex> g(s->mu);
      s->runningId = 0;
      s->cv.notify_all();
    }
  }
  std::lock_guard<std::mutex> g(s->mu);
  s->callbacksDone = true;
  s->cv.notify_all();
}

// One thread fires every deadline.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    // Deliberately leaked so the detached thread never touches a destroyed object during exit.
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: lives past main
    return *t;
  }

  void add(Clock::time_point when, const StatePtr& s) {
    std::lock_guard<std::mutex> g(mu_);
    heap_.push(Entry{when, s});
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    // Wakes run() so that a deadline earlier than the current top is waited for.
    cv_.notify_one();
  }

 private:
  struct Entry {
    Clock::time_point when;
    // A weak pointer, so a pending deadline does not keep a dropped scope alive; its entry is
    // simply popped and ignored when it comes due.
    std::weak_ptr<Context::State> state;
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  void run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (heap_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto when = heap_.top().when;
      if (Clock::now() < when) {
        // After waking, the loop re-checks the top, since an earlier entry may have been pushed
        // meanwhile.
        cv_.wait_until(lk, when);
        continue;
      }
      auto weak = heap_.top().state;
      heap_.pop();
      // Unlocked while cancelling, because callbacks may create scopes with deadlines that call
      // add().
      lk.unlock();
      if (auto s = weak.lock()) cancelState(s, ErrDeadlineExceeded);
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap_;
  bool started_ = false;
};

StatePtr newChild(const Context& parent, std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<Context::State>();
  const auto& p = parent.state();
  auto pd = parent.deadline();
  // The earlier deadline is kept. A parent due in 50ms with a child asking for 1h gives the child
  // the 50ms deadline.
  if (pd && (!deadline || *pd < *deadline)) deadline = pd;
  s->deadline = deadline;
  if (!p->neverCancels) {
    s->parent = p;
    std::weak_ptr<Context::State> weak = s;
    std::weak_ptr<Context::State> weakParent = p;
    // If the parent has already ended, onCancel runs this callback right away, which cancels s and
    // returns 0.
    uint64_t id = parent.onCancel([weak, weakParent] {
      auto child = weak.lock();
      auto par = weakParent.lock();
      if (child && par) {
        Error reason;
        {
          std::lock_guard<std::mutex> g(par->mu);
          reason = par->err;
        }
        cancelState(child, reason);
      }
    });
    std::lock_guard<std::mutex> g(s->mu);
    // The id is stored only while s is live; once s has been cancelled, the parent no longer needs
    // unlinking.
    if (!s->err) s->parentCallbackId = id;
  }
  // A deadline already past cancels the scope here without involving the timer.
  if (deadline && !s->err) {
    if (Clock::now() >= *deadline) {
      cancelState(s, ErrDeadlineExceeded);
    } else {
      DeadlineTimer::instance().add(*deadline, s);
    }
  }
  return s;
}

CancelFunc cancelFuncFor(const StatePtr& s) {
  std::weak_ptr<Context::State> weak = s;
  // Holds only a weak pointer, so keeping a cancel function does not keep the scope alive; calling
  // it after the scope is gone does nothing.
  return [weak] {
    if (auto st = weak.lock()) cancelState(st, ErrCanceled);
  };
}

}  // namespace

Context Context::background() {
  static const StatePtr bg = [] {
    auto s = std::make_shared<State>();
    s->neverCancels = true;
    return s;
  }();
  return Context(bg);
}

std::pair<Context, CancelFunc> Context::withCancel(const Context& parent) {
  auto s = newChild(parent, std::nullopt);
  return {Context(s), cancelFuncFor(s)};
}

std::pair<Context, CancelCauseFunc> Context::withCancelCause(const Context& parent) {
  auto s = newChild(parent, std::nullopt);
  std::weak_ptr<State> weak = s;
  return {Context(s), [weak](Error cause) {
            // A null cause falls back to ErrCanceled.
            if (auto st = weak.lock()) cancelState(st, cause ? cause : ErrCanceled);
          }};
}

std::pair<Context, CancelFunc> Context::withDeadline(const Context& parent, Clock::time_point deadline) {
  auto s = newChild(parent, deadline);
  return {Context(s), cancelFuncFor(s)};
}

std::pair<Context, CancelFunc> Context::withTimeout(const Context& parent, Duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

bool Context::done() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return static_cast<bool>(state_->err);
}

Error Context::err() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::deadline() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->deadline;
}

std::optional<Duration> Context::remaining() const {
  auto d = deadline();
  if (!d) return std::nullopt;
  // The result is negative once the deadline has passed.
  return std::chrono::duration_cast<Duration>(*d - Clock::now());
}

uint64_t Context::onCancel(std::function<void()> fn) const {
  {
    std::lock_guard<std::mutex> g(state_->mu);
    // On the background scope fn is dropped but a fresh non-zero id is still returned; removing it
    // later returns false.
    if (state_->neverCancels) return state_->nextId++;
    if (!state_->err) {
      uint64_t id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  // The scope has already ended, so fn runs at once on the caller's thread, outside the lock.
  fn();
  return 0;
}

uint64_t Context::onCancelIfLive(std::function<void()> fn) const {
  std::lock_guard<std::mutex> g(state_->mu);
  if (state_->neverCancels) return state_->nextId++;
  if (state_->err) return 0;
  uint64_t id = state_->nextId++;
  state_->callbacks.emplace(id, std::move(fn));
  return id;
}

bool Context::removeCallback(uint64_t id) const {
  if (id == 0) return false;
  return State::removeFrom(*state_, id);
}

size_t Context::registeredCallbacks() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->callbacks.size();
}

Error Context::wait() const {
  std::unique_lock<std::mutex> lk(state_->mu);
  // Woken by the notify_all in cancelState.
  state_->cv.wait(lk, [&] { return static_cast<bool>(state_->err); });
  return state_->err;
}

Error Context::waitFor(Duration d) const {
  std::unique_lock<std::mutex> lk(state_->mu);
  // Returns an empty error when d passes first.
  state_->cv.wait_for(lk, d, [&] { return static_cast<bool>(state_->err); });
  return state_->err;
}

Error sleep(const Context& ctx, Duration d) { return ctx.waitFor(d); }

}  // namespace base
