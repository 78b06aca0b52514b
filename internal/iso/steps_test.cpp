// The preparation's helpers on small trees: template choice, file-share
// checks, driver folders, boot image and driver root search, archive forms.
#include "internal/iso/steps.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/iso/iso.h"
#include "internal/iso/testdata/fixtures.h"
#include "tests/support/support.h"

namespace iso {
namespace {

using ::testing::HasSubstr;

// Each case expects a file name, or none: an exact name beats a lowercase one; an eval version
// falls back to the name without "-eval"; an "enterprise-iot" or "enterprise-ltsc" version falls
// back to the name without "enterprise-"; a different Windows release never matches. Blanks are
// trimmed only when trim is set.
TEST(FindTemplate, CandidatesInOrder) {
  testsupport::TempDir dir;
  struct Case {
    std::vector<std::string> files;
    std::string version;
    std::string want;  // file name, or "" for none
    bool trim = false;
  } cases[] = {
      {{"WIN11X64-Enterprise-Eval.xml", "win11x64-enterprise.xml"}, "WIN11X64-Enterprise-Eval",
       "WIN11X64-Enterprise-Eval.xml"},
      {{"win11x64-enterprise.xml", "win11x64-enterprise-eval.xml"}, "WIN11X64-Enterprise-Eval",
       "win11x64-enterprise.xml"},
      {{"win11x64-enterprise-eval.xml"}, "WIN11X64-Enterprise-Eval", "win11x64-enterprise-eval.xml"},
      {{"win11x64-iot.xml", "win11x64-enterprise-iot.xml"}, "win11x64-enterprise-iot-eval",
       "win11x64-enterprise-iot.xml"},
      {{"win11x64-iot.xml"}, "win11x64-enterprise-iot-eval", "win11x64-iot.xml"},
      {{"win10x64-ltsc.xml"}, "win10x64-enterprise-ltsc-eval", "win10x64-ltsc.xml"},
      {{"win11x64.xml"}, "win10x64", ""},
      {{}, "", ""},
      // Only plain names: no folders, no blanks, no "..".
      {{"sub/win11x64.xml"}, "sub/win11x64", ""},
      {{"win11x64.xml"}, "win11x64 ", ""},
      {{"win11x64.xml"}, "win11x64 ", "win11x64.xml", true},
      {{"a..b.xml"}, "a..b", ""},
  };
  for (const auto& c : cases) {
    // A fresh assets folder per case, so one case's files cannot satisfy another.
    testsupport::TempDir assets;
    for (const auto& f : c.files) assets.write(f, "<unattend/>");
    auto got = findTemplate(assets.path(), c.version, c.trim);
    // On failure the message repeats the version as given, trailing blank included when trim is
    // off.
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.version;
      EXPECT_EQ(got.error().text(), "no template xml found for version " + c.version);
    } else {
      ASSERT_TRUE(got) << c.version << ": " << got.error().text();
      EXPECT_EQ(*got, assets.file(c.want)) << c.version;
    }
  }
}

// An empty text means the pair is accepted. An empty uid passes with a valid domain. A domain
// fails when empty, a single label, led by a hyphen, ended by a dot, holding a quote or blank, or
// holding a 64-character label. A uid fails on a blank, a quote or a backslash.
TEST(ValidateQuoravelFiles, Table) {
  struct Case {
    std::string uid, domain, want;
  } cases[] = {
      {"", "box.example.com", ""},
      {"u.1_a-b", "Box-1.Example.com", ""},
      {"u1", "", "valid quoravelBoxDomain is required"},
      {"u1", "localhost", "valid quoravelBoxDomain is required"},
      {"u1", "-box.example.com", "valid quoravelBoxDomain is required"},
      {"u1", "box.example.com.", "valid quoravelBoxDomain is required"},
      {"u1", "box.example.com'; calc", "valid quoravelBoxDomain is required"},
      {"u1", std::string(64, 'a') + ".com", "valid quoravelBoxDomain is required"},
      {"u 1", "box.example.com", "valid quoravelUID is required for SMB shortcut"},
      {"u'1", "box.example.com", "valid quoravelUID is required for SMB shortcut"},
      {"u\\1", "box.example.com", "valid quoravelUID is required for SMB shortcut"},
  };
  for (const auto& c : cases) EXPECT_EQ(validateQuoravelFiles(c.uid, c.domain).text(), c.want) << c.uid << " " << c.domain;
}

// Case and outer blanks are ignored. An empty or unknown version gets w11/amd64 with fallback set.
// Only the x64 Windows 11 and 2025 rows expect the OEM mirror; ARM64 Windows 11 does not.
TEST(VirtioDriverFolder, Table) {
  struct Case {
    std::string version, folder;
    bool fallback, oem;
  } cases[] = {
      {"win11x64-enterprise-eval", "w11/amd64", false, true},
      {" WIN11X64 ", "w11/amd64", false, true},
      {"win2025-eval", "2k25/amd64", false, true},
      {"win10x64", "w10/amd64", false, false},
      {"win81x64", "w8.1/amd64", false, false},
      {"win7x86", "w7/x86", false, false},
      {"win2012r2", "2k12R2/amd64", false, false},
      {"win11arm64", "w11/ARM64", false, false},
      {"winvistax64", "2k8/amd64", false, false},
      {"", "w11/amd64", true, false},
      {"win12x64", "w11/amd64", true, false},
  };
  for (const auto& c : cases) {
    DriverFolder f = virtioDriverFolder(c.version);
    EXPECT_EQ(f.folder, c.folder) << c.version;
    EXPECT_EQ(f.fallback, c.fallback) << c.version;
    EXPECT_EQ(needsOEMDriverMirror(c.version), c.oem) << c.version;
  }
}

TEST(QuoteWimPath, Table) {
  EXPECT_EQ(*quoteWimPath("/work/drivers/$WinPEDriver$"), "/work/drivers/$WinPEDriver$");
  EXPECT_EQ(*quoteWimPath("/work dir/x"), "\"/work dir/x\"");
  // A path holding double quotes is wrapped in single quotes.
  EXPECT_EQ(*quoteWimPath("/work \"dir\"/x"), "'/work \"dir\"/x'");
  EXPECT_EQ(*quoteWimPath("/it's here"), "\"/it's here\"");
  // A single quote forces double quotes even when there is no blank.
  EXPECT_EQ(*quoteWimPath("/it's"), "\"/it's\"");
  auto both = quoteWimPath("/a \"b\" 'c'");
  ASSERT_FALSE(both);
  EXPECT_THAT(both.error().text(), HasSubstr("holds both quote characters"));
}

// Folder a checks any-case matching. Folder b checks that the names are tried in their order, not
// the folder's. Folder c holds a directory named boot.wim that is passed over. Folder d holds a
// link to a regular file that still fails. Folder e is missing, and folder f is empty.
TEST(FindCaseInsensitiveFile, NamesInOrderRegularFilesOnly) {
  testsupport::TempDir dir;
  dir.write("a/BOOT.WIM", "x");
  dir.write("b/boot.esd", "x");
  dir.write("b/boot.wim", "x");
  ASSERT_FALSE(base::mkdirAll(dir.file("c/boot.wim")));
  dir.write("c/boot.esd", "x");
  dir.write("d/other", "x");
  ASSERT_EQ(::symlink("other", dir.file("d/boot.wim").c_str()), 0);
  std::vector<std::string> names{"boot.wim", "boot.esd"};
  EXPECT_EQ(*findCaseInsensitiveFile(dir.file("a"), names), dir.file("a/BOOT.WIM"));
  EXPECT_EQ(*findCaseInsensitiveFile(dir.file("b"), names), dir.file("b/boot.wim"));
  EXPECT_EQ(*findCaseInsensitiveFile(dir.file("c"), names), dir.file("c/boot.esd"));
  // The link is refused rather than skipped, although its target is a regular file.
  EXPECT_THAT(findCaseInsensitiveFile(dir.file("d"), names).error().text(),
              HasSubstr("refusing symbolic link in extracted ISO: " + dir.file("d/boot.wim")));
  EXPECT_EQ(findCaseInsensitiveFile(dir.file("e"), names).error().text(),
            "open " + dir.file("e") + ": no such file or directory");
  ASSERT_FALSE(base::mkdirAll(dir.file("f")));
  // An empty folder lists the searched names in brackets, separated by blanks.
  EXPECT_EQ(findCaseInsensitiveFile(dir.file("f"), names).error().text(),
            "no matching file in " + dir.file("f") + ": [boot.wim boot.esd]");
}

// Folder a holds no driver folder, so the search goes on to b, where the lowercase netkvm below
// b/inner matches before c is reached.
TEST(LocateDriverRoot, DepthFirstAnyCase) {
  testsupport::TempDir dir;
  dir.write("a/docs/readme.txt", "x");
  dir.write("b/inner/netkvm/w11/amd64/netkvm.inf", "x");
  dir.write("c/viostor/w11/amd64/viostor.inf", "x");
  EXPECT_EQ(*locateDriverRoot(dir.path()), dir.file("b/inner"));
  // The starting folder itself is checked first, so c is its own root.
  EXPECT_EQ(*locateDriverRoot(dir.file("c")), dir.file("c"));
  EXPECT_EQ(locateDriverRoot(dir.file("a")).error().text(),
            "failed to locate extracted drivers root under " + dir.file("a"));
}

// The root holds the folder 0.tar, the folder a (with a/y/DRIVERS.TAR below it) and the file
// b.tar.
TEST(FindFirstByExt, FirstFileDepthFirst) {
  testsupport::TempDir dir;
  dir.write("a/x.txt", "x");
  dir.write("a/y/DRIVERS.TAR", "x");
  dir.write("b.tar", "x");
  ASSERT_FALSE(base::mkdirAll(dir.file("0.tar")));  // a folder is passed over
  // The expected result is b.tar, which lies directly in the root, not the deeper a/y/DRIVERS.TAR,
  // and not the folder 0.tar.
  EXPECT_EQ(*findFirstByExt(dir.path(), ".tar"), dir.file("b.tar"));
  // The extension matches regardless of case.
  EXPECT_EQ(*findFirstByExt(dir.file("a"), ".tar"), dir.file("a/y/DRIVERS.TAR"));
  // A folder named with the extension never counts, even as the starting point.
  EXPECT_EQ(findFirstByExt(dir.file("0.tar"), ".tar").error().text(), "no .tar archive found under " + dir.file("0.tar"));
}

// The test needs tar and 7z on the PATH. It expects a tar.xz to be unpacked under "unpacked", and
// a 7z holding the tree to be unpacked under "stage". A 7z with neither the tree nor a .tar fails,
// and so does a tar with no driver folder.
TEST(ExtractDriversArchive, ArchiveForms) {
  testsupport::TempDir dir;
  std::string tree = dir.file("virtio/virtio-win");
  dir.write("virtio/virtio-win/NetKVM/w11/amd64/netkvm.inf", "x");
  dir.write("junk/readme.txt", "x");
  // pack records a failed packer without stopping, and returns the archive path so that the case
  // table can be built inline.
  auto pack = [&](const std::string& archive, const std::vector<std::string>& args) {
    auto r = testsupport::runWithTimeout(args[0], std::vector<std::string>(args.begin() + 1, args.end()),
                                         std::chrono::minutes(1));
    EXPECT_TRUE(r.status.success()) << r.output;
    return archive;
  };
  struct Case {
    std::string name, archive, want;  // want: the root below the scratch folder, or "~" and an error part
  } cases[] = {
      {"txz", pack(dir.file("d.txz"), {"tar", "-cJf", dir.file("d.txz"), "-C", dir.file("virtio"), "virtio-win"}),
       "unpacked/virtio-win"},
      {"7z holding the tree", pack(dir.file("d.7z"), {"7z", "a", dir.file("d.7z"), tree}), "stage/virtio-win"},
      {"7z holding neither", pack(dir.file("j.7z"), {"7z", "a", dir.file("j.7z"), dir.file("junk")}),
       "~no .tar archive found under "},
      {"tar without drivers",
       pack(dir.file("j.txz"), {"tar", "-cJf", dir.file("j.txz"), "-C", dir.path(), "junk"}),
       "~failed to locate extracted drivers root under "},
  };
  for (const auto& c : cases) {
    // The scratch folder is named after the archive, so cases never share one.
    std::string scratch = dir.file("scratch-" + base::baseName(c.archive));
    ASSERT_FALSE(base::mkdirAll(scratch));
    auto root = extractDriversArchive(base::Context::background(), c.archive, scratch);
    // A want starting with "~" is an expected error, and the rest of it must appear in the error
    // text.
    if (c.want[0] == '~') {
      ASSERT_FALSE(root) << c.name;
      EXPECT_THAT(root.error().text(), HasSubstr(c.want.substr(1))) << c.name;
    } else {
      ASSERT_TRUE(root) << c.name << ": " << root.error().text();
      EXPECT_EQ(*root, base::joinPath(scratch, c.want)) << c.name;
    }
  }
}

// An Error converts to true only when it holds a failure, hence ASSERT_FALSE on success.
TEST(MkdirBelow, RefusesLinksAndFiles) {
  testsupport::TempDir dir;
  ASSERT_FALSE(mkdirBelow(dir.path(), "$OEM$/$$/Drivers"));
  EXPECT_TRUE(base::statPath(dir.file("$OEM$/$$/Drivers")));
  ASSERT_FALSE(base::mkdirAll(dir.file("outside")));
  // $OEM$/link points outside the tree, so writing through it would escape.
  ASSERT_EQ(::symlink(dir.file("outside").c_str(), dir.file("$OEM$/link").c_str()), 0);
  EXPECT_EQ(mkdirBelow(dir.path(), "$OEM$/link/Drivers").text(),
            "refusing symbolic link in extracted ISO: " + dir.file("$OEM$/link"));
  // The refusal must come before any mkdir: nothing may appear in the link's target.
  EXPECT_FALSE(base::statPath(dir.file("outside/Drivers")));
  dir.write("file", "x");
  // A regular file in the path fails at that component, naming it.
  EXPECT_EQ(mkdirBelow(dir.path(), "file/x").text(), "mkdir " + dir.file("file") + ": not a directory");
  // Components that do not exist yet are no reason to fail.
  EXPECT_FALSE(refuseSymlinks(dir.path(), "missing/below"));
  // A link on the path is refused even when the final component does not exist.
  EXPECT_TRUE(refuseSymlinks(dir.path(), "$OEM$/link/x"));
}

TEST(RunCmd, ErrorNamesProgramArgumentsAndOutput) {
  auto ok = runCmd(base::Context::background(), "sh", {"-c", "echo out; echo err >&2"});
  ASSERT_TRUE(ok);
  // Both streams share one capture, so the output keeps the order in which they were written.
  EXPECT_EQ(*ok, "out\nerr\n");
  auto bad = runCmd(base::Context::background(), "sh", {"-c", "echo boom; exit 3"});
  ASSERT_FALSE(bad);
  // The arguments are joined by blanks inside brackets, followed by the exit status and the full
  // output.
  EXPECT_EQ(bad.error().text(), "sh [-c echo boom; exit 3] failed: exit status 3: boom\n");
  // Standard input is /dev/null: a program that reads it ends at once.
  auto in = runCmd(base::Context::background(), "cat", {});
  ASSERT_TRUE(in);
  EXPECT_EQ(*in, "");
}

// Every argument of both builds is pinned: the volume name, the boot
// entries and the file-name rules decide whether Setup boots and finds its
// files.
TEST(BuildArgs, BothGenisoimageListsMatchTheGoldenFile) {
  // Each build is written as a "## name" line followed by one argument per line, indented by two
  // blanks; OUTPUT and TREE stand in for the paths.
  std::string got;
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {{"bios and uefi", biosAndUEFIArgs("OUTPUT", "TREE")}, {"bios only", biosOnlyArgs("OUTPUT", "TREE")}};
  for (const Case& c : cases) {
    got += std::string("## ") + c.name + "\n";
    for (const auto& a : c.args) got += "  " + a + "\n";
  }
  std::string golden = base::joinPath(testsupport::sourceDir(), "internal/iso/testdata/genisoimage_args.golden");
  // With WINVM_UPDATE_GOLDEN set, the golden file is rewritten from the current lists before the
  // comparison, so that run always passes.
  if (std::getenv("WINVM_UPDATE_GOLDEN")) {
    ASSERT_FALSE(base::writeFileAtomic(golden, got));
  }
  auto want = base::readFile(golden);
  ASSERT_TRUE(want) << want.error().text();
  EXPECT_EQ(got, *want) << "rerun with WINVM_UPDATE_GOLDEN=1 and review the diff";
}

}  // namespace
}  // namespace iso
