// The threads that serve HTTP connections. A thread that is done with a
// connection waits a while for the next one instead of ending: starting a
// thread (its stack, its page tables, the scheduler's work) costs more than
// answering a small request, and a burst of new clients would queue behind
// those starts. Internal to internal/web.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"

namespace web {

// Lock order: the pool's lock is taken alone; no job runs and no thread is
// started or joined under it.
class ConnThreads {
 public:
  // At most keep threads are kept, waiting or busy; one that waited idleFor
  // with nothing to do ends.
  ConnThreads(size_t keep, base::Duration idleFor);
  // Stops, waiting for the busy threads. Not from a job.
  ~ConnThreads();
  ConnThreads(const ConnThreads&) = delete;
  ConnThreads& operator=(const ConnThreads&) = delete;

  // Runs job on a waiting thread, or on a new one when none waits. False,
  // with job not run, once stop began or when no thread could be started.
  bool run(std::function<void()> job);
  // Ends the waiting threads now and the busy ones as their jobs return,
  // and joins every one; ctx.err() when ctx ends first (the rest end by
  // themselves and are joined later). Not from a job.
  base::Error stop(const base::Context& ctx);
  // Threads not yet ended, waiting or busy.
  size_t size() const;
  // Of those, the ones waiting for a job.
  size_t waiting() const;

 private:
  struct Worker;
  using Workers = std::list<Worker>;
  struct Worker {
    std::thread thread;          // set before the worker's loop begins; guarded by State::mu
    bool started = false;        // thread is set; guarded by State::mu
    Workers::iterator self;      // its place in State::live, then State::ended
    std::condition_variable cv;  // a job came, or stop began
    std::function<void()> job;   // the next job; guarded by State::mu
  };
  // Shared with the threads, which may outlive the pool by a moment.
  struct State {
    size_t keep;
    base::Duration idleFor;
    mutable std::mutex mu;
    std::condition_variable endedCv;  // a worker ended
    bool stopping = false;            // guarded by mu
    Workers live;                     // guarded by mu
    Workers ended;                    // ended, not yet joined (at most one while none stops); guarded by mu
    std::vector<Worker*> waiting;     // of live, those waiting, the latest last; guarded by mu
  };

  static void loop(const std::shared_ptr<State>& s, Worker* w);
  // Joins the workers that ended.
  static void reap(Workers& ended);

  std::shared_ptr<State> state_;
};

}  // namespace web
