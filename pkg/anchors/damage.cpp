// damage.cpp: the entries of an anchor folder whose cloud metadata cannot
// be read. While they exist a failed preparation of the anchor is not tried
// again: removing them needs the administrator's "tavrel anchor-repair". The
// finding is shown in the repository's status, each change logged once, and
// when the damage is gone every provider watch looks at its connection at
// once, since the repair detached and attached the filter meanwhile.
#include <algorithm>

#include "pkg/anchors/manager.hpp"
#include "pkg/config/test_settings.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"

namespace tavrel::anchors {

namespace {

constexpr size_t kDamageSample = 5;

// Changed: damage appeared, went, or its count differs.
bool DamageChanged(const std::optional<contract::v1::AnchorDamage>& before,
                   const std::optional<contract::v1::AnchorDamage>& now) {
  if (before.has_value() != now.has_value()) return true;
  return before && before->Entries != now->Entries;
}

}  // namespace

void applyDamageWatchSetting(managerOptions& options, const char* value) {
  const std::optional<std::chrono::nanoseconds> every =
      config::TestDurationSetting(kDamageWatchEnv, value, std::chrono::milliseconds(1), kDamagedEvery, options.log);
  if (every) options.damagedEvery = std::chrono::duration_cast<base::Clock::Duration>(*every);
}

int64_t anchorManager::inspectDamage(const localrepo::Record& record) {
  const std::string key = anchorKey(record);
  // The scan only reads, and may take long on a large folder: it runs
  // outside the lock.
  base::Result<std::vector<std::string>> found =
      ports_.scanDamage ? ports_.scanDamage(record.LocalPath) : base::Fail("no damage scan");
  std::optional<contract::v1::AnchorDamage> before, now;
  {
    std::lock_guard lock(damageMu_);
    if (auto it = damage_.find(key); it != damage_.end()) before = it->second;
    // A scan that failed proves nothing: the last finding stays in force.
    if (!found) return before ? before->Entries : 0;
    if (found->empty()) {
      damage_.erase(key);
    } else {
      now = contract::v1::AnchorDamage{
          .Entries = static_cast<int64_t>(found->size()),
          .Sample = std::vector<std::string>(
              found->begin(), found->begin() + static_cast<ptrdiff_t>(std::min(found->size(), kDamageSample))),
      };
      damage_[key] = *now;
    }
  }
  const bool changed = DamageChanged(before, now);
  const talk::Logger log = talk::With("anchor:" + record.ServerID + "/" + record.RepoID);
  if (now && changed) {
    log.Warnf(
        "%d entries at %s have cloud metadata the cloud-files filter cannot read; removing them needs administrator rights",
        now->Entries, record.LocalPath);
  } else if (!now && before) {
    log.Infof("no unreadable entries remain at %s", record.LocalPath);
    suspectProviders();
  }
  const bool installed = publishDamage(record);
  if (((installed && now) || changed) && opts_.contract != nullptr) {
    opts_.contract->NewRepoEvent(record.RepoID, "repo.state_changed");
  }
  return now ? now->Entries : 0;
}

std::optional<contract::v1::AnchorDamage> anchorManager::damageOf(const std::string& key) const {
  std::lock_guard lock(damageMu_);
  auto it = damage_.find(key);
  if (it == damage_.end()) return std::nullopt;
  return it->second;
}

bool anchorManager::publishDamage(const localrepo::Record& record) {
  if (opts_.contract == nullptr) return false;
  std::shared_ptr<ipcserver::RepoState> live = opts_.contract->RepoState(record.ServerID, record.RepoID);
  if (!live) return false;
  live->SetAnchorDamageSource([this, key = anchorKey(record)] { return damageOf(key); });
  std::lock_guard lock(damageMu_);
  std::weak_ptr<ipcserver::RepoState>& published = damagePublished_[anchorKey(record)];
  // Compared as owners: a live state made anew after the last one went
  // counts as new even at the same address.
  const bool same = !published.owner_before(live) && !live.owner_before(published) && !published.expired();
  if (same) return false;
  published = live;
  return true;
}

void anchorManager::watchAnchorDamage(const base::Context& ctx, base::Clock::Duration damaged,
                                      base::Clock::Duration healthy, const std::function<int64_t()>& inspect) {
  while (!ctx.IsDone()) {
    const base::Clock::Duration pause = inspect() > 0 ? damaged : healthy;
    if (!ctx.Sleep(pause)) return;
  }
}

base::Signal anchorManager::providerSuspected() {
  std::lock_guard lock(damageMu_);
  return providerSuspect_;
}

void anchorManager::suspectProviders() {
  std::lock_guard lock(damageMu_);
  providerSuspect_.Fire();
  providerSuspect_ = base::Signal();
}

}  // namespace tavrel::anchors
