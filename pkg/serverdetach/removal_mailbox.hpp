// removal_mailbox.hpp: the servers removed on this computer that the
// supervisor loop has yet to stop.
//
// The server detach service tells of a removal from a contract handler that
// must not wait for the loop, and a removal must never be lost: a removed
// server that kept polling and running its instances would go on using
// credentials the user has just taken away. A bounded queue can offer only
// one of the two, so removals go into a set instead: posting takes a short
// lock and never waits, and a server removed again before the loop took it
// is only there once.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "pkg/base/signal.hpp"

namespace tavrel::serverdetach {

class RemovalMailbox {
 public:
  RemovalMailbox() = default;
  RemovalMailbox(const RemovalMailbox&) = delete;
  RemovalMailbox& operator=(const RemovalMailbox&) = delete;

  // Leaves the server for the loop. Never waits.
  void Post(const std::string& server_id) {
    std::lock_guard lock(mu_);
    if (!pending_.insert(server_id).second) return;
    order_.push_back(server_id);
    ready_.Signal();
  }
  // Fires while the mailbox holds a server (a fresh signal after it was
  // emptied).
  base::Signal Ready() { return ready_.Ready(); }
  // The server posted first, without waiting.
  std::optional<std::string> TryReceive() {
    std::lock_guard lock(mu_);
    if (order_.empty()) return std::nullopt;
    std::string id = std::move(order_.front());
    order_.pop_front();
    pending_.erase(id);
    if (order_.empty()) ready_.Take();
    return id;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return order_.size();
  }

 private:
  mutable std::mutex mu_;
  std::deque<std::string> order_;  // arrival order of the pending servers
  std::set<std::string> pending_;
  base::WakeOne ready_;
};

}  // namespace tavrel::serverdetach
