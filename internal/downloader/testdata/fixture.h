// Tests: what the download tests read back from a hub and from disk.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/events/events.h"

namespace downloader::testing {

// The events of one type the hub still holds, oldest first.
inline std::vector<events::Event> eventsOf(const events::Hub& hub, const std::string& type) {
  std::vector<events::Event> out;
  for (auto& e : hub.Recent(0)) {
    if (e.type == type) out.push_back(e);
  }
  return out;
}

// An event's data as compact JSON; "" when it has none.
inline std::string dataOf(const events::Event& e) { return e.data ? base::marshalCompact(*e.data) : ""; }

// A file's size; -1 when it cannot be read.
inline int64_t sizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace downloader::testing
