// file_delete.cpp: the Explorer delete of a connected anchor's file, bound
// to one helper connection: the coordinator gets the manager's outside
// operations, and refusals reach the working copy's error log.
#include <memory>

#include "pkg/anchordelete/coordinator.hpp"
#include "pkg/anchors/manager.hpp"
#include "pkg/anchortree/identity.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/errmap/errmap.hpp"
#include "pkg/ipcserver/server.hpp"

namespace tavrel::anchors {

namespace {

// Built once on first use and kept for the life of the process, so handing out a reference is
// fine.
const base::Error& DeleteNotRunning() {
  static const base::Error e = base::Error::New(std::string(anchordelete::kErrNotRunning));
  return e;
}

}  // namespace

// Answers whether a delete may go ahead now. The checks run from the local ones to the server
// client, and the first that fails decides the error: a disabled feature or missing write access
// reads as not running, a client without remote deletes as unsupported.
base::Status anchorManager::deleteAccess(const localrepo::Record& rec) const {
  if (!ports_.virtualEnabled || !ports_.virtualEnabled(rec.ServerID)) return base::Fail(DeleteNotRunning());
  TAVREL_TRY(currentReleaseRecord(rec));
  std::shared_ptr<ipcserver::RepoState> state =
      opts_.contract != nullptr ? opts_.contract->RepoState(rec.ServerID, rec.RepoID) : nullptr;
  // Without a contract the state is null and refused too. Access must be exactly "rw"; any other
  // value counts as no write access.
  if (!state || state->Summary().Access != "rw") return base::Fail(DeleteNotRunning());
  if (!ports_.svn) return base::Fail("unsupported operation");
  std::shared_ptr<client::Client> svn = TAVREL_TRY(ports_.svn(rec.ServerID));
  if (!svn || !svn->RemoteFileDeletesEnabled()) return base::Fail("unsupported operation");
  return base::Ok();
}

// Returns nothing, so a failure that cannot be recorded is dropped. Nothing is written once the
// context is done, or when a lifecycle is set and the record is no longer the current one.
void anchorManager::recordFileDeleteFailure(const base::Context& ctx, const localrepo::Record& rec,
                                            const std::string& identity, const base::Error& cause) {
  if (ctx.IsDone() || (opts_.lifecycle && !currentReleaseRecord(rec))) return;
  const anchortree::ParsedAnchorIdentity parsed = anchortree::ParseAnchorRemoteIdentity(identity);
  if (!parsed.ok) return;
  auto sink = errmap::NewSink(errmap::AppendFileWriter(errmap::LogPath(rec.LocalPath)), "anchor-delete:" + rec.RepoID);
  // The path from the identity leads the message: a cause "busy" for box/a.txt is logged as
  // "box/a.txt: busy".
  const errcat::Fault fault = errcat::New("repo.file_delete_failed", {}, base::Errorf("%s: %w", parsed.path, cause));
  sink->Emit(errmap::Classify(fault.Err()));
  // Announced after the entry is emitted, so a listener that then reads the log can find it.
  if (ports_.activityChanged) ports_.activityChanged(rec.RepoID);
}

// The closures copy rec but hold a bare this, so the manager must outlive the binding. They look
// up access, state and client on every call, so a change after binding takes effect.
std::shared_ptr<anchordelete::Binding> anchorManager::bindFileDelete(const localrepo::Record& rec,
                                                                     uint32_t provider_pid, const talk::Logger& log) {
  anchordelete::Deps deps;
  deps.record = rec;
  deps.providerPID = provider_pid;
  deps.platform = &platform();
  deps.access = [this, rec] { return deleteAccess(rec); };
  deps.state = [this, rec]() -> std::shared_ptr<ipcserver::RepoState> {
    return opts_.contract != nullptr ? opts_.contract->RepoState(rec.ServerID, rec.RepoID) : nullptr;
  };
  deps.svn = [this, rec]() -> base::Result<std::shared_ptr<client::Client>> {
    if (!ports_.svn) return base::Fail("unsupported operation");
    return ports_.svn(rec.ServerID);
  };
  // The helper gets the path on its input, ended by a newline, and the root as an argument.
  deps.inspect = [this, rec](const base::Context& c, const std::string& rel) {
    return call(c, rel + "\n", {"file-states", "--root", rec.LocalPath});
  };
  // May wait for the lock as a move does. The shared_ptr<void> still destroys the real release
  // object, so the lock is held until its last copy goes.
  deps.enterIntent = [this](const base::Context& c) -> base::Result<std::shared_ptr<void>> {
    auto held = std::make_shared<provisioner::LocalIntentRelease>(TAVREL_TRY(enterMoveIntent(c)));
    return std::static_pointer_cast<void>(held);
  };
  // Tries once and never waits. Without a lock configured it succeeds with a null pointer, so
  // callers must test the result for an error, not the pointer.
  deps.tryIntent = [this]() -> base::Result<std::shared_ptr<void>> {
    if (!opts_.localIntent) return std::shared_ptr<void>();
    std::optional<provisioner::LocalIntentRelease> held =
        opts_.localIntent->TryEnterAheadOfObservers(base::Context::Background());
    if (!held) return base::Fail(commit::ErrLocalStatusBusy());
    return std::static_pointer_cast<void>(std::make_shared<provisioner::LocalIntentRelease>(std::move(*held)));
  };
  deps.recordFailure = [this, rec](const base::Context& c, const std::string& identity, const base::Error& err) {
    recordFileDeleteFailure(c, rec, identity, err);
  };
  deps.log = log;
  return std::make_shared<anchordelete::Binding>(std::move(deps));
}

}  // namespace tavrel::anchors
