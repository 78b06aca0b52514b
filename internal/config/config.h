// One workspace's settings, its defaults and validation, and the file that
// holds them (YAML, or JSON for a ".json" name on reading). Field order is the
// key order of the file and of the JSON form. A Config carries no lock: the
// owner guards it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/errors.h"
#include "internal/base/json.h"

namespace config {

struct ImageConfig {
  std::string sourceType;
  std::string catalogId;
  std::string profileId;
  std::string version;
  std::string language;
  std::string sourceUrl;
  std::string sourcePath;
  bool verify = false;

  bool operator==(const ImageConfig&) const = default;
};

struct InstallConfig {
  std::string username;
  std::string password;
  std::string region;
  std::string keyboard;
  std::string edition;
  std::string key;
  bool manual = false;
  int64_t width = 0;
  int64_t height = 0;

  bool operator==(const InstallConfig&) const = default;
};

struct OpticalMediaConfig {
  std::string sourceUrl;
  std::string sourcePath;

  bool operator==(const OpticalMediaConfig&) const = default;
};

struct MediaConfig {
  OpticalMediaConfig cdrom;

  bool operator==(const MediaConfig&) const = default;
};

// QEMU's VNC display N listens on 5900 + N, its WebSocket listener on 5700 + N.
inline constexpr int64_t kVNCTCPBasePort = 5900;
inline constexpr int64_t kVNCWebsocketBasePort = 5700;
// The highest display whose two ports are both at most 65535.
inline constexpr int64_t kMaxVNCDisplay = 65535 - std::max(kVNCTCPBasePort, kVNCWebsocketBasePort);

struct VMConfig {
  std::string memory;
  int64_t cpuCores = 0;
  std::string diskSize;
  std::string machine;
  std::string bootProfile;
  std::string vncTransport;
  bool nestedVirtualization = false;
  std::string ovmfCodePath;
  std::string ovmfVarsPath;
  std::string swtpmBinary;
  std::string qmpSocketPath;
  int64_t vncDisplay = 0;
  bool enableKVM = false;
  std::string qemuBinary;
  std::string qemuImgBinary;

  bool operator==(const VMConfig&) const = default;
};

struct ViewerConfig {
  bool enabled = false;
  std::string host;
  int64_t port = 0;
  std::string websockifyBin;
  std::string noVNCWebPath;

  bool operator==(const ViewerConfig&) const = default;
};

// A default-constructed Config is the zero value (all empty, false, 0).
struct Config {
  std::string storageDir;
  std::string workDir;
  ImageConfig image;
  InstallConfig install;
  MediaConfig media;
  VMConfig vm;
  ViewerConfig viewer;

  // Checks the value (vm.vncDisplay from 0 to kMaxVNCDisplay), stopping at
  // the first failure, and fills in
  // vm.bootProfile, vm.vncTransport, vm.swtpmBinary, install.width and
  // install.height when they are unset. Errors are plain user-facing texts.
  base::Error Validate();

  bool operator==(const Config&) const = default;
};

// The install password of a new configuration: the environment variable
// DEFAULT_INSTALL_PASSWORD, empty when unset. Never log it.
std::string DefaultInstallPassword();

// The defaults for a workspace whose configuration base directory is baseDir.
Config Default(const std::string& baseDir);

// Reads the file (JSON when its name ends in ".json", YAML otherwise) onto
// the defaults and validates the result. A ".json" file that is not JSON but
// a YAML mapping, as Save writes it, is read as YAML. A missing file gives the validated
// defaults, a zero-byte file the defaults as they are. On error nothing is
// returned and nothing is written.
base::Result<Config> Load(const std::string& path, const std::string& baseDir);

// Validates a copy and writes it as YAML (whatever the extension), creating
// parent folders with mode 0755. The file is replaced atomically and has
// mode 0600, since it holds the install password.
base::Error Save(const std::string& path, Config cfg);

// The JSON form: every key, in field order.
base::json toJSON(const Config& cfg);

// Decodes a JSON object onto `into`: present keys replace the value, absent
// keys and null values keep it, unknown keys are ignored. A value of the
// wrong type, or a non-integer number for an integer key, is an error; then
// `into` is left as it was.
base::Error fromJSON(const base::json& v, Config& into);

// The YAML text that Save writes: four-space nesting, every key, strings that
// a YAML reader could take for another type quoted.
std::string toYAML(const Config& cfg);

// Decodes a YAML document onto `into` with the same rules as fromJSON (an
// empty document changes nothing).
base::Error fromYAML(const std::string& text, Config& into);

// The keys naming host programs or host paths, which only the file may set:
// the dotted name of the first one (in field order) whose value differs
// between current and proposed, or nullopt when they all agree.
std::optional<std::string> FirstLockedKeyChange(const Config& current, const Config& proposed);

}  // namespace config
