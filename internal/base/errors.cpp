/*
 * Builds the immutable shared records behind Error values. Each make call allocates a fresh
 * record, and that allocation is the error's identity, so two errors with equal text still differ
 * for is(). wrap and withCause link a cause, join collects parts, and sysError stores an errno.
 * sysErrno and is() search the cause before the parts, depth first.
 */
#include "internal/base/errors.h"

#include <cctype>
#include <cstring>

namespace base {

struct Error::Impl {
  std::string text;
  Error cause;
  std::vector<Error> parts;  // joined errors only
  int errnum = 0;            // system-call errors only
};

namespace {
// These static empties let text() and parts() return references even for the empty error.
const std::string kEmptyText;
const std::vector<Error> kNoParts;

Error make(std::string text, Error cause = {}, std::vector<Error> parts = {}, int errnum = 0) {
  auto impl = std::make_shared<Error::Impl>();
  impl->text = std::move(text);
  impl->cause = std::move(cause);
  impl->parts = std::move(parts);
  impl->errnum = errnum;
  return Error(std::shared_ptr<const Error::Impl>(std::move(impl)));
}
}  // namespace

const std::string& Error::text() const { return impl_ ? impl_->text : kEmptyText; }
Error Error::cause() const { return impl_ ? impl_->cause : Error(); }
const std::vector<Error>& Error::parts() const { return impl_ ? impl_->parts : kNoParts; }

int Error::sysErrno() const {
  if (!impl_) return 0;
  if (impl_->errnum) return impl_->errnum;
  // The error's own errno comes first, then the cause chain, then the parts in order, and the
  // first non-zero one wins. So for EACCES wrapped above ENOENT, isNotExist is false.
  if (int e = impl_->cause.sysErrno()) return e;
  for (const auto& p : impl_->parts)
    if (int e = p.sysErrno()) return e;
  return 0;
}

// sentinel and newError do the same thing; every call makes a new identity.
Error sentinel(std::string text) { return make(std::move(text)); }
Error newError(std::string text) { return make(std::move(text)); }
Error withCause(std::string text, Error cause) { return make(std::move(text), std::move(cause)); }

Error wrap(const Error& cause, std::string_view phrase) {
  if (!cause) return {};
  std::string text(phrase);
  text += ": ";
  text += cause.text();
  return make(std::move(text), cause);
}

Error join(const std::vector<Error>& errs) {
  std::vector<Error> parts;
  for (const auto& e : errs)
    if (e) parts.push_back(e);
  if (parts.empty()) return {};
  // A single part comes back as it is, keeping its identity for sameAs.
  if (parts.size() == 1) return parts[0];
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) text += "\n";
    text += parts[i].text();
  }
  return make(std::move(text), {}, std::move(parts));
}

bool is(const Error& err, const Error& target) {
  // Two empty errors match each other; an empty error never matches a non-empty one.
  if (!err || !target) return !err && !target;
  if (err.sameAs(target)) return true;
  if (is(err.cause(), target)) return true;
  for (const auto& p : err.parts())
    if (is(p, target)) return true;
  return false;
}

std::string errnoText(int errnum) {
  char buf[256];
  // The text is taken from the pointer strerror_r returns, which need not be buf.
  const char* s = strerror_r(errnum, buf, sizeof buf);
  std::string out(s ? s : "unknown error");
  // Only the first letter is lowered: "No such file or directory" becomes "no such file or
  // directory".
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

Error sysError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  if (!path.empty()) {
    text += " ";
    text += path;
  }
  text += ": ";
  text += errnoText(errnum);
  return make(std::move(text), {}, {}, errnum);
}

bool isNotExist(const Error& err) { return err.sysErrno() == ENOENT; }

}  // namespace base
