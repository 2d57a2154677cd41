// shell_roots.cpp: hides the navigation-pane entries of this user's sync-root
// registrations whose folders are gone and that no lifecycle record names.
//
// On this system paths are "/" paths: the shell's "two leading backslashes"
// (network paths) are a raw folder beginning with "//" or "\\", the volume
// root is "/", and the separator that marks containment is "/".
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "internal/winlayer/syncroot_manager.hpp"
#include "pkg/anchorshell/anchorshell.hpp"
#include "pkg/base/ascii.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/scope_exit.hpp"

namespace tavrel::anchorshell {
namespace {

constexpr std::string_view kOwnedPrefix = "Tavrel!";
constexpr size_t kOwnedDigestLength = 64;
// One hive's sync-root manager key may list at most this many registrations
// (of every product) before the reconciliation refuses to guess.
constexpr size_t kMaxShellRoots = 512;

bool lowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Missing only when the folder's own metadata (its final link not followed)
// proves it absent; any other outcome counts as present.
bool folderMissing(const std::string& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0) return false;
  return errno == ENOENT || errno == ENOTDIR;
}

}  // namespace

bool ownedShellID(std::string_view id, std::string_view sid) {
  if (!id.starts_with(kOwnedPrefix)) return false;
  id.remove_prefix(kOwnedPrefix.size());
  if (!id.starts_with(sid)) return false;
  id.remove_prefix(sid.size());
  if (!id.starts_with('!')) return false;
  id.remove_prefix(1);
  return id.size() == kOwnedDigestLength && lowerHex(id);
}

bool shellPathProtected(std::string_view folder, const std::vector<std::string>& protectedFolders) {
  const std::string f = base::AsciiLower(base::CleanPath(folder));
  for (const auto& entry : protectedFolders) {
    if (!base::IsAbsPath(entry)) continue;
    const std::string p = base::AsciiLower(base::CleanPath(entry));
    if (f == p) return true;
    // Joined with the separator, so that "/a/b" does not cover "/a/bc"; the
    // root "/" already ends with it.
    const std::string fs = f.ends_with('/') ? f : f + "/";
    const std::string ps = p.ends_with('/') ? p : p + "/";
    if (p.starts_with(fs) || f.starts_with(ps)) return true;
  }
  return false;
}

std::vector<anchorShellRoot> obsoleteShellRoots(const std::vector<anchorShellRoot>& roots, std::string_view sid,
                                                const std::vector<std::string>& protectedFolders,
                                                const std::function<bool(const std::string&)>& missing) {
  std::vector<anchorShellRoot> out;
  for (const auto& root : roots) {
    if (!ownedShellID(root.id, sid)) continue;
    if (std::any_of(out.begin(), out.end(), [&](const anchorShellRoot& r) { return r.id == root.id; })) continue;
    const std::string clean = base::CleanPath(root.path);
    if (!base::IsAbsPath(clean)) continue;
    if (root.path.starts_with("//") || root.path.starts_with("\\\\") || clean == "/") continue;
    if (shellPathProtected(clean, protectedFolders)) continue;
    if (!missing(clean)) continue;
    out.push_back(root);
  }
  return out;
}

std::string shellFingerprint(std::vector<std::string> protectedFolders) {
  std::sort(protectedFolders.begin(), protectedFolders.end());
  std::string joined;
  for (size_t i = 0; i < protectedFolders.size(); i++) {
    if (i > 0) joined.push_back('\0');
    joined += protectedFolders[i];
  }
  return base::Sha256Hex(joined);
}

base::Result<std::vector<anchorShellRoot>> readAnchorShellRoots(const winlayer::Registry& registry,
                                                                const std::string& sid) {
  std::vector<anchorShellRoot> out;
  for (winlayer::Hive hive : {winlayer::Hive::kCurrentUser, winlayer::Hive::kLocalMachine}) {
    auto names = registry.SubKeys(hive, winlayer::kSyncRootManagerKey);
    if (!names) {
      if (winlayer::Win32ErrorOf(names.error()) == winlayer::win32::kErrorFileNotFound) continue;
      return base::Fail(names.error());
    }
    if (names->size() > kMaxShellRoots) return base::Fail("too many Shell roots to reconcile safely");
    for (const auto& name : *names) {
      if (!ownedShellID(name, sid)) continue;
      const std::string key =
          std::string(winlayer::kSyncRootManagerKey) + "\\" + name + "\\" + std::string(winlayer::kUserSyncRootsKey);
      auto value = registry.GetValue(hive, key, sid);
      if (!value || (value->type != winlayer::kRegSz && value->type != winlayer::kRegExpandSz)) continue;
      out.push_back(anchorShellRoot{name, winlayer::RegSzText(*value)});
    }
  }
  return out;
}

bool anchorShell::reconcileShellWith(const base::Context& ctx, const shellDiscovery& discover) {
  if (!deps_.localIntentMu || !deps_.lifecycle) return true;
  auto held = deps_.localIntentMu->TryEnter();
  if (!held) return false;
  base::ScopeExit release([fn = *held] { fn(); });

  std::vector<std::string> protectedFolders;
  for (const auto& r : deps_.lifecycle->List()) {
    protectedFolders.push_back(r.LocalPath);
    protectedFolders.push_back(r.PendingLocalPath);
    protectedFolders.push_back(r.PreservedAlternatePath);
  }
  std::string fingerprint = shellFingerprint(protectedFolders);
  if (fingerprint == shellState_) return true;
  // A failed reconciliation waits for the next change of the folders.
  shellState_ = std::move(fingerprint);

  auto [budget, cancel] = base::Context::WithTimeout(ctx, deps_.timings.attempt);
  base::ScopeExit cancelled([&cancel] { cancel(); });

  auto version = deps_.call(budget, "", {"version"});
  if (!version || !version->ok || !detail::hasFeature(*version, "shell_hide_obsolete_v1")) return true;

  auto sid = deps_.userSid();
  if (!sid) {
    deps_.log.Warnf("read Shell registration owner: %v", sid.error());
    return true;
  }
  auto roots = discover(*sid);
  if (!roots) {
    deps_.log.Warnf("read Shell registrations: %v", roots.error());
    return true;
  }
  for (const auto& root : obsoleteShellRoots(*roots, *sid, protectedFolders, folderMissing)) {
    if (budget.IsDone()) break;
    auto hidden = deps_.call(budget, "", {"shell-hide-obsolete", "--root", root.path, "--registration-id", root.id});
    if (!hidden || !hidden->ok) {
      // The call's error prints as Go prints an absent one.
      const std::string callErr = hidden ? std::string("<nil>") : hidden.error().Message();
      deps_.log.Warnf("hide obsolete Shell entry: %s (%s): %v", hidden ? hidden->error : std::string(),
                      hidden ? hidden->hresult : std::string(), callErr);
    }
  }
  return true;
}

}  // namespace tavrel::anchorshell
