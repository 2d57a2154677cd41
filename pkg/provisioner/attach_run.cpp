// attach_run.cpp: gives an existing server repository a working copy in a
// local folder (full, sparse, or the bare root of an upload shelf) and hands
// it to the dynamic supervisor.
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/provisioner/provisioner.hpp"
#include "pkg/provisioning/preflight.hpp"
#include "pkg/talk/logger.hpp"
#include "pkg/wcidentity/identity.hpp"

namespace tavrel::provisioner {

using wcidentity::EnsureWorkingCopyIdentity;
using wcidentity::ExpectedWorkingCopyIdentity;
using wcidentity::WorkingCopyIdentity;

namespace {

namespace lr = localrepo;

// Uses lstat, so a symbolic link named .svn does not count as metadata. Any failure to read it
// also counts as absent.
bool hasMetadataFolder(const std::string& folder) {
  struct stat st {};
  const std::string meta = base::JoinPath(folder, ".svn");
  return ::lstat(meta.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// A failure to store the error is dropped, but the warning is still logged. Returning void lets
// runAttach end with "return failAttach(...)".
void DaemonProvisioner::failAttach(const std::string& operation_id, const base::Error& err) {
  base::IgnoreError(local_->MarkError(operation_id, err), "the failure is logged below");
  talk::With("attachment:" + operation_id).Warnf("attachment failed: %v", err);
}

// Removes only .svn and leaves other files in the folder alone. An empty folder is refused because
// the path would become a relative ".svn" under the process's current directory. Removal errors
// are ignored.
void DaemonProvisioner::discardFailedAttachMetadata(const std::string& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(folder) / ".svn", ec);
}

base::Status DaemonProvisioner::checkoutSparseAttachment(const base::Context& ctx, detail::attachmentSVN& svn,
                                                         const std::string& folder, bool resuming,
                                                         const lr::Record& record) {
  // Asked before anything is written, so an adapter without depth support fails with the folder
  // untouched, even when SparsePath is empty.
  auto* depth = dynamic_cast<detail::depthAttachmentSVN*>(&svn);
  if (depth == nullptr) return base::Fail("SVN adapter cannot choose paths in a sparse working copy");
  if (!resuming) {
    auto* sparse = dynamic_cast<detail::sparseAttachmentSVN*>(&svn);
    if (sparse == nullptr) return base::Fail("SVN adapter does not support sparse checkout");
    TAVREL_TRY(sparse->CheckoutDepthEmpty(ctx, record.RepoURL, folder));
  }
  if (!record.SparsePath.empty()) {
    // The identity is in place before the fetch begins, so a run stopped during the update leaves
    // a folder already tied to its server, repository and URL.
    TAVREL_TRY(
        EnsureWorkingCopyIdentity(folder, ExpectedWorkingCopyIdentity(record.ServerID, record.RepoID, record.RepoURL)));
    TAVREL_TRY(depth->UpdateSetDepth(ctx, folder, record.SparsePath, "infinity"));
  }
  return base::Ok();
}

// Runs in a fixed order: path check, checkout in the record's shape, inspection of the result,
// identity file, attached mark, publication. Each failure ends the run through failAttach, so a
// record is published only after all earlier steps succeeded.
void DaemonProvisioner::runAttach(const base::Context& ctx, const lr::Record& record,
                                  const clientprofile::Profile& profile) {
  const std::string& id = record.OperationID;
  // Must be read before the checkout, which creates .svn itself; afterwards a fresh folder would
  // look like a resumed one and its failed metadata would be kept.
  const bool resuming = hasMetadataFolder(record.LocalPath);
  base::Result<provisioning::LocalPathCheck> checked = provisioning::PreflightLocalPath(
      record.LocalPath, resuming ? provisioning::kLocalPathAttachResume : provisioning::kLocalPathAttach,
      otherRoots(id));
  if (!checked) return failAttach(id, checked.error());
  const std::string folder = checked->CanonicalPath;

  const std::shared_ptr<detail::attachmentSVN> svn = newAttachmentSVN_(profile, id);
  const WorkingCopyIdentity expected = ExpectedWorkingCopyIdentity(record.ServerID, record.RepoID, record.RepoURL);
  const detail::infoFunc info = [svn](const base::Context& c, const std::string& target) {
    return svn->GetInfo(c, target);
  };
  if (resuming) {
    // An existing copy goes through this step before any checkout or update command is run on it.
    if (base::Status st = detail::prepareLifecycleWC(ctx, info, folder, expected); !st)
      return failAttach(id, st.error());
  }

  base::Status checkout = base::Ok();
  if (record.Sparse) {
    checkout = checkoutSparseAttachment(ctx, *svn, folder, resuming, record);
  } else if (record.Purpose == lr::kPurposeUploadShelf) {
    // A shelf needs just the bare root, so a resumed one has nothing to fetch and goes straight to
    // the inspection below.
    if (!resuming) {
      auto* sparse = dynamic_cast<detail::sparseAttachmentSVN*>(svn.get());
      if (sparse == nullptr) {
        checkout = base::Fail("SVN adapter does not support sparse checkout");
      } else if (base::Result<std::string> r = sparse->CheckoutDepthEmpty(ctx, record.RepoURL, folder); !r) {
        checkout = base::Fail(r.error());
      }
    }
  } else if (base::Result<std::string> r = svn->Checkout(ctx, record.RepoURL, folder); !r) {
    checkout = base::Fail(r.error());
  }
  if (!checkout) {
    // Only metadata begun by this run is discarded; a resumed copy existed before and keeps its
    // own.
    if (!resuming) discardFailedAttachMetadata(folder);
    return failAttach(id, base::Errorf("checkout shared repository: %w", checkout.error()));
  }

  // Failures from here on leave .svn in place, so a later run on this folder takes the resuming
  // path.
  base::Result<std::string> text = svn->GetInfo(ctx, folder);
  if (!text) return failAttach(id, text.error());
  if (!detail::infoHasURL(*text, record.RepoURL)) {
    return failAttach(id, base::Error::New("working copy URL does not match projected repository"));
  }
  base::Result<std::vector<client::StatusEntry>> entries = svn->Status(ctx, folder, {});
  if (!entries) return failAttach(id, entries.error());
  for (const client::StatusEntry& e : *entries) {
    // The identity file written for a resumed copy lies in the private
    // control folder, which is never versioned; every shape skips it.
    if (detail::isTavrelControlPath(folder, e.Path)) continue;
    // Any other word stops the attachment: an entry reported as "missing" or "modified" fails with
    // its path and that word.
    if (e.Item == "normal" || e.Item == "none" || e.Item == "external") continue;
    return failAttach(id, base::Errorf("checkout is incomplete or modified at %s (%s)", e.Path, e.Item));
  }
  if (base::Status st = EnsureWorkingCopyIdentity(folder, expected); !st) return failAttach(id, st.error());
  // The mark follows the identity file, so a record never says attached while writing the identity
  // has failed.
  if (base::Result<lr::Record> marked = local_->MarkAttached(id, record.RepoID); !marked) {
    return failAttach(id, marked.error());
  }
  publishLocalRecord(ctx, record, profile);
}

}  // namespace tavrel::provisioner
