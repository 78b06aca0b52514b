/*
 * Runs the qemu-img tool and turns its results into errors and structs. execQEMUImg spawns one run
 * that captures the output. runQEMUImg turns a failed run into an error naming the arguments, the
 * run error and the trimmed output. readQEMUImgInfo and runQEMUImgSnapshot build the argument
 * lists for "info" and "snapshot" on top of runQEMUImg. parseQEMUImgInfo decodes the info JSON by
 * itself, so plain text can be decoded without running the tool.
 */
#include "internal/vm/qemu_img.h"

#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/text.h"

namespace vm {

QEMUImgRun execQEMUImg(const base::Context& ctx, const std::string& qemuImg, const std::vector<std::string>& args) {
  base::SpawnOptions opts;
  opts.program = qemuImg;
  opts.args = args;
  opts.output = base::OutputMode::Capture;
  auto res = base::run(ctx, opts);
  // A run that could not be made yields no output. Otherwise the output is kept even when the
  // status reports a failure, so that runQEMUImg can quote it in its error.
  if (!res) return {"", res.error()};
  return {std::move(res->output), res->status.error()};
}

base::Result<std::string> runQEMUImg(const base::Context& ctx, const std::string& qemuImg,
                                     const std::vector<std::string>& args) {
  auto [output, failure] = execQEMUImg(ctx, qemuImg, args);
  // On success the output is returned as written; only the failure text trims it.
  if (!failure) return std::move(output);
  std::string joined;
  for (const auto& a : args) {
    if (!joined.empty()) joined += ' ';
    joined += a;
  }
  // withCause keeps failure as the cause, so base::is still matches it (for example
  // base::ErrCanceled). Example: args {"snapshot","-d","missing",disk} ending with exit 1 give
  // "qemu-img snapshot -d missing <disk> failed: exit status 1: <the tool's message>".
  return base::fail(base::withCause(
      fmt::format("qemu-img {} failed: {}: {}", joined, failure.text(), base::trimSpace(output)), failure));
}

base::Result<QEMUImgInfo> parseQEMUImgInfo(std::string_view output) {
  auto decodeError = [](const base::Error& cause) { return base::fail(base::wrap(cause, "decode qemu-img output")); };
  auto doc = base::parseJSON(output);
  if (!doc) return decodeError(doc.error());
  if (!doc->is_object()) return decodeError(base::newError("not a JSON object"));
  QEMUImgInfo info;
  auto list = doc->find("snapshots");
  // A missing or null "snapshots" key is an image with no snapshots, not an error.
  if (list == doc->end() || list->is_null()) return info;
  if (!list->is_array()) return decodeError(base::newError("snapshots is not a list"));
  for (const auto& s : *list) {
    if (!s.is_object()) return decodeError(base::newError("snapshot entry is not an object"));
    QEMUImgSnapshot snap;
    auto text = [&](const char* key, std::string& dst) -> base::Error {
      auto it = s.find(key);
      // An absent or null key leaves dst at its default; only a value that is present and not a
      // string fails.
      if (it == s.end() || it->is_null()) return {};
      if (!it->is_string()) return base::errorf("snapshot {} is not a string", key);
      dst = it->get<std::string>();
      return {};
    };
    auto number = [&](const char* key, int64_t& dst) -> base::Error {
      // A value readInt cannot read as an integer fails (1.5 does, in the tests). An empty inner
      // value leaves dst at 0.
      auto v = base::readInt(s, key);
      if (!v) return v.error();
      if (*v) dst = **v;
      return {};
    };
    // qemu-img names the tag "name" and the state size "vm-state-size";
    // the older spellings are read when those are missing.
    const char* tagKey = s.contains("name") ? "name" : "tag";
    const char* sizeKey = s.contains("vm-state-size") ? "vm-state-size" : "vm-size";
    // All eight reads run while the list is built, left to right, before any result is checked.
    // The loop then returns the first error in list order, so a bad id is reported before a bad
    // tag.
    for (base::Error e : {text("id", snap.id), text(tagKey, snap.tag), number(sizeKey, snap.vmSize),
                          number("date-sec", snap.dateSec), number("date-nsec", snap.dateNsec),
                          number("vm-clock-sec", snap.vmClockSec), number("vm-clock-nsec", snap.vmClockNsec),
                          number("icount", snap.icount)}) {
      if (e) return decodeError(e);
    }
    info.snapshots.push_back(std::move(snap));
  }
  return info;
}

base::Result<QEMUImgInfo> readQEMUImgInfo(const base::Context& ctx, const std::string& qemuImg,
                                          const std::string& diskPath) {
  auto out = runQEMUImg(ctx, qemuImg, {"info", "--force-share", "--output=json", diskPath});
  if (!out) return base::fail(out.error());
  return parseQEMUImgInfo(*out);
}

base::Error runQEMUImgSnapshot(const base::Context& ctx, const std::string& qemuImg, QEMUImgSnapshotOp op,
                               const std::string& name, const std::string& diskPath) {
  // Any op other than Create or Delete maps to "-a", which applies the snapshot.
  const char* flag = op == QEMUImgSnapshotOp::Create ? "-c" : op == QEMUImgSnapshotOp::Delete ? "-d" : "-a";
  auto out = runQEMUImg(ctx, qemuImg, {"snapshot", flag, name, diskPath});
  // The output of a successful snapshot run is dropped.
  return out ? base::Error() : out.error();
}

}  // namespace vm
