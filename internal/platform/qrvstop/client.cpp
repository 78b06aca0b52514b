// The registration task and the calls the entry makes on the client.
//
// Lock order: sendMu before mu. The task and Close take only mu, and only
// for the short updates of stream, conn and releasing; network calls run
// outside mu.
#include <thread>

#include <grpc/support/log.h>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/platform/qrvstop/qrvstop.h"

namespace qrvstop {
namespace {

using namespace std::chrono_literals;

// The registration timeout bounds retries only until a stream breaks after its request went out;
// from then on, retries have no deadline.
constexpr base::Duration kRegistrationTimeout = 180s;
constexpr base::Duration kDialTimeout = 5s;
constexpr base::Duration kFirstRetryDelay = 1s;
// The delay starts at 1s and doubles while below 30s: 1s, 2s, 4s, 8s, 16s, 32s, then it stays at
// 32s.
constexpr base::Duration kDelayGrowthLimit = 30s;

// gRPC's own messages (a refused certificate, a lost connection) go
// through the process logger, so every line on standard error has its form.
void routeGRPCLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    gpr_set_log_function([](gpr_log_func_args* a) { base::logf("[inhibit-stop] grpc: {}", a->message); });
  });
}

}  // namespace

const base::Error ErrNotConnected = base::sentinel("stop inhibitor is not connected");

// A zero or negative timeout, or an empty connect function, falls back to the default. The
// detached task holds its own shared_ptr, so the client stays alive until the task returns.
std::shared_ptr<Client> Client::New(const base::Context& ctx, Options opts) {
  routeGRPCLog();
  std::shared_ptr<Client> c(new Client());
  // Capacity one is enough because every path that sends an event returns right after, so the task
  // sends at most one; sendEvent ignores whether tryPush succeeded.
  c->events = std::make_shared<base::BoundedQueue<Event>>(1);
  base::Duration dial = opts.dialTimeout > base::Duration::zero() ? opts.dialTimeout : kDialTimeout;
  c->connect = opts.connect ? opts.connect : [dial](const base::Context& c) { return qrvstop::connect(c, dial); };
  c->registrationTimeout =
      opts.registrationTimeout > base::Duration::zero() ? opts.registrationTimeout : kRegistrationTimeout;
  auto [taskCtx, cancel] = base::Context::withCancel(ctx);
  c->stop = cancel;
  base::logLine("[inhibit-stop] client started");
  std::thread([c, taskCtx = taskCtx] { c->run(taskCtx); }).detach();
  return c;
}

void Client::sendEvent(EventType t) { (void)events->tryPush(Event{t}); }

// Only the current stream is dropped. If Release or Close already took stream and conn, this
// returns a null connection, so the caller does not close it again; the flag reports whether
// Release ran.
std::pair<std::shared_ptr<Conn>, bool> Client::dropStream(const std::shared_ptr<Stream>& s) {
  std::lock_guard<std::mutex> g(mu);
  if (stream != s) return {nullptr, releasing};
  stream.reset();
  return {std::move(conn), releasing};
}

// True means the wait finished and the task should try again; false means EventUnavailable was
// sent or ctx ended. grow is false after a handshake failure, so that failure does not double the
// delay.
bool Client::retryAfter(const base::Context& ctx, const std::string& target, const char* line,
                        const base::Error& err, bool registered, base::Clock::time_point deadline,
                        base::Duration& delay, bool grow) {
  if (inhibitUnsupported(err)) {
    base::logf("[inhibit-stop] unsupported target={} error={}", target, err);
    sendEvent(EventUnavailable);
    return false;
  }
  // Before registration, the wait is cut to the time left: with 1.5s left and a 4s delay it waits
  // 1.5s, and with none left it gives up.
  auto [wait, ok] = registrationRetryDelay(registered, deadline, delay);
  if (!ok) {
    base::logf("[inhibit-stop] initial registration timed out after={} target={}; using SIGTERM fallback",
               base::formatDuration(registrationTimeout), target);
    sendEvent(EventUnavailable);
    return false;
  }
  base::logf("[inhibit-stop] {} target={} retry_in={} error={}", line, target, base::formatDuration(wait), err);
  if (!waitContext(ctx, wait)) return false;
  if (grow && delay < kDelayGrowthLimit) delay *= 2;
  return true;
}

void Client::run(const base::Context& ctx) {
  // The queue is closed on every way out of run, so an Events reader sees the end even when no
  // event was sent.
  struct CloseEvents {
    std::shared_ptr<base::BoundedQueue<Event>> q;
    ~CloseEvents() { q->close(); }
  } closeEvents{events};

  const base::Clock::time_point deadline = base::Clock::now() + registrationTimeout;
  base::Duration delay = kFirstRetryDelay;
  bool registered = false;
  while (!ctx.done()) {
    Target t = dialTarget();
    base::logf("[inhibit-stop] registration attempt target={} transport={}", t.target, t.transport);
    base::Result<Dialed> dialed = connect(ctx);
    if (!dialed) {
      if (retryAfter(ctx, t.target, "registration failed", dialed.error(), registered, deadline, delay, true)) continue;
      return;
    }
    {
      // Published under mu so Report, Release and Close can reach the stream and connection while
      // this thread blocks below.
      std::lock_guard<std::mutex> g(mu);
      stream = dialed->stream;
      conn = dialed->conn;
    }
    // The empty StopProgress is the registration request.
    if (base::Error err = dialed->stream->send(StopProgress())) {
      auto [c, released] = dropStream(dialed->stream);
      if (c) c->close();
      if (released) return;
      if (retryAfter(ctx, t.target, "registration handshake failed", err, registered, deadline, delay, false)) {
        continue;
      }
      return;
    }
    base::logf("[inhibit-stop] registration request sent target={} waiting_for=PrepareStop", t.target);

    // Close and the end of the scope cancel a blocked receive.
    uint64_t id = ctx.onCancel([s = dialed->stream] { s->cancel(); });
    // The callback set just above lets Close end this blocking receive through the task context;
    // it is removed right after, so no later cancel reaches this stream.
    base::Error err = dialed->stream->receive();
    ctx.removeCallback(id);
    if (err) {
      auto [c, released] = dropStream(dialed->stream);
      if (c) c->close();
      if (released || ctx.done()) return;
      if (inhibitUnsupported(err)) {
        base::logf("[inhibit-stop] unsupported target={} error={}", t.target, err);
        sendEvent(EventUnavailable);
        return;
      }
      base::logf("[inhibit-stop] stream closed target={} retry_in={} error={}", t.target,
                 base::formatDuration(kFirstRetryDelay), err);
      // This stream was open and then broke, so the initial deadline is dropped; the retry waits
      // 1s, and a following failed dial waits 2s.
      registered = true;
      delay = 2 * kFirstRetryDelay;
      if (!waitContext(ctx, kFirstRetryDelay)) return;
      continue;
    }
    base::logLine("[inhibit-stop] PrepareStop received");
    sendEvent(EventPrepareStop);
    // The stream and the connection stay open for Report and Release.
    (void)ctx.wait();
    return;
  }
}

// sendMu keeps a report from running beside Release. The stream is copied under mu and sent
// outside it; before registration or after Release, the call returns ErrNotConnected with no log
// line.
base::Error Client::Report(uint32_t progress, const std::string& message, const base::Error& err) {
  std::lock_guard<std::mutex> sg(sendMu);
  std::shared_ptr<Stream> s;
  {
    std::lock_guard<std::mutex> g(mu);
    s = stream;
  }
  if (!s) return ErrNotConnected;
  StopProgress m;
  m.set_progress(progress);
  if (!message.empty()) m.set_message(message);
  if (err) m.set_error(err.text());
  if (base::Error e = s->send(m)) {
    base::logf("[inhibit-stop] progress send failed progress={} error={}", progress, e);
    return e;
  }
  base::logf("[inhibit-stop] progress sent progress={} message={}", progress, base::quote(message));
  return {};
}

// releasing tells the task not to retry when its receive then fails. The half-close runs before
// the connection closes, and Close then stops the task.
void Client::Release() {
  std::lock_guard<std::mutex> sg(sendMu);
  std::shared_ptr<Stream> s;
  std::shared_ptr<Conn> c;
  {
    std::lock_guard<std::mutex> g(mu);
    releasing = true;
    s = std::move(stream);
    c = std::move(conn);
  }
  if (s) s->closeSend();
  if (c) c->close();
  base::logLine("[inhibit-stop] stream released");
  Close();
}

void Client::Close() {
  // Later calls, including the one Release makes, do nothing; after Release there is no connection
  // left to close.
  std::call_once(stopOnce, [this] {
    stop();
    std::shared_ptr<Conn> c;
    {
      std::lock_guard<std::mutex> g(mu);
      c = std::move(conn);
      stream.reset();
    }
    if (c) c->close();
  });
}

std::pair<base::Duration, bool> registrationRetryDelay(bool registered, base::Clock::time_point deadline,
                                                       base::Duration delay, base::Clock::time_point now) {
  if (registered) return {delay, true};
  base::Duration left = deadline - now;
  if (left <= base::Duration::zero()) return {base::Duration::zero(), false};
  return {std::min(left, delay), true};
}

bool waitContext(const base::Context& ctx, base::Duration d) { return !base::sleep(ctx, d); }

}  // namespace qrvstop
