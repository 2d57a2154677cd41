// daemon_activation.cpp: the enrolment service as the contract server calls it.
#include "cmd/tavrel/daemon_activation.hpp"

#include <string>
#include <utility>
#include <vector>

namespace tavrel::cmd::detail {

namespace cv1 = contract::v1;

namespace {

// Begin, Finish and Resume all answer through this one conversion, so a member added to the result
// reaches contract callers only once it is copied here too.
cv1::ActivationCommandResult toContract(const ActivationCommandResult& r) {
  cv1::ActivationCommandResult out;
  out.ServerID = r.ServerID;
  out.State = r.State;
  out.RealmID = r.RealmID;
  out.RealmAlias = r.RealmAlias;
  return out;
}

}  // namespace

base::Result<cv1::ActivationCommandResult> daemonActivationService::Begin(const base::Context& ctx,
                                                                          const cv1::ActivationBeginPayload& p) {
  // A member left out of this designated list would still compile and reach the service with its
  // default value, so a new payload field has to be added by hand.
  ActivationBeginPayload in{.ServerID = p.ServerID,
                            .ServerAddress = p.ServerAddress,
                            .KnownHostsPath = p.KnownHostsPath,
                            .StateRoot = p.StateRoot,
                            .Invitation = p.Invitation,
                            .Email = p.Email};
  // TAVREL_TRY returns a failure to the caller at once; the conversion runs only on a successful
  // result.
  return toContract(TAVREL_TRY(service_->Begin(ctx, in)));
}

base::Result<cv1::ActivationCommandResult> daemonActivationService::Finish(const base::Context& ctx,
                                                                           const cv1::ActivationFinishPayload& p) {
  // The service takes a plain int port and a plain string code, hence the cast and the copy out of
  // the secret wrapper.
  ActivationFinishPayload in{.ServerID = p.ServerID,
                             .ServerAddress = p.ServerAddress,
                             .KnownHostsPath = p.KnownHostsPath,
                             .StateRoot = p.StateRoot,
                             .RemotePort = static_cast<int>(p.RemotePort),
                             .OTP = std::string(p.OTP.Reveal())};
  // The result is held rather than unwrapped with TAVREL_TRY, which would return on a failure
  // before the fill below; this way the fill comes ahead of both returns.
  base::Result<ActivationCommandResult> r = service_->Finish(ctx, in);
  // The code is not kept past its one use.
  std::fill(in.OTP.begin(), in.OTP.end(), '\0');
  if (!r) return base::Fail(r.error());
  return toContract(*r);
}

base::Result<cv1::ActivationCommandResult> daemonActivationService::Resume(const base::Context& ctx,
                                                                           const cv1::ActivationResumePayload& p) {
  // Takes the same server, path and port fields as Finish but no one-time code, so nothing needs
  // overwriting after the call.
  ActivationResumePayload in{.ServerID = p.ServerID,
                             .ServerAddress = p.ServerAddress,
                             .KnownHostsPath = p.KnownHostsPath,
                             .StateRoot = p.StateRoot,
                             .RemotePort = static_cast<int>(p.RemotePort)};
  return toContract(TAVREL_TRY(service_->Resume(ctx, in)));
}

base::Result<cv1::ActivationPendingResult> daemonActivationService::Pending(const base::Context& ctx,
                                                                            const cv1::ActivationPendingPayload& p) {
  // The state root is the sole input; a failure returns here, before any list is built.
  ActivationPendingResult r = TAVREL_TRY(service_->Pending(ctx, ActivationPendingPayload{.StateRoot = p.StateRoot}));
  std::vector<cv1::ActivationTarget> targets;
  // Order and duplicates are kept as the service gave them; with no targets the answer is a
  // success with an empty list.
  for (const ActivationTarget& t : r.Targets)
    targets.push_back(cv1::ActivationTarget{.ServerID = t.ServerID, .Address = t.Address});
  cv1::ActivationPendingResult out;
  out.Targets = std::move(targets);
  return out;
}

// Stands apart from the four commands: it calls no service and has no failure to report, and a
// status field not copied here keeps its contract default.
cv1::ActivationStatus contractActivation(const ActivationStatus& s) {
  cv1::ActivationStatus out;
  out.ServerID = s.ServerID;
  out.DisplayName = s.DisplayName;
  out.ClientRole = s.ClientRole;
  out.RealmID = s.RealmID;
  out.RealmAlias = s.RealmAlias;
  out.Address = s.Address;
  out.ClientID = s.ClientID;
  out.SSHPort = s.SSHPort;
  out.CanCreateRepositories = s.CanCreateRepositories;
  out.SessionTimeoutMin = s.SessionTimeoutMin;
  return out;
}

}  // namespace tavrel::cmd::detail
