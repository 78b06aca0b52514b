// URL and magnet-link parsing: scheme, authority, percent-escaped path,
// opaque forms ("magnet:?xt=..."), query values with "+" as a blank.
// Parsing checks escapes and control characters; it resolves nothing.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors.h"

namespace base {

// key=value pairs in the order written; a key may repeat.
using QueryValues = std::vector<std::pair<std::string, std::string>>;

struct URL {
  std::string scheme;    // lower-cased; empty for a relative reference
  std::string opaque;    // text after "scheme:" when it does not start with "/"
  std::string userinfo;  // before "@" in the authority, as written
  std::string host;      // "host" or "host:port"; IPv6 literals keep their brackets
  std::string path;      // unescaped
  std::string rawPath;   // the path as written (escapes kept)
  std::string rawQuery;  // after "?", without it
  std::string fragment;  // unescaped, after "#"

  // The host without port or brackets.
  std::string hostname() const;
  // The port digits, or "".
  std::string port() const;
  // The pairs of rawQuery (see parseQuery).
  QueryValues query() const;
};

// Errors read `parse "<url>": <reason>` (invalid URL escape "%zz", invalid
// control character in URL, missing protocol scheme, invalid port ...).
Result<URL> parseURL(std::string_view raw);

// Splits on "&", each pair at its first "="; both sides are unescaped with
// "+" as a blank. Pairs that fail to unescape or hold ";" are dropped.
QueryValues parseQuery(std::string_view rawQuery);
// True when parseQuery drops a pair that names key: its value does not
// unescape, or the pair holds ";" and one of its ";"-separated pieces has
// that key. The caller can then refuse the request instead of acting as if
// the key were absent.
bool queryDropsKey(std::string_view rawQuery, std::string_view key);
// The first value of key, or "" (check hasQueryKey to tell "absent").
std::string queryGet(const QueryValues& q, std::string_view key);
bool hasQueryKey(const QueryValues& q, std::string_view key);

// Percent-decoding of a path segment ("+" kept) and of a query part ("+" is
// a blank). A "%" not followed by two hex digits is an error.
Result<std::string> pathUnescape(std::string_view s);
Result<std::string> queryUnescape(std::string_view s);

}  // namespace base
