#include "internal/base/digest.h"

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace base {
namespace {

TEST(Digest, KnownVectorsAndFiles) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  testsupport::TempDir dir;
  std::string big(3 << 20, 'x');
  std::string p = dir.write("f", big);
  EXPECT_EQ(*fileDigestHex(p, DigestKind::SHA256), sha256Hex(big));
  EXPECT_EQ(*fileDigestHex(p, DigestKind::SHA1), sha1Hex(big));
  EXPECT_EQ(fileDigestHex(dir.file("missing"), DigestKind::SHA1).error().text(),
            "open " + dir.file("missing") + ": no such file or directory");
  EXPECT_EQ(randomBytes(16).size(), 16u);
  EXPECT_NE(randomHex(16), randomHex(16));
}

}  // namespace
}  // namespace base
