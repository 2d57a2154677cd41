// relocation_guards.cpp: the proof that lets an unfinished publication travel
// with a move of its working copy, and its rebinding at the new folder
// before the repository's first start there.
#include <memory>
#include <string>
#include <utility>

#include "pkg/commit/errors.hpp"
#include "pkg/commit/relocation.hpp"
#include "pkg/provisioner/relocation.hpp"
#include "pkg/wcidentity/identity.hpp"

namespace tavrel::provisioner {

using wcidentity::ExpectedWorkingCopyIdentity;
using wcidentity::ValidateWorkingCopyIdentity;

namespace {

namespace lr = localrepo;

// Only a plain repository's move that keeps its recovery data may carry a
// publication: an anchor, a partial copy or a repository with a purpose
// never does.
bool publicationCarryingMove(const lr::Record& r) {
  return r.RelocationPreserveRecovery && r.RelocationMoveExisting && !r.Anchor && !r.Sparse && r.Purpose.empty() &&
         r.ConversionID.empty() && !r.RemoteDeletionObserved;
}

base::Result<std::string> proofIn(const std::string& root, const lr::Record& r) {
  return commit::PublicationRelocationProof(root, r.LocalPath, r.PendingLocalPath, r.RepoID, r.RepoURL);
}

}  // namespace

bool detail::publicationRelocationAllowed(const std::string& root, const lr::Record& record) {
  if (!publicationCarryingMove(record)) return false;
  base::Result<std::string> proof = proofIn(root, record);
  if (!proof || proof->empty()) return false;
  if (record.PublicationRelocationProof.empty()) return true;
  return record.PublicationRelocationSource == record.LocalPath && *proof == record.PublicationRelocationProof;
}

base::Result<lr::Record> DaemonProvisioner::bindPublicationRelocation(const lr::Record& record) {
  const std::string root =
      detail::workingCopyRootPresent(record.LocalPath) ? record.LocalPath : record.PendingLocalPath;
  if (commit::HasUnresolvedCommit(root)) {
    if (!detail::publicationRelocationAllowed(root, record))
      return base::Fail("unfinished publication relocation is not proven");
    const std::string proof = TAVREL_TRY(proofIn(root, record));
    return local_->BindRelocationPublication(record, proof);
  }
  if (!record.PublicationRelocationProof.empty())
    return base::Fail("publication disappeared after relocation snapshot");
  return record;
}

base::Status detail::finishPublicationRelocation(lr::Store* store, const config::Repo& repo) {
  if (store == nullptr) return base::Ok();
  base::Result<lr::Record> current = store->CurrentLifecycle(repo.ServerID, repo.ID);
  // A repository without a lifecycle record carries no binding.
  if (!current && base::Is(current.error(), lr::ErrNotExist())) return base::Ok();
  const lr::Record rec = TAVREL_TRY(std::move(current));
  if (rec.PublicationRelocationProof.empty()) return base::Ok();
  if (rec.State != lr::kStateAttached || rec.LocalPath != repo.LocalPath || rec.RepoURL != repo.RepoURL || rec.Anchor ||
      rec.Sparse || !rec.Purpose.empty() || rec.RemoteDeletionObserved) {
    return base::Fail("publication relocation activation does not match runtime");
  }
  TAVREL_TRY(
      ValidateWorkingCopyIdentity(rec.LocalPath, ExpectedWorkingCopyIdentity(rec.ServerID, rec.RepoID, rec.RepoURL)));
  TAVREL_TRY(commit::RebindRelocatedPublication(rec.PublicationRelocationSource, rec.LocalPath, rec.RepoID, rec.RepoURL,
                                                rec.PublicationRelocationProof));
  TAVREL_TRY(store->CompletePublicationRelocation(rec));
  return base::Ok();
}

std::function<base::Status(const config::Repo&)> PublicationRelocationPreparer(std::shared_ptr<lr::Store> store) {
  return [store = std::move(store)](const config::Repo& repo) -> base::Status {
    // Only a read-write runtime publishes, so only it may carry a
    // publication across a move.
    if (repo.Access != "rw") return base::Ok();
    return detail::finishPublicationRelocation(store.get(), repo);
  };
}

}  // namespace tavrel::provisioner
