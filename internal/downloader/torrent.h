// BitTorrent downloads. The server has one TorrentManager: one engine
// client, and one session per info hash that every workspace asking for the
// same ISO shares. A session waits for the torrent's metadata, downloads
// only the ISO's file, verifies it against the source's checksum, and the
// finished file reaches the ISO cache as a hard link. The session then
// seeds until twice the ISO's size has been uploaded (its data is then
// removed; the cached ISO stays) or the manager is closed.
#pragma once

#include <cstdint>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/downloader/downloader.h"

namespace downloader {

// How the engine meets the network. The defaults are production's: DHT,
// local peer discovery, UPnP and NAT-PMP on, any interface, a port chosen by
// the system. Tests and benchmarks turn the discovery off and listen on
// loopback only.
struct EngineSettings {
  bool dht = true;
  bool lsd = true;
  bool upnp = true;
  bool natpmp = true;
  std::string listenInterfaces = "0.0.0.0:0,[::]:0";
  bool multipleConnectionsPerIP = false;  // several peers on one address (loopback)
  // uTP besides TCP. Over loopback the engine's uTP moves a few MB/s where
  // TCP moves hundreds.
  bool utp = true;
};

struct TorrentOptions {
  EngineSettings engine;
  // Announce URLs added to every session; the built-in list when unset.
  std::optional<std::string> trackerList;
  base::Duration metadataTimeout = std::chrono::seconds(180);
  base::Duration progressInterval = std::chrono::seconds(2);
  base::Duration stallLimit = std::chrono::seconds(600);  // without growth of the completed bytes
  base::Duration seedingInterval = std::chrono::seconds(30);
};

class TorrentManager final : public TorrentDownloader {
 public:
  // Closes and waits for the sessions' tasks.
  ~TorrentManager() override;

  // Fetches the ISO named by source (a magnet link with a v1 info hash; its
  // Filename, Size and Checksum as the catalog gives them) into dest, which
  // then shares its inode with the engine's file. The checksum is always
  // verified. A caller whose ctx ends gets ctx's error; the session goes on
  // for the others. Events go to hub, reports to progress (both may be
  // empty) for as long as the session runs.
  base::Error Download(const base::Context& ctx, const Source& source, const std::string& dest, bool verify,
                       std::shared_ptr<events::Hub> hub, ProgressFunc progress) override;

  // Ends every session's tasks (seeding sessions publish
  // "torrent.seeding.stopped") and stops the engine: its torrents paused,
  // it neither listens nor looks for peers, and it is destroyed with the
  // manager, once no task can be inside a call on it. Later Downloads fail
  // with "context canceled". Safe to call more than once.
  void Close();

  struct Impl;

 private:
  friend class TorrentManagerTestPeer;
  friend std::shared_ptr<TorrentManager> NewTorrentManager(const std::string& isoCacheDir, TorrentOptions opts);
  explicit TorrentManager(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  std::shared_ptr<Impl> impl_;
};

// What tests may see of a manager.
class TorrentManagerTestPeer {
 public:
  // The engine's listening port; 0 before the engine exists.
  static int listenPort(const TorrentManager& m);
  // The hubs subscribed to the session of infoHash; 0 without one.
  static size_t hubCount(const TorrentManager& m, const std::string& infoHash);
};

// A manager whose engine keeps its data under isoCacheDir/.torrent-data.
// Nothing is created on disk and no engine is started until the first
// Download.
std::shared_ptr<TorrentManager> NewTorrentManager(const std::string& isoCacheDir, TorrentOptions opts = {});

// ---- Parts with a contract of their own ----

// The built-in list of public announce URLs, one a line.
std::string_view embeddedTrackerList();

// One tier per usable line, in order: trimmed, not empty, not a "#"
// comment, a URL with a host and an http, https, udp, ws or wss scheme, not
// a repeat of an earlier line.
std::vector<std::vector<std::string>> parseTrackerTiers(std::string_view text);
bool supportedTrackerScheme(std::string_view scheme);

// A file of a torrent's metadata: its display path and length.
struct torrentFile {
  std::string path;
  int64_t length = 0;
};

// The index of the one file whose last path element is source.Filename
// (case matters), of source.Size bytes when that is above 0.
base::Result<size_t> selectTorrentFile(const std::vector<torrentFile>& files, const Source& source);

}  // namespace downloader
