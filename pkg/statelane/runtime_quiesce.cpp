// runtime_quiesce.cpp: stopping one repository's instance for a while.
#include "pkg/statelane/runtime_quiesce.hpp"

#include <optional>
#include <utility>

#include "pkg/statelane/projection.hpp"

namespace tavrel::statelane {

using canonicalrebuild::RepositoryInstanceControl;
using repoinstances::RepoRuntime;
using repoinstances::RepoRuntimes;

namespace {

// The view lists the record's repository exactly once, and every entry for
// it is an active plain repository with the record's address and access.
bool viewConfirms(const clientview::View& view, const localrepo::Record& record) {
  // Counts instead of stopping at the first good entry, because a repeated entry disqualifies the
  // view too: docs, notes, docs gives 2 and no entry gives 0, and both answer false.
  int matches = 0;
  for (const clientview::Repository& r : view.Repositories) {
    if (r.RepoID != record.RepoID) continue;
    // Access has to be "r" or "rw" as well as equal to the record's, so a record and a view that
    // agree on some other value are still refused.
    if (r.State != "active" || r.URL != record.RepoURL || (r.Access != "r" && r.Access != "rw") ||
        r.Access != record.Access || !r.Purpose.empty()) {
      return false;
    }
    ++matches;
  }
  return matches == 1;
}

}  // namespace

bool detail::conversionQuiesceResumeAllowed(const ProvisionedAttachment& request, const clientview::View& view,
                                            const localrepo::Store* lifecycle) {
  // An empty conversion ID is refused before the store is asked, since a record without a
  // conversion would compare equal to it further down.
  if (!request.Quiesce || request.Detach || !request.Conversion || request.Conversion->ConversionID.empty() ||
      lifecycle == nullptr) {
    return false;
  }
  auto current = lifecycle->CurrentLifecycle(request.Repo.ServerID, request.Repo.ID);
  if (!current) return false;
  const localrepo::Record& r = *current;
  const ConversionQuiesceIntent& intent = *request.Conversion;
  if (r.State != localrepo::kStateRelocating || r.OperationID != intent.AttachmentID ||
      r.ConversionID != intent.ConversionID || r.LocalPath != intent.SourcePath || r.RepoURL != intent.URL) {
    return false;
  }
  if (!r.RelocationQueued || !r.RelocationMoveExisting || r.PendingLocalPath.empty() || r.RemoteDeletionObserved ||
      !r.LastError.empty() || r.Anchor || r.Sparse || !r.Purpose.empty()) {
    return false;
  }
  return viewConfirms(view, r);
}

bool RecoveryRelocationResumeAllowed(const localrepo::Store* lifecycle, const ProvisionedAttachment& request,
                                     const clientview::View& view) {
  // A request that carries a conversion is turned away here, while the conversion test requires
  // one, so at most one of the two tests can accept a given request.
  if (!request.Quiesce || request.Detach || request.Conversion || !request.RecoveryMove || lifecycle == nullptr) {
    return false;
  }
  auto current = lifecycle->CurrentLifecycle(request.Repo.ServerID, request.Repo.ID);
  // Comparing whole records refuses the request if the stored record has changed since its copy
  // was taken. LastError, Anchor and Sparse need no test below: their values pass when the copy
  // carries them too.
  if (!current || *current != *request.RecoveryMove) return false;
  const localrepo::Record& r = *current;
  // Any started queued move qualifies, not only one that keeps recovery
  // data: none of them is handed to the loop at start-up, so after a restart
  // each finds no runtime to stop.
  if (!r.RelocationQueued || !r.RelocationMoveExisting || r.State != localrepo::kStateRelocating ||
      r.RemoteDeletionObserved || !r.ConversionID.empty() || r.PendingLocalPath.empty()) {
    return false;
  }
  return viewConfirms(view, r);
}

base::Status QuiesceProjectedRuntime(const base::Context& ctx, reposupervisor::Supervisor& supervisor,
                                     RepoRuntimes& runtimes, const localrepo::Store* lifecycle,
                                     const ProvisionedAttachment& request, const clientview::View& view) {
  const std::string& server_id = request.Repo.ServerID;
  const reposupervisor::Key key{server_id, request.Repo.ID};
  std::optional<RepoRuntime> removed;
  // The runtime is moved out before the erase destroys its entry, and is held until the supervisor
  // has answered. On this path neither resume test runs, so lifecycle may be null.
  if (auto it = runtimes.find(key); it != runtimes.end()) {
    removed = std::move(it->second);
    runtimes.erase(it);
  } else if (!detail::conversionQuiesceResumeAllowed(request, view, lifecycle) &&
             !RecoveryRelocationResumeAllowed(lifecycle, request, view)) {
    return base::Fail("attached runtime or authoritative projection is unavailable");
  }
  // Missing from the desired set, the repository's instance stops; the
  // others are kept as they run.
  const auto desired = AttachedProjection(server_id, view, runtimes);
  // An allowed repeat comes through here as well, with nothing removed and so nothing to put back.
  // A view at generation 2 fails while the supervisor holds generation 1.
  base::Status st = supervisor.ApplyLocalAttachment(ctx, server_id, view.Generation, desired);
  if (!st && removed) runtimes[key] = std::move(*removed);
  return st;
}

base::Status ExchangeAttachment(const base::Context& ctx, AttachmentQueue* attachments, ProvisionedAttachment msg) {
  if (attachments == nullptr) return base::Fail("repository supervisor attachment channel is unavailable");
  msg.Result = NewAttachmentReply();
  // A second handle is needed for the wait, since Send takes msg and its Result away.
  const std::shared_ptr<detail::attachmentReply> reply = msg.Result;
  if (!attachments->Send(ctx, std::move(msg))) {
    // Send also fails when the context has ended; that error is answered first, so a caller can
    // tell a cancellation from a closed channel.
    TAVREL_TRY(ctx.Err());
    return base::Fail("repository supervisor attachment channel is unavailable");
  }
  // The reply channel is never closed: Receive answers or fails.
  base::Result<std::optional<base::Status>> answer = reply->Receive(ctx);
  // The wait can fail when the context ends, but the message has been handed over by then and the
  // loop may still carry it out.
  if (!answer) return base::Fail(answer.error());
  return std::move(**answer);
}

namespace {

class loopInstanceControl : public RepositoryInstanceControl {
 public:
  explicit loopInstanceControl(std::shared_ptr<AttachmentQueue> attachments) : attachments_(std::move(attachments)) {}

  base::Status Stop(const base::Context& ctx, const config::Repo& repo) override {
    ProvisionedAttachment msg;
    msg.Repo = repo;
    // Neither Conversion nor RecoveryMove is set, so both resume tests refuse this message: a
    // second Stop without a Start in between fails for want of a runtime.
    msg.Quiesce = true;
    return ExchangeAttachment(ctx, attachments_.get(), std::move(msg));
  }

  base::Status Start(const base::Context& ctx, const config::Repo& repo) override {
    ProvisionedAttachment msg;
    msg.Repo = repo;
    return ExchangeAttachment(ctx, attachments_.get(), std::move(msg));
  }

 private:
  std::shared_ptr<AttachmentQueue> attachments_;
};

}  // namespace

std::shared_ptr<RepositoryInstanceControl> NewLoopInstanceControl(std::shared_ptr<AttachmentQueue> attachments) {
  return std::make_shared<loopInstanceControl>(std::move(attachments));
}

}  // namespace tavrel::statelane
