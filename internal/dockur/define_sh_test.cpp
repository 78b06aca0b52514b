// The checkout's own define.sh and templates, run through the shim as the
// server runs them.
#include <dirent.h>

#include <set>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/dockur/dockur.h"
#include "internal/imagecatalog/imagecatalog.h"
#include "tests/support/support.h"

namespace dockur {
namespace {

using namespace std::chrono_literals;

// The checkout's internal/dockur folder, which holds define.sh and the assets templates.
std::string standInDir() { return testsupport::sourceDir() + "/internal/dockur"; }

class DefineShTest : public ::testing::Test {
 protected:
  Shim shim_ = NewShim(standInDir() + "/define.sh");

  // On error this records a failure and returns "<error>", so the caller's comparison fails too
  // and the test keeps running.
  std::string ok(base::Result<std::string> r) {
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : "<error>";
  }
  // An error counts as false. A following EXPECT_FALSE would pass, but the EXPECT_TRUE here has
  // already failed the test.
  bool yes(base::Result<bool> r) {
    EXPECT_TRUE(r) << r.error().text();
    return r && *r;
  }
};

TEST_F(DefineShTest, SourcesUnderStrictModeWithoutReadingPlatformOrMirrors) {
  // With -u and both variables unset, reading either while sourcing fails;
  // the shell's options must come out as they went in.
  auto r = testsupport::runWithTimeout(
      "bash",
      {"-c", R"(set -euo pipefail; unset PLATFORM MIRRORS; before="$-"; source "$1"; [ "$before" = "$-" ];
for f in parseVersion parseLanguage getLanguage printEdition isMido isESD validVersion getMido getLink getHash getSize; do
  declare -F "$f" >/dev/null
done; printf ok)",
       "test", standInDir() + "/define.sh"},
      10s);
  EXPECT_TRUE(r.status.success()) << r.status.text() << ": " << r.output;
  EXPECT_EQ(r.output, "ok");
}

TEST_F(DefineShTest, NormalizeVersion) {
  const std::pair<const char*, const char*> cases[] = {
      {"11", "win11x64"},
      {"10", "win10x64"},
      {"win11", "win11x64"},
      {"win10", "win10x64"},
      {"WIN11", "win11x64"},
      {"11l", "win11x64-ltsc"},
      {"10e", "win10x64-enterprise"},
      {"7", "7"},
      {"custom-build", "custom-build"},
      {" a \"quoted\" 'value' ", "a \"quoted\" 'value'"},  // unchanged; the shim trims its output
  };
  // The last case is passed through unchanged apart from the trimming of its outer spaces.
  for (auto [in, want] : cases) EXPECT_EQ(ok(shim_.NormalizeVersion(in)), want) << in;
  // Every profile version must already be in normal form, so normalizing it returns the same text.
  for (const auto& p : imagecatalog::Profiles()) EXPECT_EQ(ok(shim_.NormalizeVersion(p.Version)), p.Version);
}

TEST_F(DefineShTest, ParseLanguageAndCulture) {
  const std::pair<const char*, const char*> cases[] = {
      {"en", "en"}, {"English", "en"}, {"en-US", "en"}, {"zh", "zh"}, {"zh-CN", "zh"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(ok(shim_.ParseLanguage(in)), want) << in;
  auto bad = shim_.ParseLanguage("fr");
  ASSERT_FALSE(bad);
  // The message must quote the rejected input.
  EXPECT_NE(bad.error().text().find("\"fr\""), std::string::npos) << bad.error().text();

  EXPECT_EQ(ok(shim_.Culture("en")), "en-US");
  EXPECT_EQ(ok(shim_.Culture("zh")), "zh-CN");
  // Culture answers with an empty string rather than an error for an unsupported language.
  EXPECT_EQ(ok(shim_.Culture("fr")), "");  // taken as en-US by its caller
  EXPECT_EQ(ok(shim_.LanguageName("en")), "English");
  EXPECT_EQ(ok(shim_.LanguageName("zh")), "Chinese Simplified");
}

TEST_F(DefineShTest, TheOtherFunctionsAnswerWithoutTheNetwork) {
  EXPECT_EQ(ok(shim_.PrintEdition("win11x64")), "Windows 11 Pro");
  EXPECT_EQ(ok(shim_.PrintEdition("win10x64-ltsc")), "Windows 10 Enterprise LTSC");
  EXPECT_TRUE(yes(shim_.IsMido("win11x64", "en")));
  EXPECT_FALSE(yes(shim_.IsMido("win11x64-ltsc", "en")));
  EXPECT_TRUE(yes(shim_.IsESD("win10x64", "zh")));
  EXPECT_FALSE(yes(shim_.IsESD("win10x64-iot", "zh")));
  EXPECT_TRUE(yes(shim_.ValidVersion("win11x64", "en")));
  EXPECT_FALSE(yes(shim_.ValidVersion("win11x64", "fr")));
  EXPECT_FALSE(yes(shim_.ValidVersion("win95", "en")));

  // Through the shim these return empty output without any download.
  EXPECT_EQ(ok(shim_.GetMido("win11x64", "en", "")), "");
  EXPECT_EQ(ok(shim_.GetLink(0, "win11x64", "en")), "");
  EXPECT_EQ(ok(shim_.GetHash(1, "win11x64", "en")), "");
  EXPECT_EQ(ok(shim_.GetSize(2, "win11x64", "en")), "");
  // Called directly they fail and print nothing.
  for (const char* f : {"getMido", "getLink", "getHash", "getSize"}) {
    // fmt::format puts each function name into the script. "no" means the call exited non-zero,
    // and an exact match means it printed nothing else.
    auto out = shim_.run(fmt::format(R"(if {} "$3" win11x64 en; then printf yes; else printf no; fi)", f), {"0"});
    EXPECT_EQ(ok(out), "no") << f;
  }
}

// The texts the answer-file patching looks for in a client template.
const char* const kAnchors[] = {
    ">Windows for Docker<",
    "<VerticalResolution>1080</VerticalResolution>",
    "<HorizontalResolution>1920</HorizontalResolution>",
    "<UILanguage>en-US</UILanguage>",
    "<UserLocale>en-US</UserLocale>",
    "<SystemLocale>en-US</SystemLocale>",
    "<InputLocale>en-US</InputLocale>",
    "<InputLocale>0409:00000409</InputLocale>",
    "-name \"Docker\"",
    "<Name>Docker</Name>",
    "where name=\"Docker\"",
    "<FullName>Docker</FullName>",
    "<Username>Docker</Username>",
    "<Value>password</Value>",
    "<PlainText>true</PlainText>",
    "</UserData>",
};

// Lists the .xml names in assets, in readdir's unspecified order. It returns an empty list when
// the folder cannot be opened, which the template test's ASSERT catches.
std::vector<std::string> templateNames() {
  std::vector<std::string> names;
  DIR* d = ::opendir((standInDir() + "/assets").c_str());
  if (!d) return names;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (base::endsWith(n, ".xml")) names.push_back(n);
  }
  ::closedir(d);
  return names;
}

TEST(DockurTemplatesTest, EveryVersionOfTheProfilesAndTheCatalogHasATemplate) {
  // The set removes versions that the profiles and the catalog share, so each file is checked
  // once.
  std::set<std::string> versions;
  for (const auto& p : imagecatalog::Profiles()) versions.insert(p.Version);
  auto catalog = imagecatalog::LoadEmbedded();
  ASSERT_TRUE(catalog) << catalog.error().text();
  for (const auto& img : catalog->Images()) versions.insert(img.Version);
  for (const auto& v : versions) {
    EXPECT_TRUE(base::isRegularFile(standInDir() + "/assets/" + v + ".xml")) << v;
  }
}

TEST(DockurTemplatesTest, ClientTemplatesCarryEveryAnchor) {
  auto names = templateNames();
  ASSERT_FALSE(names.empty());
  // (?s) lets . match newlines, so the product key block and its trailing whitespace match across
  // lines. The two Value patterns accept an empty self-closing element with any whitespace in
  // between.
  RE2 password(R"((?s)<Password>\s*<Value\s*/>)");
  RE2 adminPassword(R"((?s)<AdministratorPassword>\s*<Value\s*/>)");
  RE2 productKey(R"((?s)<ProductKey>.*?</ProductKey>\s*)");
  RE2 shared(R"(<CommandLine>[^<]*mklink /d "%USERPROFILE%\\Desktop\\Shared" "\\\\host\.lan\\Data"</CommandLine>)");
  for (const auto& name : names) {
    auto text = base::readFile(standInDir() + "/assets/" + name);
    ASSERT_TRUE(text) << text.error().text();
    for (const char* anchor : kAnchors) EXPECT_NE(text->find(anchor), std::string::npos) << name << ": " << anchor;
    // Client images have no server edition to name.
    EXPECT_EQ(text->find("SERVERSTANDARD</Value>"), std::string::npos) << name;
    EXPECT_TRUE(RE2::PartialMatch(*text, password)) << name;
    EXPECT_TRUE(RE2::PartialMatch(*text, adminPassword)) << name;
    EXPECT_TRUE(RE2::PartialMatch(*text, productKey)) << name;
    int links = 0;
    re2::StringPiece rest(*text);
    while (RE2::FindAndConsume(&rest, shared)) ++links;
    EXPECT_EQ(links, 1) << name;
  }
}

}  // namespace
}  // namespace dockur
