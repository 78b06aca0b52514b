/*
 * Exercises the Shim against a small define.sh written into a fresh temporary folder for each
 * test. Its functions echo or hex-encode what they receive, so each test can compare output with
 * input exactly. The cases cover hostile and blank values, every wrapper, yes/no parsing,
 * exit-status and unbound-variable errors, the positional layout, a missing or broken define.sh,
 * NUL refusal and concurrent calls.
 */
#include "internal/dockur/dockur.h"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "internal/base/digest.h"
#include "tests/support/support.h"

namespace dockur {
namespace {

// A define.sh whose functions report exactly what they received: values come
// back as hex so that blanks and quotes survive the shim's trimming.
const char* kDefine = R"SH(
hex() { printf '%s' "$1" | od -An -v -tx1 | tr -d ' \n'; }
parseVersion() {
  case "$VERSION" in
    fail-silent) return 3 ;;
    fail-loud) echo "unknown version: $VERSION" >&2; return 1 ;;
    unset-var) echo "$NOT_SET_ANYWHERE" ;;
  esac
  echo "noise that goes to /dev/null"
  VERSION="$(hex "$VERSION")"
}
parseLanguage() { LANGUAGE="lang:$LANGUAGE"; }
getLanguage() {
  case "$1:$2" in
    zh:culture) echo "zh-CN" ;;
    zh:name) echo "Chinese" ;;
    *:culture) echo "" ;;
  esac
}
printEdition() { printf 'edition[%s][%s]' "$1" "$2"; }
isESD() {
  case "$1" in
    yes) return 0 ;;
    no) return 1 ;;
    yes-newline) printf 'yes\n'; exit 0 ;;
    capital) printf 'Yes'; exit 0 ;;
    fail) echo "broken" >&2; exit 4 ;;
  esac
}
isMido() { [ "$1" = "$2" ]; }
validVersion() { [ "$1" = "win11x64" ]; }
getMido() { printf '%s|%s|%s' "$1" "$2" "$3"; }
getLink() { printf 'link|%s|%s|%s' "$1" "$2" "$3"; }
getHash() { printf 'hash|%s|%s|%s' "$1" "$2" "$3"; }
getSize() { printf 'size|%s|%s|%s' "$1" "$2" "$3"; }
env() { printf '%s %s' "$PLATFORM" "$MIRRORS"; }
)SH";

// dir_ is declared before shim_, so it is built first and can write define.sh for shim_'s
// initializer.
class ShimTest : public ::testing::Test {
 protected:
  ShimTest() : shim_(NewShim(dir_.write("define.sh", kDefine))) {}
  testsupport::TempDir dir_;
  Shim shim_;
};

TEST_F(ShimTest, ValuesArriveByteForByte) {
  // This marker file can only appear if some value ran as a command; stat checks for it at the
  // end.
  std::string marker = dir_.file("pwned");
  // The values carry outer blanks, quotes, command substitutions, separators, control characters,
  // expansions and an empty value.
  const std::string values[] = {
      "  win 11 \"pro\" ",
      "it's $(touch " + marker + ") `touch " + marker + "` ; touch " + marker,
      "a\tb\nc",
      "$VERSION ${HOME} \\ * ?",
      "",
  };
  for (const auto& v : values) {
    auto got = shim_.NormalizeVersion(v);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    // Comparing in hex keeps the first value's outer blanks, which run's trimming would otherwise
    // remove.
    EXPECT_EQ(*got, base::hexEncode(v)) << v;
  }
  struct stat st;
  // stat failing means the marker was never created.
  EXPECT_NE(stat(marker.c_str(), &st), 0) << "a value ran as shell code";
}

TEST_F(ShimTest, Wrappers) {
  // The function prints "lang: Chinese " and the shim trims it to "lang: Chinese", so only the
  // trailing blank is lost.
  EXPECT_EQ(shim_.ParseLanguage(" Chinese ").value(), "lang: Chinese");
  EXPECT_EQ(shim_.Culture("zh").value(), "zh-CN");
  // getLanguage echoes an empty line, which trims to an empty string rather than producing an
  // error.
  EXPECT_EQ(shim_.Culture("xx").value(), "");
  EXPECT_EQ(shim_.LanguageName("zh").value(), "Chinese");
  // The empty second brackets show that PrintEdition passes an empty second argument.
  EXPECT_EQ(shim_.PrintEdition("win11x64").value(), "edition[win11x64][]");
  EXPECT_EQ(shim_.GetMido("a b", "c", "d").value(), "a b|c|d");
  EXPECT_EQ(shim_.GetLink(0, "win11x64", "en").value(), "link|0|win11x64|en");
  // -1 reaches the function as the text "-1".
  EXPECT_EQ(shim_.GetHash(-1, "v", "l").value(), "hash|-1|v|l");
  EXPECT_EQ(shim_.GetSize(3, "v", "l").value(), "size|3|v|l");
  EXPECT_TRUE(shim_.IsMido("x", "x").value());
  EXPECT_FALSE(shim_.IsMido("x", "y").value());
  EXPECT_TRUE(shim_.ValidVersion("win11x64", "").value());
  EXPECT_FALSE(shim_.ValidVersion("win12", "").value());
}

TEST_F(ShimTest, YesNoAnswers) {
  struct Case {
    std::string arg;
    bool want;
  } cases[] = {{"yes", true}, {"yes-newline", true}, {"capital", false}, {"no", false}};
  for (const auto& c : cases) {
    auto got = shim_.IsESD(c.arg, "");
    ASSERT_TRUE(got.has_value()) << c.arg << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.arg;
  }
  auto failed = shim_.IsESD("fail", "x");
  ASSERT_FALSE(failed.has_value());
  // Both values appear in args, and the status 4 cause is followed by what the function wrote to
  // stderr.
  EXPECT_EQ(failed.error().text(), "dockur shim failed (args=[fail x]): exit status 4: broken");
}

TEST_F(ShimTest, Failures) {
  struct Case {
    std::string value;
    std::string want;
  } cases[] = {
      {"fail-silent", "dockur shim failed (args=[fail-silent]): exit status 3: no stderr output from dockur shim"},
      {"fail-loud", "dockur shim failed (args=[fail-loud]): exit status 1: unknown version: fail-loud"},
  };
  for (const auto& c : cases) {
    auto got = shim_.NormalizeVersion(c.value);
    ASSERT_FALSE(got.has_value()) << c.value;
    EXPECT_EQ(got.error().text(), c.want);
  }
  // set -u: an unset variable inside a function is fatal.
  auto unset = shim_.NormalizeVersion("unset-var");
  ASSERT_FALSE(unset.has_value());
  // Only a substring is checked, since bash puts its own prefix in front of the message.
  EXPECT_NE(unset.error().text().find("NOT_SET_ANYWHERE: unbound variable"), std::string::npos)
      << unset.error().text();
}

TEST_F(ShimTest, PositionalBasicsWithoutValues) {
  // With no values, $# is 2, counting the define.sh path and the platform, and $0 is "shim".
  auto got = shim_.run(R"(printf '%s|%s|%s|%s' "$0" "$1" "$2" "$#")", {});
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, "shim|" + shim_.DefinePath + "|x64|2");
  // kDefine's env function shadows the command and prints the PLATFORM and MIRRORS set by the
  // prefix: "x64 4".
  EXPECT_EQ(shim_.run("env", {}).value(), "x64 4");
  // The two leading blanks and both trailing newlines are trimmed.
  EXPECT_EQ(shim_.run("printf '  padded\\n\\n'", {}).value(), "padded");
}

TEST_F(ShimTest, BrokenDefineScript) {
  // Sourcing a missing file fails inside the prefix, and under set -e bash ends with status 1 and
  // the shell's not-found message.
  Shim missing = NewShim(dir_.file("absent.sh"));
  auto got = missing.NormalizeVersion("win11x64");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().text().starts_with("dockur shim failed (args=[win11x64]): exit status 1: "))
      << got.error().text();
  EXPECT_NE(got.error().text().find("No such file or directory"), std::string::npos) << got.error().text();

  // An unclosed function body is a syntax error; only the start of the message is checked because
  // the exit status is not pinned.
  Shim broken = NewShim(dir_.write("broken.sh", "parseVersion() {\n"));
  auto syntax = broken.NormalizeVersion("win11x64");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_TRUE(syntax.error().text().starts_with("dockur shim failed (args=[win11x64]): exit status "))
      << syntax.error().text();
}

TEST_F(ShimTest, NulByteIsRefused) {
  // The NUL sits in the second value, so the message names $4.
  auto got = shim_.GetLink(1, std::string("win11\0x64", 9), "en");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "dockur shim failed: value for $4 holds a NUL byte");
}

TEST_F(ShimTest, ParallelCalls) {
  constexpr int kCalls = 16;
  std::vector<std::string> got(kCalls);
  std::vector<std::thread> threads;
  // Sixteen threads call at once with distinct arguments, so any crossed output would show up as a
  // mismatch.
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([this, i, &got] {
      auto r = shim_.GetMido("call", std::to_string(i), std::string(i, 'x'));
      // An error's text is stored in place of the answer, so the comparison below reports it.
      got[i] = r ? *r : r.error().text();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(got[i], "call|" + std::to_string(i) + "|" + std::string(i, 'x'));
}

}  // namespace
}  // namespace dockur
