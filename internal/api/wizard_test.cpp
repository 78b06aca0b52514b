/*
 * Pins the wizard's JSON answer against parsed catalogs. The first test feeds five entries, one
 * with an empty url that must not appear, and checks order, sources, defaults and two full image
 * objects. The second gives a catalog whose only entry is hidden, and an empty catalog, and
 * compares both against one expected document spelled out key by key, so any change to key order,
 * fixed tables or fallbacks breaks it.
 */
#include "internal/api/wizard.h"

#include <gtest/gtest.h>

namespace api {
namespace {

// Four visible entries in an order the wizard must re-sort, beside a hidden one.
constexpr const char* kFourEntries = R"YAML(schemaVersion: 1
images:
  - {id: ms-11-en, source: microsoft, label: "Win 11 en", version: win11x64, language: en, edition: PRO,
     release: "25H2", architecture: x64, url: "https://dl.example.test/11en.iso", size: 7000}
  - {id: tor-11-zh, source: torrent, label: "Win 11 zh", version: win11x64, language: zh, edition: PRO,
     architecture: x64, size: 8000, sha256: "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
     url: "magnet:?xt=urn:btih:509135ce29acc152de151c1e37e09930f16f23b5&dn=11zh.iso"}
  - {id: ms-hidden, source: microsoft, label: "Hidden", version: win10x64, language: en, edition: PRO,
     architecture: x64, url: ""}
  - {id: tor-10-zh, source: torrent, label: "Win 10 zh", version: win10x64, language: zh, edition: PRO,
     release: "22H2", architecture: x64, size: 9000,
     sha256: "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
     url: "magnet:?xt=urn:btih:3a8a09a5aae8aca84d3990ce62a2c664e2ef5892&dn=10zh.iso"}
  - {id: ms-11-zh, source: microsoft, label: "Win 11 zh", version: win11x64, language: zh, edition: PRO,
     architecture: x64, url: "https://dl.example.test/11zh.iso"}
)YAML";

// A parse failure is recorded but not fatal; the empty catalog lets the test go on and fail on its
// expectations.
imagecatalog::Catalog parse(const char* doc) {
  auto c = imagecatalog::Parse(doc);
  EXPECT_TRUE(c) << c.error().text();
  return c.value_or(imagecatalog::Catalog());
}

TEST(WizardOptionsTest, VisibleEntriesInCatalogOrderWithTheFirstPreselected) {
  base::json p = toJSON(buildWizardOptionsPayload(parse(kFourEntries)));
  std::vector<std::string> ids;
  for (const auto& img : p["images"]) ids.push_back(img["id"]);
  // ms-hidden is missing because its url is empty; the expected order puts both torrent entries
  // before the microsoft ones.
  EXPECT_EQ(ids, (std::vector<std::string>{"tor-10-zh", "tor-11-zh", "ms-11-en", "ms-11-zh"}));
  // Sources follow the first image seen of each, so torrent precedes microsoft, with
  // quoravel-files appended last.
  EXPECT_EQ(base::marshalCompact(p["imageSources"]),
            R"([{"id":"torrent","label":"BitTorrent"},{"id":"microsoft","label":"Microsoft Direct"},)"
            R"({"id":"quoravel-files","label":"Quoravel Files"}])");
  // All four image fields of the defaults come from tor-10-zh, the first listed image; the rest
  // are the fixed defaults.
  EXPECT_EQ(base::marshalCompact(p["defaults"]),
            R"({"catalogId":"tor-10-zh","imageSource":"torrent","version":"win10x64","language":"zh",)"
            R"("bootProfile":"uefi-tpm","vncTransport":"websockify","vmPreset":"balanced"})");
  // No digest; release only where there is one; url, filename and size always.
  EXPECT_EQ(base::marshalCompact(p["images"][0]),
            R"({"id":"tor-10-zh","source":"torrent","label":"Win 10 zh","version":"win10x64","language":"zh",)"
            R"("edition":"PRO","release":"22H2","architecture":"x64",)"
            R"("url":"magnet:?xt=urn:btih:3a8a09a5aae8aca84d3990ce62a2c664e2ef5892\u0026dn=10zh.iso",)"
            R"("filename":"10zh.iso","size":9000})");
  // This entry has no release and no size in the YAML, so the release key is absent and size is 0;
  // its filename comes from the catalog though the YAML gives none.
  EXPECT_EQ(base::marshalCompact(p["images"][3]),
            R"({"id":"ms-11-zh","source":"microsoft","label":"Win 11 zh","version":"win11x64","language":"zh",)"
            R"("edition":"PRO","architecture":"x64","url":"https://dl.example.test/11zh.iso","filename":"11zh.iso",)"
            R"("size":0})");
}

// Its single entry has an empty url, so no image is fetchable and the fallback defaults apply.
TEST(WizardOptionsTest, NoFetchableEntryFallsBackToALocalFile) {
  constexpr const char* hiddenOnly = R"YAML(schemaVersion: 1
images:
  - {id: ms-hidden, source: microsoft, label: "Hidden", version: win10x64, language: zh, edition: PRO,
     architecture: x64, url: ""}
)YAML";
  // The whole answer, so the key order and the empty lists are pinned too.
  std::string want =
      R"({"imageSources":[{"id":"quoravel-files","label":"Quoravel Files"}],"images":[],"profiles":[)";
  // Profiles come from the library, so their part of the expected text is built with the same five
  // keys in the same order the wizard writes.
  for (const auto& prof : imagecatalog::Profiles()) {
    // Adds a comma before every profile but the first, which follows the opening bracket.
    if (want.back() != '[') want += ",";
    want += base::marshalCompact(base::json{{"id", prof.ID},
                                            {"label", prof.Label},
                                            {"version", prof.Version},
                                            {"edition", prof.Edition},
                                            {"architecture", prof.Architecture}});
  }
  want += R"(],"languages":[{"code":"en","label":"English","culture":"en-US","recommended":true},)"
          R"J({"code":"zh","label":"Chinese (Simplified)","culture":"zh-CN","recommended":false}],)J"
          R"("defaults":{"catalogId":"","imageSource":"quoravel-files","version":"win11x64","language":"en",)"
          R"("bootProfile":"uefi-tpm","vncTransport":"websockify","vmPreset":"balanced"},)"
          R"("constraints":{"bootProfiles":["legacy","uefi","uefi-tpm"],"vncTransports":["websockify",)"
          R"("qemu-websocket"],"vmPresets":[)"
          R"({"id":"small","label":"Small","description":"2 vCPU / 2G RAM / 48G disk","memory":"2G",)"
          R"("cpuCores":2,"diskSize":"48G","recommended":false},)"
          R"({"id":"balanced","label":"Balanced","description":"2 vCPU / 4G RAM / 64G disk","memory":"4G",)"
          R"("cpuCores":2,"diskSize":"64G","recommended":true},)"
          R"({"id":"performance","label":"Performance","description":"4 vCPU / 8G RAM / 128G disk",)"
          R"("memory":"8G","cpuCores":4,"diskSize":"128G","recommended":false}]}})";
  // A catalog of hidden entries and an empty catalog must give the identical answer.
  EXPECT_EQ(base::marshalCompact(toJSON(buildWizardOptionsPayload(parse(hiddenOnly)))), want);
  EXPECT_EQ(base::marshalCompact(toJSON(buildWizardOptionsPayload(imagecatalog::Catalog()))), want);
  // Pins the profile count so the loop above cannot pass by producing an empty list.
  EXPECT_EQ(imagecatalog::Profiles().size(), 10u);
}

}  // namespace
}  // namespace api
