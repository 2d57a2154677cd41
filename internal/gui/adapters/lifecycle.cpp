// lifecycle.cpp: the echo rule of each lifecycle port and its local error
// texts. A daemon's refusal passes unchanged, so that the controller words
// it by the daemon's catalogue entry.
#include "internal/gui/adapters/lifecycle.hpp"

namespace tavrel::adapters {

namespace {

// Copies the view into a string, so the text may be a literal or a LastError taken from an answer
// that is about to go out of scope.
base::Error failed(std::string_view text) { return base::Error::New(std::string(text)); }

// The operation a command started, or text when the daemon named none.
base::Result<std::string> started(const Answer<cv1::RepoLifecycleResult>& answer, std::string_view text) {
  // The order of the tests matters: the optional can be read only once the Result is known to hold
  // one, and the ID only once the optional is known to hold a record. A refusal keeps the daemon's
  // error; nullopt and an empty OperationID both become the local text; an ID such as "op-7" is
  // returned as it is.
  if (!answer) return base::Fail(answer.error());
  if (!*answer || (*answer)->OperationID.empty()) return base::Fail(failed(text));
  return (*answer)->OperationID;
}

// What the status methods may fill.
enum class Fields { kState, kKey, kProgress, kAll };

// Shared by the status, progress and fault methods. The state and last error are always filled;
// fields decides whether the error key and the progress are filled as well. A caller that asked
// for kState therefore gets an empty key even when the daemon sent one, and must not read that as
// "no key".
base::Result<actions::LifecycleStatus> status(const LifecycleStatusClient& client, const base::Context& ctx,
                                              const std::string& operation_id, Fields fields, std::string_view text) {
  Answer<cv1::RepoLifecycleResult> answer = client.RepoLifecycleStatus(ctx, {.OperationID = operation_id});
  if (!answer) return base::Fail(answer.error());
  // A missing record is an error, not an empty status: otherwise a poll would show a blank state
  // as though the daemon had reported it.
  if (!*answer) return base::Fail(failed(text));
  // A reference into answer, valid only within this function; the values needed later are copied
  // into out before it returns.
  const cv1::RepoLifecycleResult& r = **answer;
  actions::LifecycleStatus out{.state = r.State, .last_error_key = "", .last_error = r.LastError, .progress = {}};
  // kAll has to be named in both this test and the next one, as the values are plain alternatives
  // and not bit flags. A new Fields value needs adding to each test it should satisfy.
  if (fields == Fields::kKey || fields == Fields::kAll) out.last_error_key = r.LastErrorKey;
  // An import that has not counted its files yet has nothing to show.
  if ((fields == Fields::kProgress || fields == Fields::kAll) && r.ImportProgress && r.ImportProgress->FilesTotal > 0) {
    // Reached only with a total above zero: 0 of 12 files gives a measure, 0 of 0 leaves progress
    // unset. Anyone dividing by files_total can rely on that, but bytes_total is not checked here
    // and may be zero.
    const cv1::PublishProgress& p = *r.ImportProgress;
    out.progress = platform::ProgressMeasure{
        .files_done = p.FilesDone, .files_total = p.FilesTotal, .bytes_sent = p.BytesSent, .bytes_total = p.BytesTotal};
  }
  return out;
}

// Shared by methods that poll or start an operation and have no more specific wording of their
// own.
constexpr std::string_view kEmptyOperation = "daemon returned an empty repository operation";
// Used by both detach methods when the daemon sends no record at all; a record with the wrong
// state gets a different text.
constexpr std::string_view kEmptyDetach = "daemon returned an empty repository detach result";

// The long commands run under a deadline of their own, which the contract
// client also gives the connection.
template <typename F>
auto bounded(const base::Context& ctx, F&& send) {
  // The limited context derives from ctx, so cancelling the caller's context still ends the call
  // before kLongLifecycleLimit runs out.
  auto [limited, release] = base::Context::WithTimeout(ctx, kLongLifecycleLimit);
  // The answer is kept by value so that the context can be released after the call and before
  // returning. send runs exactly once and finishes inside this function, which is what allows the
  // callers' lambdas to capture their locals by reference.
  auto answer = send(limited);
  release();
  return answer;
}

}  // namespace

// Creation.

base::Result<std::string> RepositoryCreateAdapter::CreateRepository(const base::Context& ctx,
                                                                    const std::string& server_id,
                                                                    const std::string& display_name,
                                                                    const std::string& local_path) {
  // The result is the operation's ID, not a finished repository; the caller passes it to the
  // creation status methods to follow the work. ArchivePath is left at its default here.
  return started(
      client_->RepoCreateRequest(ctx, {.ServerID = server_id, .DisplayName = display_name, .LocalPath = local_path}),
      kEmptyOperation);
}

base::Result<std::string> RepositoryCreateAdapter::CreateRepositoryFromArchive(const base::Context& ctx,
                                                                               const std::string& server_id,
                                                                               const std::string& display_name,
                                                                               const std::string& local_path,
                                                                               const std::string& archive_path) {
  // The same request as a plain creation, with ArchivePath as the only difference, so the
  // operation is followed through the same status methods.
  return started(
      client_->RepoCreateRequest(
          ctx,
          {.ServerID = server_id, .DisplayName = display_name, .LocalPath = local_path, .ArchivePath = archive_path}),
      kEmptyOperation);
}

base::Result<actions::LifecycleStatus> RepositoryCreateAdapter::CreationStatus(const base::Context& ctx,
                                                                               const std::string& operation_id) {
  // Gives the state and the last error text only; the error key and the progress stay empty,
  // whatever the daemon sent.
  return status(*client_, ctx, operation_id, Fields::kState, kEmptyOperation);
}

base::Result<actions::LifecycleStatus> RepositoryCreateAdapter::CreationProgress(const base::Context& ctx,
                                                                                 const std::string& operation_id) {
  // Adds the file and byte counts but not the error key. Progress stays unset until the daemon
  // reports a file total above zero.
  return status(*client_, ctx, operation_id, Fields::kProgress, kEmptyOperation);
}

base::Result<actions::LifecycleStatus> RepositoryCreateAdapter::CreationFault(const base::Context& ctx,
                                                                              const std::string& operation_id) {
  // The only one of the creation queries that fills the error key, and it brings the progress
  // along with it.
  return status(*client_, ctx, operation_id, Fields::kAll, kEmptyOperation);
}

// Attachment and anchors.

base::Result<std::string> RepositoryAttachAdapter::AttachRepository(const base::Context& ctx,
                                                                    const std::string& server_id,
                                                                    const std::string& repo_id,
                                                                    const std::string& local_path) {
  // Attaching takes two commands: the intent yields an operation ID, and the approval must then
  // name that ID. The order is fixed, since the approval has nothing to refer to before the intent
  // is answered.
  base::Result<std::string> intent =
      started(client_->RepoAttachIntent(ctx, {.ServerID = server_id, .RepoID = repo_id, .LocalPath = local_path}),
              "daemon returned an empty repository attachment intent");
  // Without an intent nothing is approved; the error, whether the daemon's or the local text, is
  // returned as started gave it.
  if (!intent) return intent;
  // Server and repository are sent again beside the operation ID, with the same values as in the
  // intent.
  Answer<cv1::RepoLifecycleResult> approval =
      client_->RepoAttachApprove(ctx, {.OperationID = *intent, .ServerID = server_id, .RepoID = repo_id});
  if (!approval) return base::Fail(approval.error());
  // An approval of another operation leaves the intent unapproved.
  if (!*approval || (*approval)->OperationID != *intent) {
    return base::Fail(failed("daemon returned an invalid repository attachment approval"));
  }
  // Both answers name the same operation by now. With an intent of "op-1", an approval for "op-1"
  // returns "op-1", while one for "op-2", or none at all, has already failed above.
  return *intent;
}

base::Result<actions::LifecycleStatus> RepositoryAttachAdapter::AttachmentStatus(const base::Context& ctx,
                                                                                 const std::string& operation_id) {
  return status(*client_, ctx, operation_id, Fields::kState,
                "daemon returned an empty repository attachment operation");
}

base::Result<std::string> RepositoryAttachAdapter::CreateAnchor(const base::Context& ctx, const std::string& server_id,
                                                                const std::string& repo_id,
                                                                const std::string& local_path) {
  // Anchors are an optional ability, found at run time: the cast gives null when the client does
  // not also implement RepositoryAnchorClient. The method then fails with a local text and sends
  // nothing.
  const auto* anchors = dynamic_cast<const RepositoryAnchorClient*>(client_);
  if (anchors == nullptr) return base::Fail(failed("daemon client cannot create Explorer anchors"));
  // The answer is a different record type from the one started accepts, so the same three checks
  // are written out here: error, missing record, empty operation ID.
  Answer<cv1::RepoHeadWriteResult> answer =
      anchors->AnchorCreate(ctx, {.ServerID = server_id, .RepoID = repo_id, .LocalPath = local_path});
  if (!answer) return base::Fail(answer.error());
  if (!*answer || (*answer)->OperationID.empty())
    return base::Fail(failed("daemon returned an empty anchor operation"));
  return (*answer)->OperationID;
}

// Locate and relocate.

base::Result<std::string> RepositoryLocateAdapter::LocateRepository(const base::Context& ctx,
                                                                    const std::string& server_id,
                                                                    const std::string& repo_id,
                                                                    const std::string& existing_local_path) {
  // Success means the daemon accepted the request and named an operation; LocateStatus then
  // follows it by that ID.
  return started(
      client_->RepoLocate(ctx, {.ServerID = server_id, .RepoID = repo_id, .ExistingLocalPath = existing_local_path}),
      "daemon returned an empty repository locate operation");
}

base::Result<actions::LifecycleStatus> RepositoryLocateAdapter::LocateStatus(const base::Context& ctx,
                                                                             const std::string& operation_id) {
  // Passes on the error key beside the error text, but no progress.
  return status(*client_, ctx, operation_id, Fields::kKey, kEmptyOperation);
}

namespace {

// Every relocation moves the working copy with it.
base::Result<std::string> relocate(const RepositoryRelocateClient& client, const base::Context& ctx,
                                   const std::string& server_id, const std::string& repo_id,
                                   const std::string& new_local_path, bool preserve_recovery) {
  // Both public relocations end here, so they differ in PreserveRecovery alone. A change to the
  // request made here affects both.
  return started(client.RepoRelocate(ctx, {.ServerID = server_id,
                                           .RepoID = repo_id,
                                           .NewLocalPath = new_local_path,
                                           .MoveExisting = true,
                                           .PreserveRecovery = preserve_recovery}),
                 "daemon returned an empty repository relocation operation");
}

}  // namespace

base::Result<std::string> RepositoryRelocateAdapter::RelocateRepository(const base::Context& ctx,
                                                                        const std::string& server_id,
                                                                        const std::string& repo_id,
                                                                        const std::string& new_local_path) {
  // The false is preserve_recovery: an ordinary relocation does not ask the daemon to preserve
  // recovery.
  return relocate(*client_, ctx, server_id, repo_id, new_local_path, false);
}

base::Result<std::string> RepositoryRelocateAdapter::RelocateRecoveryRepository(const base::Context& ctx,
                                                                                const std::string& server_id,
                                                                                const std::string& repo_id,
                                                                                const std::string& new_local_path) {
  // The same request with preserve_recovery set. The argument is a bare bool at the end of the
  // list, so a mix-up with the method above would compile unnoticed.
  return relocate(*client_, ctx, server_id, repo_id, new_local_path, true);
}

base::Result<actions::LifecycleStatus> RepositoryRelocateAdapter::RelocationStatus(const base::Context& ctx,
                                                                                   const std::string& operation_id) {
  return status(*client_, ctx, operation_id, Fields::kState, kEmptyOperation);
}

base::Result<std::optional<actions::WCConversionReceipt>> RepositoryRelocateAdapter::WCConversion(
    const base::Context& ctx, const actions::WCConversionRequest& request) {
  // Conversion is optional for a client. Support is tested on every call, and a client without it
  // fails here before any command is sent.
  const auto* converter = dynamic_cast<const WCConversionClient*>(client_);
  if (converter == nullptr) return base::Fail(failed("daemon does not support working-copy conversion"));
  Answer<cv1::WCConversionStatus> answer = converter->WCConversion(ctx, {.ServerID = request.server_id,
                                                                         .RepoID = request.repo_id,
                                                                         .Action = request.action,
                                                                         .SourcePath = request.source_path,
                                                                         .OperationID = request.operation_id});
  if (!answer) return base::Fail(answer.error());
  // Here no record is a success without a receipt, unlike most methods in these adapters, which
  // turn it into an error. Callers must test the optional before reading the receipt.
  if (!*answer) return std::optional<actions::WCConversionReceipt>();
  const cv1::WCConversionStatus& s = **answer;
  // The receipt holds the IDs and the path as the daemon stated them, not as the request had them,
  // so the caller can compare the two.
  return std::optional<actions::WCConversionReceipt>(actions::WCConversionReceipt{
      .server_id = s.ServerID, .repo_id = s.RepoID, .source_path = s.SourcePath, .operation_id = s.OperationID});
}

base::Result<actions::ExplorerShortcutPreference> RepositoryRelocateAdapter::ExplorerShortcut(
    const base::Context& ctx, const std::string& server_id, const std::string& repo_id, std::optional<bool> visible,
    const std::string& wc_id) {
  // The same run-time test as for conversion: null means the client does not implement
  // ExplorerShortcutClient, and the user gets a local text.
  const auto* shortcuts = dynamic_cast<const ExplorerShortcutClient*>(client_);
  if (shortcuts == nullptr) return base::Fail(failed("Explorer shortcut setting is unavailable"));
  // visible selects the kind of call: nullopt reads the setting, true or false changes it. The
  // working copy's ID is sent in either case.
  Answer<cv1::RepoExplorerShortcutStatus> answer = shortcuts->RepoExplorerShortcut(
      ctx, {.ServerID = server_id, .RepoID = repo_id, .Visible = visible, .WCID = wc_id});
  if (!answer) return base::Fail(answer.error());
  // A change must have landed on the attachment the user saw; a read may
  // name whichever is attached now.
  const bool scoped = *answer && (*answer)->ServerID == server_id && (*answer)->RepoID == repo_id &&
                      !(*answer)->WCID.empty() && (!visible || (*answer)->WCID == wc_id);
  // Example with wc_id "a" and an answer naming "b": a read succeeds and returns "b", a change
  // fails. An answer with an empty WCID fails both ways, as does another server or repository.
  // Since scoped begins with the test for a record, the next line always has one to read.
  if (!scoped) return base::Fail(failed("Explorer shortcut response scope mismatch"));
  return actions::ExplorerShortcutPreference{.visible = (*answer)->Visible, .wc_id = (*answer)->WCID};
}

// Detach and delete.

base::Status RepositoryDetachAdapter::DetachRepository(const base::Context& ctx, const std::string& server_id,
                                                       const std::string& repo_id, bool delete_repository) {
  // One payload serves both commands. DeleteLocal is false on either path, so deleting the
  // server's repository does not ask for the local folder to be removed; that request has its own
  // method below.
  const cv1::RepoDetachPayload payload{
      .ServerID = server_id, .RepoID = repo_id, .DeleteLocal = false, .DiscardUnpublished = false};
  // The lambda picks the command, so deletion and detachment run under the same time limit and
  // their answers go through the same first checks.
  Answer<cv1::RepoLifecycleResult> answer = bounded(ctx, [&](const base::Context& limited) {
    return delete_repository ? client_->RepoDelete(limited, payload) : client_->RepoDetach(limited, payload);
  });
  if (!answer) return base::Fail(answer.error());
  if (!*answer) return base::Fail(failed(kEmptyDetach));
  const cv1::RepoLifecycleResult& r = **answer;
  if (delete_repository) {
    // Deletion is confirmed by the flag or by the state. A state of "detached" with the flag unset
    // is not enough: it falls through to LastError, or to the local text if that is empty. Because
    // success is tested first, a confirmed deletion is Ok even when LastError is filled.
    if (r.ServerDeleteCompleted || r.State == "deleted") return base::Ok();
    if (!r.LastError.empty()) return base::Fail(failed(r.LastError));
    return base::Fail(failed("daemon did not confirm server repository deletion"));
  }
  // A plain detachment has one accepted state, and it too is tested before LastError. An
  // unexpected state is thus a failure even when the daemon gave no error text.
  if (r.State == "detached") return base::Ok();
  if (!r.LastError.empty()) return base::Fail(failed(r.LastError));
  return base::Fail(failed("daemon did not complete repository detach"));
}

base::Status RepositoryDetachAdapter::DetachRepositoryDeletingLocal(const base::Context& ctx,
                                                                    const std::string& server_id,
                                                                    const std::string& repo_id,
                                                                    bool discard_unpublished) {
  // Removing the local folder is a separate ability of the client. Without it the method fails
  // outright and does not fall back to a detachment that would leave the folder in place.
  const auto* local = dynamic_cast<const RepositoryLocalDeleteClient*>(client_);
  if (local == nullptr) return base::Fail(failed("daemon client cannot delete a detached folder"));
  Answer<cv1::RepoLifecycleResult> answer = bounded(ctx, [&](const base::Context& limited) {
    // DeleteLocal is fixed to true, and only the handling of unpublished work is left to the
    // caller, whose choice is passed through unchanged.
    return local->RepoDetachDeletingLocal(
        limited,
        {.ServerID = server_id, .RepoID = repo_id, .DeleteLocal = true, .DiscardUnpublished = discard_unpublished});
  });
  if (!answer) return base::Fail(answer.error());
  if (!*answer) return base::Fail(failed(kEmptyDetach));
  // The state decides first, then LastError, then the local text, in the same order as for a plain
  // detachment.
  if ((*answer)->State == "detached") return base::Ok();
  if (!(*answer)->LastError.empty()) return base::Fail(failed((*answer)->LastError));
  return base::Fail(failed("daemon did not confirm the detachment"));
}

// Dump load.

base::Status RepositoryDumpLoadAdapter::LoadDump(const base::Context& ctx, const std::string& server_id,
                                                 const std::string& repo_id) {
  // No count of revisions to keep: absent is not zero.
  Answer<cv1::RepoLifecycleResult> answer = bounded(ctx, [&](const base::Context& limited) {
    // The current ignore policy is always requested; callers have no parameter to turn it off.
    return client_->RepoLoadDump(limited, {.ServerID = server_id,
                                           .RepoID = repo_id,
                                           .ApplyCurrentIgnorePolicy = true,
                                           .KeepLastRevisions = std::nullopt});
  });
  if (!answer) return base::Fail(answer.error());
  // Success here means that the daemon answered with a record. The record's content is not passed
  // on, as the method returns only a Status.
  if (!*answer) return base::Fail(failed("daemon returned an empty repository dump-load result"));
  return base::Ok();
}

// Intents and held commits.

base::Result<actions::IntentResolutionPlan> IntentResolverAdapter::PlanIntents(const base::Context& ctx,
                                                                               const std::string& repo_id) {
  Answer<cv1::IntentPlan> answer = client_->RepoIntentPlan(ctx, repo_id);
  if (!answer) return base::Fail(answer.error());
  // A plan is accepted only if it names the repository asked about. Otherwise the user could be
  // shown, and then confirm, a plan that belongs to another one.
  if (!*answer || (*answer)->RepoID != repo_id) return base::Fail(failed("invalid intent plan response"));
  const cv1::IntentPlan& p = **answer;
  actions::IntentResolutionPlan plan{.id = p.PlanID, .repo_id = p.RepoID, .choice = p.Choice, .paths = {}};
  // An absent path list counts as an empty one, so such a plan is returned without paths and is
  // not an error. The loop keeps the temporary vector from value_or alive until it ends.
  for (const cv1::IntentPath& path : p.Paths.value_or(std::vector<cv1::IntentPath>{})) {
    plan.paths.push_back({.path = path.Path, .operation = path.Operation, .size = path.Size});
  }
  return plan;
}

base::Status IntentResolverAdapter::ApplyIntents(const base::Context& ctx, const std::string& repo_id,
                                                 const std::string& plan_id, const std::string& choice) {
  Answer<cv1::IntentApplyResult> answer = client_->RepoIntentApply(ctx, repo_id, {.PlanID = plan_id, .Choice = choice});
  if (!answer) return base::Fail(answer.error());
  // The answer must repeat the plan's ID and say "queued". For plan "p1", an answer of "p1" and
  // "queued" is Ok; "p2" and "queued", or "p1" with another state, is an error. Ok means the
  // decision was taken in, not that it has been carried out.
  if (!*answer || (*answer)->PlanID != plan_id || (*answer)->State != "queued") {
    return base::Fail(failed("invalid intent decision response"));
  }
  return base::Ok();
}

base::Result<actions::CommitRecoveryPlan> IntentResolverAdapter::PlanCommitRecovery(const base::Context& ctx,
                                                                                    const std::string& repo_id) {
  Answer<cv1::CommitRecoveryPlan> answer = client_->RepoCommitRecoveryPlan(ctx, repo_id);
  if (!answer) return base::Fail(answer.error());
  // The same repository check as for an intent plan; it comes before any field is copied.
  if (!*answer || (*answer)->RepoID != repo_id) return base::Fail(failed("invalid commit recovery plan response"));
  const cv1::CommitRecoveryPlan& p = **answer;
  // Only the path list is defaulted when absent; the remaining fields are copied as received. The
  // plan's ID must be kept, because ApplyCommitRecovery sends it back and checks it in the answer.
  return actions::CommitRecoveryPlan{.plan_id = p.PlanID,
                                     .repo_id = p.RepoID,
                                     .transaction_id = p.TransactionID,
                                     .choice = p.Choice,
                                     .first_revision = p.FirstRevision,
                                     .head_revision = p.HeadRevision,
                                     .paths = p.Paths.value_or(std::vector<std::string>{}),
                                     .conflicts = p.Conflicts,
                                     .conflict_copy = p.ConflictCopy,
                                     .archive = p.Archive};
}

base::Status IntentResolverAdapter::ApplyCommitRecovery(const base::Context& ctx, const std::string& repo_id,
                                                        const std::string& plan_id, const std::string& choice) {
  Answer<cv1::CommitRecoveryApplyResult> answer =
      client_->RepoCommitRecoveryApply(ctx, repo_id, {.PlanID = plan_id, .Choice = choice});
  if (!answer) return base::Fail(answer.error());
  // Rebuilding on the server finishes within the call; every other choice
  // is only queued.
  const std::string_view expected = choice == "server_rebuild_preserve_local" ? "rebuilt" : "queued";
  // The accepted state depends on the choice. With "server_rebuild_preserve_local", "rebuilt"
  // passes and "queued" fails; with any other choice it is the reverse. A further choice that
  // finishes within the call would have to be added to the line above, or its answer would be
  // rejected.
  if (!*answer || (*answer)->PlanID != plan_id || (*answer)->State != expected) {
    return base::Fail(failed("invalid commit recovery response"));
  }
  return base::Ok();
}

// Composition.

namespace {

// A port held without owning it.
template <typename T>
std::shared_ptr<T> held(T& object) {
  // The aliasing constructor with an empty owner gives a pointer that is not null but has no
  // control block, so it never deletes the object and does not keep it alive. The object must
  // outlive every copy of the pointer.
  return std::shared_ptr<T>(std::shared_ptr<T>(), &object);
}

}  // namespace

// Sets three ports from one object. Those it does not implement become null, which also clears
// whatever was there before, so a converter from a previous relocator cannot remain beside a new
// one.
void InstallRelocator(actions::Config& cfg, std::shared_ptr<actions::RepositoryRelocator> relocator) {
  cfg.RepositoryConverter = std::dynamic_pointer_cast<actions::RepositoryConverter>(relocator);
  cfg.ExplorerShortcut = std::dynamic_pointer_cast<actions::ExplorerShortcutManager>(relocator);
  // The move comes last because it empties relocator, and both casts above still need it.
  cfg.RepositoryRelocator = std::move(relocator);
}

// The ports point into this object's members without owning them, so it must stay alive and in
// place for as long as cfg or any copy of its pointers is used. A relocator installed afterwards
// through InstallRelocator replaces the one set here.
void LifecycleAdapters::Install(actions::Config& cfg) {
  cfg.RepositoryCreator = held<actions::RepositoryCreator>(create);
  cfg.RepositoryAttacher = held<actions::RepositoryAttacher>(attach);
  cfg.RepositoryLocator = held<actions::RepositoryLocator>(locate);
  // Goes through InstallRelocator, so the conversion and shortcut ports are set from the same
  // adapter. The casts keep the pointer non-owning.
  InstallRelocator(cfg, held<actions::RepositoryRelocator>(relocate));
  cfg.RepositoryDetacher = held<actions::RepositoryDetacher>(detach);
  cfg.RepositoryDumpLoader = held<actions::RepositoryDumpLoader>(dump_load);
  cfg.IntentResolver = held<actions::IntentResolver>(intents);
}

}  // namespace tavrel::adapters
