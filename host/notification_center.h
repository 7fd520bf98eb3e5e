#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vantrel {

struct Notification {
  std::string name;
  const void* object = nullptr;  // the sender, if any
};

/// Delivers named notifications to observers, in the order they registered.
class NotificationCenter {
 public:
  using Handler = std::function<void(const Notification&)>;

  /// Registers `observer` for `name` from any sender.
  void addObserver(const void* observer, std::string name, Handler handler);
  /// Removes every registration of `observer`; safe while a notification is posted.
  void removeObserver(const void* observer);
  void postNotification(const std::string& name, const void* object = nullptr);

  std::size_t observerCount() const { return entries_.size(); }

 private:
  struct Entry {
    std::uint64_t id;
    const void* observer;
    std::string name;
    Handler handler;
  };
  std::vector<Entry> entries_;
  std::uint64_t nextId_ = 1;
};

}  // namespace vantrel
