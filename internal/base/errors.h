// Errors are values. An Error is either empty (no error) or carries a text,
// an optional wrapped cause and an identity. Sentinel errors are shared
// constants; is() finds them through any depth of wrapping and inside joined
// errors.
//
//   inline const base::Error ErrNotRunning = base::sentinel("vm is not running");
//   base::Error e = base::wrap(ErrNotRunning, "stop");   // "stop: vm is not running"
//   base::is(e, ErrNotRunning)                            // true
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace base {

// [[nodiscard]]: a dropped error is a bug. A call whose error really does not
// matter casts it to void at the call, with the reason when it is not obvious.
class [[nodiscard]] Error {
 public:
  // The empty error: "no error".
  Error() = default;

  // True when this holds an error.
  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The full text, causes included ("stop: vm is not running"); "" when empty.
  const std::string& text() const;
  // The wrapped cause, or the empty error.
  Error cause() const;
  // The parts of a joined error (empty for any other error).
  const std::vector<Error>& parts() const;
  // The errno behind a system-call error found anywhere in the chain, or 0.
  int sysErrno() const;

  // Identity: two Errors are the same error when they share one origin.
  bool sameAs(const Error& other) const { return impl_ && impl_ == other.impl_; }

  struct Impl;
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<const Impl> impl_;
};

// A value or an error. std::expected itself, made [[nodiscard]]: an alias
// cannot carry the attribute.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};

// A new error with the given text and no cause. Use for sentinels too.
Error sentinel(std::string text);
Error newError(std::string text);

// An error whose text is exactly `text` and that wraps `cause` (which is
// still found by is()). For formats where the cause sits mid-text, such as
// "create disk failed: %w: %s".
Error withCause(std::string text, Error cause);

// "phrase: <cause text>", wrapping cause. An empty cause gives the empty error.
Error wrap(const Error& cause, std::string_view phrase);

// Joins the non-empty errors, in order; the text is their texts one per line.
// All empty gives the empty error; a single non-empty one is returned as is.
Error join(const std::vector<Error>& errs);

// True when target is err, or is found in err's causes or joined parts.
bool is(const Error& err, const Error& target);

// fmt-formatted new error.
template <typename... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return newError(fmt::format(f, std::forward<Args>(args)...));
}

// Lower-case errno text: "no such file or directory".
std::string errnoText(int errnum);

// A system-call error: "op path: errno text" ("stat /app/dockur/define.sh: no
// such file or directory"), or "op: errno text" when path is empty. Keeps the
// errno for sysErrno() and isNotExist().
Error sysError(std::string_view op, std::string_view path, int errnum);

// True when the chain holds a system-call error with ENOENT.
bool isNotExist(const Error& err);

// Shorthand for returning a failed Result.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
