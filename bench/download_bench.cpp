// Downloads one large file from a loopback HTTP server with the download
// client, with the download service's single stream, and with `curl -o`, in
// one run, and prints the times and their ratios.
//
//   download_bench [bytes] [folder]     (defaults: 2000000000, the current folder)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/process.h"
#include "internal/downloader/downloader.h"
#include "internal/downloader/testserver/server.h"

namespace {

using Seconds = std::chrono::duration<double>;

struct Run {
  std::string name;
  double seconds = 0;
  int64_t bytes = 0;
  std::string error;
};

int64_t fileSize(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

template <typename F>
Run timed(const std::string& name, const std::string& path, F f) {
  base::removeFile(path);
  ::sync();
  auto start = std::chrono::steady_clock::now();
  base::Error err = f();
  Run r{name, Seconds(std::chrono::steady_clock::now() - start).count(), fileSize(path), err.text()};
  base::removeFile(path);
  base::removeFile(downloader::CacheMetadataPath(path));
  return r;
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

}  // namespace

int main(int argc, char** argv) {
  int64_t size = argc > 1 ? std::stoll(argv[1]) : 2000000000;
  std::string folder = base::absPath(argc > 2 ? argv[2] : ".");
  std::string path = base::joinPath(folder, "download-bench.iso");

  downloader::testserver::Server server;
  downloader::testserver::Resource res;
  res.size = size;
  server.add("/bench.iso", res);
  std::string url = server.url("/bench.iso");
  fmt::print("downloading {} bytes from {} into {}\n", size, url, folder);

  downloader::HTTPClient client;
  auto svc = downloader::NewService(nullptr);
  downloader::Source src{url, "", size, "bench", ""};

  Run runs[] = {
      timed("client", path, [&] { return clientToFile(client, url, path); }),
      timed("curl -o", path,
            [&]() -> base::Error {
              base::SpawnOptions o;
              o.program = "curl";
              o.args = {"-s", "-S", "-f", "-o", path, url};
              auto r = base::run(base::Context::background(), o);
              if (!r) return r.error();
              return r->status.success() ? base::Error() : base::errorf("curl: {}: {}", r->status.text(), r->output);
            }),
      timed("service single stream (fsync)", path,
            [&] { return svc->Download(base::Context::background(), src, path, false); }),
  };
  bool ok = true;
  for (const auto& r : runs) {
    if (!r.error.empty() || r.bytes != size) {
      fmt::print("{:<30} FAILED: {} ({} bytes)\n", r.name, r.error, r.bytes);
      ok = false;
      continue;
    }
    fmt::print("{:<30} {:8.3f} s  {:8.1f} MB/s\n", r.name, r.seconds, size / r.seconds / 1e6);
  }
  if (!ok) return 1;
  fmt::print("ratio curl -o / client: {:.2f} (above 1: the client is faster)\n", runs[1].seconds / runs[0].seconds);
  fmt::print("ratio curl -o / service: {:.2f}\n", runs[1].seconds / runs[2].seconds);
  return 0;
}
