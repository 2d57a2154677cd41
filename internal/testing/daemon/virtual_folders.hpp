// virtual_folders.hpp: the end-to-end rig of a real daemon serving one
// repository of tavrel-server as a virtual folder (test-only): the built
// cloud-files helper starts the real tavrel-cloudfs for the installation's
// runtime folder, and the folder is asked for until it is a ready, mounted
// root. Skips where mounting is refused (no root, no /dev/fuse). A test
// program that uses it depends on tavrel-cfapi and tavrel-cloudfs besides
// the rig's own programs.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/testing/daemon/end_to_end.hpp"
#include "internal/winlayer/cloudfiles/cloudfiles.hpp"
#include "internal/winlayer/cloudfiles/testing/service_process.hpp"
#include "pkg/base/json.hpp"

namespace tavrel::testing::daemon {

// The cloud-files helper this tree built.
std::string CloudFilesHelper();

// The anchor tree file as the daemon last saved it (null while none).
base::json::Value TreeFile(const fs::path& folder);

// Whether every entry of the tree file carries the remote identity of the
// file's revision (none the plain path of a tree built from the seed).
bool RemoteIdentitiesAt(const fs::path& folder, int64_t revision);

class VirtualFolderEndToEnd : public DaemonEndToEnd {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The environment of a daemon that finds the helper, with the registry
  // and the shell's notifications kept in the test's folder.
  std::vector<std::string> Env() const;

  // Switches the server's virtual folders through the daemon's contract;
  // the daemon's answer, nullopt when it refused (its error in last_).
  std::optional<cv1::VirtualFoldersStatus> SwitchVirtualFolders(bool enabled);

  // Enrols, makes the repository "docs" (and "other") holding files, waits
  // until the daemon offers both and switches virtual folders on for the
  // server.
  void OfferVirtualFolders(const std::map<std::string, std::string>& files, std::string& repo_id, std::string& other_id,
                           const std::vector<std::string>& more_env = {});

  // As OfferVirtualFolders, then asks for "docs" as a virtual folder in
  // desk/docs until it is ready.
  void ReadyAnchor(const std::map<std::string, std::string>& files, std::string& repo_id, std::string& other_id,
                   cv1::RepoAnchorCreatePayload& create, std::optional<cv1::RepoHeadWriteResult>& created,
                   const std::vector<std::string>& more_env = {});

  // Waits until the first plan after the connection is applied: every
  // entry carries the remote identity of the tree file's revision. Until
  // then the refresh rewrites each placeholder, holding it against every
  // other open for a moment.
  void AwaitFirstPlan();

  // Starts the daemon again with the rig's environment and more, and waits
  // until repo_id's virtual folder is ready and its working copy needs no
  // recovery: a daemon that stopped while the copy was being recovered
  // recovers it first, and the folder's helper is refused every download
  // until then.
  void RestartUntilReady(const std::string& repo_id, const std::vector<std::string>& more = {});

  // The anchor's runtime phase as repo.status shows it ("" while none).
  std::string Phase(const std::string& repo_id, std::string* detail = nullptr);

  // The helper's own answers about items of the virtual folder, in order.
  std::vector<base::json::Value> FileStates(const std::vector<std::string>& rels);

  // Whether the user's GTK bookmarks hold a line for the folder.
  bool Bookmarked() const;

  std::optional<cv1::RepoExplorerShortcutStatus> Shortcut(const std::string& repo_id,
                                                          std::optional<bool> visible = std::nullopt,
                                                          const std::string& wc_id = "");

  bool Advertises(const std::string& capability);

  static pid_t ProcessWith(const std::string& text);
  static pid_t ProcessWith(const std::vector<std::string>& texts);

  // The connected helper serving the folder.
  pid_t ConnectedHelper() const { return ProcessWith("connect --root " + folder_.string()); }

  // The records of the fetch timing trace written so far.
  std::vector<base::json::Value> TraceRecords() const;
  // The Subversion helper processes the daemon's fetches started, as the
  // trace recorded them so far.
  int TracedServerReads() const;
  // The fetch lines the download guard refused.
  int TracedRefusals() const;

  // The folder ReadyAnchor imports whole as the repository's first revision:
  // files written there beforehand are imported beside the ones it is given,
  // so a large seed need not be held in memory.
  fs::path SeedFolder() const { return tmp_ / "seed"; }

  fs::path folder_;
};

}  // namespace tavrel::testing::daemon
