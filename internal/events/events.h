// The per-workspace event hub. Every long-running part publishes progress and
// trouble here; the hub keeps the most recent events for late joiners and
// fans each new one out to every subscriber's bounded queue. Publishing never
// blocks: a subscriber that does not keep up loses events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/sync.h"
#include "internal/base/timefmt.h"

namespace events {

struct Event {
  std::string type;                // lower-case dotted word ("vm.start") or "warn"/"error"
  std::string message;             // human-readable text
  std::optional<base::json> data;  // details; absent (or null) means no "data" key
  base::Time timestamp;            // publish time, UTC
};

// {"type":..,"message":..,["data":..,]"timestamp":"RFC 3339 UTC"}.
base::json toJSON(const Event& e);

// The receiving end of one subscription. pop() returns nullopt once the
// subscriber is removed and what was queued has been read.
using Queue = base::BoundedQueue<Event>;

inline constexpr size_t kMaxRecent = 300;
inline constexpr size_t kQueueCapacity = 128;

class Hub {
 public:
  Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // A new subscriber: ids are 1, 2, 3, ... and never reused. The queue holds
  // up to 128 events; later ones are dropped while it is full.
  std::pair<int64_t, std::shared_ptr<Queue>> Subscribe();
  // Removes the subscriber and closes its queue, ending a blocked receiver.
  // Ids that are not subscribed are ignored.
  void Unsubscribe(int64_t id);
  // Records the event (the last 300 are kept) and offers it to every queue
  // without waiting. Data should be a record (field order) or built with
  // base::sortedObject for string-keyed maps. Never blocks.
  void Publish(std::string type, std::string message, std::optional<base::json> data = std::nullopt);
  // A copy of the last n recorded events, oldest first; all of them when n
  // is 0 or less or at least the number recorded.
  std::vector<Event> Recent(int n) const;

 private:
  mutable std::shared_mutex mu_;
  int64_t nextID_ = 0;                                        // last id handed out
  std::unordered_map<int64_t, std::shared_ptr<Queue>> clients_;  // id -> queue
  std::vector<Event> recent_;                                 // oldest first, at most maxRecent_
  const size_t maxRecent_ = kMaxRecent;
};

// A hub shared by the workspace runtime and the parts that publish to it.
std::shared_ptr<Hub> NewHub();

}  // namespace events
