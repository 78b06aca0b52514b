// The eight command-line flags of the server and their parser: one or two
// dashes, the value joined by "=" or in the next argument (taken even when
// it starts with "-"), parsing stops at the first non-flag, "--" ends the
// flags, names must match exactly.
#pragma once

#include <string>
#include <vector>

namespace server {

struct Flags {
  std::string addr = ":8080";
  std::string baseDir = "/app";
  std::string configBaseDir = "/rodizu/var/config";
  std::string config;  // empty: kDefaultConfigPath
  std::string statePath = "/rodizu/var/config/runtime.json";
  std::string vmImageDir = "/rodizu/var/images";
  std::string isoCacheDir = "/rodizu/cache/iso";
  std::string driversArchive = "/rodizu/share/virtio/drivers.txz";
};

// The configuration file of "default" when the config flag is empty; not
// derived from config-base-dir.
inline constexpr const char* kDefaultConfigPath = "/rodizu/var/config/config.yaml";

struct ParseResult {
  Flags flags;
  bool help = false;        // -h or -help was given
  std::string error;        // "flag provided but not defined: -nope"; empty on success
  std::vector<std::string> rest;  // the arguments after the flags (ignored)
};

// Parses the arguments after the program name.
ParseResult parseFlags(const std::vector<std::string>& args);

// The usage listing: every flag with its usage text and default.
std::string usage(const std::string& program);

}  // namespace server
