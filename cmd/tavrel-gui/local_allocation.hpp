// local_allocation.hpp: the local disk-allocation meter behind the bridge's
// meter port, with its cache beside the client-profile root.
#pragma once

#include <filesystem>
#include <memory>

#include "cmd/tavrel-gui/gui_service.hpp"
#include "internal/gui/localallocation/localallocation.hpp"

namespace tavrel::gui {

class LocalAllocationPort final : public LocalAllocationMeter {
 public:
  explicit LocalAllocationPort(localallocation::ManagerOptions options) : manager_(std::move(options)) {}
  void Update(std::vector<AllocationRoot> roots, bool busy) override;
  std::map<std::string, AllocationValue> Values() const override;
  void Run(const base::Context& ctx, std::function<void()> changed) override;

 private:
  localallocation::Manager manager_;
};

// "gui/local-allocation.json" in the folder that holds the client-profile
// root activation_state; none for a blank root.
std::filesystem::path LocalAllocationCachePath(const std::filesystem::path& activation_state);
// The program's meter; null (no meter) for a blank root.
std::shared_ptr<LocalAllocationMeter> NewLocalAllocationMeter(const std::filesystem::path& activation_state);

}  // namespace tavrel::gui
