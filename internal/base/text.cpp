/*
 * UTF-8 aware string helpers for messages and logs. They decode code points, quote with escapes,
 * cut excerpts and trim Unicode space, and they also format lists, durations and signal numbers.
 * decodeRune is the shared primitive: quote, excerpt, trimSpace and isValidUTF8 walk the text with
 * it and treat a zero length as one invalid byte or a stop point. split, replaceAll and toLower
 * work on bytes only.
 */
#include "internal/base/text.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdint>

namespace base {

namespace {

// Matches the space set listed for trimSpace in the header; the U+2000..U+200A run is checked
// after the switch.
bool isUnicodeSpace(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
  }
  return r >= 0x2000 && r <= 0x200A;
}

// Printable in the sense of the quoting rule: letters, marks, numbers,
// punctuation, symbols and the ASCII blank. Other separators, controls,
// format characters and private-use code points are escaped.
bool isPrintableNonASCII(uint32_t r) {
  // quote calls this only for code points above ASCII, so this check rejects the 0x80..0x9F block.
  // 0xA0 itself is a space and fails the next check.
  if (r < 0xA0) return false;  // C1 controls
  if (isUnicodeSpace(r)) return false;
  if (r == 0xAD || r == 0x61C || r == 0x180E || r == 0xFEFF) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  // The Basic Multilingual Plane private-use area.
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xF0000) return false;  // supplementary private use
  return true;
}

}  // namespace

// Precondition: i < s.size(). The lead byte sets the length and its payload bits, and each
// continuation byte must be 10xxxxxx and adds six bits. Example C3 A9: n=2, cp=0x03, then
// (0x03<<6)|0x29 = 0xE9. The per-length min rejects overlong forms, so C0 80 gives cp 0 < 0x80 and
// fails.
std::pair<uint32_t, size_t> decodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t n;
  uint32_t cp, min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  // A sequence cut off by the end of s counts as invalid, so nothing is read past the end.
  if (i + n > s.size()) return {0, 0};
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, n};
}

bool isValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = decodeRune(s, i).second;
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  // ASCII bytes are handled one at a time without decoding; only bytes at or above 0x80 go through
  // decodeRune.
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          // The remaining C0 controls and DEL become two-digit hex escapes; for example, byte 0x01
          // gives \x01.
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    auto [cp, n] = decodeRune(s, i);
    // An invalid byte is escaped on its own and the loop resumes at the next byte, so valid text
    // after it still decodes.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (isPrintableNonASCII(cp)) {
      out.append(s.substr(i, n));
    } else if (cp < 0x10000) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out += fmt::format("\\U{:08x}", cp);
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

// Items are joined as they are, with no quoting, so an item that holds a space reads like two
// items.
std::string formatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

std::string excerpt(std::string_view s, size_t max) {
  // The marker is appended after the cut, so the result can be up to max+3 bytes long.
  if (s.size() <= max) return std::string(s);
  size_t end = 0;
  while (end < s.size()) {
    size_t n = decodeRune(s, end).second;
    if (n == 0) n = 1;  // an invalid byte stands alone
    // Stops before the first rune that would cross max. Example: "aé" is 3 bytes, so with max 2 it
    // keeps "a" and returns "a...".
    if (end + n > max) break;
    end += n;
  }
  return std::string(s.substr(0, end)) + "...";
}

std::string trimSpace(std::string_view s) {
  size_t start = 0, end = s.size();
  // Stops at the first invalid byte as well as at the first non-space, so broken UTF-8 is never
  // trimmed.
  while (start < end) {
    auto [cp, n] = decodeRune(s, start);
    if (n == 0 || !isUnicodeSpace(cp)) break;
    start += n;
  }
  while (end > start) {
    // Step back to the start of the last rune.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    auto [cp, n] = decodeRune(s, k);
    // The decoded rune must end exactly at end; otherwise k landed inside an invalid run and
    // trimming stops. Example: a trailing C2 A0 steps k back to C2, which decodes as U+00A0 with
    // n=2, and end moves to k.
    if (n == 0 || k + n != end || !isUnicodeSpace(cp)) break;
    end = k;
  }
  return std::string(s.substr(start, end - start));
}

std::string toLower(std::string_view s) {
  std::string out(s);
  // The unsigned char cast keeps bytes above 0x7F from reaching std::tolower as negative values,
  // which it does not accept.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

namespace {
// Writes v / 10^prec with the fraction's trailing zeros dropped.
std::string fracText(uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  uint64_t whole = v / scale, frac = v % scale;
  std::string out = std::to_string(whole);
  if (frac) {
    // The fraction is zero-padded to prec digits first so its leading zeros survive. v=1005 with
    // prec=3 gives "005" and then "1.005"; v=1500 gives "500", trimmed to "1.5".
    std::string f = fmt::format("{:0{}}", frac, prec);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}
}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating ns+1 and then adding one in unsigned arithmetic gives the magnitude even for the most
  // negative int64, whose plain negation overflows.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  // Below one second the unit is picked by size. From one second up the h/m/s form is used, and no
  // unit is larger than hours.
  if (u < 1000000000ULL) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      out = fracText(u, 3) + "µs";
    } else {
      out = fracText(u, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1000000000ULL, frac = u % 1000000000ULL;
    // Example 90500ms: secs=90 and frac=500000000, so h=0, m=1, s=30, and the fraction trims to
    // "5", giving "1m30.5s".
    uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    std::string sec = std::to_string(s);
    if (frac) {
      std::string f = fmt::format("{:09}", frac);
      while (!f.empty() && f.back() == '0') f.pop_back();
      sec += "." + f;
    }
    // Once hours are shown, minutes are written even when zero, as in "1h0m0s".
    if (h) out = std::to_string(h) + "h" + std::to_string(m) + "m" + sec + "s";
    else if (m) out = std::to_string(m) + "m" + sec + "s";
    else out = sec + "s";
  }
  return neg ? "-" + out : out;
}

std::string signalDescription(int sig) {
  static const char* const names[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  // The table is indexed by signal number and slot 0 is empty. Zero, negative numbers and numbers
  // past the table's end get the numeric form.
  if (sig > 0 && sig < static_cast<int>(sizeof names / sizeof names[0])) return names[sig];
  return "signal " + std::to_string(sig);
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// Empty input gives one empty string, and adjacent or trailing separators give empty elements:
// "a;;b" splits into "a", "" and "b".
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t k = s.find(sep, start);
    if (k == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, k - start));
    start = k + 1;
  }
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // Without this check, find would match the empty string at every position and the loop would not
  // advance.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t pos = 0;
  // The search resumes after the whole match, so matches never overlap: "aaaa" with "aa" matches
  // at 0 and 2.
  for (size_t at; (at = s.find(from, pos)) != std::string_view::npos; pos = at + from.size()) {
    out.append(s.substr(pos, at - pos));
    out.append(to);
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace base
