// Text helpers shared by messages and log lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// Decodes one UTF-8 sequence at s[i] (i < s.size()). Returns the code point
// and its length, or length 0 for an invalid byte (overlong forms,
// surrogates and values above U+10FFFF included).
std::pair<uint32_t, size_t> decodeRune(std::string_view s, size_t i);
// True when every byte of s belongs to a sequence decodeRune accepts.
bool isValidUTF8(std::string_view s);

// Double-quoted with escapes: \" \\ \a \b \f \n \r \t \v; other control
// characters as \xNN (below 0x80) or \uNNNN; invalid UTF-8 bytes as \xNN;
// printable non-ASCII kept as it is. quote("a\"b") == "\"a\\\"b\"".
std::string quote(std::string_view s);

// s itself when it fits in max bytes; otherwise its longest prefix within
// max bytes that does not split a UTF-8 sequence, followed by "...". For
// error texts that carry outside text of any size.
std::string excerpt(std::string_view s, size_t max);

// A list as "[a b c]".
std::string formatList(const std::vector<std::string>& items);

// Trims Unicode white space (ASCII blanks, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at both ends.
std::string trimSpace(std::string_view s);

// ASCII lower case.
std::string toLower(std::string_view s);

// Compact duration text: 15s, 1m0s, 1h2m3s, 1m30.5s, 250ms, 1.5µs, 3ns, 0s.
std::string formatDuration(std::chrono::nanoseconds d);

// Lower-case signal description: "interrupt", "terminated", "killed",
// "segmentation fault", "aborted", ...; "signal N" for unknown numbers.
std::string signalDescription(int sig);

bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
std::vector<std::string> split(std::string_view s, char sep);
// Every occurrence of from, left to right without overlaps, replaced by to;
// an empty from changes nothing.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

}  // namespace base
