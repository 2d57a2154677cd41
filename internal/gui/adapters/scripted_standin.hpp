// scripted_standin.hpp: the contract stand-in of the adapters' tests
// (test-only): each command answered with the result its script gives (a
// real daemon cannot echo another operation, state or count on demand), and
// every request kept.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/testing/standin/scripted_daemon.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/ipcclient/client.hpp"

namespace tavrel::adapters::test {

class ScriptedStandIn {
 public:
  // Results by command; a command the script does not name gets "".
  explicit ScriptedStandIn(std::map<std::string, std::string> results)
      : results_(std::move(results)),
        daemon_(tmp_ / "tavrel.sock", testing::standin::Answer([this](const contract::v1::Request& q) {
                  std::lock_guard lock(mu_);
                  requests_.push_back(q);
                  auto it = results_.find(q.command);
                  return testing::standin::OkLine(q, it == results_.end() ? "" : it->second);
                })) {}

  ipcclient::Client Contract() const {
    ipcclient::Client c;
    c.socket_path = tmp_ / "tavrel.sock";
    c.timeout = std::chrono::seconds(30);
    c.client_id = "tavrel-gui";
    return c;
  }
  std::vector<contract::v1::Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  testing::TempDir tmp_;
  std::map<std::string, std::string> results_;
  mutable std::mutex mu_;  // guards requests_
  std::vector<contract::v1::Request> requests_;
  testing::standin::ScriptedDaemon daemon_;
};

}  // namespace tavrel::adapters::test
