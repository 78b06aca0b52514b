/*
 * Implements the Shim by building one bash command per call: a fixed prefix turns on strict mode,
 * sources define.sh from $1 and sets PLATFORM from $2, then a short script calls one define.sh
 * function on $3 onwards. run checks the values, spawns bash with its output captured, and turns a
 * failed spawn or a non-zero exit into an error that carries the arguments and the output. Each
 * public wrapper is a single run call, and the yes/no wrappers pass their answer through yes.
 * Calls share nothing but the two fields.
 */
#include "internal/dockur/dockur.h"

#include <fmt/format.h>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/base/text.h"

namespace dockur {
namespace {

// Every failing command, unset variable or pipeline stage is fatal; the
// script's own arguments are $1 (define.sh) and $2 (platform).
constexpr std::string_view kPrefix = "set -euo pipefail; source \"$1\"; PLATFORM=\"$2\"; MIRRORS=4; ";

// Builds the documented error text. When there is no output, as after a failed spawn or a silent
// exit, a fixed note takes its place: exit status 3 with nothing printed gives "...: exit status
// 3: no stderr output from dockur shim".
base::Error shimError(const std::vector<std::string>& values, const base::Error& cause, std::string_view output) {
  std::string out = base::trimSpace(output);
  if (out.empty()) out = "no stderr output from dockur shim";
  return base::withCause(
      fmt::format("dockur shim failed (args={}): {}: {}", base::formatList(values), cause.text(), out), cause);
}

// Only an answer that is exactly "yes" after run's trimming is true, so "Yes" or an empty answer
// is false. An error from run passes through unchanged.
base::Result<bool> yes(base::Result<std::string> out) {
  if (!out) return base::fail(out.error());
  return *out == "yes";
}

}  // namespace

// Platform is always "x64" here; any other platform needs a Shim built directly.
Shim NewShim(std::string definePath) { return Shim{std::move(definePath), "x64"}; }

base::Result<std::string> Shim::run(std::string_view script, const std::vector<std::string>& values) const {
  for (size_t i = 0; i < values.size(); ++i) {
    // An argument vector cannot carry a NUL: the value would arrive cut short.
    if (values[i].find('\0') != std::string::npos) {
      // Values are numbered from $3 because $1 and $2 carry define.sh and the platform, so the
      // second value is reported as $4.
      return base::fail(base::errorf("dockur shim failed: value for ${} holds a NUL byte", i + 3));
    }
  }
  base::SpawnOptions opts;
  opts.program = "bash";
  // In bash -c the word "shim" becomes $0, so DefinePath and Platform land in $1 and $2 and the
  // values follow from $3; no value is pasted into the script text.
  opts.args = {"-c", std::string(kPrefix) + std::string(script), "shim", DefinePath, Platform};
  opts.args.insert(opts.args.end(), values.begin(), values.end());
  opts.output = base::OutputMode::Capture;
  auto res = base::run(base::Context::background(), std::move(opts));
  // A spawn that failed printed nothing, so shimError falls back to its fixed note.
  if (!res) return base::fail(shimError(values, res.error(), ""));
  // A non-zero exit supplies its status as the cause, for example "exit status 4", together with
  // whatever the script printed.
  if (!res->status.success()) return base::fail(shimError(values, res->status.error(), res->output));
  // Leading and trailing blanks and newlines are dropped, so a function that uses echo gives the
  // same answer as one that uses printf.
  return base::trimSpace(res->output);
}

base::Result<std::string> Shim::NormalizeVersion(const std::string& version) const {
  // parseVersion's printed output is thrown away; the result is what it left in VERSION. DETECTED
  // gets a value first so that, under set -u, a function that reads it does not abort.
  return run(R"SH(VERSION="$3"; DETECTED=""; parseVersion >/dev/null; printf '%s' "$VERSION")SH", {version});
}

base::Result<std::string> Shim::ParseLanguage(const std::string& language) const {
  // REGION and KEYBOARD are preset for the same reason, and the result is what parseLanguage left
  // in LANGUAGE.
  return run(R"SH(LANGUAGE="$3"; REGION=""; KEYBOARD=""; parseLanguage >/dev/null; printf '%s' "$LANGUAGE")SH",
             {language});
}

base::Result<std::string> Shim::Culture(const std::string& language) const {
  return run(R"SH(printf '%s' "$(getLanguage "$3" culture)")SH", {language});
}

base::Result<std::string> Shim::LanguageName(const std::string& language) const {
  return run(R"SH(printf '%s' "$(getLanguage "$3" name)")SH", {language});
}

base::Result<std::string> Shim::PrintEdition(const std::string& version) const {
  // The second argument to printEdition is always passed empty.
  return run(R"SH(printf '%s' "$(printEdition "$3" "")")SH", {version});
}

base::Result<bool> Shim::IsMido(const std::string& a, const std::string& b) const {
  return yes(run(R"SH(if isMido "$3" "$4"; then printf yes; else printf no; fi)SH", {a, b}));
}

base::Result<bool> Shim::IsESD(const std::string& a, const std::string& b) const {
  return yes(run(R"SH(if isESD "$3" "$4"; then printf yes; else printf no; fi)SH", {a, b}));
}

base::Result<bool> Shim::ValidVersion(const std::string& a, const std::string& b) const {
  return yes(run(R"SH(if validVersion "$3" "$4"; then printf yes; else printf no; fi)SH", {a, b}));
}

base::Result<std::string> Shim::GetMido(const std::string& a, const std::string& b, const std::string& c) const {
  return run(R"SH(printf '%s' "$(getMido "$3" "$4" "$5")")SH", {a, b, c});
}

base::Result<std::string> Shim::GetLink(int index, const std::string& a, const std::string& b) const {
  // The index becomes decimal text, so a negative index arrives as, for example, "-1".
  return run(R"SH(printf '%s' "$(getLink "$3" "$4" "$5")")SH", {std::to_string(index), a, b});
}

base::Result<std::string> Shim::GetHash(int index, const std::string& a, const std::string& b) const {
  return run(R"SH(printf '%s' "$(getHash "$3" "$4" "$5")")SH", {std::to_string(index), a, b});
}

base::Result<std::string> Shim::GetSize(int index, const std::string& a, const std::string& b) const {
  return run(R"SH(printf '%s' "$(getSize "$3" "$4" "$5")")SH", {std::to_string(index), a, b});
}

}  // namespace dockur
