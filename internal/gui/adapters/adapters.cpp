// adapters.cpp: the echo rule of each daemon port and its local error texts.
#include "internal/gui/adapters/adapters.hpp"

#include <system_error>

#include "pkg/base/lexical_path.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/sharegate/sharegate.hpp"

namespace tavrel::adapters {

namespace {

// Turns each call of the action controller into one contract command and the daemon's reply into
// the controller's own types. A reply passes up to three gates in order: a failed call hands on
// its error untouched, a reply without a result becomes a local error text, and a result that
// fails the adapter's own check becomes another. Shares and anchor repairs also prepare their
// input first, so a refused password or folder path ends the call before a client or the elevator
// is reached. The adapters keep no state between calls beyond the client, program path or elevator
// they were built with.
base::Error failure(std::string_view text) { return base::Error::New(std::string(text)); }

// Shared by restart and shutdown, which differ only in the word they expect back. The tests must
// stay in this order, since each dereference relies on the one before it. A restart answered with
// "shutdown" fails although the call itself succeeded.
base::Status lifecycle(const Answer<cv1::SystemLifecycleResult>& answer, std::string_view expected) {
  if (!answer) return base::Fail(answer.error());
  if (!*answer) return base::Fail(failure("daemon returned an empty lifecycle result"));
  if ((*answer)->Action != expected) return base::Fail(failure("daemon returned an unexpected lifecycle action"));
  return base::Ok();
}

// One check for all three lock commands, since they answer with the same record. An identifier or
// state made only of blanks counts as missing, so a RequestID of two spaces fails; which state was
// reached is not examined.
base::Status lockRelease(const Answer<cv1::LockReleaseRequest>& answer) {
  if (!answer) return base::Fail(answer.error());
  if (!*answer || base::TrimSpace((*answer)->RequestID).empty() || base::TrimSpace((*answer)->State).empty()) {
    return base::Fail(failure("daemon returned an empty lock release result"));
  }
  return base::Ok();
}

}  // namespace

base::Result<actions::UpdatePlan> UpdateAdapter::PlanUpdate(const base::Context& ctx) {
  Answer<cv1::UpdatePlanResult> answer = client_->UpdatePlan(ctx);
  if (!answer) return base::Fail(answer.error());
  if (!*answer) return base::Fail(failure("daemon returned an empty update plan"));
  // Refers into answer, which is a local and so outlives the use of r below.
  const cv1::UpdatePlanResult& r = **answer;
  actions::UpdatePlan plan{.current_version = r.CurrentVersion,
                           .available_version = r.AvailableVersion,
                           .release_id = r.ReleaseID,
                           .changes = {},
                           .restart_required = r.RestartRequired};
  // A plan without a list of changes is valid and gives an empty one. value_or returns a temporary
  // vector, which the range-for keeps alive for the whole loop.
  for (const cv1::UpdateChange& c : r.Changes.value_or(std::vector<cv1::UpdateChange>{})) {
    plan.changes.push_back({.action = c.Action, .path = c.Path, .detail = c.Detail});
  }
  return plan;
}

// Applies without a plan or release as argument, so the daemon alone decides what is installed. A
// JSON null as result ends in the empty-result error.
base::Result<actions::UpdateResult> UpdateAdapter::ApplyUpdate(const base::Context& ctx) {
  Answer<cv1::UpdateApplyResult> answer = client_->UpdateApply(ctx);
  if (!answer) return base::Fail(answer.error());
  if (!*answer) return base::Fail(failure("daemon returned an empty update result"));
  return actions::UpdateResult{.installed_version = (*answer)->InstalledVersion,
                               .restart_required = (*answer)->RestartRequired};
}

base::Status StackLifecycleAdapter::RestartTavrel(const base::Context& ctx) {
  return lifecycle(client_->SystemRestart(ctx), "restart");
}

base::Status StackLifecycleAdapter::ShutdownTavrel(const base::Context& ctx) {
  return lifecycle(client_->SystemShutdown(ctx), "shutdown");
}

base::Status ServerDetachAdapter::DetachServer(const base::Context& ctx, const std::string& server_id) {
  Answer<cv1::ServerDetachResult> answer = client_->ServerDetach(ctx, {.ServerID = server_id});
  if (!answer) return base::Fail(answer.error());
  // A missing result and one that names another server share one text: asked to detach "home", an
  // answer for "office" is a failure.
  if (!*answer || (*answer)->ServerID != server_id) {
    return base::Fail(failure("daemon did not complete server detach"));
  }
  return base::Ok();
}

// Succeeds only when the stored number equals the requested one, so the value returned is at once
// the one asked for and the one the daemon reported.
base::Result<int64_t> SessionTimeoutAdapter::SetSessionTimeout(const base::Context& ctx, const std::string& server_id,
                                                               int64_t minutes) {
  Answer<cv1::ServerSetSessionTimeoutResult> answer =
      client_->ServerSetSessionTimeout(ctx, {.ServerID = server_id, .Minutes = minutes});
  if (!answer) return base::Fail(answer.error());
  // A value stored otherwise than asked (0 kept as the default 30) is not
  // what the user set.
  if (!*answer || (*answer)->Minutes != minutes)
    return base::Fail(failure("daemon returned an invalid session timeout"));
  return minutes;
}

base::Status RecoveryDismissAdapter::DismissRecovery(const base::Context& ctx, const std::string& server_id,
                                                     const std::string& repo_id, const std::string& operation_id) {
  // Unlike its siblings, this adapter takes a pointer that may be null, so the test has to come
  // before the call through it.
  if (client_ == nullptr) return base::Fail(failure("recovery dismissal client is unavailable"));
  // The client's status is returned as it is; this command has no result whose fields could be
  // compared.
  return client_->RepoRecoveryDismiss(ctx, {.OperationID = operation_id, .ServerID = server_id, .RepoID = repo_id});
}

base::Result<std::string> LifecycleRepairAdapter::RepairRepositoryLifecycle(const base::Context& ctx,
                                                                            const std::string& operation_id,
                                                                            const std::string& server_id,
                                                                            const std::string& repo_id,
                                                                            const std::string& strategy) {
  Answer<cv1::RepoLifecycleResult> answer = client_->RepoLifecycleRepair(
      ctx, {.OperationID = operation_id, .ServerID = server_id, .RepoID = repo_id, .Strategy = strategy});
  if (!answer) return base::Fail(answer.error());
  // The answer of another operation, server or repository repaired nothing
  // the user asked for.
  if (!*answer || (*answer)->OperationID != operation_id || (*answer)->ServerID != server_id ||
      (*answer)->RepoID != repo_id) {
    return base::Fail(failure("daemon returned an invalid repository lifecycle repair result"));
  }
  // The state, such as "queued", is handed on without being checked, so success means the repair
  // was accepted for this operation and not that it has finished.
  return (*answer)->State;
}

base::Result<std::string> RealmAliasAdapter::ClaimAlias(const base::Context& ctx, const std::string& server_id,
                                                        const std::string& alias) {
  Answer<cv1::RealmAliasClaimResult> answer = client_->RealmAliasClaim(ctx, {.ServerID = server_id, .Alias = alias});
  if (!answer) return base::Fail(answer.error());
  // The name returned is the one in the daemon's answer, not the argument, and an empty one is
  // refused because the caller would have nothing to show.
  if (!*answer || (*answer)->Alias.empty()) return base::Fail(failure("daemon returned an empty realm alias"));
  return (*answer)->Alias;
}

base::Status LockReleaseAdapter::RequestLockRelease(const base::Context& ctx,
                                                    const actions::LockReleaseCreateRequest& request) {
  return lockRelease(client_->LockReleaseRequest(ctx, {.ServerID = request.server_id,
                                                       .RepoID = request.repo_id,
                                                       .Path = request.path,
                                                       .ObservedLockID = request.observed_lock_id}));
}

base::Status LockReleaseAdapter::AcceptLockRelease(const base::Context& ctx,
                                                   const actions::LockReleaseDecisionRequest& request) {
  return lockRelease(client_->LockReleaseAccept(ctx, {.ServerID = request.server_id, .RequestID = request.request_id}));
}

base::Status LockReleaseAdapter::DismissLockRelease(const base::Context& ctx,
                                                    const actions::LockReleaseDecisionRequest& request) {
  return lockRelease(
      client_->LockReleaseDismiss(ctx, {.ServerID = request.server_id, .RequestID = request.request_id}));
}

// Public shares.

base::Result<cv1::PublicShareDeclaration> PublicShareDeclarationToContract(const actions::PublicShareDeclaration& d) {
  cv1::PublicShareDeclaration out;
  out.ManageInvitations = d.manage_invitations;
  out.InvitationMessage = d.invitation_message;
  out.ResendInvitations = d.resend_invitations;
  out.RepoID = d.repo_id;
  out.SourceRoot = d.source_root;
  out.Slug = d.slug;
  // With no recipients the contract field keeps its unset default instead of receiving an empty
  // list.
  if (!d.recipients.empty()) out.Recipients = d.recipients;
  if (!d.password.empty()) {
    // The only place where the plain password is read; what enters the contract is its hash.
    // Hashing can refuse a password, and its error then ends the conversion.
    base::Result<std::string> hash = sharegate::HashPassword(d.password.Reveal());
    if (!hash) return base::Fail(hash.error());
    out.PasswordHash = *hash;
  }
  out.DoNotFollow = d.do_not_follow;
  std::vector<cv1::PublicShareObject> objects;
  for (const actions::PublicShareObject& o : d.objects) {
    cv1::PublicShareObject c;
    c.PublicID = o.public_id;
    if (c.PublicID.empty()) {
      // The textual UUID has 36 characters; dropping its 4 hyphens leaves the 32 hexadecimal
      // digits used as identifier. An identifier that is already set is kept unchanged.
      c.PublicID = base::Uuid::NewRandom().String();
      std::erase(c.PublicID, '-');
    }
    c.RepoPath = o.repo_path;
    c.DisplayName = o.display_name;
    c.Size = o.size;
    objects.push_back(std::move(c));
  }
  // Assigned even when no object was declared, so the contract then carries an empty list.
  out.ObjectMap = std::move(objects);
  return out;
}

base::Status PublicShareAdapter::CreatePublicShare(const base::Context& ctx, const std::string& server_id,
                                                   const actions::PublicShareDeclaration& declaration) {
  // Conversion comes before the client call, so a refused password sends nothing to the daemon.
  base::Result<cv1::PublicShareDeclaration> converted = PublicShareDeclarationToContract(declaration);
  if (!converted) return base::Fail(converted.error());
  cv1::PublicShareCreatePayload payload;
  payload.ServerID = server_id;
  payload.PublicShareDeclaration = std::move(*converted);
  Answer<cv1::PublicShareResult> answer = client_->PublicShareCreate(ctx, payload);
  if (!answer) return base::Fail(answer.error());
  // A share counts as created only with a channel and the state "active"; an answer with channel
  // "ch-1" but state "revoked" is an error.
  if (!*answer || (*answer)->ChannelID.empty() || (*answer)->State != "active") {
    return base::Fail(failure("daemon returned an invalid public share result"));
  }
  return base::Ok();
}

// Anchor repair.

base::Result<std::vector<std::string>> AnchorRepairArguments(std::string_view root, bool reattach_only) {
  // The explicit length 4 is needed because the set contains a NUL: built without it, the view
  // would end there and look for the double quote alone. The leading slash makes the root
  // absolute, so it does not depend on the working folder given to the command.
  const bool passable =
      root.starts_with('/') && root.find_first_of(std::string_view("\"\0\r\n", 4)) == std::string_view::npos;
  if (!passable) return base::Fail(failure("folder path cannot be passed to the repair command"));
  // Cleaning resolves dots and doubled slashes: "/home/u/./Work//x/.." becomes "/home/u/Work". The
  // loop below stops at one character, so the root "/" survives.
  std::string cleaned = base::CleanPath(root);
  while (cleaned.size() > 1 && cleaned.ends_with('/')) cleaned.pop_back();
  std::vector<std::string> args = {"anchor-repair", "--root", std::move(cleaned)};
  if (reattach_only) args.emplace_back("--reattach");
  return args;
}

std::pair<actions::AnchorRepairOutcome, std::optional<base::Error>> AnchorRepairAdapter::RepairAnchor(
    const base::Context& ctx, const std::string& root, bool reattach_only) {
  using O = actions::AnchorRepairOutcome;
  // Checked before the elevator is touched: a root such as "Work" returns here and nothing is run.
  base::Result<std::vector<std::string>> args = AnchorRepairArguments(root, reattach_only);
  if (!args) return {O::kFailed, args.error()};
  auto [watch, stop] = base::Context::WithTimeout(ctx, kAnchorRepairLimit);
  // The arguments travel as a list, not as one command line, and the command starts in the
  // program's own folder.
  base::Result<int> code = elevator_->RunElevated(watch, program_, *args, program_.parent_path());
  stop();
  if (!code) {
    if (watch.IsDone()) return {O::kFailed, failure("repair command is still running; its result is unknown")};
    return {O::kFailed, code.error()};
  }
  // The command's exit codes: 3 asks for rights not granted, 6 removed only
  // part, 7 left the volume's filter detached; the rest changed nothing.
  switch (*code) {
    case 0: return {O::kRepaired, std::nullopt};
    case 3: return {O::kDeclined, std::nullopt};
    case 6: return {O::kPartial, std::nullopt};
    case 7: return {O::kDetached, std::nullopt};
    // Codes such as 4 or 5 report failure without an error, because the command did run and
    // answer; an error in the pair comes from the earlier returns.
    default: return {O::kFailed, std::nullopt};
  }
}

std::shared_ptr<actions::AnchorRepairer> NewAnchorRepairer(const std::filesystem::path& executable,
                                                           std::shared_ptr<winlayer::Elevator> elevator) {
  // An empty path has no parent, so the name below would become the relative "tavrel" and be
  // looked up in the current folder.
  if (executable.empty()) return nullptr;
  const std::filesystem::path program = executable.parent_path() / "tavrel";
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(program, ec);
  // status follows symbolic links, so a link to a file is accepted and a link to a folder is not.
  // With the error_code form a missing file gives null instead of an exception.
  if (ec || !std::filesystem::exists(st) || std::filesystem::is_directory(st)) return nullptr;
  // The elevator is not examined here, but RepairAnchor dereferences it, so it must be set before
  // a repair is asked for.
  return std::make_shared<AnchorRepairAdapter>(program, std::move(elevator));
}

}  // namespace tavrel::adapters
