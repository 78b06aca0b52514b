/*
 * Answers a request with bytes from an already open file, or maps a request path below a root
 * folder to such a file. serveContent sets Last-Modified and runs the conditional headers through
 * checkPreconditions, which may answer 304 or 412 itself. It then picks a content type from an
 * existing header, the extension or sniffed bytes. Finally it parses the Range header and reduces
 * it by size, merging and part count, and writes 200, a single 206, multipart/byteranges or 416.
 * checkPreconditions hands the Range header back by reference and clears it when If-Range fails,
 * so the conditions must run before any range parsing. serveDir resolves links with realpath,
 * refuses anything that leads outside the root or is not a regular file, and passes the open
 * descriptor to serveContent.
 */
#include "internal/web/static.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

#include "internal/base/digest.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"

namespace web {
namespace {

using beasthttp::field;

// Strips spaces and tabs from both ends. An all-blank input gives an empty view.
std::string_view trimOWS(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) b++;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) e--;
  return s.substr(b, e - b);
}

// Accepts only a whole decimal string, with an optional leading '-'. Empty input, trailing
// characters or a value beyond int64 give nullopt.
std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// None means the header was absent or does not apply, so the next check in order decides.
enum class Cond { None, True, False };

// Scans an entity-tag list; an entry of "*" or one equal to etag (strongly,
// or weakly when weak is set) counts as a match.
bool etagListMatches(std::string_view list, const std::string& etag, bool weak) {
  for (const std::string& raw : base::split(list, ',')) {
    std::string t(trimOWS(raw));
    if (t.empty()) continue;
    if (t == "*") return true;
    // With no ETag on the response, only "*" can match.
    if (etag.empty()) continue;
    std::string a = t, b = etag;
    // Weak comparison ignores a W/ prefix on both sides. Strong comparison skips any entry where
    // either tag is weak.
    if (weak) {
      if (a.starts_with("W/")) a = a.substr(2);
      if (b.starts_with("W/")) b = b.substr(2);
    } else if (a.starts_with("W/") || b.starts_with("W/")) {
      continue;
    }
    if (a == b) return true;
  }
  return false;
}

// Reads the ETag the caller may have set on w before serveContent. It is empty when there is none.
std::string responseETag(ResponseWriter& w) {
  auto it = w.header().find(field::etag);
  return it == w.header().end() ? "" : std::string(it->value());
}

Cond checkIfMatch(ResponseWriter& w, Request& r) {
  std::string im = r.header("If-Match");
  if (im.empty()) return Cond::None;
  // If-Match uses strong comparison.
  return etagListMatches(im, responseETag(w), false) ? Cond::True : Cond::False;
}

Cond checkIfUnmodifiedSince(Request& r, int64_t mod) {
  std::string ius = r.header("If-Unmodified-Since");
  // A modification time of zero or less is unknown, so the header is ignored, as is an unparsable
  // date.
  if (ius.empty() || mod <= 0) return Cond::None;
  auto t = parseHTTPDate(ius);
  if (!t) return Cond::None;
  // True while the file is no newer than the date. With mod 1700000000 and a date one second
  // earlier the result is False, which becomes 412.
  return mod <= *t ? Cond::True : Cond::False;
}

Cond checkIfNoneMatch(ResponseWriter& w, Request& r) {
  std::string inm = r.header("If-None-Match");
  if (inm.empty()) return Cond::None;
  // A match means the client already holds this version, so it counts as False.
  return etagListMatches(inm, responseETag(w), true) ? Cond::False : Cond::True;
}

Cond checkIfModifiedSince(Request& r, int64_t mod) {
  // If-Modified-Since is only considered for GET and HEAD.
  if (r.method != "GET" && r.method != "HEAD") return Cond::None;
  std::string ims = r.header("If-Modified-Since");
  if (ims.empty() || mod <= 0) return Cond::None;
  auto t = parseHTTPDate(ims);
  if (!t) return Cond::None;
  // False means the file has not changed since the date, which the caller turns into 304.
  return mod <= *t ? Cond::False : Cond::True;
}

Cond checkIfRange(ResponseWriter& w, Request& r, int64_t mod) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::None;
  std::string ir = r.header("If-Range");
  if (ir.empty()) return Cond::None;
  // An entity tag in If-Range needs an exact strong match, and a weak tag on either side fails. A
  // failing If-Range only drops the Range; it never errors.
  if (ir.front() == '"' || ir.starts_with("W/")) {
    std::string etag = responseETag(w);
    return !etag.empty() && !ir.starts_with("W/") && !etag.starts_with("W/") && ir == etag ? Cond::True
                                                                                          : Cond::False;
  }
  if (mod <= 0) return Cond::False;
  auto t = parseHTTPDate(ir);
  if (!t) return Cond::False;
  // A date must equal the modification time exactly, so even a later date fails.
  return mod == *t ? Cond::True : Cond::False;
}

// Removes the headers that describe a body. Last-Modified is removed only when an ETag already
// identifies the version.
void writeNotModified(ResponseWriter& w) {
  w.header().erase(field::content_type);
  w.header().erase(field::content_length);
  w.header().erase(field::content_encoding);
  if (w.header().find(field::etag) != w.header().end()) w.header().erase(field::last_modified);
  w.writeHeader(304);
}

// True when the request has been answered already.
bool checkPreconditions(ResponseWriter& w, Request& r, int64_t mod, std::string& rangeHeader) {
  // If-Unmodified-Since is consulted only when If-Match is absent, and any False answers 412
  // before the other headers are looked at.
  Cond c = checkIfMatch(w, r);
  if (c == Cond::None) c = checkIfUnmodifiedSince(r, mod);
  if (c == Cond::False) {
    w.writeHeader(412);
    return true;
  }
  switch (checkIfNoneMatch(w, r)) {
    case Cond::False:
      // For GET and HEAD, a matching If-None-Match is a 304; for other methods it is a 412.
      if (r.method == "GET" || r.method == "HEAD") {
        writeNotModified(w);
      } else {
        w.writeHeader(412);
      }
      return true;
    case Cond::None:
      // If-Modified-Since counts only when If-None-Match is absent.
      if (checkIfModifiedSince(r, mod) == Cond::False) {
        writeNotModified(w);
        return true;
      }
      break;
    case Cond::True:
      break;
  }
  // rangeHeader ends up empty when there is no Range or If-Range fails, and parseRange reads that
  // as no ranges, meaning the whole file.
  rangeHeader = r.header("Range");
  if (!rangeHeader.empty() && checkIfRange(w, r, mod) == Cond::False) rangeHeader.clear();
  return false;
}

// Keys are extensions with their dot, in lower case, which is why contentTypeByExtension retries
// with a lowered extension.
const std::map<std::string, std::string, std::less<>>& mimeTable() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".log", "text/plain; charset=utf-8"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".oga", "audio/ogg"},
      {".ogg", "audio/ogg"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  return table;
}

// The end is inclusive: start 7, length 3 and size 10 give "bytes 7-9/10". Length must be at least
// 1, which the range code keeps.
std::string contentRange(const ByteRange& ra, uint64_t size) {
  return fmt::format("bytes {}-{}/{}", ra.start, ra.start + ra.length - 1, size);
}

// The index is zero-based to match tm_mon. -1 for an unknown name makes civilToUnix reject the
// date.
int monthIndex(std::string_view m) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; i++) {
    if (m == kMonths[i]) return i;
  }
  return -1;
}

std::optional<int64_t> civilToUnix(int year, int mon, int day, int h, int mi, int s) {
  // Only field ranges are checked here; seconds may be 60 to allow a leap second.
  if (mon < 0 || day < 1 || day > 31 || h > 23 || mi > 59 || s > 60 || h < 0 || mi < 0 || s < 0) return std::nullopt;
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<int64_t>(timegm(&tm));
}

// More parts than this, once merged, and the answer is the whole file.
constexpr size_t kMaxRangeParts = 100;

// Merges ranges that overlap or touch. A merged range takes the place of the
// earliest of its members, so parts that merge with nothing keep the order
// the client asked for.
std::vector<ByteRange> coalesceRanges(std::vector<ByteRange> ranges) {
  // Fewer than two ranges cannot merge, and an empty list stays empty.
  if (ranges.size() < 2) return ranges;
  struct Part {
    size_t first;         // index of the earliest range merged into it
    uint64_t start, end;  // end exclusive
  };
  std::vector<Part> parts;
  parts.reserve(ranges.size());
  // Ranges are held half-open as [start, end), so touching ranges are found by an end equal to the
  // next start.
  for (size_t i = 0; i < ranges.size(); i++) parts.push_back({i, ranges[i].start, ranges[i].start + ranges[i].length});
  ranges = {};
  std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.start < b.start; });
  size_t n = 0;
  for (const Part& p : parts) {
    // Using <= merges touching ranges as well as overlapping ones: 0-1 and 2-3 become [0,2) and
    // [2,4), which merge into [0,4).
    if (n > 0 && p.start <= parts[n - 1].end) {
      Part& into = parts[n - 1];
      into.end = std::max(into.end, p.end);
      into.first = std::min(into.first, p.first);
    } else {
      parts[n++] = p;
    }
  }
  parts.resize(n);
  // The client's order is restored by each part's earliest index. For 6-7,3-3,1-2, the ranges 3-3
  // and 1-2 merge with first index 1, so 6-7 comes before 1-3.
  std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.first < b.first; });
  for (const Part& p : parts) ranges.push_back({p.start, p.end - p.start});
  return ranges;
}

// Missing paths and link loops answer 404, permission errors 403, and anything else 500.
void toHTTPError(ResponseWriter& w, int err) {
  if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == ELOOP) {
    httpError(w, "404 page not found", 404);
  } else if (err == EACCES || err == EPERM) {
    httpError(w, "403 Forbidden", 403);
  } else {
    httpError(w, "500 Internal Server Error", 500);
  }
}

}  // namespace

// Uses the text from the last dot of the base name, tried first as given and then lower-cased.
// "VNC.HTML" finds ".html" on the second try, and a name without a dot gives "".
std::string contentTypeByExtension(std::string_view name) {
  std::string leaf = base::baseName(name);
  auto dot = leaf.rfind('.');
  if (dot == std::string::npos) return "";
  std::string ext = leaf.substr(dot);
  auto& t = mimeTable();
  if (auto it = t.find(ext); it != t.end()) return it->second;
  if (auto it = t.find(base::toLower(ext)); it != t.end()) return it->second;
  return "";
}

// Each form must use up the whole string, which %n checks, and the first two must also end in GMT.
// The first form that parses wins; a bad month or field gives nullopt through civilToUnix.
std::optional<int64_t> parseHTTPDate(std::string_view sv) {
  std::string s(sv);
  char wd[16] = {0}, mon[4] = {0}, tz[4] = {0};
  int day = 0, year = 0, h = 0, mi = 0, sec = 0, n = 0;
  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
  if (sscanf(s.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d %3[A-Z]%n", wd, &day, mon, &year, &h, &mi, &sec,
             tz, &n) == 8 &&
      static_cast<size_t>(n) == s.size() && std::strcmp(tz, "GMT") == 0) {
    return civilToUnix(year, monthIndex(mon), day, h, mi, sec);
  }
  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
  if (sscanf(s.c_str(), "%15[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d %3[A-Z]%n", wd, &day, mon, &year, &h, &mi,
             &sec, tz, &n) == 8 &&
      static_cast<size_t>(n) == s.size() && std::strcmp(tz, "GMT") == 0) {
    // Two-digit years below 70 fall in the 2000s: "94" gives 1994 and "23" gives 2023.
    return civilToUnix(year < 70 ? 2000 + year : 1900 + year, monthIndex(mon), day, h, mi, sec);
  }
  // asctime: Sun Nov  6 08:49:37 1994
  if (sscanf(s.c_str(), "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", wd, mon, &day, &h, &mi, &sec, &year, &n) ==
          7 &&
      static_cast<size_t>(n) == s.size()) {
    return civilToUnix(year, monthIndex(mon), day, h, mi, sec);
  }
  return std::nullopt;
}

// Specs are handled one by one. A malformed spec fails the whole header. A spec lying wholly past
// the end is skipped but remembered, so a header made only of those sets noOverlap. Empty specs
// from ",," or a trailing comma are ignored.
std::optional<std::vector<ByteRange>> parseRange(std::string_view header, uint64_t size, bool& noOverlap) {
  noOverlap = false;
  std::vector<ByteRange> ranges;
  if (header.empty()) return ranges;
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return std::nullopt;
  bool skipped = false;
  // Views into the header: a header of many small ranges must not cost a
  // string for each.
  std::string_view rest = header.substr(kPrefix.size());
  for (bool more = true; more;) {
    size_t comma = rest.find(',');
    more = comma != std::string_view::npos;
    std::string_view ra = trimOWS(rest.substr(0, comma));
    if (more) rest.remove_prefix(comma + 1);
    if (ra.empty()) continue;
    auto dash = ra.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view start = trimOWS(ra.substr(0, dash));
    std::string_view end = trimOWS(ra.substr(dash + 1));
    ByteRange r;
    if (start.empty()) {
      // A suffix: the last n bytes.
      if (end.empty() || end.front() == '-') return std::nullopt;
      auto n = parseInt(end);
      if (!n || *n < 0) return std::nullopt;
      // A suffix longer than the file is clamped: "-50" on 10 bytes becomes start 0, length 10.
      uint64_t len = std::min<uint64_t>(static_cast<uint64_t>(*n), size);
      // "-0" selects nothing, and on an empty file any suffix does the same; both count as not
      // overlapping.
      if (len == 0) {
        skipped = true;
        continue;
      }
      r.start = size - len;
      r.length = len;
    } else {
      auto a = parseInt(start);
      if (!a || *a < 0) return std::nullopt;
      // A start at or past the end cannot overlap; on an empty file every start does this.
      if (static_cast<uint64_t>(*a) >= size) {
        skipped = true;
        continue;
      }
      r.start = static_cast<uint64_t>(*a);
      if (end.empty()) {
        r.length = size - r.start;
      } else {
        auto b = parseInt(end);
        if (!b || *b < *a) return std::nullopt;
        // The end is clamped to the last byte: "8-100" on 10 bytes gives start 8, length 2.
        uint64_t last = std::min<uint64_t>(static_cast<uint64_t>(*b), size - 1);
        r.length = last - r.start + 1;
      }
    }
    ranges.push_back(r);
  }
  if (skipped && ranges.empty()) {
    noOverlap = true;
    return std::nullopt;
  }
  return ranges;
}

void serveContent(ResponseWriter& w, Request& r, const std::string& name, int64_t mod,
                  std::shared_ptr<OpenFile> file, uint64_t size) {
  // Set before the conditional checks so a 304 can still carry it, unless an ETag is present.
  if (mod > 0) w.header().set(field::last_modified, httpDate(mod));
  std::string rangeHeader;
  if (checkPreconditions(w, r, mod, rangeHeader)) return;

  std::string ctype;
  // A content type the caller already set takes precedence over the extension and sniffing.
  if (auto it = w.header().find(field::content_type); it != w.header().end()) {
    ctype = std::string(it->value());
  } else {
    ctype = contentTypeByExtension(name);
    if (ctype.empty()) {
      char buf[512];
      // Sniffs up to 512 bytes from offset 0. pread leaves the file offset alone, and a failed
      // read sniffs an empty buffer.
      ssize_t n = pread(file->fd.get(), buf, std::min<uint64_t>(sizeof buf, size), 0);
      ctype = detectContentType(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0));
    }
    w.header().set(field::content_type, ctype);
  }

  bool noOverlap = false;
  auto ranges = parseRange(rangeHeader, size, noOverlap);
  if (!ranges) {
    // An empty file asked for with a Range gets a plain 200 with no body instead of 416.
    if (noOverlap && size == 0) {
      // Clients that always send a Range get the empty file, not a 416.
      ranges.emplace();
    } else {
      if (noOverlap) w.header().set(field::content_range, fmt::format("bytes */{}", size));
      httpError(w, noOverlap ? "invalid range: failed to overlap" : "invalid range", 416);
      return;
    }
  }
  // The sum is checked before merging. So 1000 copies of "0-99" on a 65536-byte file go whole,
  // while 1000 copies of "0-0" merge into one part.
  uint64_t sum = 0;
  for (const ByteRange& ra : *ranges) sum += ra.length;
  // Ranges adding up to more than the file are a probe or a broken client: send it whole.
  if (sum > size) ranges->clear();
  // Each part costs its own headers, so many small ones would make a small
  // request a large answer: past a few parts the file goes whole.
  *ranges = coalesceRanges(std::move(*ranges));
  // Parts are counted after merging: 100 disjoint parts stay multipart, while 101 go whole.
  if (ranges->size() > kMaxRangeParts) ranges->clear();

  w.header().set(field::accept_ranges, "bytes");
  if (ranges->size() == 1) {
    const ByteRange& ra = ranges->front();
    w.header().set(field::content_range, contentRange(ra, size));
    w.writeHeader(206);
    w.writeFile(std::move(file), ra.start, ra.length);
    return;
  }
  if (ranges->size() > 1) {
    std::string boundary = base::randomHex(30);
    w.header().set(field::content_type, "multipart/byteranges; boundary=" + boundary);
    w.writeHeader(206);
    bool first = true;
    for (const ByteRange& ra : *ranges) {
      // The CRLF before each later delimiter ends the previous part's data.
      std::string head = first ? "" : "\r\n";
      first = false;
      head += "--" + boundary + "\r\n";
      head += "Content-Range: " + contentRange(ra, size) + "\r\n";
      if (!ctype.empty()) head += "Content-Type: " + ctype + "\r\n";
      head += "\r\n";
      w.write(head);
      // file is not moved here because the later parts read from it too.
      w.writeFile(file, ra.start, ra.length);
    }
    w.write("\r\n--" + boundary + "--\r\n");
    return;
  }
  // No ranges left, whether none were asked for or they were dropped above, means the whole file
  // with 200.
  w.writeHeader(200);
  w.writeFile(std::move(file), 0, size);
}

void serveDir(ResponseWriter& w, Request& r, const std::string& root, const std::string& requestPath) {
  auto notFound = [&] { httpError(w, "404 page not found", 404); };
  // A client has no reason to send "..", and a NUL would cut the path short
  // in the system call; both are refused rather than cleaned.
  if (requestPath.find('\0') != std::string::npos) return notFound();
  for (const std::string& element : base::split(requestPath, '/')) {
    if (element == "..") return notFound();
  }
  // The path is rooted and cleaned before joining; links are dealt with by the realpath comparison
  // below.
  std::string name = base::cleanPath("/" + requestPath);
  // Links inside the folder may point anywhere: compare where both really lead.
  char* realRoot = realpath(root.c_str(), nullptr);
  if (!realRoot) return toHTTPError(w, errno);
  std::string resolvedRoot(realRoot);
  free(realRoot);
  // A missing file fails here with ENOENT, which toHTTPError maps to 404.
  char* realFull = realpath(base::joinPath(root, name).c_str(), nullptr);
  if (!realFull) return toHTTPError(w, errno);
  std::string full(realFull);
  free(realFull);
  if (!base::isWithin(resolvedRoot, full)) return notFound();
  // O_NONBLOCK so that a FIFO in the folder cannot stall the request.
  int fd = open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return toHTTPError(w, errno);
  auto file = std::make_shared<OpenFile>(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0) return toHTTPError(w, errno);
  // The file type is checked after fstat on the opened descriptor, so it is the file actually
  // opened that must be regular.
  if (!S_ISREG(st.st_mode) || requestPath.ends_with("/")) return notFound();
  serveContent(w, r, base::baseName(name), st.st_mtime, std::move(file), static_cast<uint64_t>(st.st_size));
}

}  // namespace web
