// client.cpp: the defaults of Client, construction of the client record and the commit progress mark.
#include "pkg/client/client.hpp"

#include <any>

#include "pkg/client/exec_client.hpp"
#include "pkg/client/road.hpp"
#include "pkg/client/ssh.hpp"

namespace tavrel::client {
namespace {
// Only the address of this variable serves as the context key; its value is never read. The two
// keys must remain separate variables, or the progress and start callbacks would share one slot.
const char kProgressKey = 0;
const char kStartKey = 0;
}  // namespace

// An empty fn returns ctx unchanged. A callback already set on ctx therefore stays in force:
// passing an empty function does not switch it off.
base::Context WithCommitProgress(const base::Context& ctx, CommitProgressFunc fn) {
  if (!fn) return ctx;
  return base::Context::WithValue(ctx, &kProgressKey, std::move(fn));
}

// The type asked for has to be exactly the one WithCommitProgress stored, so the two functions
// must change together.
const CommitProgressFunc* CommitProgressOf(const base::Context& ctx) {
  return ctx.Value<CommitProgressFunc>(&kProgressKey);
}

// Stored under its own key, so a context can carry a progress and a start callback at once, set in
// either order.
base::Context WithCommitStart(const base::Context& ctx, CommitStartFunc fn) {
  if (!fn) return ctx;
  return base::Context::WithValue(ctx, &kStartKey, std::move(fn));
}

const CommitStartFunc* CommitStartOf(const base::Context& ctx) { return ctx.Value<CommitStartFunc>(&kStartKey); }

// Every operation's default: what a client that does not serve it answers.
bool Client::Offers(Operation) const { return false; }
// Like the defaults after it, this ignores its arguments and does nothing but fail with
// ErrUnsupported. A client that serves only some operations can thus leave the rest alone, and
// callers get an error they can recognize instead of a made-up success.
base::Result<std::string> Client::Add(const base::Context&, const std::string&, const std::vector<std::string>&) {
  return base::Fail(ErrUnsupported());
}
base::Result<std::string> Client::Checkout(const base::Context&, const std::string&, const std::string&) {
  return base::Fail(ErrUnsupported());
}
base::Result<std::string> Client::Cleanup(const base::Context&, const std::string&) {
  return base::Fail(ErrUnsupported());
}
// A commit outcome holds output, a number and a status side by side. The 0 means nothing by
// itself, so callers have to look at Err first.
CommitOutcome Client::Commit(const base::Context&, const CommitRequest&) {
  return {{}, 0, base::Fail(ErrUnsupported())};
}
base::Result<std::string> Client::Delete(const base::Context&, const std::string&, const std::vector<std::string>&) {
  return base::Fail(ErrUnsupported());
}
base::Result<std::string> Client::DeleteKeepLocal(const base::Context&, const std::string&,
                                                  const std::vector<std::string>&) {
  return base::Fail(ErrUnsupported());
}
base::Result<std::string> Client::GetInfo(const base::Context&, const std::string&) {
  return base::Fail(ErrUnsupported());
}
base::Result<std::string> Client::PropDel(const base::Context&, const std::string&, const std::string&,
                                          const std::vector<std::string>&) {
  return base::Fail(ErrUnsupported());
}
base::Result<std::string> Client::PropGet(const base::Context&, const std::string&, const std::string&,
                                          const std::vector<std::string>&) {
  return base::Fail(ErrUnsupported());
}
// Fails instead of returning an empty map, which would read as a path without properties.
base::Result<PropertyMap> Client::PropList(const base::Context&, const std::string&, const std::string&) {
  return base::Fail(ErrUnsupported());
}
base::Result<std::string> Client::PropSet(const base::Context&, const std::string&, const std::string&,
                                          const std::string&, const std::vector<std::string>&) {
  return base::Fail(ErrUnsupported());
}
base::Result<std::string> Client::Resolve(const base::Context&, const std::string&, const std::vector<std::string>&,
                                          const std::string&) {
  return base::Fail(ErrUnsupported());
}
// The error keeps "cannot tell" apart from any number, so callers need no reserved value such as 0
// or -1.
base::Result<int64_t> Client::Revision(const base::Context&, const std::string&) {
  return base::Fail(ErrUnsupported());
}
// An empty list would claim a working copy without changes, so the default must be a failure.
base::Result<std::vector<StatusEntry>> Client::Status(const base::Context&, const std::string&,
                                                      const std::vector<std::string>&) {
  return base::Fail(ErrUnsupported());
}
base::Result<std::string> Client::Update(const base::Context&, const std::string&) {
  return base::Fail(ErrUnsupported());
}
base::Result<std::string> Client::UpdateDepthEmpty(const base::Context&, const std::string&,
                                                   const std::vector<std::string>&) {
  return base::Fail(ErrUnsupported());
}
// The lock calls return text and status together, not a Result, so a client can hand back output
// along with a failure. Here the text is empty.
TextOutcome Client::Lock(const base::Context&, const std::string&, const std::vector<std::string>&) {
  return {{}, base::Fail(ErrUnsupported())};
}
TextOutcome Client::LockWithComment(const base::Context&, const std::string&, const std::vector<std::string>&,
                                    const std::string&, bool) {
  return {{}, base::Fail(ErrUnsupported())};
}
TextOutcome Client::Unlock(const base::Context&, const std::string&, const std::vector<std::string>&) {
  return {{}, base::Fail(ErrUnsupported())};
}
// Three answers are possible: an error, an empty optional, or a lock. An unsupported query must be
// an error, because an empty optional is a successful answer that holds no lock.
base::Result<std::optional<client::LockInfo>> Client::LockInfo(const base::Context&, const std::string&,
                                                               const std::string&) {
  return base::Fail(ErrUnsupported());
}
// Fails instead of returning 0, which a caller could take for the head of an empty repository.
base::Result<int64_t> Client::CommitHead(const base::Context&, const std::string&) {
  return base::Fail(ErrUnsupported());
}
base::Result<int64_t> Client::FindCommit(const base::Context&, const std::string&, const std::string&, int64_t) {
  return base::Fail(ErrUnsupported());
}
// A plain answer, not an error: a client gates the commit start only if it says so itself.
// ExecClient replaces this with the answer of its road.
bool Client::GatesCommitStart() { return false; }
base::Status Client::ReconcileCommit(const base::Context&, const std::string&, const std::string&,
                                     const std::vector<std::string>&, const std::string&, int64_t) {
  return base::Fail(ErrUnsupported());
}
// As with the status list, an empty vector would be a successful answer, so a client that cannot
// look reports a failure.
base::Result<std::vector<ConflictDetail>> Client::ConflictDetails(const base::Context&, const std::string&,
                                                                  const std::string&) {
  return base::Fail(ErrUnsupported());
}
base::Status Client::CompleteWorkingCopyProjection(const base::Context&, const std::string&) {
  return base::Fail(ErrUnsupported());
}
base::Result<std::string> Client::CheckoutDepthEmpty(const base::Context&, const std::string&, const std::string&) {
  return base::Fail(ErrUnsupported());
}
base::Result<std::string> Client::FetchSparsePath(const base::Context&, const std::string&, const std::string&) {
  return base::Fail(ErrUnsupported());
}
base::Result<std::string> Client::Revert(const base::Context&, const std::string&, const std::vector<std::string>&) {
  return base::Fail(ErrUnsupported());
}
base::Result<std::string> Client::InspectCommitWriter(const base::Context&, const std::string&) {
  return base::Fail(ErrUnsupported());
}
base::Status Client::ReleaseCommitWriter(const base::Context&, const std::string&, const std::string&) {
  return base::Fail(ErrUnsupported());
}
// Two integers of the same type follow the path; the compiler will not notice if an override or a
// caller swaps them.
base::Result<std::vector<LogMessage>> Client::LogMessages(const base::Context&, const std::string&, int64_t, int64_t) {
  return base::Fail(ErrUnsupported());
}
// Touches neither path: on failure here no target file has been created or emptied.
base::Status Client::CatTo(const base::Context&, const std::string&, const std::string&) {
  return base::Fail(ErrUnsupported());
}
// This query and the move operations after it are independent methods. A client that serves moves
// has to override both sides, or it would either hide operations that work or announce ones that
// fail with ErrUnsupported.
bool Client::MetadataMovesEnabled() const { return false; }
base::Result<std::string> Client::RecordMove(const base::Context&, const std::string&, const std::string&,
                                             const std::string&) {
  return base::Fail(ErrUnsupported());
}
// The error is kept apart from false, since false would already be a verdict on the move.
base::Result<bool> Client::VerifyCommittedMove(const base::Context&, const std::string&, const std::string&,
                                               const std::string&) {
  return base::Fail(ErrUnsupported());
}
base::Result<std::string> Client::UnscheduleMove(const base::Context&, const std::string&, const std::string&,
                                                 const std::string&) {
  return base::Fail(ErrUnsupported());
}
base::Result<MissingSources> Client::InspectMissingSources(const base::Context&, const std::string&,
                                                           const std::vector<std::string>&) {
  return base::Fail(ErrUnsupported());
}
// An empty list would state that there are no locks, and a caller could act on that; the failure
// prevents it.
base::Result<std::vector<LockEntry>> Client::ListLocks(const base::Context&, const std::string&) {
  return base::Fail(ErrUnsupported());
}
// The first member stays empty, so a caller that looks only at it finds no lock acquired; the
// reason is in the status at the end.
LockAcquisition Client::AcquireLock(const base::Context&, const std::string&, const std::string&, const std::string&) {
  return {std::nullopt, {}, base::Fail(ErrUnsupported())};
}
base::Result<LockObservation> Client::ReadLockObservation(const base::Context&, const std::string&,
                                                          const std::string&) {
  return base::Fail(ErrUnsupported());
}
// Has the same three answers as LockInfo: an error, a successful empty result, or a lock.
base::Result<std::optional<client::LockInfo>> Client::ConfirmLock(const base::Context&, const std::string&,
                                                                  const std::string&, const std::string&) {
  return base::Fail(ErrUnsupported());
}
// Built like a failed acquisition: no first member, empty text and the error last.
LockRelease Client::ReleaseLock(const base::Context&, const std::string&, const std::string&, const std::string&) {
  return {std::nullopt, {}, base::Fail(ErrUnsupported())};
}
// Follows the same pairing as the move query: false here agrees with the history operations below,
// which all fail by default. A client that overrides them has to override this as well.
bool Client::HistoryEnabled() const { return false; }
base::Result<std::vector<HistoryEntry>> Client::HistoryList(const base::Context&, const std::string&, int64_t) {
  return base::Fail(ErrUnsupported());
}
// Returns before any target could be written, so a failed call leaves no partial file behind.
base::Result<int64_t> Client::HistoryFetchFile(const base::Context&, const std::string&, int64_t, const std::string&) {
  return base::Fail(ErrUnsupported());
}
base::Result<std::string> Client::HistoryRepositoryUUID(const base::Context&, const std::string&) {
  return base::Fail(ErrUnsupported());
}
base::Result<RepositoryHead> Client::HistoryRepositoryHead(const base::Context&, const std::string&) {
  return base::Fail(ErrUnsupported());
}
base::Result<HistoryRevision> Client::HistoryRevisionAt(const base::Context&, const std::string&, base::WallTime) {
  return base::Fail(ErrUnsupported());
}
// Three integers stand side by side with one type, so their order is guarded by convention alone;
// keep it identical in the declaration, the overrides and the calls.
base::Result<std::vector<HistoryCommit>> Client::HistoryLog(const base::Context&, const std::string&, int64_t, int64_t,
                                                            int64_t) {
  return base::Fail(ErrUnsupported());
}
base::Result<HistoryTreeSummary> Client::HistoryListTree(const base::Context&, const std::string&, int64_t,
                                                         const std::string&) {
  return base::Fail(ErrUnsupported());
}
base::Result<HistoryTreeReceipt> Client::HistoryFetchTree(const base::Context&, const std::string&, int64_t,
                                                          const std::string&, const std::vector<HistoryTreePair>&) {
  return base::Fail(ErrUnsupported());
}
// Fails instead of answering with an empty folder.
base::Result<std::vector<RemoteEntry>> Client::ListImmediate(const base::Context&, const std::string&) {
  return base::Fail(ErrUnsupported());
}
base::Status Client::CatURL(const base::Context&, const std::string&, const std::string&) {
  return base::Fail(ErrUnsupported());
}
base::Result<std::string> Client::UpdateSetDepth(const base::Context&, const std::string&, const std::string&,
                                                 const std::string&) {
  return base::Fail(ErrUnsupported());
}
base::Result<std::string> Client::UpdateAdoptPath(const base::Context&, const std::string&, const std::string&,
                                                  int64_t) {
  return base::Fail(ErrUnsupported());
}
base::Result<std::string> Client::UpdateAdoptPathDepth(const base::Context&, const std::string&, const std::string&,
                                                       int64_t, const std::string&) {
  return base::Fail(ErrUnsupported());
}
// Reports support as a Status, not as a bool like HistoryEnabled, so a caller can pass the refusal
// on as it is.
base::Status Client::CheckAdoptBatch(const base::Context&) { return base::Fail(ErrUnsupported()); }
base::Result<std::string> Client::UpdateAdoptPathsDepth(const base::Context&, const std::string&,
                                                        const std::vector<std::string>&, int64_t, const std::string&) {
  return base::Fail(ErrUnsupported());
}
base::Status Client::UnschedulePlainAdds(const base::Context&, const std::string&, const std::vector<std::string>&) {
  return base::Fail(ErrUnsupported());
}
bool Client::RemoteFileDeletesEnabled() const { return false; }
// The parameter type needs its "client::" prefix: after "Client::" names are looked up in the
// class first, where the method RemoteFileDelete hides the type of the same name.
base::Result<RemoteFileDeleteReceipt> Client::RemoteFileDelete(const base::Context&, const client::RemoteFileDelete&) {
  return base::Fail(ErrUnsupported());
}
// An empty optional is a successful look that found no receipt; only the error says that no look
// took place. A caller deciding whether to repeat a delete must not mix up the two.
base::Result<std::optional<RemoteFileDeleteReceipt>> Client::InspectRemoteFileDelete(const base::Context&,
                                                                                     const client::RemoteFileDelete&) {
  return base::Fail(ErrUnsupported());
}
bool Client::RemoteTreeMovesEnabled() const { return false; }
// The "client::" prefix is needed here for the same reason as with RemoteFileDelete: method and
// type share a name.
base::Result<RemoteTreeReceipt> Client::RemoteTreeMove(const base::Context&, const client::RemoteTreeMove&) {
  return base::Fail(ErrUnsupported());
}
// Keeps "no receipt" and "cannot inspect" apart, like its counterpart for file deletes.
base::Result<std::optional<RemoteTreeReceipt>> Client::InspectRemoteTreeMove(const base::Context&,
                                                                             const client::RemoteTreeMove&) {
  return base::Fail(ErrUnsupported());
}
base::Result<RetainedRemoteIdentity> Client::InspectRetainedRemote(const base::Context&, const std::string&) {
  return base::Fail(ErrUnsupported());
}
base::Result<PathExclusion> Client::InspectPathExclusion(const base::Context&, const std::string&, const std::string&) {
  return base::Fail(ErrUnsupported());
}
// Carries the refusal as a Status, so a caller can ask before it starts and return the very error
// that ExcludeRetainedPath would give.
base::Status Client::RequireRetainedPathSupport(const base::Context&) { return base::Fail(ErrUnsupported()); }
base::Status Client::ExcludeRetainedPath(const base::Context&, const std::string&, const std::string&,
                                         const std::string&, const RetainedPathBinding&) {
  return base::Fail(ErrUnsupported());
}
// Separate from the exclude query: a client may support excluding a path without supporting its
// resumption, and each query has to be overridden by itself.
base::Status Client::RequireRetainedResumeSupport(const base::Context&) { return base::Fail(ErrUnsupported()); }
base::Status Client::ResumeRetainedPath(const base::Context&, const std::string&, const std::string&,
                                        const std::string&, const RetainedPathBinding&) {
  return base::Fail(ErrUnsupported());
}
base::Status Client::RequireRetainedRetrySupport(const base::Context&) { return base::Fail(ErrUnsupported()); }
base::Result<ConversionRootInfo> Client::InspectConversionRoot(const base::Context&, const std::string&) {
  return base::Fail(ErrUnsupported());
}
base::Result<client::ConversionInventory> Client::ConversionInventory(const base::Context&, const std::string&) {
  return base::Fail(ErrUnsupported());
}
base::Result<std::string> Client::CheckoutDepthEmptyAt(const base::Context&, const std::string&, const std::string&,
                                                       int64_t) {
  return base::Fail(ErrUnsupported());
}
// This default gives no proof at all, so a caller cannot mistake it for a passed preflight.
base::Result<LocalFileDeleteProof> Client::LocalFileDeletePreflight(const base::Context&, const std::string&,
                                                                    const client::RemoteFileDelete&) {
  return base::Fail(ErrUnsupported());
}
base::Result<std::string> Client::LocalFileDeleteMetadata(const base::Context&, const std::string&, const std::string&,
                                                          const client::RemoteFileDelete&, int64_t) {
  return base::Fail(ErrUnsupported());
}
base::Result<std::string> Client::LocalTreeMetadata(const base::Context&, const std::string&, const std::string&,
                                                    const client::RemoteTreeMove&, int64_t) {
  return base::Fail(ErrUnsupported());
}
// Fails for the same reason as Status: an empty vector would describe a subtree with nothing to
// report.
base::Result<std::vector<StatusEntry>> Client::LocalSubtreeStatus(const base::Context&, const std::string&,
                                                                  const std::string&) {
  return base::Fail(ErrUnsupported());
}

// Members are initialized in the order the class declares them, not in the order of this list.
// keep_missing_ reads the member projection_remove_, because the option has been moved from, so
// projection_remove_ must stay declared before it. With a projection set, KeepMissing is ignored.
// A null cache or budget selects the shared native one; a passed pointer is stored as a plain
// pointer, so its object must outlive the client. An empty SvnPath becomes "svn", and a zero or
// negative Timeout becomes kDefaultTimeout.
ExecClient::ExecClient(Options opts, FeatureCache* cache, ProcessBudget* budget)
    : projection_remove_(std::move(opts.ProjectionRemove)),
      projection_complete_(std::move(opts.ProjectionComplete)),
      begin_mutation_(std::move(opts.BeginMutation)),
      feature_cache_(cache != nullptr ? cache : &NativeFeatureCache()),
      budget_(budget != nullptr ? budget : &NativeProcessBudget()),
      svn_path_(opts.SvnPath.empty() ? "svn" : opts.SvnPath),
      native_svn_path_(std::move(opts.NativeSVNPath)),
      timeout_(opts.Timeout > base::Clock::Duration::zero()
                   ? opts.Timeout
                   : std::chrono::duration_cast<base::Clock::Duration>(kDefaultTimeout)),
      lg_(talk::With(opts.LogScope)),
      keep_missing_(opts.KeepMissing && !projection_remove_) {
  // One of the two settings is enough to build the command; BuildSSHCommand receives both, even if
  // one is empty. With neither set, ssh_command_ stays empty and RunCli refuses every svn+ssh URL.
  if (!opts.SSHIdentityFile.empty() || !opts.SSHKnownHosts.empty()) {
    // Left unset, not empty, when no host name is given. The view points into opts, which lives
    // until the constructor returns.
    std::optional<std::string_view> host;
    if (!opts.SSHHostName.empty()) host = opts.SSHHostName;
    ssh_command_ = BuildSSHCommand(opts.SSHIdentityFile, opts.SSHKnownHosts, opts.SSHPort, host);
  }
  // The road is chosen once, after all members are initialized, and shown code does not switch it
  // later. It receives this client while road_ is still unset, so a road's constructor must not
  // call anything that goes through road_.
  if (UsesHelper()) {
    road_ = std::make_unique<HelperRoad>(*this);
  } else {
    road_ = std::make_unique<CliRoad>(*this);
  }
}

// Defaulted here, where road.hpp is included, because destroying road_ through its owning pointer
// needs the complete road type.
ExecClient::~ExecClient() = default;

// Replaces the fixed false of Client with the answer of the chosen road.
bool ExecClient::GatesCommitStart() { return road_->GatesCommitStart(); }

// Passes neither cache nor budget, so all clients made here share the native feature cache and
// process budget. Code that needs separate ones has to construct ExecClient directly.
std::shared_ptr<Client> New(Options opts) { return std::make_shared<ExecClient>(std::move(opts)); }

// A shortcut for callers that want only the text of a commit. It works through the Client
// interface, so with a client that does not serve Commit it returns that client's ErrUnsupported.
base::Result<std::string> CommitPaths(Client& c, const base::Context& ctx, const std::string& root,
                                      const std::vector<std::string>& paths, const std::string& message,
                                      bool keep_locks) {
  // Request fields not named here keep their defaults; a caller that needs others has to call
  // Commit itself.
  CommitOutcome o = c.Commit(ctx, {.Root = root, .Paths = paths, .Message = message, .KeepLocks = keep_locks});
  // Err tests false when it holds an error. Only that error is passed on: output gathered before
  // the failure is dropped, as is the outcome's number in both cases.
  if (!o.Err) return base::Fail(o.Err.error());
  return std::move(o.Output);
}

}  // namespace tavrel::client
