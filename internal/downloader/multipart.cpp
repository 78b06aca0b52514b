// The parallel byte-range download.
//
// One download runs the calling thread (hands the ranges out, then finishes
// the file), one reporter thread and up to kMultipartWorkers worker
// threads; all of them end before download returns. Workers write disjoint
// ranges of one descriptor with pwrite, so the file needs no lock; the byte
// counter is the only shared number and changes only atomically.
//
// Lock order: rangeHandoff::mu and downloadState::errMu are leaves; neither
// is held while taking the other.
#include "internal/downloader/multipart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/downloader/file.h"
#include "internal/fsutil/fsutil.h"

namespace downloader {

namespace {

constexpr int kRangeAttempts = 3;
constexpr auto kRetryStep = std::chrono::seconds(1);  // wait after attempt n: n steps

// A range answered for another file than the probe saw: no retry can mend
// that, and the download ends at once.
const base::Error errSourceChanged = base::sentinel("the source changed during the download");

// A decimal 64-bit number with an optional sign; nullopt on anything else
// or on overflow.
std::optional<int64_t> parseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    if (n > (INT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return negative ? -n : n;
}

// Hands one range at a time from the calling thread to a worker: give
// returns only once a worker has taken the range (or the scope ended).
class rangeHandoff {
 public:
  // False when ctx ended before a worker took r.
  bool give(const base::Context& ctx, byteRange r) {
    std::unique_lock<std::mutex> lk(mu_);
    slot_ = r;
    cv_.notify_all();
    ctx.waitUntil(lk, cv_, [&] { return !slot_; });
    if (slot_) {
      slot_.reset();
      return false;
    }
    return true;
  }
  // The next range; nullopt once closed.
  std::optional<byteRange> take() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return slot_ || closed_; });
    if (!slot_) return std::nullopt;
    byteRange r = *slot_;
    slot_.reset();
    cv_.notify_all();
    return r;
  }
  void close() {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<byteRange> slot_;  // guarded by mu_
  bool closed_ = false;            // guarded by mu_
};

// What the threads of one download share.
struct downloadState {
  std::string url;
  std::string path;
  int fd = -1;
  int64_t total = 0;                // the length every answer must agree with
  std::string validator;            // the probe's; every answer must agree when set
  std::atomic<int64_t> counter{0};  // bytes written and not taken back
  std::function<base::Error(const base::Context&, base::Duration)> retryWait;
  rangeHandoff handoff;
  std::mutex errMu;
  base::Error firstErr;  // guarded by errMu; the first error a worker offered

  void offer(const base::Error& err) {
    std::lock_guard<std::mutex> g(errMu);
    if (!firstErr) firstErr = err;
  }
};

// One GET of [s, e]. *written counts the bytes it put into the file and the
// counter, so a failed attempt can take them back.
base::Error downloadRangeOnce(const base::Context& ctx, HTTPClient& client, downloadState& st, byteRange r,
                              int64_t* written) {
  const int64_t want = r.end - r.start + 1;
  int64_t received = 0;
  Request req;
  req.url = st.url;
  req.headers.push_back({"User-Agent", firefoxAgent()});
  req.headers.push_back({"Range", fmt::format("bytes={}-{}", r.start, r.end)});
  if (!st.validator.empty()) req.headers.push_back({"If-Range", st.validator});
  Handlers h;
  h.onHead = [&](const ResponseHead& resp) -> base::Error {
    // Another validator (a 200 to If-Range, or a server that ignores it), or
    // a whole file of another length: these bytes belong to another file. A
    // whole file of the probed one is only a server that answered a range
    // in full now and then: retried below, its body never taken.
    std::string validator = validatorOf(resp);
    if (!st.validator.empty() && validator != st.validator && (resp.status == 200 || !validator.empty())) {
      return base::withCause(fmt::format("{}: probed {}, range answered http {} with {}", errSourceChanged.text(),
                                         st.validator, resp.status, validator.empty() ? "no validator" : validator),
                             errSourceChanged);
    }
    if (int64_t length = resp.contentLength(); resp.status == 200 && length >= 0 && length != st.total) {
      return base::withCause(fmt::format("{}: probed {} bytes, range answered http 200 with {} bytes",
                                         errSourceChanged.text(), st.total, length),
                             errSourceChanged);
    }
    if (resp.status != 206) return base::errorf("range request returned http {}", resp.status);
    // An answer for other bytes, or for a file of another length, would
    // land in the wrong place.
    auto value = resp.header("Content-Range");
    auto cr = value ? parseContentRange(*value) : std::nullopt;
    if (!cr || cr->start != r.start || cr->end != r.end || cr->total != st.total) {
      return base::errorf("range request for bytes {}-{}/{} answered with Content-Range {}", r.start, r.end, st.total,
                          base::quote(value.value_or("")));
    }
    return {};
  };
  h.onBody = [&](std::string_view piece) -> base::Error {
    received += static_cast<int64_t>(piece.size());
    // Bytes past the range's end belong to another range: never written.
    size_t keep = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(piece.size()), want - *written));
    if (keep > 0) {
      if (base::Error err = writeAt(st.fd, st.path, piece.substr(0, keep), r.start + *written)) return err;
      *written += static_cast<int64_t>(keep);
      st.counter.fetch_add(static_cast<int64_t>(keep));
    }
    if (received > want) return base::errorf("short range read: got {} bytes want {} bytes", received, want);
    return {};
  };
  auto resp = client.Get(ctx, req, h);
  if (!resp) return resp.error();
  if (received != want) return base::errorf("short range read: got {} bytes want {} bytes", received, want);
  return {};
}

// [s, e] with up to three attempts; the end of ctx ends it at once with
// ctx's error.
base::Error downloadRange(const base::Context& ctx, HTTPClient& client, downloadState& st, byteRange r) {
  if (r.end - r.start + 1 <= 0) return base::errorf("invalid range {}-{}", r.start, r.end);
  base::Error last;
  for (int attempt = 1; attempt <= kRangeAttempts; attempt++) {
    int64_t written = 0;
    last = downloadRangeOnce(ctx, client, st, r, &written);
    if (!last) return {};
    st.counter.fetch_sub(written);  // the range is fetched whole again
    if (ctx.done()) return ctx.err();
    if (base::is(last, errSourceChanged)) break;
    if (attempt < kRangeAttempts && st.retryWait(ctx, kRetryStep * attempt)) return ctx.err();
  }
  return base::wrap(last, fmt::format("range {}-{} failed", r.start, r.end));
}

class multipartDownloader : public RangeDownloader {
 public:
  multipartDownloader(std::shared_ptr<HTTPClient> client, std::shared_ptr<events::Hub> hub, MultipartOptions opts)
      : client_(std::move(client)), hub_(std::move(hub)) {
    if (opts.retryWait) retryWait_ = std::move(opts.retryWait);
  }

  base::Result<ProbeResult> probe(const base::Context& ctx, const Source& source) override;
  base::Error download(const base::Context& ctx, const Source& source, const std::string& dest, bool verify,
                       const ProbeResult& probed, ProgressFunc progress) override;
  int workers() const override { return workers_; }
  int64_t chunkSize() const override { return chunkSize_; }

 private:
  base::Error fetch(const base::Context& ctx, const Source& source, int fd, const std::string& part,
                    const std::string& dest, bool verify, const ProbeResult& probed, const ProgressFunc& progress);

  std::shared_ptr<HTTPClient> client_;  // the service's client
  std::shared_ptr<events::Hub> hub_;    // may be empty
  int64_t chunkSize_ = kMultipartChunkSize;
  int workers_ = kMultipartWorkers;
  base::Duration progressInterval_ = kProgressInterval;
  std::function<base::Error(const base::Context&, base::Duration)> retryWait_ = base::sleep;
};

base::Result<RangeDownloader::ProbeResult> multipartDownloader::probe(const base::Context& ctx, const Source& source) {
  // Stops a 200 answer before its body: the whole file is not wanted here.
  static const base::Error notRanged = base::sentinel("range probe answered 200");
  Request req;
  req.url = source.URL;
  req.headers.push_back({"User-Agent", firefoxAgent()});
  req.headers.push_back({"Range", "bytes=0-0"});
  ProbeResult out;
  Handlers h;
  h.onHead = [&](const ResponseHead& resp) -> base::Error {
    out.validator = validatorOf(resp);
    if (resp.status == 200) {
      out.ranged = false;
      out.total = std::max<int64_t>(resp.contentLength(), 0);
      return notRanged;
    }
    if (resp.status != 206) return base::errorf("range probe returned http {}", resp.status);
    // The server's own length: every range is checked against it, and the
    // service against the source's size.
    out.total = parseContentRangeTotal(resp.header("Content-Range").value_or(""));
    out.ranged = out.total > 0;
    return {};
  };
  auto resp = client_->Get(ctx, req, h);
  if (!resp && !base::is(resp.error(), notRanged)) return base::fail(resp.error());
  return out;
}

base::Error multipartDownloader::download(const base::Context& ctx, const Source& source, const std::string& dest,
                                          bool verify, const ProbeResult& probed, ProgressFunc progress) {
  std::string part = rangedPartPath(dest);
  auto file = openLockedPartial(part);
  if (!file) return file.error();
  base::Error err = fetch(ctx, source, file->get(), part, dest, verify, probed, progress);
  // Which ranges reached the disk is not known: nothing here can be resumed.
  // Removed while the lock is held, so that it is this run's file that goes.
  if (err) (void)base::removeFile(part);  // a leftover is truncated by the next run
  return err;
}

base::Error multipartDownloader::fetch(const base::Context& ctx, const Source& source, int fd,
                                       const std::string& part, const std::string& dest, bool verify,
                                       const ProbeResult& probed, const ProgressFunc& progress) {
  const int64_t total = probed.total;
  // A crashed run's file is taken over and emptied.
  if (::ftruncate(fd, 0) != 0) return base::sysError("truncate", part, errno);
  if (base::Error err = fsutil::EnsureNoCOW(part)) return base::wrap(err, "configure ISO cache file");
  if (::ftruncate(fd, total) != 0) return base::sysError("truncate", part, errno);

  std::vector<byteRange> ranges = buildByteRanges(total, chunkSize_);
  if (ranges.empty()) return base::newError("no ranges generated for multipart download");

  events::Hub* hub = hub_.get();
  reportProgress(hub, progress, 0, total, false);

  auto [dctx, cancel] = base::Context::withCancel(ctx);
  auto st = std::make_shared<downloadState>();
  st->url = source.URL;
  st->path = part;
  st->fd = fd;
  st->total = total;
  st->validator = probed.validator;
  st->retryWait = retryWait_;

  // The reporter only reads the counter; its last report comes before the
  // final one below, so reports never overlap.
  std::thread reporter([st, dctx = dctx, sink = hub_, progress, total, interval = progressInterval_] {
    while (!dctx.waitFor(interval)) reportProgress(sink.get(), progress, st->counter.load(), total, false);
  });

  int started = std::min<int>(static_cast<int>(ranges.size()), workers_);
  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(started));
  for (int i = 0; i < started; i++) {
    workers.emplace_back([st, dctx = dctx, cancel = cancel, client = client_] {
      while (auto r = st->handoff.take()) {
        if (base::Error err = downloadRange(dctx, *client, *st, *r)) {
          st->offer(err);
          cancel();
          return;
        }
      }
    });
  }
  for (const byteRange& r : ranges) {
    if (!st->handoff.give(dctx, r)) break;
  }
  st->handoff.close();
  for (auto& t : workers) t.join();
  cancel();
  reporter.join();

  base::Error firstErr;
  {
    std::lock_guard<std::mutex> g(st->errMu);
    firstErr = st->firstErr;
  }
  if (firstErr) return firstErr;
  // Cancelled between ranges, before any worker saw it.
  if (ctx.done()) return ctx.err();
  int64_t got = st->counter.load();
  if (got != total) return base::errorf("multipart download incomplete: wrote {} of {} bytes", got, total);

  if (base::Error err = finishDownload(fd, part, dest, source, verify)) return err;
  reportProgress(hub, progress, total, total, true);
  if (hub) {
    std::map<std::string, base::json> data{
        {"path", dest}, {"bytes", total}, {"source", source.Via}, {"mode", "multipart"}, {"workers", started}};
    hub->Publish("download.done", "download finished", base::sortedObject(data));
  }
  return {};
}

}  // namespace

int64_t parseContentRangeTotal(std::string_view value) {
  auto parts = base::split(base::trimSpace(value), '/');
  if (parts.size() != 2) return 0;
  auto n = parseDecimal(base::trimSpace(parts[1]));
  return n && *n >= 0 ? *n : 0;
}

std::optional<contentRange> parseContentRange(std::string_view value) {
  std::string s = base::trimSpace(value);
  if (s.size() < 6 || base::toLower(s.substr(0, 6)) != "bytes ") return std::nullopt;
  auto slash = base::split(base::trimSpace(s.substr(6)), '/');
  if (slash.size() != 2) return std::nullopt;
  for (auto& part : slash) part = base::trimSpace(part);
  auto dash = base::split(slash[0], '-');
  if (dash.size() != 2 || dash[0].empty() || dash[1].empty() || dash[0][0] == '+' || dash[1][0] == '+') {
    return std::nullopt;
  }
  auto first = parseDecimal(dash[0]);
  auto last = parseDecimal(dash[1]);
  if (!first || !last || *last < *first) return std::nullopt;
  contentRange cr{*first, *last, -1};
  if (slash[1] != "*") {
    auto total = slash[1].empty() || slash[1][0] == '+' ? std::nullopt : parseDecimal(slash[1]);
    if (!total || *total <= *last) return std::nullopt;
    cr.total = *total;
  }
  return cr;
}

std::vector<byteRange> buildByteRanges(int64_t total, int64_t chunkSize) {
  std::vector<byteRange> out;
  if (total < 1) return out;
  int64_t c = chunkSize < 1 ? total : chunkSize;
  out.reserve(static_cast<size_t>((total + c - 1) / c));
  for (int64_t start = 0; start < total; start += c) out.push_back({start, std::min(start + c - 1, total - 1)});
  return out;
}

std::shared_ptr<RangeDownloader> newMultipartDownloader(std::shared_ptr<HTTPClient> client,
                                                        std::shared_ptr<events::Hub> hub, MultipartOptions opts) {
  return std::make_shared<multipartDownloader>(std::move(client), std::move(hub), std::move(opts));
}

}  // namespace downloader
