/*
 * Checks lexical cleaning, joining and splitting of paths, and the plain-element and containment
 * tests.
 */
#include "internal/base/paths.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Paths, Clean) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"", "."},          {"a/b/", "a/b"},       {"//a//b", "/a/b"},  {"/../x", "/x"},
      {"a/../..", ".."},  {"./a/./b/..", "a"},   {"/", "/"},          {"a/b/../../..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(joinPath("/srv", "storage"), "/srv/storage");
  // The trailing slash and ".." are resolved after joining: "/srv/../x/" cleans to "/x".
  EXPECT_EQ(joinPath("/srv/", "../x/"), "/x");
  EXPECT_EQ(joinPath("", ""), "");
  EXPECT_EQ(baseName("/a/b/"), "b");
  EXPECT_EQ(dirName("/a/b"), "/a");
  EXPECT_EQ(dirName("b"), ".");
}

TEST(Paths, PlainElementAndWithin) {
  for (const char* ok : {"a", "win11.iso", "..a", "a.."}) EXPECT_TRUE(isPlainPathElement(ok)) << ok;
  // The string with an embedded NUL needs its explicit length of 3.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "/a", std::string("a\0b", 3)}) EXPECT_FALSE(isPlainPathElement(bad));
  EXPECT_TRUE(isWithin("/usr/share/novnc", "/usr/share/novnc/app/ui.js"));
  EXPECT_TRUE(isWithin("/usr/share/novnc", "/usr/share/novnc"));
  // Cleaning resolves the two ".." steps to "/usr/etc/passwd", which lies outside the root.
  EXPECT_FALSE(isWithin("/usr/share/novnc", "/usr/share/novnc/../../etc/passwd"));
  EXPECT_FALSE(isWithin("/usr/share/novnc", "/usr/share/novncx"));
}

}  // namespace
}  // namespace base
