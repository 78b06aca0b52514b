// The QMP event reader of a run: turns QEMU's guest events into hub events.
// The reader takes mu (for SHUTDOWN and, through the status, for STOP) while
// other operations may hold mu and wait for a QMP reply; the QMP client hands
// replies over without waiting for this reader, so that never deadlocks.
#include <map>
#include <thread>

#include "internal/base/text.h"
#include "internal/vm/manager.h"

namespace vm {
namespace {

std::optional<base::json> eventData(const base::json& data) {
  if (data.is_null()) return std::nullopt;
  return data;
}

}  // namespace

void Manager::readQMPEvents(std::shared_ptr<Manager> m, std::shared_ptr<vmRunState> run,
                            std::shared_ptr<QMPEventStream> stream, base::Context stopCtx,
                            std::shared_ptr<base::Signal> done) {
  for (;;) {
    auto ev = stream->next(stopCtx);
    if (!ev || stopCtx.done()) break;
    m->handleQMPEventForRun(run, ev->event, ev->data);
  }
  done->fire();
}

void Manager::startQMPEventMonitorLocked() {
  if (!domain) return;
  auto run = activeRun;
  stopQMPEventMonitorLocked();
  auto stream = domain->subscribeEvents();
  if (!stream) {
    publish("warn", "failed to subscribe to qmp events", base::json{{"error", stream.error().text()}});
    return;
  }
  auto [stopCtx, cancel] = base::Context::withCancel(base::Context::background());
  auto s = *stream;
  qmpEventsStop = [cancel, s] {
    cancel();
    s->stop();
  };
  auto done = std::make_shared<base::Signal>();
  if (run) run->eventsDone = done;
  std::thread(&Manager::readQMPEvents, shared_from_this(), run, s, stopCtx, done).detach();
}

void Manager::stopQMPEventMonitorLocked() {
  if (!qmpEventsStop) return;
  auto stop = std::move(qmpEventsStop);
  qmpEventsStop = nullptr;
  stop();
}

void Manager::handleQMPEventForRun(const std::shared_ptr<vmRunState>& run, const std::string& name,
                                   const base::json& data) {
  std::string event = base::trimSpace(name);
  if (event == "RESET") {
    // Published without mu; a reader whose run has ended drops what it sees.
    if (run && run->retired) return;
    publish("vm.reset", "guest reset detected", eventData(data));
    return;
  }
  if (event == "SHUTDOWN") {
    std::lock_guard g(mu);
    if (run && run == activeRun) run->shutdownObserved = true;
    return;
  }
  if (event == "STOP") {
    Status st;
    {
      std::lock_guard g(mu);
      if (!run || run != activeRun) return;
      st = statusLocked();
    }
    if (st.error.empty()) {
      publish("vm.pause", "guest execution stopped", eventData(data));
      return;
    }
    publish("vm.error", st.error,
            base::sortedObject(std::map<std::string, base::json>{{"pid", st.pid},
                                                                 {"qmpStatus", st.qmpStatus},
                                                                 {"error", st.error},
                                                                 {"logPath", st.logPath},
                                                                 {"logTail", st.logTail}}));
  }
}

}  // namespace vm
