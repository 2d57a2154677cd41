// view_freshness.hpp: how current the daemon's copy of each server's client
// view is: the generation fetched and when the server generated it, when it
// was fetched, the last fetch failure and the failures since the last
// success, the newest generation the server says it produced, and whether
// the server has detached this client. The tracker folds these facts into
// the server's activation status; nothing is persisted.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/base/clock.hpp"
#include "pkg/base/error.hpp"
#include "pkg/contract/v1/records.hpp"

namespace tavrel::statelane {
namespace detail {

struct serverViewFreshness {
  int64_t generation = 0;
  std::optional<base::Clock::WallTime> generatedAt;
  std::optional<base::Clock::WallTime> syncedAt;
  std::string lastError;
  int64_t failures = 0;
  int64_t producedGeneration = 0;
  std::optional<base::Clock::WallTime> producedAt;
  bool detached = false;
  friend bool operator==(const serverViewFreshness&, const serverViewFreshness&) = default;
};

}  // namespace detail

// Safe from every task. An entry is made by the first recording call for a
// server and is never removed.
class ViewFreshness {
 public:
  // The real clock when null.
  explicit ViewFreshness(std::shared_ptr<base::Clock> clock = nullptr);

  // A fetch of the server's view succeeded: the view's generation and the
  // time it states it was generated at (none when it states none); the
  // fetch time is now, and the failure count and text are reset.
  void Synced(const std::string& server_id, int64_t generation, std::optional<base::Clock::WallTime> generated_at);
  // A fetch failed; no error changes nothing at all.
  void Failed(const std::string& server_id, const std::optional<base::Error>& err);
  // The newest generation the server reports having produced.
  void Produced(const std::string& server_id, int64_t generation, std::optional<base::Clock::WallTime> produced_at);
  // Detaching also clears the failures; attaching again changes the flag only.
  void Detached(const std::string& server_id, bool detached);

  // The status with the eight view freshness fields taken from the
  // server's entry (times only where known); unchanged without an entry.
  contract::v1::ActivationStatus Apply(contract::v1::ActivationStatus status) const;

  // A copy of the server's entry, if any.
  std::optional<detail::serverViewFreshness> Entry(const std::string& server_id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, detail::serverViewFreshness> servers_;
  const std::shared_ptr<base::Clock> now_;
};

}  // namespace tavrel::statelane
