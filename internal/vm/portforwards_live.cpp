// Live port forwards and free human-monitor lines over the running
// machine's QMP connection. The operations that reach QEMU hold mu for
// their whole run; every monitor command carries its own time limit.
#include <functional>

#include "internal/base/text.h"
#include "internal/vm/manager.h"

namespace vm {

// Returned as the cause when a host port is on the reserved blacklist, so callers can test for it
// by identity.
const base::Error ErrHostPortReserved = base::sentinel("host port is reserved");

namespace {

using PayloadBuilder = std::function<base::Result<std::string>()>;

base::json forwardData(const portforward::Mapping& m) {
  return base::json{{"guestAddress", m.guestAddress},
                    {"guestPort", m.guestPort},
                    {"hostPort", m.hostPort},
                    {"id", m.id},
                    {"protocol", m.protocol}};
}

// Sends one human-monitor payload and answers the monitor's trimmed output.
base::Result<std::string> runHMPPayloadLocked(QMPDomain& dom, const PayloadBuilder& build, base::Duration limit) {
  // The payload is built lazily; a build error is returned without anything being sent.
  auto payload = build();
  if (!payload) return base::fail(payload.error());
  // A background context is used, so only the given limit bounds the monitor call.
  auto reply = dom.run(base::Context::background(), *payload, limit);
  if (!reply) return base::fail(reply.error());
  auto doc = base::parseJSON(*reply);
  if (!doc) return base::fail(base::wrap(doc.error(), "decode qmp result"));
  auto result = portforward::hmpExecuteResultFromJSON(*doc);
  if (!result) return base::fail(base::wrap(result.error(), "decode qmp result"));
  return base::trimSpace(result->output);
}

// A command with arguments, bounded by kQMPCommandTimeout.
base::Result<std::string> runHMPCommandLocked(QMPDomain& dom, const std::string& command,
                                              const std::vector<std::string>& args) {
  return runHMPPayloadLocked(
      dom, [&] { return portforward::BuildHumanMonitorCommand(command, args); }, kQMPCommandTimeout);
}

// A free line sent as typed, bounded by kQMPMonitorLineTimeout.
base::Result<std::string> runHMPLineLocked(QMPDomain& dom, const std::string& line) {
  return runHMPPayloadLocked(
      dom, [&] { return portforward::BuildHumanMonitorLine(line); }, kQMPMonitorLineTimeout);
}

base::Error addPortForwardLocked(QMPDomain& dom, const portforward::Mapping& m) {
  auto out = runHMPCommandLocked(dom, "hostfwd_add", {m.AddArgument()});
  if (!out) return base::wrap(out.error(), "hostfwd_add failed");
  // A monitor command can answer without a QMP error, so its output text is checked for error
  // words too.
  if (hmpOutputLooksLikeError(*out)) return base::newError(*out);
  return {};
}

base::Error removePortForwardLocked(QMPDomain& dom, const portforward::Mapping& m) {
  auto out = runHMPCommandLocked(dom, "hostfwd_remove", {m.RemoveArgument()});
  if (!out) return base::wrap(out.error(), "hostfwd_remove failed");
  // The rule is already gone: what the caller wanted.
  if (base::toLower(*out).find("not found") != std::string::npos) return {};
  if (hmpOutputLooksLikeError(*out)) return base::newError(*out);
  return {};
}

}  // namespace

// A case-insensitive substring test. For example, "Could not set up host forwarding rule" matches
// "could not". Empty output is never treated as an error.
bool hmpOutputLooksLikeError(std::string_view output) {
  std::string text = base::toLower(base::trimSpace(output));
  if (text.empty()) return false;
  for (const char* word : {"error", "failed", "invalid", "unknown", "could not", "can't", "in use"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string Manager::DefaultGuestAddress() const { return defaultGuestAddress; }

// Modifies the caller's mapping in place: first normalized with the default guest address, then
// validated, then checked against the reserved ports.
base::Error Manager::NormalizeAndValidateMapping(portforward::Mapping* m) const {
  if (!m) return base::newError("mapping is required");
  m->Normalize(defaultGuestAddress);
  if (base::Error err = m->Validate()) return err;
  // blacklist is fixed at construction, so no lock is needed.
  if (blacklist.Contains(m->protocol, m->hostPort)) {
    return base::withCause(fmt::format("{}: {}", ErrHostPortReserved.text(), m->hostPort), ErrHostPortReserved);
  }
  return {};
}

// The mapping is taken by value, so the normalized copy is what gets sent and published.
base::Error Manager::AddPortForward(portforward::Mapping m) {
  std::lock_guard g(mu);
  if (!isRunningLocked() || !mon || !domain) return ErrNotRunning;
  if (base::Error err = NormalizeAndValidateMapping(&m)) return err;
  if (base::Error err = addPortForwardLocked(*domain, m)) return err;
  publish("portforward.add", "port-forward mapping added", forwardData(m));
  return {};
}

base::Error Manager::RemovePortForward(portforward::Mapping m) {
  std::lock_guard g(mu);
  if (!isRunningLocked() || !mon || !domain) return ErrNotRunning;
  if (base::Error err = NormalizeAndValidateMapping(&m)) return err;
  if (base::Error err = removePortForwardLocked(*domain, m)) return err;
  publish("portforward.remove", "port-forward mapping removed",
          base::json{{"hostPort", m.hostPort}, {"id", m.id}, {"protocol", m.protocol}});
  return {};
}

// Disabled mappings are skipped. A failure does not stop the rest, and mappings applied before a
// failure stay applied and published. The failure texts are joined with "; ".
base::Error Manager::ApplyPortForwards(const std::vector<portforward::Mapping>& list) {
  std::lock_guard g(mu);
  if (!isRunningLocked() || !mon || !domain) return ErrNotRunning;
  std::vector<base::Error> failures;
  std::string text;
  for (portforward::Mapping m : list) {
    if (!m.enabled) continue;
    base::Error err = NormalizeAndValidateMapping(&m);
    if (!err) err = addPortForwardLocked(*domain, m);
    if (err) {
      base::Error one = base::wrap(err, m.Key());
      if (!text.empty()) text += "; ";
      text += one.text();
      failures.push_back(one);
      continue;
    }
    publish("portforward.apply", "port-forward mapping applied", forwardData(m));
  }
  if (failures.empty()) return {};
  // One text for the caller; each failure stays testable by identity.
  return base::withCause(text, base::join(failures));
}

// Output is returned whether or not it looks like an error. Only a successful call is published,
// and only with the trimmed line.
base::Result<std::string> Manager::RunMonitorCommand(const std::string& line) {
  std::lock_guard g(mu);
  if (!isRunningLocked() || !mon || !domain) return base::fail(ErrNotRunning);
  auto out = runHMPLineLocked(*domain, line);
  if (!out) return out;
  publish("monitor.command", "monitor command executed", base::json{{"command", base::trimSpace(line)}});
  return out;
}

}  // namespace vm
