// folder_custom_icon.cpp: one `gio set` run per change, bounded in time.
#include "internal/winlayer/folder_custom_icon.hpp"

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/winlayer/desktop_bookmarks.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/process.hpp"

namespace tavrel::winlayer {

namespace {

constexpr const char* kAttribute = "metadata::custom-icon";

// The metadata service lives on the session bus; without its address no
// service can answer, and nothing is started.
bool SessionBusKnown() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address != nullptr && *address != '\0';
}

bool RunGioSet(std::vector<std::string> args) {
  if (!SessionBusKnown()) return false;
  base::ProcessSpec spec;
  spec.program = "gio";
  spec.args = std::move(args);
  auto child = base::Child::Start(spec, {base::Stdio::Null(), base::Stdio::Null(), base::Stdio::Null()});
  if (!child) return false;
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  auto status = child->Wait(ctx);
  cancel();
  return status && status->Success();
}

}  // namespace

bool SetFolderCustomIcon(const std::filesystem::path& folder, const std::filesystem::path& icon) {
  // URIs, so that no path can be read as an option.
  return RunGioSet({"set", "-t", "string", BookmarkUri(folder.string()), kAttribute, BookmarkUri(icon.string())});
}

bool ClearFolderCustomIcon(const std::filesystem::path& folder) {
  return RunGioSet({"set", "-t", "unset", BookmarkUri(folder.string()), kAttribute});
}

}  // namespace tavrel::winlayer
