/*
 * Loads, validates, saves and compares the program's configuration. One field list, forEachField,
 * drives the JSON reader and writer and the YAML reader and writer in the same order and section
 * nesting. Readers decode into a copy and assign it only when every field succeeds, so a failed
 * decode leaves the caller's Config untouched. Absent or null keys keep the value already there,
 * which is how Default's values survive a sparse file. Load picks the codec by extension, falling
 * back to YAML for a ".json" file that holds a mapping, and then Validate checks and normalizes
 * the result.
 */
#include "internal/config/config.h"

#include <cstdlib>
#include <functional>
#include <map>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/base/yaml.h"

namespace config {

namespace {

// Every field in file order. f(section, key, value) where section is the
// dotted path of the enclosing mapping ("" for the top level). The one list
// that the JSON and YAML codecs share.
template <typename C, typename F>
void forEachField(C& c, F&& f) {
  // C is Config when reading and const Config when writing. Each field must be a std::string, bool
  // or int64_t, the only types the decode overloads can bind a non-const reference to.
  f("", "storageDir", c.storageDir);
  f("", "workDir", c.workDir);

  f("image", "sourceType", c.image.sourceType);
  f("image", "catalogId", c.image.catalogId);
  f("image", "profileId", c.image.profileId);
  f("image", "version", c.image.version);
  f("image", "language", c.image.language);
  f("image", "sourceUrl", c.image.sourceUrl);
  f("image", "sourcePath", c.image.sourcePath);
  f("image", "verify", c.image.verify);

  f("install", "username", c.install.username);
  f("install", "password", c.install.password);
  f("install", "region", c.install.region);
  f("install", "keyboard", c.install.keyboard);
  f("install", "edition", c.install.edition);
  f("install", "key", c.install.key);
  f("install", "manual", c.install.manual);
  f("install", "width", c.install.width);
  f("install", "height", c.install.height);

  // A two-level section, which the writers and readers split on "." into nested mappings: media,
  // then cdrom.
  f("media.cdrom", "sourceUrl", c.media.cdrom.sourceUrl);
  f("media.cdrom", "sourcePath", c.media.cdrom.sourcePath);

  f("vm", "memory", c.vm.memory);
  f("vm", "cpuCores", c.vm.cpuCores);
  f("vm", "diskSize", c.vm.diskSize);
  f("vm", "machine", c.vm.machine);
  f("vm", "bootProfile", c.vm.bootProfile);
  f("vm", "vncTransport", c.vm.vncTransport);
  f("vm", "nestedVirtualization", c.vm.nestedVirtualization);
  f("vm", "ovmfCodePath", c.vm.ovmfCodePath);
  f("vm", "ovmfVarsPath", c.vm.ovmfVarsPath);
  f("vm", "swtpmBinary", c.vm.swtpmBinary);
  f("vm", "qmpSocketPath", c.vm.qmpSocketPath);
  f("vm", "vncDisplay", c.vm.vncDisplay);
  f("vm", "enableKVM", c.vm.enableKVM);
  f("vm", "qemuBinary", c.vm.qemuBinary);
  f("vm", "qemuImgBinary", c.vm.qemuImgBinary);

  f("viewer", "enabled", c.viewer.enabled);
  f("viewer", "host", c.viewer.host);
  f("viewer", "port", c.viewer.port);
  f("viewer", "websockifyBin", c.viewer.websockifyBin);
  f("viewer", "noVNCWebPath", c.viewer.noVNCWebPath);
}

// Builds the name used in error messages: ("media.cdrom", "sourceUrl") gives
// "media.cdrom.sourceUrl", and a top-level key stays bare.
std::string dotted(std::string_view section, std::string_view key) {
  if (section.empty()) return std::string(key);
  return fmt::format("{}.{}", section, key);
}

// ---- JSON ----

// The object at a dotted section path: nullptr when a level is absent or
// null; an error when a level is not an object.
base::Result<const base::json*> jsonSection(const base::json& root, std::string_view section) {
  const base::json* cur = &root;
  if (section.empty()) return cur;
  // walked grows level by level so that the error names the exact level that is not an object,
  // such as "media" when media is a string.
  std::string walked;
  for (const std::string& part : base::split(section, '.')) {
    walked = walked.empty() ? part : walked + "." + part;
    auto it = cur->find(part);
    // A missing or null level leaves every field of the section as it is, rather than failing.
    if (it == cur->end() || it->is_null()) return nullptr;
    if (!it->is_object()) return base::fail(base::errorf("decode config: {} must be an object", walked));
    cur = &*it;
  }
  return cur;
}

// Absent and null keep out unchanged; any other non-string type is an error naming the dotted key.
base::Error decodeJSONValue(const base::json& obj, std::string_view section, const std::string& key,
                            std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return base::errorf("decode config: {} must be a string", dotted(section, key));
  out = it->get<std::string>();
  return {};
}

base::Error decodeJSONValue(const base::json& obj, std::string_view section, const std::string& key,
                            bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return base::errorf("decode config: {} must be true or false", dotted(section, key));
  out = it->get<bool>();
  return {};
}

base::Error decodeJSONValue(const base::json& obj, std::string_view section, const std::string& key,
                            int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // Two outcomes are checked. A failed read is wrapped with the key's name, and an empty inner
  // value leaves out unchanged.
  auto v = base::readInt(obj, key);
  if (!v) {
    return base::withCause(fmt::format("decode config: {} must be an integer", dotted(section, key)),
                           v.error());
  }
  if (*v) out = **v;
  return {};
}

// ---- YAML writing ----

// Words that some YAML reader (1.1 or 1.2) resolves to a bool or null.
bool isReservedWord(std::string_view s) {
  // The comparison ignores case, so "Yes" or "NULL" is quoted too.
  static const char* const kWords[] = {"y", "n", "yes", "no", "on", "off", "true", "false", "null"};
  std::string lower = base::toLower(s);
  for (const char* w : kWords)
    if (lower == w) return true;
  return false;
}

// Conservative: only text that every YAML reader takes as a plain string is
// written without quotes. Anything starting with a digit, sign or dot (numbers,
// dates, times, .inf), holding blanks or indicators, or a reserved word is
// quoted.
bool isSafePlain(std::string_view s) {
  if (s.empty() || isReservedWord(s)) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!(alpha(s[0]) || s[0] == '_' || s[0] == '/')) return false;
  for (char c : s)
    if (!(alpha(c) || digit(c) || c == '_' || c == '.' || c == '/' || c == '-')) return false;
  return true;
}

// The code point at s[i], advancing i past it; -1 (advancing one byte) for
// a byte that does not start valid UTF-8.
int32_t nextCodePoint(std::string_view s, size_t& i) {
  auto [cp, n] = base::decodeRune(s, i);
  if (n == 0) {
    ++i;
    return -1;
  }
  i += n;
  return static_cast<int32_t>(cp);
}

// A double-quoted YAML scalar. Everything a reader could fold, refuse or
// change is escaped: control characters, DEL, the C1 range, the Unicode line
// separators, the byte-order mark and non-characters. Invalid UTF-8 cannot be
// carried by YAML at all and becomes U+FFFD.
std::string yamlQuoted(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    // start keeps the bytes of this code point, so a printable one is copied as written rather
    // than re-encoded.
    int32_t cp = nextCodePoint(s, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      // Writes the UTF-8 bytes of U+FFFD.
      case -1: out += "\xEF\xBF\xBD"; continue;
      default: break;
    }
    // Printable here means ASCII graphic characters, U+00A0 up to the surrogates (which leaves out
    // C1), U+E000 to U+FFFD except the BOM (so U+FFFE and U+FFFF fall out), and the supplementary
    // planes.
    bool printable = (cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xD7FF) ||
                     (cp >= 0xE000 && cp <= 0xFFFD && cp != 0xFEFF) || (cp >= 0x10000 && cp <= 0x10FFFF);
    if (cp == 0x2028 || cp == 0x2029) printable = false;
    if (printable) {
      out.append(s.substr(start, i - start));
    } else if (cp <= 0xFF) {
      out += fmt::format("\\x{:02x}", cp);
    } else {
      out += fmt::format("\\u{:04x}", cp);
    }
  }
  out += '"';
  return out;
}

// Bools and integers are written bare, in exactly the forms that the YAML reader's plain-scalar
// checks accept back.
std::string yamlScalar(const std::string& v) { return isSafePlain(v) ? v : yamlQuoted(v); }
std::string yamlScalar(bool v) { return v ? "true" : "false"; }
std::string yamlScalar(int64_t v) { return fmt::format("{}", v); }

// ---- YAML reading ----

std::string yamlWhere(const YAML::Node& n) {
  // A node without a source position reports a negative line and gets no prefix; otherwise lines
  // count from 1.
  auto m = n.Mark();
  if (m.line < 0) return "";
  return fmt::format("line {}: ", m.line + 1);
}

// The value of key in a mapping node, or an invalid node.
YAML::Node yamlChild(const YAML::Node& map, std::string_view key) {
  // Scans the pairs in order and returns the first one whose key is a scalar equal to key,
  // skipping non-scalar keys. A key written twice therefore resolves to its first value.
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (it->first.IsScalar() && it->first.Scalar() == key) return it->second;
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

base::Result<std::optional<YAML::Node>> yamlSection(const YAML::Node& root, std::string_view section) {
  YAML::Node cur = root;
  if (section.empty()) return cur;
  std::string walked;
  for (const std::string& part : base::split(section, '.')) {
    walked = walked.empty() ? part : walked + "." + part;
    YAML::Node next = yamlChild(cur, part);
    // A missing or null section is an empty optional, not an error, so its fields keep their
    // values.
    if (!next.IsDefined() || next.IsNull()) return std::optional<YAML::Node>();
    if (!next.IsMap()) return base::fail(base::errorf("decode config: {}{} must be a mapping", yamlWhere(next), walked));
    cur.reset(next);  // plain assignment would write through yaml-cpp's shared node
  }
  return cur;
}

// A plain (unquoted) scalar; quoted text is always a string.
bool isPlainScalar(const YAML::Node& n) { return n.IsScalar() && n.Tag() == "?"; }

base::Error decodeYAMLValue(const YAML::Node& n, const std::string& where, std::string& out) {
  // Any scalar, quoted or plain, is taken as text, so "port: 80" read into a string field gives
  // "80". Sequences and mappings are refused.
  if (!n.IsScalar()) return base::errorf("decode config: {} must be a string", where);
  // Neither JSON nor YAML can carry other bytes: the API would show another
  // value than the file holds, and a save would store another one again.
  if (!base::isValidUTF8(n.Scalar())) return base::errorf("decode config: {} must be valid UTF-8", where);
  out = n.Scalar();
  return {};
}

base::Error decodeYAMLValue(const YAML::Node& n, const std::string& where, bool& out) {
  bool v = false;
  // A quoted "true" is refused; only plain scalars go through yaml-cpp's bool conversion.
  if (!isPlainScalar(n) || !YAML::convert<bool>::decode(n, v))
    return base::errorf("decode config: {} must be true or false", where);
  out = v;
  return {};
}

// Decimal, or YAML's 0x / 0o forms, with an optional sign; nothing else (no
// fraction, no exponent), within int64.
std::optional<int64_t> parseYAMLInt(std::string_view s) {
  // Trace: "-0x10" sets neg and base 16, and acc goes -1 then -16, returned as is.
  // "9223372036854775808" reaches INT64_MIN and is refused unless it carries "-".
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // size() > 2 requires a digit after the prefix. "0x" alone stays base 10 and fails on "x", and
  // only a lower-case "o" marks octal.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && s[1] == 'o') {
    base = 8;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that INT64_MIN fits.
  int64_t acc = 0;
  const int64_t lim = INT64_MIN;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    // Hex letters are read in every base and refused here, so an "a" in a decimal value fails.
    if (d >= base) return std::nullopt;
    // Division toward zero of the negative lim + d gives the ceiling, the smallest acc for which
    // acc*base - d still fits. In base 10 with acc -922337203685477580, d = 8 lands exactly on
    // INT64_MIN, while d = 9 is refused.
    if (acc < (lim + d) / base) return std::nullopt;
    acc = acc * base - d;
  }
  if (!neg) {
    // INT64_MIN has no positive counterpart, so "+9223372036854775808" is out of range.
    if (acc == INT64_MIN) return std::nullopt;
    return -acc;
  }
  return acc;
}

base::Error decodeYAMLValue(const YAML::Node& n, const std::string& where, int64_t& out) {
  std::optional<int64_t> v;
  // Quoted numbers are refused. Null values never reach here, because fromYAML skips them.
  if (isPlainScalar(n)) v = parseYAMLInt(n.Scalar());
  if (!v) return base::errorf("decode config: {} must be an integer", where);
  out = *v;
  return {};
}

// True when text parses as a YAML document whose root is a mapping.
bool isYAMLMapping(const std::string& text) {
  // Load uses this to decide whether a ".json" file that is not JSON is YAML instead. Any parse
  // failure just yields false.
  auto root = base::parseYAML(text);
  return root && root->IsMap();
}

}  // namespace

std::string DefaultInstallPassword() {
  // When the variable is unset, the default install password is empty.
  const char* v = std::getenv("DEFAULT_INSTALL_PASSWORD");
  return v ? std::string(v) : std::string();
}

// workDir and the QMP socket derive from storageDir, so all three follow baseDir. With "/data",
// they are "/data/storage", "/data/storage/work" and "/data/storage/qmp.sock".
Config Default(const std::string& baseDir) {
  Config c;
  c.storageDir = base::joinPath(baseDir, "storage");
  c.workDir = base::joinPath(c.storageDir, "work");

  c.image.version = "11";
  c.image.language = "en";
  c.image.verify = true;

  c.install.username = "Docker";
  c.install.password = DefaultInstallPassword();
  c.install.edition = "PRO";
  c.install.width = 1280;
  c.install.height = 720;

  c.vm.memory = "4G";
  c.vm.cpuCores = 2;
  c.vm.diskSize = "64G";
  c.vm.machine = "q35";
  c.vm.bootProfile = "auto";
  c.vm.vncTransport = "websockify";
  c.vm.swtpmBinary = "swtpm";
  c.vm.qmpSocketPath = base::joinPath(c.storageDir, "qmp.sock");
  c.vm.vncDisplay = 0;
  c.vm.enableKVM = true;
  c.vm.qemuBinary = "qemu-system-x86_64";
  c.vm.qemuImgBinary = "qemu-img";

  c.viewer.enabled = true;
  c.viewer.host = "0.0.0.0";
  c.viewer.port = 6080;
  c.viewer.websockifyBin = "websockify";
  c.viewer.noVNCWebPath = "/usr/share/novnc";
  return c;
}

// Validate both checks and normalizes. It fills an empty bootProfile, vncTransport or swtpmBinary
// and resets a non-positive width or height to 1280x720. Checks run in order and return at the
// first failure, so a later normalization is then not applied.
base::Error Config::Validate() {
  if (storageDir.empty()) return base::newError("storageDir is required");
  if (workDir.empty()) return base::newError("workDir is required");
  if (vm.cpuCores <= 0) return base::newError("vm.cpuCores must be > 0");
  if (vm.qmpSocketPath.empty()) return base::newError("vm.qmpSocketPath is required");
  // Both of the display's ports must be ports.
  if (vm.vncDisplay < 0 || vm.vncDisplay > kMaxVNCDisplay) {
    return base::errorf("vm.vncDisplay must be between 0 and {}", kMaxVNCDisplay);
  }

  if (vm.bootProfile.empty()) vm.bootProfile = "auto";
  if (vm.bootProfile != "auto" && vm.bootProfile != "legacy" && vm.bootProfile != "uefi" &&
      vm.bootProfile != "uefi-tpm") {
    return base::newError("vm.bootProfile must be one of auto, legacy, uefi, uefi-tpm");
  }

  if (vm.vncTransport.empty()) vm.vncTransport = "websockify";
  if (vm.vncTransport != "websockify" && vm.vncTransport != "qemu-websocket") {
    return base::newError("vm.vncTransport must be one of websockify, qemu-websocket");
  }

  if (vm.swtpmBinary.empty()) vm.swtpmBinary = "swtpm";

  // An image source may be a catalog id (blanks alone do not count), a version, a URL or a path.
  if (image.version.empty() && image.sourceUrl.empty() && image.sourcePath.empty() &&
      base::trimSpace(image.catalogId).empty()) {
    return base::newError("either image.catalogId, image.version, or image.sourcePath is required");
  }

  // Whitespace-only values count as unset here, so one side may be blanks while the other is set.
  if (!base::trimSpace(media.cdrom.sourceUrl).empty() && !base::trimSpace(media.cdrom.sourcePath).empty()) {
    return base::newError("media.cdrom.sourceUrl and media.cdrom.sourcePath cannot both be set");
  }

  if (install.width <= 0) install.width = 1280;
  if (install.height <= 0) install.height = 720;
  return {};
}

base::json toJSON(const Config& cfg) {
  base::json out = base::json::object();
  forEachField(cfg, [&](std::string_view section, std::string_view key, const auto& value) {
    base::json* obj = &out;
    if (!section.empty()) {
      for (const std::string& part : base::split(section, '.')) {
        base::json& next = (*obj)[part];
        // operator[] creates a missing key as null; that is turned into an object once, and later
        // fields of the same section reuse it.
        if (next.is_null()) next = base::json::object();
        obj = &next;
      }
    }
    (*obj)[std::string(key)] = value;
  });
  return out;
}

base::Error fromJSON(const base::json& v, Config& into) {
  if (v.is_null()) return {};
  if (!v.is_object()) return base::newError("decode config: the configuration must be a JSON object");
  // Decoding into a copy means a type error in any field leaves into untouched. err makes every
  // later field return early, since forEachField cannot be broken out of.
  Config out = into;
  base::Error err;
  forEachField(out, [&](std::string_view section, std::string_view key, auto& value) {
    if (err) return;
    // The section is looked up again for each field, so a non-object level fails on the first
    // field of that section.
    auto obj = jsonSection(v, section);
    if (!obj) {
      err = obj.error();
      return;
    }
    if (*obj == nullptr) return;
    err = decodeJSONValue(**obj, section, std::string(key), value);
  });
  if (err) return err;
  into = std::move(out);
  return {};
}

std::string toYAML(const Config& cfg) {
  std::string out;
  std::vector<std::string> open;  // the section path whose headers are written
  forEachField(cfg, [&](std::string_view section, std::string_view key, const auto& value) {
    std::vector<std::string> path = section.empty() ? std::vector<std::string>{} : base::split(section, '.');
    size_t common = 0;
    while (common < open.size() && common < path.size() && open[common] == path[common]) ++common;
    // open is the last written section path, and only levels after the shared prefix get headers,
    // relying on forEachField keeping each section's fields together. The "{:{}}" format pads ""
    // to d*4 spaces. Going from install to media.cdrom writes "media:" at indent 0 and "
    // cdrom:" at 4, and the keys then sit at 8.
    for (size_t d = common; d < path.size(); ++d) out += fmt::format("{:{}}{}:\n", "", d * 4, path[d]);
    open = path;
    out += fmt::format("{:{}}{}: {}\n", "", path.size() * 4, key, yamlScalar(value));
  });
  return out;
}

base::Error fromYAML(const std::string& text, Config& into) {
  // Going through parseYAML applies the nesting limit, and syntax errors return prefixed with
  // "decode config".
  auto parsed = base::parseYAML(text);
  if (!parsed) return base::wrap(parsed.error(), "decode config");
  YAML::Node root;
  // reset rebinds root to the parsed tree rather than assigning into a node's value.
  root.reset(*parsed);
  // Empty text gives a null root, which leaves the config as it was.
  if (!root.IsDefined() || root.IsNull()) return {};
  if (!root.IsMap()) return base::errorf("decode config: {}the configuration must be a mapping", yamlWhere(root));

  Config out = into;
  base::Error err;
  // A YAML::Exception from any node access during the walk becomes a decode error, and into is not
  // changed.
  try {
    forEachField(out, [&](std::string_view section, std::string_view key, auto& value) {
      if (err) return;
      auto sec = yamlSection(root, section);
      if (!sec) {
        err = sec.error();
        return;
      }
      if (!*sec) return;
      YAML::Node n = yamlChild(**sec, key);
      if (!n.IsDefined() || n.IsNull()) return;
      err = decodeYAMLValue(n, yamlWhere(n) + dotted(section, key), value);
    });
  } catch (const YAML::Exception& e) {
    return base::errorf("decode config: {}", e.what());
  }
  if (err) return err;
  into = std::move(out);
  return {};
}

base::Result<Config> Load(const std::string& path, const std::string& baseDir) {
  // A save cut short leaves a whole copy, install password included.
  if (auto e = base::removeStaleTempFiles(path)) base::logf("config: {}", e);
  Config cfg = Default(baseDir);
  auto data = base::readFile(path);
  // A missing file is not an error: the validated defaults are returned. Any other read error
  // fails.
  if (!data) {
    if (!base::isNotExist(data.error())) return base::fail(data.error());
    if (auto err = cfg.Validate()) return base::fail(err);
    return cfg;
  }
  // An empty file returns the defaults as they are, without running Validate.
  if (data->empty()) return cfg;

  base::Error err;
  if (base::endsWith(path, ".json")) {
    auto parsed = base::parseJSON(*data);
    if (parsed) {
      err = fromJSON(*parsed, cfg);
    } else if (isYAMLMapping(*data)) {
      // Save writes YAML whatever the name, so a ".json" file it wrote must
      // still load.
      err = fromYAML(*data, cfg);
    } else {
      // When neither codec can read the file, the JSON parse error is returned.
      return base::fail(parsed.error());
    }
  } else {
    err = fromYAML(*data, cfg);
  }
  if (err) return base::fail(err);
  // Validate also normalizes, so the returned config has its empty defaults filled.
  if (auto verr = cfg.Validate()) return base::fail(verr);
  return cfg;
}

base::Error Save(const std::string& path, Config cfg) {
  // Validate runs on the by-value copy, so its normalizations reach the file but not the caller's
  // Config.
  if (auto err = cfg.Validate()) return err;
  std::string text = toYAML(cfg);
  if (auto err = base::mkdirAll(base::dirName(path), 0755)) return err;
  // The file is written owner-only (0600), since the YAML includes install.password.
  return base::writeFileAtomic(path, text, 0600);
}

// Compares only the listed string fields in table order and returns the dotted name of the first
// one that differs, or nullopt when all match. Changes to other fields pass. Captureless lambdas
// convert to the Get function pointer.
std::optional<std::string> FirstLockedKeyChange(const Config& current, const Config& proposed) {
  using Get = const std::string& (*)(const Config&);
  struct Locked {
    const char* key;
    Get get;
  };
  static const Locked kLocked[] = {
      {"storageDir", [](const Config& c) -> const std::string& { return c.storageDir; }},
      {"workDir", [](const Config& c) -> const std::string& { return c.workDir; }},
      {"vm.ovmfCodePath", [](const Config& c) -> const std::string& { return c.vm.ovmfCodePath; }},
      {"vm.ovmfVarsPath", [](const Config& c) -> const std::string& { return c.vm.ovmfVarsPath; }},
      {"vm.swtpmBinary", [](const Config& c) -> const std::string& { return c.vm.swtpmBinary; }},
      {"vm.qmpSocketPath", [](const Config& c) -> const std::string& { return c.vm.qmpSocketPath; }},
      {"vm.qemuBinary", [](const Config& c) -> const std::string& { return c.vm.qemuBinary; }},
      {"vm.qemuImgBinary", [](const Config& c) -> const std::string& { return c.vm.qemuImgBinary; }},
      {"viewer.websockifyBin", [](const Config& c) -> const std::string& { return c.viewer.websockifyBin; }},
      {"viewer.noVNCWebPath", [](const Config& c) -> const std::string& { return c.viewer.noVNCWebPath; }},
  };
  for (const auto& l : kLocked)
    if (l.get(current) != l.get(proposed)) return std::string(l.key);
  return std::nullopt;
}

}  // namespace config
