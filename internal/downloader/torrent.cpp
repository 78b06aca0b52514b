// The BitTorrent manager and its sessions.
//
// Each session runs two threads of the manager, bound to the manager's
// scope and not to any caller: the download (metadata wait, file
// selection, progress and stall watch, verification) and the seeding
// (upload target, then clean-up). Download only waits on a session and
// links its file.
//
// Lock order: Impl::mu, then torrentSession::mu. Nothing takes them the
// other way; neither is held while publishing events or calling progress
// callbacks. Impl::threadsMu is a leaf.
#include "internal/downloader/torrent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <libtorrent/announce_entry.hpp>
#include <libtorrent/download_priority.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "internal/base/digest.h"
#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/downloader/trackers_embedded.h"
#include "internal/fsutil/fsutil.h"

namespace downloader {

namespace {

constexpr double kSeedRatio = 2.0;
// How often the download thread looks for the metadata, and the seeding
// clean-up for the engine to let go of a dropped torrent.
constexpr auto kEnginePoll = std::chrono::milliseconds(100);
constexpr auto kDropWait = std::chrono::seconds(5);

std::string errorText(const std::exception& e) { return e.what(); }

lt::settings_pack engineSettings(const EngineSettings& e) {
  lt::settings_pack p;
  p.set_bool(lt::settings_pack::enable_dht, e.dht);
  p.set_bool(lt::settings_pack::enable_lsd, e.lsd);
  p.set_bool(lt::settings_pack::enable_upnp, e.upnp);
  p.set_bool(lt::settings_pack::enable_natpmp, e.natpmp);
  p.set_str(lt::settings_pack::listen_interfaces, e.listenInterfaces);
  p.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, e.multipleConnectionsPerIP);
  p.set_bool(lt::settings_pack::enable_outgoing_utp, e.utp);
  p.set_bool(lt::settings_pack::enable_incoming_utp, e.utp);
  // Between the metadata's arrival and the choice of the ISO's file the
  // torrent wants nothing; the engine would then drop its connections to
  // seeds as redundant and not dial them again for a minute.
  p.set_bool(lt::settings_pack::close_redundant_connections, false);
  // Nothing reads the engine's alerts; progress is polled.
  p.set_int(lt::settings_pack::alert_mask, 0);
  return p;
}

// The v1 info hash of a magnet link as 40 lower-case hex digits, with the
// parameters to add it.
struct parsedMagnet {
  std::string infoHash;
  lt::add_torrent_params params;
};

base::Result<parsedMagnet> parseMagnet(const std::string& uri) {
  lt::error_code ec;
  lt::add_torrent_params p = lt::parse_magnet_uri(uri, ec);
  if (ec) return base::fail(base::wrap(base::newError(ec.message()), "parse magnet URI"));
  // The engine takes a link with only a v2 hash and leaves the v1 hash zero;
  // sessions are keyed by the v1 hash, so such a link is refused as unparsable.
  if (p.info_hashes.has_v2() && !p.info_hashes.has_v1()) {
    return base::fail(base::wrap(base::newError("only a v2 info hash is given"), "parse magnet URI"));
  }
  lt::sha1_hash v1 = p.info_hashes.v1;
  if (v1.is_all_zeros()) return base::fail(base::newError("magnet URI does not contain a v1 info hash"));
  return parsedMagnet{base::hexEncode(std::string_view(v1.data(), v1.size())), std::move(p)};
}

}  // namespace

// One download of one info hash, shared by every caller.
struct torrentSession {
  std::string infoHash;    // the table's key
  Source source;           // of the request that started it
  lt::torrent_handle torrent;
  std::string saveDir;     // dataDir/infoHash: the torrent's files and nothing else

  std::mutex mu;
  std::condition_variable cv;                     // ready, delivered, dataRemoved
  bool ready = false;                             // the download has ended; stays set
  base::Error err;                                // why it failed; empty after success
  std::string dataPath;                           // the selected file in saveDir
  std::vector<std::shared_ptr<events::Hub>> hubs;  // one per workspace that asked
  std::vector<ProgressFunc> progress;             // every caller's, in order
  bool delivered = false;                         // linked into the cache for some caller
  bool dataRemoved = false;                       // seeding ended and saveDir is going away
};

struct TorrentManager::Impl : std::enable_shared_from_this<TorrentManager::Impl> {
  std::string dataDir;  // isoCacheDir/.torrent-data
  TorrentOptions opts;
  base::Context ctx = base::Context::background();  // ended by Close
  base::CancelFunc cancel;

  std::mutex mu;
  std::unique_ptr<lt::session> client;                              // guarded by mu; created on first use
  bool closed = false;                                              // guarded by mu
  // The client once closed, its torrents paused and its network off: a
  // session thread may still be inside a call on one of its torrents,
  // which waits on the engine's own state, so the engine goes only once
  // those threads are joined. Guarded by mu.
  std::unique_ptr<lt::session> closedClient;
  std::map<std::string, std::shared_ptr<torrentSession>> sessions;  // guarded by mu

  std::mutex threadsMu;
  std::vector<std::thread> threads;  // guarded by threadsMu; joined by the manager's destructor

  base::Result<std::shared_ptr<torrentSession>> getOrStartSession(parsedMagnet magnet, const Source& source,
                                                                   const std::shared_ptr<events::Hub>& hub,
                                                                   const ProgressFunc& progress);
  base::Result<lt::session*> clientLocked();
  void removeSession(const std::shared_ptr<torrentSession>& s);
  void drop(const std::shared_ptr<torrentSession>& s);
  void runSession(const std::shared_ptr<torrentSession>& s);
  void seedSession(const std::shared_ptr<torrentSession>& s);
  base::Error waitForMetadata(const std::shared_ptr<torrentSession>& s);
  void emitTorrentProgress(const std::shared_ptr<torrentSession>& s, int fileIndex, int64_t length, bool final);

  void spawn(std::function<void()> fn) {
    std::lock_guard<std::mutex> g(threadsMu);
    threads.emplace_back(std::move(fn));
  }
};

namespace {

void addSubscriber(torrentSession& s, const std::shared_ptr<events::Hub>& hub, const ProgressFunc& progress) {
  std::lock_guard<std::mutex> g(s.mu);
  if (hub && std::find(s.hubs.begin(), s.hubs.end(), hub) == s.hubs.end()) s.hubs.push_back(hub);
  if (progress) s.progress.push_back(progress);
}

void publish(torrentSession& s, const std::string& type, const std::string& message,
             std::map<std::string, base::json> data = {}) {
  std::vector<std::shared_ptr<events::Hub>> hubs;
  {
    std::lock_guard<std::mutex> g(s.mu);
    hubs = s.hubs;
  }
  data["infoHash"] = s.infoHash;
  data["filename"] = s.source.Filename;
  base::json body = base::sortedObject(data);
  for (const auto& h : hubs) h->Publish(type, message, body);
}

void publishProgress(torrentSession& s, const Progress& p) {
  std::vector<ProgressFunc> callbacks;
  {
    std::lock_guard<std::mutex> g(s.mu);
    callbacks = s.progress;
  }
  for (const auto& cb : callbacks) cb(p);
}

void setError(torrentSession& s, const base::Error& err) {
  {
    std::lock_guard<std::mutex> g(s.mu);
    s.err = err;
  }
  if (err) publish(s, "torrent.download.failed", "torrent ISO download failed", {{"error", err.text()}});
}

// Engine calls on a torrent that the engine has already let go of (dropped,
// or the client closed) throw; they count as nothing known.
int64_t uploadedBytes(const lt::torrent_handle& h) {
  try {
    return h.status().total_payload_upload;
  } catch (const std::exception&) {
    return 0;
  }
}

int64_t completedBytes(const lt::torrent_handle& h, int fileIndex) {
  try {
    auto p = h.file_progress();
    return fileIndex < static_cast<int>(p.size()) ? p[static_cast<size_t>(fileIndex)] : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

int activePeers(const lt::torrent_handle& h) {
  try {
    return h.status().num_peers;
  } catch (const std::exception&) {
    return 0;
  }
}

// Every piece of the file has passed the engine's hash check (a byte count
// alone would trust data not yet checked), and no check is under way.
bool torrentFileComplete(const lt::torrent_handle& h, int fileIndex, int64_t length) {
  try {
    if (completedBytes(h, fileIndex) < length) return false;
    lt::torrent_status st = h.status(lt::torrent_handle::query_pieces);
    if (st.state == lt::torrent_status::checking_files || st.state == lt::torrent_status::checking_resume_data) {
      return false;
    }
    auto ti = h.torrent_file();
    if (!ti || length <= 0) return length <= 0;
    const lt::file_storage& fs = ti->files();
    lt::file_index_t f(fileIndex);
    lt::piece_index_t first = fs.map_file(f, 0, 0).piece;
    lt::piece_index_t last = fs.map_file(f, length - 1, 0).piece;
    for (lt::piece_index_t p = first; p <= last; ++p) {
      if (static_cast<int>(p) >= st.pieces.size() || !st.pieces[p]) return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The engine's own cleaned path of the file; it must stay inside saveDir.
base::Result<std::string> enginePath(const lt::torrent_handle& h, int fileIndex, const std::string& saveDir) {
  std::shared_ptr<const lt::torrent_info> ti;
  try {
    ti = h.torrent_file();
  } catch (const std::exception& e) {
    return base::fail(base::newError(errorText(e)));
  }
  if (!ti) return base::fail(base::newError("torrent metadata is not available"));
  std::string rel = ti->files().file_path(lt::file_index_t(fileIndex));
  for (const auto& part : base::split(rel, '/')) {
    if (part.empty() || part == "." || part == "..") {
      return base::fail(base::errorf("torrent file path {} leaves the data directory", base::quote(rel)));
    }
  }
  return base::joinPath(saveDir, rel);
}

// Links the engine's file into the cache: a temporary link beside dest,
// renamed over it, so dest is never missing or half-replaced. The file is
// linked only once its download has passed every check, so dest never names
// a partial file. The temporary link has one fixed name, so one left by a
// crash is replaced here rather than keeping a whole ISO alive on its own.
base::Error linkTorrentISO(const std::string& dataPath, const std::string& dest) {
  std::string dir = base::dirName(dest);
  if (base::Error err = base::mkdirAll(dir, 0755)) return err;
  // The engine writes through its own cache; the bytes reach the disk
  // before a name in the cache (and then its sidecar) vouches for them.
  {
    base::UniqueFd data(::open(dataPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!data) return base::wrap(base::sysError("open", dataPath, errno), "link torrent ISO into cache");
    if (::fsync(data.get()) != 0) return base::wrap(base::sysError("sync", dataPath, errno), "link torrent ISO into cache");
  }
  // Not ending in .iso or .esd: never taken for a cached ISO.
  std::string tmp = base::joinPath(dir, "." + base::baseName(dest) + ".link");
  for (int attempt = 0;; attempt++) {
    if (base::Error err = base::removeFile(tmp)) return base::wrap(err, "link torrent ISO into cache");
    int rc;
    do {
      rc = ::link(dataPath.c_str(), tmp.c_str());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (errno == EEXIST && attempt < 100) continue;
      return base::wrap(base::sysError("link", tmp, errno), "link torrent ISO into cache");
    }
    base::Error renamed = base::renameDurably(tmp, dest);
    // Renaming one link of a file over another link of the same file does
    // nothing: the temporary name would stay. Gone either way.
    ::unlink(tmp.c_str());
    if (renamed) return base::wrap(renamed, "link torrent ISO into cache");
    return {};
  }
}

}  // namespace

base::Result<lt::session*> TorrentManager::Impl::clientLocked() {
  if (client) return client.get();
  if (base::Error err = base::mkdirAll(dataDir, 0755)) return base::fail(err);
  if (base::Error err = fsutil::EnsureNoCOW(dataDir)) return base::fail(base::wrap(err, "configure torrent data directory"));
  try {
    client = std::make_unique<lt::session>(lt::session_params(engineSettings(opts.engine)));
  } catch (const std::exception& e) {
    return base::fail(base::wrap(base::newError(errorText(e)), "create torrent client"));
  }
  return client.get();
}

base::Result<std::shared_ptr<torrentSession>> TorrentManager::Impl::getOrStartSession(
    parsedMagnet magnet, const Source& source, const std::shared_ptr<events::Hub>& hub, const ProgressFunc& progress) {
  std::lock_guard<std::mutex> g(mu);
  if (closed || ctx.done()) return base::fail(ctx.err());  // closing cancels first
  if (auto it = sessions.find(magnet.infoHash); it != sessions.end()) {
    const Source& have = it->second->source;
    if (have.Filename != source.Filename || have.Size != source.Size ||
        base::toLower(have.Checksum) != base::toLower(source.Checksum)) {
      return base::fail(base::errorf("torrent {} is already active with different ISO metadata", magnet.infoHash));
    }
    addSubscriber(*it->second, hub, progress);
    return it->second;
  }
  auto c = clientLocked();
  if (!c) return base::fail(c.error());

  auto s = std::make_shared<torrentSession>();
  s->infoHash = magnet.infoHash;
  s->source = source;
  s->saveDir = base::joinPath(dataDir, magnet.infoHash);
  lt::add_torrent_params& p = magnet.params;
  p.save_path = s->saveDir;
  // Only the ISO's file is asked for, once the metadata names it; the
  // engine's queue must never pause a session on its own.
  p.flags |= lt::torrent_flags::default_dont_download;
  p.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
  lt::error_code ec;
  s->torrent = (*c)->add_torrent(std::move(p), ec);
  if (ec) return base::fail(base::wrap(base::newError(ec.message()), "add magnet"));
  auto tiers = parseTrackerTiers(opts.trackerList ? std::string_view(*opts.trackerList) : embeddedTrackerList());
  try {
    for (size_t i = 0; i < tiers.size(); i++) {
      for (const auto& url : tiers[i]) {
        lt::announce_entry ae(url);
        ae.tier = static_cast<std::uint8_t>(std::min<size_t>(i, 255));
        s->torrent.add_tracker(ae);
      }
    }
  } catch (const std::exception&) {
    // A torrent the engine refused already is seen by the metadata wait.
  }
  addSubscriber(*s, hub, progress);
  sessions[s->infoHash] = s;
  auto self = shared_from_this();
  spawn([self, s] { self->seedSession(s); });
  spawn([self, s] { self->runSession(s); });
  return s;
}

void TorrentManager::Impl::removeSession(const std::shared_ptr<torrentSession>& s) {
  std::lock_guard<std::mutex> g(mu);
  auto it = sessions.find(s->infoHash);
  if (it != sessions.end() && it->second == s) sessions.erase(it);
}

void TorrentManager::Impl::drop(const std::shared_ptr<torrentSession>& s) {
  std::lock_guard<std::mutex> g(mu);
  if (!client) return;  // closing the client dropped every torrent
  try {
    client->remove_torrent(s->torrent);
  } catch (const std::exception&) {
    // Already gone.
  }
}

base::Error TorrentManager::Impl::waitForMetadata(const std::shared_ptr<torrentSession>& s) {
  auto deadline = base::Clock::now() + opts.metadataTimeout;
  while (true) {
    try {
      if (s->torrent.status().has_metadata) return {};
    } catch (const std::exception& e) {
      if (ctx.done()) return ctx.err();
      return base::newError(errorText(e));
    }
    auto now = base::Clock::now();
    if (now >= deadline) return base::newError("torrent metadata timeout");
    if (base::Error err = ctx.waitFor(std::min<base::Duration>(kEnginePoll, deadline - now))) return err;
  }
}

void TorrentManager::Impl::emitTorrentProgress(const std::shared_ptr<torrentSession>& s, int fileIndex,
                                               int64_t length, bool final) {
  int64_t bytes = completedBytes(s->torrent, fileIndex);
  Progress p{bytes, length, calculatePercent(bytes, length, final)};
  publishProgress(*s, p);
  publish(*s, "torrent.download.progress", "downloading ISO from BitTorrent",
          {{"bytes", p.Bytes}, {"total", p.Total}, {"percent", p.Percent}, {"activePeers", activePeers(s->torrent)}});
}

void TorrentManager::Impl::runSession(const std::shared_ptr<torrentSession>& s) {
  bool succeeded = false;
  auto body = [&]() -> base::Error {
    publish(*s, "torrent.metadata.waiting", "waiting for torrent metadata");
    if (base::Error err = waitForMetadata(s)) return err;

    std::vector<torrentFile> files;
    try {
      auto ti = s->torrent.torrent_file();
      if (!ti) return base::newError("torrent metadata is not available");
      const lt::file_storage& fs = ti->files();
      for (lt::file_index_t i : fs.file_range()) files.push_back({fs.file_path(i), fs.file_size(i)});
    } catch (const std::exception& e) {
      return base::newError(errorText(e));
    }
    auto index = selectTorrentFile(files, s->source);
    if (!index) return index.error();
    int fileIndex = static_cast<int>(*index);
    int64_t length = files[*index].length;
    auto path = enginePath(s->torrent, fileIndex, s->saveDir);
    if (!path) return path.error();
    {
      std::lock_guard<std::mutex> g(s->mu);
      s->dataPath = *path;
    }
    publish(*s, "torrent.metadata.ready", "torrent metadata ready", {{"size", length}});
    try {
      std::vector<lt::download_priority_t> prio(files.size(), lt::dont_download);
      prio[*index] = lt::default_priority;
      s->torrent.prioritize_files(prio);
    } catch (const std::exception& e) {
      if (ctx.done()) return ctx.err();
      return base::newError(errorText(e));
    }

    int64_t lastBytes = completedBytes(s->torrent, fileIndex);
    auto lastGrowth = base::Clock::now();
    while (true) {
      emitTorrentProgress(s, fileIndex, length, false);
      if (torrentFileComplete(s->torrent, fileIndex, length)) {
        emitTorrentProgress(s, fileIndex, length, false);
        // Pieces that passed their hashes can still make a file other than
        // the one the catalog vouches for.
        if (base::Error err = verifyChecksum(*path, base::toLower(s->source.Checksum))) return err;
        emitTorrentProgress(s, fileIndex, length, true);
        publish(*s, "torrent.download.done", "torrent ISO download finished", {{"bytes", length}});
        succeeded = true;
        return {};
      }
      if (base::Error err = ctx.waitFor(opts.progressInterval)) return err;
      int64_t bytes = completedBytes(s->torrent, fileIndex);
      auto now = base::Clock::now();
      if (bytes > lastBytes) {
        lastBytes = bytes;
        lastGrowth = now;
      } else if (now - lastGrowth >= opts.stallLimit) {
        return base::errorf("torrent download stalled for {}", base::formatDuration(opts.stallLimit));
      }
    }
  };
  base::Error err = body();
  if (err) setError(*s, err);
  if (!succeeded) {
    drop(s);
    removeSession(s);
  }
  {
    std::lock_guard<std::mutex> g(s->mu);
    s->ready = true;
    s->cv.notify_all();
  }
}

void TorrentManager::Impl::seedSession(const std::shared_ptr<torrentSession>& s) {
  const int64_t target = 2 * s->source.Size;
  auto ratio = [&](int64_t uploaded) {
    return s->source.Size > 0 ? static_cast<double>(uploaded) / static_cast<double>(s->source.Size) : 0.0;
  };
  auto data = [&](int64_t uploaded) -> std::map<std::string, base::json> {
    return {{"uploadedBytes", uploaded}, {"targetBytes", target}, {"ratio", ratio(uploaded)}};
  };
  publish(*s, "torrent.seeding.started", "torrent seeding started", {{"targetBytes", target}, {"targetRatio", kSeedRatio}});
  bool readySeen = false, deliveredSeen = false;
  while (true) {
    int64_t uploaded = uploadedBytes(s->torrent);
    bool delivered;
    {
      std::lock_guard<std::mutex> g(s->mu);
      delivered = s->delivered;
    }
    if (delivered && uploaded >= target) {
      publish(*s, "torrent.seeding.completed", "torrent seeding target reached", data(uploaded));
      // Out of the table first, so no new caller finds it; a caller that
      // found it before sees dataRemoved and starts afresh.
      removeSession(s);
      {
        std::lock_guard<std::mutex> g(s->mu);
        s->dataRemoved = true;
      }
      drop(s);
      // The engine lets go of the torrent's files before they are removed.
      auto until = base::Clock::now() + kDropWait;
      while (s->torrent.is_valid() && base::Clock::now() < until && !ctx.waitFor(kEnginePoll)) {
      }
      (void)base::removeAll(s->saveDir);  // a leftover only costs disk space
      return;
    }
    enum { tick, gotDelivered, gotReady } woke = tick;
    {
      std::unique_lock<std::mutex> lk(s->mu);
      ctx.waitUntilFor(lk, s->cv, opts.seedingInterval,
                       [&] { return (s->delivered && !deliveredSeen) || (s->ready && !readySeen); });
      if (s->ready && !readySeen) {
        woke = gotReady;
        readySeen = true;
        if (s->err) return;  // the failure has been published
      }
      if (s->delivered && !deliveredSeen) {
        woke = gotDelivered;
        deliveredSeen = true;
      }
    }
    if (ctx.done()) {
      int64_t now = uploadedBytes(s->torrent);
      publish(*s, "torrent.seeding.stopped", "torrent seeding stopped", data(now ? now : uploaded));
      return;
    }
    if (woke == tick) publish(*s, "torrent.seeding.progress", "torrent seeding in progress", data(uploaded));
  }
}

TorrentManager::~TorrentManager() {
  Close();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> g(impl_->threadsMu);
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
  std::unique_ptr<lt::session> engine;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    engine = std::move(impl_->closedClient);
  }
  // Never under the lock: the engine stops its own threads as it goes.
  engine.reset();
}

base::Error TorrentManager::Download(const base::Context& ctx, const Source& source, const std::string& dest, bool,
                                     std::shared_ptr<events::Hub> hub, ProgressFunc progress) {
  auto magnet = parseMagnet(source.URL);
  if (!magnet) return magnet.error();
  // A session whose data went away under us is replaced once.
  for (int attempt = 0; attempt < 2; attempt++) {
    auto s = impl_->getOrStartSession(*magnet, source, hub, progress);
    if (!s) return s.error();
    torrentSession& session = **s;
    {
      std::unique_lock<std::mutex> lk(session.mu);
      if (!ctx.waitUntil(lk, session.cv, [&] { return session.ready; })) return ctx.err();
      if (session.err) return session.err;
      if (session.dataRemoved) continue;
      // Under the session's lock, so the seeding cannot remove the data
      // between the check and the link.
      if (base::Error err = linkTorrentISO(session.dataPath, dest)) return err;
    }
    auto st = base::statPath(dest);
    if (!st) return st.error();
    if (base::Error err = writeCachedISOMetadata(dest, *st, source)) return err;
    {
      std::lock_guard<std::mutex> g(session.mu);
      session.delivered = true;
      session.cv.notify_all();
    }
    return {};
  }
  return base::errorf("torrent {} data was removed while it was being delivered", magnet->infoHash);
}

void TorrentManager::Close() {
  impl_->cancel();
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->closed = true;
  if (!impl_->client) return;
  // Destroying the engine while a session thread waits in a call on one of
  // its torrents would free what that call waits on. So the engine stops
  // every torrent and its network here (both only posted to its own
  // thread) and is destroyed with the manager, once the session threads,
  // which end with the cancelled scope, are joined.
  try {
    impl_->client->pause();
    lt::settings_pack quiet;
    quiet.set_str(lt::settings_pack::listen_interfaces, "");
    quiet.set_bool(lt::settings_pack::enable_dht, false);
    quiet.set_bool(lt::settings_pack::enable_lsd, false);
    quiet.set_bool(lt::settings_pack::enable_upnp, false);
    quiet.set_bool(lt::settings_pack::enable_natpmp, false);
    impl_->client->apply_settings(std::move(quiet));
  } catch (const std::exception&) {
    // The engine is stopping already.
  }
  impl_->closedClient = std::move(impl_->client);
}

std::shared_ptr<TorrentManager> NewTorrentManager(const std::string& isoCacheDir, TorrentOptions opts) {
  auto impl = std::make_shared<TorrentManager::Impl>();
  impl->dataDir = base::joinPath(isoCacheDir, ".torrent-data");
  impl->opts = std::move(opts);
  std::tie(impl->ctx, impl->cancel) = base::Context::withCancel(base::Context::background());
  return std::shared_ptr<TorrentManager>(new TorrentManager(std::move(impl)));
}

int TorrentManagerTestPeer::listenPort(const TorrentManager& m) {
  std::lock_guard<std::mutex> g(m.impl_->mu);
  return m.impl_->client ? m.impl_->client->listen_port() : 0;
}

size_t TorrentManagerTestPeer::hubCount(const TorrentManager& m, const std::string& infoHash) {
  std::shared_ptr<torrentSession> s;
  {
    std::lock_guard<std::mutex> g(m.impl_->mu);
    auto it = m.impl_->sessions.find(infoHash);
    if (it == m.impl_->sessions.end()) return 0;
    s = it->second;
  }
  std::lock_guard<std::mutex> g(s->mu);
  return s->hubs.size();
}

std::string_view embeddedTrackerList() { return kEmbeddedTrackerList; }

bool supportedTrackerScheme(std::string_view scheme) {
  static const std::set<std::string> schemes{"http", "https", "udp", "ws", "wss"};
  return schemes.count(base::toLower(base::trimSpace(scheme))) > 0;
}

std::vector<std::vector<std::string>> parseTrackerTiers(std::string_view text) {
  std::vector<std::vector<std::string>> tiers;
  std::set<std::string> seen;
  for (const auto& raw : base::split(text, '\n')) {
    std::string line = base::trimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    auto u = base::parseURL(line);
    if (!u || u->host.empty() || !supportedTrackerScheme(u->scheme)) continue;
    if (!seen.insert(line).second) continue;
    tiers.push_back({line});
  }
  return tiers;
}

base::Result<size_t> selectTorrentFile(const std::vector<torrentFile>& files, const Source& source) {
  std::optional<size_t> found;
  for (size_t i = 0; i < files.size(); i++) {
    if (base::baseName(files[i].path) != source.Filename) continue;
    if (source.Size > 0 && files[i].length != source.Size) {
      return base::fail(base::errorf("torrent ISO size mismatch: got={} want={}", files[i].length, source.Size));
    }
    if (found) {
      return base::fail(base::errorf("torrent metadata contains multiple files named {}", base::quote(source.Filename)));
    }
    found = i;
  }
  if (!found) return base::fail(base::errorf("torrent metadata does not contain ISO {}", base::quote(source.Filename)));
  return *found;
}

}  // namespace downloader
