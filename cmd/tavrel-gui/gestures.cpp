// gestures.cpp: the admission rules of every gesture, the refusal reasons in
// their order, and the pending actions of lock, unlock and release.
#include "cmd/tavrel-gui/gestures.hpp"

#include <set>

#include "cmd/tavrel-gui/gui_service.hpp"
#include "cmd/tavrel-gui/repo_projection.hpp"
#include "pkg/base/ascii.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::gui {

namespace {

using Value = base::json::Value;

// Stale is tested beside Connected because a view can be connected and still show old rows; a
// gesture judged on those could act on something that has changed.
bool gestureLive(const app::ViewModel& v) { return v.Connected && !v.Stale; }

// One missing name fails the whole list, so a gesture that needs two calls, such as listing and
// releasing reservations, is not offered when the daemon announces just one of them.
bool announced(const app::ViewModel& v, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (!v.HasCap(n)) return false;
  }
  return true;
}

bool liveAnd(const app::ViewModel& v, std::initializer_list<std::string_view> names) {
  return gestureLive(v) && announced(v, names);
}

// The id alone decides and the first match wins. A caller to whom the server matters compares
// ServerID on the returned row itself. The pointer reaches into v.Repos and is good only while
// that list stays unchanged.
const app::RepoViewModel* firstRepoNamed(const app::ViewModel& v, std::string_view id) {
  for (const auto& r : v.Repos) {
    if (r.ID == id) return &r;
  }
  return nullptr;
}

// Null stands for an unknown server, and callers read it differently: lock takes it as no
// objection, while settings, release_reservation and review_quarantine refuse.
const app::ServerViewModel* serverNamed(const app::ViewModel& v, std::string_view id) {
  for (const auto& s : v.Servers) {
    if (s.ID == id) return &s;
  }
  return nullptr;
}

const app::Reservation* reservationNamed(const app::ViewModel& v, std::string_view id) {
  for (const auto& r : v.Reservations) {
    if (r.ID == id) return &r;
  }
  return nullptr;
}

// All three ids must match, unlike the lookup in revoke_public_shares, which finds a share by its
// channel and checks the server afterwards.
const app::PublicShareViewModel* shareOf(const app::ViewModel& v, std::string_view server_id, std::string_view repo_id,
                                         std::string_view channel_id) {
  for (const auto& s : v.PublicShares) {
    if (s.ServerID == server_id && s.RepoID == repo_id && s.ChannelID == channel_id) return &s;
  }
  return nullptr;
}

// The state is compared without surrounding space or letter case, so " Active " counts as active.
bool activeShare(const app::PublicShareViewModel& s) { return base::EqualFold(base::TrimSpace(s.State), "active"); }

// A path of nothing but spaces counts as no path.
bool hasLocalPath(const app::RepoViewModel& r) { return !base::TrimSpace(r.LocalPath).empty(); }

// A lock-release request of this client for the reservation's lock that has
// not expired yet.
bool requestOutstanding(const app::ViewModel& v, const app::Reservation& r) {
  for (const auto& q : v.LockReleaseRequests) {
    // The token ties the request to one particular lock. If the path was locked again, with Token
    // "t2" where the request observed "t1", the old request does not match and a new one may be
    // sent. Any state other than "expired" counts as outstanding, not just a pending one.
    if (q.Role == "requester" && q.ServerID == r.ServerID && q.RepoID == r.RepoID && q.Path == r.Path &&
        q.ObservedLockID == r.Token && q.State != "expired") {
      return true;
    }
  }
  return false;
}

// The repository rows of resolve_intents and resolve_commit_recovery.
bool resolvable(const app::ViewModel& v, const app::RepoViewModel* r, std::string_view server_id) {
  // The null test stands first because the rest reads through r; callers pass the result of
  // firstRepoNamed unchecked.
  return r != nullptr && r->ServerID == server_id && r->Purpose.empty() && r->Attached && !r->ServerDeleted &&
         r->Access == "rw" && gestureLive(v);
}

// The ids come from the row that was found, not from the request, so the intent names the
// repository that was actually checked.
tray::Intent repoIntent(const ActionRequest& q, const app::RepoViewModel& r) {
  tray::Intent i;
  i.Kind = q.Kind;
  i.RepoID = r.ID;
  i.ServerID = r.ServerID;
  return i;
}

// Kinds decided on the request's own identifiers. nullopt in the outer
// optional: not one of them.
std::optional<std::optional<tray::Intent>> firstGroup(const app::ViewModel& v, const ActionRequest& q) {
  using Answer = std::optional<tray::Intent>;
  tray::Intent i;
  i.Kind = q.Kind;
  const std::string& k = q.Kind;
  // allow copies i at the moment it is called, so a branch must fill in its ids before calling it.
  // A refusal drops whatever was filled in.
  auto allow = [&](bool ok) -> Answer { return ok ? Answer(i) : Answer(); };
  if (k == "activate") return allow(true);
  // No live link is asked for, so settings open while disconnected. The server must be known; the
  // repository is optional, but when named it must belong to that server.
  if (k == "settings") {
    bool ok = serverNamed(v, q.ServerID) != nullptr;
    if (ok && !q.RepoID.empty()) {
      const auto* r = firstRepoNamed(v, q.RepoID);
      ok = r != nullptr && r->ServerID == q.ServerID;
    }
    i.ServerID = q.ServerID;
    i.RepoID = q.RepoID;
    return allow(ok);
  }
  // An unknown notice id leaves unread false, so it is refused just as an already acknowledged
  // notice is.
  if (k == "ack_notice") {
    bool unread = false;
    for (const auto& n : v.Notices) unread = unread || (n.ID == q.NoticeID && !n.Acked);
    i.NoticeID = q.NoticeID;
    return allow(liveAnd(v, {"notice.ack"}) && unread);
  }
  if (k == "pause_sync" || k == "resume_sync") return allow(liveAnd(v, {"sync.pause"}));
  if (k == "update_plan") return allow(liveAnd(v, {"update.plan"}) && app::Available(v.Update));
  if (k == "update_apply") return allow(liveAnd(v, {"update.apply"}) && app::Available(v.Update));
  if (k == "browse_shelf") {
    i.ServerID = q.ServerID;
    i.RepoID = q.RepoID;
    return allow(v.ShelfParent(q.ServerID, q.RepoID) != nullptr);
  }
  if (k == "browse_history") {
    bool ok = liveAnd(v, {"repo.history"});
    // An empty repo_id passes and asks for history without naming a repository; a named one must
    // sit on the request's server.
    if (ok && !q.RepoID.empty()) {
      const auto* r = firstRepoNamed(v, q.RepoID);
      ok = r != nullptr && r->ServerID == q.ServerID;
    }
    i.ServerID = q.ServerID;
    i.RepoID = q.RepoID;
    return allow(ok);
  }
  if (k == "restart_tavrel") return allow(liveAnd(v, {"system.restart"}));
  if (k == "shutdown_tavrel") return allow(liveAnd(v, {"system.shutdown"}));
  if (k == "pause_repository" || k == "resume_repository") {
    // The rows are walked by id and server together instead of through firstRepoNamed, so a row
    // with the same id under another server is passed over and does not end the search.
    for (const auto& r : v.Repos) {
      if (r.ID == q.RepoID && r.ServerID == q.ServerID) {
        return v.CanPauseRepository(r) ? Answer(repoIntent(q, r)) : Answer();
      }
    }
    return Answer();
  }
  // The server is the one the view model picks; a server_id in the request is ignored.
  if (k == "pair_mobile_device") {
    const auto* s = v.PairableServer();
    if (s == nullptr) return Answer();
    i.ServerID = s->ID;
    return allow(v.CanPairMobile());
  }
  // CanRelease divides reservations between this kind and request_lock_release: one that can be
  // released is released directly, and for any other its holder has to be asked.
  if (k == "release_reservation") {
    const auto* r = reservationNamed(v, q.ReservationID);
    i.ReservationID = q.ReservationID;
    return allow(r != nullptr && r->CanRelease && liveAnd(v, {"repo.reservation_list", "repo.reservation_release"}) &&
                 serverNamed(v, r->ServerID) != nullptr);
  }
  if (k == "request_lock_release") {
    const auto* r = reservationNamed(v, q.ReservationID);
    i.ReservationID = q.ReservationID;
    return allow(r != nullptr && !r->CanRelease && liveAnd(v, {"lock.release-request"}) && !requestOutstanding(v, *r));
  }
  // The first request with the id settles the answer. Only the holder's side of a pending request
  // can be accepted or dismissed, and each of the two answers needs its own capability.
  if (k == "accept_lock_release" || k == "dismiss_lock_release") {
    for (const auto& r : v.LockReleaseRequests) {
      if (r.RequestID != q.LockReleaseRequestID) continue;
      i.LockReleaseRequestID = q.LockReleaseRequestID;
      const char* cap = k == "accept_lock_release" ? "lock.release-request-accept" : "lock.release-request-dismiss";
      return allow(r.Role == "holder" && r.State == "pending" && liveAnd(v, {cap}));
    }
    return Answer();
  }
  // A stale share is refused for both kinds. Managing is allowed for an inactive share, while
  // revoking needs an active one.
  if (k == "manage_public_shares" || k == "revoke_public_share") {
    const auto* s = shareOf(v, q.ServerID, q.RepoID, q.ChannelID);
    if (s == nullptr) return Answer();
    i.ServerID = s->ServerID;
    i.RepoID = s->RepoID;
    i.ChannelID = s->ChannelID;
    return allow(!s->Stale && v.CanManagePublicShares() && (k == "manage_public_shares" || activeShare(*s)));
  }
  // The list is taken whole or not at all. With channels "c1" and "c2" where "c2" is already
  // inactive, the request is refused and "c1" is not revoked either; an unknown channel, a stale
  // share or one of another server has the same effect.
  if (k == "revoke_public_shares") {
    if (q.ServerID.empty() || q.ChannelIDs.empty() || !v.CanManagePublicShares()) return Answer();
    for (const auto& channel : q.ChannelIDs) {
      const app::PublicShareViewModel* found = nullptr;
      for (const auto& s : v.PublicShares) {
        if (s.ChannelID == channel) {
          found = &s;
          break;
        }
      }
      if (found == nullptr || found->Stale || found->ServerID != q.ServerID || !activeShare(*found)) return Answer();
    }
    i.ServerID = q.ServerID;
    i.ChannelIDs = q.ChannelIDs;
    return allow(true);
  }
  if (k == "resolve_intents" || k == "resolve_commit_recovery") {
    const auto* r = firstRepoNamed(v, q.RepoID);
    if (!resolvable(v, r, q.ServerID)) return Answer();
    bool ok = k == "resolve_intents" ? r->Pending.RenameUncertain > 0 && v.HasCap("repo.intent.resolve.v1")
                                     : r->CommitRecoveryRequired && v.HasCap("repo.commit_recovery.resolve.v1");
    return ok ? Answer(repoIntent(q, *r)) : Answer();
  }
  // The empty outer optional sends TranslateAction on to secondGroup. A refusal above returns an
  // empty Answer inside a filled outer optional, which ends the search; returning nullopt there
  // would let the second group judge the kind again.
  return std::nullopt;
}

// Kinds about the first repository with the request's repo_id, whatever its
// server.
std::optional<tray::Intent> secondGroup(const app::ViewModel& v, const ActionRequest& q) {
  const auto* found = firstRepoNamed(v, q.RepoID);
  if (found == nullptr) return std::nullopt;
  const app::RepoViewModel& r = *found;
  const std::string& k = q.Kind;
  tray::Intent i = repoIntent(q, r);
  // Shared by lock, unlock and publish: an ordinary repository, attached with write access at a
  // local path, over a live link. Each kind adds its own capability and condition.
  const bool writable = r.Purpose.empty() && gestureLive(v) && r.Attached && r.Access == "rw" && hasLocalPath(r);
  bool ok = false;
  if (k == "lock") {
    // A server missing from the view does not block the lock; a known one does while it still
    // needs its realm alias claimed.
    const auto* s = serverNamed(v, r.ServerID);
    ok = writable && v.HasCap("repo.lock") && (s == nullptr || !s->NeedsRealmAliasClaim());
  } else if (k == "unlock") {
    ok = writable && v.HasCap("repo.unlock") && r.ReservationCount > 0;
  } else if (k == "publish") {
    // A change storm holds back publish alone; lock and unlock stay possible during one.
    ok = !r.ChangeStorm && writable && v.HasCap("repo.publish");
  } else if (k == "open_folder") {
    ok = r.CanOpenLocalFolder();
  } else if (k == "create_anchor") {
    ok = CanCreateAnchor(v, r);
  } else if (k == "repair_anchor") {
    ok = AnchorDamageEntries(r) > 0;
  } else if (k == "retry_lifecycle") {
    ok = r.ServerDeleted && r.CanRetryLifecycle && !r.LifecycleOperationID.empty() &&
         liveAnd(v, {"repo.lifecycle_repair"});
  } else if (k == "dismiss_recovery" || k == "download_recovery") {
    // Downloading needs neither a live link nor a capability, while dismissing needs both. Either
    // way the row must carry a recovery operation id, which the intent takes along.
    ok = r.ServerDeleted && r.RecoveryAvailable && !r.RecoveryOperationID.empty() &&
         (k == "download_recovery" || liveAnd(v, {"repo.recovery_dismiss"}));
    i.RecoveryOperationID = r.RecoveryOperationID;
  } else if (k == "attach_repository") {
    ok = r.Purpose.empty() && !r.LocalCopy && !r.Attached && r.DisplayState() == "unattached" &&
         liveAnd(v, {"repo.attach_intent", "repo.attach_approve"});
  } else if (k == "detach_repository") {
    ok = v.CanDetachDeletedCopy(r);
  } else if (k == "rename_unportable") {
    // The path must equal one of the names recorded for this repository, so a request cannot have
    // an arbitrary file renamed.
    for (const auto& n : r.UnportableNames) ok = ok || n.Path == q.Path;
    ok = ok && r.Attached;
    i.Path = q.Path;
  } else if (k == "review_quarantine") {
    const auto* s = serverNamed(v, r.ServerID);
    // The empty test on RealmID matters: without it, a server and a repository that both lack a
    // realm would compare equal and pass as owner.
    ok = liveAnd(v, {"repo.quarantine_list", "repo.quarantine_hide", "repo.quarantine_fetch"}) &&
         r.Purpose == "upload_trash" && s != nullptr && !s->RealmID.empty() && s->RealmID == r.OwnerRealmID;
  }
  // A kind that no branch knows arrives here with ok still false, so unknown kinds are refused
  // like forbidden ones.
  if (!ok) return std::nullopt;
  // These kinds name the repository alone.
  if (k == "lock" || k == "unlock" || k == "publish" || k == "open_folder") i.ServerID.clear();
  return i;
}

// Serves only to choose the refusal reason and admits nothing. A kind missing from this table
// yields true and so ends with the general reason; a new kind that depends on a capability needs a
// row here to be explained properly.
bool capabilityHolds(const app::ViewModel& v, std::string_view k) {
  if (k == "lock") return liveAnd(v, {"repo.lock"});
  if (k == "unlock") return liveAnd(v, {"repo.unlock"});
  if (k == "publish") return announced(v, {"repo.publish"});
  if (k == "ack_notice") return announced(v, {"notice.ack"});
  if (k == "browse_history") return liveAnd(v, {"repo.history"});
  if (k == "restart_tavrel") return liveAnd(v, {"system.restart"});
  if (k == "shutdown_tavrel") return liveAnd(v, {"system.shutdown"});
  if (k == "attach_repository") return liveAnd(v, {"repo.attach_intent", "repo.attach_approve"});
  if (k == "pair_mobile_device") return v.CanPairMobile();
  if (k == "accept_lock_release") return liveAnd(v, {"lock.release-request-accept"});
  if (k == "dismiss_lock_release") return liveAnd(v, {"lock.release-request-dismiss"});
  if (k == "request_lock_release") return liveAnd(v, {"lock.release-request"});
  if (k == "release_reservation") return liveAnd(v, {"repo.reservation_list", "repo.reservation_release"});
  if (k == "manage_public_shares" || k == "revoke_public_share" || k == "revoke_public_shares") {
    return v.CanManagePublicShares();
  }
  return true;
}

// The members of an ActionRequest, each with its field.
const std::vector<std::pair<std::string_view, std::string ActionRequest::*>>& textMembers() {
  // FromJson, ToJson and NormalizeActionRequest all run over this table. A text field added to
  // ActionRequest without an entry would be rejected on reading, left out on writing and never
  // trimmed.
  static const std::vector<std::pair<std::string_view, std::string ActionRequest::*>> members = {
      {"kind", &ActionRequest::Kind},
      {"repo_id", &ActionRequest::RepoID},
      {"server_id", &ActionRequest::ServerID},
      {"reservation_id", &ActionRequest::ReservationID},
      {"lock_release_request_id", &ActionRequest::LockReleaseRequestID},
      {"notice_id", &ActionRequest::NoticeID},
      {"channel_id", &ActionRequest::ChannelID},
      {"path", &ActionRequest::Path},
  };
  return members;
}

}  // namespace

// Unknown members are errors, so a misspelt name does not pass as an absent one. Null is skipped
// before the name is looked at, which makes it equal to leaving the member out. The kind itself is
// not checked here: a missing or unknown one passes and is refused in TranslateAction.
base::Result<ActionRequest> ActionRequest::FromJson(const Value& v) {
  if (!v.is_object()) return base::Fail("an action request must be a JSON object");
  ActionRequest q;
  for (const auto& [name, value] : v.items()) {
    if (value.is_null()) continue;
    if (name == "channel_ids") {
      if (!value.is_array()) return base::Fail("an action request's channel_ids must be a list of strings");
      for (const auto& c : value) {
        if (!c.is_string()) return base::Fail("an action request's channel_ids must be a list of strings");
        q.ChannelIDs.push_back(c.get<std::string>());
      }
      continue;
    }
    bool known = false;
    for (const auto& [member, field] : textMembers()) {
      if (name != member) continue;
      if (!value.is_string()) return base::Fail(base::Errorf("an action request's %s must be a string", name));
      q.*field = value.get<std::string>();
      known = true;
    }
    if (!known) return base::Fail(base::Errorf("an action request has no member %q", name));
  }
  return q;
}

// Empty fields are left out, except kind, which is written even when empty. FromJson reads the
// result back to the same request.
Value ActionRequest::ToJson() const {
  Value v = Value::object();
  for (const auto& [member, field] : textMembers()) {
    if (member == "kind" || !(this->*field).empty()) v[std::string(member)] = this->*field;
  }
  if (!ChannelIDs.empty()) v["channel_ids"] = ChannelIDs;
  return v;
}

// accepted is written in both outcomes; reason and code appear only when they have text.
Value ActionAcceptance::ToJson() const {
  Value v = Value::object();
  if (!Reason.empty()) v["reason"] = Reason;
  v["accepted"] = Accepted;
  if (!Code.empty()) v["code"] = Code;
  return v;
}

// TranslateAction compares ids exactly, so " r1 " would match no repository unless it is trimmed
// first. The request is taken by value and the caller's own stays as it was.
ActionRequest NormalizeActionRequest(ActionRequest q) {
  for (const auto& [member, field] : textMembers()) q.*field = std::string(base::TrimSpace(q.*field));
  q.ChannelIDs = CleanUniqueStrings(q.ChannelIDs);
  return q;
}

// A filled outer optional is final even when it holds no intent; only kinds the first group does
// not know reach the second.
std::optional<tray::Intent> TranslateAction(const app::ViewModel& v, const ActionRequest& q) {
  if (auto first = firstGroup(v, q)) return *first;
  return secondGroup(v, q);
}

// Meant for a request that TranslateAction refused: it does not check that there was a refusal.
// The first cause found wins, from the widest to the narrowest, so a lock on a missing repository
// while disconnected reports "action_disconnected".
std::string RejectedActionReason(const app::ViewModel& v, const ActionRequest& q) {
  const std::string& k = q.Kind;
  // For these four kinds the link is not given as the cause; their refusal is explained by the
  // repository or by the general reason.
  if (k != "settings" && k != "open_folder" && k != "download_recovery" && k != "rename_unportable") {
    if (!v.Connected) return "action_disconnected";
    if (v.Stale) return "action_stale";
  }
  if (!q.RepoID.empty()) {
    const auto* r = firstRepoNamed(v, q.RepoID);
    if (r == nullptr) return "action_repository_missing";
    const bool writes = k == "lock" || k == "unlock" || k == "publish";
    if ((writes || k == "open_folder") && (!r->Attached || !hasLocalPath(*r))) return "action_not_attached";
    if (writes && r->Access != "rw") return "action_read_only";
    // Both the raw state and the displayed one are asked, since either may say that the repository
    // is still being set up.
    if (k == "attach_repository" && (r->State == "initializing" || r->DisplayState() == "initializing")) {
      return "action_repository_initializing";
    }
  }
  if (!capabilityHolds(v, k)) return "action_capability_unavailable";
  return std::string(kActionUnavailable);
}

// Kinds other than lock, unlock and release_reservation get a default-constructed action, with no
// id or kind. For those three, the delta is the expected change in the reservation count and the
// baseline is the count before it: a lock on a repository with 2 reservations gives baseline 2 and
// delta 1.
app::PendingAction PendingActionFor(uint64_t sequence, const TextLookup& texts, const app::ViewModel& v,
                                    const ActionRequest& q, base::WallTime now) {
  auto text = [&texts](std::string_view key, std::string_view fallback) {
    // An empty lookup is allowed and leaves the fallback text as the label.
    return texts ? texts(key, fallback) : std::string(fallback);
  };
  app::PendingAction a;
  if (q.Kind == "lock") {
    a.Label = text("pending.lock", "Zakładanie blokady");
    a.RepoID = q.RepoID;
    a.ReservationDelta = 1;
  } else if (q.Kind == "unlock") {
    a.Label = text("pending.unlock", "Zwalnianie blokady");
    a.RepoID = q.RepoID;
    a.ReservationDelta = -1;
  } else if (q.Kind == "release_reservation") {
    a.Label = text("pending.unlock", "Zwalnianie blokady");
    // The request names only the reservation, so repository and server come from its row. If that
    // row is gone, both stay empty and the baseline is not filled in.
    if (const auto* r = reservationNamed(v, q.ReservationID)) {
      a.RepoID = r->RepoID;
      a.ServerID = r->ServerID;
    }
    a.ReservationDelta = -1;
  } else {
    return {};
  }
  a.Kind = q.Kind;
  a.StartedAt = now;
  const auto* repo = a.RepoID.empty() ? nullptr : firstRepoNamed(v, a.RepoID);
  // Lock and unlock arrive without a server, which is taken from the repository's row. This has to
  // precede the server lookup below, which reads a.ServerID.
  if (a.ServerID.empty() && repo != nullptr) {
    a.ServerID = repo->ServerID;
    a.BaselineReservations = repo->ReservationCount;
  }
  if (repo != nullptr && a.BaselineReservations == 0) a.BaselineReservations = repo->ReservationCount;
  if (const auto* s = serverNamed(v, a.ServerID)) a.BaselineReservationsKnown = s->ReservationsKnown;
  // The sequence sets repeated gestures of one kind apart: a lock with sequence 7 becomes
  // "lock:7". The caller must therefore not reuse a number.
  a.ID = q.Kind + ":" + std::to_string(sequence);
  return a;
}

}  // namespace tavrel::gui
