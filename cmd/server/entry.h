// The process entry: logs, flags, dockur's files, the API server, the
// listening task, signal routing and the shutdown modes. run returns the
// exit status: 0 after a shutdown, 1 when start-up fails, 2 on a flag error
// (0 on a help request).
#pragma once

#include <string>
#include <vector>

#include "internal/api/server.h"

namespace server {

// args[0] is the program name.
int run(const std::vector<std::string>& args);

// The forced shutdown: machines forced off and the HTTP server shut down,
// sharing a 15-second budget; the outcome is logged.
void runForceShutdown(api::Server& srv);

// Where dockur's script and assets are: <baseDir>/dockur, or
// <baseDir>/internal/dockur when only that define.sh can be found.
struct DockurPaths {
  std::string definePath;
  std::string assetsDir;
};
DockurPaths findDockur(const std::string& baseDir);

}  // namespace server
