/*
 * Parses the server's command-line arguments against one fixed table of string flags and builds
 * the usage listing from the same table. Each table row ties a flag name and its usage text to a
 * pointer-to-member into Flags, so parseFlags writes a value straight into the matching field and
 * usage reads each default from a default-constructed Flags. parseFlags walks the arguments left
 * to right and returns at the first error or help request, leaving rest empty in those cases;
 * otherwise rest holds whatever follows the flags.
 */
#include "cmd/server/flags.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace server {
namespace {

struct FlagDef {
  const char* name;
  const char* usage;
  std::string Flags::*field;
};

// In the order of their definition.
const FlagDef kFlags[] = {
    {"addr", "http listen address", &Flags::addr},
    {"base-dir", "dockur assets base directory", &Flags::baseDir},
    {"config-base-dir", "base directory used for default config paths", &Flags::configBaseDir},
    {"config", "config file path", &Flags::config},
    {"state-path", "runtime state file path", &Flags::statePath},
    {"vm-image-dir", "VM image storage directory", &Flags::vmImageDir},
    {"iso-cache-dir", "ISO download cache directory", &Flags::isoCacheDir},
    {"drivers-archive", "shared VirtIO drivers archive path", &Flags::driversArchive},
};

// Linear search by exact name, so a prefix such as "ad" matches nothing and the caller reports it
// as undefined.
const FlagDef* findFlag(std::string_view name) {
  for (const FlagDef& f : kFlags) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

}  // namespace

ParseResult parseFlags(const std::vector<std::string>& args) {
  ParseResult r;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" or any argument not starting with a dash is the first non-flag: it and everything
    // after it go to rest.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        i++;
        break;
      }
    }
    std::string name = s.substr(dashes);
    // Catches three dashes ("---addr" leaves "-addr" after two are stripped) and an empty name
    // before "=" ("-=x").
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      r.error = "bad flag syntax: " + s;
      return r;
    }
    i++;
    bool hasValue = false;
    std::string value;
    // Searching from 1 is possible because the first character is already known not to be "=";
    // "-addr=:9" gives name "addr" and value ":9", and "-addr=" gives an empty value that still
    // counts as given.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const FlagDef* def = findFlag(name);
    if (!def) {
      // help and h are not in the table, so they are checked only after the lookup fails; a value
      // joined by "=" does not change that.
      if (name == "help" || name == "h") {
        r.help = true;
        return r;
      }
      r.error = "flag provided but not defined: -" + name;
      return r;
    }
    // The next argument is taken whatever it looks like, so "-config -addr" sets config to
    // "-addr".
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) {
      r.error = "flag needs an argument: -" + name;
      return r;
    }
    // A repeated flag overwrites the earlier value, so "-addr=:1 -addr=:2" leaves ":2".
    r.flags.*(def->field) = value;
  }
  // i points past the last consumed argument, or past "--", so "--" itself never appears in rest.
  r.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

std::string usage(const std::string& program) {
  Flags defaults;
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const FlagDef& f : kFlags) {
    out += fmt::format("  -{} string\n    \t{}", f.name, f.usage);
    const std::string& d = defaults.*(f.field);
    // An empty default, as for config, prints no default clause at all.
    if (!d.empty()) out += fmt::format(" (default {})", base::quote(d));
    out += "\n";
  }
  return out;
}

}  // namespace server
