// Why a pool and not a thread per connection: a connection's thread blocks
// in its reads and in the handler, so the server needs a thread for each
// connection it serves at once, but not a new one each time. A thread done
// with a connection waits for the next; the latest to wait is handed the
// next connection (its stack is warm), so the ones waiting longest are those
// that end when a burst is over.
//
// Every thread is joined: one that ends joins the one that ended before it
// (which has nothing left to do but return), and stop joins the last. No
// join happens under the pool's lock, and no thread joins itself.
#include "internal/web/conn_threads.h"

#include <algorithm>
#include <system_error>

namespace web {

ConnThreads::ConnThreads(size_t keep, base::Duration idleFor) : state_(std::make_shared<State>()) {
  state_->keep = std::max<size_t>(keep, 1);
  state_->idleFor = idleFor;
}

ConnThreads::~ConnThreads() { (void)stop(base::Context::background()); }

bool ConnThreads::run(std::function<void()> job) {
  State& s = *state_;
  Worker* w = nullptr;
  {
    std::lock_guard<std::mutex> g(s.mu);
    if (s.stopping) return false;
    if (!s.waiting.empty()) {
      Worker* idle = s.waiting.back();
      s.waiting.pop_back();
      idle->job = std::move(job);
      idle->cv.notify_one();
      return true;
    }
    w = &s.live.emplace_back();
    w->self = std::prev(s.live.end());
    w->job = std::move(job);
  }
  std::thread t;
  try {
    t = std::thread([s = state_, w] { loop(s, w); });
  } catch (const std::system_error&) {
    std::function<void()> dropped;
    std::lock_guard<std::mutex> g(s.mu);
    dropped.swap(w->job);
    s.live.erase(w->self);
    s.endedCv.notify_all();
    return false;
  }
  std::lock_guard<std::mutex> g(s.mu);
  w->thread = std::move(t);
  w->started = true;
  w->cv.notify_one();
  return true;
}

void ConnThreads::loop(const std::shared_ptr<State>& s, Worker* w) {
  std::unique_lock<std::mutex> lk(s->mu);
  // Its thread handle is stored before anything may join it.
  w->cv.wait(lk, [&] { return w->started; });
  for (;;) {
    std::function<void()> job;
    job.swap(w->job);
    lk.unlock();
    job();
    // What the job holds goes before the thread waits for the next.
    job = nullptr;
    lk.lock();
    if (s->stopping || s->live.size() > s->keep) break;
    s->waiting.push_back(w);
    auto until = base::Clock::now() + s->idleFor;
    if (w->cv.wait_until(lk, until, [&] { return w->job || s->stopping; }) && w->job) continue;
    s->waiting.erase(std::find(s->waiting.begin(), s->waiting.end(), w));
    break;
  }
  Workers before;
  before.splice(before.end(), s->ended);
  s->ended.splice(s->ended.end(), s->live, w->self);
  s->endedCv.notify_all();
  lk.unlock();
  reap(before);
}

void ConnThreads::reap(Workers& ended) {
  for (auto& w : ended) {
    if (w.thread.joinable()) w.thread.join();
  }
  ended.clear();
}

base::Error ConnThreads::stop(const base::Context& ctx) {
  State& s = *state_;
  std::unique_lock<std::mutex> lk(s.mu);
  s.stopping = true;
  for (Worker* w : s.waiting) w->cv.notify_one();
  bool done = ctx.waitUntil(lk, s.endedCv, [&] { return s.live.empty(); });
  Workers ended;
  ended.splice(ended.end(), s.ended);
  lk.unlock();
  reap(ended);
  if (!done) return ctx.err();
  return {};
}

size_t ConnThreads::size() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->live.size();
}

size_t ConnThreads::waiting() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->waiting.size();
}

}  // namespace web
