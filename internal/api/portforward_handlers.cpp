// The port-forward endpoints (list, create, remove) and free human-monitor
// lines for the running machine.
//
// A forward is checked against the stored ones, added to the running QEMU
// and stored under the workspace's portForwardMu, and a removal runs under
// it too, so two requests can never both store one host port. A machine
// start holds the lock across the start and its replay of the stored
// forwards (see workspace.h for the order).
#include <mutex>

#include "internal/api/server_internal.h"
#include "internal/base/digest.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"

namespace api {

namespace {

constexpr std::string_view kPortForwardPrefix = "/api/v1/port-forward/";

// "pf-<unix nanoseconds>-<8 hex digits from the secure source>", or
// "pf-<unix nanoseconds>" when the source fails.
std::string newPortForwardID() {
  int64_t nanos = base::now().unixNanos();
  auto random = base::randomBytes(4);
  if (!random) return fmt::format("pf-{}", nanos);
  return fmt::format("pf-{}-{}", nanos, base::hexEncode(*random));
}

// The POST body as a mapping: the id trimmed, enabled unless it says false.
base::Result<portforward::Mapping> decodePortForwardBody(std::string_view body) {
  auto v = base::parseJSON(body);
  if (!v) return base::fail(v.error());
  auto m = portforward::mappingFromJSON(*v);
  if (!m) return m;
  auto enabled = v->find("enabled");
  if (enabled == v->end() || enabled->is_null()) m->enabled = true;
  m->id = base::trimSpace(m->id);
  return m;
}

// The monitor line of a POST body: commandLine trimmed, or else command and
// args joined by single blanks; "" when neither is given.
base::Result<std::string> decodeMonitorLine(std::string_view body) {
  auto v = base::parseJSON(body);
  if (!v) return base::fail(v.error());
  if (!v->is_object()) return base::fail(base::newError("request body must be a JSON object"));
  auto text = [&](const char* key) -> base::Result<std::string> {
    auto it = v->find(key);
    if (it == v->end() || it->is_null()) return std::string();
    if (!it->is_string()) return base::fail(base::errorf("{} must be a string", key));
    return base::trimSpace(it->get<std::string>());
  };
  std::vector<std::string> args;
  if (auto it = v->find("args"); it != v->end() && !it->is_null()) {
    if (!it->is_array()) return base::fail(base::newError("args must be a list of strings"));
    for (const auto& a : *it) {
      if (!a.is_string()) return base::fail(base::newError("args must be a list of strings"));
      args.push_back(a.get<std::string>());
    }
  }
  auto line = text("commandLine");
  if (!line || !line->empty()) return line;
  auto command = text("command");
  if (!command || command->empty()) return command;
  std::string out = *command;
  for (const auto& a : args) out += " " + a;
  return out;
}

void publishPortForwardUpdate(workspaceRuntime& ws, const char* message, const std::string& id) {
  ws.hub->Publish("portforward.update", message, base::json{{"id", id}});
}

}  // namespace

void serverImpl::handlePortForwardCollection(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w,
                                         Request& r) {
  if (r.method == "GET") {
    base::json mappings = base::json::array();
    for (const auto& m : ws->store->Snapshot().portForwards) mappings.push_back(portforward::toJSON(m));
    base::json body = base::json::object();
    body["defaultGuestAddress"] = ws->vmMgr->DefaultGuestAddress();
    body["mappings"] = std::move(mappings);
    writeJSON(w, 200, body);
    return;
  }
  if (r.method != "POST") {
    w.writeHeader(405);
    return;
  }

  auto decoded = decodePortForwardBody(r.body());
  if (!decoded) {
    writeErr(w, 400, decoded.error());
    return;
  }
  portforward::Mapping m = std::move(*decoded);
  // Removal names the forward in its path: an id that the path cannot
  // carry as it stands could be stored but never removed again.
  if (m.id.empty()) {
    m.id = newPortForwardID();
  } else if (!portforward::IsNameableMappingID(m.id)) {
    writeErr(w, 400, base::newError("valid mapping id is required"));
    return;
  }
  if (auto err = ws->vmMgr->NormalizeAndValidateMapping(&m)) {
    writeErr(w, base::is(err, vm::ErrHostPortReserved) ? 409 : 400, err);
    return;
  }

  std::unique_lock<std::mutex> forwards = ws->lockPortForwards();
  for (const auto& stored : ws->store->Snapshot().portForwards) {
    if (stored.id == m.id) {
      writeErr(w, 409, base::errorf("port-forward id {} already exists", base::quote(m.id)));
      return;
    }
    if (stored.Key() == m.Key()) {
      writeErr(w, 409, base::errorf("mapping for {} already exists", m.Key()));
      return;
    }
  }

  bool live = false;
  if (m.enabled) {
    // Without a machine (or its control channel) the forward is only
    // stored; the next start applies it.
    base::Error err = ws->vmMgr->AddPortForward(m);
    if (err && !base::is(err, vm::ErrNotRunning)) {
      writeErr(w, 400, err);
      return;
    }
    live = !err;
  }

  // Not stored means not there: the store forgets it again, and QEMU too.
  if (auto err = ws->store->UpdateOrRevert([&](state::RuntimeState& st) { st.portForwards.push_back(m); })) {
    if (live) {
      if (auto rm = ws->vmMgr->RemovePortForward(m); rm && !base::is(rm, vm::ErrNotRunning)) {
        base::logf("[workspace] operation=port-forward-add workspace={} id={} action=remove-live result=failed error={}",
                   ws->workspaceID, base::quote(m.id), rm);
      }
    }
    writeErr(w, 500, err);
    return;
  }
  publishPortForwardUpdate(*ws, "port-forward mapping stored", m.id);
  writeJSON(w, 201, portforward::toJSON(m));
}

void serverImpl::handlePortForwardItem(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r) {
  if (r.method != "DELETE") {
    w.writeHeader(405);
    return;
  }
  std::string id =
      base::trimSpace(r.url.path.starts_with(kPortForwardPrefix) ? r.url.path.substr(kPortForwardPrefix.size()) : "");
  if (id.empty() || id.find('/') != std::string::npos) {
    writeErr(w, 400, base::newError("valid mapping id is required"));
    return;
  }

  std::unique_lock<std::mutex> forwards = ws->lockPortForwards();
  std::optional<portforward::Mapping> found;
  for (const auto& stored : ws->store->Snapshot().portForwards) {
    if (stored.id == id) {
      found = stored;
      break;
    }
  }
  if (!found) {
    writeErr(w, 404, base::errorf("mapping {} not found", base::quote(id)));
    return;
  }
  std::string warning;
  bool removedLive = false;
  if (found->enabled) {
    base::Error err = ws->vmMgr->RemovePortForward(*found);
    if (err && !base::is(err, vm::ErrNotRunning)) warning = err.text();
    removedLive = !err;
  }
  // Not removed from the store means still there: the running machine gets
  // the forward back.
  if (auto err = ws->store->UpdateOrRevert([&](state::RuntimeState& st) {
        std::erase_if(st.portForwards, [&](const portforward::Mapping& p) { return p.id == id; });
      })) {
    if (removedLive) {
      if (auto add = ws->vmMgr->AddPortForward(*found); add && !base::is(add, vm::ErrNotRunning)) {
        base::logf(
            "[workspace] operation=port-forward-remove workspace={} id={} action=add-live result=failed error={}",
            ws->workspaceID, base::quote(id), add);
      }
    }
    writeErr(w, 500, err);
    return;
  }
  publishPortForwardUpdate(*ws, "port-forward mapping removed", id);
  base::json body = base::json::object();
  body["id"] = id;
  body["removed"] = true;
  if (!warning.empty()) body["warning"] = warning;
  writeJSON(w, 200, body);
}

void serverImpl::handleMonitorCommand(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r) {
  if (r.method != "POST") {
    w.writeHeader(405);
    return;
  }
  auto line = decodeMonitorLine(r.body());
  if (!line) {
    writeErr(w, 400, line.error());
    return;
  }
  if (line->empty()) {
    writeErr(w, 400, base::newError("commandLine is required"));
    return;
  }
  auto out = ws->vmMgr->RunMonitorCommand(*line);
  if (!out) {
    writeErr(w, base::is(out.error(), vm::ErrNotRunning) ? 409 : 400, out.error());
    return;
  }
  base::json body = base::json::object();
  body["commandLine"] = *line;
  body["output"] = *out;
  body["timestamp"] = base::formatRFC3339(base::now());
  writeJSON(w, 200, body);
}

}  // namespace api
