/*
 * Checks both digests against fixed vectors, and checks that streaming a file gives the digest of
 * its bytes hashed at once. Also checks the missing-file error text, and that random names differ
 * with and without a working random source.
 */
#include "internal/base/digest.h"

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace base {
namespace {

TEST(Digest, KnownVectorsAndFiles) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  testsupport::TempDir dir;
  // 3 MiB spans three of fileDigestHex's 1 MiB reads, so the streamed digest joins several update
  // calls.
  std::string big(3 << 20, 'x');
  std::string p = dir.write("f", big);
  EXPECT_EQ(*fileDigestHex(p, DigestKind::SHA256), sha256Hex(big));
  EXPECT_EQ(*fileDigestHex(p, DigestKind::SHA1), sha1Hex(big));
  EXPECT_EQ(fileDigestHex(dir.file("missing"), DigestKind::SHA1).error().text(),
            "open " + dir.file("missing") + ": no such file or directory");
  EXPECT_EQ(randomBytes(16).value().size(), 16u);
  EXPECT_NE(randomHex(16), randomHex(16));
}

TEST(Digest, AFailedRandomSourceIsAnErrorAndNamesStayDistinct) {
  // While failing is in scope the test expects randomBytes to fail, so randomHex must take its
  // seed-based fallback.
  testsupport::FailingRandomSource failing;
  auto bytes = randomBytes(6);
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(bytes.error().text().starts_with("read secure random source: ")) << bytes.error().text();
  std::string a = randomHex(6), b = randomHex(6);
  EXPECT_EQ(a.size(), 12u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace base
