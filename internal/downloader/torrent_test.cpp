#include "internal/downloader/torrent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <future>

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
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/downloader/testdata/fixture.h"
#include "internal/downloader/testserver/server.h"
#include "tests/support/support.h"

namespace downloader {
namespace {

using namespace std::chrono_literals;
using Peer = TorrentManagerTestPeer;
using testing::dataOf;
using testing::eventsOf;

constexpr int64_t kSize = 6 * 1024 * 1024 + 123;  // a last piece shorter than the others
constexpr auto kLimit = std::chrono::seconds(60);

// Every engine here: no discovery, loopback only, several peers per address.
EngineSettings offline() {
  EngineSettings e;
  e.dht = e.lsd = e.upnp = e.natpmp = false;
  e.listenInterfaces = "127.0.0.1:0";
  e.multipleConnectionsPerIP = true;
  return e;
}

std::unique_ptr<lt::session> offlineSession() {
  lt::settings_pack p;
  p.set_bool(lt::settings_pack::enable_dht, false);
  p.set_bool(lt::settings_pack::enable_lsd, false);
  p.set_bool(lt::settings_pack::enable_upnp, false);
  p.set_bool(lt::settings_pack::enable_natpmp, false);
  p.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  p.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
  p.set_int(lt::settings_pack::alert_mask, 0);
  return std::make_unique<lt::session>(lt::session_params(p));
}

// Added torrents start at once, outside the engine's queue.
lt::add_torrent_params running(lt::add_torrent_params atp) {
  atp.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
  return atp;
}

int listenPortOf(lt::session& s) {
  int port = 0;
  testsupport::eventually([&] { return (port = s.listen_port()) != 0; });
  return port;
}

lt::tcp::endpoint loopback(int port) {
  return lt::tcp::endpoint(lt::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
}

ino_t inodeOf(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A session of our own that seeds a generated file; `keep` bytes of the
// file stay on its disk (the rest is lost after the torrent is made).
struct Seeder {
  std::unique_ptr<lt::session> ses = offlineSession();
  std::shared_ptr<lt::torrent_info> ti;
  lt::torrent_handle handle;
  std::string infoHash;
  std::string digest;
  int port = 0;

  Seeder(const std::string& dir, const std::string& name, int64_t size, int64_t keep = -1) {
    std::string path = base::joinPath(dir, name);
    EXPECT_FALSE(base::writeFileAtomic(path, testserver::patternBytes(7, 0, static_cast<size_t>(size))));
    digest = testserver::patternDigest(7, size, base::DigestKind::SHA256);
    lt::file_storage fs;
    lt::add_files(fs, path);
    lt::create_torrent ct(fs, 256 * 1024, lt::create_torrent::v1_only);
    lt::set_piece_hashes(ct, dir);
    std::vector<char> buf;
    lt::bencode(std::back_inserter(buf), ct.generate());
    ti = std::make_shared<lt::torrent_info>(buf, lt::from_span);
    auto v1 = ti->info_hashes().v1;
    infoHash = base::hexEncode(std::string_view(v1.data(), v1.size()));
    if (keep >= 0) {
      EXPECT_EQ(::truncate(path.c_str(), keep), 0);
    }
    lt::add_torrent_params atp;
    atp.ti = ti;
    atp.save_path = dir;
    handle = ses->add_torrent(running(atp));
    port = listenPortOf(*ses);
    // A peer that dials in while the files are checked is turned away.
    EXPECT_TRUE(testsupport::eventually([&] {
      auto state = handle.status().state;
      return state == lt::torrent_status::seeding || state == lt::torrent_status::downloading;
    }));
  }

  // A magnet as the catalog has it; with the seeder's address when asked.
  std::string magnet(bool withPeer) const {
    std::string m = "magnet:?xt=urn:btih:" + infoHash + "&dn=win.iso";
    if (withPeer) m += "&x.pe=127.0.0.1:" + std::to_string(port);
    return m;
  }
};

class TorrentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(base::mkdirAll(dir.file("seed")));
    ASSERT_FALSE(base::mkdirAll(dir.file("cache")));
  }

  // Limits short enough that a broken exchange fails the test quickly.
  static TorrentOptions quick() {
    TorrentOptions o;
    o.metadataTimeout = kLimit;
    return o;
  }

  std::shared_ptr<TorrentManager> manager(TorrentOptions o = quick()) {
    o.engine = offline();
    o.trackerList = "";  // no public trackers from a test
    o.progressInterval = 100ms;
    return NewTorrentManager(dir.file("cache"), o);
  }

  Source source(const Seeder& s, bool withPeer) {
    return Source{s.magnet(withPeer), s.digest, kSize, "torrent", "win.iso"};
  }

  std::string cached(const std::string& name = "win.iso") { return dir.file("cache/" + name); }
  std::string dataFile(const Seeder& s) { return dir.file("cache/.torrent-data/" + s.infoHash + "/win.iso"); }

  static bool hasEvent(const events::Hub& hub, const std::string& type) { return !eventsOf(hub, type).empty(); }

  testsupport::TempDir dir;
  std::shared_ptr<events::Hub> hub = events::NewHub();
};

TEST(TorrentTrackers, EmbeddedListIsCarriedAsItStands) {
  auto text = embeddedTrackerList();
  auto file = base::readFile(testsupport::sourceDir() + "/internal/downloader/trackers.txt");
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(text, *file);
  ASSERT_TRUE(base::endsWith(text, "/announce\n"));
  auto tiers = parseTrackerTiers(text);
  ASSERT_EQ(tiers.size(), 74u);
  std::map<std::string, int> schemes;
  for (const auto& t : tiers) {
    ASSERT_EQ(t.size(), 1u);
    auto u = base::parseURL(t[0]);
    ASSERT_TRUE(u) << t[0];
    EXPECT_FALSE(u->port().empty()) << t[0];
    EXPECT_EQ(u->path, "/announce") << t[0];
    schemes[u->scheme]++;
  }
  EXPECT_EQ(schemes, (std::map<std::string, int>{{"udp", 42}, {"https", 18}, {"http", 13}, {"wss", 1}}));
}

TEST(TorrentTrackers, ParseTrackerTiers) {
  auto tiers = parseTrackerTiers(
      "  udp://a.example:1/announce  \n"
      "\n"
      "# udp://comment.example:1/announce\n"
      "udp://a.example:1/announce\n"    // a repeat
      "ftp://b.example:21/announce\n"   // scheme not supported
      "http:///announce\n"              // no host
      "not a url\n"
      "WSS://c.example:443/announce\n"
      "https://d.example/announce");
  EXPECT_EQ(tiers, (std::vector<std::vector<std::string>>{
                       {"udp://a.example:1/announce"}, {"WSS://c.example:443/announce"}, {"https://d.example/announce"}}));
  EXPECT_TRUE(supportedTrackerScheme(" WS "));
  EXPECT_FALSE(supportedTrackerScheme("magnet"));
}

TEST(TorrentFiles, SelectTorrentFile) {
  Source src{"", "", 100, "torrent", "win.iso"};
  struct Case {
    const char* name;
    std::vector<torrentFile> files;
    int64_t size;
    std::string want;  // the index, or the error
  } cases[] = {
      {"single file", {{"win.iso", 100}}, 100, "0"},
      {"in a folder", {{"t/readme.txt", 5}, {"t/sub/win.iso", 100}}, 100, "1"},
      {"case matters", {{"t/WIN.ISO", 100}}, 100, R"(torrent metadata does not contain ISO "win.iso")"},
      {"several files of the name", {{"a/win.iso", 100}, {"b/win.iso", 100}}, 100,
       R"(torrent metadata contains multiple files named "win.iso")"},
      {"wrong length, first", {{"a/win.iso", 99}, {"b/win.iso", 100}}, 100, "torrent ISO size mismatch: got=99 want=100"},
      {"wrong length, last", {{"a/win.iso", 100}, {"b/win.iso", 99}}, 100, "torrent ISO size mismatch: got=99 want=100"},
      {"no size given", {{"a/win.iso", 99}}, 0, "0"},
  };
  for (const auto& c : cases) {
    src.Size = c.size;
    auto got = selectTorrentFile(c.files, src);
    EXPECT_EQ(got ? std::to_string(*got) : got.error().text(), c.want) << c.name;
  }
}

TEST_F(TorrentTest, BadMagnetLinksStartNothing) {
  auto m = manager();
  struct Case {
    std::string url;
    std::string err;
  } cases[] = {
      {"magnet:?xt=urn:btih:" + std::string(40, '0') + "&dn=win.iso", "magnet URI does not contain a v1 info hash"},
      {"magnet:?xt=urn:btmh:1220" + std::string(64, 'a') + "&dn=win.iso",
       "parse magnet URI: only a v2 info hash is given"},
      {"magnet:?dn=win.iso", "parse magnet URI: "},
      {"https://example.invalid/win.iso", "parse magnet URI: "},
  };
  for (const auto& c : cases) {
    base::Error err = m->Download(base::Context::background(), Source{c.url, "ab", kSize, "torrent", "win.iso"},
                                  cached(), true, hub, nullptr);
    ASSERT_TRUE(err) << c.url;
    EXPECT_TRUE(base::startsWith(err.text(), c.err)) << c.url << ": " << err.text();
  }
  EXPECT_EQ(Peer::listenPort(*m), 0);  // no engine was made
  EXPECT_FALSE(base::isRegularFile(cached()));
  EXPECT_TRUE(hub->Recent(0).empty());
}

TEST_F(TorrentTest, TwoWorkspacesShareOneSession) {
  Seeder seeder(dir.file("seed"), "win.iso", kSize);
  auto m = manager();
  auto hub2 = events::NewHub();
  std::vector<Progress> reports1, reports2;
  Source src = source(seeder, false);  // the seeder finds us below

  auto first = std::async(std::launch::async, [&] {
    return m->Download(base::Context::background(), src, cached("a.iso"), true, hub,
                       [&](const Progress& p) { reports1.push_back(p); });
  });
  ASSERT_TRUE(testsupport::eventually([&] { return hasEvent(*hub, "torrent.metadata.waiting"); }, kLimit));
  auto second = std::async(std::launch::async, [&] {
    return m->Download(base::Context::background(), src, cached("b.iso"), true, hub2,
                       [&](const Progress& p) { reports2.push_back(p); });
  });
  ASSERT_TRUE(testsupport::eventually([&] { return Peer::hubCount(*m, seeder.infoHash) == 2; }, kLimit));
  seeder.handle.connect_peer(loopback(Peer::listenPort(*m)));
  base::Error e1 = first.get(), e2 = second.get();
  ASSERT_FALSE(e1) << e1.text();
  ASSERT_FALSE(e2) << e2.text();

  // One session: one metadata wait, both hubs see the rest.
  EXPECT_EQ(eventsOf(*hub, "torrent.metadata.waiting").size(), 1u);
  EXPECT_EQ(eventsOf(*hub2, "torrent.metadata.waiting").size(), 0u);
  for (auto* h : {hub.get(), hub2.get()}) {
    auto ready = eventsOf(*h, "torrent.metadata.ready");
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(dataOf(ready[0]),
              fmt::format(R"({{"filename":"win.iso","infoHash":"{}","size":{}}})", seeder.infoHash, kSize));
    auto done = eventsOf(*h, "torrent.download.done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].message, "torrent ISO download finished");
    auto progress = eventsOf(*h, "torrent.download.progress");
    ASSERT_FALSE(progress.empty());
    base::json last = *progress.back().data;
    last.erase("activePeers");
    EXPECT_EQ(base::marshalCompact(last), fmt::format(R"({{"bytes":{0},"filename":"win.iso","infoHash":"{1}","percent":100,"total":{0}}})",
                                                      kSize, seeder.infoHash));
  }
  auto started = eventsOf(*hub, "torrent.seeding.started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(dataOf(started[0]), fmt::format(R"({{"filename":"win.iso","infoHash":"{}","targetBytes":{},"targetRatio":2}})",
                                            seeder.infoHash, 2 * kSize));
  for (auto* r : {&reports1, &reports2}) {
    ASSERT_FALSE(r->empty());
    EXPECT_EQ(r->back().Bytes, kSize);
    EXPECT_EQ(r->back().Percent, 100);
  }

  // The cache holds the engine's file itself, with a sidecar.
  ino_t data = inodeOf(dataFile(seeder));
  ASSERT_NE(data, 0u);
  EXPECT_EQ(inodeOf(cached("a.iso")), data);
  EXPECT_EQ(inodeOf(cached("b.iso")), data);
  EXPECT_TRUE(base::isRegularFile(CacheMetadataPath(cached("a.iso"))));
  EXPECT_EQ(base::fileDigestHex(cached("a.iso"), base::DigestKind::SHA256).value_or(""), seeder.digest);

  // A later caller is served by linking at once; the checksum's case does
  // not matter, and linking over the same file leaves no temporary behind,
  // not even the one a crash left half-way through an earlier link.
  ASSERT_EQ(::link(dataFile(seeder).c_str(), dir.file("cache/.a.iso.link").c_str()), 0);
  Source upper = src;
  for (char& c : upper.Checksum) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_FALSE(m->Download(base::Context::background(), upper, cached("a.iso"), true, hub, nullptr));
  EXPECT_EQ(inodeOf(cached("a.iso")), data);
  EXPECT_EQ(eventsOf(*hub, "torrent.metadata.waiting").size(), 1u);
  EXPECT_EQ(testsupport::runWithTimeout("ls", {"-A", dir.file("cache")}, 10s).output,
            ".torrent-data\na.iso\na.iso.glassdeck-cache.json\nb.iso\nb.iso.glassdeck-cache.json\n");

  // Other metadata for the same hash is refused while the session lives.
  std::string active = fmt::format("torrent {} is already active with different ISO metadata", seeder.infoHash);
  Source otherName = src, otherSize = src, otherSum = src;
  otherName.Filename = "other.iso";
  otherSize.Size = kSize + 1;
  otherSum.Checksum = std::string(64, 'a');
  for (const Source& s : {otherName, otherSize, otherSum}) {
    EXPECT_EQ(m->Download(base::Context::background(), s, cached("c.iso"), true, hub, nullptr).text(), active);
  }
}

// The engine's file is flushed before a cache name is linked to it, and the
// name before the sidecar vouches for it: after a power cut the sidecar
// never names bytes the engine had not yet written out. Read from the
// calls of a traced run of this test.
TEST_F(TorrentTest, TheFileIsOnDiskBeforeItsCacheNameAndItsSidecar) {
  if (std::string folder = testsupport::tracedFolder(); !folder.empty()) {
    ASSERT_FALSE(base::mkdirAll(folder + "/seed"));
    Seeder seeder(folder + "/seed", "win.iso", kSize);
    TorrentOptions o = quick();
    o.engine = offline();
    o.trackerList = "";
    auto m = NewTorrentManager(folder + "/cache", o);
    base::Error err = m->Download(base::Context::background(), source(seeder, true), folder + "/cache/win.iso", true,
                                  hub, nullptr);
    ASSERT_FALSE(err) << err.text();
    return;
  }
  char folder[PATH_MAX];
  ASSERT_TRUE(::realpath(dir.path().c_str(), folder));  // as the trace names descriptors
  std::string cache = std::string(folder) + "/cache", dest = cache + "/win.iso";
  auto calls = testsupport::rerunTraced(DOWNLOADER_SYNC_TRACE, folder);
  EXPECT_EQ(testsupport::missingInOrder(calls, {"fsync " + cache + "/.torrent-data/*/win.iso",
                                                "rename " + cache + "/.win.iso.link " + dest, "fsync " + cache,
                                                "rename * " + CacheMetadataPath(dest)}),
            "");
}

TEST_F(TorrentTest, WrongDigestFailsAndTheNextRequestStartsAfresh) {
  Seeder seeder(dir.file("seed"), "win.iso", kSize);
  auto m = manager();
  Source bad = source(seeder, true);
  bad.Checksum = std::string(64, 'b');
  base::Error err = m->Download(base::Context::background(), bad, cached(), true, hub, nullptr);
  EXPECT_EQ(err.text(), fmt::format("sha256 checksum mismatch: got={} want={}", seeder.digest, bad.Checksum));
  auto failed = eventsOf(*hub, "torrent.download.failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(dataOf(failed[0]), fmt::format(R"({{"error":"{}","filename":"win.iso","infoHash":"{}"}})", err.text(),
                                           seeder.infoHash));
  EXPECT_FALSE(base::isRegularFile(cached()));

  // The failed session is gone, so different metadata is no conflict.
  err = m->Download(base::Context::background(), source(seeder, true), cached(), true, hub, nullptr);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(eventsOf(*hub, "torrent.metadata.waiting").size(), 2u);
}

TEST_F(TorrentTest, NoMetadataTimesOutAndNoGrowthStalls) {
  TorrentOptions o = quick();
  o.metadataTimeout = 300ms;
  auto m = manager(o);
  Source nobody{"magnet:?xt=urn:btih:" + std::string(40, 'c') + "&dn=win.iso", std::string(64, 'a'), kSize,
                "torrent", "win.iso"};
  EXPECT_EQ(m->Download(base::Context::background(), nobody, cached(), true, hub, nullptr).text(),
            "torrent metadata timeout");
  EXPECT_EQ(Peer::hubCount(*m, std::string(40, 'c')), 0u);  // removed

  // A seeder that has lost the second half of the file. The limit also
  // runs from the metadata to the first piece: long enough for that piece
  // to arrive on a loaded machine, so that the stall is the one at the half.
  o = quick();
  o.stallLimit = 5s;
  m = manager(o);
  Seeder half(dir.file("seed"), "win.iso", kSize, kSize / 2);
  base::Error err = m->Download(base::Context::background(), source(half, true), cached(), true, hub, nullptr);
  EXPECT_EQ(err.text(), "torrent download stalled for 5s");
  auto progress = eventsOf(*hub, "torrent.download.progress");
  ASSERT_FALSE(progress.empty());
  int64_t got = base::readInt(*progress.back().data, "bytes").value().value_or(0);
  EXPECT_GT(got, 0);
  EXPECT_LT(got, kSize);
  EXPECT_EQ(Peer::hubCount(*m, half.infoHash), 0u);
}

TEST_F(TorrentTest, ACallerThatGivesUpLeavesTheSessionRunning) {
  Seeder seeder(dir.file("seed"), "win.iso", kSize);
  auto m = manager();
  Source src = source(seeder, false);
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  auto gaveUp = std::async(std::launch::async, [&, ctx = ctx] { return m->Download(ctx, src, cached(), true, hub, nullptr); });
  ASSERT_TRUE(testsupport::eventually([&] { return hasEvent(*hub, "torrent.metadata.waiting"); }, kLimit));
  cancel();
  EXPECT_EQ(gaveUp.get().text(), "context canceled");

  seeder.handle.connect_peer(loopback(Peer::listenPort(*m)));
  ASSERT_TRUE(testsupport::eventually([&] { return hasEvent(*hub, "torrent.download.done"); }, kLimit));
  EXPECT_FALSE(base::isRegularFile(cached()));
  ASSERT_FALSE(m->Download(base::Context::background(), src, cached(), true, hub, nullptr));
  EXPECT_EQ(inodeOf(cached()), inodeOf(dataFile(seeder)));
}

// With the seeder gone, fresh peers one after another fetch the file from
// our session until it has uploaded twice the size.
TEST_F(TorrentTest, SeedsToTwiceTheSizeThenRemovesItsData) {
  TorrentOptions o = quick();
  o.seedingInterval = 100ms;
  auto m = manager(o);
  std::string infoHash;
  std::shared_ptr<lt::torrent_info> ti;
  {
    Seeder seeder(dir.file("seed"), "win.iso", kSize);
    infoHash = seeder.infoHash;
    ti = seeder.ti;
    base::Error err = m->Download(base::Context::background(), source(seeder, true), cached(), true, hub, nullptr);
    ASSERT_FALSE(err) << err.text();
  }
  std::string data = dir.file("cache/.torrent-data/" + infoHash);
  ASSERT_TRUE(base::isRegularFile(data + "/win.iso"));
  int ourPort = Peer::listenPort(*m);

  // Blocks sent twice (a request that timed out on a loaded machine) count
  // as uploaded too, so the second peer may see the data go before it has
  // all of it: each peer runs until it has the file or the target is met.
  auto completed = [&] { return hasEvent(*hub, "torrent.seeding.completed"); };
  int leechers = 1;
  for (; leechers <= 4; leechers++) {
    std::string into = dir.file("leech" + std::to_string(leechers));
    ASSERT_FALSE(base::mkdirAll(into));
    auto ses = offlineSession();
    lt::add_torrent_params atp;
    atp.ti = ti;
    atp.save_path = into;
    lt::torrent_handle h = ses->add_torrent(running(atp));
    h.connect_peer(loopback(ourPort));
    ASSERT_TRUE(testsupport::eventually([&] { return h.status().is_seeding || completed(); }, kLimit)) << leechers;
    if (leechers < 2) {
      EXPECT_FALSE(completed());  // one copy is not the target
    } else if (testsupport::eventually(completed, kLimit)) {
      break;
    }
  }
  EXPECT_EQ(leechers, 2);
  ASSERT_TRUE(hasEvent(*hub, "torrent.seeding.completed"));
  EXPECT_TRUE(hasEvent(*hub, "torrent.seeding.progress"));
  auto done = eventsOf(*hub, "torrent.seeding.completed");
  int64_t uploaded = base::readInt(*done[0].data, "uploadedBytes").value().value_or(0);
  EXPECT_GE(uploaded, 2 * kSize);
  ASSERT_TRUE(testsupport::eventually([&] { return !base::lstatPath(data); }, kLimit));
  EXPECT_EQ(base::fileDigestHex(cached(), base::DigestKind::SHA256).value_or(""),
            testserver::patternDigest(7, kSize, base::DigestKind::SHA256));

  // The next request starts a fresh session (no peers now: it waits).
  EXPECT_EQ(Peer::hubCount(*m, infoHash), 0u);
}

TEST_F(TorrentTest, CloseStopsSeedingAndLaterDownloads) {
  Seeder seeder(dir.file("seed"), "win.iso", kSize);
  auto m = manager();
  ASSERT_FALSE(m->Download(base::Context::background(), source(seeder, true), cached(), true, hub, nullptr));
  m->Close();
  ASSERT_TRUE(testsupport::eventually([&] { return hasEvent(*hub, "torrent.seeding.stopped"); }, kLimit));
  auto stopped = eventsOf(*hub, "torrent.seeding.stopped");
  EXPECT_EQ(stopped.back().message, "torrent seeding stopped");
  EXPECT_TRUE(base::isRegularFile(dataFile(seeder)));  // kept for a later start
  EXPECT_EQ(m->Download(base::Context::background(), source(seeder, true), cached("x.iso"), true, hub, nullptr).text(),
            "context canceled");
  EXPECT_EQ(Peer::listenPort(*m), 0);
  m->Close();
}

}  // namespace
}  // namespace downloader
