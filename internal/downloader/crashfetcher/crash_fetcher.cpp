// Usage: downloader_crash_fetcher ranged|single <url> <size> <dest>
// Downloads url (no checksum, so only the size vouches for the file) to
// dest the way the service would, by parallel ranges or one stream. The
// download test kills it part-way and then checks what is left.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/downloader/downloader.h"
#include "internal/events/events.h"

int main(int argc, char** argv) {
  std::string way = argc == 5 ? argv[1] : "";
  if (way != "ranged" && way != "single") {
    std::fprintf(stderr, "usage: downloader_crash_fetcher ranged|single <url> <size> <dest>\n");
    return 2;
  }
  auto hub = events::NewHub();
  auto svc = way == "ranged" ? downloader::NewService(hub)
                             : std::make_shared<downloader::Service>(hub, downloader::ServiceOptions{});
  downloader::Source src{argv[2], "", std::strtoll(argv[3], nullptr, 10), "microsoft", ""};
  base::Error err = svc->Download(base::Context::background(), src, argv[4], true);
  if (err) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  return 0;
}
