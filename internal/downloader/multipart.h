// The parallel byte-range download: a one-byte probe tells whether the
// server honours ranges, how large the file is and what identifies it; the
// download then fetches fixed-size ranges over parallel connections into a
// pre-sized partial file (rangedPartPath) with positional writes, each
// range asked for with If-Range and checked against the probe's length and
// validator, so a file replaced mid-download is never spliced; the file is
// renamed to the destination once complete and checked. It never resumes: which ranges
// reached the disk is not known after a crash, so every run starts from an
// empty file of the final size, and a failed run removes its file. The
// partial file is locked while the download writes it (openLockedPartial),
// so a download of the same file elsewhere fails rather than mixing bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/downloader/downloader.h"

namespace downloader {

inline constexpr int64_t kMultipartChunkSize = 8388608;  // 8 MiB, every range but the last
inline constexpr int kMultipartWorkers = 16;             // ranges fetched at once

// Inclusive byte offsets.
struct byteRange {
  int64_t start = 0;
  int64_t end = 0;
  bool operator==(const byteRange&) const = default;
};

// The complete length of a Content-Range value ("bytes 0-0/1234" gives
// 1234); 0 for "*", a missing or extra "/", or anything but a decimal
// number of 0 or more.
int64_t parseContentRangeTotal(std::string_view value);

// A "bytes FIRST-LAST/LENGTH" value; length is -1 for "*".
struct contentRange {
  int64_t start = 0;
  int64_t end = 0;
  int64_t total = -1;
};
std::optional<contentRange> parseContentRange(std::string_view value);

// [0, c-1], [c, 2c-1], ... up to total-1; c is total itself when below 1.
// Empty for a total below 1.
std::vector<byteRange> buildByteRanges(int64_t total, int64_t chunkSize);

struct MultipartOptions {
  // Waits d before a range's next attempt and returns the scope's error when
  // it ends first; base::sleep when empty. Tests record the waits instead.
  std::function<base::Error(const base::Context&, base::Duration)> retryWait;
};

// The workspace's parallel downloader over the service's client; events go
// to hub (may be empty).
std::shared_ptr<RangeDownloader> newMultipartDownloader(std::shared_ptr<HTTPClient> client,
                                                        std::shared_ptr<events::Hub> hub,
                                                        MultipartOptions opts = {});

}  // namespace downloader
