// The one static-file answer, for log downloads and the viewer's web files:
// content type by extension, Last-Modified with If-Modified-Since and
// If-Unmodified-Since, If-Match/If-None-Match against an ETag the caller may
// set, byte ranges (one range as 206 with Content-Range, several as
// multipart/byteranges; overlapping and adjacent ones merged, and the whole
// file with 200 when more than 100 parts remain or the ranges add up to more
// than the file) with If-Range, 304, 412 and 416.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/web/http.h"

namespace web {

// Serves size bytes of file as the content named name (its extension picks
// the content type unless the caller set one). modTimeUnix is the content's
// modification time in seconds (0: unknown, no Last-Modified).
void serveContent(ResponseWriter& w, Request& r, const std::string& name, int64_t modTimeUnix,
                  std::shared_ptr<OpenFile> file, uint64_t size);

// Serves the regular file at requestPath (already stripped of any route
// prefix, "/" separated) below root through serveContent. A path holding a
// NUL or a ".." element, one that leads (links followed) outside root, a
// directory, anything but a regular file, and a file asked for with a
// trailing slash answer 404.
void serveDir(ResponseWriter& w, Request& r, const std::string& root, const std::string& requestPath);

// The content type of a file name's extension ("" when unknown):
// ".js" -> "text/javascript; charset=utf-8", ".css" -> "text/css; charset=utf-8".
std::string contentTypeByExtension(std::string_view name);

// Parses an HTTP date (IMF-fixdate, RFC 850 or asctime form) into Unix seconds.
std::optional<int64_t> parseHTTPDate(std::string_view s);

struct ByteRange {
  uint64_t start = 0, length = 0;
};
// Parses a Range header against a content size. nullopt with noOverlap set
// when no range overlaps the content; nullopt otherwise for a malformed
// header. An empty header gives an empty list.
std::optional<std::vector<ByteRange>> parseRange(std::string_view header, uint64_t size, bool& noOverlap);

}  // namespace web
