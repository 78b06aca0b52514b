// What the installation wizard may offer: the catalog's fetchable images,
// the installation profiles for a local file, and the fixed choices of
// language, boot profile, viewer transport and machine size, with the
// preselected values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/imagecatalog/imagecatalog.h"

namespace api {

struct wizardImageSourceOption {
  std::string id;
  std::string label;
};

// A catalog entry without its digest.
struct wizardImageOption {
  std::string id;
  std::string source;
  std::string label;
  std::string version;
  std::string language;
  std::string edition;
  std::string release;  // key left out when empty
  std::string architecture;
  std::string url;
  std::string filename;
  int64_t size = 0;
};

struct wizardInstallProfileOption {
  std::string id;
  std::string label;
  std::string version;
  std::string edition;
  std::string architecture;
};

struct wizardLanguageOption {
  std::string code;
  std::string label;
  std::string culture;
  bool recommended = false;
};

struct wizardDefaults {
  std::string catalogId;
  std::string imageSource;
  std::string version;
  std::string language;
  std::string bootProfile;
  std::string vncTransport;
  std::string vmPreset;
};

struct wizardVMPresetOption {
  std::string id;
  std::string label;
  std::string description;
  std::string memory;
  int cpuCores = 0;
  std::string diskSize;
  bool recommended = false;
};

struct wizardConstraints {
  std::vector<std::string> bootProfiles;
  std::vector<std::string> vncTransports;
  std::vector<wizardVMPresetOption> vmPresets;
};

struct wizardOptionsResponse {
  std::vector<wizardImageSourceOption> imageSources;
  std::vector<wizardImageOption> images;
  std::vector<wizardInstallProfileOption> profiles;
  std::vector<wizardLanguageOption> languages;
  wizardDefaults defaults;
  wizardConstraints constraints;
};

// The answer for catalog: its visible "microsoft" and "torrent" entries in
// the catalog's order, the first of them preselected (quoravel-files,
// win11x64 and en when there is none).
wizardOptionsResponse buildWizardOptionsPayload(const imagecatalog::Catalog& catalog);
// Keys in field order; every list is an array, empty ones included.
base::json toJSON(const wizardOptionsResponse& p);

}  // namespace api
