// The HTTP server's table of connections and the rules by which they make
// room for a new client: the cap on open connections and which one closes
// at it, the watch for clients that go away, and the same for upgraded
// connections (their cap, their write limit). Internal to internal/web.
//
// The rule throughout: at a cap a new client always gets in. The peer
// address holding the most connections of that kind gives one up first, so
// that one host cannot keep closing another's; within it, what waits for a
// client that does not speak or does not read is closed to make room, the
// longest waiting first. A connection whose handler runs is never closed.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/web/http.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/fd.h"

namespace web {

using base::Clock;

// An acknowledgement smaller than this is no sign that a client reads: the
// kernel of a client that reads nothing still takes a few bytes now and then
// (it packs its queue tighter and opens its window a little); one that
// reads takes far more.
constexpr uint64_t kMinProgress = 16u << 10;

// What a connection's disconnect watch knows: whether the client went away,
// and the cancel function of the request in progress, if any.
class Watch {
 public:
  // A request begins: cancel runs now when the client has already gone.
  void begin(base::CancelFunc cancel);
  void end();
  // The client went away.
  void fire();

 private:
  std::mutex mu_;
  bool gone_ = false;        // guarded by mu_
  base::CancelFunc cancel_;  // guarded by mu_
};

// One thread watches every connection for the client shutting its side, a
// hang-up or an error. Edge-triggered and asking for EPOLLRDHUP only, so
// arriving requests (pipelined ones too) wake nothing; a request costs no
// system call here.
class DisconnectPoller {
 public:
  DisconnectPoller();
  ~DisconnectPoller();
  DisconnectPoller(const DisconnectPoller&) = delete;
  DisconnectPoller& operator=(const DisconnectPoller&) = delete;

  // Watches fd under id (never 0) until remove; false when the kernel refused.
  bool add(uint64_t id, int fd, std::shared_ptr<Watch> w);
  // Before fd is closed or handed over.
  void remove(uint64_t id, int fd);

 private:
  void run();

  base::UniqueFd epollFd_;
  base::UniqueFd wakeFd_;
  std::thread thread_;
  std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<Watch>> watches_;  // guarded by mu_
};

// Idle: waiting for a request or reading its head (shutdown closes it).
// Body: reading a request's body. Handler: its handler runs. Answering: its
// answer goes out and has not waited (its client may already have it, so
// it is idle in a moment). Writing: its answer has waited for the client.
// All but Idle are active: shutdown waits for them.
enum class ConnState { Idle, Body, Handler, Answering, Writing, Upgraded };

struct Conn {
  uint64_t id = 0;
  base::UniqueFd fd;  // owned until finish or hijack
  bool v6 = false;
  ConnState state = ConnState::Idle;  // guarded by the table's lock
  bool closing = false;               // shutdown or a new client closed it; guarded by the table's lock
  bool served = false;                // it has answered a request; guarded by the table's lock
  // Whether a request has begun (a byte of it came, or is buffered), and
  // since when the server waits for this client: from accept or the last
  // answer while idle, from the request's first byte while it is read, from
  // the client's last acknowledgement while an answer waits. Written by the
  // connection's thread, read when room is made at the cap.
  std::atomic<bool> begun{false};
  std::atomic<Clock::rep> waitingSince{0};
  // Idle with bytes of the last answer still unacknowledged: its client is
  // slow to take an answer, from waitingSince (the last progress) on.
  std::atomic<bool> unacked{false};
  // Its handler waits for a place among the upgraded connections; guarded
  // by the table's lock. At the cap it may make room like a client not yet
  // answered: told by upgradeGivenUp, read under the upgrades' lock.
  bool awaitingUpgrade = false;
  std::atomic<bool> upgradeGivenUp{false};
  bool watched = false;               // registered with the disconnect poller
  base::Duration rcvTimeout{0};       // the socket's receive time-out; 0 when none was set
  // The answer going out; the connection's thread only.
  uint64_t handed = 0;                // bytes given to the kernel over the connection's life
  uint64_t acked = 0;                 // of those, acknowledged by the client when progress was last counted
  Clock::time_point progressAt;       // when acked last grew, or the answer first waited
  bool answerWaited = false;          // the answer in progress has waited for the client
  bool clockRunning = false;          // the write limit counts from progressAt
  bool reset = false;                 // its client stopped taking an answer: close with a reset
  std::shared_ptr<Watch> watch = std::make_shared<Watch>();
  std::string remoteAddr;
  std::string peer;                   // remoteAddr without its port

  void waitFromNow(bool requestBegun) {
    begun.store(requestBegun, std::memory_order_relaxed);
    waitingSince.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
};

// Lock order: mu_ and upgradeMu_ are each taken alone; a connection's
// Watch::mu and DisconnectPoller's lock are taken under neither. No handler
// runs and no cancel function is called under any of them.
class ConnectionTable {
 public:
  // limits holds the caps already lowered to the descriptor limit.
  explicit ConnectionTable(const HTTPLimits& limits);
  ~ConnectionTable();
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  DisconnectPoller& poller() { return poller_; }

  // HTTP connections. Each call names the step a connection's thread has
  // reached; those that return bool tell whether it may go on (false: it
  // was closed to make room, or shutdown began).

  // Waits until a new connection may be accepted and holds that place for
  // it. At the cap it closes the connection that makes room, but only while
  // clientsWaiting() is not 0 (a connection's thread may have accepted the
  // client meanwhile); it tells how many clients wait to be accepted, is
  // called under the table's lock and must not block.
  enum class Room { Held, NoClient, Shutdown };
  Room waitForRoom(const std::function<size_t()>& clientsWaiting);
  // Holds a place for a new connection when one is free, without waiting
  // or making room; false at the cap or once shutdown began.
  bool holdFreePlace();
  // Gives back a place held for a connection that was not accepted.
  void releasePlace();
  // An accepted connection joins the table in the place held for it; false
  // once shutdown began.
  bool add(const std::shared_ptr<Conn>& c);
  // Its request head is in: the connection is active (reading the body, or
  // running its handler).
  bool admit(Conn& c, bool withBody);
  // Its body is in: the handler runs.
  bool bodyRead(Conn& c);
  // Its handler returned and its answer goes out now: ranked as idle from
  // now on, though it is not closed until it is.
  void answering(Conn& c);
  // Its answer waits for the client: from now on it may make room.
  void answerWaits(Conn& c);
  // Its answer is out: idle again (c.unacked set when the kernel still holds
  // some of it); true when it may wait for another request.
  bool answered(Conn& c);
  // Whether it was closed to make room (and is owed a 503 where it reads).
  bool evicted(Conn& c);
  // Whether it was closed to make room or shutdown began.
  bool closed(Conn& c);
  // It leaves the table, before its descriptor closes, so that nothing here
  // touches a descriptor number that was reused.
  void remove(Conn& c);
  // Closes the idle connections; the others close once their answer is
  // out. Every upgraded stream is asked to end (with its own goodbye), now
  // or once its answer is out, and no new upgrade gets a place.
  void beginShutdown();
  // The same, and closes the active connections and the upgraded ones too:
  // a handler's scope ends, an answer's wait for its client fails and a
  // stream's pending operations fail at once.
  void closeAll();
  // Waits until no connection is active; ctx.err() when ctx ends first.
  base::Error waitForActive(const base::Context& ctx);
  // Once shutdown began: waits until the owners of every upgraded
  // connection let go of it, until deadline at the latest (or ctx's end),
  // then shuts down the sockets of those still open.
  void endUpgrades(const base::Context& ctx, Clock::time_point deadline);
  // Whether shutdown began, read without the lock.
  bool stopping() const { return stopping_.load(); }

  // Upgraded connections. takeUpgradePlace registers the socket (still
  // owned by c, whose handler runs) and returns its place's id; at the
  // upgrade cap it first closes the upgraded connection that makes room. A
  // place makes room only once its owner's answer to the upgrade is out
  // (upgradeAnswered). Fails with ErrTooManyUpgrades only while the
  // connections closed to make room have not yet been let go by their
  // owners, or every one that could has not yet been answered, or when c
  // was closed to make room at the connection cap while it waited (c is
  // evicted then, and answers without waiting for its client), and with
  // ErrServerClosed once shutdown began. Every id is released once.
  base::Result<uint64_t> takeUpgradePlace(Conn& c);
  // The upgrade's answer is out; closeGently, when set, ends the stream
  // with its own goodbye when it makes room for another or shutdown began
  // (it must not block; it is called under the table's lock).
  void upgradeAnswered(uint64_t id, std::function<void(StreamEnd)> closeGently);
  // c is handed over to a new owner and leaves the table.
  void upgraded(Conn& c);
  void releaseUpgradePlace(uint64_t id);

 private:
  // One upgraded connection as the table sees it.
  struct upgradedConn {
    // A duplicate of the socket, the table's own. The owner closes its
    // descriptor when it likes; this one keeps the number valid for the
    // table, so shutdown(2) and the looks at its queue always reach this
    // socket and never a file that took over a reused number. It is closed
    // with the place, which goes when the owner's stream goes: every owner
    // drops its stream at once once its socket is closed or failed, so the
    // duplicate does not keep a connection open after its owner let go.
    base::UniqueFd sock;
    std::string peer;              // the client's address, without its port
    bool answered = false;         // the answer to its upgrade is out
    std::function<void(StreamEnd)> closeGently;  // ends the stream with a close frame; may be empty
    bool closing = false;          // closed by the write limit, to make room or for shutdown
    Clock::time_point stallSince;  // since when its client takes nothing; epoch when it is not stalled
    Clock::time_point closingSince;  // when it was asked to close with a close frame
    uint64_t ackedMark = 0;        // bytes acknowledged when the stall was first seen or last moved
    uint64_t queuedMark = 0;       // bytes outstanding then
  };

  // Makes room for waiting clients (at least one); returns the ids of the
  // connections whose waits for an upgrade place it gave up (the caller
  // ends those waits once it let go of mu_).
  std::vector<uint64_t> makeRoom(size_t waiting);
  // Begins shutdown and closes the idle connections, or all of them.
  void closeForShutdown(bool all);
  // takeUpgradePlace's wait, under upgradeMu_; own is the socket's duplicate.
  base::Result<uint64_t> waitForUpgradePlace(base::UniqueFd own, const Conn& c);
  // Under upgradeMu_: the first in line looks again.
  void wakeFirstUpgradeWaiter();
  void watchUpgrades();
  // Looks at one upgraded connection's queue; closes it at the write limit.
  void lookAtUpgrade(upgradedConn& u, Clock::time_point now);
  // False when nothing could be closed yet (the places that would make room
  // have not been answered).
  bool makeUpgradeRoom(Clock::time_point now);
  void closeUpgrade(upgradedConn& u, bool reset);
  // Asks an answered upgraded connection to end for shutdown: gently when
  // it can be, otherwise its socket is shut down.
  void endUpgradeForShutdown(upgradedConn& u, Clock::time_point now);
  // Shutdown began for the upgraded connections; all: shut every socket
  // down now instead of asking first.
  void stopUpgrades(bool all);

  const HTTPLimits limits_;
  DisconnectPoller poller_;

  std::mutex mu_;
  std::condition_variable cv_;  // a connection ended or changed state, or shutdown began
  bool inShutdown_ = false;                          // guarded by mu_
  std::atomic<bool> stopping_{false};                // inShutdown_, for reads without the lock
  uint64_t nextID_ = 1;                              // guarded by mu_
  std::map<uint64_t, std::shared_ptr<Conn>> conns_;  // all but upgraded ones; guarded by mu_
  size_t closingConns_ = 0;                          // of conns_, those closing; guarded by mu_
  size_t held_ = 0;                                  // places held for connections being accepted; guarded by mu_
  int active_ = 0;                                   // connections not Idle; guarded by mu_

  // An upgrade waiting for a place. Only the first in line is woken when a
  // place comes free or an answer goes out: were every waiter woken at
  // each change, a crowd of them would queue for the lock, and with them
  // the executor that lets places go.
  struct upgradeWaiter {
    uint64_t conn;  // the waiting connection's id
    std::condition_variable cv;
  };

  std::mutex upgradeMu_;
  std::condition_variable upgradeCv_;               // for the watcher: a place came or went, or the table ends
  std::list<upgradeWaiter*> upgradeWaiters_;        // in the order they came; guarded by upgradeMu_
  std::map<uint64_t, upgradedConn> upgrades_;       // guarded by upgradeMu_
  size_t closingUpgrades_ = 0;                      // of upgrades_, those closing; guarded by upgradeMu_
  uint64_t nextUpgradeID_ = 1;                      // guarded by upgradeMu_
  uint64_t answeredSeq_ = 0;                        // answers to upgrades so far; guarded by upgradeMu_
  // answeredSeq_ when makeUpgradeRoom last found nothing to close (only a
  // new answer changes that); guarded by upgradeMu_.
  uint64_t noUpgradeRoomAt_ = ~uint64_t{0};
  bool ending_ = false;                             // guarded by upgradeMu_
  bool upgradesStopping_ = false;                   // shutdown began; guarded by upgradeMu_
  bool upgradesClosed_ = false;                     // closeAll shut every one down; guarded by upgradeMu_
  std::thread upgradeWatcher_;
};

}  // namespace web
