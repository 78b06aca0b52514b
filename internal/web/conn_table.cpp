// Why a slow client cannot lock others out: every wait of a connection's
// thread for its client (a request's first byte, the rest of it, room to
// send the answer) ends at its deadline, or at once when the thread making
// room at the cap shuts the socket down. A read side shut down ends a
// pending recv; both sides, a pending wait for room to send. Refusals and
// interim answers never wait for room to send at all.
//
// Upgraded connections belong to their new owners, which run them as
// asynchronous operations; the table only ever shuts a socket down (through
// its own duplicate of it), which makes every pending operation of the
// owner fail, so the owner tears the stream down through its strand as it
// does when a client disconnects. One thread looks at their send queues a
// few times per write limit; it costs the streams themselves nothing.
#include "internal/web/conn_table.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "internal/base/log.h"
#include "internal/base/text.h"

namespace web {

namespace {

// How long a room-making closes an upgraded connection with nothing of its
// queue taken before it counts as stalled: a client that reads is seen to
// take what was queued within that time.
constexpr auto kStalledAfter = std::chrono::seconds(2);
// How long a new upgrade waits for the connections closed to make room to
// be let go by their owners (they go at once; this bounds a stuck owner),
// or for the answer to an upgrade that would make room to go out.
constexpr auto kUpgradeRoomWait = std::chrono::seconds(5);
// How long a stream asked to close with a close frame has for its closing
// handshake before its socket is shut down (its own limit is 10 s); its
// client has kStalledAfter to take the frame.
constexpr auto kGentleCloseWait = std::chrono::seconds(15);
// The kernel counts a client's silence in its own clock ticks (10 ms at
// most), and each socket's count is read at a moment of its own: clients
// that last sent within this of each other count as silent for as long.
constexpr auto kSilenceGrain = std::chrono::milliseconds(20);

// How many live connections each peer address holds: at a cap the address
// holding most gives one up first.
using heldByPeer = std::unordered_map<std::string_view, size_t>;

// The address of "ip:port" or "[v6]:port".
std::string peerOf(const std::string& remoteAddr) {
  size_t colon = remoteAddr.rfind(':');
  return colon == std::string::npos ? remoteAddr : remoteAddr.substr(0, colon);
}

// The kernel's TCP_INFO as far as the bytes acknowledged; the C library's
// struct ends before them (and the kernel's own header clashes with it).
struct tcpInfoToAcked {
  tcp_info base;
  uint64_t pacingRate;
  uint64_t maxPacingRate;
  uint64_t bytesAcked;
};
static_assert(offsetof(tcpInfoToAcked, bytesAcked) == 120);

// What the kernel says of an upgraded socket's traffic.
struct tcpTraffic {
  uint64_t queued = 0;         // bytes sent and not yet acknowledged, or not yet sent
  uint64_t acked = 0;          // bytes the client acknowledged over the connection's life
  uint32_t sinceReceivedMs = 0;  // since the client last sent data
};

bool lookAtTraffic(int fd, tcpTraffic& out) {
  int queued = 0;
  if (ioctl(fd, SIOCOUTQ, &queued) != 0) return false;
  tcpInfoToAcked info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || len < sizeof info) return false;
  out.queued = static_cast<uint64_t>(std::max(queued, 0));
  out.acked = info.bytesAcked;
  out.sinceReceivedMs = info.base.tcpi_last_data_recv;
  return true;
}

}  // namespace

void Watch::begin(base::CancelFunc cancel) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!gone_) {
      cancel_ = std::move(cancel);
      return;
    }
  }
  cancel();
}

void Watch::end() {
  base::CancelFunc c;
  std::lock_guard<std::mutex> g(mu_);
  c.swap(cancel_);
}

void Watch::fire() {
  base::CancelFunc c;
  {
    std::lock_guard<std::mutex> g(mu_);
    gone_ = true;
    c.swap(cancel_);
  }
  if (c) c();
}

DisconnectPoller::DisconnectPoller() {
  epollFd_.reset(epoll_create1(EPOLL_CLOEXEC));
  wakeFd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!epollFd_ || !wakeFd_) throw std::system_error(errno, std::generic_category(), "disconnect poller");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, wakeFd_.get(), &ev) != 0) {
    throw std::system_error(errno, std::generic_category(), "disconnect poller");
  }
  thread_ = std::thread([this] { run(); });
}

DisconnectPoller::~DisconnectPoller() {
  uint64_t one = 1;
  (void)!::write(wakeFd_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

bool DisconnectPoller::add(uint64_t id, int fd, std::shared_ptr<Watch> w) {
  {
    std::lock_guard<std::mutex> g(mu_);
    watches_[id] = std::move(w);
  }
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLET;
  ev.data.u64 = id;
  if (epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, fd, &ev) == 0) return true;
  std::lock_guard<std::mutex> g(mu_);
  watches_.erase(id);
  return false;
}

void DisconnectPoller::remove(uint64_t id, int fd) {
  epoll_ctl(epollFd_.get(), EPOLL_CTL_DEL, fd, nullptr);
  std::lock_guard<std::mutex> g(mu_);
  watches_.erase(id);
}

void DisconnectPoller::run() {
  epoll_event events[64];
  for (;;) {
    int n = epoll_wait(epollFd_.get(), events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::logf("http: disconnect poller: {}", base::errnoText(errno));
      return;
    }
    for (int i = 0; i < n; i++) {
      uint64_t id = events[i].data.u64;
      if (id == 0) return;
      std::shared_ptr<Watch> w;
      {
        std::lock_guard<std::mutex> g(mu_);
        auto it = watches_.find(id);
        if (it != watches_.end()) w = it->second;
      }
      if (w) w->fire();
    }
  }
}

ConnectionTable::ConnectionTable(const HTTPLimits& limits) : limits_(limits) {
  upgradeWatcher_ = std::thread([this] { watchUpgrades(); });
}

ConnectionTable::~ConnectionTable() {
  {
    std::lock_guard<std::mutex> g(upgradeMu_);
    ending_ = true;
    for (upgradeWaiter* w : upgradeWaiters_) w->cv.notify_one();
  }
  upgradeCv_.notify_all();
  if (upgradeWatcher_.joinable()) upgradeWatcher_.join();
}

ConnectionTable::Room ConnectionTable::waitForRoom(const std::function<size_t()>& clientsWaiting) {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (inShutdown_) return Room::Shutdown;
    if (conns_.size() + held_ < limits_.maxConns) {
      held_++;
      return Room::Held;
    }
    // One closed before makes room by itself in a moment; so does a place
    // held for an accept that finds nobody.
    if (closingConns_ == 0 && held_ == 0) {
      size_t waiting = clientsWaiting();
      if (waiting == 0) return Room::NoClient;
      std::vector<uint64_t> gaveUp = makeRoom(waiting);
      if (!gaveUp.empty()) {
        // The upgrades' waits are ended under their own lock, taken alone.
        lk.unlock();
        {
          std::lock_guard<std::mutex> g(upgradeMu_);
          for (upgradeWaiter* w : upgradeWaiters_) {
            if (std::find(gaveUp.begin(), gaveUp.end(), w->conn) != gaveUp.end()) w->cv.notify_one();
          }
        }
        lk.lock();
        continue;
      }
    }
    // A connection that ends or changes state wakes this; the time limit
    // looks again once a request that was too young to close has aged.
    cv_.wait_for(lk, std::chrono::milliseconds(50));
  }
}

std::vector<uint64_t> ConnectionTable::makeRoom(size_t waiting) {
  // A connection accepted this long ago that has sent nothing counts as
  // idle; before, its client has had no time to speak. The same span lets
  // the client of an answer the kernel still holds acknowledge it before
  // it counts as slow to take it.
  const Clock::rep fresh = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
  // A request or answer that began this recently is not yet taken for
  // stalled while a handler runs: that connection may go idle in a moment,
  // and idle ones make room first.
  const Clock::rep young = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(250)).count();
  const Clock::rep now = Clock::now().time_since_epoch().count();
  heldByPeer held;
  for (const auto& [id, c] : conns_) {
    if (!c->closing) held[c->peer]++;
  }
  // Ranks, the longest wait first within each: an upgrade waiting for a
  // place (it is answered 503 at once, as it would be once its wait ran
  // out), idle, a request or an answer waiting for a slow client, new and
  // silent. An answer going out ranks as idle from when it began: its
  // client may have it already, and have seen an idle connection younger
  // than it.
  enum { upgradeWaits, idle, slow, silent, none };
  // Waiting upgrades give way for as many clients as wait, a batch at a
  // time: each costs a look at every connection, and a crowd's upgrades
  // keep as many of its connections waiting behind the fresh client.
  std::vector<uint64_t> gaveUp;
  size_t batch = std::min<size_t>(waiting, 64);
  for (;;) {
    Conn* best = nullptr;
    size_t bestHeld = 0;
    int bestRank = none;
    Clock::rep bestSince = 0;
    bool handlerRunning = false;
    for (const auto& [id, c] : conns_) {
      bool handler = c->state == ConnState::Handler;
      if (handler) handlerRunning = true;
      if (c->closing || (handler && !c->awaitingUpgrade)) continue;
      Clock::rep since = c->waitingSince.load(std::memory_order_relaxed);
      int rank = slow;
      if (handler) {
        rank = upgradeWaits;
      } else if (c->state == ConnState::Answering) {
        rank = idle;
      } else if (c->state == ConnState::Idle && !c->begun.load(std::memory_order_relaxed)) {
        if (c->unacked.load(std::memory_order_relaxed)) {
          rank = now - since >= fresh ? slow : idle;
        } else {
          rank = c->served || now - since >= fresh ? idle : silent;
        }
      }
      size_t h = held[c->peer];
      bool better = !best || h > bestHeld ||
                    (h == bestHeld && (rank < bestRank || (rank == bestRank && since < bestSince)));
      if (better) {
        best = c.get();
        bestHeld = h;
        bestRank = rank;
        bestSince = since;
      }
    }
    if (bestRank == upgradeWaits) {
      // Its thread answers once its wait ends, with the socket as it is.
      best->closing = true;
      closingConns_++;
      best->upgradeGivenUp.store(true, std::memory_order_relaxed);
      held[best->peer]--;
      gaveUp.push_back(best->id);
      if (gaveUp.size() < batch) continue;
    }
    if (!best || !gaveUp.empty()) return gaveUp;
    // It is idle in a moment, and answered() wakes the wait for room.
    if (best->state == ConnState::Answering) return gaveUp;
    if (bestRank == slow && handlerRunning && now - bestSince < young) return gaveUp;
    int pending = 0;
    if (bestRank != slow && ioctl(best->fd.get(), FIONREAD, &pending) == 0 && pending > 0) {
      // Its request is on its way: it is no longer idle.
      best->waitFromNow(true);
      continue;
    }
    best->closing = true;
    closingConns_++;
    // A client slow to take an answer the kernel holds is reset: what is
    // queued for it is dropped when the connection's thread closes.
    bool slowReader = best->state == ConnState::Idle && bestRank == slow &&
                      best->unacked.load(std::memory_order_relaxed);
    if (slowReader) {
      linger l{1, 0};
      setsockopt(best->fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    // A reader's thread answers 503 with the write side still open; no
    // thread outside Writing waits for room to send.
    ::shutdown(best->fd.get(), best->state == ConnState::Writing || slowReader ? SHUT_RDWR : SHUT_RD);
    return gaveUp;
  }
}

bool ConnectionTable::holdFreePlace() {
  std::lock_guard<std::mutex> g(mu_);
  if (inShutdown_ || conns_.size() + held_ >= limits_.maxConns) return false;
  held_++;
  return true;
}

void ConnectionTable::releasePlace() {
  std::lock_guard<std::mutex> g(mu_);
  held_--;
  cv_.notify_all();
}

bool ConnectionTable::add(const std::shared_ptr<Conn>& c) {
  std::lock_guard<std::mutex> g(mu_);
  held_--;
  cv_.notify_all();
  if (inShutdown_) return false;
  c->id = nextID_++;
  c->peer = peerOf(c->remoteAddr);
  c->waitFromNow(false);
  conns_[c->id] = c;
  return true;
}

bool ConnectionTable::admit(Conn& c, bool withBody) {
  std::lock_guard<std::mutex> g(mu_);
  if (c.closing || inShutdown_) return false;
  c.state = withBody ? ConnState::Body : ConnState::Handler;
  active_++;
  return true;
}

bool ConnectionTable::bodyRead(Conn& c) {
  std::lock_guard<std::mutex> g(mu_);
  if (c.closing) return false;
  c.state = ConnState::Handler;
  return true;
}

void ConnectionTable::answering(Conn& c) {
  std::lock_guard<std::mutex> g(mu_);
  c.state = ConnState::Answering;
  c.waitFromNow(false);
}

void ConnectionTable::answerWaits(Conn& c) {
  std::lock_guard<std::mutex> g(mu_);
  if (c.state == ConnState::Handler || c.state == ConnState::Answering) {
    c.state = ConnState::Writing;
    cv_.notify_all();
  }
}

bool ConnectionTable::answered(Conn& c) {
  std::lock_guard<std::mutex> g(mu_);
  c.state = ConnState::Idle;
  c.served = true;
  active_--;
  cv_.notify_all();
  return !inShutdown_ && !c.closing;
}

bool ConnectionTable::evicted(Conn& c) {
  std::lock_guard<std::mutex> g(mu_);
  return c.closing && !inShutdown_;
}

bool ConnectionTable::closed(Conn& c) {
  std::lock_guard<std::mutex> g(mu_);
  return c.closing || inShutdown_;
}

void ConnectionTable::remove(Conn& c) {
  std::lock_guard<std::mutex> g(mu_);
  if (c.state != ConnState::Idle) active_--;
  c.state = ConnState::Idle;
  if (conns_.erase(c.id) && c.closing) closingConns_--;
  cv_.notify_all();
}

void ConnectionTable::beginShutdown() {
  closeForShutdown(false);
  stopUpgrades(false);
}

void ConnectionTable::closeAll() {
  closeForShutdown(true);
  stopUpgrades(true);
}

void ConnectionTable::closeForShutdown(bool all) {
  std::lock_guard<std::mutex> g(mu_);
  inShutdown_ = true;
  stopping_ = true;
  cv_.notify_all();
  // Idle ones include those still reading a request head.
  for (auto& [id, c] : conns_) {
    if ((all || c->state == ConnState::Idle) && !c->closing) {
      c->closing = true;
      closingConns_++;
      ::shutdown(c->fd.get(), SHUT_RDWR);
    }
  }
}

base::Error ConnectionTable::waitForActive(const base::Context& ctx) {
  std::unique_lock<std::mutex> lk(mu_);
  // Connections that finish their answer see the shutdown and close themselves.
  if (!ctx.waitUntil(lk, cv_, [&] { return active_ == 0; })) return ctx.err();
  return {};
}

void ConnectionTable::endUpgrades(const base::Context& ctx, Clock::time_point deadline) {
  std::unique_lock<std::mutex> lk(upgradeMu_);
  // A place is let go when its owner's stream goes; that wakes this.
  auto left = std::max<base::Duration>(deadline - Clock::now(), base::Duration::zero());
  (void)ctx.waitUntilFor(lk, upgradeCv_, left, [&] { return upgrades_.empty(); });
  for (auto& [id, u] : upgrades_) closeUpgrade(u, false);
}

void ConnectionTable::stopUpgrades(bool all) {
  std::lock_guard<std::mutex> g(upgradeMu_);
  upgradesStopping_ = true;
  if (all) upgradesClosed_ = true;
  auto now = Clock::now();
  for (auto& [id, u] : upgrades_) {
    if (all) {
      closeUpgrade(u, false);
    } else if (u.answered && !u.closing) {
      endUpgradeForShutdown(u, now);
    }
    // One still being answered is asked once its answer is out.
  }
  // Those waiting for a place are refused now.
  for (upgradeWaiter* w : upgradeWaiters_) w->cv.notify_one();
  upgradeCv_.notify_all();
}

void ConnectionTable::endUpgradeForShutdown(upgradedConn& u, Clock::time_point now) {
  if (!u.closeGently) return closeUpgrade(u, false);
  // Those closing still count against the cap until their owners let go,
  // as when they make room; the watcher resets one whose client takes
  // nothing, and endUpgrades shuts every one down in the end.
  u.closing = true;
  u.closingSince = now;
  closingUpgrades_++;
  u.closeGently(StreamEnd::Shutdown);
}

base::Result<uint64_t> ConnectionTable::takeUpgradePlace(Conn& c) {
  base::UniqueFd own(fcntl(c.fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!own) return base::fail(base::sysError("dup", "", errno));
  auto awaiting = [this, &c](bool on) {
    std::lock_guard<std::mutex> g(mu_);
    c.awaitingUpgrade = on;
    if (on) c.waitFromNow(true);
  };
  awaiting(true);
  auto id = waitForUpgradePlace(std::move(own), c);
  // Given up meanwhile, a connection that got its place leaves the table
  // as it is handed over, which makes the room all the same.
  awaiting(false);
  return id;
}

base::Result<uint64_t> ConnectionTable::waitForUpgradePlace(base::UniqueFd own, const Conn& c) {
  std::unique_lock<std::mutex> lk(upgradeMu_);
  auto deadline = Clock::now() + kUpgradeRoomWait;
  upgradeWaiter me{c.id, {}};
  auto pos = upgradeWaiters_.insert(upgradeWaiters_.end(), &me);
  auto leave = [&] {
    bool first = pos == upgradeWaiters_.begin();
    upgradeWaiters_.erase(pos);
    // The next in line may find room too.
    if (first) wakeFirstUpgradeWaiter();
  };
  for (bool late = false;;) {
    if (upgradesStopping_) {
      leave();
      return base::fail(ErrServerClosed);
    }
    if (ending_ || c.upgradeGivenUp.load(std::memory_order_relaxed)) {
      leave();
      return base::fail(ErrTooManyUpgrades);
    }
    size_t live = upgrades_.size() - closingUpgrades_;
    // Those closing still hold their descriptors until their owners let
    // go, which bounds them too.
    if (live < limits_.maxUpgrades && upgrades_.size() < 2 * limits_.maxUpgrades) break;
    // Nothing can be closed until another answer is out: the waiters do
    // not each look at every place again whenever one wakes them.
    if (live >= limits_.maxUpgrades && answeredSeq_ != noUpgradeRoomAt_) {
      if (makeUpgradeRoom(Clock::now())) continue;
      noUpgradeRoomAt_ = answeredSeq_;
    }
    // A place let go, or an answer out, wakes the first in line.
    if (late) {
      leave();
      return base::fail(ErrTooManyUpgrades);
    }
    late = me.cv.wait_until(lk, deadline) == std::cv_status::timeout;
  }
  leave();
  uint64_t id = nextUpgradeID_++;
  upgradedConn& u = upgrades_[id];
  u.sock = std::move(own);
  u.peer = c.peer;
  upgradeCv_.notify_all();
  return id;
}

void ConnectionTable::upgradeAnswered(uint64_t id, std::function<void(StreamEnd)> closeGently) {
  {
    std::lock_guard<std::mutex> g(upgradeMu_);
    auto it = upgrades_.find(id);
    if (it == upgrades_.end() || it->second.closing) return;
    it->second.answered = true;
    answeredSeq_++;
    it->second.closeGently = std::move(closeGently);
    // Answered while the server stops: told at once, or closed once
    // everything was.
    if (upgradesClosed_) {
      closeUpgrade(it->second, false);
    } else if (upgradesStopping_) {
      endUpgradeForShutdown(it->second, Clock::now());
    }
    wakeFirstUpgradeWaiter();
  }
  upgradeCv_.notify_all();
}

void ConnectionTable::upgraded(Conn& c) {
  std::lock_guard<std::mutex> g(mu_);
  c.state = ConnState::Upgraded;
  active_--;
  if (conns_.erase(c.id) && c.closing) closingConns_--;
  cv_.notify_all();
}

void ConnectionTable::releaseUpgradePlace(uint64_t id) {
  base::UniqueFd sock;
  {
    std::lock_guard<std::mutex> g(upgradeMu_);
    auto it = upgrades_.find(id);
    if (it == upgrades_.end()) return;
    if (it->second.closing) closingUpgrades_--;
    // Closed once it has left the table, so no look can reach its number.
    sock = std::move(it->second.sock);
    upgrades_.erase(it);
    wakeFirstUpgradeWaiter();
  }
  upgradeCv_.notify_all();
}

void ConnectionTable::wakeFirstUpgradeWaiter() {
  if (!upgradeWaiters_.empty()) upgradeWaiters_.front()->cv.notify_one();
}

void ConnectionTable::watchUpgrades() {
  // A twentieth of the limit, so that it is kept within five per cent.
  auto slice = std::clamp<base::Duration>(limits_.writeTimeout / 20, std::chrono::milliseconds(1),
                                          std::chrono::seconds(1));
  std::unique_lock<std::mutex> lk(upgradeMu_);
  for (;;) {
    upgradeCv_.wait(lk, [&] { return ending_ || !upgrades_.empty(); });
    if (ending_) return;
    auto now = Clock::now();
    for (auto& [id, u] : upgrades_) {
      if (!u.closing) {
        lookAtUpgrade(u, now);
      } else if (u.closeGently && now - u.closingSince >= kStalledAfter) {
        // A client that reads has taken its close frame by now; one that
        // has not takes nothing, and is reset. One whose closing handshake
        // did not end it in time is shut down.
        tcpTraffic t;
        bool taking = lookAtTraffic(u.sock.get(), t) && t.queued == 0;
        if (!taking || now - u.closingSince >= kGentleCloseWait) closeUpgrade(u, !taking);
      }
    }
    auto next = now + slice;
    // Woken early only to end; places that come and go meanwhile wait for the next look.
    upgradeCv_.wait_until(lk, next, [&] { return ending_ || Clock::now() >= next; });
    if (ending_) return;
  }
}

void ConnectionTable::lookAtUpgrade(upgradedConn& u, Clock::time_point now) {
  tcpTraffic t;
  if (!lookAtTraffic(u.sock.get(), t)) return;
  bool stalled = u.stallSince != Clock::time_point{};
  // Progress, as for an answer: a queue that emptied, or a client that took
  // kMinProgress bytes, or everything that was queued when it last moved.
  bool moved = t.queued == 0 || !stalled || t.acked - u.ackedMark >= std::min(kMinProgress, u.queuedMark);
  if (moved) {
    u.stallSince = t.queued == 0 ? Clock::time_point{} : now;
    u.ackedMark = t.acked;
    u.queuedMark = t.queued;
    return;
  }
  if (now - u.stallSince >= limits_.writeTimeout) closeUpgrade(u, true);
}

bool ConnectionTable::makeUpgradeRoom(Clock::time_point now) {
  // The address holding most upgraded connections gives one up. Within it,
  // first the one whose client has taken nothing for longest, then the one
  // whose client has sent nothing for longest: a front end reconnects an
  // event stream it lost, so closing the oldest silent one is the sound
  // trade. One whose upgrade is still being answered goes last: it is
  // answered in a moment, and then closed after its 101, never before.
  heldByPeer held;
  for (const auto& [id, u] : upgrades_) {
    if (!u.closing) held[u.peer]++;
  }
  upgradedConn* best = nullptr;
  size_t bestHeld = 0;
  bool bestAnswered = false, bestStalled = false, bestBroken = false;
  Clock::time_point bestStallSince;
  Clock::time_point bestReceivedAt;
  for (auto& [id, u] : upgrades_) {
    if (u.closing) continue;
    size_t h = held[u.peer];
    tcpTraffic t;
    // A socket the kernel cannot describe is of no use to anyone.
    bool broken = u.answered && !lookAtTraffic(u.sock.get(), t);
    auto receivedAt = Clock::now() - std::chrono::milliseconds(t.sinceReceivedMs);
    bool stalled = u.answered && !broken && t.queued > 0 && u.stallSince != Clock::time_point{} &&
                   now - u.stallSince >= kStalledAfter;
    bool better;
    if (!best || h != bestHeld) {
      better = !best || h > bestHeld;
    } else if (bestBroken || broken) {
      better = !bestBroken;
    } else if (u.answered != bestAnswered) {
      better = u.answered;
    } else if (stalled != bestStalled) {
      better = stalled;
    } else if (stalled) {
      better = u.stallSince < bestStallSince;
    } else {
      // Of equal ones the oldest, first in the map.
      better = receivedAt + kSilenceGrain < bestReceivedAt;
    }
    if (better) {
      best = &u;
      bestHeld = h;
      bestAnswered = u.answered;
      bestStalled = stalled;
      bestBroken = broken;
      bestStallSince = u.stallSince;
      bestReceivedAt = receivedAt;
    }
  }
  if (!best || !bestAnswered) return false;
  if (bestStalled || bestBroken || !best->closeGently) {
    // A client that takes nothing would never read a close frame.
    closeUpgrade(*best, bestStalled);
    return true;
  }
  best->closing = true;
  best->closingSince = now;
  closingUpgrades_++;
  best->closeGently(StreamEnd::MakeRoom);
  return true;
}

void ConnectionTable::closeUpgrade(upgradedConn& u, bool reset) {
  if (!u.closing) closingUpgrades_++;
  u.closing = true;
  u.closeGently = nullptr;
  if (reset) {
    // What the kernel still holds for a client that takes nothing is
    // dropped when the owner closes, not kept until its retries give up.
    linger l{1, 0};
    setsockopt(u.sock.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::shutdown(u.sock.get(), SHUT_RDWR);
}

}  // namespace web
