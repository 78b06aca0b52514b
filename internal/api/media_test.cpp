// Attached optical media: cache names, the volume descriptor check, and the
// password that never leaves the server.
#include <gtest/gtest.h>

#include "internal/api/media.h"
#include "internal/api/testdata/server_fixture.h"
#include "internal/base/text.h"
#include "internal/base/digest.h"
#include "internal/downloader/testserver/server.h"
#include "tests/support/support.h"

namespace api {
namespace {

std::string hash10(const std::string& url) { return base::sha256Hex(url).substr(0, 10); }

TEST(AttachedMediaTest, CacheNames) {
  struct Case {
    std::string url, name;
  } cases[] = {
      {"https://example.com/media/dvd.iso?token=1", "dvd-{}.iso"},
      {"https://example.com/media/dvd.iso?token=2", "dvd-{}.iso"},
      {"https://example.com/tools.ISO", "tools-{}.ISO"},
      {"https://example.com/files/driver", "driver-{}.iso"},
      {"https://example.com/files/driver/", "driver-{}.iso"},
      // No path: the text before "?" gives the element, so the host is the
      // stem (and a dotted host's last label the extension).
      {"http://nas:8080", "nas-8080-{}.iso"},
      {"http://nas:8080/?x=1", "nas-8080-{}.iso"},
      {"https://example.com/", "example-{}.com"},
      {"https://example.com/my%20disc%20image.iso", "my-disc-image-{}.iso"},
      {"https://example.com/--%C3%A9t%C3%A9..iso", "t-{}.iso"},
      {"https://example.com/%E2%98%83.img", "attached-media-{}.img"},
      {"https://example.com/a.tar.gz", "a.tar-{}.gz"},
      {"not a url at all", "not a url at all-{}.iso"},
  };
  for (const auto& c : cases) {
    std::string want = fmt::format(fmt::runtime(c.name), hash10(c.url));
    if (c.url == "not a url at all") want = "not-a-url-at-all-" + hash10(c.url) + ".iso";
    EXPECT_EQ(attachedMediaFileName(c.url), want) << c.url;
  }
  EXPECT_NE(attachedMediaFileName(cases[0].url), attachedMediaFileName(cases[1].url));
  EXPECT_EQ(attachedMediaFileName("  https://example.com/dvd.iso "), attachedMediaFileName("https://example.com/dvd.iso"));
}

TEST(AttachedMediaTest, SanitizedStems) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"two words", "two-words"},      {" padded ", "padded"},    {"-.lead.and.trail.-", "lead.and.trail"},
      {"\xc3\xa9t\xc3\xa9", "t"},      {"a\xff\xfe" "b", "a--b"}, {"***", "attached-media"},
      {"", "attached-media"},          {"ok_name-1.2", "ok_name-1.2"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeFileStem(c.in), c.want) << c.in;
}

TEST(AttachedMediaTest, ACacheNameMustBeAPlainFileName) {
  auto bad = attachedMediaCachePath("/cache", "http://127.0.0.1:1/disc.%00x");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("is not a plain file name"), std::string::npos);
  config::Config cfg;
  cfg.media.cdrom.sourceUrl = "http://127.0.0.1:1/disc.%00x";
  EXPECT_EQ(desiredAttachedMediaPath(cfg, "/cache"), "");
  cfg.media.cdrom.sourceUrl = "https://example.com/dvd.iso";
  EXPECT_EQ(desiredAttachedMediaPath(cfg, "/cache"), "/cache/optical/dvd-" + hash10(cfg.media.cdrom.sourceUrl) + ".iso");
  cfg.media.cdrom.sourcePath = " /media//x/../disc.iso ";  // the local path wins
  EXPECT_EQ(desiredAttachedMediaPath(cfg, "/cache"), "/media/disc.iso");
  EXPECT_EQ(desiredAttachedMediaPath(config::Config{}, "/cache"), "");
}

TEST(AttachedMediaTest, PasswordsAreRedacted) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://user:secret@host/x.iso", "http://user:xxxxx@host/x.iso"},
      {"https://user:p@ss:w@host:8443/x?y=1", "https://user:xxxxx@host:8443/x?y=1"},
      {"http://user@host/x.iso", "http://user@host/x.iso"},
      {"http://host/a@b:c", "http://host/a@b:c"},
      {"no scheme user:pw@host", "no scheme user:pw@host"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactURLPassword(c.in), c.want) << c.in;
}

// A file of size bytes with the identifier at the given sector (none when < 0).
std::string image(size_t size, int sector, const std::string& id = "CD001") {
  std::string data(size, '\0');
  if (sector >= 0) data.replace(static_cast<size_t>(sector) * 2048 + 1, 5, id);
  return data;
}

TEST(AttachedMediaTest, VolumeDescriptorRule) {
  testsupport::TempDir dir;
  struct Case {
    std::string name;
    std::string data;
    std::string error;  // "" when accepted; else the start of the text
  } cases[] = {
      {"smallest.iso", image(34816, 16), ""},
      {"udf.iso", image(200000, 63, "NSR03"), ""},
      {"bea.iso", image(40000, 17, "BEA01"), ""},
      {"late.iso", image(200000, 64), "attached media does not look like an ISO/UDF optical image: "},
      {"blank.iso", image(100000, -1), "attached media does not look like an ISO/UDF optical image: "},
      {"small.iso", image(30000, -1), "attached media too small to contain ISO/UDF descriptors: "},
      {"empty.iso", "", "attached media is not a non-empty regular file: "},
  };
  for (const auto& c : cases) {
    std::string path = dir.write(c.name, c.data);
    base::Error err = validateAttachedMediaFile(" " + path + " ");
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
    } else {
      EXPECT_EQ(err.text(), c.error + path) << c.name;
    }
  }
  EXPECT_EQ(validateAttachedMediaFile(dir.path()).text(), "attached media is not a non-empty regular file: " + dir.path());
  EXPECT_TRUE(base::isNotExist(validateAttachedMediaFile(dir.file("missing.iso"))));
  EXPECT_EQ(validateAttachedMediaFile("  ").text(), "attached media path is empty");
  EXPECT_FALSE(opticalDescriptorPresent(image(16 * 2048 + 5, -1) + "CD001"));
}

class ResolveMediaTest : public testing::ServerFixture {};

TEST_F(ResolveMediaTest, LocalFilesAndNothingConfigured) {
  auto ws = workspace("lab");
  config::Config cfg;
  auto none = ws->resolveAttachedMedia(base::Context::background(), cfg);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  cfg.media.cdrom.sourcePath = dir_.write("any.bin", "x");  // a local file is not checked
  EXPECT_EQ(ws->resolveAttachedMedia(base::Context::background(), cfg).value_or(""), cfg.media.cdrom.sourcePath);
  cfg.media.cdrom.sourcePath = dir_.file("missing.iso");
  auto missing = ws->resolveAttachedMedia(base::Context::background(), cfg);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "attached media path is not available: " + dir_.file("missing.iso"));
  EXPECT_TRUE(ws->hub->Recent(0).empty());
}

TEST_F(ResolveMediaTest, ADownloadEndsAtItsTimeLimit) {
  build({WithAttachedMediaTimeout(std::chrono::milliseconds(500))});
  downloader::testserver::Server web;
  downloader::testserver::Resource slow;
  slow.size = 1 << 20;
  slow.stallAfter = 4096;
  web.add("/slow.iso", slow);
  auto ws = workspace("lab");
  config::Config cfg;
  cfg.media.cdrom.sourceUrl = web.url("/slow.iso");
  auto got = ws->resolveAttachedMedia(base::Context::background(), cfg);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::startsWith(got.error().text(), "download attached media: get \"" + web.url("/slow.iso") + "\": "))
      << got.error().text();
  std::string cache = desiredAttachedMediaPath(cfg, dir_.file("cache/iso"));
  EXPECT_FALSE(base::statPath(cache + ".part"));
  EXPECT_FALSE(base::statPath(cache));
}

// The downloaded medium is on disk before its cache name, and the name is
// made durable before the machine is given it: after a power cut the next
// start never takes a name for bytes that were not written. Read from the
// calls of a traced run of this test.
TEST_F(ResolveMediaTest, ADownloadedMediumIsOnDiskBeforeItsName) {
  if (!testsupport::tracedFolder().empty()) {
    downloader::testserver::Server web;
    downloader::testserver::Resource disc;
    disc.body = image(34816, 16);
    web.add("/disc.iso", disc);
    auto ws = workspace("lab");
    config::Config cfg;
    cfg.media.cdrom.sourceUrl = web.url("/disc.iso");
    auto got = ws->resolveAttachedMedia(base::Context::background(), cfg);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(base::readFile(*got).value_or(""), disc.body);
    return;
  }
  // The child's folders are its own; the medium's name holds the server's port.
  auto calls = testsupport::rerunTraced(DOWNLOADER_SYNC_TRACE, dir_.path());
  std::string optical = "/cache/iso/optical";
  EXPECT_EQ(testsupport::missingInOrder(calls, {"fsync *" + optical + "/disc-*.iso.part",
                                                "rename *" + optical + "/disc-*.iso.part *" + optical + "/disc-*.iso",
                                                "fsync *" + optical}),
            "");
}

// Another server sharing the cache folder downloads the same medium: its
// partial file is neither emptied nor removed, and this download fails
// clearly. Once that one has ended, the download takes the file over.
TEST_F(ResolveMediaTest, AnotherServersRunningDownloadIsLeftAlone) {
  downloader::testserver::Server web;
  downloader::testserver::Resource disc;
  disc.size = 1 << 20;
  web.add("/disc.iso", disc);
  auto ws = workspace("lab");
  config::Config cfg;
  cfg.media.cdrom.sourceUrl = web.url("/disc.iso");
  std::string part = dir_.write("cache/iso/optical/" + attachedMediaFileName(cfg.media.cdrom.sourceUrl) + ".part",
                                "their first bytes");
  ASSERT_EQ(part, desiredAttachedMediaPath(cfg, dir_.file("cache/iso")) + ".part");
  auto held = downloader::openLockedPartial(part);
  ASSERT_TRUE(held) << held.error().text();

  auto got = ws->resolveAttachedMedia(base::Context::background(), cfg);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "another download is writing " + part);
  EXPECT_EQ(base::readFile(part).value_or(""), "their first bytes");

  held->reset();
  got = ws->resolveAttachedMedia(base::Context::background(), cfg);
  ASSERT_FALSE(got);  // the pattern is no optical image
  EXPECT_TRUE(base::startsWith(got.error().text(), "attached optical media validation failed: ")) << got.error().text();
  EXPECT_FALSE(base::statPath(part));
}

}  // namespace
}  // namespace api
