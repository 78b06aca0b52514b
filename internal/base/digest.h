// Digests in lower-case hex, and secure random bytes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace base {

enum class DigestKind { SHA1, SHA256 };

std::string sha1Hex(std::string_view data);
std::string sha256Hex(std::string_view data);
// Streams the file. Errors read "open <path>: ..." or "read <path>: ...".
Result<std::string> fileDigestHex(const std::string& path, DigestKind kind);

// Incremental digest for data that arrives in pieces.
class Hasher {
 public:
  explicit Hasher(DigestKind kind);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void update(std::string_view data);
  // Lower-case hex of everything so far; the hasher may not be used after.
  std::string finishHex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// n bytes from the system's secure source, or its failure.
Result<std::string> randomBytes(size_t n);
// 2n lower-case hex digits for names that must not collide: n bytes from
// the secure source, or, when it fails, digits drawn from the process id,
// the time and a counter (unique, not secret).
std::string randomHex(size_t n);
// Lower-case hex of bytes.
std::string hexEncode(std::string_view bytes);

}  // namespace base
