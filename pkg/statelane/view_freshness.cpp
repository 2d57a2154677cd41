/*
 * Keeps one in-memory entry per server and copies it into activation statuses on request. Synced,
 * Failed, Produced and Detached write to the entry from separate events and may come in any order,
 * while Apply and Entry read it. One mutex guards the map, so a reader sees the whole of a
 * recorded event or nothing of it.
 */
#include "pkg/statelane/view_freshness.hpp"

#include <utility>

#include "pkg/base/time.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::statelane {

ViewFreshness::ViewFreshness(std::shared_ptr<base::Clock> clock)
    : now_(clock ? std::move(clock) : base::Clock::Real()) {}

void ViewFreshness::Synced(const std::string& server_id, int64_t generation,
                           std::optional<base::Clock::WallTime> generated_at) {
  std::lock_guard lock(mu_);
  auto& s = servers_[server_id];
  s.generation = generation;
  s.generatedAt = generated_at;
  s.syncedAt = now_->WallNow();
  s.lastError.clear();
  s.failures = 0;
}

void ViewFreshness::Failed(const std::string& server_id, const std::optional<base::Error>& err) {
  // Returns before the map is touched, because the lookup below would create an entry.
  if (!err) return;
  std::lock_guard lock(mu_);
  auto& s = servers_[server_id];
  ++s.failures;
  // The count adds up but the text is replaced, so after two failures the entry shows 2 with the
  // second message.
  s.lastError = std::string(base::TrimSpace(err->Message()));
}

void ViewFreshness::Produced(const std::string& server_id, int64_t generation,
                             std::optional<base::Clock::WallTime> produced_at) {
  std::lock_guard lock(mu_);
  auto& s = servers_[server_id];
  s.producedGeneration = generation;
  s.producedAt = produced_at;
}

void ViewFreshness::Detached(const std::string& server_id, bool detached) {
  std::lock_guard lock(mu_);
  auto& s = servers_[server_id];
  s.detached = detached;
  // Failures recorded later, while still detached, count again from zero; the flag does not stop
  // Failed.
  if (detached) {
    s.lastError.clear();
    s.failures = 0;
  }
}

contract::v1::ActivationStatus ViewFreshness::Apply(contract::v1::ActivationStatus status) const {
  std::lock_guard lock(mu_);
  // Uses find so that asking about an unknown server creates no entry.
  auto it = servers_.find(status.ServerID);
  if (it == servers_.end()) return status;
  const auto& s = it->second;
  status.ViewGeneration = s.generation;
  // An unknown time leaves the status's own value, whereas the counts, error text and flag are
  // overwritten even when zero or empty.
  if (s.generatedAt) status.ViewGeneratedAt = base::FormatRFC3339Nano(*s.generatedAt);
  if (s.syncedAt) status.ViewSyncedAt = base::FormatRFC3339Nano(*s.syncedAt);
  status.ViewSyncError = s.lastError;
  status.ViewSyncFailures = s.failures;
  status.Detached = s.detached;
  status.ServerViewGeneration = s.producedGeneration;
  if (s.producedAt) status.ServerViewProducedAt = base::FormatRFC3339Nano(*s.producedAt);
  return status;
}

std::optional<detail::serverViewFreshness> ViewFreshness::Entry(const std::string& server_id) const {
  std::lock_guard lock(mu_);
  auto it = servers_.find(server_id);
  if (it == servers_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tavrel::statelane
