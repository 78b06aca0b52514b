/*
 * Turns a YAML catalog document into a Catalog of install images and answers lookups over it, and
 * also holds a fixed table of installation profiles. Parse drives the pipeline: readDocument reads
 * schemaVersion and passes each images entry through readImage, readText and readInt. Each entry
 * is then normalised, given a derived filename when it has a URL but no name, validated and
 * indexed by id, and the first failure stops the parse. A Catalog keeps its entries in document
 * order with an id-to-position map, and only Parse marks one initialised. Lookup and
 * AvailableImages only read that state, and both treat an entry without a URL as hidden.
 */
#include "internal/imagecatalog/imagecatalog.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/base/yaml.h"

namespace imagecatalog {
namespace {

// Links and digests are trust data: only values confirmed by public sources
// about the files themselves. The torrent entries stay hidden until a digest
// for their files is known, since validation requires one.
constexpr std::string_view embeddedCatalogYAML = R"YAML(schemaVersion: 1
# Each image needs a download URL before the wizard offers it.
# A torrent entry may take its filename from the magnet link's dn parameter; size and sha256 stay explicit trust data.
# Entries whose url is empty stay hidden from the wizard.
images:
  - id: torrent-win10-pro-x64-zh-cn
    source: torrent
    label: "Windows 10 Pro 22H2 (Updated October 2025) x64 - Simplified Chinese"
    version: win10x64
    language: zh
    edition: PRO
    release: "22H2 Updated October 2025"
    architecture: x64
    url: ""
    filename: "zh-cn_windows_10_consumer_editions_version_22h2_updated_oct_2025_x64_dvd_38efd00d.iso"
    size: 7168839680
    sha256: ""
  - id: torrent-win10-pro-x64-en-us
    source: torrent
    label: "Windows 10 Pro x64 - English"
    version: win10x64
    language: en
    edition: PRO
    release: ""
    architecture: x64
    url: ""
    filename: ""
    size: 0
    sha256: ""
  - id: microsoft-win10-pro-x64-zh-cn
    source: microsoft
    label: "Windows 10 Pro x64 - Simplified Chinese"
    version: win10x64
    language: zh
    edition: PRO
    release: ""
    architecture: x64
    url: ""
    filename: ""
    size: 0
    sha256: ""
  - id: microsoft-win10-pro-x64-en-us
    source: microsoft
    label: "Windows 10 Pro x64 - English"
    version: win10x64
    language: en
    edition: PRO
    release: ""
    architecture: x64
    url: ""
    filename: ""
    size: 0
    sha256: ""
  - id: torrent-win11-pro-x64-zh-cn
    source: torrent
    label: "Windows 11 Pro 25H2 (Updated June 2026) x64 - Simplified Chinese"
    version: win11x64
    language: zh
    edition: PRO
    release: "25H2 Updated June 2026"
    architecture: x64
    url: ""
    filename: "zh-cn_windows_11_consumer_editions_version_25h2_updated_june_2026_x64_dvd_2045a41c.iso"
    size: 8762877952
    sha256: ""
  - id: torrent-win11-pro-x64-en-us
    source: torrent
    label: "Windows 11 Pro x64 - English"
    version: win11x64
    language: en
    edition: PRO
    release: ""
    architecture: x64
    url: ""
    filename: ""
    size: 0
    sha256: ""
  - id: microsoft-win11-pro-x64-zh-cn
    source: microsoft
    label: "Windows 11 Pro 25H2 x64 - Simplified Chinese"
    version: win11x64
    language: zh
    edition: PRO
    release: "25H2"
    architecture: x64
    url: "https://software-static.download.prss.microsoft.com/dbazure/888969d5-f34g-4e03-ac9d-1f9786c66749/26200.6584.250915-1905.25h2_ge_release_svc_refresh_CLIENT_CONSUMER_x64FRE_zh-cn.iso"
    filename: "26200.6584.250915-1905.25h2_ge_release_svc_refresh_CLIENT_CONSUMER_x64FRE_zh-cn.iso"
    size: 7774558208
    sha256: ""
  - id: microsoft-win11-pro-x64-en-us
    source: microsoft
    label: "Windows 11 Pro 25H2 x64 - English"
    version: win11x64
    language: en
    edition: PRO
    release: "25H2"
    architecture: x64
    url: "https://software-static.download.prss.microsoft.com/dbazure/888969d5-f34g-4e03-ac9d-1f9786c66749/26200.6584.250915-1905.25h2_ge_release_svc_refresh_CLIENT_CONSUMER_x64FRE_en-us.iso"
    filename: "26200.6584.250915-1905.25h2_ge_release_svc_refresh_CLIENT_CONSUMER_x64FRE_en-us.iso"
    size: 7736125440
    sha256: "d141f6030fed50f75e2b03e1eb2e53646c4b21e5386047cb860af5223f102a32"
)YAML";

// Fields are ID, Label, Version, Edition and Architecture, in that order. These Version and
// Edition values are not checked by validate, so they may go beyond the catalog's two versions and
// single edition.
const std::vector<Profile> installationProfiles = {
    {"win11-pro-x64", "Windows 11 Pro", "win11x64", "PRO", "x64"},
    {"win11-enterprise-x64", "Windows 11 Enterprise", "win11x64-enterprise", "ENTERPRISE", "x64"},
    {"win11-enterprise-eval-x64", "Windows 11 Enterprise Evaluation", "win11x64-enterprise-eval", "ENTERPRISE_EVAL",
     "x64"},
    {"win11-enterprise-ltsc-x64", "Windows 11 Enterprise LTSC", "win11x64-ltsc", "ENTERPRISE_LTSC", "x64"},
    {"win11-iot-enterprise-ltsc-x64", "Windows 11 IoT Enterprise LTSC", "win11x64-iot", "IOT_ENTERPRISE_LTSC", "x64"},
    {"win10-pro-x64", "Windows 10 Pro", "win10x64", "PRO", "x64"},
    {"win10-enterprise-x64", "Windows 10 Enterprise", "win10x64-enterprise", "ENTERPRISE", "x64"},
    {"win10-enterprise-eval-x64", "Windows 10 Enterprise Evaluation", "win10x64-enterprise-eval", "ENTERPRISE_EVAL",
     "x64"},
    {"win10-enterprise-ltsc-x64", "Windows 10 Enterprise LTSC", "win10x64-ltsc", "ENTERPRISE_LTSC", "x64"},
    {"win10-iot-enterprise-ltsc-x64", "Windows 10 IoT Enterprise LTSC", "win10x64-iot", "IOT_ENTERPRISE_LTSC", "x64"},
};

// The cast to unsigned char keeps std::toupper defined for bytes above 127.
std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// True for an empty string, so callers check the length first. Upper-case digits fail here, which
// is why callers lower-case their input before calling it.
bool isLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// --- reading the document ---

std::string where(const YAML::Node& n) { return fmt::format("line {}", n.Mark().line + 1); }

// A missing or null key leaves out unchanged, so an absent field keeps its default empty value. A
// list or mapping is an error.
base::Error readText(const YAML::Node& map, const char* key, std::string& out) {
  YAML::Node n = map[key];
  if (!n || n.IsNull()) return {};
  if (!n.IsScalar()) return base::errorf("{}: {} must be a text", where(n), key);
  out = n.Scalar();
  return {};
}

// Integers as YAML writes them: decimal with an optional sign, or 0x/0o/0b,
// "_" allowed between digits. A quoted value or a fraction is refused rather
// than truncated.
base::Error readInt(const YAML::Node& map, const char* key, int64_t& out) {
  YAML::Node n = map[key];
  if (!n || n.IsNull()) return {};
  auto bad = [&] { return base::errorf("{}: {} {} is not an integer", where(n), key, base::quote(n.Scalar())); };
  // yaml-cpp tags plain scalars "?", so a quoted value such as "123" fails here even though its
  // text is numeric.
  if (!n.IsScalar() || n.Tag() != "?") {
    if (!n.IsScalar()) return base::errorf("{}: {} must be an integer", where(n), key);
    return bad();
  }
  // Underscores are dropped wherever they occur, so "7_736_125_440" reads as 7736125440.
  std::string s;
  for (char c : n.Scalar())
    if (c != '_') s += c;
  bool neg = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int radix = 10;
  // A prefix counts only when at least one character follows it. "0x" alone stays decimal and then
  // fails at 'x'.
  if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'o' || s[i + 1] == 'b')) {
    radix = s[i + 1] == 'x' ? 16 : s[i + 1] == 'o' ? 8 : 2;
    i += 2;
  }
  if (i >= s.size()) return bad();
  // The 128-bit accumulator cannot overflow, because the loop stops as soon as the value passes
  // 2^63.
  unsigned __int128 v = 0;
  for (; i < s.size(); ++i) {
    // Letters map to 10 to 15 and anything else maps to 99, so the d >= radix test refuses both
    // foreign characters and digits too large for the radix, such as '8' in octal or 'a' in
    // decimal.
    int d = std::isdigit(static_cast<unsigned char>(s[i])) ? s[i] - '0'
            : (s[i] >= 'a' && s[i] <= 'f') ? s[i] - 'a' + 10
            : (s[i] >= 'A' && s[i] <= 'F') ? s[i] - 'A' + 10
                                           : 99;
    if (d >= radix) return bad();
    v = v * radix + d;
    // The bound is 2^63, not INT64_MAX, so that the magnitude of INT64_MIN still fits.
    if (v > static_cast<unsigned __int128>(INT64_MAX) + 1) return bad();
  }
  // Without a minus sign, 9223372036854775808 (2^63) is refused here, while "-9223372036854775808"
  // passes.
  if (!neg && v > static_cast<unsigned __int128>(INT64_MAX)) return bad();
  // Negating in 128 bits before narrowing turns 2^63 into INT64_MIN without signed overflow in 64
  // bits.
  out = neg ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
  return {};
}

// Text keys are read in document key order, with size last, and the first bad field ends the read.
// Keys not listed here are ignored.
base::Error readImage(const YAML::Node& n, Image& img) {
  if (!n.IsMap()) return base::errorf("{}: an image entry must be a mapping", where(n));
  base::Error err;
  const std::pair<const char*, std::string*> texts[] = {
      {"id", &img.ID},           {"source", &img.Source},   {"label", &img.Label},
      {"version", &img.Version}, {"language", &img.Language}, {"edition", &img.Edition},
      {"release", &img.Release}, {"architecture", &img.Architecture}, {"url", &img.URL},
      {"filename", &img.Filename}, {"sha256", &img.SHA256},
  };
  for (auto& [key, field] : texts) {
    if ((err = readText(n, key, *field))) return err;
  }
  return readInt(n, "size", img.Size);
}

// The raw document before normalisation. schemaVersion stays 0 when the key is absent.
struct fileCatalog {
  int64_t schemaVersion = 0;
  std::vector<Image> images;
};

// An empty document or a null root returns success with schemaVersion 0, which Parse then rejects
// as an unsupported version. A missing or null images key gives zero entries.
base::Error readDocument(std::string_view text, fileCatalog& doc) {
  auto parsed = base::parseYAML(text);
  if (!parsed) return parsed.error();
  try {
    YAML::Node root = *parsed;
    if (!root || root.IsNull()) return {};
    if (!root.IsMap()) return base::errorf("{}: the catalog must be a mapping", where(root));
    if (base::Error e = readInt(root, "schemaVersion", doc.schemaVersion)) return e;
    YAML::Node images = root["images"];
    if (!images || images.IsNull()) return {};
    if (!images.IsSequence()) return base::errorf("{}: images must be a list", where(images));
    for (const auto& item : images) {
      Image img;
      if (base::Error e = readImage(item, img)) return e;
      doc.images.push_back(std::move(img));
    }
  } catch (const YAML::Exception& e) {
    return base::newError(e.what());
  }
  return {};
}

// --- entries ---

void normalize(Image& img) {
  // ID, Label, Release, URL and Filename are only trimmed, so their case is kept and ids "Dup" and
  // "dup" stay distinct. Enumerated fields are lower-cased, except Edition, which is upper-cased;
  // SHA256 is lower-cased so that hex comparisons do not depend on case.
  img.ID = base::trimSpace(img.ID);
  img.Source = base::toLower(base::trimSpace(img.Source));
  img.Label = base::trimSpace(img.Label);
  img.Version = base::toLower(base::trimSpace(img.Version));
  img.Language = base::toLower(base::trimSpace(img.Language));
  img.Edition = toUpper(base::trimSpace(img.Edition));
  img.Release = base::trimSpace(img.Release);
  img.Architecture = base::toLower(base::trimSpace(img.Architecture));
  img.URL = base::trimSpace(img.URL);
  img.Filename = base::trimSpace(img.Filename);
  img.SHA256 = base::toLower(base::trimSpace(img.SHA256));
}

// Runs only when a URL is set and no filename was given. An unparsable URL leaves the filename
// empty, and validate then reports the URL error.
void deriveFilename(Image& img) {
  if (img.URL.empty() || !img.Filename.empty()) return;
  auto u = base::parseURL(img.URL);
  if (!u) return;
  if (img.Source == "microsoft") {
    auto name = base::pathUnescape(base::baseName(u->rawPath));
    if (name && *name != "." && *name != "/") img.Filename = *name;
  } else if (img.Source == "torrent") {
    // The name is whatever base::queryGet returns for dn, trimmed. It is already decoded, so
    // "..%2Fx.iso" arrives as "../x.iso" and is refused later by the base-name check.
    img.Filename = base::trimSpace(base::queryGet(u->query(), "dn"));
  }
}

// The checks run in a fixed order and the first failure is the only one reported, so an entry with
// several faults always names the earliest one.
base::Error validate(const Image& img) {
  if (img.ID.empty() || img.Label.empty()) return base::newError("id and label are required");
  if (img.Source != "torrent" && img.Source != "microsoft") {
    return base::errorf("unsupported source {}", base::quote(img.Source));
  }
  if (img.Version != "win10x64" && img.Version != "win11x64") {
    return base::errorf("unsupported version {}", base::quote(img.Version));
  }
  if (img.Language != "en" && img.Language != "zh") {
    return base::errorf("unsupported language {}", base::quote(img.Language));
  }
  if (img.Edition != "PRO") return base::errorf("unsupported edition {}", base::quote(img.Edition));
  if (img.Architecture != "x64") return base::errorf("unsupported architecture {}", base::quote(img.Architecture));
  // Hidden entries skip every link, filename, size and digest check below.
  if (img.URL.empty()) return {};  // hidden until a link is configured

  if (img.Source == "microsoft") {
    auto u = base::parseURL(img.URL);
    if (!u) return base::wrap(u.error(), "invalid URL");
    if (u->scheme != "https") return base::newError("microsoft source requires an HTTPS URL");
  } else {
    auto u = base::parseURL(img.URL);
    if (!u) return base::wrap(u.error(), "invalid magnet URI");
    if (u->scheme != "magnet") return base::newError("torrent source requires a magnet URI");
    // The prefix is matched after lower-casing, so "URN:BTIH:" also counts. What remains must be
    // exactly 40 hex characters, so the 32-character base32 form is refused.
    std::string xt = base::toLower(base::queryGet(u->query(), "xt"));
    if (base::startsWith(xt, "urn:btih:")) xt = xt.substr(9);
    if (xt.size() != 40 || !isLowerHex(xt)) return base::newError("torrent source requires a btih info hash");
    // Torrent entries need a positive size and a sha256. Size is tested first, so an entry missing
    // both reports the size.
    if (img.Size <= 0) return base::newError("torrent source requires a positive size");
    if (img.SHA256.empty()) return base::newError("torrent source requires a sha256 checksum");
  }
  if (img.Filename.empty()) return base::newError("filename is required when URL is configured");
  // The name becomes a file in the shared ISO cache: one plain element only.
  if (!base::isPlainPathElement(img.Filename) || base::baseName(img.Filename) != img.Filename ||
      img.Filename.find('\\') != std::string::npos) {
    return base::errorf("filename {} must be a base name", base::quote(img.Filename));
  }
  // This is reached for the "microsoft" source, because torrent entries already required a
  // positive size. Zero is allowed here.
  if (img.Size < 0) return base::newError("size cannot be negative");
  // An empty digest is allowed except for torrents.
  if (!img.SHA256.empty() && (img.SHA256.size() != 64 || !isLowerHex(img.SHA256))) {
    return base::newError("sha256 must contain 64 hexadecimal characters");
  }
  return {};
}

// Unknown values rank 2. validate admits only the listed values, so parsed catalogs use ranks 0
// and 1.
int sourceRank(const std::string& s) { return s == "torrent" ? 0 : s == "microsoft" ? 1 : 2; }
int versionRank(const std::string& v) { return v == "win10x64" ? 0 : v == "win11x64" ? 1 : 2; }

}  // namespace

// Entries are numbered from 1 in error messages, so a fault in the second list item reads "image
// catalog entry 2: ...".
base::Result<Catalog> Parse(std::string_view document) {
  fileCatalog doc;
  if (base::Error e = readDocument(document, doc)) return base::fail(base::wrap(e, "parse image catalog"));
  if (doc.schemaVersion != 1) {
    return base::fail(base::errorf("unsupported image catalog schema version {}", doc.schemaVersion));
  }
  Catalog cat;
  // Set before the loop, so a valid document with no images still yields an initialised, empty
  // catalog.
  cat.initialized_ = true;
  for (size_t i = 0; i < doc.images.size(); ++i) {
    Image img = std::move(doc.images[i]);
    normalize(img);
    deriveFilename(img);
    if (base::Error e = validate(img)) return base::fail(base::wrap(e, fmt::format("image catalog entry {}", i + 1)));
    // Ids are compared after trimming, so " dup " and "dup" collide, while case still counts.
    if (cat.index_.contains(img.ID)) return base::fail(base::errorf("duplicate image catalog id {}", base::quote(img.ID)));
    // Records the index before the push, so it equals the entry's future position in images_.
    cat.index_.emplace(img.ID, cat.images_.size());
    cat.images_.push_back(std::move(img));
  }
  return cat;
}

base::Result<Catalog> LoadEmbedded() { return Parse(embeddedCatalogYAML); }

// Fails on a default-constructed Catalog. Otherwise the id is trimmed and matched with case.
base::Result<Image> Catalog::Lookup(std::string_view id) const {
  if (!initialized_) return base::fail(base::newError("image catalog is not initialized"));
  std::string key = base::trimSpace(id);
  auto it = index_.find(key);
  if (it == index_.end()) return base::fail(base::errorf("image catalog entry {} not found", base::quote(key)));
  const Image& img = images_[it->second];
  // An entry can exist and still be refused here when it has no URL.
  if (base::trimSpace(img.URL).empty()) {
    return base::fail(base::errorf("image catalog entry {} has no download URL configured", base::quote(key)));
  }
  return img;
}

// Returns copies. Sources absent from enabledSources, and entries with an empty URL, are left out.
std::vector<Image> Catalog::AvailableImages(const std::set<std::string>& enabledSources) const {
  std::vector<Image> out;
  for (const auto& img : images_) {
    if (!img.URL.empty() && enabledSources.contains(img.Source)) out.push_back(img);
  }
  std::stable_sort(out.begin(), out.end(), [](const Image& a, const Image& b) {
    int sa = sourceRank(a.Source), sb = sourceRank(b.Source);
    if (sa != sb) return sa < sb;
    // Equal ranks with different names, possible only with two unknown values, are treated as
    // equal, and stable_sort then keeps their document order.
    if (a.Source != b.Source) return false;
    int va = versionRank(a.Version), vb = versionRank(b.Version);
    if (va != vb) return va < vb;
    if (a.Version != b.Version) return false;
    return a.Label < b.Label;
  });
  return out;
}

// A linear scan over the fixed table. The id is trimmed but its case must match exactly.
base::Result<Profile> LookupProfile(std::string_view id) {
  std::string key = base::trimSpace(id);
  for (const auto& p : installationProfiles) {
    if (p.ID == key) return p;
  }
  return base::fail(base::errorf("installation profile {} not found", base::quote(key)));
}

// Returns a copy, so callers that edit the result leave the table unchanged.
std::vector<Profile> Profiles() { return installationProfiles; }

}  // namespace imagecatalog
