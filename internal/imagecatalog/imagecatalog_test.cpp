/*
 * Tests for the image catalog, built from small YAML documents assembled from field maps.
 * microsoftEntry and torrentEntry give one valid entry of each source, entry turns overrides on
 * top of such a map into a YAML list item, and document wraps items with a schemaVersion line.
 * parseOne, parseError and onlyImage run Parse on a single entry and return the catalog, the error
 * text or the single parsed Image. The tests cover the order of validation messages,
 * normalisation, filename derivation, document-level errors, Lookup and AvailableImages ordering,
 * the embedded catalog and the profile table.
 */
#include "internal/imagecatalog/imagecatalog.h"

#include <map>

#include <gtest/gtest.h>

#include "internal/base/text.h"

namespace imagecatalog {
namespace {

// Forty hex characters, the length validate requires for a btih info hash.
const std::string kHash40 = "3a8a09a5aae8aca84d3990ce62a2c664e2ef5892";
// Equal to the digest in the embedded catalog's English entry, which BuiltInCatalog checks.
const std::string kSHA = "d141f6030fed50f75e2b03e1eb2e53646c4b21e5386047cb860af5223f102a32";

using Fields = std::map<std::string, std::string>;

// One entry as YAML; values are written as given (quote them in the case
// when YAML would read them otherwise). "-" removes a key.
std::string entry(const Fields& over, const Fields& base) {
  // Overrides replace base values key by key. Fields is a std::map, so keys are written in
  // alphabetical order, not in the order the catalog lists them.
  Fields f = base;
  for (auto& [k, v] : over) f[k] = v;
  std::string out = "  -";
  bool first = true;
  for (auto& [k, v] : f) {
    if (v == "-") continue;
    // The first key shares the "- " line, and later keys are indented four spaces to line up under
    // it, so all keys land in one mapping.
    out += (first ? " " : "    ") + k + ": " + v + "\n";
    first = false;
  }
  return out;
}

// filename is empty so that the name is derived from the URL path, giving "win11.iso".
Fields microsoftEntry() {
  return {{"id", "ms-1"},          {"source", "microsoft"}, {"label", "\"Windows 11 Pro x64 - English\""},
          {"version", "win11x64"}, {"language", "en"},      {"edition", "PRO"},
          {"release", "25H2"},     {"architecture", "x64"}, {"url", "\"https://example.test/dl/win11.iso\""},
          {"filename", "\"\""},    {"size", "7736125440"},  {"sha256", "\"" + kSHA + "\""}};
}

// Copies every other field from microsoftEntry, including size and sha256, which torrent entries
// require. dn supplies the filename.
Fields torrentEntry() {
  Fields f = microsoftEntry();
  f["id"] = "tor-1";
  f["source"] = "torrent";
  f["url"] = "\"magnet:?xt=urn:btih:" + kHash40 + "&dn=win11.iso&xl=7736125440\"";
  return f;
}

std::string document(const std::vector<std::string>& entries, const std::string& schema = "1") {
  std::string out = "schemaVersion: " + schema + "\nimages:\n";
  for (auto& e : entries) out += e;
  return out;
}

base::Result<Catalog> parseOne(const Fields& over, const Fields& base = microsoftEntry()) {
  return Parse(document({entry(over, base)}));
}

std::string parseError(const Fields& over, const Fields& base = microsoftEntry()) {
  auto got = parseOne(over, base);
  // An empty string means the parse succeeded.
  return got ? "" : got.error().text();
}

Image onlyImage(const Fields& over, const Fields& base = microsoftEntry()) {
  auto got = parseOne(over, base);
  // On failure the EXPECT reports the error and an empty Image is returned, so later field checks
  // fail without a crash.
  EXPECT_TRUE(got.has_value()) << got.error().text();
  if (!got || got->Images().size() != 1) return {};
  return got->Images()[0];
}

// Most cases break two fields at once. Only the one that validate checks first may be reported,
// which pins down the order of the checks.
TEST(ParseTest, ValidationMessagesInOrder) {
  const Fields ms = microsoftEntry(), tor = torrentEntry();
  struct Case {
    Fields over;
    Fields base;
    std::string want;  // after "image catalog entry 1: "; "" for valid
  } cases[] = {
      {{}, ms, ""},
      {{}, tor, ""},
      {{{"id", "\"  \""}}, ms, "id and label are required"},
      {{{"label", "-"}, {"source", "ftp"}}, ms, "id and label are required"},
      {{{"source", "ftp"}, {"version", "win12"}}, ms, R"(unsupported source "ftp")"},
      {{{"version", "win7x86"}, {"language", "de"}}, ms, R"(unsupported version "win7x86")"},
      {{{"language", "de"}, {"edition", "home"}}, ms, R"(unsupported language "de")"},
      {{{"edition", "home"}, {"architecture", "arm64"}}, ms, R"(unsupported edition "HOME")"},
      {{{"architecture", "ARM64"}, {"url", "\"http://x\""}}, ms, R"(unsupported architecture "arm64")"},
      {{{"url", "\"http://example.test/a.iso\""}}, ms, "microsoft source requires an HTTPS URL"},
      {{{"url", "\"https://example.test/%zz.iso\""}},
       ms,
       R"(invalid URL: parse "https://example.test/%zz.iso": invalid URL escape "%zz")"},
      {{{"url", "\"https://exa mple.test/a.iso\""}},
       ms,
       R"(invalid URL: parse "https://exa mple.test/a.iso": invalid character " " in host name)"},
      {{{"url", "\"magnet:?xt=urn:btih:" + kHash40 + "#%zz\""}},
       tor,
       "invalid magnet URI: parse \"magnet:?xt=urn:btih:" + kHash40 + "#%zz\": invalid URL escape \"%zz\""},
      {{{"url", "\"https://example.test/a.iso\""}}, tor, "torrent source requires a magnet URI"},
      {{{"url", "\"magnet:?xt=urn:btih:CIKGWDF4R4XGP4SEF6ACDJJ6YTAMYXUH&dn=a.iso\""}},
       tor,
       "torrent source requires a btih info hash"},
      {{{"url", "\"magnet:?dn=a.iso\""}}, tor, "torrent source requires a btih info hash"},
      {{{"url", "\"magnet:?xt=urn:btih:" + kHash40 + "0&dn=a.iso\""}}, tor, "torrent source requires a btih info hash"},
      {{{"size", "0"}, {"sha256", "\"\""}}, tor, "torrent source requires a positive size"},
      {{{"size", "-1"}}, tor, "torrent source requires a positive size"},
      {{{"sha256", "\"\""}}, tor, "torrent source requires a sha256 checksum"},
      {{{"url", "\"https://example.test/\""}, {"size", "-1"}}, ms, "filename is required when URL is configured"},
      {{{"url", "\"magnet:?xt=urn:btih:" + kHash40 + "\""}}, tor, "filename is required when URL is configured"},
      {{{"filename", "\"../win11.iso\""}}, ms, R"(filename "../win11.iso" must be a base name)"},
      {{{"filename", "\"iso/win11.iso\""}}, ms, R"(filename "iso/win11.iso" must be a base name)"},
      {{{"filename", "'a\\b.iso'"}}, ms, R"(filename "a\\b.iso" must be a base name)"},
      {{{"filename", "\".\""}}, ms, R"(filename "." must be a base name)"},
      {{{"filename", "\"..\""}}, ms, R"(filename ".." must be a base name)"},
      {{{"filename", "\"a\\0.iso\""}}, ms, R"(filename "a\x00.iso" must be a base name)"},
      {{{"url", "\"https://example.test/dl/a%2Fb.iso\""}}, ms, R"(filename "a/b.iso" must be a base name)"},
      {{{"url", "\"https://example.test/dl/%2E%2E\""}}, ms, R"(filename ".." must be a base name)"},
      {{{"url", "\"magnet:?xt=urn:btih:" + kHash40 + "&dn=..%2Fx.iso\""}},
       tor,
       R"(filename "../x.iso" must be a base name)"},
      {{{"size", "-1"}, {"sha256", "\"xyz\""}}, ms, "size cannot be negative"},
      {{{"sha256", "\"abc\""}}, ms, "sha256 must contain 64 hexadecimal characters"},
      {{{"sha256", "\"" + kSHA.substr(0, 63) + "g\""}}, ms, "sha256 must contain 64 hexadecimal characters"},
      {{{"sha256", "\"\""}, {"size", "0"}}, ms, ""},
  };
  for (const auto& c : cases) {
    std::string want = c.want.empty() ? "" : "image catalog entry 1: " + c.want;
    EXPECT_EQ(parseError(c.over, c.base), want) << entry(c.over, c.base);
  }
}

TEST(ParseTest, HiddenEntriesSkipTheLinkChecks) {
  // An empty url skips every link check, so a path-like filename, a bad digest and a negative size
  // all pass.
  Image img = onlyImage({{"url", "\"\""}, {"filename", "\"../etc/passwd\""}, {"sha256", "\"nothex\""},
                         {"size", "-5"}, {"source", "torrent"}});
  EXPECT_EQ(img.Filename, "../etc/passwd");
  // Removing the url key altogether has the same effect as an empty one, and Lookup then refuses
  // the entry.
  auto cat = parseOne({{"url", "-"}, {"filename", "\"a/b\""}});
  ASSERT_TRUE(cat.has_value());
  auto got = cat->Lookup("ms-1");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), R"(image catalog entry "ms-1" has no download URL configured)");
}

TEST(ParseTest, Normalisation) {
  // Every field carries odd case or padding, to show which fields are lower-cased, which
  // upper-cased and which are only trimmed.
  Image img = onlyImage({{"id", "\"  Tor-A  \""},
                         {"source", "\" Torrent \""},
                         {"label", "\"  Mixed Case Label \""},
                         {"version", "WIN11X64"},
                         {"language", "ZH"},
                         {"edition", "pro"},
                         {"release", "\" 25H2 \""},
                         {"architecture", "X64"},
                         {"filename", "\" Win11.ISO \""},
                         {"sha256", "\"" + base::toLower(kSHA) + "\""}},
                        torrentEntry());
  EXPECT_EQ(img.ID, "Tor-A");
  EXPECT_EQ(img.Source, "torrent");
  EXPECT_EQ(img.Label, "Mixed Case Label");
  EXPECT_EQ(img.Version, "win11x64");
  EXPECT_EQ(img.Language, "zh");
  EXPECT_EQ(img.Edition, "PRO");
  EXPECT_EQ(img.Release, "25H2");
  EXPECT_EQ(img.Architecture, "x64");
  EXPECT_EQ(img.Filename, "Win11.ISO");
  EXPECT_EQ(img.Size, 7736125440);

  std::string upper = kSHA;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // An upper-case digest is stored lower-cased.
  EXPECT_EQ(onlyImage({{"sha256", "\"" + upper + "\""}}).SHA256, kSHA);
  // Hex info hashes are compared without case.
  std::string upperHash = kHash40;
  for (char& c : upperHash) c = static_cast<char>(std::toupper(c));
  // The "xt" value is lower-cased before the hex check, so an upper-case info hash is accepted.
  EXPECT_EQ(parseError({{"url", "\"MAGNET:?xt=URN:BTIH:" + upperHash + "&dn=a.iso\""}}, torrentEntry()), "");
  // An upper-case https scheme is accepted as well.
  EXPECT_EQ(parseError({{"url", "\"HTTPS://EXAMPLE.TEST/a.iso\""}}), "");
}

// A derived filename is decoded and stripped of query and fragment. A given filename always wins
// over one derived from the URL.
TEST(ParseTest, FilenameDerivation) {
  struct Case {
    Fields over;
    Fields base;
    std::string want;
  } cases[] = {
      {{}, torrentEntry(), "win11.iso"},
      {{}, microsoftEntry(), "win11.iso"},
      {{{"url", "\"https://example.test/dl/Win%2011%20Pro.iso?sig=a%2Fb#frag\""}}, microsoftEntry(), "Win 11 Pro.iso"},
      {{{"url", "\"https://example.test/dl/a+b.iso\""}}, microsoftEntry(), "a+b.iso"},
      {{{"url", "\"https://example.test/dl/win11.iso\""}, {"filename", "given.iso"}}, microsoftEntry(), "given.iso"},
      {{{"url", "\"magnet:?xt=urn:btih:" + kHash40 + "&dn=%20my+file.iso%20&dn=second.iso\""}},
       torrentEntry(),
       "my file.iso"},
      {{{"url", "\"magnet:?dn=bad%zz&xt=urn:btih:" + kHash40 + "&dn=good.iso\""}}, torrentEntry(), "good.iso"},
      {{{"url", "\"magnet:?xt=urn:btih:" + kHash40 + "&dn=a;b.iso&dn=c.iso\""}}, torrentEntry(), "c.iso"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(onlyImage(c.over, c.base).Filename, c.want) << entry(c.over, c.base);
  }
}

// Each case needs only a matching error prefix. The cases cover schema problems, YAML that fails
// to parse, wrong node kinds and integers that readInt refuses.
TEST(ParseTest, DocumentErrors) {
  std::string good = entry({}, microsoftEntry());
  struct Case {
    std::string doc;
    std::string wantPrefix;
  } cases[] = {
      {document({good}, "2"), "unsupported image catalog schema version 2"},
      {"images: []\n", "unsupported image catalog schema version 0"},
      {"", "unsupported image catalog schema version 0"},
      {"schemaVersion: [1\n", "parse image catalog: "},
      {"schemaVersion: 1\nimages: " + std::string(40000, '[') + std::string(40000, ']') + "\n",
       "parse image catalog: line 2, column 264: nesting deeper than 256 levels"},
      {"- a\n- b\n", "parse image catalog: "},
      {"schemaVersion: \"1\"\n", "parse image catalog: "},
      {"schemaVersion: 1\nimages: {}\n", "parse image catalog: "},
      {"schemaVersion: 1\nimages:\n  - just text\n", "parse image catalog: "},
      {document({entry({{"size", "4.7"}}, microsoftEntry())}), "parse image catalog: "},
      {document({entry({{"size", "\"123\""}}, microsoftEntry())}), "parse image catalog: "},
      {document({entry({{"size", "99999999999999999999"}}, microsoftEntry())}), "parse image catalog: "},
      {document({entry({{"label", "[a, b]"}}, microsoftEntry())}), "parse image catalog: "},
      {document({good, entry({{"version", "win8"}}, microsoftEntry())}),
       R"(image catalog entry 2: unsupported version "win8")"},
      {document({entry({{"id", "\" dup \""}}, microsoftEntry()), entry({{"id", "dup"}}, microsoftEntry())}),
       R"(duplicate image catalog id "dup")"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.doc);
    ASSERT_FALSE(got.has_value()) << c.doc;
    EXPECT_TRUE(got.error().text().starts_with(c.wantPrefix)) << got.error().text() << "\n" << c.doc;
  }
  // The duplicate check keeps case, so "Dup" and "dup" are two entries.
  auto cased = Parse(document({entry({{"id", "Dup"}}, microsoftEntry()), entry({{"id", "dup"}}, microsoftEntry())}));
  ASSERT_TRUE(cased.has_value()) << cased.error().text();
  EXPECT_EQ(cased->Images().size(), 2u);
  // Extra keys are ignored; YAML integer forms are read.
  auto extra = Parse("schemaVersion: 0x1\nowner: someone\nimages:\n" +
                     entry({{"size", "7_736_125_440"}, {"notes", "x"}}, microsoftEntry()));
  ASSERT_TRUE(extra.has_value()) << extra.error().text();
  EXPECT_EQ(extra->Images()[0].Size, 7736125440);
}

TEST(CatalogTest, Lookup) {
  auto cat = Parse(document({entry({}, microsoftEntry()), entry({{"id", "hidden"}, {"url", "\"\""}}, microsoftEntry())}));
  ASSERT_TRUE(cat.has_value());
  // The lookup id is trimmed before matching.
  auto found = cat->Lookup("  ms-1 ");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->URL, "https://example.test/dl/win11.iso");
  EXPECT_EQ(cat->Lookup("MS-1").error().text(), R"(image catalog entry "MS-1" not found)");
  EXPECT_EQ(cat->Lookup(" hidden").error().text(), R"(image catalog entry "hidden" has no download URL configured)");
  // A default Catalog is not initialised, so Lookup fails and AvailableImages returns nothing.
  EXPECT_EQ(Catalog().Lookup("ms-1").error().text(), "image catalog is not initialized");
  EXPECT_TRUE(Catalog().AvailableImages({"torrent", "microsoft"}).empty());
}

std::vector<std::string> ids(const std::vector<Image>& images) {
  std::vector<std::string> out;
  for (auto& i : images) out.push_back(i.ID);
  return out;
}

TEST(CatalogTest, AvailableImagesOrder) {
  // Four visible entries in an order the sort must change, plus hidden ones.
  auto mk = [](std::string id, std::string source, std::string version, std::string label, bool visible) {
    Fields f = source == "torrent" ? torrentEntry() : microsoftEntry();
    f["id"] = id;
    f["version"] = version;
    f["label"] = "\"" + label + "\"";
    if (!visible) f["url"] = "\"\"";
    return entry(f, {});
  };
  auto cat = Parse(document({
      mk("ms-11-zh", "microsoft", "win11x64", "Windows 11 Pro 25H2 x64 - Simplified Chinese", true),
      mk("tor-10-en", "torrent", "win10x64", "Windows 10 Pro x64 - English", false),
      mk("ms-11-en", "microsoft", "win11x64", "Windows 11 Pro 25H2 x64 - English", true),
      mk("tor-11-zh", "torrent", "win11x64", "Windows 11 Pro 25H2 x64 - Simplified Chinese", true),
      mk("ms-10-en", "microsoft", "win10x64", "Windows 10 Pro x64 - English", false),
      mk("tor-10-zh", "torrent", "win10x64", "Windows 10 Pro 22H2 x64 - Simplified Chinese", true),
  }));
  ASSERT_TRUE(cat.has_value()) << cat.error().text();
  // Torrent sorts before "microsoft", and within a source win10x64 sorts before win11x64. The two
  // win11x64 "microsoft" entries then order by label, English before Simplified Chinese.
  EXPECT_EQ(ids(cat->AvailableImages({"torrent", "microsoft"})),
            (std::vector<std::string>{"tor-10-zh", "tor-11-zh", "ms-11-en", "ms-11-zh"}));
  EXPECT_EQ(ids(cat->AvailableImages({"microsoft"})), (std::vector<std::string>{"ms-11-en", "ms-11-zh"}));
  // "local" is not a catalog source, so it adds nothing.
  EXPECT_EQ(ids(cat->AvailableImages({"torrent", "local"})), (std::vector<std::string>{"tor-10-zh", "tor-11-zh"}));
  EXPECT_TRUE(cat->AvailableImages({}).empty());

  // Equal labels keep document order.
  auto same = Parse(document({mk("b", "microsoft", "win11x64", "Same", true), mk("a", "microsoft", "win11x64", "Same", true)}));
  ASSERT_TRUE(same.has_value());
  // stable_sort keeps "b" ahead of "a" when every key is equal.
  EXPECT_EQ(ids(same->AvailableImages({"microsoft"})), (std::vector<std::string>{"b", "a"}));
}

TEST(EmbeddedTest, BuiltInCatalog) {
  auto cat = LoadEmbedded();
  ASSERT_TRUE(cat.has_value()) << cat.error().text();
  EXPECT_EQ(ids(cat->Images()),
            (std::vector<std::string>{"torrent-win10-pro-x64-zh-cn", "torrent-win10-pro-x64-en-us",
                                      "microsoft-win10-pro-x64-zh-cn", "microsoft-win10-pro-x64-en-us",
                                      "torrent-win11-pro-x64-zh-cn", "torrent-win11-pro-x64-en-us",
                                      "microsoft-win11-pro-x64-zh-cn", "microsoft-win11-pro-x64-en-us"}));
  // Every embedded entry passes validate, so all of them are PRO and x64.
  for (const auto& img : cat->Images()) {
    EXPECT_EQ(img.Edition, "PRO") << img.ID;
    EXPECT_EQ(img.Architecture, "x64") << img.ID;
  }
  auto available = cat->AvailableImages({"torrent", "microsoft"});
  // Only the two win11x64 "microsoft" entries carry a URL; every torrent entry is still hidden.
  EXPECT_EQ(ids(available),
            (std::vector<std::string>{"microsoft-win11-pro-x64-en-us", "microsoft-win11-pro-x64-zh-cn"}));
  EXPECT_EQ(ids(cat->AvailableImages({"microsoft"})), ids(available));
  EXPECT_TRUE(cat->AvailableImages({"torrent"}).empty());

  auto en = cat->Lookup("microsoft-win11-pro-x64-en-us");
  ASSERT_TRUE(en.has_value());
  EXPECT_EQ(en->Filename, "26200.6584.250915-1905.25h2_ge_release_svc_refresh_CLIENT_CONSUMER_x64FRE_en-us.iso");
  EXPECT_EQ(en->Size, 7736125440);
  EXPECT_EQ(en->SHA256, kSHA);
  auto zh = cat->Lookup("microsoft-win11-pro-x64-zh-cn");
  ASSERT_TRUE(zh.has_value());
  EXPECT_EQ(zh->Size, 7774558208);
  // An empty digest is allowed for a "microsoft" entry.
  EXPECT_EQ(zh->SHA256, "");
  auto tor = cat->Lookup("torrent-win11-pro-x64-zh-cn");
  ASSERT_FALSE(tor.has_value());
  EXPECT_EQ(tor.error().text(), R"(image catalog entry "torrent-win11-pro-x64-zh-cn" has no download URL configured)");
}

TEST(ProfileTest, LookupAndCopy) {
  auto all = Profiles();
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all.front().ID, "win11-pro-x64");
  EXPECT_EQ(all.back().ID, "win10-iot-enterprise-ltsc-x64");
  // Index 3 is the fourth table row. The profile versions include variants beyond the catalog's
  // two versions.
  EXPECT_EQ(all[3].Version, "win11x64-ltsc");
  EXPECT_EQ(all[7].Edition, "ENTERPRISE_EVAL");

  // Leading spaces and a trailing tab are trimmed, but the case of the id must match.
  auto p = LookupProfile("  win11-pro-x64\t");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Label, "Windows 11 Pro");
  EXPECT_EQ(p->Version, "win11x64");
  EXPECT_EQ(p->Edition, "PRO");
  EXPECT_EQ(p->Architecture, "x64");
  EXPECT_EQ(LookupProfile("WIN11-PRO-X64").error().text(), R"(installation profile "WIN11-PRO-X64" not found)");
  EXPECT_EQ(LookupProfile("win10-iot-enterprise-ltsc-x64")->Label, "Windows 10 IoT Enterprise LTSC");

  // Profiles returns a copy, so editing it leaves the table unchanged for the next call.
  all[0].ID = "changed";
  EXPECT_EQ(Profiles()[0].ID, "win11-pro-x64");
}

}  // namespace
}  // namespace imagecatalog
