// The one way outside YAML (configuration files, catalog documents) is read.
#pragma once

#include <string_view>

#include <yaml-cpp/yaml.h>

#include "internal/base/errors.h"

namespace base {

// The first document of text (a null node for empty text).
// Collections nested deeper than kMaxNesting (json.h) fail with
// "line L, column C: nesting deeper than 256 levels" before a node tree is
// built; syntax errors carry yaml-cpp's own text. Never throws.
Result<YAML::Node> parseYAML(std::string_view text);

}  // namespace base
