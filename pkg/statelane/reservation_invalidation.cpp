// reservation_invalidation.cpp: local mutations and released locks in the
// state lane.
//
// A mutation of a repository's server-side locks or content moves the
// repository's mutation epoch at its start and at its end, so a refresh that
// read the repository across either point never writes what it read; the end
// of the last mutation asks for a fresh refresh. A lock released here leaves
// the cached rows at once, before the next refresh confirms it.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/lexical_path.hpp"
#include "pkg/statelane/reservation_projection.hpp"

namespace tavrel::statelane {

namespace {

std::vector<std::string_view> lexicalElements(std::string_view clean) {
  std::vector<std::string_view> out;
  if (clean == "." || clean == "/") return out;
  if (clean.starts_with('/')) clean.remove_prefix(1);
  while (!clean.empty()) {
    const size_t slash = clean.find('/');
    out.push_back(clean.substr(0, slash));
    if (slash == std::string_view::npos) break;
    clean.remove_prefix(slash + 1);
  }
  return out;
}

// target relative to base, lexically, with "/" separators; none when it
// cannot be told without the current folder (one path absolute and the other
// not, or base climbing above where target starts).
std::optional<std::string> relativeSlashPath(std::string_view base, std::string_view target) {
  const std::string b = base::CleanPath(base);
  const std::string t = base::CleanPath(target);
  if (base::IsAbsPath(b) != base::IsAbsPath(t)) return std::nullopt;
  if (b == t) return ".";
  const std::vector<std::string_view> be = lexicalElements(b);
  const std::vector<std::string_view> te = lexicalElements(t);
  size_t common = 0;
  while (common < be.size() && common < te.size() && be[common] == te[common]) ++common;
  std::string out;
  for (size_t i = common; i < be.size(); ++i) {
    if (be[i] == "..") return std::nullopt;
    out += out.empty() ? ".." : "/..";
  }
  for (size_t i = common; i < te.size(); ++i) {
    if (!out.empty()) out += '/';
    out += te[i];
  }
  return out;
}

}  // namespace

std::function<void()> ReservationProjectionCoordinator::BeginMutation(const reposupervisor::Key& key) {
  {
    std::unique_lock lock(mu_);
    mutating_[key]++;
    invalidateLocked(key);
  }
  std::weak_ptr<ReservationProjectionCoordinator> weak = weak_from_this();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  return [weak, key, ended] {
    // Only the first call ends the mutation, so a repeated call cannot
    // count down a mutation that is still in flight.
    if (ended->exchange(true)) return;
    auto self = weak.lock();
    if (!self) return;
    int64_t remaining = 0;
    {
      std::unique_lock lock(self->mu_);
      int64_t& n = self->mutating_[key];
      --n;
      remaining = n;
      self->invalidateLocked(key);
    }
    if (remaining == 0 && self->scheduler_ != nullptr && !self->Paused(key.ServerID)) {
      self->scheduler_->Schedule(key.ServerID);
    }
  };
}

void ReservationProjectionCoordinator::ObserveRelease(const reposupervisor::Key& key, const std::string& wc,
                                                      const std::string& path, const std::string& token) {
  const std::optional<std::string> rel = relativeSlashPath(wc, path);
  if (!rel) return;
  std::unique_lock lock(mu_);
  detail::cachedReservationResult record = recordLocked(key);
  if (record.result.Reservations) {
    std::vector<resv1::Reservation> kept;
    kept.reserve(record.result.Reservations->size());
    for (resv1::Reservation& row : *record.result.Reservations) {
      if (row.Path == *rel && row.Token == token) continue;
      kept.push_back(std::move(row));
    }
    record.result.Reservations = std::move(kept);
  }
  results_[key] = std::move(record);
}

}  // namespace tavrel::statelane
