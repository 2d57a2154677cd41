// realm.cpp: rules of the realm settings, grants and interface state
// records.
#include <set>

#include "pkg/base/format.hpp"
#include "pkg/control/v1/checks.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/control/v1/rules.hpp"
#include "pkg/realmalias/realmalias.hpp"

namespace tavrel::control::v1::checks {

namespace {

using base::Errorf;
using base::Fail;
using base::Ok;

// Tests only that realmalias::Normalize accepts the alias and drops the normalized form, so a
// spelling that Normalize would change still passes. On failure, wrap goes in front of the error
// to name the message and member concerned.
Status Alias(std::string_view alias, std::string_view wrap) {
  auto got = realmalias::Normalize(alias);
  if (!got) return Fail(Errorf("%s: %w", wrap, got.error()));
  return Ok();
}

// Stricter than Alias: Normalize must succeed and also give back the three members unchanged. A
// branding that Normalize would rewrite is refused instead of being corrected, and testing n first
// keeps a failed result from being dereferenced.
bool CanonicalBranding(const realmbranding::Branding& b) {
  auto n = realmbranding::Normalize(b.LeadingColor, b.LogoMediaType, b.LogoBase64);
  return n && n->LeadingColor == b.LeadingColor && n->LogoMediaType == b.LogoMediaType && n->LogoBase64 == b.LogoBase64;
}

// Exact, case-sensitive match: "RW", "w" and the empty string are refused.
bool IsAccess(std::string_view a) { return a == "r" || a == "rw"; }

}  // namespace

Status CheckPayload(const ClaimRealmAliasPayload& p, const Ticket&) {
  return Alias(p.Alias, "CLAIM_REALM_ALIAS alias");
}

Status CheckResult(const ClaimRealmAliasResult& r, const Result&) {
  return Alias(r.Alias, "CLAIM_REALM_ALIAS result alias");
}

// 128 IDs pass and 129 fail, as does an empty list. The size test comes before the loop, so an
// oversized list costs no UUID checks.
Status CheckPayload(const ResolveOwnerLabelsPayload& p, const Ticket&) {
  if (p.OwnerIDs.empty() || p.OwnerIDs.size() > 128) return Fail("RESOLVE_OWNER_LABELS requires 1 to 128 owner IDs");
  std::set<std::string> seen;
  for (const auto& id : p.OwnerIDs) {
    TAVREL_TRY(rules::ValidateUUID("RESOLVE_OWNER_LABELS owner_id", id));
    // insert reports false in second when the text is already in the set. IDs are compared exactly
    // as sent.
    if (!seen.insert(id).second) return Fail("RESOLVE_OWNER_LABELS contains duplicate owner ID");
  }
  return Ok();
}

// An empty map passes, unlike an empty request. Keys need no duplicate test because a std::map
// holds each one once.
Status CheckResult(const ResolveOwnerLabelsResult& r, const Result&) {
  if (r.Labels.size() > 128) return Fail("RESOLVE_OWNER_LABELS result contains too many labels");
  for (const auto& [id, label] : r.Labels) {
    TAVREL_TRY(rules::ValidateUUID("RESOLVE_OWNER_LABELS result owner_id", id));
    TAVREL_TRY(Alias(label, "RESOLVE_OWNER_LABELS result label"));
  }
  return Ok();
}

Status CheckPayload(const SetRealmDirectoryVisibilityPayload& p, const Ticket&) {
  if (p.Visibility != "hidden" && p.Visibility != "listed") {
    return Fail("SET_REALM_DIRECTORY_VISIBILITY visibility must be hidden or listed");
  }
  return Ok();
}

Status CheckResult(const SetRealmDirectoryVisibilityResult& r, const Result&) {
  if (r.Visibility != "hidden" && r.Visibility != "listed")
    return Fail("SET_REALM_DIRECTORY_VISIBILITY result is invalid");
  return Ok();
}

Status CheckPayload(const RealmPublicBrandingPayload& p, const Ticket&) {
  if (!CanonicalBranding(p.Branding)) return Fail("SET_REALM_PUBLIC_BRANDING payload is invalid or non-canonical");
  return Ok();
}

Status CheckResult(const RealmPublicBrandingResult& r, const Result&) {
  if (!CanonicalBranding(r.Branding)) return Fail("REALM_PUBLIC_BRANDING result is invalid or non-canonical");
  return Ok();
}

Status CheckPayload(const guiblob::Write& p, const Ticket&) { return guiblob::Validate(p); }

Status CheckResult(const guiblob::State& r, const Result&) { return guiblob::Validate(r); }

Status CheckPayload(const GrantAccessPayload& p, const Ticket&) {
  TAVREL_TRY(rules::ValidateUUID("GRANT_ACCESS payload.repo_id", p.RepoID));
  TAVREL_TRY(rules::ValidateUUID("GRANT_ACCESS payload.recipient_realm_id", p.RecipientRealmID));
  if (!IsAccess(p.Access)) return Fail("GRANT_ACCESS payload.access must be r or rw");
  return Ok();
}

Status CheckPayload(const RevokeAccessPayload& p, const Ticket&) {
  TAVREL_TRY(rules::ValidateUUID("REVOKE_ACCESS payload.repo_id", p.RepoID));
  TAVREL_TRY(rules::ValidateUUID("REVOKE_ACCESS payload.recipient_realm_id", p.RecipientRealmID));
  return Ok();
}

// Serves both grant messages, with env.Type choosing the rule: a grant must come back as "active"
// with r or rw, and any other type is held to the revoke rule, "revoked" with no access. So access
// "rw" with state "active" passes for GRANT_ACCESS and fails for REVOKE_ACCESS.
Status CheckResult(const RealmGrantResult& r, const Result& env) {
  TAVREL_TRY(rules::ValidateUUID("realm grant result.repo_id", r.RepoID));
  TAVREL_TRY(rules::ValidateUUID("realm grant result.recipient_realm_id", r.RecipientRealmID));
  if (env.Type == kGrantAccess) {
    if (!IsAccess(r.Access) || r.State != "active") return Fail("GRANT_ACCESS result is invalid");
  } else if (!r.Access.empty() || r.State != "revoked") {
    return Fail("REVOKE_ACCESS result is invalid");
  }
  return Ok();
}

Status CheckPayload(const ListGrantRecipientsPayload& p, const Ticket&) {
  // An empty repo_id is allowed, as its key may be left out of the JSON; a filled one must be a
  // UUID.
  if (!p.RepoID.empty()) TAVREL_TRY(rules::ValidateUUID("LIST_GRANT_RECIPIENTS payload.repo_id", p.RepoID));
  return Ok();
}

Status CheckResult(const ListGrantRecipientsResult& r, const Result&) {
  if (r.Recipients.size() > 1024) return Fail("LIST_GRANT_RECIPIENTS result is too large");
  std::set<std::string> seen;
  for (const auto& g : r.Recipients) {
    TAVREL_TRY(rules::ValidateUUID("LIST_GRANT_RECIPIENTS result.realm_id", g.RealmID));
    if (!seen.insert(g.RealmID).second) return Fail("LIST_GRANT_RECIPIENTS result contains duplicate realm");
    TAVREL_TRY(Alias(g.Alias, "LIST_GRANT_RECIPIENTS alias"));
    // An empty state marks a realm without a grant. It must carry no access, and the continue is
    // needed because the state test below would refuse the empty string.
    if (g.State.empty()) {
      if (!g.Access.empty()) return Fail("LIST_GRANT_RECIPIENTS ungranted recipient has access");
      continue;
    }
    if (g.State != "active" && g.State != "revoked")
      return Fail("LIST_GRANT_RECIPIENTS result has invalid grant state");
    // Access has to agree with the state: "active" with "r" passes, while "active" with no access
    // or "revoked" with "r" fails.
    if (g.State == "active" && !IsAccess(g.Access))
      return Fail("LIST_GRANT_RECIPIENTS active grant has invalid access");
    if (g.State == "revoked" && !g.Access.empty()) return Fail("LIST_GRANT_RECIPIENTS revoked grant has access");
  }
  return Ok();
}

}  // namespace tavrel::control::v1::checks
