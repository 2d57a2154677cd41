// linux_system.hpp: the System of anchor repair over the tavrel-cloudfs
// service: the filter is detached and attached per sync root, unreadable
// means damaged placeholder metadata, and entries are removed from the
// backing folder while the filter is away.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "internal/anchorrepair/anchorrepair.hpp"
#include "internal/winlayer/cloudfiles/cloudfiles.hpp"

namespace tavrel::anchorrepair {

class LinuxSystem final : public System {
 public:
  // The service listening at socket (DefaultSocketPath() for the command).
  explicit LinuxSystem(std::filesystem::path socket);

  base::Status Attach(const std::string& volume) override;
  base::Status Detach(const std::string& volume) override;
  base::Result<std::vector<Entry>> List(const std::string& folder) override;
  base::Status RemoveCloudEntry(const std::string& anchor, const std::string& entry, bool directory) override;
  base::Result<std::string> SyncRootProvider(const std::string& folder) override;
  base::Result<bool> Unreadable(const std::string& path) override;

 private:
  winlayer::cloudfiles::Platform platform_;
};

// The failure of a FilterDetach or FilterAttach result: ErrElevationNeeded
// (wrapped with the result) for access denied and elevation required,
// else "cloud files filter on <volume>: 0x%08x"; success for a
// non-negative result.
[[nodiscard]] base::Status FilterResult(const std::string& volume, winlayer::cloudfiles::HRESULT hr);

}  // namespace tavrel::anchorrepair
