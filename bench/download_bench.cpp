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
//     sections  comma-separated: single, ranged (default: all)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/digest.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/downloader/downloader.h"
#include "internal/downloader/multipart.h"
#include "internal/downloader/testserver/server.h"

namespace {

using Seconds = std::chrono::duration<double>;
namespace ts = downloader::testserver;

constexpr int64_t kCapPerConnection = 50000000;  // 50 MB/s

struct Run {
  std::string name;
  double seconds = 0;
  bool ok = false;
};

int64_t fileSize(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

void clean(const std::string& path) {
  (void)base::removeFile(path);
  (void)base::removeFile(downloader::CacheMetadataPath(path));
}

// Times f, which must leave size bytes at path; prints the row.
template <typename F>
Run timed(const std::string& name, const std::string& path, int64_t size, F f) {
  clean(path);
  ::sync();
  auto start = std::chrono::steady_clock::now();
  base::Error err = f();
  Run r{name, Seconds(std::chrono::steady_clock::now() - start).count(), false};
  int64_t got = fileSize(path);
  clean(path);
  if (err || got != size) {
    fmt::print("{:<44} FAILED: {} ({} bytes)\n", name, err.text(), got);
    return r;
  }
  r.ok = true;
  fmt::print("{:<44} {:8.3f} s  {:8.1f} MB/s\n", name, r.seconds, size / r.seconds / 1e6);
  std::fflush(stdout);
  return r;
}

void ratio(const Run& ours, const Run& peer) {
  if (!ours.ok || !peer.ok) return;
  fmt::print("  ratio {} / {}: {:.2f}\n", ours.name, peer.name, peer.seconds / ours.seconds);
}

base::Error runTool(const std::string& program, std::vector<std::string> args) {
  base::SpawnOptions o;
  o.program = program;
  o.args = std::move(args);
  auto r = base::run(base::Context::background(), o);
  if (!r) return r.error();
  return r->status.success() ? base::Error() : base::errorf("{}: {}: {}", program, r->status.text(), r->output);
}

base::Error fsyncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::sysError("open", path, errno);
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  return rc == 0 ? base::Error() : base::sysError("sync", path, e);
}

// sha256sum of path, compared with want.
base::Error sha256sum(const std::string& path, const std::string& want) {
  base::SpawnOptions o;
  o.program = "sha256sum";
  o.args = {path};
  auto r = base::run(base::Context::background(), o);
  if (!r) return r.error();
  if (!r->status.success() || r->output.substr(0, 64) != want) return base::errorf("sha256sum: {}", r->output);
  return {};
}

base::Error curl(const std::string& url, const std::string& path) {
  return runTool("curl", {"-s", "-S", "-f", "-o", path, url});
}

base::Error clientToFile(const downloader::HTTPClient& client, const std::string& url, const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::sysError("open", path, errno);
  downloader::Handlers h;
  h.onBody = [&](std::string_view piece) -> base::Error {
    while (!piece.empty()) {
      ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0) return base::sysError("write", path, errno);
      piece.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  };
  auto r = client.Get(base::Context::background(), downloader::Request{url, {}, {}}, h);
  ::close(fd);
  return r ? base::Error() : r.error();
}

void singleStream(ts::Server& server, int64_t size, const std::string& path) {
  ts::Resource res;
  res.size = size;
  server.add("/single.iso", res);
  std::string url = server.url("/single.iso");
  std::string digest = ts::patternDigest(1, size, base::DigestKind::SHA256);
  fmt::print("\nsingle stream: {} bytes from {}\n", size, url);

  downloader::HTTPClient client;
  // One stream only: no parallel downloader.
  downloader::Service svc(nullptr, downloader::ServiceOptions{});
  downloader::Source src{url, digest, size, "bench", ""};
  auto bg = base::Context::background();

  Run bare = timed("client, no fsync", path, size, [&] { return clientToFile(client, url, path); });
  Run curlBare = timed("curl -o, no fsync", path, size, [&] { return curl(url, path); });
  ratio(bare, curlBare);
  Run curlSync = timed("curl -o + fsync", path, size, [&]() -> base::Error {
    if (base::Error err = curl(url, path)) return err;
    return fsyncFile(path);
  });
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

void ranged(ts::Server& server, int64_t size, const std::string& path) {
  ts::Resource res;
  res.size = size;
  res.bytesPerSecond = kCapPerConnection;
  server.add("/capped.iso", res);
  std::string url = server.url("/capped.iso");
  fmt::print("\nranged: {} bytes from {}, each connection capped at {} MB/s\n", size, url, kCapPerConnection / 1000000);

  auto multipart = downloader::newMultipartDownloader(std::make_shared<downloader::HTTPClient>(), nullptr);
  downloader::Source src{url, "", size, "bench", ""};
  std::string dir = base::dirName(path), name = base::baseName(path);

  Run ours = timed("service 16 ranges (fsync)", path, size, [&] {
    return multipart->download(base::Context::background(), src, path, false, size, nullptr);
  });
  Run aria = timed("aria2c -x16 -s16 + fsync", path, size, [&]() -> base::Error {
    if (base::Error err = runTool("aria2c", {"-x16", "-s16", "--no-conf", "--quiet", "--file-allocation=none",
                                             "--allow-overwrite=true", "--auto-file-renaming=false", "-d", dir, "-o",
                                             name, url})) {
      return err;
    }
    return fsyncFile(path);
  });
  ratio(ours, aria);
  Run one = timed("curl -o + fsync", path, size, [&]() -> base::Error {
    if (base::Error err = curl(url, path)) return err;
    return fsyncFile(path);
  });
  ratio(ours, one);
}

}  // namespace

int main(int argc, char** argv) {
  int64_t size = argc > 1 ? std::stoll(argv[1]) : 2000000000;
  std::string folder = base::absPath(argc > 2 ? argv[2] : ".");
  std::string sections = argc > 3 ? argv[3] : "single,ranged";
  std::string path = base::joinPath(folder, "download-bench.iso");
  auto wanted = [&](const std::string& s) {
    for (const auto& part : base::split(sections, ',')) {
      if (base::trimSpace(part) == s) return true;
    }
    return false;
  };

  ts::Server server;
  if (wanted("single")) singleStream(server, size, path);
  if (wanted("ranged")) ranged(server, size, path);
  return 0;
}
