#include "internal/events/events.h"

#include <algorithm>
#include <mutex>

namespace events {

base::json toJSON(const Event& e) {
  base::json out = base::json::object();
  out["type"] = e.type;
  out["message"] = e.message;
  if (e.data) out["data"] = *e.data;
  out["timestamp"] = base::formatRFC3339(e.timestamp);
  return out;
}

Hub::Hub() { recent_.reserve(maxRecent_); }

std::shared_ptr<Hub> NewHub() { return std::make_shared<Hub>(); }

std::pair<int64_t, std::shared_ptr<Queue>> Hub::Subscribe() {
  auto q = std::make_shared<Queue>(kQueueCapacity);
  std::unique_lock lock(mu_);
  int64_t id = ++nextID_;
  clients_.emplace(id, q);
  return {id, q};
}

void Hub::Unsubscribe(int64_t id) {
  std::unique_lock lock(mu_);
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  // Closing under the lock, in the same step as the removal, means Publish
  // never offers to a closed queue.
  it->second->close();
  clients_.erase(it);
}

void Hub::Publish(std::string type, std::string message, std::optional<base::json> data) {
  // A JSON null is no data too, so Publish(t, m, nullptr) leaves the key out.
  if (data && data->is_null()) data.reset();
  Event e{std::move(type), std::move(message), std::move(data), base::now()};
  std::unique_lock lock(mu_);
  if (maxRecent_ > 0) {
    if (recent_.size() < maxRecent_) {
      recent_.push_back(e);
    } else {
      std::move(recent_.begin() + 1, recent_.end(), recent_.begin());
      recent_.back() = e;
    }
  }
  // tryPush only takes the queue's own short lock and never waits for room.
  for (auto& [id, q] : clients_) q->tryPush(e);
}

std::vector<Event> Hub::Recent(int n) const {
  std::shared_lock lock(mu_);
  if (recent_.empty()) return {};
  if (n > 0 && static_cast<size_t>(n) < recent_.size()) {
    return std::vector<Event>(recent_.end() - n, recent_.end());
  }
  return recent_;
}

}  // namespace events
