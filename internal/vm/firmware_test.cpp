/*
 * Tests the firmware helpers: the pure variables-path guess, the regular-file check and the
 * digests, plus resolveOVMFPaths and ensureOVMFFirmwarePaths through ManagerTestPeer, using files
 * made in a temporary directory. Error texts are compared in full, which pins both the wrapping
 * prefixes and statRegularFile's messages. The mirroring test uses inode numbers to tell an
 * untouched copy from a replaced one.
 */
#include "internal/vm/firmware.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <shared_mutex>

#include "internal/base/digest.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/vm/manager.h"
#include "internal/vm/testdata/manager_peer.h"
#include "tests/support/support.h"

namespace vm {
namespace {

class FirmwareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = config::Default(tmp.path());
    m = NewManager([this] { return cfg; }, events::NewHub());
    ASSERT_FALSE(base::mkdirAll(peer().imageDir()));
  }

  base::Result<OVMFPair> resolve() { return peer().resolveOVMFPaths(m->configCopy()); }

  // Dereferences the stat result, so p must exist. A changed inode shows that copyFile put a new
  // file in place.
  ino_t inode(const std::string& p) { return base::statPath(p)->st_ino; }

  ManagerTestPeer peer() { return ManagerTestPeer(m); }

  testsupport::TempDir tmp;
  config::Config cfg;
  std::shared_ptr<Manager> m;
};

TEST(FirmwarePure, GuessReplacesTheFirstMatchOnly) {
  struct Case {
    std::string code, want;
  } cases[] = {
      {"/fw/OVMF_CODE_4M.fd", "/fw/OVMF_VARS_4M.fd"},
      {"/CODE/OVMF_CODE.fd", "/VARS/OVMF_CODE.fd"},
      {"/fw/Code.bin", "/fw/Vars.bin"},
      {"/fw/ovmf-code.fd", "/fw/ovmf-vars.fd"},
      {"/fw/CODE-Code.fd", "/fw/VARS-Code.fd"},
      {"/fw/firmware.fd", ""},
      {"  ", ""},
  };
  // Each case traces the first-match rule. "/fw/CODE-Code.fd" changes only CODE, and a path with
  // no spelling of code, or a blank one, gives "".
  for (const auto& c : cases) EXPECT_EQ(guessOVMFVarsPath(c.code), c.want) << c.code;
}

TEST_F(FirmwareTest, StatRegularFile) {
  std::string file = tmp.write("f", "x");
  ASSERT_EQ(::mkfifo(tmp.file("fifo").c_str(), 0644), 0);
  EXPECT_TRUE(statRegularFile(file));
  EXPECT_EQ(statRegularFile(" ").error().text(), "empty path");
  EXPECT_EQ(statRegularFile(tmp.file("none")).error().text(),
            "stat " + tmp.file("none") + ": no such file or directory");
  EXPECT_EQ(statRegularFile(tmp.path()).error().text(), "path is a directory: " + tmp.path());
  EXPECT_EQ(statRegularFile(tmp.file("fifo")).error().text(), "path is not a regular file: " + tmp.file("fifo"));
}

TEST_F(FirmwareTest, ConfiguredCodeWithGuessedVars) {
  std::string code = tmp.write("fw/OVMF_CODE.fd", "code");
  // cleanConfiguredPath drops the surrounding blanks and the doubled slash, so the result equals
  // code. The first resolve fails because the guessed OVMF_VARS.fd does not exist yet.
  cfg.vm.ovmfCodePath = " " + tmp.path() + "/fw//OVMF_CODE.fd ";
  auto r = resolve();
  EXPECT_EQ(r.error().text(), "vm.ovmfVarsPath is required when vm.ovmfCodePath is set");

  std::string vars = tmp.write("fw/OVMF_VARS.fd", "vars");
  r = resolve();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->code, code);
  EXPECT_EQ(r->vars, vars);

  // A configured vars path is used without guessing, so its absence is reported even though the
  // guessed file now exists.
  cfg.vm.ovmfVarsPath = tmp.file("fw/missing.fd");
  r = resolve();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "OVMF vars template file invalid: stat " + tmp.file("fw/missing.fd") +
                                  ": no such file or directory");
}

TEST_F(FirmwareTest, ConfiguredCodeThatIsADirectory) {
  cfg.vm.ovmfCodePath = tmp.path();
  auto r = resolve();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "OVMF code file invalid: path is a directory: " + tmp.path());
}

// The expectation holds only on a host where the table's first pair is installed. The configured
// vars file plays no part.
TEST_F(FirmwareTest, VarsAloneIsIgnoredAndTheHostTableIsSearched) {
  cfg.vm.ovmfVarsPath = tmp.write("vars.fd", "vars");
  auto r = resolve();
  ASSERT_TRUE(r) << r.error().text();
  // Debian's ovmf package, which scripts/setup installs, ships the table's
  // first pair: the secure-boot code with the Microsoft-keyed store.
  EXPECT_EQ(r->code, "/usr/share/OVMF/OVMF_CODE_4M.secboot.fd");
  EXPECT_EQ(r->vars, "/usr/share/OVMF/OVMF_VARS_4M.ms.fd");
}

TEST_F(FirmwareTest, CodeIsMirroredAndVarsAreCopiedOnce) {
  std::string code = tmp.write("src/CODE.fd", "code-one");
  std::string vars = tmp.write("src/VARS.fd", "vars-one");
  auto copies = peer().ensureOVMFFirmwarePaths({code, vars});
  ASSERT_TRUE(copies) << copies.error().text();
  EXPECT_EQ(copies->code, base::joinPath(peer().imageDir(), "OVMF_CODE.fd"));
  EXPECT_EQ(copies->vars, base::joinPath(peer().imageDir(), "OVMF_VARS.fd"));
  EXPECT_EQ(*base::readFile(copies->code), "code-one");
  EXPECT_EQ(*base::readFile(copies->vars), "vars-one");
  EXPECT_EQ(base::statPath(copies->vars)->st_mode & 0777, 0644u);

  // Unchanged source: nothing is copied.
  ino_t codeInode = inode(copies->code);
  ASSERT_TRUE(peer().ensureOVMFFirmwarePaths({code, vars}));
  EXPECT_EQ(inode(copies->code), codeInode);

  // Same size, other bytes: copied again. The machine's store is kept.
  tmp.write("src/CODE.fd", "code-two");
  tmp.write("src/VARS.fd", "vars-two");
  // Stands in for a guest writing its variable store. The next ensure must keep this content
  // although the template changed.
  ASSERT_FALSE(base::writeFileAtomic(copies->vars, "guest-written"));
  ASSERT_TRUE(peer().ensureOVMFFirmwarePaths({code, vars}));
  EXPECT_EQ(*base::readFile(copies->code), "code-two");
  EXPECT_EQ(*base::readFile(copies->vars), "guest-written");
}

TEST_F(FirmwareTest, NonRegularDestinationsAreReplaced) {
  std::string code = tmp.write("src/CODE.fd", "code");
  std::string vars = tmp.write("src/VARS.fd", "vars");
  // Both destination names become directories holding a file, so replacing them takes a recursive
  // removal.
  tmp.write("storage/OVMF_CODE.fd/inner", "x");
  tmp.write("storage/OVMF_VARS.fd/inner", "x");
  auto copies = peer().ensureOVMFFirmwarePaths({code, vars});
  ASSERT_TRUE(copies) << copies.error().text();
  EXPECT_EQ(*base::readFile(copies->code), "code");
  EXPECT_EQ(*base::readFile(copies->vars), "vars");
}

TEST_F(FirmwareTest, InvalidSources) {
  std::string file = tmp.write("src/f", "x");
  // The code source is checked first, so its error is the one reported while the vars source is
  // valid.
  auto r = peer().ensureOVMFFirmwarePaths({tmp.file("src/none"), file});
  EXPECT_EQ(r.error().text(),
            "OVMF code source is invalid: stat " + tmp.file("src/none") + ": no such file or directory");
  // A valid code source with a directory as vars reaches the second check.
  r = peer().ensureOVMFFirmwarePaths({file, tmp.file("src")});
  EXPECT_EQ(r.error().text(), "OVMF vars template is invalid: path is a directory: " + tmp.file("src"));
}

TEST_F(FirmwareTest, DigestAndDifference) {
  std::string a = tmp.write("a", "abc");
  std::string b = tmp.write("b", "abc");
  std::string c = tmp.write("c", "abd");
  EXPECT_EQ(*fileSHA256(a), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(filesDifferByHash(a, b), false);
  EXPECT_EQ(filesDifferByHash(a, c), true);
  // A missing file makes the digest fail. The test expects a not-exist error back, not a result of
  // "different".
  auto missing = filesDifferByHash(a, tmp.file("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::isNotExist(missing.error())) << missing.error().text();
}

}  // namespace
}  // namespace vm
