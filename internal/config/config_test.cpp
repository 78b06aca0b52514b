/*
 * Tests for the workspace configuration: the defaults and their exact YAML text, the order in
 * which Validate checks and what it fills in, Load on missing, empty, JSON, YAML and malformed
 * files, Save's private writes, the JSON codec and FirstLockedKeyChange. gtest builds a new
 * ConfigTest fixture for each test, and its SetUp pins DEFAULT_INSTALL_PASSWORD to "admin", so
 * Default(base) always gives the same password. Files go into the fixture's TempDir. The
 * round-trip test fills the string fields with the awkward values in kTricky. When python3 has its
 * yaml module, that test also compares a second reader's view of the saved file with toJSON.
 */
#include "internal/config/config.h"

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "internal/base/files.h"
#include "tests/support/support.h"

namespace {

using config::Config;

class ConfigTest : public ::testing::Test {
 protected:
  // The overwrite flag 1 replaces any value already in the environment. Expected texts such as
  // "password: admin" depend on this.
  void SetUp() override { ::setenv("DEFAULT_INSTALL_PASSWORD", "admin", 1); }
  // Clears the variable so it does not carry over into other suites that run in the same process.
  void TearDown() override { ::unsetenv("DEFAULT_INSTALL_PASSWORD"); }

  // Loads text written under name (relative to the scratch folder).
  base::Result<Config> loadText(const std::string& name, const std::string& text) {
    // write returns the full path of the file it created, so Load sees the exact name given. The
    // extension is what picks the JSON or YAML reader.
    return config::Load(dir.write(name, text), base);
  }
  std::string read(const std::string& path) {
    auto data = base::readFile(path);
    // EXPECT rather than ASSERT lets the helper still return. On failure the empty string then
    // makes the caller's comparison fail visibly.
    EXPECT_TRUE(data.has_value()) << data.error().text();
    return data.value_or("");
  }
  mode_t modeOf(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // Masking with 07777 drops the file-type bits, so the result can be compared directly with
    // 0600 or 0755.
    return st.st_mode & 07777;
  }

  testsupport::TempDir dir;
  // Default derives its paths from this directory: storageDir becomes "/srv/ws/storage" and
  // qmpSocketPath becomes "/srv/ws/storage/qmp.sock".
  std::string base = "/srv/ws";
};

// The string fields a caller may set freely without failing Validate.
std::vector<std::string*> freeStrings(Config& c) {
  // The pointers alias fields of c, so they are only valid while c lives. There are 28 entries.
  // Their order decides which kTricky value lands in which field.
  return {&c.image.sourceType, &c.image.catalogId,  &c.image.profileId,     &c.image.version,
          &c.image.language,   &c.image.sourceUrl,  &c.image.sourcePath,    &c.install.username,
          &c.install.password, &c.install.region,   &c.install.keyboard,    &c.install.edition,
          &c.install.key,      &c.vm.memory,        &c.vm.diskSize,         &c.vm.machine,
          &c.vm.ovmfCodePath,  &c.vm.ovmfVarsPath,  &c.vm.swtpmBinary,      &c.vm.qmpSocketPath,
          &c.vm.qemuBinary,    &c.vm.qemuImgBinary, &c.viewer.host,         &c.viewer.websockifyBin,
          &c.viewer.noVNCWebPath, &c.storageDir,    &c.workDir,             &c.media.cdrom.sourceUrl};
}

TEST_F(ConfigTest, DefaultsWrittenAsYAML) {
  const std::string want =
      "storageDir: /srv/ws/storage\n"
      "workDir: /srv/ws/storage/work\n"
      "image:\n"
      "    sourceType: \"\"\n"
      "    catalogId: \"\"\n"
      "    profileId: \"\"\n"
      "    version: \"11\"\n"
      "    language: en\n"
      "    sourceUrl: \"\"\n"
      "    sourcePath: \"\"\n"
      "    verify: true\n"
      "install:\n"
      "    username: Docker\n"
      "    password: admin\n"
      "    region: \"\"\n"
      "    keyboard: \"\"\n"
      "    edition: PRO\n"
      "    key: \"\"\n"
      "    manual: false\n"
      "    width: 1280\n"
      "    height: 720\n"
      "media:\n"
      "    cdrom:\n"
      "        sourceUrl: \"\"\n"
      "        sourcePath: \"\"\n"
      "vm:\n"
      "    memory: \"4G\"\n"
      "    cpuCores: 2\n"
      "    diskSize: \"64G\"\n"
      "    machine: q35\n"
      "    bootProfile: auto\n"
      "    vncTransport: websockify\n"
      "    nestedVirtualization: false\n"
      "    ovmfCodePath: \"\"\n"
      "    ovmfVarsPath: \"\"\n"
      "    swtpmBinary: swtpm\n"
      "    qmpSocketPath: /srv/ws/storage/qmp.sock\n"
      "    vncDisplay: 0\n"
      "    enableKVM: true\n"
      "    qemuBinary: qemu-system-x86_64\n"
      "    qemuImgBinary: qemu-img\n"
      "viewer:\n"
      "    enabled: true\n"
      "    host: \"0.0.0.0\"\n"
      "    port: 6080\n"
      "    websockifyBin: websockify\n"
      "    noVNCWebPath: /usr/share/novnc\n";
  std::string path = dir.file("ws.yaml");
  // A base::Error tests false on success, so ASSERT_FALSE means Save worked.
  ASSERT_FALSE(config::Save(path, config::Default(base)));
  EXPECT_EQ(read(path), want);
}

TEST_F(ConfigTest, InstallPasswordComesFromEnvironment) {
  EXPECT_EQ(config::Default(base).install.password, "admin");
  ::unsetenv("DEFAULT_INSTALL_PASSWORD");
  // When the variable is unset the result is empty rather than an error.
  EXPECT_EQ(config::DefaultInstallPassword(), "");
  // Default reads the environment again on each call. The password follows the unset made just
  // above instead of keeping the earlier "admin".
  EXPECT_EQ(config::Default(base).install.password, "");
}

// Most cases break several rules at once, so the expected text shows which check runs first. For
// example, "storageDir first" empties storageDir, workDir and cpuCores, yet only the storageDir
// message comes back. The cases also show that bootProfile is compared case-sensitively and
// untrimmed. A blank catalogId does not satisfy the image rule, but a blank version does. Blank
// required paths pass.
TEST_F(ConfigTest, ValidateChecksInOrderAndFillsDefaults) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    const char* want;  // "" for success
  };
  const Case cases[] = {
      {"storageDir first", [](Config& c) { c.storageDir = ""; c.workDir = ""; c.vm.cpuCores = 0; },
       "storageDir is required"},
      {"workDir", [](Config& c) { c.workDir = ""; c.vm.cpuCores = 0; }, "workDir is required"},
      {"cpuCores zero", [](Config& c) { c.vm.cpuCores = 0; c.vm.qmpSocketPath = ""; }, "vm.cpuCores must be > 0"},
      {"cpuCores negative", [](Config& c) { c.vm.cpuCores = -1; }, "vm.cpuCores must be > 0"},
      {"qmpSocketPath", [](Config& c) { c.vm.qmpSocketPath = ""; c.vm.bootProfile = "x"; },
       "vm.qmpSocketPath is required"},
      {"bootProfile case", [](Config& c) { c.vm.bootProfile = "UEFI"; c.vm.vncTransport = "x"; },
       "vm.bootProfile must be one of auto, legacy, uefi, uefi-tpm"},
      {"bootProfile untrimmed", [](Config& c) { c.vm.bootProfile = " uefi"; },
       "vm.bootProfile must be one of auto, legacy, uefi, uefi-tpm"},
      {"vncTransport", [](Config& c) { c.vm.vncTransport = "vnc"; c.image.version = ""; },
       "vm.vncTransport must be one of websockify, qemu-websocket"},
      {"image blank catalogId", [](Config& c) { c.image.version = ""; c.image.catalogId = "  "; },
       "either image.catalogId, image.version, or image.sourcePath is required"},
      {"image sourceUrl alone", [](Config& c) { c.image.version = ""; c.image.sourceUrl = "http://x/a.iso"; }, ""},
      {"image catalogId alone", [](Config& c) { c.image.version = ""; c.image.catalogId = "win11"; }, ""},
      {"image blank version passes", [](Config& c) { c.image.version = " "; }, ""},
      {"cdrom both", [](Config& c) { c.media.cdrom.sourceUrl = "http://x"; c.media.cdrom.sourcePath = "/a"; },
       "media.cdrom.sourceUrl and media.cdrom.sourcePath cannot both be set"},
      {"cdrom one blank", [](Config& c) { c.media.cdrom.sourceUrl = "http://x"; c.media.cdrom.sourcePath = " \t"; }, ""},
      {"blank storageDir passes", [](Config& c) { c.storageDir = " "; c.workDir = " "; c.vm.qmpSocketPath = " "; }, ""},
      // Both ports of the display (5900 + N and 5700 + N) must be ports.
      {"vncDisplay highest", [](Config& c) { c.vm.vncDisplay = 59635; }, ""},
      {"vncDisplay past 65535", [](Config& c) { c.vm.vncDisplay = 59636; }, "vm.vncDisplay must be between 0 and 59635"},
      {"vncDisplay negative", [](Config& c) { c.vm.vncDisplay = -1; }, "vm.vncDisplay must be between 0 and 59635"},
      {"vncDisplay int64 max", [](Config& c) { c.vm.vncDisplay = INT64_MAX; }, "vm.vncDisplay must be between 0 and 59635"},
      {"vncDisplay past int", [](Config& c) { c.vm.vncDisplay = int64_t{1} << 32; }, "vm.vncDisplay must be between 0 and 59635"},
  };
  // Every case starts from fresh defaults, so one case's changes never leak into the next.
  for (const auto& tc : cases) {
    Config c = config::Default(base);
    tc.change(c);
    base::Error err = c.Validate();
    EXPECT_EQ(err.text(), tc.want) << tc.name;
  }

  // This second part checks filling. Empty strings are replaced, and both width -5 and height 0
  // count as unset and become 1280 and 720.
  Config c = config::Default(base);
  c.vm.bootProfile = "";
  c.vm.vncTransport = "";
  c.vm.swtpmBinary = "";
  c.install.width = -5;
  c.install.height = 0;
  // Validate changes c in place. The checks after it read the values it filled in.
  ASSERT_FALSE(c.Validate());
  EXPECT_EQ(c.vm.bootProfile, "auto");
  EXPECT_EQ(c.vm.vncTransport, "websockify");
  EXPECT_EQ(c.vm.swtpmBinary, "swtpm");
  EXPECT_EQ(c.install.width, 1280);
  EXPECT_EQ(c.install.height, 720);
}

TEST_F(ConfigTest, LoadMissingAndEmptyFilesGiveDefaults) {
  std::string missing = dir.file("none/ws.yaml");
  // The path's parent folder "none" does not exist. Load still succeeds and, as the statPath
  // checks show, creates neither the file nor the folder.
  auto c = config::Load(missing, base);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(*c, config::Default(base));
  EXPECT_FALSE(base::statPath(missing));
  EXPECT_FALSE(base::statPath(dir.file("none")));

  // A zero-byte file yields the defaults under both names, even for ".json", where empty text is
  // not valid JSON.
  for (const char* name : {"empty.yaml", "empty.json"}) {
    auto e = loadText(name, "");
    ASSERT_TRUE(e) << name << ": " << e.error().text();
    EXPECT_EQ(*e, config::Default(base)) << name;
  }

  // Whitespace and a comment make an empty YAML document. It changes nothing, and the result
  // equals the validated defaults.
  auto ws = loadText("blank.yaml", "  \n\t\n# only a comment\n");
  ASSERT_TRUE(ws) << ws.error().text();
  EXPECT_EQ(*ws, config::Default(base));

  // Whitespace in a ".json" file is not zero bytes, not JSON and not a YAML mapping, so this Load
  // fails.
  EXPECT_FALSE(loadText("blank.json", "  \n"));
}

TEST_F(ConfigTest, LoadDecodesOntoDefaults) {
  // Only vm.cpuCores is replaced. Every other field keeps its value from Default(base).
  auto y = loadText("a.yaml", "vm:\n    cpuCores: 4\n");
  ASSERT_TRUE(y) << y.error().text();
  Config want = config::Default(base);
  want.vm.cpuCores = 4;
  EXPECT_EQ(*y, want);

  // Unknown keys are ignored both inside "vm" and at the top level. The width of -5 decodes as
  // given, and Validate then fills it back to 1280.
  auto j = loadText("a.json", R"({"vm":{"cpuCores":3,"unknown":1},"extra":{"x":1},"install":{"width":-5}})");
  ASSERT_TRUE(j) << j.error().text();
  // want still holds the 4 from the YAML case. Setting it to 3 leaves want equal to the defaults
  // plus this one change.
  want.vm.cpuCores = 3;
  EXPECT_EQ(*j, want);  // width -5 is filled back to 1280

  // Only ".json" exactly is JSON; JSON text is also YAML, so ".JSON" still loads.
  auto upper = loadText("a.JSON", R"({"vm": {"cpuCores": 5}})");
  ASSERT_TRUE(upper) << upper.error().text();
  EXPECT_EQ(upper->vm.cpuCores, 5);
  // This text is not JSON, so the ".json" name fails the JSON parse and the YAML reader takes
  // over.
  auto yamlInJSON = loadText("b.json", "vm:\n    cpuCores: 4\n");  // as Save writes it
  ASSERT_TRUE(yamlInJSON) << yamlInJSON.error().text();
  EXPECT_EQ(yamlInJSON->vm.cpuCores, 4);

  // The empty bootProfile is filled by Validate. The null after swtpmBinary keeps the default
  // instead of clearing it.
  auto boot = loadText("boot.yaml", "vm:\n    bootProfile: \"\"\n    swtpmBinary:\n");
  ASSERT_TRUE(boot) << boot.error().text();
  EXPECT_EQ(boot->vm.bootProfile, "auto");
  EXPECT_EQ(boot->vm.swtpmBinary, "swtpm");  // null keeps the default

  // For string keys the unquoted scalars are taken as written, so the leading zero of 0409
  // survives.
  auto yamlNumbers = loadText("n.yaml", "image:\n    version: 10\n    language: 0409\n");
  ASSERT_TRUE(yamlNumbers) << yamlNumbers.error().text();
  EXPECT_EQ(yamlNumbers->image.version, "10");
  EXPECT_EQ(yamlNumbers->image.language, "0409");
}

// Texts starting "decode config:" come from decoding, and the YAML ones carry a line number.
// Validation failures have no prefix. An empty want accepts any error, used where the parser's own
// syntax message is not pinned.
TEST_F(ConfigTest, LoadErrors) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;  // exact text, or "" to accept any error
  };
  const Case cases[] = {
      {"a.yaml", "vm:\n    bootProfile: UEFI\n", "vm.bootProfile must be one of auto, legacy, uefi, uefi-tpm"},
      {"b.yaml", "vm:\n    cpuCores: 0\n", "vm.cpuCores must be > 0"},
      {"c.yaml", "vm:\n    cpuCores: 4.7\n", "decode config: line 2: vm.cpuCores must be an integer"},
      {"d.yaml", "vm:\n    cpuCores: \"4\"\n", "decode config: line 2: vm.cpuCores must be an integer"},
      {"e.yaml", "image:\n    verify: maybe\n", "decode config: line 2: image.verify must be true or false"},
      {"f.yaml", "image:\n    version: [1, 2]\n", "decode config: line 2: image.version must be a string"},
      {"g.yaml", "vm: 3\n", "decode config: line 1: vm must be a mapping"},
      {"h.yaml", "- a\n- b\n", "decode config: line 1: the configuration must be a mapping"},
      {"i.yaml", "vm: [\n", ""},
      {"j.yaml", "vm:\n    cpuCores: 99999999999999999999\n", "decode config: line 2: vm.cpuCores must be an integer"},
      // Bytes that are not UTF-8, bare or quoted; a JSON-named file falls
      // back to YAML and is refused the same way.
      {"k.yaml", "storageDir: /tmp/st\xff\n", "decode config: line 1: storageDir must be valid UTF-8"},
      {"l.yaml", "install:\n    username: Docker\n    password: \"pa\xc3\"\n",
       "decode config: line 3: install.password must be valid UTF-8"},
      {"g.json", "{\"vm\": {\"machine\": \"q35\xed\xa0\x80\"}}", "decode config: line 1: vm.machine must be valid UTF-8"},
      {"m.yaml", "vm:\n    vncDisplay: 9223372036854775807\n", "vm.vncDisplay must be between 0 and 59635"},
      {"a.json", R"({"vm":{"cpuCores":4.7}})", "decode config: vm.cpuCores must be an integer"},
      {"b.json", R"({"vm":{"cpuCores":"4"}})", "decode config: vm.cpuCores must be an integer"},
      {"c.json", R"({"image":{"verify":"yes"}})", "decode config: image.verify must be true or false"},
      {"d.json", R"({"media":{"cdrom":5}})", "decode config: media.cdrom must be an object"},
      {"e.json", R"([1])", "decode config: the configuration must be a JSON object"},
      {"f.json", "{", ""},
  };
  // ASSERT stops the test at the first text that loads when it should not.
  for (const auto& tc : cases) {
    auto c = loadText(tc.name, tc.text);
    ASSERT_FALSE(c) << tc.name;
    // Checks the first character, so only a non-empty want is compared exactly.
    if (*tc.want) {
      EXPECT_EQ(c.error().text(), tc.want) << tc.name;
    }
  }

  // Deep nesting fails before anything walks it, in both codecs.
  std::string deep = std::string(40000, '[') + std::string(40000, ']');
  // 40000 opening brackets form a flow sequence as the value of cpuCores. The decoder must refuse
  // it at the depth limit, not by recursing.
  auto deepYAML = loadText("deep.yaml", "vm:\n    cpuCores: " + deep + "\n");
  ASSERT_FALSE(deepYAML);
  EXPECT_EQ(deepYAML.error().text(), "decode config: line 2, column 269: nesting deeper than 256 levels");
  auto deepJSON = loadText("deep.json", R"({"vm":{"cpuCores":)" + deep + "}}");
  ASSERT_FALSE(deepJSON);
  // On the JSON path the parser's message comes back unprefixed, since the failure happens before
  // any field is decoded.
  EXPECT_EQ(deepJSON.error().text(), "invalid JSON: nesting deeper than 256 levels");
}

TEST_F(ConfigTest, SaveWritesValidatedCopyPrivately) {
  // c keeps two unset values, so the test can see that Save validates a copy and leaves the
  // caller's value alone.
  Config c = config::Default(base);
  c.vm.vncTransport = "";
  c.install.width = 0;
  std::string path = dir.file("deep/er/ws.json");
  ASSERT_FALSE(config::Save(path, c));
  EXPECT_EQ(c.vm.vncTransport, "");  // the caller's value is untouched
  EXPECT_EQ(c.install.width, 0);
  // The file ends up with mode 0600 and each created parent folder with 0755, even though the name
  // ends in ".json".
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir.file("deep/er")), 0755u);

  std::string text = read(path);
  EXPECT_NE(text.find("    vncTransport: websockify\n"), std::string::npos);
  // rfind with position 0 is a starts-with test. A JSON text would begin with "{".
  EXPECT_EQ(text.rfind("storageDir: ", 0), 0u) << "YAML, not JSON";

  // Read back through the YAML reader although the name says ".json".
  std::string yamlPath = dir.file("copy.yaml");
  // Copied to a ".yaml" name so the YAML reader is used directly, not reached through the JSON
  // fallback.
  ASSERT_FALSE(base::writeFileAtomic(yamlPath, text));
  // A different base directory has no effect, because the saved file sets every key and so no
  // default shows through.
  auto back = config::Load(yamlPath, "/elsewhere");
  ASSERT_TRUE(back) << back.error().text();
  Config want = c;
  // Validating want fills in the same values Save wrote, so the two compare equal.
  ASSERT_FALSE(want.Validate());
  EXPECT_EQ(*back, want);

  // An existing, world-readable file becomes private too.
  std::string open = dir.write("open.yaml", "x: 1\n");
  // The file is made world-readable first. Save replaces it, content "x: 1" included, without
  // reading it, and the new file is 0600.
  ASSERT_EQ(::chmod(open.c_str(), 0644), 0);
  ASSERT_FALSE(config::Save(open, c));
  EXPECT_EQ(modeOf(open), 0600u);
}

TEST_F(ConfigTest, SavedJSONNamedFileLoadsBack) {
  // Save always writes YAML; a ".json" file it wrote must still load.
  Config c = config::Default(base);
  c.vm.cpuCores = 6;
  // The region looks like a JSON object. Saved as YAML it must be quoted, or reading it back would
  // produce a mapping instead of a string.
  c.install.region = "{\"x\": 1}";
  std::string path = dir.file("ws.json");
  ASSERT_FALSE(config::Save(path, c));
  // Loading back works only through the YAML fallback, since Save never writes JSON.
  auto back = config::Load(path, "/elsewhere");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, c);

  // Text that is neither JSON nor a YAML mapping keeps the JSON error.
  for (const char* text : {"  \n", "{", "just words", "- a\n- b\n", "{\"vm\": {\"cpuCores\": 4}"}) {
    // Each text overwrites the same bad.json.
    auto bad = loadText("bad.json", text);
    ASSERT_FALSE(bad) << text;
    // When the fallback also fails, the error is the JSON parser's own message. This holds even
    // for "- a\n- b\n", which is valid YAML but not a mapping.
    EXPECT_EQ(bad.error().text(), base::parseJSON(text).error().text()) << text;
  }
}

TEST_F(ConfigTest, SaveOfInvalidValueWritesNothing) {
  Config c = config::Default(base);
  c.vm.cpuCores = 0;
  std::string path = dir.file("sub/ws.yaml");
  // The validation error comes back before anything touches the disk, so the "sub" folder is never
  // created.
  EXPECT_EQ(config::Save(path, c).text(), "vm.cpuCores must be > 0");
  EXPECT_FALSE(base::statPath(dir.file("sub")));

  std::string existing = dir.write("keep.yaml", "vm:\n    cpuCores: 3\n");
  // A failed Save leaves an existing file byte for byte as it was.
  EXPECT_TRUE(config::Save(existing, c));
  EXPECT_EQ(read(existing), "vm:\n    cpuCores: 3\n");
}

// Strings that a YAML reader could take for a number, bool, null, date or
// structure, or that carry characters a reader would fold or refuse.
const std::vector<std::string> kTricky = {
    "11", "yes", "0409", "", "null", "Null", "~", "1e3", "2024-01-01", "2001-12-14t21:59:43.10-05:00",
    "12:30", "0x1F", "0o17", "1_000", "+1", "-1", ".5", ".inf", "-.inf", ".NaN", "on", "OFF", "y", "N",
    "true", "False", "no", "-", "- a", "a: b", "a:b", "#x", "a #b", " lead", "trail ", "a\nb", "\t",
    "é", "日本", "\x7f", "\xc2\x85", "\xe2\x80\xa8", "\xef\xbb\xbf", "@x", "`x", "!x", "&x", "*x", "{x}",
    "[x]", "|", ">", "%x", "'q'", "\"q\"", "?", "? x", "<<", "=", "C:\\Windows", "p@ss w0rd!", "100%",
    "/usr/share/novnc", "http://example.test/a b.iso?x=1&y=2", "---", "...", "a\\nb", "\x01\x1f"};

// Fills the free string fields of c from kTricky, starting at index from.
Config trickyConfig(const std::string& base, size_t from) {
  // Every required field is set afterwards, so each tricky combination passes Validate and only
  // the encoding is tested.
  Config c = config::Default(base);
  auto fields = freeStrings(c);
  // The index wraps with the modulo. Starting at 60, the 28 fields take entries 60 to 67 and then
  // 0 to 19.
  for (size_t i = 0; i < fields.size(); ++i) *fields[i] = kTricky[(from + i) % kTricky.size()];
  // Cleared so that a non-blank cdrom sourceUrl from kTricky cannot trigger the "cannot both be
  // set" rule.
  c.media.cdrom.sourcePath.clear();
  // The non-blank prefix satisfies the image rule even when the tricky version is blank.
  c.image.catalogId = "win11 " + c.image.catalogId;  // keeps the image rule satisfied
  for (std::string* s : {&c.storageDir, &c.workDir, &c.vm.qmpSocketPath, &c.vm.swtpmBinary})
    if (s->empty()) *s = "/required";
  return c;
}

TEST_F(ConfigTest, YAMLRoundTripKeepsStringsAsStrings) {
  std::vector<std::string> pythonEnv = testsupport::childHomeEnv(dir.file("python"));
  // Probed once, with a timeout, so the test does not hang or fail on a host without the module.
  bool havePython =
      testsupport::runWithTimeout("python3", {"-c", "import yaml"}, std::chrono::seconds(20), pythonEnv).status.success();
  // With 68 entries and a step of 20, the passes start at 0, 20, 40 and 60. Together with the
  // wrap, every entry lands in some field.
  for (size_t from = 0; from < kTricky.size(); from += 20) {
    Config c = trickyConfig(base, from);
    std::string path = dir.file("rt.yaml");
    ASSERT_FALSE(config::Save(path, c));
    std::string text = read(path);

    // Another base directory again, so the result can only match c if every field came from the
    // file.
    auto back = config::Load(path, "/other");
    ASSERT_TRUE(back) << back.error().text() << "\n" << text;
    EXPECT_EQ(*back, c) << text;

    // yaml-cpp's own reader sees scalars, never nulls, for every string.
    YAML::Node doc = YAML::Load(text);
    // Scalar() returns the text as yaml-cpp read it, which must equal the string that was saved.
    EXPECT_EQ(doc["image"]["version"].Scalar(), c.image.version);
    // Saved bare, an empty string, "null" or "~" would read as null. This checks that the writer
    // quoted it.
    EXPECT_FALSE(doc["install"]["region"].IsNull());

    if (havePython) {
      // A standard reader gives back the same values with the same types.
      auto py = testsupport::runWithTimeout(
          "python3",
          {"-c", "import sys, yaml, json; print(json.dumps(yaml.safe_load(open(sys.argv[1], encoding='utf-8'))))",
           path},
          std::chrono::seconds(20), pythonEnv);
      // json.dumps raises on values it cannot encode, such as dates, so an unquoted date-like
      // string fails here.
      ASSERT_TRUE(py.status.success()) << py.output << "\n" << text;
      auto parsed = base::parseJSON(py.output);
      ASSERT_TRUE(parsed) << py.output;
      // Comparing JSON compares types as well as texts, so "11" read back as a number or "yes"
      // read back as a bool would not match.
      EXPECT_EQ(*parsed, config::toJSON(c)) << text;
    }
  }
  // Skipping only after the loop keeps the yaml-cpp checks. Any failure already recorded still
  // counts.
  if (!havePython) GTEST_SKIP() << "python3 yaml module not installed: checked with yaml-cpp only";
}

TEST_F(ConfigTest, WrittenTextQuotesAmbiguousScalars) {
  Config c = config::Default(base);
  c.image.version = "11";
  c.image.language = "0409";
  c.install.region = "yes";
  c.install.keyboard = "";
  c.install.key = "null";
  c.install.edition = "PRO";
  // Only the writer is exercised here; nothing is read back.
  std::string text = config::toYAML(c);
  for (const char* line : {"    version: \"11\"\n", "    language: \"0409\"\n", "    region: \"yes\"\n",
                           "    keyboard: \"\"\n", "    key: \"null\"\n", "    edition: PRO\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

TEST_F(ConfigTest, JSONFormAndDecodeWithoutMerging) {
  Config c = config::Default(base);
  base::json j = config::toJSON(c);
  std::vector<std::string> keys;
  // The iteration order shows that the object keeps keys in field order.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"storageDir", "workDir", "image", "install", "media", "vm", "viewer"}));
  EXPECT_EQ(base::marshalCompact(j["media"]), R"({"cdrom":{"sourceUrl":"","sourcePath":""}})");
  EXPECT_EQ(base::marshalCompact(j["viewer"]),
            R"({"enabled":true,"host":"0.0.0.0","port":6080,"websockifyBin":"websockify","noVNCWebPath":"/usr/share/novnc"})");
  EXPECT_EQ(j["vm"].begin().key(), "memory");
  // The sizes match the field counts of VMConfig, InstallConfig and ImageConfig, so no key is left
  // out.
  EXPECT_EQ(j["vm"].size(), 15u);
  EXPECT_EQ(j["install"].size(), 9u);
  EXPECT_EQ(j["image"].size(), 8u);

  Config zero;
  // Decoding the full form onto a zero Config must rebuild c exactly. This fails if toJSON or
  // fromJSON skips a field.
  ASSERT_FALSE(config::fromJSON(j, zero));
  EXPECT_EQ(zero, c);

  // Onto the zero value nothing is merged from elsewhere.
  Config onlyVM;
  ASSERT_FALSE(config::fromJSON(*base::parseJSON(R"({"vm":{"cpuCores":2}})"), onlyVM));
  // Absent keys keep the zero value, so the first check, storageDir, fails.
  EXPECT_EQ(onlyVM.Validate().text(), "storageDir is required");

  // A failed decode leaves the target as it was.
  Config keep = c;
  // storageDir comes before the bad cpuCores, yet keep stays unchanged. Decoding is all or
  // nothing.
  EXPECT_TRUE(config::fromJSON(*base::parseJSON(R"({"storageDir":"/x","vm":{"cpuCores":4.7}})"), keep));
  EXPECT_EQ(keep, c);
}

TEST_F(ConfigTest, FirstLockedKeyChange) {
  struct Case {
    std::function<void(Config&)> change;
    std::optional<std::string> want;
  };
  // The first case changes nothing. The second changes only keys that are not locked. Where two
  // locked keys change, the one earlier in field order is named, even if it was assigned later, as
  // ovmfCodePath is.
  const Case cases[] = {
      {[](Config&) {}, std::nullopt},
      {[](Config& c) { c.vm.cpuCores = 8; c.install.password = "x"; c.viewer.port = 1; }, std::nullopt},
      {[](Config& c) { c.storageDir = "/x"; c.viewer.noVNCWebPath = "/y"; }, "storageDir"},
      {[](Config& c) { c.workDir = "/x"; }, "workDir"},
      {[](Config& c) { c.vm.qemuBinary = "/bin/sh"; c.viewer.websockifyBin = "/bin/sh"; }, "vm.qemuBinary"},
      {[](Config& c) { c.vm.qemuImgBinary = "x"; }, "vm.qemuImgBinary"},
      {[](Config& c) { c.vm.swtpmBinary = "x"; c.vm.qmpSocketPath = "/q"; }, "vm.swtpmBinary"},
      {[](Config& c) { c.vm.qmpSocketPath = "/q"; }, "vm.qmpSocketPath"},
      {[](Config& c) { c.vm.ovmfVarsPath = "/v"; c.vm.ovmfCodePath = "/c"; }, "vm.ovmfCodePath"},
      {[](Config& c) { c.vm.ovmfVarsPath = "/v"; }, "vm.ovmfVarsPath"},
      {[](Config& c) { c.viewer.websockifyBin = "x"; }, "viewer.websockifyBin"},
      {[](Config& c) { c.viewer.noVNCWebPath = "/"; }, "viewer.noVNCWebPath"},
  };
  const Config current = config::Default(base);
  for (const auto& tc : cases) {
    // Each case changes a fresh copy, so current stays equal to the defaults.
    Config proposed = current;
    tc.change(proposed);
    EXPECT_EQ(config::FirstLockedKeyChange(current, proposed), tc.want);
  }
}

}  // namespace
