// The realm commands (alias claim, grant recipients, directory visibility,
// public branding) and the repository commands of the owning realm (editing
// policy, access grants). Each is one control ticket through a wired realm
// service, run through the shared command steps of realm_command.hpp; only a
// claimed alias changes anything here.
#include <chrono>
#include <optional>
#include <string>

#include "pkg/base/unicode.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcserver/handler_support.hpp"
#include "pkg/ipcserver/handlers.hpp"
#include "pkg/ipcserver/realm_command.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/realmbranding/realmbranding.hpp"

namespace tavrel::ipcserver::detail {

namespace cv1 = contract::v1;
using namespace std::chrono_literals;

namespace {

// The five handlers all put this one budget into their CommandValues. The tests pass the same 30s
// to ExpectCalls, so the two values have to change together.
constexpr auto kRealmBudget = 30s;
// Recipients, visibility, and grant or revoke all run on realmGrantService, so a daemon without it
// answers these commands with this one entry.
constexpr Entry kGrantsUnwired{"GRANT-0001", "realm.grants_unavailable", "RETRY"};
// Used where several conditions can refuse, so the answer does not tell which of them did.
// Visibility shares the service but not this entry, because activation is its only check.
constexpr Entry kGrantsForbidden{"GRANT-2001", "realm.grants_forbidden", "NONE"};
// For the alias claim and visibility, whose gates hold kActivated alone; a refusal there can have
// only this one cause and may name it.
constexpr Entry kRealmNotActivated{"REALM-0002", "realm.not_activated", "NONE"};

// A branding that is already what normalising it gives back: the client
// sends the form the server stores, never one the daemon would rewrite.
bool NormalBranding(const cv1::Branding& b) {
  // A failed Normalize must short-circuit before n is dereferenced, and it refuses the branding
  // just as a difference does. Each of the three fields has to come back unchanged: "#FF6A00"
  // passes, while "#ff6a00" or a logo type of "IMAGE/PNG" is refused, although normalising might
  // well accept them.
  auto n = realmbranding::Normalize(b.LeadingColor, b.LogoMediaType, b.LogoBase64);
  return n && n->LeadingColor == b.LeadingColor && n->LogoMediaType == b.LogoMediaType && n->LogoBase64 == b.LogoBase64;
}

}  // namespace

// Server and alias go on exactly as received, because Present only refuses blank fields and trims
// nothing. An alias " Ann " reaches the service with its spaces, and a server " home" is looked up
// with its space, matches no activation and ends as realm.not_activated.
Response handleRealmAliasClaim(Server& s, const Request& req) {
  // Taken once, so the null test and the later call see the same service. The lambdas below borrow
  // it by reference and must therefore have run before this function returns.
  auto svc = s.realmAliasService();
  const CommandValues v{.unwired = {"REALM-0001", "realm.alias_unavailable", "RETRY"},
                        .forbidden = kRealmNotActivated,
                        .budget = kRealmBudget,
                        .failure = {"REALM-1001", "realm.alias_rejected", "REQUIRE_ACTION"},
                        .log_scope = "realm-alias:",
                        .log_message = "claim failed"};
  // The template argument picks the payload type to decode. The wired test is handed over
  // separately because a missing service is answered before the payload is looked at, even when
  // that payload is malformed.
  return RunRealmCommand<cv1::RealmAliasClaimPayload>(
      s, req, v, svc != nullptr,
      [](const cv1::RealmAliasClaimPayload& p) -> std::optional<Gate> {
        // Returning nullopt is how a gate function reports a bad payload; it ends in the
        // invalid-payload refusal, not in the forbidden entry above.
        if (!Present(p.ServerID) || !Present(p.Alias)) return std::nullopt;
        // No kWriter or kCreator here: a client activated read-only may claim an alias too.
        return Gate{.server_id = p.ServerID, .checks = {Check::kActivated}};
      },
      [&](const Ctx& ctx, const cv1::RealmAliasClaimPayload& p,
          const Gate&) -> base::Result<cv1::RealmAliasClaimResult> {
        auto alias = svc->Claim(ctx, p.ServerID, p.Alias);
        // Only the error travels on. The client is answered with the failure entry from v, so the
        // service's own text stays out of the response.
        if (!alias) return base::Fail(alias.error());
        return cv1::RealmAliasClaimResult{.Alias = *alias};
      },
      // The record as stored now takes the alias, so a change that landed
      // during the claim is kept and a server removed meanwhile stays gone.
      [&](const cv1::RealmAliasClaimPayload& p, const Gate&, const cv1::RealmAliasClaimResult& r) {
        // Stores the alias from the service's answer, not the requested one, as the two may
        // differ. This step runs only after a successful claim, so a failed one leaves the
        // activation and its subscribers untouched.
        s.SetActivationRealmAlias(p.ServerID, r.Alias);
      });
}

// The repository is optional and decides how strict the gate is. For the whole directory a
// writing, creating client is enough, even when its activation has no realm; naming a repository
// adds the ownership conditions.
Response handleRealmGrantRecipients(Server& s, const Request& req) {
  auto svc = s.realmGrantService();
  const CommandValues v{.unwired = kGrantsUnwired,
                        .forbidden = kGrantsForbidden,
                        .budget = kRealmBudget,
                        .failure = {"GRANT-1001", "realm.grant_recipients_unavailable", "RETRY"},
                        .log_scope = "realm-grants:",
                        .log_message = "recipient listing failed"};
  return RunRealmCommand<cv1::RealmGrantRecipientsPayload>(
      s, req, v, svc != nullptr,
      [](const cv1::RealmGrantRecipientsPayload& p) -> std::optional<Gate> {
        if (!Present(p.ServerID)) return std::nullopt;
        // The authority checks stand before the repository ones appended below, so a client
        // without the rights is told that it is forbidden and not whether the repository exists.
        Gate g{.server_id = p.ServerID,
               .repo_id = p.RepoID,
               .checks = {Check::kActivated, Check::kWriter, Check::kCreator}};
        // Listing for one repository is the owning realm's; without one the
        // whole directory is listed.
        if (!p.RepoID.empty()) g.checks.insert(g.checks.end(), {Check::kRepoMatch, Check::kRealmBound, Check::kOwner});
        return g;
      },
      [&](const Ctx& ctx, const cv1::RealmGrantRecipientsPayload& p,
          const Gate&) -> base::Result<cv1::RealmGrantRecipientsResult> {
        auto list = svc->ListRecipients(ctx, p.ServerID, p.RepoID);
        if (!list) return base::Fail(list.error());
        // The list is moved out whole, in the order the service gave it; nothing here sorts or
        // filters it.
        return cv1::RealmGrantRecipientsResult{.Recipients = std::move(*list)};
      });
}

Response handleRealmSetVisibility(Server& s, const Request& req) {
  auto svc = s.realmGrantService();
  const CommandValues v{.unwired = kGrantsUnwired,
                        .forbidden = kRealmNotActivated,
                        .budget = kRealmBudget,
                        .failure = {"GRANT-1003", "realm.visibility_rejected", "REQUIRE_ACTION"},
                        .log_scope = "realm-grants:",
                        .log_message = "directory visibility failed"};
  return RunRealmCommand<cv1::RealmSetVisibilityPayload>(
      s, req, v, svc != nullptr,
      [](const cv1::RealmSetVisibilityPayload& p) -> std::optional<Gate> {
        // The two words are compared exactly, so "Listed", " hidden" and a missing field are all
        // refused as invalid before the activation is looked up.
        if (!Present(p.ServerID) || (p.Visibility != "hidden" && p.Visibility != "listed")) return std::nullopt;
        // Being listed reveals nothing, so a read-only client may choose it.
        return Gate{.server_id = p.ServerID, .checks = {Check::kActivated}};
      },
      [&](const Ctx& ctx, const cv1::RealmSetVisibilityPayload& p,
          const Gate&) -> base::Result<cv1::RealmSetVisibilityResult> {
        auto visibility = svc->SetVisibility(ctx, p.ServerID, p.Visibility);
        if (!visibility) return base::Fail(visibility.error());
        // Answers the visibility the service reports back, which is what now holds, and not an
        // echo of the request.
        return cv1::RealmSetVisibilityResult{.Visibility = *visibility};
      });
}

// Serves both the get and the set command, with writing choosing between them. They share v and
// the gate, so a read needs the same rights as a write and fails with the same entries,
// realm.branding_rejected included.
Response handleRealmPublicBranding(Server& s, const Request& req, bool writing) {
  auto svc = s.realmPublicBrandingService();
  const CommandValues v{.unwired = {"BRANDING-0001", "realm.branding_unavailable", "RETRY"},
                        .forbidden = {"BRANDING-2001", "realm.branding_forbidden", "NONE"},
                        .budget = kRealmBudget,
                        .failure = {"BRANDING-1001", "realm.branding_rejected", "REQUIRE_ACTION"},
                        .log_scope = "realm-branding:",
                        .log_message = "public branding failed"};
  // The server is named trimmed from here on: lookup, call and log.
  const auto gate = [](const std::string& server_id) -> std::optional<Gate> {
    if (!Present(server_id)) return std::nullopt;
    // The trimmed copy lives in the Gate, which is why the calls below take g.server_id and not
    // p.ServerID: "  home " is looked up and sent as "home". Using the payload's field in one
    // place would let lookup and call name different servers.
    return Gate{.server_id = std::string(base::TrimSpace(server_id)),
                .checks = {Check::kActivated, Check::kWriter, Check::kCreator}};
  };
  // Get and set both return a Branding, so one wrapper turns either into the command's result and
  // passes an error through.
  const auto answer = [](base::Result<cv1::Branding> b) -> base::Result<cv1::RealmPublicBrandingResult> {
    if (!b) return base::Fail(b.error());
    return cv1::RealmPublicBrandingResult{.Branding = std::move(*b)};
  };
  if (!writing) {
    return RunRealmCommand<cv1::RealmPublicBrandingGetPayload>(
        s, req, v, svc != nullptr, [&](const cv1::RealmPublicBrandingGetPayload& p) { return gate(p.ServerID); },
        [&](const Ctx& ctx, const cv1::RealmPublicBrandingGetPayload&, const Gate& g) {
          return answer(svc->GetPublicBranding(ctx, g.server_id));
        });
  }
  return RunRealmCommand<cv1::RealmPublicBrandingSetPayload>(
      s, req, v, svc != nullptr,
      [&](const cv1::RealmPublicBrandingSetPayload& p) -> std::optional<Gate> {
        // The branding is judged before the server field, but both failures give the same
        // invalid-payload refusal, so the order does not show.
        if (!NormalBranding(p.Branding)) return std::nullopt;
        return gate(p.ServerID);
      },
      [&](const Ctx& ctx, const cv1::RealmPublicBrandingSetPayload& p, const Gate& g) {
        // The branding can go on untouched because the gate admitted it only in its normal form.
        return answer(svc->SetPublicBranding(ctx, g.server_id, p.Branding));
      });
}

Response handleRepoSetEditingPolicy(Server& s, const Request& req) {
  auto svc = s.editingPolicyService();
  const CommandValues v{.unwired = {"POLICY-0001", "repo.editing_policy_unavailable", "RETRY"},
                        .forbidden = {"POLICY-2001", "repo.editing_policy_forbidden", "NONE"},
                        .budget = kRealmBudget,
                        .failure = {"POLICY-2002", "repo.editing_policy_failed", "RETRY"},
                        .log_scope = "editing-policy:",
                        .log_message = "policy change failed"};
  return RunRealmCommand<cv1::RepoSetEditingPolicyPayload>(
      s, req, v, svc != nullptr,
      [](const cv1::RepoSetEditingPolicyPayload& p) -> std::optional<Gate> {
        if (!Present(p.ServerID) || !Present(p.RepoID)) return std::nullopt;
        // An empty policy is let through and sent on empty, leaving its meaning to the service;
        // the answer then carries the policy the service names. Other spellings such as "Free" or
        // "lock-required" are refused.
        if (!p.Policy.empty() && p.Policy != "free" && p.Policy != "lock_required") return std::nullopt;
        // Choosing how the realm edits its own repository needs no right to
        // create repositories.
        return Gate{
            .server_id = std::string(base::TrimSpace(p.ServerID)),
            .repo_id = std::string(base::TrimSpace(p.RepoID)),
            .checks = {Check::kRepoMatch, Check::kActivated, Check::kWriter, Check::kRealmBound, Check::kOwner}};
      },
      // The live record keeps its policy: the repository takes the new one
      // when the server's view reports it.
      [&](const Ctx& ctx, const cv1::RepoSetEditingPolicyPayload& p,
          const Gate& g) -> base::Result<cv1::RepoSetEditingPolicyResult> {
        auto policy = svc->SetEditingPolicy(ctx, g.server_id, g.repo_id, p.Policy);
        if (!policy) return base::Fail(policy.error());
        // The answer names the repository in its trimmed form, so " own" in the request comes back
        // as "own", the identifier that was really used.
        return cv1::RepoSetEditingPolicyResult{.RepoID = g.repo_id, .Policy = *policy};
      });
}

// Serves grant and revoke. Both go through the same gate, so whoever may give access may also take
// it back, and neither can be aimed at the client's own realm.
Response handleRepoGrantAccess(Server& s, const Request& req, bool granting) {
  auto svc = s.realmGrantService();
  const CommandValues v{.unwired = kGrantsUnwired,
                        .forbidden = kGrantsForbidden,
                        .budget = kRealmBudget,
                        .failure = {"GRANT-1002", "realm.grant_rejected", "REQUIRE_ACTION"},
                        .log_scope = "realm-grants:",
                        .log_message = "grant mutation failed"};
  // Generic over the payload because grant and revoke decode into different types that share these
  // three fields. Identifiers are not trimmed here, unlike in the editing policy: " own" finds no
  // repository.
  const auto gate = [](const auto& p) -> std::optional<Gate> {
    if (!Present(p.ServerID) || !Present(p.RepoID) || !Present(p.RecipientRealmID)) return std::nullopt;
    // A realm has its own repositories already: granting to itself is
    // refused here, before the server is asked.
    return Gate{
        .server_id = p.ServerID,
        .repo_id = p.RepoID,
        .checks = kOwnerChecks,
        .also = [recipient = p.RecipientRealmID](const cv1::ActivationStatus& a) { return recipient != a.RealmID; }};
  };
  // The revoke branch never looks at an access value, so one sent along is ignored.
  if (!granting) {
    return RunRealmCommand<cv1::RepoRevokeAccessPayload>(
        s, req, v, svc != nullptr, gate, [&](const Ctx& ctx, const cv1::RepoRevokeAccessPayload& p, const Gate&) {
          // Grant and Revoke already return the command's result type, so no wrapping step is
          // needed as in the other handlers.
          return svc->Revoke(ctx, p.ServerID, p.RepoID, p.RecipientRealmID);
        });
  }
  return RunRealmCommand<cv1::RepoGrantAccessPayload>(
      s, req, v, svc != nullptr,
      [&](const cv1::RepoGrantAccessPayload& p) -> std::optional<Gate> {
        // Access exists only in the grant payload and so is tested outside the shared gate. "R",
        // "rw " and a missing value are all refused as invalid.
        if (p.Access != "r" && p.Access != "rw") return std::nullopt;
        return gate(p);
      },
      [&](const Ctx& ctx, const cv1::RepoGrantAccessPayload& p, const Gate&) {
        return svc->Grant(ctx, p.ServerID, p.RepoID, p.RecipientRealmID, p.Access);
      });
}

}  // namespace tavrel::ipcserver::detail
