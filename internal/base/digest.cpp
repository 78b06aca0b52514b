/*
 * Computes SHA-1 and SHA-256 digests as lower-case hex through OpenSSL's EVP interface, and draws
 * random bytes with RAND_bytes. sha1Hex, sha256Hex and fileDigestHex each build a Hasher, feed it
 * with update and end with finishHex, which hands the raw digest to hexEncode. When randomBytes
 * fails, randomHex hashes a seed local to the process instead, so names can still be made.
 */
#include "internal/base/digest.h"

#include <unistd.h>

#include <atomic>
#include <chrono>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "internal/base/files.h"

namespace base {

struct Hasher::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Hasher::Hasher(DigestKind kind) : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  // Any kind other than SHA1 selects SHA-256.
  EVP_DigestInit_ex(impl_->ctx, kind == DigestKind::SHA1 ? EVP_sha1() : EVP_sha256(), nullptr);
}

Hasher::~Hasher() { EVP_MD_CTX_free(impl_->ctx); }

void Hasher::update(std::string_view data) { EVP_DigestUpdate(impl_->ctx, data.data(), data.size()); }

std::string Hasher::finishHex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // len receives the digest's real size, 20 bytes for SHA-1 or 32 for SHA-256, so only that much
  // of md is encoded: 40 or 64 hex digits.
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string sha1Hex(std::string_view data) {
  Hasher h(DigestKind::SHA1);
  h.update(data);
  return h.finishHex();
}

std::string sha256Hex(std::string_view data) {
  Hasher h(DigestKind::SHA256);
  h.update(data);
  return h.finishHex();
}

Result<std::string> fileDigestHex(const std::string& path, DigestKind kind) {
  Hasher h(kind);
  // The file goes through in 1 MiB pieces, so memory use does not grow with the file; an open or
  // read error returns before finishHex.
  if (Error e = readChunks(path, 1 << 20, [&](std::string_view chunk) { h.update(chunk); })) return fail(e);
  return h.finishHex();
}

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  // An n of zero skips RAND_bytes and yields an empty string.
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    char reason[256] = "RAND_bytes failed";
    if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, reason, sizeof reason);
    return fail(newError(std::string("read secure random source: ") + reason));
  }
  return out;
}

std::string randomHex(size_t n) {
  if (auto bytes = randomBytes(n)) return hexEncode(*bytes);
  // Temporary files and links still need their names when the source is
  // gone; none of these names is a secret.
  static std::atomic<uint64_t> counter{0};
  std::string seed = std::to_string(::getpid()) + "-" +
                     std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) + "-" +
                     std::to_string(counter.fetch_add(1));
  std::string out;
  // Each block adds the 64 hex digits of one SHA-256. For n = 40, two blocks give 128 digits,
  // which are cut to 80 below. The counter keeps two calls within one clock tick apart.
  for (int block = 0; out.size() < 2 * n; block++) out += sha256Hex(seed + "-" + std::to_string(block));
  out.resize(2 * n);
  return out;
}

std::string hexEncode(std::string_view bytes) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first: byte 200 gives 'c' (200 >> 4 = 12), then '8' (200 & 0xF).
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0xF]);
  }
  return out;
}

}  // namespace base
