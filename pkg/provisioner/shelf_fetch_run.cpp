// shelf_fetch_run.cpp: the provisioner's run of a shelf record's pending
// fetch: the sparse shelf copy, the refusal of local changes, the download
// of the one item, its proof against the upload receipt and, for an import,
// the placement into the parent working copy.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/folderdecor/folderdecor.hpp"
#include "pkg/provisioner/provisioner.hpp"
#include "pkg/provisioner/shelf_fetch.hpp"
#include "pkg/talk/logger.hpp"
#include "pkg/wcidentity/identity.hpp"

namespace tavrel::provisioner {

using wcidentity::ExpectedWorkingCopyIdentity;
using wcidentity::WorkingCopyIdentity;

namespace {

namespace lr = localrepo;

bool hasPlacement(const lr::ShelfFetch& fetch) { return fetch.Placement != lr::ShelfPlacement{}; }

// The entry of a status scan that is a local change of the shelf copy, and
// the state to report for it; nothing for an entry that may stay.
std::optional<std::string> localChange(const std::string& root, const client::StatusEntry& e) {
  std::string path = base::CleanPath(e.Path);
  if (!base::IsAbsPath(path)) path = base::JoinPath(root, path);
  if (e.Item == "unversioned" &&
      (path == base::JoinPath(root, "desktop.ini") || path == base::JoinPath(root, ".tavrel"))) {
    return std::nullopt;
  }
  if (e.Item != "normal" && e.Item != "none") return e.Item;
  // A property or tree conflict leaves the item itself "normal".
  if (e.Conflicted) return std::string("conflicted");
  return std::nullopt;
}

// Gives the shelf copy's folder the shelf icon. A failure only warns: the
// icon never fails the fetch.
void decorateShelf(const std::string& id, const std::string& folder) {
  const talk::Logger logger = talk::With("shelf:" + id);
  base::Result<std::string> icon = folderdecor::ShelfFolderIconPath();
  if (!icon) {
    logger.Warnf("prepare shelf icon: %v", icon.error());
    return;
  }
  if (base::Status st = folderdecor::MarkManagedFolder(folder, *icon); !st) {
    logger.Warnf("decorate shelf: %v", st.error());
  }
}

}  // namespace

void DaemonProvisioner::runShelfFetch(const base::Context& ctx, const lr::Record& given,
                                      const clientprofile::Profile& profile) {
  const std::string id = given.OperationID;
  const lr::ShelfFetch fetch = given.ShelfFetch;
  base::Result<lr::Record> started = local_->SetShelfFetchState(id, fetch.ID, "running");
  if (!started) return;
  lr::Record record = *started;

  const auto fail = [&](const base::Error& err) {
    base::IgnoreError(local_->SetShelfFetchState(id, fetch.ID, "failed", err),
                      "the failure is logged below and a fetch no longer pending keeps its state");
    talk::With("shelf:" + id).Warnf("selected download failed: %v", err);
    detail::cleanupShelfStage(fetch);
  };
  // The stage goes only once the completion is durable: until then a
  // restart must still see stage and destination as one file.
  const auto complete = [&] {
    decorateShelf(id, record.LocalPath);
    if (local_->SetShelfFetchState(id, fetch.ID, "complete")) detail::cleanupShelfStage(fetch);
  };

  std::shared_ptr<detail::attachmentSVN> svn;
  const auto adapter = [&]() -> detail::attachmentSVN& {
    if (!svn) svn = newAttachmentSVN_(profile, id);
    return *svn;
  };
  const detail::infoFunc info = [&](const base::Context& c, const std::string& target) {
    return adapter().GetInfo(c, target);
  };
  const bool placing = hasPlacement(fetch);
  const lr::ShelfPlacement& placement = fetch.Placement;
  const WorkingCopyIdentity parent =
      ExpectedWorkingCopyIdentity(record.ServerID, placement.ParentRepoID, placement.ParentURL);

  if (placing) {
    if (base::Status st = detail::prepareLifecycleWC(ctx, info, placement.ParentRoot, parent); !st)
      return fail(st.error());
    base::Result<bool> published = detail::shelfPlacementPublished(fetch);
    if (!published) return fail(published.error());
    if (*published) return complete();
  }

  if (record.State == lr::kStateAttaching) {
    runAttach(ctx, record, profile);
    std::optional<lr::Record> again = local_->Get(id);
    if (!again || again->State != lr::kStateAttached) return fail(base::Error::New("sparse shelf attachment failed"));
    record = *again;
  }
  if (record.State != lr::kStateAttached || !lr::ValidShelfPath(fetch.RepoPath)) {
    return fail(base::Error::New("shelf is not attached"));
  }

  const std::string& root = record.LocalPath;
  const std::string target = base::JoinPath(root, fetch.RepoPath);
  if (base::Status st = detail::shelfSafeTarget(root, fetch.RepoPath); !st) return fail(st.error());
  const WorkingCopyIdentity shelf = ExpectedWorkingCopyIdentity(record.ServerID, record.RepoID, record.RepoURL);
  if (base::Status st = detail::prepareLifecycleWC(ctx, info, root, shelf); !st) return fail(st.error());

  base::Result<std::vector<client::StatusEntry>> entries = adapter().Status(ctx, root, {});
  if (!entries) return fail(entries.error());
  for (const client::StatusEntry& e : *entries) {
    if (std::optional<std::string> state = localChange(root, e)) {
      return fail(base::Error::New(
          base::Sprintf("local shelf changes must be resolved before download: %s (%s)", e.Path, *state)));
    }
  }

  auto* fetcher = dynamic_cast<detail::sparseFetchAttachmentSVN*>(&adapter());
  if (fetcher == nullptr) return fail(base::Error::New("SVN adapter does not support selected shelf download"));
  if (base::Status st = fetcher->FetchSparsePath(ctx, root, target); !st) return fail(st.error());
  if (base::Status st = detail::shelfSafeTarget(root, fetch.RepoPath); !st) return fail(st.error());

  base::Result<detail::shelfFileSum> sum = detail::sumShelfFile(target);
  if (!sum) return fail(sum.error());
  if (sum->Size != fetch.Size || sum->SHA256 != fetch.SHA256) {
    return fail(base::Error::New("download does not match shelf receipt; local bytes preserved"));
  }

  if (placing) {
    if (base::Status st = detail::prepareLifecycleWC(ctx, info, placement.ParentRoot, parent); !st)
      return fail(st.error());
    if (base::Status st = detail::placeShelfFile(target, fetch); !st) return fail(st.error());
  }
  complete();
}

void InstallShelfFetchHooks(DaemonProvisioner& p, ProvisionerOperationHooks& hooks) {
  hooks.runShelfFetch = [&p](const base::Context& ctx, const lr::Record& record,
                             const clientprofile::Profile& profile) {
    p.runShelfFetch(ctx, record, profile);
    return base::Ok();
  };
}

}  // namespace tavrel::provisioner
