// The API server: built once by the process entry with New, run with Start,
// stopped with StopVMs and ShutdownHTTP. This is all the entry and the
// tests' fixtures see; the route table, the handlers and the slots the
// handlers share live in server_internal.h, which only this module includes.
//
// Adding a route: one line in registerRoutes (routes.cpp) and a handler
// declared in server_internal.h. A route of one workspace is wrapped by
// workspaceHandler, which passes the runtime named by the query parameter
// "workspace" (built on first use, except for another site's request: 403;
// 400 on a bad ID or a failed construction); other routes are wrapped by method and resolve workspaces
// themselves. Handlers check the method: a method they do not accept gets a
// bare 405 (HEAD is a method of its own). Every answer passes the
// cross-origin wrapper.
//
// Shutting down: once StopVMs has begun, changes (methods other than GET and
// HEAD) answer 503 "server is shutting down". workspaceHandler refuses them
// for every workspace route; a route wrapped by method that changes anything
// checks isShuttingDown itself. Reads keep answering until ShutdownHTTP.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/api/transport.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/sync.h"

namespace api {

// "server is shutting down".
extern const base::Error ErrServerShuttingDown;
// "prepared ISO not found; call /api/v1/prepare first".
extern const base::Error ErrPreparedISONotFound;
// "attached media path is not available" and "attached media download
// failed": a start's attached medium failed; always wrapped around the cause.
extern const base::Error ErrAttachedMediaPathUnavailable;
extern const base::Error ErrAttachedMediaDownloadFailed;

// The file in the image root that a serving process holds an exclusive
// flock on, with its pid as the content: one server per set of folders.
// Not a workspace ID (it starts with "."), and a removal never deletes it.
inline constexpr const char* kInstanceLockFileName = ".glassdeck-server.lock";

// Where the server listens and where the files of "default" lie; the other
// workspaces' files lie in folders beside them.
struct ServerPaths {
  std::string addr;        // listen address, "host:port"; port 0 picks a free one
  std::string cfgPath;     // configuration of "default"
  std::string cfgBaseDir;  // configuration base of "default"
  std::string definePath;  // dockur's define.sh
  std::string assetsDir;   // dockur's answer-file templates
  std::string statePath;   // state file of "default"
};

// Construction options; each sets its field only when the value is not empty.
struct serverOptions {
  std::string vmImageDir;
  std::string isoCacheDir;
  std::string driversArchivePath;
  std::string catalogDocument;  // a catalog YAML document in place of the built-in one
  std::string caFile;           // a CA bundle that downloads trust in place of the system's
  base::Duration attachedMediaTimeout{0};  // whole attached-medium download; 30 min by default
  HTTPLimits httpLimits;                   // the HTTP server's connection limits
  // Tests: how long a prepare job waits before it frees the prepare slot
  // at its end, to widen the moments around a job's end; 0 by default.
  base::Duration prepareSlotReleaseDelay{0};
  // Tests: the named step at which a workspace creation stops ("marked",
  // "built", "config", "state", "synced", "unmarked"), logging
  // "[workspace] operation=create workspace=<id> paused at=<step>", until
  // the server ends; none by default.
  std::string creationPauseStep;
  // Tests: the same for a workspace removal ("marked", "moved", "unmarked";
  // the line says operation=remove); none by default.
  std::string removalPauseStep;
};
serverOptions defaultServerOptions();
// Options apply in order, so a later one wins.
using Option = std::function<void(serverOptions&)>;
Option WithVMImageDir(std::string dir);
Option WithISOCacheDir(std::string dir);
Option WithDriversArchivePath(std::string path);
Option WithCatalogDocument(std::string yaml);
Option WithCAFile(std::string path);
// Sets the limit when it is greater than 0.
Option WithAttachedMediaTimeout(base::Duration limit);
// Replaces the HTTP server's connection limits.
Option WithHTTPLimits(HTTPLimits limits);
Option WithPrepareSlotReleaseDelay(base::Duration delay);
Option WithCreationPause(std::string step);
Option WithRemovalPause(std::string step);

enum VMShutdownMode : int { VMShutdownForce = 0, VMShutdownGraceful = 1 };
struct VMShutdownOptions {
  VMShutdownMode Mode = VMShutdownForce;  // any value but 1 forces
  base::Duration GracePeriod{0};          // graceful mode; 0 or less means 60 s
  std::shared_ptr<base::Signal> ForceNow;  // may be null; ends the grace period when fired
};

class Server {
 public:
  // Builds the server: creates the image root and the ISO cache, the scopes
  // and the route table; no workspace is built. Does not listen yet; a port
  // in paths.addr that is not a number from 0 to 65535 fails here.
  static base::Result<std::shared_ptr<Server>> New(const ServerPaths& paths, const std::vector<Option>& opts = {});
  // Ends the tasks that call back into the server and waits for them.
  virtual ~Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Builds the runtime of every workspace found on disk, which ends the
  // machines an earlier server process left running (see
  // workspaceRuntime::endLeftoverMachine). Call once, before Start;
  // failures are logged.
  virtual void EndLeftoverMachines() = 0;
  // Serves HTTP until ShutdownHTTP; then returns ErrServerClosed, otherwise
  // the listener's failure ("listen tcp :8080: bind: address already in use").
  virtual base::Error Start() = 0;
  // Quiesces the service, stops the machines of every runtime built so far,
  // ends the event loops, writes the final machine states and closes the
  // state stores (every later change is written at once). Called once.
  virtual base::Error StopVMs(const base::Context& ctx, VMShutdownOptions opts) = 0;
  // The HTTP server's graceful shutdown within ctx (upgraded connections
  // are neither waited for nor closed).
  virtual base::Error ShutdownHTTP(const base::Context& ctx) = 0;
  // The whole answer path (cross-origin wrapper and router), for tests and
  // for the HTTP server.
  virtual void serveHTTP(ResponseWriter& w, Request& r) = 0;

 protected:
  Server() = default;
};

}  // namespace api
