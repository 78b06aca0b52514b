// Tests: the one way into a workspace runtime's own fields. Each call takes
// the lock that guards what it reaches, as the runtime does.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "internal/api/workspace.h"

namespace api {

class workspaceRuntimeTestPeer {
 public:
  explicit workspaceRuntimeTestPeer(const std::shared_ptr<workspaceRuntime>& ws) : ws_(*ws) {}

  prepareJobTable& prepareJobs() { return ws_.prepareTable; }
  // While held, the event loop stops at its next event, and whoever waits
  // for the loop to end (a removal) waits for this.
  std::unique_lock<std::mutex> holdEventsApply() { return std::unique_lock<std::mutex>(ws_.eventsApplyMu); }
  // True when the prepare-job table holds no job at all.
  bool prepareJobsEmpty() const {
    std::shared_lock<std::shared_mutex> lk(ws_.prepareTable.prepareMu);
    return ws_.prepareTable.prepareJobs.empty();
  }

 private:
  workspaceRuntime& ws_;
};

}  // namespace api
