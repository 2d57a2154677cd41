// local_allocation.cpp: the meter's port for the bridge.
#include "cmd/tavrel-gui/local_allocation.hpp"

namespace tavrel::gui {

// The roots come by value, so their strings and hints are moved into the manager's own root type,
// in the same order, and the caller's list is untouched unless it was moved in.
void LocalAllocationPort::Update(std::vector<AllocationRoot> roots, bool busy) {
  std::vector<localallocation::Root> measured;
  measured.reserve(roots.size());
  for (AllocationRoot& r : roots) {
    measured.push_back({.Server = std::move(r.Server),
                        .Repo = std::move(r.Repo),
                        .Path = std::move(r.Path),
                        .Hints = std::move(r.Hints)});
  }
  manager_.Update(std::move(measured), busy);
}

// Builds a fresh map on each call, so a caller may keep or change it without touching the manager.
std::map<std::string, AllocationValue> LocalAllocationPort::Values() const {
  std::map<std::string, AllocationValue> out;
  for (auto& [server, v] : manager_.Values()) {
    out.emplace(server,
                AllocationValue{.Bytes = v.Bytes, .Known = v.Known, .State = v.State, .MeasuredAt = v.MeasuredAt});
  }
  return out;
}

void LocalAllocationPort::Run(const base::Context& ctx, std::function<void()> changed) { manager_.Run(ctx, changed); }

std::filesystem::path LocalAllocationCachePath(const std::filesystem::path& activation_state) {
  // Without this check a blank root would give a relative "gui/..." path under the working
  // directory.
  if (activation_state.empty()) return {};
  // Purely lexical: "/a/state" gives a file in "/a/gui", but "/a/state/" gives one in
  // "/a/state/gui".
  return activation_state.parent_path() / "gui" / localallocation::kCacheFileName;
}

std::shared_ptr<LocalAllocationMeter> NewLocalAllocationMeter(const std::filesystem::path& activation_state) {
  std::filesystem::path cache = LocalAllocationCachePath(activation_state);
  if (cache.empty()) return nullptr;
  return std::make_shared<LocalAllocationPort>(localallocation::ManagerOptions{.CachePath = std::move(cache)});
}

}  // namespace tavrel::gui
