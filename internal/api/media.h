// The second optical drive: a local image used where it lies, or a URL
// downloaded once into the shared ISO cache's "optical" folder under a name
// derived from the URL, and checked for ISO 9660 / UDF volume descriptors
// before every use.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/config/config.h"

namespace api {

// The fixed User-Agent of attached-medium downloads.
inline constexpr const char* kAttachedMediaUserAgent = "glassdeck/attached-media";

// The image path for cfg without looking at any file: the local path
// (trimmed and cleaned), the cache path of the URL, or "" when neither is set
// (or the URL gives no usable cache name).
std::string desiredAttachedMediaPath(const config::Config& cfg, const std::string& isoCacheDir);
// The cache file of a URL: <isoCacheDir>/optical/<attachedMediaFileName>;
// fails when that name is not one plain path element.
base::Result<std::string> attachedMediaCachePath(const std::string& isoCacheDir, std::string_view url);
// "<stem>-<first 10 hex digits of the URL's SHA-256><extension>", from the
// last element of the URL's path (the host when the path is empty).
std::string attachedMediaFileName(std::string_view url);
// Trimmed; every character outside [A-Za-z0-9._-] becomes one "-"; "-" and
// "." stripped from both ends; "attached-media" when nothing is left.
std::string sanitizeFileStem(std::string_view s);
// The URL with the password of its user information replaced by "xxxxx"
// (texts without one come back unchanged), for events, logs and errors.
std::string redactURLPassword(std::string_view url);

// Accepts a non-empty regular file of at least 17 sectors whose sectors 16
// to 63 hold a volume descriptor identifier.
base::Error validateAttachedMediaFile(const std::string& path);
// True when a sector from 16 to 63 of data carries "CD001", "BEA01",
// "NSR02", "NSR03" or "TEA01" at offsets 1 to 5.
bool opticalDescriptorPresent(std::string_view data);

}  // namespace api
