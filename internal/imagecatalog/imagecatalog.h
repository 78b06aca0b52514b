// The built-in catalog of install images the system can fetch by itself, and
// the installation profiles offered for a local file. Read-only once parsed.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/errors.h"

namespace imagecatalog {

// One catalog entry, fields in the document's key order.
struct Image {
  std::string ID;            // id: unique
  std::string Source;        // source: "torrent" (magnet link) or "microsoft" (HTTPS URL)
  std::string Label;         // label: display name
  std::string Version;       // version: "win10x64" or "win11x64"
  std::string Language;      // language: "en" or "zh"
  std::string Edition;       // edition: "PRO"
  std::string Release;       // release: description
  std::string Architecture;  // architecture: "x64"
  std::string URL;           // url: empty hides the entry
  std::string Filename;      // filename: base name of the ISO file
  int64_t Size = 0;          // size: bytes, 0 when not given
  std::string SHA256;        // sha256: 64 lower-case hex digits or empty
};

// One installation profile for a local install image.
struct Profile {
  std::string ID;
  std::string Label;
  std::string Version;
  std::string Edition;
  std::string Architecture;
};

class Catalog {
 public:
  // A missing catalog: Lookup fails, AvailableImages is empty.
  Catalog() = default;

  // The entry with the (trimmed) id when it has a download URL.
  base::Result<Image> Lookup(std::string_view id) const;
  // Entries with a URL whose source is enabled, sorted by source (torrent,
  // microsoft, other), then version (win10x64, win11x64, other), then label;
  // the sort is stable.
  std::vector<Image> AvailableImages(const std::set<std::string>& enabledSources) const;
  // Every entry in document order.
  const std::vector<Image>& Images() const { return images_; }

 private:
  friend base::Result<Catalog> Parse(std::string_view document);
  bool initialized_ = false;
  std::vector<Image> images_;                       // document order
  std::unordered_map<std::string, size_t> index_;  // id -> position in images_
};

// Reads a catalog document (schemaVersion 1, images), normalising and
// validating each entry; the first failure is returned.
base::Result<Catalog> Parse(std::string_view document);
// The built-in document, parsed.
base::Result<Catalog> LoadEmbedded();

// The profile whose id equals the trimmed id exactly (case counts).
base::Result<Profile> LookupProfile(std::string_view id);
// A copy of the ten built-in profiles, in table order.
std::vector<Profile> Profiles();

}  // namespace imagecatalog
