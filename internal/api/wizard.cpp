#include "internal/api/wizard.h"

#include "internal/api/server_internal.h"

namespace api {

namespace {

// A local install image named by its path, installed through a profile.
constexpr const char* kLocalFileSource = "quoravel-files";

// Any source without a label here, such as one AvailableImages might add, is shown under its own
// id.
std::string sourceLabel(const std::string& source) {
  if (source == "torrent") return "BitTorrent";
  if (source == "microsoft") return "Microsoft Direct";
  if (source == kLocalFileSource) return "Quoravel Files";
  return source;
}

// Built once on first call and shared by every answer; "en" is the one marked recommended,
// matching the fallback default language.
const std::vector<wizardLanguageOption>& languageTable() {
  static const std::vector<wizardLanguageOption> table = {
      {"en", "English", "en-US", true},
      {"zh", "Chinese (Simplified)", "zh-CN", false},
  };
  return table;
}

// The "balanced" row is the recommended one, matching the vmPreset default set below.
const std::vector<wizardVMPresetOption>& presetTable() {
  static const std::vector<wizardVMPresetOption> table = {
      {"small", "Small", "2 vCPU / 2G RAM / 48G disk", "2G", 2, "48G", false},
      {"balanced", "Balanced", "2 vCPU / 4G RAM / 64G disk", "4G", 2, "64G", true},
      {"performance", "Performance", "4 vCPU / 8G RAM / 128G disk", "8G", 4, "128G", false},
  };
  return table;
}

// Needs a toJSON overload for T; an empty vector still yields [] rather than null, as the header
// promises.
template <typename T>
base::json arrayOf(const std::vector<T>& items) {
  base::json out = base::json::array();
  for (const auto& item : items) out.push_back(toJSON(item));
  return out;
}

// Plain strings have no toJSON overload, so this overload pushes each one as a JSON string.
base::json arrayOf(const std::vector<std::string>& items) {
  base::json out = base::json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

}  // namespace

base::json toJSON(const wizardImageSourceOption& o) { return base::json{{"id", o.id}, {"label", o.label}}; }

base::json toJSON(const wizardImageOption& o) {
  base::json out = {{"id", o.id},         {"source", o.source},     {"label", o.label},
                    {"version", o.version}, {"language", o.language}, {"edition", o.edition}};
  // Only release is dropped when empty; url, filename and size are always written, so an entry
  // without a size shows "size":0.
  if (!o.release.empty()) out["release"] = o.release;
  out["architecture"] = o.architecture;
  out["url"] = o.url;
  out["filename"] = o.filename;
  out["size"] = o.size;
  return out;
}

base::json toJSON(const wizardInstallProfileOption& o) {
  return base::json{{"id", o.id},
                    {"label", o.label},
                    {"version", o.version},
                    {"edition", o.edition},
                    {"architecture", o.architecture}};
}

base::json toJSON(const wizardLanguageOption& o) {
  return base::json{{"code", o.code}, {"label", o.label}, {"culture", o.culture}, {"recommended", o.recommended}};
}

base::json toJSON(const wizardVMPresetOption& o) {
  return base::json{{"id", o.id},         {"label", o.label},       {"description", o.description},
                    {"memory", o.memory}, {"cpuCores", o.cpuCores}, {"diskSize", o.diskSize},
                    {"recommended", o.recommended}};
}

base::json toJSON(const wizardOptionsResponse& p) {
  const wizardDefaults& d = p.defaults;
  return base::json{
      {"imageSources", arrayOf(p.imageSources)},
      {"images", arrayOf(p.images)},
      {"profiles", arrayOf(p.profiles)},
      {"languages", arrayOf(p.languages)},
      {"defaults",
       {{"catalogId", d.catalogId},
        {"imageSource", d.imageSource},
        {"version", d.version},
        {"language", d.language},
        {"bootProfile", d.bootProfile},
        {"vncTransport", d.vncTransport},
        {"vmPreset", d.vmPreset}}},
      {"constraints",
       {{"bootProfiles", arrayOf(p.constraints.bootProfiles)},
        {"vncTransports", arrayOf(p.constraints.vncTransports)},
        {"vmPresets", arrayOf(p.constraints.vmPresets)}}},
  };
}

wizardOptionsResponse buildWizardOptionsPayload(const imagecatalog::Catalog& catalog) {
  wizardOptionsResponse p;
  // Only the two fetchable sources are asked for, and images keep the order AvailableImages
  // returns; the brace list must follow wizardImageOption's field order.
  for (const imagecatalog::Image& img : catalog.AvailableImages({"microsoft", "torrent"})) {
    p.images.push_back({img.ID, img.Source, img.Label, img.Version, img.Language, img.Edition, img.Release,
                        img.Architecture, img.URL, img.Filename, img.Size});
  }
  // Collects distinct sources in first-seen order, e.g. images torrent, torrent, microsoft give
  // [torrent, microsoft]; the scan is linear per image, fine for a few sources.
  for (const wizardImageOption& img : p.images) {
    bool seen = false;
    for (const auto& s : p.imageSources) seen = seen || s.id == img.source;
    if (!seen) p.imageSources.push_back({img.source, sourceLabel(img.source)});
  }
  // The local-file source is appended last on every answer, even with no images, so the wizard
  // always has at least one source.
  p.imageSources.push_back({kLocalFileSource, sourceLabel(kLocalFileSource)});
  for (const imagecatalog::Profile& prof : imagecatalog::Profiles()) {
    p.profiles.push_back({prof.ID, prof.Label, prof.Version, prof.Edition, prof.Architecture});
  }
  p.languages = languageTable();

  // The first image decides the preselected source, version and language; with none, catalogId
  // stays empty and the local file with win11x64 and en is chosen.
  if (!p.images.empty()) {
    const wizardImageOption& first = p.images.front();
    p.defaults.catalogId = first.id;
    p.defaults.imageSource = first.source;
    p.defaults.version = first.version;
    p.defaults.language = first.language;
  } else {
    p.defaults.imageSource = kLocalFileSource;
    p.defaults.version = "win11x64";
    p.defaults.language = "en";
  }
  p.defaults.bootProfile = "uefi-tpm";
  p.defaults.vncTransport = "websockify";
  p.defaults.vmPreset = "balanced";

  // Each default set above (uefi-tpm, websockify, balanced) is one of the allowed values listed
  // here.
  p.constraints.bootProfiles = {"legacy", "uefi", "uefi-tpm"};
  p.constraints.vncTransports = {"websockify", "qemu-websocket"};
  p.constraints.vmPresets = presetTable();
  return p;
}

void serverImpl::handleWizardOptions(ResponseWriter& w, Request& r) {
  // Any other method gets a bare 405 with no body.
  if (r.method != "GET") {
    w.writeHeader(405);
    return;
  }
  // The answer does not depend on the workspace, but a bad name is still
  // refused, and a good one gets its runtime like any other request.
  if (auto ws = getWorkspaceForRequest(r); !ws) return writeWorkspaceRequestError(w, r, ws.error());
  // Built fresh from the server's catalog on every request, nothing cached.
  writeJSON(w, 200, toJSON(buildWizardOptionsPayload(catalog())));
}

}  // namespace api
