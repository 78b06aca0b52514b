// JSON values are nlohmann's ordered_json, so records keep their field order.
// A string-keyed map becomes an object with sorted keys by building it from
// a std::map (or with sortedObject). All writing goes through this writer:
//  - '<', '>', '&', U+2028 and U+2029 are escaped (\u003c \u003e \u0026 \u2028 \u2029);
//  - invalid UTF-8 is written as U+FFFD, never a throw;
//  - whole floats are written as integers (100, not 100.0), others in the
//    shortest form that reads back to the same double.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/errors.h"

namespace base {

using json = nlohmann::ordered_json;

// Compact text with no trailing newline.
std::string marshalCompact(const json& v);
// Compact text with a trailing newline: the body of an API answer.
std::string marshalAnswer(const json& v);
// Indented by two spaces per level, no trailing newline: state files.
std::string marshalIndent(const json& v);

// The deepest nesting of arrays and objects (or YAML collections) that
// outside input may have; every format here needs far fewer levels.
inline constexpr int kMaxNesting = 256;
// How much of an outside value or token an error text carries.
inline constexpr size_t kMaxErrorExcerpt = 200;

// Parses text; errors are values (never a throw). Text nested deeper than
// kMaxNesting fails with "invalid JSON: nesting deeper than 256 levels"
// before the parser builds anything.
Result<json> parseJSON(std::string_view text);

// The compact text of v cut to at most max bytes (see excerpt), for error
// texts; it costs no more than max whatever v's size or depth.
std::string excerptJSON(const json& v, size_t max = kMaxErrorExcerpt);

// An object whose keys come out sorted, from any string-keyed map.
template <typename M>
json sortedObject(const M& m) {
  std::map<std::string, json> sorted(m.begin(), m.end());
  json out = json::object();
  for (auto& [k, v] : sorted) out[k] = v;
  return out;
}

// Reads an integer member strictly: a float with a fraction (4.7), a string
// or a value outside int64 is an error naming key. Missing keys give nullopt.
Result<std::optional<int64_t>> readInt(const json& obj, std::string_view key);

}  // namespace base
