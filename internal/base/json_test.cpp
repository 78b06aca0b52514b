#include "internal/base/json.h"

#include <unordered_map>

#include <gtest/gtest.h>

namespace base {
namespace {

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
  rec["data"] = sortedObject(std::unordered_map<std::string, json>{{"zeta", 1}, {"alpha", 2}, {"mid", 3}});
  rec["timestamp"] = "t";
  EXPECT_EQ(marshalAnswer(rec), R"({"type":"vm.start","message":"m","data":{"alpha":2,"mid":3,"zeta":1},"timestamp":"t"})"
                                "\n");
}

TEST(JSON, IndentForFiles) {
  json v = json::object();
  v["a"] = 1;
  v["list"] = json::array();
  v["obj"] = json::object({{"k", true}});
  v["arr"] = json::array({1, 2});
  EXPECT_EQ(marshalIndent(v), "{\n  \"a\": 1,\n  \"list\": [],\n  \"obj\": {\n    \"k\": true\n  },\n  \"arr\": [\n    1,\n    2\n  ]\n}");
}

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

}  // namespace
}  // namespace base
