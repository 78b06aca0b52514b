// Downloads from loopback servers with our code and with the tools a user
// would pick instead, in one run, and prints times and ratios (the peer's
// time over ours: above 1, ours is faster). Every peer does the same work
// as the row it is compared with: the service fsyncs what it wrote, so its
// peers fsync too, and a verified download is compared with a download
// followed by sha256sum.
//
//   download_bench [bytes] [folder] [sections]
//     bytes     size of the file (default 2000000000)
//     folder    where files are written, on a real disk (default: .)
//     sections  comma-separated: single, ranged, torrent (default: all)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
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
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/downloader/downloader.h"
#include "internal/downloader/multipart.h"
#include "internal/downloader/testserver/server.h"
#include "internal/downloader/torrent.h"

namespace {

using Seconds = std::chrono::duration<double>;
namespace ts = downloader::testserver;

// Bytes per second allowed on each connection to the ranged resource, so how many parallel ranges
// run sets the pace rather than the disk or loopback; divided by 1000000, the header prints 50.
constexpr int64_t kCapPerConnection = 50000000;  // 50 MB/s

// One row of output: seconds is the wall time of the whole timed call, and ok becomes true only
// when the call returned no error and the file had the expected size, which is what ratio checks
// before dividing.
struct Run {
  std::string name;
  double seconds = 0;
  bool ok = false;
};

// Returns -1 when stat fails, and that can never equal a non-negative expected size, so a missing
// file shows up in timed as FAILED with -1 bytes.
int64_t fileSize(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

// Removes both the output and the downloader's cache metadata beside it, so no row can resume from
// what an earlier row left; errors are ignored because either file may simply not exist.
void clean(const std::string& path) {
  (void)base::removeFile(path);
  (void)base::removeFile(downloader::CacheMetadataPath(path));
}

// Times f, which must leave size bytes at path; prints the row.
template <typename F>
Run timed(const std::string& name, const std::string& path, int64_t size, F f) {
  // Leftovers are removed and dirty pages from earlier rows are flushed before the clock starts,
  // so one row's writeback is not billed to the next.
  clean(path);
  ::sync();
  auto start = std::chrono::steady_clock::now();
  base::Error err = f();
  // The time covers everything f does, including any fsync or hashing, which is how the rows do
  // equal work; ok starts false until the checks pass.
  Run r{name, Seconds(std::chrono::steady_clock::now() - start).count(), false};
  // The size must be read before the clean below deletes the file.
  int64_t got = fileSize(path);
  clean(path);
  // A call that reports success but leaves a short file still fails, e.g. size 2000000000 with
  // 1999000000 bytes on disk prints FAILED.
  if (err || got != size) {
    fmt::print("{:<44} FAILED: {} ({} bytes)\n", name, err.text(), got);
    return r;
  }
  r.ok = true;
  // MB/s uses decimal megabytes: 2000000000 bytes in 4.000 s prints 500.0.
  fmt::print("{:<44} {:8.3f} s  {:8.1f} MB/s\n", name, r.seconds, size / r.seconds / 1e6);
  std::fflush(stdout);
  return r;
}

// Skipped when either row failed, since a failed row's time means nothing; e.g. ours 4 s and the
// peer 6 s prints 1.50.
void ratio(const Run& ours, const Run& peer) {
  if (!ours.ok || !peer.ok) return;
  fmt::print("  ratio {} / {}: {:.2f}\n", ours.name, peer.name, peer.seconds / ours.seconds);
}

// A failure to start the program comes back as its own error; a non-zero exit becomes an error
// carrying the program's status text and its output.
base::Error runTool(const std::string& program, std::vector<std::string> args) {
  base::SpawnOptions o;
  o.program = program;
  o.args = std::move(args);
  auto r = base::run(base::Context::background(), o);
  if (!r) return r.error();
  return r->status.success() ? base::Error() : base::errorf("{}: {}: {}", program, r->status.text(), r->output);
}

base::Error fsyncFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::sysError("open", path, errno);
  int rc = ::fsync(fd.get());
  // errno is saved right after fsync so nothing done while building the result can overwrite it.
  int e = errno;
  return rc == 0 ? base::Error() : base::sysError("sync", path, e);
}

// sha256sum of path, compared with want.
base::Error sha256sum(const std::string& path, const std::string& want) {
  base::SpawnOptions o;
  o.program = "sha256sum";
  o.args = {path};
  auto r = base::run(base::Context::background(), o);
  if (!r) return r.error();
  // sha256sum's line starts with the 64 hex digits of the hash and then the path, so only that
  // prefix is compared, and want must be in the same hex form; any other exit or mismatch reports
  // the whole output.
  if (!r->status.success() || r->output.substr(0, 64) != want) return base::errorf("sha256sum: {}", r->output);
  return {};
}

base::Error curl(const std::string& url, const std::string& path) {
  // -f makes curl exit non-zero on an HTTP error status instead of saving the error page, and -s
  // with -S hides progress but keeps error messages, so failures reach runTool.
  return runTool("curl", {"-s", "-S", "-f", "-o", path, url});
}

// The bare baseline: each body piece goes straight to the file with no fsync and no hashing, to
// set against plain curl -o.
base::Error clientToFile(const downloader::HTTPClient& client, const std::string& url, const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return base::sysError("open", path, errno);
  downloader::Handlers h;
  h.onBody = [&](std::string_view piece) -> base::Error {
    // write may take fewer bytes than asked, so the rest of the piece is retried until it is
    // empty; a negative result stops the download with the write error.
    while (!piece.empty()) {
      ssize_t n = ::write(fd.get(), piece.data(), piece.size());
      if (n < 0) return base::sysError("write", path, errno);
      piece.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  };
  auto r = client.Get(base::Context::background(), downloader::Request{url, {}, {}}, h);
  return r ? base::Error() : r.error();
}

void singleStream(ts::Server& server, int64_t size, const std::string& path) {
  ts::Resource res;
  res.size = size;
  server.add("/single.iso", res);
  std::string url = server.url("/single.iso");
  // Expected SHA-256 of the served pattern for seed 1 over size bytes; the curl row checks against
  // it and the service receives it in the source.
  std::string digest = ts::patternDigest(1, size, base::DigestKind::SHA256);
  fmt::print("\nsingle stream: {} bytes from {}\n", size, url);

  downloader::HTTPClient client;
  // One stream only: no parallel downloader.
  downloader::Service svc(nullptr, downloader::ServiceOptions{});
  downloader::Source src{url, digest, size, "bench", ""};
  auto bg = base::Context::background();

  // Each service row is set against a curl row doing the same durability and checking work: bare
  // against bare, one stream against curl plus fsync, verified against curl plus fsync plus
  // sha256sum.
  Run bare = timed("client, no fsync", path, size, [&] { return clientToFile(client, url, path); });
  Run curlBare = timed("curl -o, no fsync", path, size, [&] { return curl(url, path); });
  ratio(bare, curlBare);
  Run curlSync = timed("curl -o + fsync", path, size, [&]() -> base::Error {
    if (base::Error err = curl(url, path)) return err;
    return fsyncFile(path);
  });
  // Differs from the verified row below only in its last argument, false here and true there.
  Run ours = timed("service single stream", path, size, [&] { return svc.Download(bg, src, path, false); });
  ratio(ours, curlSync);
  Run curlSum = timed("curl -o + fsync + sha256sum", path, size, [&]() -> base::Error {
    if (base::Error err = curl(url, path)) return err;
    if (base::Error err = fsyncFile(path)) return err;
    return sha256sum(path, digest);
  });
  Run oursVerified =
      timed("service single stream, verified", path, size, [&] { return svc.Download(bg, src, path, true); });
  ratio(oursVerified, curlSum);
}

// Same server as the single stream but a resource with a per-connection cap, so splitting the file
// into ranges is what can make a download faster.
void ranged(ts::Server& server, int64_t size, const std::string& path) {
  ts::Resource res;
  res.size = size;
  res.bytesPerSecond = kCapPerConnection;
  server.add("/capped.iso", res);
  std::string url = server.url("/capped.iso");
  fmt::print("\nranged: {} bytes from {}, each connection capped at {} MB/s\n", size, url, kCapPerConnection / 1000000);

  auto multipart = downloader::newMultipartDownloader(std::make_shared<downloader::HTTPClient>(), nullptr);
  // No digest and false for verification below: this section times transfer and fsync only.
  downloader::Source src{url, "", size, "bench", ""};
  std::string dir = base::dirName(path), name = base::baseName(path);

  // The probe result is filled in by hand, with the total size and range support, and passed
  // straight to download.
  downloader::RangeDownloader::ProbeResult probed;
  probed.total = size;
  probed.ranged = true;
  Run ours = timed("service 16 ranges (fsync)", path, size, [&] {
    return multipart->download(base::Context::background(), src, path, false, probed, nullptr);
  });
  // -d and -o take the folder and name split from path, and overwrite on with renaming off keep
  // aria2c writing exactly to path, where timed looks; --no-conf ignores any user configuration
  // and --file-allocation=none skips preallocating the file.
  Run aria = timed("aria2c -x16 -s16 + fsync", path, size, [&]() -> base::Error {
    if (base::Error err = runTool("aria2c", {"-x16", "-s16", "--no-conf", "--quiet", "--file-allocation=none",
                                             "--allow-overwrite=true", "--auto-file-renaming=false", "-d", dir, "-o",
                                             name, url})) {
      return err;
    }
    return fsyncFile(path);
  });
  ratio(ours, aria);
  // One connection under the same cap: at 50 MB/s, 2000000000 bytes need at least 40 s.
  Run one = timed("curl -o + fsync", path, size, [&]() -> base::Error {
    if (base::Error err = curl(url, path)) return err;
    return fsyncFile(path);
  });
  ratio(ours, one);
}

// An HTTP tracker on 127.0.0.1 whose every announce answer names one peer.
class OnePeerTracker {
 public:
  // Binds port 0 on loopback so the kernel picks a free port, which getsockname then reads back; a
  // failure to bind or listen aborts the benchmark.
  explicit OnePeerTracker(int peerPort) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_.get(), 16) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // A compact peer entry is 4 bytes of IPv4 address and 2 bytes of port, both in network byte
    // order, which is why the bencoded string below is declared with length 6.
    std::string peer(6, '\0');
    uint32_t ip = htonl(INADDR_LOOPBACK);
    uint16_t p = htons(static_cast<uint16_t>(peerPort));
    std::memcpy(peer.data(), &ip, 4);
    std::memcpy(peer.data() + 4, &p, 2);
    // A bencoded dictionary with a 30-second re-announce interval and the single compact peer.
    std::string body = "d8:intervali30e5:peers6:" + peer + "e";
    // Connection: close matches serve, which answers once per connection and then drops it.
    answer_ = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", body.size()) + body;
    // The thread starts last so fd_, port_ and answer_ are set before serve reads them.
    thread_ = std::thread([this] { serve(); });
  }
  ~OnePeerTracker() {
    // serve checks stop_ at least every 50 ms when idle, so join returns soon after.
    stop_ = true;
    thread_.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/announce", port_); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      // The 50 ms timeout lets the loop see stop_ even with no connections arriving.
      if (::poll(&p, 1, 50) <= 0) continue;
      base::UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) continue;
      char buf[4096];
      std::string req;
      // Reads only until the end of the request head; the request is never parsed, so every
      // announce gets the same answer, and a closed or failing connection still gets one send
      // attempt.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      (void)!::send(c.get(), answer_.data(), answer_.size(), MSG_NOSIGNAL);
    }
  }
  base::UniqueFd fd_;
  int port_ = 0;
  std::string answer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Matches the seeder's settings: no DHT, LSD, UPnP or NAT-PMP, loopback only, and several
// connections allowed per IP because every peer here is 127.0.0.1.
downloader::EngineSettings offlineEngine() {
  downloader::EngineSettings e;
  e.dht = e.lsd = e.upnp = e.natpmp = false;
  e.listenInterfaces = "127.0.0.1:0";
  e.multipleConnectionsPerIP = true;
  return e;
}

void torrent(int64_t size, const std::string& folder) {
  std::string seedDir = base::joinPath(folder, "bench-seed");
  std::string seedFile = base::joinPath(seedDir, "bench.iso");
  (void)base::removeAll(seedDir);
  if (base::Error err = base::mkdirAll(seedDir)) {
    fmt::print("torrent: {}\n", err.text());
    return;
  }
  {
    base::UniqueFd fd(::open(seedFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // Pattern seed 3 is written in chunks of at most 8 MiB so the file need not fit in memory:
    // 20000000 bytes go out as 8388608, 8388608 and 3222784; a short write aborts.
    for (int64_t off = 0; off < size;) {
      size_t n = static_cast<size_t>(std::min<int64_t>(size - off, 8 << 20));
      std::string piece = ts::patternBytes(3, off, n);
      if (::write(fd.get(), piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) std::abort();
      off += static_cast<int64_t>(n);
    }
  }
  // Same seed and size as the bytes written, so both clients are checked against the content the
  // seeder holds.
  std::string digest = ts::patternDigest(3, size, base::DigestKind::SHA256);
  lt::file_storage fs;
  lt::add_files(fs, seedFile);
  // Piece size 0 lets libtorrent choose one; v1 only, so the v1 info hash below identifies the
  // torrent in the magnet link.
  lt::create_torrent ct(fs, 0, lt::create_torrent::v1_only);
  // Hashing reads the file from its parent folder, seedDir, since add_files stored it under its
  // base name.
  lt::set_piece_hashes(ct, seedDir);
  std::vector<char> buf;
  lt::bencode(std::back_inserter(buf), ct.generate());
  // The generated torrent is bencoded and parsed back to get a torrent_info for the seeder.
  auto ti = std::make_shared<lt::torrent_info>(buf, lt::from_span);
  auto v1 = ti->info_hashes().v1;
  std::string infoHash = base::hexEncode(std::string_view(v1.data(), v1.size()));

  lt::settings_pack sp;
  sp.set_bool(lt::settings_pack::enable_dht, false);
  sp.set_bool(lt::settings_pack::enable_lsd, false);
  sp.set_bool(lt::settings_pack::enable_upnp, false);
  sp.set_bool(lt::settings_pack::enable_natpmp, false);
  sp.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  sp.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
  // With no alert categories enabled nothing is queued, and this code reads no alerts.
  sp.set_int(lt::settings_pack::alert_mask, 0);
  lt::session seeder{lt::session_params(sp)};
  lt::add_torrent_params atp;
  atp.ti = ti;
  atp.save_path = seedDir;
  // Neither auto-managed nor paused, so the seeder checks its file and starts at once.
  atp.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
  lt::torrent_handle h = seeder.add_torrent(atp);
  // The tracker is built with the seeder's port, so both a finished check and a real listen port
  // are awaited; a port of 0 would send every client nowhere.
  while (h.status().state != lt::torrent_status::seeding || seeder.listen_port() == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  OnePeerTracker tracker(seeder.listen_port());
  // The magnet carries only the info hash, the name and the tracker, so each client has to fetch
  // the metadata from the seeder before downloading.
  std::string magnet = fmt::format("magnet:?xt=urn:btih:{}&dn=bench.iso&tr={}", infoHash, tracker.url());
  fmt::print("\ntorrent: {} bytes from a loopback seeder, found through {}; both verify SHA-256\n", size, tracker.url());

  std::string cache = base::joinPath(folder, "bench-cache");
  std::string path = base::joinPath(cache, "bench.iso");
  // Each run gets an empty cache and its own manager, closed afterwards, so the uTP run cannot
  // reuse what the TCP run fetched; both ask for verification.
  auto viaManager = [&](const std::string& name, bool utp) {
    (void)base::removeAll(cache);
    downloader::TorrentOptions o;
    o.engine = offlineEngine();
    o.engine.utp = utp;
    o.trackerList = tracker.url();
    auto m = downloader::NewTorrentManager(cache, o);
    downloader::Source src{magnet, digest, size, "torrent", "bench.iso"};
    Run r = timed(name, path, size, [&] {
      return m->Download(base::Context::background(), src, path, true, nullptr, nullptr);
    });
    m->Close();
    return r;
  };
  // aria2c speaks TCP only: the like-for-like row. The engine's default
  // (uTP on) is shown beside it.
  Run ours = viaManager("TorrentManager, TCP only", false);
  Run oursUTP = viaManager("TorrentManager, uTP on (engine default)", true);
  (void)base::removeAll(cache);
  std::string dir = base::joinPath(folder, "bench-aria");
  (void)base::removeAll(dir);
  std::string ariaPath = base::joinPath(dir, "bench.iso");
  // aria2c saves under dir with the torrent's name, which is ariaPath; --seed-time=0 makes it exit
  // once done instead of seeding, and DHT, LPD and peer exchange are off so the tracker's one peer
  // is the only source.
  Run aria = timed("aria2c + sha256sum", ariaPath, size, [&]() -> base::Error {
    if (base::Error err = runTool("aria2c", {"--no-conf", "--quiet", "--enable-dht=false", "--enable-dht6=false",
                                             "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--seed-time=0",
                                             "--bt-save-metadata=false", "--file-allocation=none", "-d", dir, magnet})) {
      return err;
    }
    return sha256sum(ariaPath, digest);
  });
  ratio(ours, aria);
  ratio(oursUTP, aria);
  (void)base::removeAll(dir);
  (void)base::removeAll(seedDir);
}

}  // namespace

int main(int argc, char** argv) {
  // Without a size argument the torrent section uses 1000000000 bytes instead of the 2000000000 of
  // the other sections.
  int64_t size = argc > 1 ? std::stoll(argv[1]) : 2000000000;
  std::string folder = base::absPath(argc > 2 ? argv[2] : ".");
  std::string sections = argc > 3 ? argv[3] : "single,ranged,torrent";
  std::string path = base::joinPath(folder, "download-bench.iso");
  // Names are trimmed, so "single, torrent" works; unknown names match nothing and are ignored.
  auto wanted = [&](const std::string& s) {
    for (const auto& part : base::split(sections, ',')) {
      if (base::trimSpace(part) == s) return true;
    }
    return false;
  };

  // One test server serves both HTTP sections; the torrent section uses its own seeder.
  ts::Server server;
  if (wanted("single")) singleStream(server, size, path);
  if (wanted("ranged")) ranged(server, size, path);
  if (wanted("torrent")) torrent(argc > 1 ? size : 1000000000, folder);
  return 0;
}
