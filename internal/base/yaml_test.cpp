/*
 * Checks parseYAML's nesting limit in flow, indented block and compact block styles, at the limit
 * and one past it. Also checks that ordinary, empty and malformed documents come back as a tree, a
 * null node or yaml-cpp's error text.
 */
#include "internal/base/yaml.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"

namespace base {
namespace {

// levels nested collections in flow style ("[[[x]]]"), or as block
// sequences one level per line.
std::string flow(int levels) { return std::string(levels, '[') + "x" + std::string(levels, ']'); }
// Line i holds a "-" indented by 2*i spaces, and the scalar sits at indent 2*levels, so block(2)
// is "-\n  -\n    x\n".
std::string block(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += std::string(static_cast<size_t>(i) * 2, ' ') + "-\n";
  return s + std::string(static_cast<size_t>(levels) * 2, ' ') + "x\n";
}
// "- - - x": a sequence in a sequence without any indentation.
std::string compact(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += "- ";
  return s + "x";
}

TEST(YAML, NestingLimit) {
  struct Case {
    std::string name, text, err;  // err empty: parses
  } cases[] = {
      {"flow at the limit", flow(kMaxNesting), ""},
      {"flow past the limit", flow(kMaxNesting + 1), "line 1, column 257: nesting deeper than 256 levels"},
      {"far past the limit", flow(100000), "line 1, column 257: nesting deeper than 256 levels"},
      {"block at the limit", block(kMaxNesting), ""},
      {"block past the limit", block(kMaxNesting + 1), "line 257, column 513: nesting deeper than 256 levels"},
      {"block sequences on one line", compact(1000), "line 1, column 513: nesting deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    auto n = parseYAML(c.text);
    if (c.err.empty()) {
      EXPECT_TRUE(n) << c.name << ": " << n.error().text();
    } else {
      ASSERT_FALSE(n) << c.name;
      EXPECT_EQ(n.error().text(), c.err) << c.name;
    }
  }
}

TEST(YAML, DocumentsAndErrors) {
  auto n = parseYAML("vm:\n  cpuCores: 4\n");
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ((*n)["vm"]["cpuCores"].as<int>(), 4);
  auto empty = parseYAML("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->IsNull());
  auto bad = parseYAML("a: [1, 2\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("yaml-cpp: error at line")) << bad.error().text();
}

}  // namespace
}  // namespace base
