/*
 * Table tests for the base text helpers: quoting, list formatting, trimming, replacement, duration
 * text and signal descriptions.
 */
#include "internal/base/text.h"

#include <csignal>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Text, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"caf\xc3\xa9 \xe4\xb8\xad", "\"caf\xc3\xa9 \xe4\xb8\xad\""},  // printable non-ASCII kept
      {"bad\xff", "\"bad\\xff\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {std::string("\0", 1), "\"\\x00\""},
  };
  // Streaming c.in names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Text, ListAndTrim) {
  EXPECT_EQ(formatList({"a", "b"}), "[a b]");
  EXPECT_EQ(formatList({}), "[]");
  // ASCII blanks lead, and a two-byte and a three-byte Unicode space trail. All of them are
  // trimmed, and only the inner space between x and y stays.
  EXPECT_EQ(trimSpace(" \t\n x y \xc2\xa0\xe3\x80\x80"), "x y");
  EXPECT_EQ(trimSpace("\xe2\x80\x83"), "");
  // A lone non-space two-byte rune must survive, which checks that the backward scan stops at its
  // lead byte.
  EXPECT_EQ(trimSpace("\xc3\xa9"), "\xc3\xa9");
  EXPECT_EQ(replaceAll("aaa-eval-eval", "-eval", "-x"), "aaa-x-x");
  // Matches do not overlap, and each new search starts in the input after the previous match, not
  // in the output.
  EXPECT_EQ(replaceAll("aaaa", "aa", "a"), "aa");
  EXPECT_EQ(replaceAll("abc", "", "x"), "abc");
}

TEST(Text, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "0s"},
      {15s, "15s"},
      {60s, "1m0s"},
      {1h + 2min + 3s, "1h2m3s"},
      {90500ms, "1m30.5s"},
      {250ms, "250ms"},
      {1500ns, "1.5µs"},
      {3ns, "3ns"},
      {1h, "1h0m0s"},
      {1234567ns, "1.234567ms"},
      {-2s, "-2s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want);
}

TEST(Text, SignalDescriptions) {
  EXPECT_EQ(signalDescription(SIGINT), "interrupt");
  EXPECT_EQ(signalDescription(SIGTERM), "terminated");
  EXPECT_EQ(signalDescription(SIGKILL), "killed");
  EXPECT_EQ(signalDescription(SIGSEGV), "segmentation fault");
  EXPECT_EQ(signalDescription(SIGABRT), "aborted");
  // 99 lies past the description table, so the numeric fallback is used.
  EXPECT_EQ(signalDescription(99), "signal 99");
}

}  // namespace
}  // namespace base
