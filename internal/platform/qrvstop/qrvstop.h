// Client of the platform's stop-inhibit stream (PackageManager.InhibitStop).
// The process makes one Client at start-up; it registers in the background
// and delivers exactly one outcome on its event queue: the platform
// announced the stop, or inhibition is not available. After the
// announcement the caller reports its shutdown progress and releases.
//
//   auto c = qrvstop::Client::New(ctx);
//   auto ev = c->Events()->pop(ctx);          // at most one event, then closed
//   (void)c->Report(5, "Preparing application shutdown", {});
//   c->Release();
//   c->Close();                                // always, at the end
//
// Platform paths come from the environment, with the platform's defaults:
//   RODIZU_API_GATEWAY_ADDRESS  set and not empty: dialled in plain text
//   RODIZU_APIS_SOCKET          /rodizu/run/sys/qrv-apis.socket
//   RODIZU_APP_CERT             /rodizu/run/certs/app.crt
//   RODIZU_APP_KEY              /rodizu/run/certs/app.key
//   RODIZU_BOX_CA               /rodizu/run/certs/box.crt
//   RODIZU_BOX_SERVER_NAME      name the platform's certificate must carry
//                               (default: the target's authority, "localhost")
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/sync.h"
#include "sys/package_manager.pb.h"

namespace qrvstop {

using cloud::quoravel::apis::sys::PrepareStop;
using cloud::quoravel::apis::sys::StopProgress;

enum EventType : int {
  EventPrepareStop = 1,  // the platform announced the stop
  EventUnavailable = 2,  // not supported, unreachable, or the initial registration timed out
};
struct Event {
  EventType Type;
};

// "stop inhibitor is not connected": Report without an open stream.
extern const base::Error ErrNotConnected;

// The open InhibitStop stream. send and receive may run at the same time on
// two threads; errors of an ended call carry its gRPC status.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual base::Error send(const StopProgress& m) = 0;
  // Blocks until the platform sends a message or the call ends.
  virtual base::Error receive() = 0;
  // Half-closes: the application sends nothing more.
  virtual void closeSend() = 0;
  // Ends the call; a blocked receive returns.
  virtual void cancel() = 0;
};

// The connection a stream runs on. close ends whatever still runs on it.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual void close() = 0;
};

struct Dialed {
  std::shared_ptr<Conn> conn;
  std::shared_ptr<Stream> stream;
};
using ConnectFunc = std::function<base::Result<Dialed>(const base::Context&)>;

struct Options {
  base::Duration registrationTimeout{0};  // 0 or less: 180 s
  base::Duration dialTimeout{0};          // 0 or less: 5 s
  ConnectFunc connect;                     // empty: connect()
};

class Client {
 public:
  // Starts the registration task on a child of ctx and returns at once.
  static std::shared_ptr<Client> New(const base::Context& ctx, Options opts = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Yields at most one Event; closed when the registration task ends.
  std::shared_ptr<base::BoundedQueue<Event>> Events() const { return events; }
  // Sends one StopProgress: message present only when not empty, error
  // only when err is set. ErrNotConnected without an open stream.
  base::Error Report(uint32_t progress, const std::string& message, const base::Error& err);
  // Half-closes the stream, closes the connection, then Close. No
  // re-registration follows.
  void Release();
  // Stops the registration task and closes the connection; runs once.
  void Close();

 private:
  Client() = default;
  void run(const base::Context& ctx);
  // After a failed step: true to try again (after the wait), false when the
  // task must end (an event has been put, or the scope ended).
  bool retryAfter(const base::Context& ctx, const std::string& target, const char* line, const base::Error& err,
                  bool registered, base::Clock::time_point deadline, base::Duration& delay, bool grow);
  void sendEvent(EventType t);
  // Clears stream and conn when they are still the given stream's; returns
  // the connection taken and whether Release was called.
  std::pair<std::shared_ptr<Conn>, bool> dropStream(const std::shared_ptr<Stream>& s);

  std::shared_ptr<base::BoundedQueue<Event>> events;  // room for one
  ConnectFunc connect;
  std::mutex mu;                 // guards stream, conn, releasing; taken after sendMu
  std::mutex sendMu;             // one Report or Release at a time
  std::shared_ptr<Stream> stream;  // guarded by mu
  std::shared_ptr<Conn> conn;      // guarded by mu
  std::once_flag stopOnce;
  base::CancelFunc stop;         // cancels the registration task's scope
  bool releasing = false;        // guarded by mu; the stream's end that follows is expected
  base::Duration registrationTimeout{0};
};

// The dial target and its transport label, from the environment only.
struct Target {
  std::string target;
  std::string transport;  // "insecure-custom-gateway" or "mtls-runtime-socket"
};
Target dialTarget();

// What one attempt dials: the target, its credentials and channel settings.
struct ConnectionSettings {
  std::string target;
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  grpc::ChannelArguments args;
};
// Plain text to the gateway address when set; otherwise the platform socket
// with transportCredentials (whose failure is returned).
base::Result<ConnectionSettings> connectionSettings();
// Mutual TLS from the PEM files, read anew at each call: the application's
// key pair, and the platform's authorities ("failed to parse Quoravel CA
// certificate" when the file holds none).
base::Result<std::shared_ptr<grpc::ChannelCredentials>> transportCredentials();

// Dials within dialTimeout, waits until the connection is ready, then opens
// the stream, which lives until ctx ends or the connection is closed.
base::Result<Dialed> connect(const base::Context& ctx, base::Duration dialTimeout);

// The wait before the next attempt, or false when the initial deadline has
// passed. Once registered, the delay itself; before, cut to the time left.
std::pair<base::Duration, bool> registrationRetryDelay(bool registered, base::Clock::time_point deadline,
                                                       base::Duration delay,
                                                       base::Clock::time_point now = base::Clock::now());

// True when the failure carries PERMISSION_DENIED or UNIMPLEMENTED.
bool inhibitUnsupported(const base::Error& err);

// The error of an ended call: "rpc error: code = UNIMPLEMENTED desc = ...",
// recognisable by inhibitUnsupported.
base::Error statusError(int code, const std::string& message);

// True when d passed; false when ctx ended first.
bool waitContext(const base::Context& ctx, base::Duration d);

}  // namespace qrvstop
