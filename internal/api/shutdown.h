// Stopping the machines when the process ends. The coordination works on an
// abstract target per machine, so it is tested apart from the workspace
// runtime; workspaceShutdownTarget is the one real target.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/server.h"
#include "internal/api/workspace.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"

namespace api {

// One machine to bring down. Every operation may be called from any task.
class vmShutdownTarget {
 public:
  virtual ~vmShutdownTarget() = default;
  // Drops whatever would restart or start the machine on its own.
  virtual void CancelPendingRestart() = 0;
  // Forces the machine off within ctx.
  virtual base::Error ForcePowerOff(const base::Context& ctx) = 0;
  // A key that names the machine's workspace.
  virtual std::string ID() const = 0;
  // Asks the guest to power down without waiting; vm::ErrNotRunning when no
  // machine runs.
  virtual base::Error RequestPowerdown(const base::Context& ctx) = 0;
  // No error once the machine is down (at once when none runs); ctx's error
  // when ctx ends first.
  virtual base::Error WaitForExit(const base::Context& ctx) = 0;
};
using shutdownTargets = std::vector<std::shared_ptr<vmShutdownTarget>>;

// A workspace's machine: power-down requests and forced power-offs hold the
// runtime's vmActionMu (taken within the pass's scope), waits do not.
class workspaceShutdownTarget : public vmShutdownTarget {
 public:
  explicit workspaceShutdownTarget(std::shared_ptr<workspaceRuntime> ws) : ws(std::move(ws)) {}
  void CancelPendingRestart() override;
  base::Error ForcePowerOff(const base::Context& ctx) override;
  std::string ID() const override;
  base::Error RequestPowerdown(const base::Context& ctx) override;
  base::Error WaitForExit(const base::Context& ctx) override;

 private:
  std::shared_ptr<workspaceRuntime> ws;
};

// The emergency pass's own budget, not bounded by any caller's scope.
inline constexpr base::Duration kEmergencyForceBudget = std::chrono::seconds(12);
// The graceful mode's grace period when none is given.
inline constexpr base::Duration kDefaultGracePeriod = std::chrono::seconds(60);

// Brings every target down in the mode of opts (see StopVMs). The joined
// failures of the forced passes; in the graceful mode also ctx's error when
// it ended before every power-down request had answered.
base::Error stopVMTargets(const base::Context& ctx, const shutdownTargets& targets, const VMShutdownOptions& opts);
// One forced power-off per target, all at once; the failed targets in the
// order their failures arrived, and their errors joined
// ("force stop workspace <id>: <cause>").
std::pair<shutdownTargets, base::Error> forceStopTargetsOnce(const base::Context& ctx, const shutdownTargets& targets);
// forceStopTargetsOnce in a fresh scope of kEmergencyForceBudget; only the error.
base::Error emergencyForceStopTargets(const shutdownTargets& targets);
// The first target of every ID, in the order given.
shutdownTargets uniqueShutdownTargets(const shutdownTargets& targets);

}  // namespace api
