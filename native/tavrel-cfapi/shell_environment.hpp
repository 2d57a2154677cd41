// shell_environment.hpp: what the shell verbs of this program work on: the
// registry, the log of shell notifications, the desktop bookmarks and the
// user the registrations belong to.
//
// A verb builds one from the process environment; tests build their own over
// temporary files.
#pragma once

#include <filesystem>
#include <string>

#include "internal/winlayer/desktop_bookmarks.hpp"
#include "internal/winlayer/registry.hpp"
#include "internal/winlayer/shell_notify.hpp"
#include "internal/winlayer/syncroot_manager.hpp"
#include "internal/winlayer/user_sid.hpp"

namespace tavrel::cfapi {

struct ShellEnvironment {
  winlayer::Registry registry;
  winlayer::ShellNotifier notifier;
  std::filesystem::path bookmarks;
  std::string user_sid;

  // The sync-root manager over this registry, for this user.
  winlayer::SyncRootManager Manager() const { return winlayer::SyncRootManager(registry, {user_sid, bookmarks}); }

  // The current user's files and identifier.
  static ShellEnvironment FromProcess() {
    return ShellEnvironment{winlayer::Registry(), winlayer::ShellNotifier(), winlayer::DefaultBookmarksFile(),
                            winlayer::CurrentUserSid()};
  }
};

}  // namespace tavrel::cfapi
