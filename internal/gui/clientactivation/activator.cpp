/*
 * Carries a client's activation on a server from invitation to realm: Begin takes the invitation
 * and returns the target, and Finish takes that target with a one-time code. Pending lists targets
 * for the same state root, and Resume takes a target without a code. Each of these checks the
 * configuration, fills a payload, and calls the client under its own time limit. Scope guards
 * cancel that limit and wipe the activator's copies of the token, invitation and code on early
 * returns too. Errors travel back as Results, and only Finish also hands a client error to the
 * reporter.
 */
#include "internal/gui/clientactivation/activator.hpp"

#include <algorithm>
#include <utility>

#include "pkg/base/lexical_path.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/clientprofile/folders.hpp"
#include "pkg/onboarding/onboarding.hpp"
#include "pkg/opjournal/opjournal.hpp"

namespace tavrel::clientactivation {

namespace {

// The activator's own copy of a one-time code. It lives per thread so that
// Finish never hands its copy back to the allocator holding the code, and
// so that a test can see it wiped.
thread_local std::string code_copy;

// Overwrites the characters but keeps the length, so after Finish a six-character code reads as
// six NUL characters instead of an empty string.
void Zero(std::string& s) { std::fill(s.begin(), s.end(), '\0'); }

// Fits the concrete IPC client to the Client interface, so the Activator depends only on the
// interface and another implementation can take its place. Each method returns an error early
// through TAVREL_TRY and otherwise passes the value on as the optional answer.
class ContractAdapter : public Client {
 public:
  explicit ContractAdapter(ipcclient::Client c) : c_(std::move(c)) {}

  base::Result<std::optional<cv1::ActivationCommandResult>> ActivationBegin(
      const base::Context& ctx, const cv1::ActivationBeginPayload& payload) const override {
    return TAVREL_TRY(c_.ActivationBegin(ctx, payload));
  }
  base::Result<std::optional<cv1::ActivationCommandResult>> ActivationFinish(
      const base::Context& ctx, const cv1::ActivationFinishPayload& payload) const override {
    return TAVREL_TRY(c_.ActivationFinish(ctx, payload));
  }
  base::Result<std::optional<cv1::ActivationPendingResult>> ActivationPending(
      const base::Context& ctx, const cv1::ActivationPendingPayload& payload) const override {
    return TAVREL_TRY(c_.ActivationPending(ctx, payload));
  }
  base::Result<std::optional<cv1::ActivationCommandResult>> ActivationResume(
      const base::Context& ctx, const cv1::ActivationResumePayload& payload) const override {
    return TAVREL_TRY(c_.ActivationResume(ctx, payload));
  }

 private:
  ipcclient::Client c_;
};

ActivationResult ResultOf(const cv1::ActivationCommandResult& r) { return {r.RealmID, r.RealmAlias}; }

}  // namespace

std::shared_ptr<const Client> ContractClient(ipcclient::Client client) {
  return std::make_shared<ContractAdapter>(std::move(client));
}

FailureReporter JournalReporter() {
  return [](std::string_view step, const base::Error& err) { opjournal::RecordActivationFailure(step, err); };
}

Activator::Activator(std::shared_ptr<const Client> client, std::filesystem::path root)
    : client_(std::move(client)), root_(base::CleanPath(root.string())) {}

// Changes a copy and leaves this activator's reporter as it was. Without a reporter, Finish still
// returns its error and merely skips the report.
Activator Activator::WithFailureReporter(FailureReporter report) const {
  Activator a = *this;
  a.report_ = std::move(report);
  return a;
}

// The code copy is per thread, so this must be called on the thread that ran Finish; another
// thread sees its own string.
const std::string& Activator::LastCodeCopyForTest() { return code_copy; }

// Runs before any client call. An empty server identifier passes, which is how Pending asks for a
// check of the client and root alone; a given one needs an address too. So ("", "") passes, while
// ("srv", "") and (" ", "host") fail.
base::Status Activator::Validate(std::string_view server_id, std::string_view address) const {
  const std::string root = root_.string();
  const bool usable_root = !base::TrimSpace(root).empty() && root != ".";
  const bool usable_server =
      server_id.empty() || (!base::TrimSpace(server_id).empty() && !base::TrimSpace(address).empty());
  if (!client_ || !usable_root || !usable_server) return base::Fail(std::string(kNotConfigured));
  return base::Ok();
}

base::Result<std::string> Activator::KnownHostsPath(std::string_view server_id) const {
  // No fallback to the raw identifier joined as folders: that path could
  // leave the state folder or land in another server's.
  const std::filesystem::path dir = TAVREL_TRY(clientprofile::ServerDir(root_, server_id));
  return (dir / kKnownHostsFile).string();
}

base::Result<ActivationTarget> Activator::Begin(const base::Context& ctx, std::string_view invitation) const {
  onboarding::Invitation decoded = TAVREL_TRY(onboarding::DecodeInvitation(invitation));
  // The invitation's token admits its holder once; no copy of ours outlives the call.
  base::ScopeExit wipe_token([&token = decoded.Token] { cv1::WipeText(token); });
  // The token guard is already set, so a refusal here or any later early return still wipes the
  // decoded token.
  TAVREL_TRY(Validate(decoded.ServerID, decoded.ServerAddress));
  cv1::ActivationBeginPayload payload;
  payload.ServerID = decoded.ServerID;
  payload.ServerAddress = decoded.ServerAddress;
  payload.KnownHostsPath = TAVREL_TRY(KnownHostsPath(decoded.ServerID));
  payload.StateRoot = root_.string();
  payload.Invitation = std::string(invitation);
  // Declared after the payload, so it runs before the payload is destroyed. It covers only this
  // copy; the caller's invitation text is left alone.
  base::ScopeExit wipe_invitation([&text = payload.Invitation] { cv1::WipeText(text); });
  auto [bounded, cancel] = base::Context::WithTimeout(ctx, kBeginLimit);
  base::ScopeExit end([&cancel = cancel] { cancel(); });
  // Only success or failure matters here: the answer's content is dropped, and the returned target
  // comes from the decoded invitation.
  TAVREL_TRY(client_->ActivationBegin(bounded, payload));
  return ActivationTarget{decoded.ServerID, decoded.ServerAddress};
}

base::Result<ActivationResult> Activator::Finish(const base::Context& ctx, const ActivationTarget& target,
                                                 std::string_view code) const {
  code_copy.assign(code);
  // Set before the first check, so the thread's copy is zeroed even when validation fails and no
  // call is made.
  base::ScopeExit wipe([] { Zero(code_copy); });
  TAVREL_TRY(Validate(target.ServerID, target.Address));
  cv1::ActivationFinishPayload payload;
  payload.ServerID = target.ServerID;
  payload.ServerAddress = target.Address;
  payload.KnownHostsPath = TAVREL_TRY(KnownHostsPath(target.ServerID));
  payload.StateRoot = root_.string();
  payload.RemotePort = 0;
  payload.OTP = cv1::Secret(code_copy);
  auto [bounded, cancel] = base::Context::WithTimeout(ctx, kFinishLimit);
  base::ScopeExit end([&cancel = cancel] { cancel(); });
  // Kept as a Result instead of going through TAVREL_TRY, because an early return here would skip
  // both the explicit wipe and the failure report.
  auto answer = client_->ActivationFinish(bounded, payload);
  // The payload holds a second copy of the code, which the guard above does not reach. Wiping it
  // before looking at the answer covers success and failure alike.
  payload.OTP.Wipe();
  if (!answer) {
    if (report_) report_("finish", answer.error());
    return base::Fail(answer.error());
  }
  // The call succeeded but may carry no result, which is an error of its own and is not reported.
  // After this test both layers, Result and optional, can be dereferenced.
  if (!answer->has_value()) return base::Fail(std::string(kEmptyResult));
  return ResultOf(**answer);
}

base::Result<ActivationResult> Activator::Resume(const base::Context& ctx, const ActivationTarget& target) const {
  TAVREL_TRY(Validate(target.ServerID, target.Address));
  cv1::ActivationResumePayload payload;
  payload.ServerID = target.ServerID;
  payload.ServerAddress = target.Address;
  payload.KnownHostsPath = TAVREL_TRY(KnownHostsPath(target.ServerID));
  payload.StateRoot = root_.string();
  payload.RemotePort = 0;
  auto [bounded, cancel] = base::Context::WithTimeout(ctx, kResumeLimit);
  base::ScopeExit end([&cancel = cancel] { cancel(); });
  const std::optional<cv1::ActivationCommandResult> answer = TAVREL_TRY(client_->ActivationResume(bounded, payload));
  if (!answer) return base::Fail(std::string(kEmptyResult));
  return ResultOf(*answer);
}

base::Result<std::vector<ActivationTarget>> Activator::Pending(const base::Context& ctx) const {
  // No server is involved yet, so the empty pair limits the check to the client and the root.
  TAVREL_TRY(Validate("", ""));
  cv1::ActivationPendingPayload payload;
  payload.StateRoot = root_.string();
  auto [bounded, cancel] = base::Context::WithTimeout(ctx, kPendingLimit);
  base::ScopeExit end([&cancel = cancel] { cancel(); });
  const std::optional<cv1::ActivationPendingResult> answer = TAVREL_TRY(client_->ActivationPending(bounded, payload));
  // An absent answer is a failure, unlike an answer whose list is null, which the next test turns
  // into an empty list.
  if (!answer) return base::Fail(std::string(kEmptyInventory));
  std::vector<ActivationTarget> targets;
  if (!answer->Targets) return targets;  // "targets": null is an empty list
  targets.reserve(answer->Targets->size());
  for (const cv1::ActivationTarget& t : *answer->Targets) targets.push_back({t.ServerID, t.Address});
  return targets;
}

}  // namespace tavrel::clientactivation
