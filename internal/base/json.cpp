/*
 * Turns nlohmann ordered_json values into text through one recursive writer, and reads text back
 * behind a depth guard. write picks a branch by value type and hands strings and object keys to
 * writeString and floats to writeFloat. It passes an optional byte limit through every call, so
 * excerptJSON can stop once it has enough text. parseJSON scans the raw text with nestsDeeperThan
 * before the library parser runs, and turns any parser exception into an error value with its last
 * token shortened. readInt decodes one member strictly and describes a bad value with excerptJSON.
 */
#include "internal/base/json.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace base {

namespace {

// Writers stop early once out is longer than limit: an excerpt of a value
// costs no more than the excerpt, whatever the value's size or depth.
constexpr size_t kNoLimit = std::string::npos;

// Escapes ASCII byte by byte and copies each valid UTF-8 sequence whole. The limit is checked only
// before each character, so out can run past it by one character's text, and the closing quote is
// still added.
void writeString(std::string& out, const std::string& s, size_t limit = kNoLimit) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size() && out.size() <= limit;) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Anything that is not valid UTF-8 becomes U+FFFD, one byte at a time.
    auto [cp, n] = decodeRune(s, i);
    // An n of 0 means no valid sequence starts at i. Only one byte is skipped, so the next byte is
    // tried fresh and each bad byte gives its own U+FFFD.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are valid inside JSON strings but are escaped anyway. Every other valid
    // sequence is copied unchanged.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
  out.push_back('"');
}

// Zero and magnitudes in [1e-6, 1e21) use fixed notation, the rest scientific. With no precision
// given, to_chars writes the shortest text that reads back to the same double, so 100.0 gives
// "100" and 99.9 gives "99.9".
void writeFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {  // JSON has no such numbers
    out += "null";
    return;
  }
  double a = std::fabs(v);
  char buf[64];
  std::to_chars_result r;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  }
  std::string s(buf, r.ptr);
  // "1e-07" -> "1e-7", as the shortest form is written elsewhere.
  auto e = s.find('e');
  // Only one zero right after the exponent sign is dropped. "1e+21" has '2' in that place and is
  // left as is.
  if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
  out += s;
}

// Recurses once per nesting level. indent is spaces per level (0 means compact, with no newlines)
// and depth is the current level, so with indent 2 a member at depth 2 starts after a newline and
// four spaces. Once out passes limit, it returns without closing open brackets and leaves the cut
// to excerpt.
void write(std::string& out, const json& v, int indent, int depth, size_t limit = kNoLimit) {
  if (out.size() > limit) return;
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<size_t>(indent * d), ' ');
  };
  switch (v.type()) {
    case json::value_t::null:
    // Discarded values, which the library uses for rejected parse results, are written like null.
    case json::value_t::discarded:
      out += "null";
      break;
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      break;
    case json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      break;
    case json::value_t::number_float:
      writeFloat(out, v.get<double>());
      break;
    case json::value_t::string:
      writeString(out, v.get_ref<const std::string&>(), limit);
      break;
    // Binary payloads come out as an array of byte values: bytes 0x01 0xff become [1,255].
    case json::value_t::binary: {
      json arr = json::array();
      for (auto b : v.get_binary()) arr.push_back(b);
      write(out, arr, indent, depth, limit);
      break;
    }
    case json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& el : v) {
        // Checked before each element, so a long or deep container stops adding members once the
        // limit is passed.
        if (out.size() > limit) return;
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline(depth + 1);
        write(out, el, indent, depth + 1, limit);
      }
      // The closing bracket lines up with the container's own level, one less than its members.
      if (indent) newline(depth);
      out.push_back(']');
      break;
    }
    case json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (out.size() > limit) return;
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline(depth + 1);
        writeString(out, it.key(), limit);
        out.push_back(':');
        if (indent) out.push_back(' ');
        write(out, it.value(), indent, depth + 1, limit);
      }
      if (indent) newline(depth);
      out.push_back('}');
      break;
    }
  }
}

// True when arrays and objects nest deeper than limit. Brackets inside
// strings do not count; for any text the parser accepts, this reads the same
// strings it does.
bool nestsDeeperThan(std::string_view text, int limit) {
  // One pass with a running depth. A backslash inside a string skips the next byte, so \" does not
  // end the string. With limit 256, text that opens with 257 '[' returns true at the 257th, before
  // the rest is read.
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[': case '{':
        if (++depth > limit) return true;
        break;
      case ']': case '}': --depth; break;
      default: break;
    }
  }
  return false;
}

}  // namespace

// No indent and no limit: the whole value on one line.
std::string marshalCompact(const json& v) {
  std::string out;
  write(out, v, 0, 0);
  return out;
}

std::string marshalAnswer(const json& v) {
  std::string out = marshalCompact(v);
  out.push_back('\n');
  return out;
}

std::string marshalIndent(const json& v) {
  std::string out;
  write(out, v, 2, 0);
  return out;
}

// The limit bounds the writer's work, then excerpt trims the text to max. The tests show the
// result as the first max bytes followed by "...".
std::string excerptJSON(const json& v, size_t max) {
  std::string out;
  write(out, v, 0, 0, max);
  return excerpt(out, max);
}

Result<json> parseJSON(std::string_view text) {
  // Copying, comparing and writing a value recurse once per level: refuse
  // deep text before any of that happens.
  if (nestsDeeperThan(text, kMaxNesting)) {
    return fail(newError(fmt::format("invalid JSON: nesting deeper than {} levels", kMaxNesting)));
  }
  try {
    // Every exception from the parser, its parse errors included, becomes an error value here.
    return json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    // The parser's message ends with the token it read, which may be the
    // rest of a huge string: cut that token, keep the message.
    std::string_view what = e.what();
    size_t token = what.find("last read: '");
    // A message with no token is excerpted whole.
    if (token == std::string_view::npos) return fail(newError("invalid JSON: " + excerpt(what, kMaxErrorExcerpt)));
    // 12 is the length of "last read: '". The prefix is kept through the token's opening quote,
    // the token is excerpted and a closing quote is put back, giving "...; last read: '\"aaa...'".
    token += 12;
    std::string_view read = what.substr(token);
    if (read.ends_with('\'')) read.remove_suffix(1);
    return fail(newError(fmt::format("invalid JSON: {}{}'", what.substr(0, token), excerpt(read, kMaxErrorExcerpt))));
  }
}

// A missing key is not an error, but a non-object is. In nlohmann, is_number_integer is true for
// both signed and unsigned numbers, so the first test takes only signed ones and unsigned ones
// need the range check: 9223372036854775807 passes and 18446744073709551615 falls through to the
// error.
Result<std::optional<int64_t>> readInt(const json& obj, std::string_view key) {
  if (!obj.is_object()) return fail(newError("cannot read " + std::string(key) + ": not an object"));
  auto it = obj.find(std::string(key));
  if (it == obj.end()) return std::optional<int64_t>();
  const json& v = *it;
  if (v.is_number_integer() && !v.is_number_unsigned()) return std::optional<int64_t>(v.get<int64_t>());
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return std::optional<int64_t>(static_cast<int64_t>(u));
  }
  // Floats, strings, booleans and out-of-range numbers all end here. The value is shown through
  // excerptJSON, so a huge string adds only a bounded excerpt.
  return fail(newError("cannot decode " + excerptJSON(v) + " into integer field " + std::string(key)));
}

}  // namespace base
