// An owned file descriptor: closed exactly once, when its owner goes, so that
// no early return can leak it or close it twice.
#pragma once

#include <unistd.h>

#include <string>

#include "internal/base/errors.h"

namespace base {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes fd (-1 holds nothing).
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Gives the descriptor up to the caller, who closes it.
  [[nodiscard]] int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes what is held (its error ignored) and takes fd.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports close's error as "close <path>: ...", for a
  // written file whose last writes only close may confirm. Holds nothing
  // afterwards, whatever the result.
  Error close(const std::string& path);

 private:
  int fd_ = -1;
};

}  // namespace base
