#include "internal/base/yaml.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>

#include <sstream>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace base {

namespace {

struct TooDeep {
  YAML::Mark mark;
};

// Counts open collections while the parser reads, and stops it at the first
// one past the limit, so neither the parser's recursion nor a later walk of
// the tree ever goes deeper.
class DepthCounter : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark& m, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    enter(m);
  }
  void OnSequenceEnd() override { --depth_; }
  void OnMapStart(const YAML::Mark& m, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    enter(m);
  }
  void OnMapEnd() override { --depth_; }

 private:
  void enter(const YAML::Mark& m) {
    if (++depth_ > kMaxNesting) throw TooDeep{m};
  }
  int depth_ = 0;
};

}  // namespace

Result<YAML::Node> parseYAML(std::string_view text) {
  std::string doc(text);
  try {
    std::istringstream in(doc);
    YAML::Parser parser(in);
    DepthCounter counter;
    parser.HandleNextDocument(counter);
    return YAML::Load(doc);
  } catch (const TooDeep& e) {
    return fail(errorf("line {}, column {}: nesting deeper than {} levels", e.mark.line + 1, e.mark.column + 1,
                       kMaxNesting));
  } catch (const YAML::Exception& e) {
    return fail(newError(excerpt(e.what(), kMaxErrorExcerpt)));
  } catch (const std::exception& e) {
    return fail(newError(excerpt(e.what(), kMaxErrorExcerpt)));
  }
}

}  // namespace base
