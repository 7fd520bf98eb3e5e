#include "host/notification_center.h"

#include <algorithm>

namespace vantrel {

void NotificationCenter::addObserver(const void* observer, std::string name, Handler handler) {
  entries_.push_back({nextId_++, observer, std::move(name), std::move(handler)});
}

void NotificationCenter::removeObserver(const void* observer) {
  std::erase_if(entries_, [observer](const Entry& e) { return e.observer == observer; });
}

void NotificationCenter::postNotification(const std::string& name, const void* object) {
  // Handlers may add or remove observers: walk a snapshot of ids and skip the removed.
  std::vector<std::uint64_t> ids;
  for (const auto& e : entries_) {
    if (e.name == name) ids.push_back(e.id);
  }
  const Notification note{name, object};
  for (auto id : ids) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
    if (it == entries_.end()) continue;
    Handler handler = it->handler;  // the entry may go while it runs
    handler(note);
  }
}

}  // namespace vantrel
