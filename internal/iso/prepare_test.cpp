// Prepare end to end with the real 7z, wimlib-imagex, genisoimage and cp on
// fake install ISOs and driver archives built by the test.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/iso/answer_file.h"
#include "internal/iso/iso.h"
#include "internal/iso/testdata/fixtures.h"
#include "tests/support/support.h"
#include "tests/support/volume.h"

namespace iso {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Output of a program that must succeed.
std::string mustRun(const std::string& program, const std::vector<std::string>& args) {
  // Two minutes bounds a tool that hangs. A failing run is recorded as a test failure, but its
  // output is still returned, so the test goes on and the later expectations show what is missing.
  auto r = testsupport::runWithTimeout(program, args, std::chrono::minutes(2));
  EXPECT_TRUE(r.status.success()) << program << " " << base::formatList(args) << ": " << r.output;
  return r.output;
}

// Standard output only (7z e -so writes the file there).
std::string extractFromISO(const std::string& isoPath, const std::string& name, const std::string& scratch) {
  std::string dest = base::joinPath(scratch, "x-" + base::baseName(name));
  // The paths reach bash as positional parameters after the "sh" placeholder for $0, so blanks or
  // "$" in them ("work dir", "$OEM$") are never parsed by the shell; 7z's standard output is
  // redirected into dest.
  mustRun("bash", {"-c", "7z e -so \"$1\" \"$2\" > \"$3\"", "sh", isoPath, name, dest});
  // A failed extraction yields an empty string, which then fails the caller's HasSubstr checks
  // instead of ending the test.
  auto text = base::readFile(dest);
  return text ? *text : std::string();
}

// Counts the El Torito boot images xorriso reports, one "El Torito boot img :" line each: 2 for
// the BIOS-and-UEFI build, 1 for the BIOS-only fallback.
int bootEntries(const std::string& isoPath) {
  std::string report = mustRun("xorriso", {"-indev", isoPath, "-report_el_torito", "plain"});
  int n = 0;
  for (const std::string& line : base::split(report, '\n')) {
    if (base::startsWith(line, "El Torito boot img :")) ++n;
  }
  return n;
}

std::vector<std::string> eventTypes(const events::Hub& hub) {
  std::vector<std::string> out;
  // Types in the order Recent(0) returns them; the tests compare this with the order in which
  // Prepare publishes.
  for (const auto& e : hub.Recent(0)) out.push_back(e.type);
  return out;
}

// Names in dir (for leftovers beside the output).
std::vector<std::string> dirNames(const std::string& dir) {
  std::vector<std::string> out;
  // A directory that cannot be opened gives an empty list, so a "nothing left" check also passes
  // where the directory never existed.
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      // readdir also returns "." and "..", which are not leftovers.
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

// Each test gets its own TempDir, hub, service and progress list, so events and reports never mix
// between tests; only the padded ISO and the drivers archive are shared, and no test writes to
// them.
class PrepareTest : public ::testing::Test {
 protected:
  // The padded ISO (past the 100,000,000-byte minimum of a prepared ISO) and
  // the standard drivers archive are built once for the suite.
  static void SetUpTestSuite() {
    shared_ = new testsupport::TempDir();
    bigISO_ = shared_->file("big.iso");
    // The first test checks its output against that minimum with EXPECT_GT, so the padding must
    // land in the rebuilt ISO as well.
    ASSERT_FALSE(testdata::makeFakeISO(shared_->file("big"), bigISO_, {.padding = 100'500'000}));
    drivers_ = shared_->file("drivers.txz");
    ASSERT_FALSE(testdata::makeDriversArchive(shared_->path(), drivers_, testdata::standardDrivers()));
  }
  static void TearDownTestSuite() { delete shared_; }

  Request request(const std::string& version, const std::string& input) {
    Request r;
    r.InputISO = input;
    // "images" does not exist yet, so Prepare's own mkdirAll of the output's folder runs; tests
    // that place an old ISO create the folder first.
    r.OutputISO = dir.file("images/windows.boot.iso");
    r.Version = version;
    r.Language = "en";
    r.Username = "Docker";
    // A non-empty password, so the configured default is used only where a test clears it.
    r.Password = "secret";
    r.DriversArchivePath = drivers_;
    // The real dockur templates from the source tree, so names such as "win11x64.xml" resolve as
    // they would for a real request.
    r.AssetsDir = base::joinPath(testsupport::sourceDir(), "internal/dockur/assets");
    // A blank in the scratch path reaches wimlib-imagex's command text.
    r.WorkingDir = dir.file("work dir");
    // Every report is kept in order for the phase-and-percent check; tests that must act during
    // the run replace this callback.
    r.OnProgress = [this](const ProgressUpdate& u) { progress.push_back(u); };
    return r;
  }

  // A small ISO for cases that need no padding.
  std::string smallISO(const testdata::FakeISO& shape) {
    // Every small ISO uses the same "small.iso" and "small" tree, so a test builds at most one and
    // reuses it across its cases.
    std::string path = dir.file("small.iso");
    EXPECT_FALSE(testdata::makeFakeISO(dir.file("small"), path, shape));
    return path;
  }

  // A tar of the small ISO's tree after edit(tree) (7z unpacks tar the same
  // way, symbolic links included).
  template <typename Edit>
  std::string tarInput(Edit edit) {
    // Only the tree makeFakeISO leaves under "small/tree" is used; the ISO written to "unused.iso"
    // is never read.
    EXPECT_FALSE(testdata::makeFakeISO(dir.file("small"), dir.file("unused.iso"), {}));
    std::string tree = dir.file("small/tree");
    edit(tree);
    std::string path = dir.file("input.tar");
    // "-C tree ." stores paths relative to the tree root, so 7z unpacks them straight into the
    // scratch "unpack" folder as the ISO's files would be.
    mustRun("tar", {"-cf", path, "-C", tree, "."});
    return path;
  }

  // Static, so the suite's shared files outlive each test's fixture and are deleted once in
  // TearDownTestSuite.
  static inline testsupport::TempDir* shared_ = nullptr;
  static inline std::string bigISO_, drivers_;

  testsupport::TempDir dir;
  std::shared_ptr<events::Hub> hub = events::NewHub();
  // The shim runs the source tree's define.sh, the source of the culture lookup that maps "zh" to
  // zh-CN.
  std::shared_ptr<Service> svc =
      NewService(dockur::NewShim(base::joinPath(testsupport::sourceDir(), "internal/dockur/define.sh")), hub);
  std::vector<ProgressUpdate> progress;
};

TEST_F(PrepareTest, Windows11WithBothBootEntriesDriversAndOEMFolder) {
  // Windows 11 on the padded ISO: the checks below expect driver folder "w11/amd64", boot image
  // index 2 and an OEM drivers folder.
  Request req = request("win11x64", bigISO_);
  req.Language = "zh";
  // An explicit keyboard sets only InputLocale; UI, user and system locale still follow the
  // culture.
  req.Keyboard = "0409:00000409";
  req.Username = "Jane Doe";
  // Both values are below 1 and become 1280 and 720, as the resolution checks show.
  req.Width = 0;
  req.Height = -5;
  req.QuoravelUID = "u-1";
  req.QuoravelBoxDomain = "box.example.com";
  ASSERT_FALSE(base::mkdirAll(base::dirName(req.OutputISO)));
  // The neighbour shares the output's name as a prefix; clearing stale temporary files must not
  // touch it.
  ASSERT_FALSE(base::writeFileAtomic(req.OutputISO + ".keep", "x"));  // a neighbour that must stay
  ASSERT_FALSE(base::writeFileAtomic(req.OutputISO, "old prepared iso"));

  base::Error err = svc->Prepare(base::Context::background(), req);
  ASSERT_FALSE(err) << err.text();

  std::vector<std::pair<std::string, double>> steps;
  for (const auto& u : progress) steps.emplace_back(u.Phase, u.Percent);
  // Each phase reports in order, with the build's 100 followed by "done" at 100.
  EXPECT_EQ(steps, (std::vector<std::pair<std::string, double>>{{"extract", 0}, {"extract", 70}, {"patch", 78},
                                                                 {"drivers", 80}, {"drivers", 88}, {"build", 90},
                                                                 {"build", 100}, {"done", 100}}));
  // Injection publishes two iso.drivers events; the first carries the boot image index and the
  // driver folder.
  EXPECT_EQ(eventTypes(*hub), (std::vector<std::string>{"iso.extract", "iso.patch", "iso.drivers", "iso.drivers",
                                                         "iso.build", "iso.done"}));
  auto recent = hub->Recent(0);
  // The event names the template by its base name only.
  EXPECT_EQ(recent[1].data->at("template"), "win11x64.xml");
  EXPECT_EQ(recent[2].data->at("index"), "2");
  EXPECT_EQ(recent[2].data->at("driverFolder"), "w11/amd64");
  EXPECT_EQ(recent[4].data->at("output"), req.OutputISO);
  EXPECT_EQ(recent[5].data->at("path"), req.OutputISO);

  auto st = base::statPath(req.OutputISO);
  ASSERT_TRUE(st);
  // Above 100,000,000 bytes because the padding sits in the unpacked tree and the rebuilt ISO
  // holds the whole tree.
  EXPECT_GT(st->st_size, 100'000'000);
  // Just the new ISO and its neighbour: the temporary copy was renamed into place.
  EXPECT_THAT(dirNames(base::dirName(req.OutputISO)),
              ::testing::UnorderedElementsAre("windows.boot.iso", "windows.boot.iso.keep"));

  std::string xml = extractFromISO(req.OutputISO, "autounattend.xml", dir.path());
  EXPECT_THAT(xml, HasSubstr("<PlainText>false</PlainText>"));
  EXPECT_THAT(xml, Not(HasSubstr("<PlainText>true</PlainText>")));
  // Passwords are stored encoded, each with its suffix appended before encoding: "secret" becomes
  // the encoding of "secretPassword", and of "secretAdministratorPassword" for the administrator.
  EXPECT_THAT(xml, HasSubstr("<Value>" + encodeUTF16B64("secretPassword") + "</Value>"));
  EXPECT_THAT(xml, HasSubstr("<Value>" + encodeUTF16B64("secretAdministratorPassword") + "</Value>"));
  EXPECT_THAT(xml, Not(HasSubstr("<Value>password</Value>")));
  EXPECT_THAT(xml, HasSubstr("<HorizontalResolution>1280</HorizontalResolution>"));
  EXPECT_THAT(xml, HasSubstr("<VerticalResolution>720</VerticalResolution>"));
  // The blank is dropped: "Jane Doe" becomes "JaneDoe" in both the login and the account name.
  EXPECT_THAT(xml, HasSubstr("<Username>JaneDoe</Username>"));
  EXPECT_THAT(xml, HasSubstr("<Name>JaneDoe</Name>"));
  // Inside the XML, double and single quotes of the PowerShell command appear as &#34; and &#39;;
  // the target is "\\file." plus the box domain, then "\" plus the user id.
  EXPECT_THAT(xml, HasSubstr("-Command &#34;$p=Join-Path $env:USERPROFILE &#39;Desktop\\QuoravelFiles.lnk&#39;"));
  EXPECT_THAT(xml, HasSubstr("$s.TargetPath=&#39;\\\\file.box.example.com\\u-1&#39;; $s.Save()&#34;</CommandLine>"));
  EXPECT_THAT(xml, HasSubstr("<UILanguage>zh-CN</UILanguage>"));
  EXPECT_THAT(xml, HasSubstr("<UserLocale>zh-CN</UserLocale>"));
  EXPECT_THAT(xml, HasSubstr("<SystemLocale>zh-CN</SystemLocale>"));
  EXPECT_THAT(xml, Not(HasSubstr("<InputLocale>en-US</InputLocale>")));
  EXPECT_THAT(xml, HasSubstr("<InputLocale>0409:00000409</InputLocale>"));
  EXPECT_THAT(xml, Not(HasSubstr("original")));

  // Two entries, so the first genisoimage run succeeded and no fallback was needed.
  EXPECT_EQ(bootEntries(req.OutputISO), 2);

  std::string listing = mustRun("7z", {"l", req.OutputISO});
  // Windows 11 also gets the drivers, viogpudo among them, in $OEM$/$$/Drivers, which the boot
  // image lacks.
  EXPECT_THAT(listing, HasSubstr("$OEM$/$$/Drivers/viogpudo/viogpudo.inf"));
  EXPECT_THAT(listing, HasSubstr("$OEM$/$$/Drivers/NetKVM/NetKVM.inf"));

  std::string wim = dir.file("boot.wim");
  mustRun("bash", {"-c", "7z e -so \"$1\" sources/boot.wim > \"$2\"", "sh", req.OutputISO, wim});
  // The drivers go into image 2 of boot.wim under $WinPEDriver$, image 1 is left without them.
  std::string image2 = mustRun("wimlib-imagex", {"dir", wim, "2"});
  EXPECT_THAT(image2, HasSubstr("/$WinPEDriver$/viostor/viostor.inf"));
  EXPECT_THAT(image2, HasSubstr("/$WinPEDriver$/vioscsi/vioscsi.inf"));
  EXPECT_THAT(image2, HasSubstr("/$WinPEDriver$/NetKVM/NetKVM.inf"));
  EXPECT_THAT(image2, HasSubstr("/$WinPEDriver$/Balloon/Balloon.inf"));
  EXPECT_THAT(image2, Not(HasSubstr("viogpudo")));
  EXPECT_THAT(mustRun("wimlib-imagex", {"dir", wim, "1"}), Not(HasSubstr("$WinPEDriver$")));
}

TEST_F(PrepareTest, Windows10BIOSOnlyFallbackWithoutOEMFolder) {
  // Without the UEFI boot file the first genisoimage run fails and the BIOS-only fallback builds
  // the ISO; one boot image makes index 1 the target.
  Request req = request("win10x64", smallISO({.uefiBootFile = false, .bootImages = 1}));
  // An empty password is the configuration's default.
  req.Password.clear();
  // This test expects config::DefaultInstallPassword() to come from DEFAULT_INSTALL_PASSWORD:
  // "hunter" should yield the encoding of "hunterPassword".
  ASSERT_EQ(::setenv("DEFAULT_INSTALL_PASSWORD", "hunter", 1), 0);
  ASSERT_FALSE(base::mkdirAll(base::dirName(req.OutputISO)));
  // A temporary copy left by a run that died.
  std::string stale = base::joinPath(base::dirName(req.OutputISO), ".windows.boot.iso.tmp-0123456789ab");
  ASSERT_FALSE(base::writeFileAtomic(stale, "half"));

  base::Error err = svc->Prepare(base::Context::background(), req);
  ASSERT_FALSE(err) << err.text();

  EXPECT_EQ(progress.back().Phase, "done");
  EXPECT_EQ(progress.back().Percent, 100);
  // ElementsAre is exact: the stale copy is gone and nothing else was added.
  EXPECT_THAT(dirNames(base::dirName(req.OutputISO)), ::testing::ElementsAre("windows.boot.iso"));
  // WorkingDir itself may remain; only "unpack" and "drivers" must be gone.
  EXPECT_TRUE(dirNames(req.WorkingDir).empty()) << "scratch left after a run";
  EXPECT_EQ(bootEntries(req.OutputISO), 1);
  // Windows 10 gets no OEM drivers folder.
  EXPECT_THAT(mustRun("7z", {"l", req.OutputISO}), Not(HasSubstr("$OEM$")));
  std::string xml = extractFromISO(req.OutputISO, "autounattend.xml", dir.path());
  EXPECT_THAT(xml, HasSubstr("<Value>" + encodeUTF16B64("hunterPassword") + "</Value>"));
  EXPECT_THAT(xml, HasSubstr("<Value>" + encodeUTF16B64("hunterAdministratorPassword") + "</Value>"));
  // Without a QuoravelUID the shortcut command is replaced by this "rem" line.
  EXPECT_THAT(xml, HasSubstr("cmd /C rem Quoravel Files link skipped because the user identity is unavailable"));

  std::string wim = dir.file("boot.wim");
  mustRun("bash", {"-c", "7z e -so \"$1\" sources/boot.wim > \"$2\"", "sh", req.OutputISO, wim});
  std::string image1 = mustRun("wimlib-imagex", {"dir", wim, "1"});
  EXPECT_THAT(image1, HasSubstr("/$WinPEDriver$/viogpudo/viogpudo.inf"));
  // In standardDrivers Balloon exists only for w11/amd64, so its absence shows the Windows 10
  // folder was used.
  EXPECT_THAT(image1, Not(HasSubstr("Balloon")));  // w11/amd64 only
  EXPECT_EQ(hub->Recent(0)[2].data->at("index"), "1");
}

TEST_F(PrepareTest, UnknownVersionUsesTheFallbackFolderWithAWarning) {
  // The template exists for the name, the driver table does not know it.
  testsupport::TempDir assets;
  // The Windows 11 template under the name "winfoo": findTemplate succeeds and only the driver
  // mapping misses.
  ASSERT_FALSE(base::copyFileAtomic(
      base::joinPath(testsupport::sourceDir(), "internal/dockur/assets/win11x64.xml"), assets.file("winfoo.xml")));
  Request req = request("winfoo", smallISO({}));
  req.AssetsDir = assets.path();
  // The unknown mapping only warns; the run completes with the fallback folder.
  ASSERT_FALSE(svc->Prepare(base::Context::background(), req));
  auto recent = hub->Recent(0);
  auto warn = std::find_if(recent.begin(), recent.end(), [](const events::Event& e) { return e.type == "warn"; });
  ASSERT_NE(warn, recent.end());
  EXPECT_EQ(warn->message, "unknown Windows version for virtio mapping; using win11x64 fallback");
  EXPECT_EQ(warn->data->at("folder"), "w11/amd64");
  EXPECT_EQ(warn->data->at("version"), "winfoo");
  EXPECT_THAT(mustRun("7z", {"l", req.OutputISO}), Not(HasSubstr("$OEM$")));
}

TEST_F(PrepareTest, MissingBIOSBootFileFailsAfterDriversAndKeepsTheOldISO) {
  // The boot-file check runs after driver injection, so the drivers are already in the scratch
  // tree when the run fails.
  Request req = request("win11x64", smallISO({.biosBootFile = false}));
  ASSERT_FALSE(base::mkdirAll(base::dirName(req.OutputISO)));
  ASSERT_FALSE(base::writeFileAtomic(req.OutputISO, "old prepared iso"));
  bool driversInjected = false;
  req.OnProgress = [&](const ProgressUpdate& u) {
    if (u.Phase == "drivers" && u.Percent == 88) {
      // At 88 percent the OEM NetKVM folder must already exist in the scratch tree, proving
      // injection ran before the failure.
      driversInjected = base::statPath(base::joinPath(req.WorkingDir, "unpack/$OEM$/$$/Drivers/NetKVM")).has_value();
    }
  };
  base::Error err = svc->Prepare(base::Context::background(), req);
  EXPECT_EQ(err.text(), "missing boot/etfsboot.com in extracted ISO");
  EXPECT_TRUE(driversInjected);
  EXPECT_THAT(dirNames(base::dirName(req.OutputISO)), ::testing::ElementsAre("windows.boot.iso"));
  EXPECT_EQ(base::readFile(req.OutputISO).value_or(""), "old prepared iso");
  EXPECT_TRUE(dirNames(req.WorkingDir).empty()) << "scratch left after a failed run";
  // The last event is from injection; the failure itself publishes nothing.
  EXPECT_EQ(eventTypes(*hub).back(), "iso.drivers");  // nothing published for the failure
}

// The hook runs with the new ISO complete beside the old one, which stays
// when the hook fails; the scratch trees go either way.
TEST_F(PrepareTest, TheOldISOStaysUntilTheNewOneReplacesIt) {
  // Once with a hook that fails and once with one that passes, each on a fresh old ISO.
  for (bool refuse : {true, false}) {
    SCOPED_TRACE(refuse);
    Request req = request("win10x64", smallISO({}));
    ASSERT_FALSE(base::mkdirAll(base::dirName(req.OutputISO)));
    ASSERT_FALSE(base::writeFileAtomic(req.OutputISO, "old prepared iso"));
    std::vector<std::string> seen;
    req.BeforeReplace = [&]() -> base::Error {
      // The listing is taken inside the hook, while the new ISO still has its temporary name.
      seen = dirNames(base::dirName(req.OutputISO));
      EXPECT_EQ(base::readFile(req.OutputISO).value_or(""), "old prepared iso");
      // A hook error becomes Prepare's error text unchanged, as the check below expects.
      return refuse ? base::newError("state cannot be written") : base::Error{};
    };
    base::Error err = svc->Prepare(base::Context::background(), req);
    EXPECT_THAT(seen, ::testing::UnorderedElementsAre("windows.boot.iso", ::testing::StartsWith(".windows.boot.iso.tmp-")));
    // Either way only one file remains: the temporary copy was renamed or removed.
    EXPECT_THAT(dirNames(base::dirName(req.OutputISO)), ::testing::ElementsAre("windows.boot.iso"));
    if (refuse) {
      EXPECT_EQ(err.text(), "state cannot be written");
      EXPECT_EQ(base::readFile(req.OutputISO).value_or(""), "old prepared iso");
    } else {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(bootEntries(req.OutputISO), 2);
    }
    EXPECT_TRUE(dirNames(req.WorkingDir).empty()) << "scratch left";
  }
}

// A step whose volume lacks the room it needs fails before it writes: the
// unpack before 7z runs, the build before genisoimage does.
TEST_F(PrepareTest, AVolumeTooSmallFailsTheStepAtOnce) {
  for (bool output : {false, true}) {
    SCOPED_TRACE(output);
    Request req = request("win11x64", bigISO_);
    // An 8 MiB volume (8,388,608 bytes) on either the output's folder or the scratch folder; where
    // it cannot be made the test is skipped.
    testsupport::SmallVolume volume(output ? base::dirName(req.OutputISO) : req.WorkingDir, 8 << 20);
    if (!volume.ok()) GTEST_SKIP() << volume.error();
    ASSERT_FALSE(base::mkdirAll(base::dirName(req.OutputISO)));
    ASSERT_FALSE(base::writeFileAtomic(req.OutputISO, "old prepared iso"));
    // A new hub and service per iteration, so the event checks see only this iteration's events.
    hub = events::NewHub();
    svc = NewService(dockur::NewShim(base::joinPath(testsupport::sourceDir(), "internal/dockur/define.sh")), hub);
    base::Error err = svc->Prepare(base::Context::background(), req);
    // The unpack check names the scratch "unpack" folder, the build check names the output's
    // folder.
    std::string where = output ? base::dirName(req.OutputISO) : base::joinPath(req.WorkingDir, "unpack");
    EXPECT_THAT(err.text(), ::testing::MatchesRegex("not enough free space in " + where +
                                                    ": need [0-9]+ bytes, have [0-9]+"));
    if (output) {
      // Extract, patch and drivers ran on the normal volume; the build's check failed before
      // genisoimage started.
      EXPECT_EQ(eventTypes(*hub).back(), "iso.drivers");
    } else {
      // The unpack check comes before the iso.extract event, so no event at all shows 7z never
      // ran.
      EXPECT_TRUE(eventTypes(*hub).empty()) << "7z ran";
      EXPECT_THAT(err.text(), HasSubstr("need " + std::to_string(base::statPath(bigISO_)->st_size) + " bytes"));
    }
    EXPECT_EQ(base::readFile(req.OutputISO).value_or(""), "old prepared iso");
    EXPECT_TRUE(dirNames(req.WorkingDir).empty());
  }
}

TEST_F(PrepareTest, RequestErrors) {
  std::string iso = smallISO({});
  std::string noNetKVM = dir.file("nonet.txz");
  // Storage driver present, NetKVM missing.
  ASSERT_FALSE(testdata::makeDriversArchive(dir.file("nonet"), noNetKVM, {{"vioscsi", "w11/amd64"}}));
  std::string noStorage = dir.file("nostorage.txz");
  // NetKVM present, no storage driver.
  ASSERT_FALSE(testdata::makeDriversArchive(dir.file("nostorage"), noStorage, {{"NetKVM", "w11/amd64"}}));
  // The root is found through any case, the copy wants the name as listed.
  std::string lowerNetKVM = dir.file("lower.txz");
  // A lower-case "netkvm" still counts as missing NetKVM.
  ASSERT_FALSE(testdata::makeDriversArchive(dir.file("lower"), lowerNetKVM,
                                            {{"viostor", "w11/amd64"}, {"netkvm", "w11/amd64"}}));
  std::string notArchive = dir.write("notarchive.txz", "plain text, no archive");
  struct Case {
    std::string name;
    std::function<void(Request&)> edit;
    std::string want;  // the whole error text, or a part of it after "~"
  } cases[] = {
      {"no input", [](Request& r) { r.InputISO.clear(); }, "input and output ISO paths are required"},
      {"no output", [](Request& r) { r.OutputISO.clear(); }, "input and output ISO paths are required"},
      {"unknown version", [](Request& r) { r.Version = "win99x64"; }, "no template xml found for version win99x64"},
      {"version with a path", [](Request& r) { r.Version = "../assets/win11x64"; },
       "no template xml found for version ../assets/win11x64"},
      {"uid", [](Request& r) { r.QuoravelUID = "u 1; calc"; r.QuoravelBoxDomain = "box.example.com"; },
       "valid quoravelUID is required for SMB shortcut"},
      {"box domain", [](Request& r) { r.QuoravelUID = "u1"; r.QuoravelBoxDomain = "x'; calc; '"; },
       "valid quoravelBoxDomain is required"},
      {"missing input file", [&](Request& r) { r.InputISO = dir.file("nope.iso"); }, "~extract iso: 7z [x "},
      {"no archive path", [](Request& r) { r.DriversArchivePath = "  "; },
       "inject virtio drivers: drivers archive path is required"},
      {"archive missing", [&](Request& r) { r.DriversArchivePath = dir.file("none.txz"); },
       "inject virtio drivers: stat drivers archive " + dir.file("none.txz") + ": stat " + dir.file("none.txz") +
           ": no such file or directory"},
      {"archive is a directory", [&](Request& r) { r.DriversArchivePath = dir.path(); },
       "inject virtio drivers: drivers archive path is a directory: " + dir.path()},
      {"archive not an archive", [&](Request& r) { r.DriversArchivePath = notArchive; },
       "~inject virtio drivers: extract drivers txz: 7z [x -y "},
      {"no NetKVM", [&](Request& r) { r.DriversArchivePath = noNetKVM; },
       "inject virtio drivers: required network driver missing for folder \"w11/amd64\" (need NetKVM)"},
      {"netkvm in lower case", [&](Request& r) { r.DriversArchivePath = lowerNetKVM; },
       "inject virtio drivers: required network driver missing for folder \"w11/amd64\" (need NetKVM)"},
      {"no storage driver", [&](Request& r) { r.DriversArchivePath = noStorage; },
       "inject virtio drivers: required storage drivers missing for folder \"w11/amd64\" (need viostor or vioscsi)"},
  };
  // Each case edits a fresh request; "missing input file" fails in 7z because the free-space check
  // is skipped when the input cannot be found.
  for (const auto& c : cases) {
    Request req = request("win11x64", iso);
    c.edit(req);
    base::Error err = svc->Prepare(base::Context::background(), req);
    if (base::startsWith(c.want, "~")) {
      EXPECT_THAT(err.text(), HasSubstr(c.want.substr(1))) << c.name;
    } else {
      EXPECT_EQ(err.text(), c.want) << c.name;
    }
  }
  // No case got far enough to produce an output ISO.
  EXPECT_FALSE(base::statPath(dir.file("images/windows.boot.iso")));
}

TEST_F(PrepareTest, BothBuildsFailing) {
  // A dangling link where the BIOS boot file belongs passes the presence
  // check; genisoimage skips links, so both runs miss the boot file.
  std::string input = tarInput([](const std::string& tree) {
    // The dangling link still passes Prepare's lstat-based presence check.
    std::string boot = base::joinPath(tree, "boot/etfsboot.com");
    ASSERT_FALSE(base::removeFile(boot));
    ASSERT_EQ(::symlink("nowhere", boot.c_str()), 0);
  });
  Request req = request("win10x64", input);
  base::Error err = svc->Prepare(base::Context::background(), req);
  // The error starts with the first run's text (iso-level 4) and then gives the fallback's
  // (iso-level 2).
  EXPECT_THAT(err.text(), ::testing::StartsWith("build iso failed: genisoimage [-o "));
  EXPECT_THAT(err.text(), HasSubstr("-iso-level 4"));
  EXPECT_THAT(err.text(), HasSubstr(" (fallback: genisoimage [-o "));
  EXPECT_THAT(err.text(), HasSubstr("-iso-level 2"));
  // The output's folder exists but is empty: the temporary file was removed after both runs
  // failed.
  EXPECT_TRUE(dirNames(base::dirName(req.OutputISO)).empty());
}

TEST_F(PrepareTest, SymbolicLinksInTheUnpackedTreeFail) {
  // 7z keeps links that stay inside the tree (an absolute one is moved
  // below the tree, one with ".." is dropped); each of these points into the
  // tree's folder "elsewhere" and is refused.
  struct Case {
    std::string entry;   // replaced by a link
    std::string target;  // relative to the link's folder
    std::string want;
  } cases[] = {
      {"sources/boot.wim", "/elsewhere/boot.wim", "inject virtio drivers: locate boot image: refusing symbolic link"},
      {"sources", "elsewhere", "inject virtio drivers: locate boot image: refusing symbolic link"},
      {"autounattend.xml", "elsewhere/autounattend.xml", "refusing symbolic link in extracted ISO: "},
      {"$OEM$", "elsewhere", "inject virtio drivers: create OEM drivers path: refusing symbolic link"},
  };
  for (const auto& c : cases) {
    std::string input = tarInput([&](const std::string& tree) {
      ASSERT_FALSE(base::mkdirAll(base::joinPath(tree, "elsewhere")));
      // A copy of boot.wim in "elsewhere", so the links for "sources" and "sources/boot.wim" point
      // at real files.
      ASSERT_FALSE(base::copyFileAtomic(base::joinPath(tree, "sources/boot.wim"),
                                        base::joinPath(tree, "elsewhere/boot.wim")));
      std::string at = base::joinPath(tree, c.entry);
      // The entry is removed first, since symlink fails where the name exists.
      ASSERT_FALSE(base::removeAll(at));
      ASSERT_EQ(::symlink(c.target.c_str(), at.c_str()), 0);
    });
    Request req = request("win11x64", input);

    base::Error err = svc->Prepare(base::Context::background(), req);
    EXPECT_THAT(err.text(), HasSubstr(c.want)) << c.entry;
    // The links pointed into the scratch tree, which goes with the run.
    EXPECT_TRUE(dirNames(req.WorkingDir).empty()) << c.entry;
  }
}

// The pid of a child of this process running program, or 0.
pid_t childRunning(const std::string& program) {
  pid_t found = 0;
  // Each thread of this process has its own "children" file, so every thread is scanned to find a
  // child whichever thread started it.
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (auto* e = ::readdir(d)) {
      std::ifstream children(std::string("/proc/self/task/") + e->d_name + "/children");
      for (pid_t pid; children >> pid;) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        // The name is compared with comm; when several children match, the last one read wins.
        if (std::getline(comm, name) && name == program) found = pid;
      }
    }
    ::closedir(d);
  }
  return found;
}

TEST_F(PrepareTest, CancelledWhileBuildingKillsGenisoimageAndLeavesNoOutput) {
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  std::atomic<pid_t> child{0};
  std::thread watcher;
  Request req = request("win10x64", bigISO_);
  // The watcher starts at the build's 90 percent report, which comes just before the temporary
  // file is created and genisoimage starts.
  req.OnProgress = [&, cancel = cancel](const ProgressUpdate& u) {
    if (u.Phase != "build" || u.Percent != 90) return;
    watcher = std::thread([&, cancel] {
      // A tight poll: the build of the padded tree takes a few tens of milliseconds.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      // Poll until genisoimage shows up or 60 seconds pass, then cancel either way; an unseen
      // child leaves 0 and fails the assertion below.
      while ((child = childRunning("genisoimage")) == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      cancel();
    });
  };
  base::Error err = svc->Prepare(ctx, req);
  // Joined before any check, since the thread uses locals of this test.
  if (watcher.joinable()) watcher.join();
  ASSERT_NE(child.load(), 0) << "genisoimage was never seen running";
  EXPECT_THAT(err.text(), ::testing::StartsWith("build iso failed: genisoimage [-o "));
  EXPECT_THAT(err.text(), HasSubstr("failed: context canceled"));
  // The error keeps the cancellation as its cause, so base::is finds ErrCanceled.
  EXPECT_TRUE(base::is(err, base::ErrCanceled));
  // Signal 0 only tests whether the pid still exists, so failure shows the child was killed and
  // reaped.
  EXPECT_NE(::kill(child, 0), 0);  // reaped, not only signalled
  // The cancelled build is not retried and its temporary file is removed, leaving the output's
  // folder empty.
  EXPECT_TRUE(dirNames(base::dirName(req.OutputISO)).empty());
}

}  // namespace
}  // namespace iso
