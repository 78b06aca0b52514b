// The browser's view of a workspace: the noVNC web files, the VNC WebSocket
// and the events stream.
//
// No lock here: an events stream's state is touched only on its strand, and
// its request thread hands messages over through awaitOnStrand.
#include <sys/stat.h>

#include <future>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "internal/api/transport.h"
#include "internal/api/server_internal.h"
#include "internal/api/vnc_bridge.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/vm/launch.h"
#include "internal/vm/manager.h"

namespace api {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr std::string_view kNoVNCPrefix = "/novnc/";
// How many of the hub's recent events the first message of a stream carries.
constexpr int kSnapshotEvents = 200;
// The stream needs nothing from its client but control frames; a bigger
// message is refused from its frame header (close 1009) before it is read.
constexpr size_t kEventsClientMessageMax = 4096;

// One /ws/events connection. The request's thread takes events from the hub
// and sends them one at a time; a read loop on the strand discards what the
// browser sends, answers its close, and ends the stream when the browser goes.
class eventsStream : public std::enable_shared_from_this<eventsStream> {
 public:
  eventsStream(std::shared_ptr<wsStream> ws, wsStrand strand, std::shared_ptr<events::Hub> hub, int64_t subscription)
      : ws_(std::move(ws)), strand_(std::move(strand)), hub_(std::move(hub)), subscription_(subscription) {}

  void startReading() {
    asio::post(strand_, [self = shared_from_this()] { self->readLoop(); });
  }

  // Sends one text message and waits until it is out; false once the
  // stream has ended.
  bool send(std::string text) {
    auto msg = std::make_shared<std::string>(std::move(text));
    auto self = shared_from_this();
    wsError ec = awaitOnStrand(
        strand_, base::Context::background(),
        [self, msg](std::function<void(wsError)> done) {
          if (self->ended_) return done(asio::error::operation_aborted);
          self->ws_->text(true);
          self->ws_->async_write(asio::buffer(*msg), [msg, done](wsError ec, size_t) { done(ec); });
        },
        [] {});
    return !ec;
  }

  // Closes the connection first, then removes the subscription (ending the
  // sender's wait on the queue). Safe to call more than once.
  void end() {
    asio::post(strand_, [self = shared_from_this()] { self->endOnStrand(); });
  }

 private:
  void readLoop() {
    ws_->async_read(discard_, [self = shared_from_this()](wsError ec, size_t) {
      self->discard_.clear();
      if (ec) return self->endOnStrand();
      self->readLoop();
    });
  }

  void endOnStrand() {
    if (ended_) return;
    ended_ = true;
    dropWebsocket(ws_);
    hub_->Unsubscribe(subscription_);
  }

  std::shared_ptr<wsStream> ws_;
  wsStrand strand_;
  std::shared_ptr<events::Hub> hub_;
  int64_t subscription_;
  beast::flat_buffer discard_;  // what the browser sent last (strand only)
  bool ended_ = false;          // strand only
};

base::json prepareSnapshot(const workspaceRuntime& ws) {
  state::RuntimeState st = ws.runtimeSnapshot();
  base::json out = base::json::object();
  out["runtime"] = state::toJSON(st);
  std::vector<events::Event> recent = ws.hub->Recent(kSnapshotEvents);
  if (recent.empty()) {
    out["recentEvents"] = nullptr;
  } else {
    base::json list = base::json::array();
    for (const events::Event& e : recent) list.push_back(events::toJSON(e));
    out["recentEvents"] = std::move(list);
  }
  if (st.prepareJob) out["prepareJob"] = state::toJSON(*st.prepareJob);
  return out;
}

}  // namespace

void serverImpl::handleNoVNC(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r) {
  if (r.method != "GET" && r.method != "HEAD") {
    w.writeHeader(405);
    return;
  }
  std::string query = base::trimSpace(r.url.rawQuery);
  std::string suffix = query.empty() ? "" : "?" + query;
  // Before the folder is looked at, so that these work without one.
  if (r.url.path == "/novnc") return redirect(w, r, "/novnc/" + suffix, 307);
  if (r.url.path == "/novnc/") return redirect(w, r, "/novnc/vnc.html" + suffix, 307);

  std::string dir = ws->readConfig([](const config::Config& c) { return base::trimSpace(c.viewer.noVNCWebPath); });
  if (dir.empty()) return writeErr(w, 503, base::newError("novnc web path is not configured"));
  auto st = base::statPath(dir);
  if (!st) return writeErr(w, 503, base::wrap(st.error(), "novnc web path unavailable"));
  if (!S_ISDIR(st->st_mode)) return writeErr(w, 503, base::errorf("novnc web path is not a directory: {}", dir));
  if (!r.url.path.starts_with(kNoVNCPrefix) || (!r.url.rawPath.empty() && !r.url.rawPath.starts_with(kNoVNCPrefix))) {
    return notFound(w, r);
  }
  serveDir(w, r, dir, r.url.path.substr(kNoVNCPrefix.size()));
}

void serverImpl::handleVNCWS(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r) {
  if (r.method != "GET") {
    w.writeHeader(405);
    return;
  }
  // Before anything about the machine is looked at or dialled.
  if (!originAllowed(r)) return writeOriginRefused(w, r);
  if (!ws->vmMgr->GetStatus().running) return writeErr(w, 409, vm::ErrNotRunning);
  config::Config cfg = ws->configCopy();
  if (vm::normalizeVNCTransport(cfg.vm.vncTransport) == "qemu-websocket") {
    proxyWSBridgeToQEMUWebsocket(httpServer->executor(), w, r, vm::kVNCWebsocketBasePort + cfg.vm.vncDisplay);
  } else {
    proxyWSBridgeToVNCTCP(httpServer->executor(), w, r, vm::kVNCTCPBasePort + cfg.vm.vncDisplay);
  }
}

void serverImpl::handleEventsWS(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r) {
  if (!originAllowed(r)) return writeOriginRefused(w, r);
  auto strand = asio::make_strand(httpServer->executor());
  std::promise<std::shared_ptr<wsStream>> accepted;
  std::future<std::shared_ptr<wsStream>> upgraded = accepted.get_future();
  bool taken = upgradeWebsocket(w, r, strand, "", [&accepted](std::shared_ptr<wsStream> stream, wsError ec) {
    if (ec) {
      dropWebsocket(stream);
      stream.reset();
    }
    if (stream) stream->read_message_max(kEventsClientMessageMax);
    accepted.set_value(std::move(stream));
  });
  if (!taken) return;
  std::shared_ptr<wsStream> stream = upgraded.get();
  if (!stream) return;

  // Subscribed before the snapshot is taken, so that no event falls between
  // the two; one published in between may arrive twice.
  auto [id, queue] = ws->hub->Subscribe();
  auto session = std::make_shared<eventsStream>(stream, strand, ws->hub, id);
  session->startReading();
  events::Event snapshot{"snapshot", "initial state", prepareSnapshot(*ws), base::now()};
  bool open = session->send(base::marshalAnswer(events::toJSON(snapshot)));
  while (open) {
    std::optional<events::Event> e = queue->pop(base::Context::background());
    if (!e) break;
    open = session->send(base::marshalAnswer(events::toJSON(*e)));
  }
  session->end();
}

}  // namespace api
