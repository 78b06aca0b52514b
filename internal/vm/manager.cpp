/*
 * Builds a Manager from a configuration source, an event hub and option functions, and holds its
 * small helpers. NewManager fills defaults from one configuration copy, lets each option overwrite
 * them, then makes the directories absolute and builds the reserved-port blacklist from the final
 * port lists.
 */
#include "internal/vm/manager.h"

#include "internal/base/paths.h"
#include "internal/base/text.h"

namespace vm {

// An empty dir leaves the default, the configuration's storageDir.
ManagerOption WithImageDir(std::string dir) {
  return [dir = std::move(dir)](options& o) {
    if (!dir.empty()) o.imageDir = dir;
  };
}

ManagerOption WithLogDir(std::string dir) {
  return [dir = std::move(dir)](options& o) {
    if (!dir.empty()) o.logDir = dir;
  };
}

ManagerOption WithViewerPath(std::string path) {
  // Trimmed when the option is made, so a blank path keeps the default viewer path.
  return [path = base::trimSpace(path)](options& o) {
    if (!path.empty()) o.viewerPath = path;
  };
}

ManagerOption WithTimeouts(Timeouts t) {
  return [t](options& o) { o.timeouts = t; };
}

std::shared_ptr<Manager> NewManager(ConfigSource config, std::shared_ptr<events::Hub> hub,
                                    std::vector<ManagerOption> opts) {
  // Plain new because the default constructor is private; NewManager is a friend, but make_shared
  // could not reach it.
  std::shared_ptr<Manager> m(new Manager());
  m->configSource = std::move(config);
  m->hub = std::move(hub);
  config::Config c = m->configCopy();

  options o;
  o.imageDir = c.storageDir;
  o.logDir = c.storageDir;
  o.viewerPath = kDefaultViewerPath;
  o.defaultGuestAddress = kDefaultGuestAddress;
  // With display 41, the reserved ports are 3389, kVNCTCPBasePort + 41 and kVNCWebsocketBasePort +
  // 41.
  o.reservedTCPPorts = {3389, static_cast<int>(kVNCTCPBasePort + c.vm.vncDisplay),
                        static_cast<int>(kVNCWebsocketBasePort + c.vm.vncDisplay)};
  o.reservedUDPPorts = {3389};
  // Options run in order, so a later one overrides an earlier one.
  for (auto& opt : opts) opt(o);

  // Absolute, so the paths handed to QEMU match what it reports back.
  m->imageDir = o.imageDir.empty() ? "" : base::absPath(o.imageDir);
  m->logDir = o.logDir.empty() ? "" : base::absPath(o.logDir);
  m->viewerPath = o.viewerPath;
  m->defaultGuestAddress = o.defaultGuestAddress;
  m->reservedTCPPorts = o.reservedTCPPorts;
  m->reservedUDPPorts = o.reservedUDPPorts;
  m->timeouts = o.timeouts;
  // Follows the display number at construction; later changes do not move it.
  m->blacklist = portforward::NewBlacklist(std::vector<int64_t>(o.reservedTCPPorts.begin(), o.reservedTCPPorts.end()),
                                           std::vector<int64_t>(o.reservedUDPPorts.begin(), o.reservedUDPPorts.end()));
  return m;
}

Manager::~Manager() {
  // stopSWTPMLocked needs mu held, so the destructor takes it.
  std::lock_guard g(mu);
  stopSWTPMLocked();
}

std::string Manager::DiskPath() const { return base::joinPath(imageDir, kDiskFileName); }

// Without a source, every call answers a default-constructed configuration.
config::Config Manager::configCopy() const { return configSource ? configSource() : config::Config{}; }

void Manager::publish(const std::string& type, const std::string& message, std::optional<base::json> data) const {
  // Without a hub the event is dropped.
  if (hub) hub->Publish(type, message, std::move(data));
}

}  // namespace vm
