// session_port_test_support.hpp: a session port whose steps a test sets one
// by one, each absent until set, as the bridge's tests need them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/anchorbridge/bridge.hpp"

namespace tavrel::anchorbridge {

// Each override looks at its function when it is called, so a test may set or replace a step after
// the port is installed. While unset, Observe, OnConnected and Received do nothing and Materialize
// gives the base port's answer.
struct TestPort final : SessionPort {
  std::function<void(const base::Context&, anchorBridge&)> observe;
  std::function<void(const base::Context&)> onConnected;
  std::function<base::Result<materialized>(const base::Context&, const std::string&)> materialize;
  std::function<base::Result<bool>(const base::Context&, const std::string&, std::optional<int64_t>)> readyToAdopt;
  std::function<base::Status(const base::Context&, const std::string&, int64_t)> adopt;
  std::function<void(const std::string&, int64_t, std::optional<int64_t>)> received;

  void Observe(const base::Context& ctx, anchorBridge& b) override {
    if (observe) observe(ctx, b);
  }
  void OnConnected(const base::Context& ctx) override {
    if (onConnected) onConnected(ctx);
  }
  base::Result<materialized> Materialize(const base::Context& ctx, const std::string& identity) override {
    return materialize ? materialize(ctx, identity) : SessionPort::Materialize(ctx, identity);
  }
  // Both adoption steps must be set; with only one of them the port still says that it does not
  // adopt.
  bool Adopts() const override { return readyToAdopt && adopt; }
  base::Result<bool> ReadyToAdopt(const base::Context& ctx, const std::string& identity,
                                  std::optional<int64_t> size) override {
    // Called without a check, and an empty std::function throws std::bad_function_call, so Adopts
    // must have answered true before. The same holds for Adopt.
    return readyToAdopt(ctx, identity, size);
  }
  base::Status Adopt(const base::Context& ctx, const std::string& identity, int64_t revision) override {
    return adopt(ctx, identity, revision);
  }
  void Received(const std::string& identity, int64_t revision, std::optional<int64_t> size) override {
    if (received) received(identity, revision, size);
  }
};

// The TestPort of bridge, installed first when it has none (owned by the
// bridge).
inline TestPort& InstallTestPort(anchorBridge& bridge) {
  // The cast gives null for an empty port and for a port of another type; either is then replaced
  // by a new TestPort.
  if (auto* installed = dynamic_cast<TestPort*>(bridge.port.get())) return *installed;
  auto port = std::make_unique<TestPort>();
  // Taken before the move empties port; the object itself stays where it is on the heap.
  TestPort& ref = *port;
  bridge.port = std::move(port);
  return ref;
}

}  // namespace tavrel::anchorbridge
