// Tests: the one way into a Manager's own fields and helpers. Each *Locked
// call and each run-state field needs the lock from lock() held, as inside
// the manager; the fixed fields and the firmware helpers need none.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "internal/vm/manager.h"

namespace vm {

// A configuration record and its lock as a test holds them, read the way a
// workspace runtime serves its own: a whole copy under the read lock.
inline ConfigSource lockedConfig(const config::Config& cfg, std::shared_mutex& mu) {
  return [&cfg, &mu] {
    std::shared_lock lock(mu);
    return cfg;
  };
}

class ManagerTestPeer {
 public:
  explicit ManagerTestPeer(const std::shared_ptr<Manager>& m) : m_(*m) {}

  [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock(m_.mu); }

  // Fixed at construction.
  const std::string& imageDir() const { return m_.imageDir; }
  const std::string& logDir() const { return m_.logDir; }
  const std::string& viewerPath() const { return m_.viewerPath; }
  const portforward::Blacklist& blacklist() const { return m_.blacklist; }

  // Guarded by lock().
  std::shared_ptr<base::Process>& proc() { return m_.proc; }
  std::shared_ptr<base::Signal>& exitCh() { return m_.exitCh; }
  std::shared_ptr<vmRunState>& activeRun() { return m_.activeRun; }
  std::shared_ptr<QMPMonitor>& mon() { return m_.mon; }
  std::shared_ptr<QMPDomain>& domain() { return m_.domain; }
  std::shared_ptr<base::Process>& swtpm() { return m_.swtpm; }
  std::string& swtpmSockPath() { return m_.swtpmSockPath; }
  bool& stopRequested() { return m_.stopRequested; }
  bool& forcingStop() { return m_.forcingStop; }
  std::string& viewURL() { return m_.viewURL; }

  base::Result<std::string> ensureDiskImageLocked(const base::Context& ctx, const config::Config& cfg) {
    return m_.ensureDiskImageLocked(ctx, cfg);
  }
  base::Result<LaunchSpec> buildLaunchSpecLocked(const base::Context& ctx, const config::Config& cfg,
                                                 const std::string& bootISO, const std::string& attachISO,
                                                 const std::string& versionHint, const std::string& diskPath) {
    return m_.buildLaunchSpecLocked(ctx, cfg, bootISO, attachISO, versionHint, diskPath);
  }
  base::Result<OVMFPair> resolveOVMFPaths(const config::Config& cfg) const { return m_.resolveOVMFPaths(cfg); }
  base::Result<OVMFPair> ensureOVMFFirmwarePaths(const OVMFPair& sources) const {
    return m_.ensureOVMFFirmwarePaths(sources);
  }
  base::Error startSWTPMLocked(const base::Context& ctx, const config::Config& cfg) {
    return m_.startSWTPMLocked(ctx, cfg);
  }
  void stopSWTPMLocked() { m_.stopSWTPMLocked(); }
  void stopQMPEventMonitorLocked() { m_.stopQMPEventMonitorLocked(); }
  // Called without the lock, as the run's event reader does.
  void handleQMPEventForRun(const std::shared_ptr<vmRunState>& run, const std::string& name, const base::json& data) {
    m_.handleQMPEventForRun(run, name, data);
  }
  base::Error startViewer(const std::string& transport, const config::Config& cfg) {
    return m_.startViewer(transport, cfg);
  }

 private:
  Manager& m_;
};

}  // namespace vm
