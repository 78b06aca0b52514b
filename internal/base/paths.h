// Lexical path handling with "/" separators.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// A Unix socket path holds at most this many bytes (sun_path less its NUL).
inline constexpr size_t kMaxUnixSocketPath = 107;

// Shortest equivalent path: repeated slashes folded, "." removed, ".."
// resolved lexically (a rooted path never goes above "/"), no trailing
// slash; "" becomes ".".
std::string cleanPath(std::string_view p);
// Joins non-empty elements with "/" and cleans the result; "" when all are empty.
std::string joinPath(std::string_view a, std::string_view b);
std::string joinPath(std::string_view a, std::string_view b, std::string_view c);
// The last element ("." for ""; "/" for "/").
std::string baseName(std::string_view p);
// All but the last element, cleaned.
std::string dirName(std::string_view p);
// True when p starts with "/".
bool isAbs(std::string_view p);
// Absolute form of p against the current directory, cleaned.
std::string absPath(std::string_view p);

// True when name is one plain path element: not empty, not "." or "..",
// no "/" and no NUL.
bool isPlainPathElement(std::string_view name);
// True when the cleaned path stays inside root (root itself included).
bool isWithin(std::string_view root, std::string_view path);

}  // namespace base
