// QEMU's machine protocol over its Unix socket, in two layers:
//  - QMPMonitor: the connection. One reader thread reads the socket, hands
//    each reply to the command that waits for its id and each event to the
//    event streams; it never waits on a caller, so a reply reaches its
//    caller even while earlier events sit unconsumed. Any number of threads
//    may send at once.
//  - QMPDomain: the commands the machine manager uses (status, block
//    devices, eject, human monitor, power) and its event subscription.
//
// Every command has a time limit. A reply that comes after its command
// gave up is dropped. When the socket closes (EOF, read error, a message
// over kQMPMaxLineBytes, or disconnect) every pending command fails at once
// with an error that is(…, ErrQMPClosed) matches.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/sync.h"
#include "internal/base/timefmt.h"

namespace vm {

using namespace std::chrono_literals;

// Default limit of one command.
inline constexpr base::Duration kQMPCommandTimeout = 10s;
// Limit of each command on the forced power-off path.
inline constexpr base::Duration kQMPForcedStopTimeout = 1s;
// Limit of a free human-monitor line typed by the user.
inline constexpr base::Duration kQMPMonitorLineTimeout = 60s;
// A longer message closes the connection.
inline constexpr size_t kQMPMaxLineBytes = 16u << 20;
// Events a stream holds before newer ones are dropped.
inline constexpr size_t kQMPEventQueueSize = 256;

// "qmp connection closed": the socket is gone.
extern const base::Error ErrQMPClosed;
// "qmp command timed out": the command's limit passed without a reply.
extern const base::Error ErrQMPTimeout;

// One asynchronous QMP event.
struct QMPEvent {
  std::string event;   // "STOP", "RESET", ...
  base::json data;     // the event's data object; null when it has none
  base::Time timestamp;
};

// Events delivered to one subscriber, in arrival order.
class QMPEventStream {
 public:
  explicit QMPEventStream(size_t capacity) : queue_(capacity) {}
  // The next event; nullopt once the stream is stopped, the connection has
  // closed and the queue is drained, or ctx ends.
  std::optional<QMPEvent> next(const base::Context& ctx) { return queue_.pop(ctx); }
  // Ends the stream; the connection stops feeding it. Safe to call twice.
  void stop() { queue_.close(); }
  bool stopped() const { return queue_.closed(); }

  // Used by the connection's reader only: never blocks. False when the
  // event was dropped (the stream is full or stopped).
  bool offer(QMPEvent ev) {
    if (!queue_.tryPush(std::move(ev))) return false;
    dropping_ = false;
    return true;
  }
  // True for the first drop of a run, so that a run is logged once.
  bool firstDrop() { return !std::exchange(dropping_, true); }

 private:
  base::BoundedQueue<QMPEvent> queue_;
  bool dropping_ = false;  // the reader dropped the last event offered
};

// Connects to a Unix stream socket and closes it again: tells whether a
// server listens there. Errors read "connect <path>: <errno text>".
base::Error probeUnixSocket(const base::Context& ctx, const std::string& path, base::Duration timeout);

class QMPMonitor {
 public:
  // Connects, reads the greeting and negotiates capabilities, all within
  // timeout (and ctx). An error reply to qmp_capabilities fails with its desc.
  static base::Result<std::shared_ptr<QMPMonitor>> connect(const base::Context& ctx,
                                                           const std::string& socketPath,
                                                           base::Duration timeout);
  ~QMPMonitor();
  QMPMonitor(const QMPMonitor&) = delete;
  QMPMonitor& operator=(const QMPMonitor&) = delete;

  // Sends one command (a JSON object with "execute" and optional
  // "arguments"; any "id" is replaced by our own) and answers QEMU's whole
  // reply as raw JSON text. A reply with an "error" member fails with its
  // "desc" as the text. Fails with ctx's error when ctx ends first, and with
  // ErrQMPTimeout inside when limit passes.
  base::Result<std::string> run(const base::Context& ctx, std::string_view command,
                                base::Duration limit = kQMPCommandTimeout);
  // Like run with {"execute": name, "arguments": args} (args left out when
  // null); answers the reply's "return" value.
  base::Result<base::json> execute(const base::Context& ctx, std::string_view name,
                                   const base::json& args = nullptr,
                                   base::Duration limit = kQMPCommandTimeout);

  // A new stream that receives every event from now on. Fails with
  // ErrQMPClosed when the connection has closed.
  base::Result<std::shared_ptr<QMPEventStream>> subscribe();

  // The greeting QEMU sent ({"QMP": {...}}).
  base::json greeting() const;
  // Closes the socket, fails pending commands and ends the event streams;
  // waits for the reader thread. Safe to call many times and from any thread.
  void disconnect();
  // True once the connection has closed for any reason.
  bool closed() const;
  // Why it closed; empty while open.
  base::Error closeReason() const;

  struct Impl;

 private:
  explicit QMPMonitor(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// One drive from query-block.
struct QMPBlockDevice {
  std::string device;         // drive name ("cd0")
  std::string qdev;           // guest device path or id
  bool removable = false;
  bool inserted = false;      // a medium is in the drive
  std::string file;           // inserted.file
  std::string imageFilename;  // inserted.image.filename
};

// QEMU's run state from query-status.
struct QMPStatusInfo {
  std::string status;  // "running", "paused", "shutdown", ...
  bool running = false;
};

// The command and event layer over one connection.
class QMPDomain {
 public:
  // Fails with ErrQMPClosed when mon has already closed.
  static base::Result<std::shared_ptr<QMPDomain>> create(std::shared_ptr<QMPMonitor> mon);

  const std::shared_ptr<QMPMonitor>& monitor() const { return mon_; }

  base::Result<QMPStatusInfo> queryStatus(const base::Context& ctx, base::Duration limit = kQMPCommandTimeout);
  base::Result<std::vector<QMPBlockDevice>> queryBlock(const base::Context& ctx,
                                                       base::Duration limit = kQMPCommandTimeout);
  // eject by drive name ({"device": device, "force": force}).
  base::Error eject(const base::Context& ctx, const std::string& device, bool force,
                    base::Duration limit = kQMPCommandTimeout);
  // eject by guest device id ({"id": id, "force": force}).
  base::Error ejectDeviceID(const base::Context& ctx, const std::string& id, bool force,
                            base::Duration limit = kQMPCommandTimeout);
  base::Error systemPowerdown(const base::Context& ctx, base::Duration limit = kQMPCommandTimeout);
  base::Error stop(const base::Context& ctx, base::Duration limit = kQMPCommandTimeout);
  base::Error quit(const base::Context& ctx, base::Duration limit = kQMPCommandTimeout);
  // Raw command, as QMPMonitor::run.
  base::Result<std::string> run(const base::Context& ctx, std::string_view command,
                                base::Duration limit = kQMPCommandTimeout);

  // Subscribes to events; stop the stream (or close the domain) to end it.
  base::Result<std::shared_ptr<QMPEventStream>> subscribeEvents();
  // Ends every stream this domain subscribed. The connection stays open.
  void close();

  explicit QMPDomain(std::shared_ptr<QMPMonitor> mon) : mon_(std::move(mon)) {}

 private:
  std::shared_ptr<QMPMonitor> mon_;
  std::mutex mu_;  // guards streams_
  std::vector<std::weak_ptr<QMPEventStream>> streams_;
};

}  // namespace vm
