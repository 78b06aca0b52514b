/*
 * Checks the writer's escaping and number forms, record order against sorted maps, indented
 * output, strict integer reads, the nesting guard, and how error texts shorten huge or deep
 * values.
 */
#include "internal/base/json.h"

#include <unordered_map>

#include <gtest/gtest.h>

namespace base {
namespace {

// 1e-7 is below 1e-6, so it takes scientific form and loses the exponent's leading zero. 1e21
// reaches the upper bound and stays "1e+21".
TEST(JSON, EscapesAndNumbers) {
  json v = json::object();
  v["html"] = "<a href=\"x\">&</a>";
  v["sep"] = "\xe2\x80\xa8\xe2\x80\xa9";
  v["whole"] = 100.0;
  v["frac"] = 99.9;
  v["tiny"] = 1e-7;
  v["big"] = 1e21;
  v["int"] = -3;
  v["ctl"] = std::string("\x01\n", 2);
  EXPECT_EQ(marshalCompact(v),
            R"({"html":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","sep":"\u2028\u2029","whole":100,)"
            R"("frac":99.9,"tiny":1e-7,"big":1e+21,"int":-3,"ctl":"\u0001\n"})");
}

// \xff is never valid UTF-8, and \xc3 is a lead byte with nothing after it, so each gives one
// U+FFFD.
TEST(JSON, InvalidUTF8NeverThrows) {
  json v = "ok\xff\xc3";
  std::string out;
  EXPECT_NO_THROW(out = marshalCompact(v));
  EXPECT_EQ(out, "\"ok\\ufffd\\ufffd\"");
}

TEST(JSON, RecordsKeepFieldOrderMapsComeSorted) {
  json rec = json::object();
  rec["type"] = "vm.start";
  rec["message"] = "m";
  // The unordered_map's order is unspecified. sortedObject must still give alpha, mid, zeta, while
  // the record around it keeps insertion order.
  rec["data"] = sortedObject(std::unordered_map<std::string, json>{{"zeta", 1}, {"alpha", 2}, {"mid", 3}});
  rec["timestamp"] = "t";
  EXPECT_EQ(marshalAnswer(rec), R"({"type":"vm.start","message":"m","data":{"alpha":2,"mid":3,"zeta":1},"timestamp":"t"})"
                                "\n");
}

// Empty containers stay on one line. Non-empty ones put each member on its own line, two spaces
// deeper than the container.
TEST(JSON, IndentForFiles) {
  json v = json::object();
  v["a"] = 1;
  v["list"] = json::array();
  v["obj"] = json::object({{"k", true}});
  v["arr"] = json::array({1, 2});
  EXPECT_EQ(marshalIndent(v), "{\n  \"a\": 1,\n  \"list\": [],\n  \"obj\": {\n    \"k\": true\n  },\n  \"arr\": [\n    1,\n    2\n  ]\n}");
}

// 4.7 is a float, "4" is a string and 18446744073709551615 is an unsigned above INT64_MAX, so each
// of those reads fails.
TEST(JSON, ParseAndStrictIntegers) {
  EXPECT_FALSE(parseJSON("{\"a\":"));
  auto v = parseJSON(R"({"n":4,"f":4.7,"s":"4","huge":18446744073709551615})");
  ASSERT_TRUE(v);
  EXPECT_EQ(*readInt(*v, "n"), 4);
  EXPECT_EQ(*readInt(*v, "missing"), std::nullopt);
  EXPECT_FALSE(readInt(*v, "f"));
  EXPECT_FALSE(readInt(*v, "s"));
  EXPECT_FALSE(readInt(*v, "huge"));
}

// nested(2) gives "[[1]]".
std::string nested(int levels, std::string_view inner = "1") {
  return std::string(static_cast<size_t>(levels), '[') + std::string(inner) + std::string(static_cast<size_t>(levels), ']');
}

TEST(JSON, NestingLimit) {
  const std::string tooDeep = "invalid JSON: nesting deeper than 256 levels";
  struct Case {
    std::string name, text;
    bool ok;
  } cases[] = {
      {"arrays at the limit", nested(kMaxNesting), true},
      {"arrays past the limit", nested(kMaxNesting + 1), false},
      {"objects past the limit",
       [] {
         std::string s;
         // i runs from 0 to kMaxNesting, so 257 objects open.
         for (int i = 0; i <= kMaxNesting; ++i) s += "{\"k\":";
         return s + "1" + std::string(kMaxNesting + 1, '}');
       }(),
       false},
      // The ordered map copies a member's value when the next one is added.
      {"a deep member before another", "{\"a\":" + nested(70000) + ",\"b\":1}", false},
      {"brackets inside a string", "[\"" + std::string(1000, '[') + "\"]", true},
      {"an escaped quote does not end the string", R"(["\"[[[[", "\\"])", true},
  };
  for (const auto& c : cases) {
    auto v = parseJSON(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.name;
    // The error text is compared only for cases that were expected to fail and did.
    if (!c.ok && !v) {
      EXPECT_EQ(v.error().text(), tooDeep) << c.name;
    }
  }
}

TEST(JSON, ErrorTextsCarryExcerpts) {
  // A deep value built here (not parsed) and a huge one: neither is written whole.
  json deep = json::array();
  // Each level is moved into a new outer array, so no step copies the deep value.
  for (int i = 0; i < 40000; ++i) {
    json outer = json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  std::string cut = excerptJSON(deep);
  // Exactly kMaxErrorExcerpt brackets survive, followed by "...", although the value is 40000
  // levels deep.
  EXPECT_EQ(cut, std::string(kMaxErrorExcerpt, '[') + "...");
  EXPECT_EQ(excerptJSON(json::parse(R"({"a":[1,"x"]})")), R"({"a":[1,"x"]})");

  json obj = json::object();
  // A 10 MiB string stands where an integer belongs. The error shows the opening quote and 199
  // characters, then "...".
  obj["n"] = std::string(10 << 20, 'x');
  auto n = readInt(obj, "n");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "cannot decode \"" + std::string(kMaxErrorExcerpt - 1, 'x') + "... into integer field n");

  // The parser names the token it stopped in: here a 1 MiB string.
  auto bad = parseJSON("[\"" + std::string(1 << 20, 'a') + "\n\"]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "invalid JSON: [json.exception.parse_error.101] parse error at line 2, column 0: syntax error while "
            "parsing value - invalid string: control character U+000A (LF) must be escaped to \\u000A or \\n; "
            "last read: '\"" + std::string(kMaxErrorExcerpt - 1, 'a') + "...'");
}

}  // namespace
}  // namespace base
