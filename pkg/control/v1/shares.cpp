// shares.cpp: rules of the public share and upload channel records,
// quarantine and shelf.
#include <set>

#include "pkg/base/format.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/control/v1/checks.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/control/v1/rules.hpp"
#include "pkg/manifest/manifest.hpp"
#include "pkg/realmalias/realmalias.hpp"
#include "pkg/slug/slug.hpp"

namespace tavrel::control::v1::checks {

namespace {

using base::Errorf;
using base::Fail;
using base::Ok;
using base::Sprintf;

// Puts the record's name in front of an error and keeps the inner error wrapped, as in
// "CREATE_PUBLIC_SHARE payload: slug must be normalized". The declaration rules can thus stay free
// of record names and serve payloads, summaries and receipts alike.
Status Wrapped(const Status& st, std::string_view prefix) {
  if (!st) return Fail(Errorf("%s: %w", prefix, st.error()));
  return Ok();
}

// True when normalizing succeeds and changes nothing. This is stricter than the result checks
// below, which just need slug::Normalize to succeed.
bool SlugIsNormalized(const std::string& s) {
  auto n = slug::Normalize(s);
  return n && *n == s;
}

// Each address a plain mailbox, and no two the same once trimmed and
// lower-cased.
Status Recipients(const std::vector<std::string>& recipients) {
  std::set<std::string> seen;
  for (const auto& r : recipients) {
    auto mail = rules::ValidatePlainEmail(r);
    // The validator's own reason is replaced by a fixed text about recipients.
    if (!mail) return Fail("recipient address is invalid");
    if (!seen.insert(base::ToLower(*mail)).second) return Fail("recipient list contains duplicate address");
  }
  return Ok();
}

// Tests ASCII ranges directly, so the answer does not depend on the locale; upper-case letters,
// "-" and "_" are refused.
bool PublicIDChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The declaration that a listed or received share must still satisfy.
PublicShareDeclaration DeclarationOf(const PublicShareSummary& s) {
  PublicShareDeclaration d;
  d.RepoID = s.RepoID;
  d.SourceRoot = s.SourceRoot;
  d.Slug = s.Slug;
  d.Recipients = s.Recipients;
  d.DoNotFollow = s.DoNotFollow;
  // An absent object list is checked as an empty one, which the declaration rules accept.
  d.Objects = s.Objects.value_or(std::vector<PublicShareObject>{});
  return d;
}

// The state a mutation must leave behind, chosen by the type in the result's envelope. Shares and
// upload channels use the same mapping, and every type not named here, such as create or update,
// expects "active". A new mutation with another end state needs its own line.
std::string_view ExpectedState(std::string_view type) {
  if (type == kRevokePublicShare || type == kRevokeUploadChannel) return "revoked";
  if (type == kDeletePublicShare || type == kDeleteUploadChannel) return "deleted";
  return "active";
}

}  // namespace

// Stops at the first rule broken, so the order of the checks decides which text the caller sees.
// Create, update, listing summaries and receipts all pass through here, so a tighter rule also
// makes listings and receipts fail when they carry values accepted before.
Status ValidatePublicShareDeclaration(const PublicShareDeclaration& d) {
  if (!d.ManageInvitations && (!d.InvitationMessage.empty() || d.ResendInvitations)) {
    return Fail("invitation options require explicit management");
  }
  // A non-empty recipient list is what makes a share closed; without one there is nobody to send
  // an invitation to again.
  if (d.ResendInvitations && d.Recipients.empty()) return Fail("resend requires a closed share");
  TAVREL_TRY(manifest::ValidateInvitationMessage(d.InvitationMessage));
  // Two steps give two texts: a value that is no UUID fails here with the parser's reason, and one
  // that parses but is upper-case, braced or unhyphenated fails on the next line.
  TAVREL_TRY(rules::ValidateUUID("repo_id", d.RepoID));
  if (!rules::IsCanonicalUUID(d.RepoID)) return Fail("repo_id must be a canonical UUID");
  if (!SlugIsNormalized(d.Slug)) return Fail("slug must be normalized");
  // "." stands for the whole repository. The path rule would refuse it as a relative segment, so
  // it has to be set apart before that rule runs.
  const bool whole = d.SourceRoot == ".";
  if (!whole) TAVREL_TRY(rules::ValidatePublicSharePath("source_root", d.SourceRoot));
  if (d.Recipients.size() > 256) return Fail("recipients exceeds 256 addresses");
  // Closed shares name their recipients and open ones may have a password; the two cannot be
  // combined. An empty hash means no password.
  if (!d.Recipients.empty() && !d.PasswordHash.empty()) return Fail("closed share cannot carry a shared password");
  // The length is tested first, so a hash over 512 bytes never reaches the verifier parser.
  if (!d.PasswordHash.empty() && (d.PasswordHash.size() > 512 || !manifest::ValidatePasswordVerifier(d.PasswordHash))) {
    return Fail("password_hash is not a bounded Argon2id verifier");
  }
  TAVREL_TRY(Recipients(d.Recipients));
  // An absent value is fine and is never dereferenced; when present, 1 is the smallest accepted
  // and 0 fails.
  if (d.DoNotFollow && *d.DoNotFollow < 1) return Fail("do-not-follow must be at least 1");
  if (d.Objects.size() > 4096) return Fail("object_map must contain at most 4096 objects");
  // Public IDs must be unique within one declaration; repository paths may repeat.
  std::set<std::string> ids;
  for (size_t i = 0; i < d.Objects.size(); ++i) {
    const auto& o = d.Objects[i];
    if (o.PublicID.size() < 16 || o.PublicID.size() > 64) {
      return Fail(Sprintf("object_map[%d].public_id has invalid length", i));
    }
    for (char c : o.PublicID) {
      if (!PublicIDChar(c)) return Fail(Sprintf("object_map[%d].public_id is invalid", i));
    }
    if (!ids.insert(o.PublicID).second) return Fail("object_map contains duplicate public_id");
    TAVREL_TRY(rules::ValidatePublicSharePath(Sprintf("object_map[%d].repo_path", i), o.RepoPath));
    // The added "/" makes this a match on whole segments: with the root "docs", "docs/a.txt"
    // passes, while "docs2/a.txt" and "docs" itself are outside. The path rule has already refused
    // ".." segments, so a path cannot start with the root and then climb out of it.
    if (!whole && !o.RepoPath.starts_with(d.SourceRoot + "/")) {
      return Fail(Sprintf("object_map[%d].repo_path is outside source_root", i));
    }
    // The name must have something besides white space. The view's length of 3 keeps the NUL in
    // the set of refused characters.
    if (rules::IsBlank(o.DisplayName) || o.DisplayName.size() > 512 ||
        o.DisplayName.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
      return Fail(Sprintf("object_map[%d].display_name is invalid", i));
    }
    // The size is optional; zero is accepted for an empty object.
    if (o.Size && *o.Size < 0) return Fail(Sprintf("object_map[%d].size is invalid", i));
  }
  return Ok();
}

Status CheckPayload(const CreatePublicSharePayload& p, const Ticket&) {
  // The declaration rules would let a closed share ask for a resend, so create has to refuse it
  // itself.
  if (p.Declaration.ResendInvitations) return Fail("create cannot resend invitations");
  return Wrapped(ValidatePublicShareDeclaration(p.Declaration), "CREATE_PUBLIC_SHARE payload");
}

Status CheckPayload(const UpdatePublicSharePayload& p, const Ticket&) {
  // The channel may be given in any UUID form that the parser accepts, unlike the declaration's
  // repo_id, which must be canonical.
  TAVREL_TRY(rules::ValidateUUID("UPDATE_PUBLIC_SHARE payload.channel_id", p.ChannelID));
  TAVREL_TRY(Wrapped(ValidatePublicShareDeclaration(p.Declaration), "UPDATE_PUBLIC_SHARE payload"));
  // keep_password goes with an open share whose hash is empty. A new hash would contradict keeping
  // the old one, and a recipient list would make the share closed, where a password is not
  // allowed.
  if (p.KeepPassword && (!p.Declaration.PasswordHash.empty() || !p.Declaration.Recipients.empty())) {
    return Fail("UPDATE_PUBLIC_SHARE keep_password requires an open declaration without a new verifier");
  }
  return Ok();
}

Status CheckPayload(const RevokePublicSharePayload& p, const Ticket&) {
  // ValidateUUID yields a parsed Uuid, which is not needed here, so success is returned as a plain
  // Ok. The other checks of a single identifier work the same way.
  TAVREL_TRY(rules::ValidateUUID("REVOKE_PUBLIC_SHARE payload.channel_id", p.ChannelID));
  return Ok();
}

Status CheckPayload(const DeletePublicSharePayload& p, const Ticket&) {
  TAVREL_TRY(rules::ValidateUUID("DELETE_PUBLIC_SHARE payload.channel_id", p.ChannelID));
  return Ok();
}

Status CheckPayload(const ListPublicSharesPayload& p, const Ticket&) {
  TAVREL_TRY(rules::ValidateUUID("LIST_PUBLIC_SHARES payload.repo_id", p.RepoID));
  return Ok();
}

Status CheckResult(const ListPublicSharesResult& r, const Result&) {
  // The count is tested before the loop, which bounds the work and the size of the set below.
  if (r.Shares.size() > 1024) return Fail("LIST_PUBLIC_SHARES result is too large");
  std::set<std::string> seen;
  for (const auto& s : r.Shares) {
    TAVREL_TRY(rules::ValidateUUID("public share summary.channel_id", s.ChannelID));
    if (!seen.insert(s.ChannelID).second) return Fail("LIST_PUBLIC_SHARES result contains duplicate channel");
    if (!realmalias::Normalize(s.Alias)) return Fail("public share summary alias is invalid");
    // A listing may show active and revoked shares; "deleted" is valid in a mutation result but
    // not here.
    if (s.State != "active" && s.State != "revoked") return Fail("public share summary state is invalid");
    // Checked here because DeclarationOf leaves the message out.
    TAVREL_TRY(manifest::ValidateInvitationMessage(s.InvitationMessage));
    TAVREL_TRY(Wrapped(ValidatePublicShareDeclaration(DeclarationOf(s)), "public share summary"));
    if (!rules::ValidateTime(s.UpdatedAt)) return Fail("public share summary updated_at is invalid");
  }
  return Ok();
}

// Checks the result's own fields first, then the optional state receipt against them. The receipt
// comparisons rely on the state having already been matched to the mutation type.
Status CheckResult(const PublicShareResult& r, const Result& env) {
  TAVREL_TRY(rules::ValidateUUID("public share result.channel_id", r.ChannelID));
  if (!realmalias::Normalize(r.Alias)) return Fail("public share result alias is invalid");
  if (!slug::Normalize(r.Slug)) return Fail("public share result slug is invalid");
  if (r.RecipientDeliveries < 0) return Fail("public share result recipient_deliveries cannot be negative");
  if (r.State != ExpectedState(env.Type)) return Fail("public share result state is invalid");
  // The receipt is optional, and a result without one is complete at this point.
  if (!r.StateReceipt) return Ok();
  const auto& receipt = *r.StateReceipt;
  if (!base::Uuid::Parse(receipt.RealmID) || !base::Uuid::Parse(receipt.RepoID)) {
    return Fail("public share receipt identity is invalid");
  }
  // A deletion must leave no share in the receipt, and every other state must have one.
  if (r.State == "deleted") {
    if (receipt.Share) return Fail("deleted share receipt contains a live item");
    return Ok();
  }
  if (!receipt.Share) return Fail("public share receipt content does not match mutation");
  const auto& share = *receipt.Share;
  // The receipt must describe the same share as the result: channel, state, alias and slug are
  // compared as exact text, so another spelling of the same UUID does not match. The share's
  // repo_id must equal the receipt's, and a receipt must not carry an invitation message.
  if (share.ChannelID != r.ChannelID || share.State != r.State || share.Alias != r.Alias || share.Slug != r.Slug ||
      share.RepoID != receipt.RepoID || !share.InvitationMessage.empty()) {
    return Fail("public share receipt content does not match mutation");
  }
  // This also requires a canonical repo_id, and so, through the equality above, a canonical one in
  // the receipt itself.
  TAVREL_TRY(Wrapped(ValidatePublicShareDeclaration(DeclarationOf(share)), "public share receipt"));
  if (!rules::ValidateTime(share.UpdatedAt)) return Fail("public share receipt updated_at is invalid");
  return Ok();
}

// Like the public share rules, but an upload channel always needs recipients, and its repository
// identifier may take any form the parser accepts. Create, update and listing summaries share it.
Status ValidateUploadChannelDeclaration(const UploadChannelDeclaration& d) {
  if (!d.ManageInvitations && (!d.InvitationMessage.empty() || d.ResendInvitations)) {
    return Fail("invitation options require explicit support");
  }
  TAVREL_TRY(manifest::ValidateInvitationMessage(d.InvitationMessage));
  TAVREL_TRY(rules::ValidateUUID("authority_repo_id", d.AuthorityRepoID));
  if (!SlugIsNormalized(d.Slug)) return Fail("slug must be normalized");
  if (d.Recipients.empty()) return Fail("upload channel requires a recipient list");
  if (d.Recipients.size() > 256) return Fail("recipients exceeds 256 addresses");
  TAVREL_TRY(Recipients(d.Recipients));
  // An empty policy is accepted as well as "deny"; any other value fails.
  if (!d.CollisionPolicy.empty() && d.CollisionPolicy != "deny") return Fail("collision_policy must be deny");
  return Ok();
}

Status CheckPayload(const CreateUploadChannelPayload& p, const Ticket&) {
  TAVREL_TRY(Wrapped(ValidateUploadChannelDeclaration(p.Declaration), "CREATE_UPLOAD_CHANNEL payload"));
  // Runs after the declaration rules, so a payload with several faults reports the declaration's
  // first.
  if (p.Declaration.ResendInvitations) return Fail("resend requires an existing shelf");
  return Ok();
}

Status CheckPayload(const UpdateUploadChannelPayload& p, const Ticket&) {
  TAVREL_TRY(rules::ValidateUUID("UPDATE_UPLOAD_CHANNEL payload.channel_id", p.ChannelID));
  // Resend is allowed here, since an update addresses an existing channel; the declaration still
  // has to set ManageInvitations for it.
  return Wrapped(ValidateUploadChannelDeclaration(p.Declaration), "UPDATE_UPLOAD_CHANNEL payload");
}

Status CheckPayload(const RevokeUploadChannelPayload& p, const Ticket&) {
  TAVREL_TRY(rules::ValidateUUID("REVOKE_UPLOAD_CHANNEL payload.channel_id", p.ChannelID));
  return Ok();
}

Status CheckPayload(const DeleteUploadChannelPayload& p, const Ticket&) {
  TAVREL_TRY(rules::ValidateUUID("DELETE_UPLOAD_CHANNEL payload.channel_id", p.ChannelID));
  return Ok();
}

Status CheckPayload(const ListUploadChannelsPayload& p, const Ticket&) {
  TAVREL_TRY(rules::ValidateUUID("LIST_UPLOAD_CHANNELS payload.authority_repo_id", p.AuthorityRepoID));
  return Ok();
}

Status CheckResult(const ListUploadChannelsResult& r, const Result&) {
  if (r.Channels.size() > 1024) return Fail("LIST_UPLOAD_CHANNELS result is too large");
  std::set<std::string> seen;
  for (const auto& s : r.Channels) {
    TAVREL_TRY(rules::ValidateUUID("upload channel summary.channel_id", s.ChannelID));
    if (!seen.insert(s.ChannelID).second) return Fail("LIST_UPLOAD_CHANNELS result contains duplicate channel");
    TAVREL_TRY(rules::ValidateUUID("upload channel summary.authority_repo_id", s.AuthorityRepoID));
    TAVREL_TRY(rules::ValidateUUID("upload channel summary.upload_repo_id", s.UploadRepoID));
    // Uploads must go to a repository other than the project's own, so the two identifiers may not
    // be equal.
    if (s.AuthorityRepoID == s.UploadRepoID)
      return Fail("upload channel summary must not reuse the project repository");
    if (!realmalias::Normalize(s.Alias)) return Fail("upload channel summary alias is invalid");
    if (s.State != "active" && s.State != "revoked") return Fail("upload channel summary state is invalid");
    UploadChannelDeclaration d;
    // The declaration rules refuse a message unless invitations are managed. Without this line, a
    // summary that carries a message would fail with "invitation options require explicit
    // support".
    d.ManageInvitations = true;
    d.InvitationMessage = s.InvitationMessage;
    d.AuthorityRepoID = s.AuthorityRepoID;
    d.Slug = s.Slug;
    d.Recipients = s.Recipients;
    d.RequireOTP = s.RequireOTP;
    d.CollisionPolicy = s.CollisionPolicy;
    // Rebuilding a declaration puts listed channels under the same rules as submitted ones,
    // including at least one recipient and a normalized slug.
    TAVREL_TRY(Wrapped(ValidateUploadChannelDeclaration(d), "upload channel summary"));
    if (!rules::ValidateTime(s.UpdatedAt)) return Fail("upload channel summary updated_at is invalid");
  }
  return Ok();
}

Status CheckResult(const UploadChannelResult& r, const Result& env) {
  TAVREL_TRY(rules::ValidateUUID("upload channel result.channel_id", r.ChannelID));
  if (!realmalias::Normalize(r.Alias)) return Fail("upload channel result alias is invalid");
  if (!slug::Normalize(r.Slug)) return Fail("upload channel result slug is invalid");
  if (r.RecipientDeliveries < 0) return Fail("upload channel result recipient_deliveries cannot be negative");
  if (r.State != ExpectedState(env.Type)) return Fail("upload channel result state is invalid");
  // The result of a deletion may leave upload_repo_id empty or hold any text; create, update and
  // revoke must name the upload repository.
  if (env.Type != kDeleteUploadChannel) {
    TAVREL_TRY(rules::ValidateUUID("upload channel result.upload_repo_id", r.UploadRepoID));
  }
  return Ok();
}

Status CheckResult(const ListQuarantineResult& r, const Result&) {
  // Each list has its own limit, so 4,096 items together with 4,096 purged entries still pass.
  if (r.Items.size() > 4096 || r.Purged.size() > 4096) return Fail("LIST_QUARANTINE result is too large");
  for (const auto& item : r.Items) {
    TAVREL_TRY(rules::ValidateUUID("quarantine item.upload_id", item.UploadID));
    // Zero hours remaining is valid; a negative count is not.
    if (item.OriginalName.empty() || item.RemainingHours < 0) return Fail("quarantine item is invalid");
  }
  return Ok();
}

Status CheckPayload(const HideQuarantinePayload& p, const Ticket&) {
  TAVREL_TRY(rules::ValidateUUID("HIDE_QUARANTINE payload.upload_id", p.UploadID));
  return Ok();
}

Status CheckResult(const HideQuarantineResult& r, const Result&) {
  TAVREL_TRY(rules::ValidateUUID("HIDE_QUARANTINE result.upload_id", r.UploadID));
  return Ok();
}

Status CheckPayload(const FetchQuarantinePayload& p, const Ticket&) {
  TAVREL_TRY(rules::ValidateUUID("FETCH_QUARANTINE payload.upload_id", p.UploadID));
  return Ok();
}

Status CheckResult(const FetchQuarantineResult& r, const Result&) {
  TAVREL_TRY(rules::ValidateUUID("FETCH_QUARANTINE result.upload_id", r.UploadID));
  // The largest accepted payload is 64 * 1024 * 1024 = 67,108,864, and one more fails. An empty
  // payload passes, but the original name must be present.
  if (r.OriginalName.empty() || r.Payload.size() > 67108864 || r.RemainingHours < 0) {
    return Fail("FETCH_QUARANTINE result is invalid");
  }
  return Ok();
}

Status CheckPayload(const ListShelfPayload& p, const Ticket&) {
  TAVREL_TRY(rules::ValidateUUID("LIST_SHELF payload.channel_id", p.ChannelID));
  return Ok();
}

Status CheckResult(const ListShelfResult& r, const Result&) {
  TAVREL_TRY(rules::ValidateUUID("LIST_SHELF result.channel_id", r.ChannelID));
  for (const auto& item : r.Items) {
    TAVREL_TRY(rules::ValidateUUID("LIST_SHELF result.items[].upload_id", item.UploadID));
    // Zero passes for both size and revision. An empty shelf skips the loop and is valid.
    if (item.RepoPath.empty() || item.Size < 0 || item.Revision < 0) return Fail("LIST_SHELF item is invalid");
  }
  return Ok();
}

}  // namespace tavrel::control::v1::checks
