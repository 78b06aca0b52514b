// Locks: Impl::mu alone guards a connection; a writer holds the "writing"
// token (not a lock) while it puts a command on the wire. The reader thread
// takes only Impl::mu, and never while it waits for the socket, so it never
// waits on a caller. Event streams' own locks are taken with no other lock
// held.
#include "internal/vm/qmp.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <thread>

#include "internal/base/fd.h"
#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"

namespace vm {

// Errors built with withCause keep these sentinels as causes, so base::is finds them inside longer
// texts.
const base::Error ErrQMPClosed = base::sentinel("qmp connection closed");
const base::Error ErrQMPTimeout = base::sentinel("qmp command timed out");

namespace {

using base::Clock;

// Longest single sleep while waiting for a busy socket, so that a cancelled
// context is noticed soon.
constexpr auto kPollSlice = std::chrono::milliseconds(50);

// Turns a deadline into a poll timeout in milliseconds, capped at kPollSlice. The +1 keeps a
// fraction of a millisecond from rounding down to 0. Examples: 30.4ms left gives 30+1 = 31; 200ms
// left gives 50+1 = 51; a deadline already passed gives 0.
int pollMillis(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left <= std::chrono::milliseconds::zero()) return 0;
  return static_cast<int>(std::min(left, std::chrono::milliseconds(kPollSlice)).count()) + 1;
}

base::Error closedBecause(const std::string& why) {
  return base::withCause(fmt::format("{}: {}", ErrQMPClosed.text(), why), ErrQMPClosed);
}

// Connects a non-blocking Unix stream socket by the deadline.
base::Result<base::UniqueFd> dialUnix(const base::Context& ctx, const std::string& path, Clock::time_point deadline) {
  // The copy into sun_path below depends on these length checks.
  if (path.empty()) return base::fail(base::newError("connect: empty unix socket path"));
  if (path.size() > base::kMaxUnixSocketPath) {
    return base::fail(
        base::errorf("connect {}: unix socket path longer than {} bytes", path, base::kMaxUnixSocketPath));
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  for (;;) {
    if (ctx.done()) return base::fail(ctx.err());
    // Each attempt uses a new socket, because a socket whose connect failed cannot be used for
    // another attempt.
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return base::fail(base::sysError("socket", "", errno));
    int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    int e = rc == 0 ? 0 : errno;
    // With a non-blocking connect, the code waits for the socket to become writable and then reads
    // SO_ERROR for the real outcome. If no event comes before the deadline or the cancel, the
    // attempt counts as ETIMEDOUT.
    if (e == EINPROGRESS) {
      pollfd p{fd.get(), POLLOUT, 0};
      while (!ctx.done() && Clock::now() < deadline) {
        int n = ::poll(&p, 1, pollMillis(deadline));
        if (n > 0) break;
      }
      if (p.revents) {
        socklen_t len = sizeof(e);
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
      } else {
        e = ETIMEDOUT;
      }
    }
    if (e == 0) return fd;
    fd.reset();
    // An interrupted connect is retried at once with a new socket.
    if (e == EINTR) continue;
    // A full listen backlog: QEMU has not accepted yet.
    if (e == EAGAIN && Clock::now() < deadline) {
      // Pauses 10ms between attempts while the backlog is full, up to the deadline.
      if (base::Error err = base::sleep(ctx, std::chrono::milliseconds(10))) return base::fail(err);
      continue;
    }
    // A cancelled or expired ctx reports ctx's error rather than the socket's.
    if (ctx.done()) return base::fail(ctx.err());
    return base::fail(base::sysError("connect", path, e));
  }
}

// The text of an error reply: its desc, else the error object (cut short).
std::string errorReplyText(const base::json& err) {
  // Example: {"class":"GenericError","desc":"eject refused"} gives "eject refused". An empty or
  // missing desc falls back to an excerpt of the whole object.
  if (err.is_object()) {
    auto it = err.find("desc");
    if (it != err.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  return "qmp error: " + base::excerptJSON(err);
}

// String ids are used as they are, so a reply's id matches the "winvm-N" key of its command. Any
// other id becomes compact JSON.
std::string idText(const base::json& id) {
  if (id.is_string()) return id.get<std::string>();
  return base::marshalCompact(id);
}

// A missing or malformed timestamp leaves a zero Time. Microseconds outside 0..999999 are ignored.
// For example, 250 becomes 250000 nanoseconds.
base::Time eventTime(const base::json& msg) {
  base::Time t;
  auto it = msg.find("timestamp");
  if (it == msg.end() || !it->is_object()) return t;
  auto sec = base::readInt(*it, "seconds");
  auto usec = base::readInt(*it, "microseconds");
  if (sec && *sec) t.unixSeconds = **sec;
  if (usec && *usec && **usec >= 0 && **usec < 1000000) t.nanos = static_cast<int32_t>(**usec * 1000);
  return t;
}

}  // namespace

// Shared between the QMPMonitor and the reader thread, which holds its own shared_ptr, so the
// state outlives the monitor for as long as the reader runs.
struct QMPMonitor::Impl {
  // One command's slot, filled either by the reader with the reply or by markClosed with the close
  // reason. done is set under mu before cv is notified.
  struct Pending {
    bool done = false;
    std::optional<base::Result<std::string>> result;
  };

  base::UniqueFd fd;  // open until the last holder lets go; shutdown() ends its use
  std::string path;  // the socket, for error texts

  mutable std::mutex mu;  // guards everything below
  std::condition_variable cv;       // a reply came or the connection closed
  bool writing = false;             // one command goes on the wire at a time
  std::condition_variable writeCv;  // writing was cleared or the connection closed
  uint64_t nextID = 0;
  std::map<std::string, std::shared_ptr<Pending>> pending;  // by id
  // Weak references: a stream its subscriber has dropped, or one that has stopped, is pruned at
  // the next delivery.
  std::vector<std::weak_ptr<QMPEventStream>> streams;
  bool greeted = false;
  base::json greeting;
  bool closed = false;
  base::Error closeReason;

  std::atomic<bool> shutDown{false};
  std::mutex joinMu;  // serialises joining the reader
  std::thread reader;

  void shutdownSocket() {
    // The exchange shuts the socket down only once, whichever of disconnect, a failed write or the
    // reader gets there first.
    if (!shutDown.exchange(true)) ::shutdown(fd.get(), SHUT_RDWR);
  }

  // Ends the connection once: every waiting command fails with reason, every
  // event stream stops.
  void markClosed(base::Error reason) {
    std::vector<std::shared_ptr<QMPEventStream>> toStop;
    {
      std::lock_guard<std::mutex> g(mu);
      // Only the first reason is kept; later calls do nothing.
      if (closed) return;
      closed = true;
      closeReason = reason;
      for (auto& [id, p] : pending) {
        p->done = true;
        p->result = base::fail(reason);
      }
      pending.clear();
      for (auto& w : streams) {
        if (auto s = w.lock()) toStop.push_back(std::move(s));
      }
      streams.clear();
      cv.notify_all();
      writeCv.notify_all();
    }
    // Streams are stopped after mu is released, so a stream's own lock is never taken while mu is
    // held.
    for (auto& s : toStop) s->stop();
  }

  void closeWith(base::Error reason) {
    shutdownSocket();
    markClosed(std::move(reason));
  }

  void handleLine(std::string_view line) {
    std::string text = base::trimSpace(line);
    // Blank lines are skipped. A line that is not a JSON object is logged, cut to 200 characters,
    // and ignored; the connection stays open.
    if (text.empty()) return;
    auto parsed = base::parseJSON(text);
    if (!parsed || !parsed->is_object()) {
      base::logf("[vm] qmp ignored a message that is not a JSON object: {}", base::quote(text.substr(0, 200)));
      return;
    }
    base::json& msg = *parsed;
    // Only the first greeting is stored; connect is waiting for it on cv.
    if (msg.contains("QMP")) {
      std::lock_guard<std::mutex> g(mu);
      if (!greeted) {
        greeted = true;
        greeting = std::move(msg);
        cv.notify_all();
      }
      return;
    }
    if (auto ev = msg.find("event"); ev != msg.end()) {
      QMPEvent event;
      event.event = ev->is_string() ? ev->get<std::string>() : base::marshalCompact(*ev);
      if (auto d = msg.find("data"); d != msg.end()) event.data = *d;
      event.timestamp = eventTime(msg);
      deliverEvent(event);
      return;
    }
    bool isReturn = msg.contains("return");
    bool isError = msg.contains("error");
    // A message with no event, return or error is ignored.
    if (!isReturn && !isError) return;
    auto idIt = msg.find("id");
    std::string id = idIt == msg.end() ? "" : idText(*idIt);
    std::lock_guard<std::mutex> g(mu);
    // A reply with no id matches no command.
    auto it = idIt == msg.end() ? pending.end() : pending.find(id);
    if (it == pending.end()) {
      // Its command gave up already (or it was never ours): handing it to
      // anyone else would answer the wrong command.
      base::logf("[vm] qmp dropped a reply with no waiting command id={}", base::quote(id));
      return;
    }
    auto p = it->second;
    pending.erase(it);
    p->done = true;
    if (isError) {
      p->result = base::fail(base::newError(errorReplyText(msg["error"])));
    } else {
      // On success the whole reply line is kept. execute parses it again to take "return"; run
      // hands it back as it is.
      p->result = std::move(text);
    }
    cv.notify_all();
  }

  // Targets are gathered under mu and offered events outside it. When offer fails because a queue
  // is full, firstDrop lets each stream log only its first drop.
  void deliverEvent(const QMPEvent& event) {
    std::vector<std::shared_ptr<QMPEventStream>> targets;
    {
      std::lock_guard<std::mutex> g(mu);
      std::erase_if(streams, [&](const std::weak_ptr<QMPEventStream>& w) {
        auto s = w.lock();
        if (!s || s->stopped()) return true;
        targets.push_back(std::move(s));
        return false;
      });
    }
    for (auto& s : targets) {
      if (!s->offer(event) && !s->stopped() && s->firstDrop()) {
        base::logf("[vm] qmp events dropped from {}: subscriber queue full", event.event);
      }
    }
  }

  // Blocks in poll with no lock held, so it never waits on a caller. Its own shared_ptr keeps the
  // state alive until it returns.
  static void readLoop(std::shared_ptr<Impl> self) {
    std::string buf;
    char chunk[64 * 1024];
    base::Error reason;
    for (;;) {
      pollfd p{self->fd.get(), POLLIN, 0};
      int n = ::poll(&p, 1, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        reason = closedBecause(base::sysError("poll", self->path, errno).text());
        break;
      }
      // MSG_DONTWAIT: if poll woke without data, recv gives EAGAIN and the loop polls again
      // instead of blocking.
      ssize_t got = ::recv(self->fd.get(), chunk, sizeof(chunk), MSG_DONTWAIT);
      if (got == 0) {
        reason = ErrQMPClosed;
        break;
      }
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        // Once the socket has been shut down here, a read error is a plain ErrQMPClosed rather
        // than a system error.
        reason = self->shutDown ? ErrQMPClosed : closedBecause(base::sysError("read", self->path, errno).text());
        break;
      }
      // Only the new bytes are searched for a newline, and start marks the first byte not yet
      // handled. Example: buf "ab" plus chunk "c\nd" gives scanFrom 2 and nl 3, so the line "abc"
      // is handled, start becomes 4, and "d" is left over.
      size_t scanFrom = buf.size();
      buf.append(chunk, static_cast<size_t>(got));
      size_t start = 0;
      bool tooLong = false;
      for (;;) {
        size_t nl = buf.find('\n', scanFrom);
        if (nl == std::string::npos) break;
        // A complete line longer than kQMPMaxLineBytes, or a leftover without a newline that
        // exceeds it, ends the connection.
        if (nl - start > kQMPMaxLineBytes) {
          tooLong = true;
          break;
        }
        self->handleLine(std::string_view(buf).substr(start, nl - start));
        start = scanFrom = nl + 1;
      }
      if (!tooLong) {
        // Handled lines are dropped; a partial last line stays for the next read.
        buf.erase(0, start);
        tooLong = buf.size() > kQMPMaxLineBytes;
      }
      if (tooLong) {
        reason = closedBecause(fmt::format("message longer than {} bytes", kQMPMaxLineBytes));
        base::logf("[vm] qmp closing the connection: a message is longer than {} bytes", kQMPMaxLineBytes);
        break;
      }
    }
    // Whatever ended the loop closes the connection: every pending command fails with reason and
    // every event stream stops.
    self->closeWith(reason);
  }

  // Writes data whole by the deadline. A write cut off midway leaves the
  // stream unusable, so the connection is closed then.
  base::Error writeAll(const base::Context& ctx, std::string_view data, Clock::time_point deadline,
                       const base::Error& timeoutErr) {
    {
      std::unique_lock<std::mutex> lk(mu);
      // The wait lets go of mu on its way out, so another writer may take
      // the token first: look again until the deadline.
      while (writing && !closed) {
        if (ctx.done()) return ctx.err();
        if (Clock::now() >= deadline) return timeoutErr;
        ctx.waitUntilFor(lk, writeCv, deadline - Clock::now(), [&] { return !writing || closed; });
      }
      if (closed) return closeReason;
      writing = true;
    }
    // Release clears the token and wakes one waiting writer on every return path after the token
    // was taken.
    struct Release {
      Impl* self;
      ~Release() {
        std::lock_guard<std::mutex> g(self->mu);
        self->writing = false;
        self->writeCv.notify_one();
      }
    } release{this};
    size_t off = 0;
    while (off < data.size()) {
      {
        std::lock_guard<std::mutex> g(mu);
        // The check runs on every round, so a connection closed by the reader stops the write.
        if (closed) return closeReason;
      }
      ssize_t n = ::send(fd.get(), data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      // A send that returns 0 is handled like EAGAIN.
      int e = n < 0 ? errno : EAGAIN;
      if (e == EINTR) continue;
      if (e != EAGAIN) {
        base::Error err = closedBecause(base::sysError("write", path, e).text());
        closeWith(err);
        std::lock_guard<std::mutex> g(mu);
        return closeReason;
      }
      base::Error stopped;
      if (ctx.done()) stopped = ctx.err();
      else if (Clock::now() >= deadline) stopped = timeoutErr;
      if (stopped) {
        // If nothing was sent yet, the connection stays usable. If part of the command was sent,
        // the connection is closed, because the peer would read half a command joined to the next
        // one.
        if (off > 0) closeWith(closedBecause("a command was cut off by its time limit"));
        return stopped;
      }
      pollfd p{fd.get(), POLLOUT, 0};
      ::poll(&p, 1, pollMillis(deadline));
    }
    return {};
  }

  // The id is registered under mu before writing, so a fast reply finds its slot. Ids count up
  // from "winvm-1", and any "id" already in cmd is overwritten.
  base::Result<std::string> call(const base::Context& ctx, base::json cmd, base::Duration limit) {
    std::string name = cmd["execute"].get<std::string>();
    auto deadline = Clock::now() + limit;
    base::Error timeoutErr =
        base::withCause(fmt::format("qmp {} timed out after {}", name, base::formatDuration(limit)), ErrQMPTimeout);
    auto p = std::make_shared<Pending>();
    std::string id;
    {
      std::lock_guard<std::mutex> g(mu);
      if (closed) return base::fail(closeReason);
      id = fmt::format("winvm-{}", ++nextID);
      pending[id] = p;
    }
    cmd["id"] = id;
    std::string wire = base::marshalCompact(cmd) + "\n";
    base::Error werr = writeAll(ctx, wire, deadline, timeoutErr);
    std::unique_lock<std::mutex> lk(mu);
    // A failed write removes the slot; no reply can be meant for a command that was never fully
    // sent.
    if (werr) {
      pending.erase(id);
      return base::fail(werr);
    }
    ctx.waitUntilFor(lk, cv, deadline - Clock::now(), [&] { return p->done; });
    if (p->done) return std::move(*p->result);
    // The slot is removed, so a reply that comes later is logged and dropped by handleLine.
    pending.erase(id);  // a late reply is dropped by the reader
    if (ctx.done()) return base::fail(ctx.err());
    return base::fail(timeoutErr);
  }
};

base::Error probeUnixSocket(const base::Context& ctx, const std::string& path, base::Duration timeout) {
  auto fd = dialUnix(ctx, path, Clock::now() + timeout);
  if (!fd) return fd.error();
  return {};
}

base::Result<std::shared_ptr<QMPMonitor>> QMPMonitor::connect(const base::Context& ctx,
                                                               const std::string& socketPath,
                                                               base::Duration timeout) {
  auto deadline = Clock::now() + timeout;
  auto fd = dialUnix(ctx, socketPath, deadline);
  if (!fd) return base::fail(fd.error());
  auto impl = std::make_shared<Impl>();
  impl->fd = std::move(*fd);
  impl->path = socketPath;
  impl->reader = std::thread(&Impl::readLoop, impl);
  std::shared_ptr<QMPMonitor> mon(new QMPMonitor(impl));

  {
    std::unique_lock<std::mutex> lk(impl->mu);
    // Waits for the greeting, or for the reader to close the connection, until the deadline or ctx
    // ends.
    ctx.waitUntilFor(lk, impl->cv, deadline - Clock::now(), [&] { return impl->greeted || impl->closed; });
    if (!impl->greeted) {
      base::Error err = impl->closed ? base::wrap(impl->closeReason, "read qmp greeting")
                        : ctx.done()  ? ctx.err()
                                      : base::newError("timed out waiting for qmp greeting");
      // mu is unlocked first, because disconnect takes it again through markClosed.
      lk.unlock();
      mon->disconnect();
      return base::fail(err);
    }
  }
  // A deadline that has passed gives a zero limit rather than a negative one.
  auto left = std::max<base::Duration>(deadline - Clock::now(), base::Duration::zero());
  // QMP accepts other commands only after qmp_capabilities. A failure here returns no monitor.
  auto reply = mon->execute(ctx, "qmp_capabilities", nullptr, left);
  if (!reply) {
    mon->disconnect();
    return base::fail(reply.error());
  }
  return mon;
}

QMPMonitor::~QMPMonitor() { disconnect(); }

// The caller's JSON must be an object with a string "execute". The reply comes back as the raw
// line, error replies aside.
base::Result<std::string> QMPMonitor::run(const base::Context& ctx, std::string_view command, base::Duration limit) {
  auto parsed = base::parseJSON(command);
  if (!parsed) return base::fail(base::wrap(parsed.error(), "invalid qmp command"));
  if (!parsed->is_object() || !parsed->contains("execute") || !(*parsed)["execute"].is_string()) {
    return base::fail(base::newError("invalid qmp command: an object with \"execute\" is required"));
  }
  return impl_->call(ctx, std::move(*parsed), limit);
}

base::Result<base::json> QMPMonitor::execute(const base::Context& ctx, std::string_view name, const base::json& args,
                                             base::Duration limit) {
  base::json cmd = base::json::object();
  cmd["execute"] = std::string(name);
  if (!args.is_null()) cmd["arguments"] = args;
  auto reply = impl_->call(ctx, std::move(cmd), limit);
  if (!reply) return base::fail(reply.error());
  auto parsed = base::parseJSON(*reply);
  if (!parsed) return base::fail(base::wrap(parsed.error(), "decode qmp reply"));
  return std::move((*parsed)["return"]);
}

base::Result<std::shared_ptr<QMPEventStream>> QMPMonitor::subscribe() {
  // Subscribing to a closed connection fails with its close reason.
  auto s = std::make_shared<QMPEventStream>(kQMPEventQueueSize);
  std::lock_guard<std::mutex> g(impl_->mu);
  if (impl_->closed) return base::fail(impl_->closeReason);
  impl_->streams.push_back(s);
  return s;
}

base::json QMPMonitor::greeting() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->greeting;
}

// Shutting down the socket wakes the reader's poll, so the join below ends. From the reader's own
// thread the thread is detached, since a thread cannot join itself. markClosed keeps any reason
// the reader already recorded.
void QMPMonitor::disconnect() {
  impl_->shutdownSocket();
  {
    std::lock_guard<std::mutex> g(impl_->joinMu);
    if (impl_->reader.joinable()) {
      if (impl_->reader.get_id() == std::this_thread::get_id()) {
        impl_->reader.detach();
      } else {
        impl_->reader.join();
      }
    }
  }
  impl_->markClosed(ErrQMPClosed);
}

bool QMPMonitor::closed() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->closed;
}

base::Error QMPMonitor::closeReason() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->closeReason;
}

// ---- Command and event layer.

namespace {

// Gives "" for a non-object, a missing key or a value that is not a string.
std::string stringField(const base::json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

bool boolField(const base::json& obj, std::string_view key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// Keeps only the error, dropping the "return" value.
base::Error dropReturn(const base::Result<base::json>& r) { return r ? base::Error() : r.error(); }

}  // namespace

// A closed monitor is refused with its own close reason.
base::Result<std::shared_ptr<QMPDomain>> QMPDomain::create(std::shared_ptr<QMPMonitor> mon) {
  if (!mon) return base::fail(base::newError("qmp connection is required"));
  if (mon->closed()) return base::fail(mon->closeReason());
  return std::make_shared<QMPDomain>(std::move(mon));
}

base::Result<QMPStatusInfo> QMPDomain::queryStatus(const base::Context& ctx, base::Duration limit) {
  auto r = mon_->execute(ctx, "query-status", nullptr, limit);
  if (!r) return base::fail(r.error());
  QMPStatusInfo info;
  info.status = stringField(*r, "status");
  info.running = boolField(*r, "running");
  // A status string is required; running is false when it is missing.
  if (info.status.empty()) return base::fail(base::newError("query-status: reply has no status"));
  return info;
}

base::Result<std::vector<QMPBlockDevice>> QMPDomain::queryBlock(const base::Context& ctx, base::Duration limit) {
  auto r = mon_->execute(ctx, "query-block", nullptr, limit);
  if (!r) return base::fail(r.error());
  if (!r->is_array()) return base::fail(base::newError("query-block: reply is not a list"));
  std::vector<QMPBlockDevice> out;
  for (const auto& d : *r) {
    QMPBlockDevice dev;
    dev.device = stringField(d, "device");
    dev.qdev = stringField(d, "qdev");
    dev.removable = boolField(d, "removable");
    // A non-object entry still yields a device with empty fields. inserted is set only when
    // "inserted" is an object.
    if (d.is_object()) {
      auto ins = d.find("inserted");
      if (ins != d.end() && ins->is_object()) {
        dev.inserted = true;
        dev.file = stringField(*ins, "file");
        auto img = ins->find("image");
        if (img != ins->end()) dev.imageFilename = stringField(*img, "filename");
      }
    }
    out.push_back(std::move(dev));
  }
  return out;
}

base::Error QMPDomain::eject(const base::Context& ctx, const std::string& device, bool force, base::Duration limit) {
  // Ejects by block device name; ejectDeviceID below addresses the device by its qdev id instead.
  return dropReturn(mon_->execute(ctx, "eject", base::json{{"device", device}, {"force", force}}, limit));
}

base::Error QMPDomain::ejectDeviceID(const base::Context& ctx, const std::string& id, bool force,
                                     base::Duration limit) {
  return dropReturn(mon_->execute(ctx, "eject", base::json{{"id", id}, {"force", force}}, limit));
}

base::Error QMPDomain::systemPowerdown(const base::Context& ctx, base::Duration limit) {
  return dropReturn(mon_->execute(ctx, "system_powerdown", nullptr, limit));
}

base::Error QMPDomain::stop(const base::Context& ctx, base::Duration limit) {
  return dropReturn(mon_->execute(ctx, "stop", nullptr, limit));
}

base::Error QMPDomain::quit(const base::Context& ctx, base::Duration limit) {
  return dropReturn(mon_->execute(ctx, "quit", nullptr, limit));
}

base::Result<std::string> QMPDomain::run(const base::Context& ctx, std::string_view command, base::Duration limit) {
  return mon_->run(ctx, command, limit);
}

base::Result<std::shared_ptr<QMPEventStream>> QMPDomain::subscribeEvents() {
  auto s = mon_->subscribe();
  if (!s) return s;
  // The domain keeps its own list, so close() stops only the streams subscribed through it.
  // Expired entries are pruned on each subscribe.
  std::lock_guard<std::mutex> g(mu_);
  std::erase_if(streams_, [](const std::weak_ptr<QMPEventStream>& w) { return w.expired(); });
  streams_.push_back(*s);
  return s;
}

// Stops this domain's streams only; the monitor stays connected until disconnect is called on it.
void QMPDomain::close() {
  std::vector<std::weak_ptr<QMPEventStream>> streams;
  {
    std::lock_guard<std::mutex> g(mu_);
    streams.swap(streams_);
  }
  for (auto& w : streams) {
    if (auto s = w.lock()) s->stop();
  }
}

}  // namespace vm
