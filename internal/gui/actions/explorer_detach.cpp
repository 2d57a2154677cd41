// explorer_detach.cpp: a folder named by the file manager's menu, resolved
// to the one repository whose folder it is and handed to the detach that
// keeps every file; any doubt ends in the unavailable prompt.
#include "internal/gui/actions/controller.hpp"
#include "internal/gui/actions/folders.hpp"

namespace tavrel::actions {

namespace {

// One refusal prompt open at a time; the ones meanwhile are dropped.
constexpr std::string_view kExplorerRefusalKey = "explorer-refusal";

bool explorerDetachAllowed(const app::RepoViewModel& r) {
  return r.Attached && !r.Sparse && r.Purpose.empty() && r.AttachmentPolicy != "required";
}

// The one repository whose folder is the named folder; nothing when none
// is, or when two claim it even by a name differing only in letter case, so
// that an ambiguous name never detaches a folder. The folder acted on is the
// exact one: on Linux a letter-case variant is another folder.
std::optional<app::RepoViewModel> soleClaimant(const app::ViewModel& view, const std::string& folder) {
  const std::string wanted = ComparableFolder(folder);
  std::optional<app::RepoViewModel> match;
  std::string matched_folder;
  for (const app::RepoViewModel& repo : view.Repos) {
    std::optional<std::string> theirs = CanonicalExistingFolder(repo.LocalPath);
    if (!theirs || ComparableFolder(*theirs) != wanted) continue;
    if (match) return std::nullopt;
    match = repo;
    matched_folder = *theirs;
  }
  if (matched_folder != folder) return std::nullopt;
  return match;
}

}  // namespace

void Controller::onExplorerDetach(const base::Context& ctx, const tray::Intent& intent) {
  startExplorerDetach(ctx, intent.Path);
}

void Controller::startExplorerDetach(const base::Context& ctx, const std::string& selected) {
  std::string key = OperationKey(StartOperation::kExplorerDetach, {});
  if (!beginOperation(key)) return;
  startTask(ctx, std::move(key), [=, this](const base::Context& task) { explorerDetachFolder(task, selected); });
}

void Controller::explorerDetachFolder(const base::Context& ctx, const std::string& selected) {
  const std::optional<std::string> folder = CanonicalExistingFolder(selected);
  const app::ViewModel view = viewModel();
  if (folder && view.Connected && !view.Stale && view.HasCap("repo.detach")) {
    const std::optional<app::RepoViewModel> repo = soleClaimant(view, *folder);
    if (repo && explorerDetachAllowed(*repo)) {
      startDetachRepositoryMode(ctx, repo->ServerID, repo->ID, false, true, repo->LocalPath);
      return;
    }
  }
  startExplorerRefusal(ctx, selected);
}

void Controller::startExplorerRefusal(const base::Context& ctx, const std::string& path) {
  std::string key(kExplorerRefusalKey);
  if (!beginOperation(key)) return;
  startTask(ctx, std::move(key), [=, this](const base::Context& task) { showCreationUnavailable(task, path); });
}

}  // namespace tavrel::actions
