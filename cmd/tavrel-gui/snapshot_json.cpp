// snapshot_json.cpp: the page's JSON form of a Snapshot: keys in record
// order, omitted members left out when empty, zero or false, lists always
// arrays except where null is the page's signal.
#include <string>
#include <string_view>

#include "cmd/tavrel-gui/snapshot.hpp"

namespace tavrel::gui {

namespace {

using base::json::Value;

// An object being written member by member.
class Obj {
 public:
  // members: how many the record may write, so that its list is allocated
  // once.
  explicit Obj(size_t members = 16) : v_(Value::object()) {
    // The cast reaches the vector-like base that holds the members in the order they were added,
    // where reserve takes effect. A count that is too low costs a reallocation and loses nothing,
    // so it has to be near, not exact.
    static_cast<Value::object_t::Container&>(v_.get_ref<Value::object_t&>()).reserve(members);
  }
  // Each key is written once, so members are appended without the search
  // for an existing one that the map's own insertion makes: a thousand rows
  // of seventy keys would otherwise cost most of the projection.
  template <class T>
  Obj& Set(std::string_view key, T&& value) {
    // The reference is fetched anew on each call and needs v_ to be an object still, so Set must
    // not follow Take. Appending does not notice a repeated key: writing "id" twice would leave
    // two "id" members in the text, so a record function has to name each key once.
    auto& members = static_cast<Value::object_t::Container&>(v_.get_ref<Value::object_t&>());
    // Parentheses matter in Value(...): braces would be read as an initializer list and could wrap
    // the value in an array. Forwarding lets a nested Value built on the spot be moved in, while a
    // record's own fields are copied.
    members.emplace_back(std::string(key), Value(std::forward<T>(value)));
    return *this;
  }
  // The overload is picked by the argument's type, so hand in a std::string: a string literal
  // would convert to bool before it converted to std::string, and be written as true.
  Obj& Omit(std::string_view key, const std::string& s) { return s.empty() ? *this : Set(key, s); }
  // Zero leaves no trace, so a reader must take a missing number as 0. With WorkingCopyBytes 0 and
  // WorkingCopySizeKnown true, a row holds working_copy_size_known and no working_copy_bytes.
  Obj& Omit(std::string_view key, int64_t n) { return n == 0 ? *this : Set(key, n); }
  // A member written here has the value true; a record that must show an explicit false uses Set.
  Obj& Omit(std::string_view key, bool b) { return b ? Set(key, true) : *this; }
  // Presence decides here, not content: an engaged optional is written even if its record holds
  // nothing but defaults. R needs a ToJSON in contract::v1; optionals converted elsewhere, such as
  // LocalAllocation and QueueScan, are tested by hand.
  template <class R>
  Obj& Optional(std::string_view key, const std::optional<R>& r) {
    return r ? Set(key, contract::v1::ToJSON(*r)) : *this;
  }
  // Ends the writing, since it moves v_ out and Set needs the object in place. It returns by
  // value, so a chain begun on a temporary Obj leaves nothing pointing into that temporary.
  Value Take() { return std::move(v_); }

 private:
  Value v_;
};

// Calls one on each item in turn and keeps the vector's order, so any sorting has to be done
// before the Snapshot is written.
template <class T, class F>
Value list(const std::vector<T>& items, F&& one) {
  // Starting from an explicit array makes an empty vector come out as []. A default Value is null,
  // which the page reads differently for pending_actions and public_shares.
  Value a = Value::array();
  for (const auto& item : items) a.push_back(one(item));
  return a;
}

Value strings(const std::vector<std::string>& items) {
  return list(items, [](const std::string& s) { return Value(s); });
}

// bytes, known and state are written even at zero or false, so a known 0 can be told from an
// unknown one; an empty measured_at disappears.
Value allocation(const AllocationValue& a) {
  return Obj()
      .Set("bytes", a.Bytes)
      .Set("known", a.Known)
      .Set("state", a.State)
      .Omit("measured_at", a.MeasuredAt)
      .Take();
}

// The order of the calls is the order of the keys in the text, and kServerKeys in the test support
// lists the same order. A new member has to go into both at the same place.
Value server(const ServerProjection& s) {
  Obj o;
  // LocalAllocation is converted by allocation above and not by contract::v1, so it is tested here
  // instead of passing through Optional.
  if (s.LocalAllocation) o.Set("local_allocation", allocation(*s.LocalAllocation));
  o.Optional("storage_capacity", s.StorageCapacity);
  o.Optional("virtual_folders", s.VirtualFolders);
  return o.Omit("gui_scope", s.GUIScope)
      .Set("id", s.ID)
      .Set("display_name", s.DisplayName)
      .Set("address", s.Address)
      .Set("client_role", s.ClientRole)
      .Omit("realm_alias", s.RealmAlias)
      .Omit("accent_color", s.AccentColor)
      .Set("health", s.Health)
      .Set("repository_count", s.RepositoryCount)
      .Set("repositories_ready", s.RepositoriesReady)
      .Set("pending_required_repos", s.PendingRequiredRepos)
      .Set("reservation_count", s.ReservationCount)
      .Set("session_timeout_minutes", s.SessionTimeoutMinutes)
      .Take();
}

// Writes one repository row in the order of kRepoKeys. The chain is broken into statements where
// an optional or a list stands between plain members; joining the parts in another order would
// change the text.
Value repo(const RepoProjection& r) {
  // The row can hold 69 members, so 72 leaves room for three more before the list has to grow.
  // Raise it when members are added beyond that.
  Obj o(72);
  o.Set("sync_pause", contract::v1::ToJSON(r.SyncPause)).Set("can_pause", r.CanPause);
  o.Optional("conversion", r.Conversion);
  o.Omit("problem", r.Problem)
      .Set("can_detach_local_copy", r.CanDetachLocalCopy)
      .Set("id", r.ID)
      .Set("server_id", r.ServerID)
      .Set("display_name", r.DisplayName)
      .Omit("own_name", r.OwnName)
      .Omit("local_path", r.LocalPath)
      .Omit("url", r.URL)
      .Set("attached", r.Attached)
      .Omit("local_provisioning", r.LocalProvisioning)
      .Omit("local_copy_presence", r.LocalCopyPresence)
      .Omit("local_copy_kind", r.LocalCopyKind)
      .Omit("local_copy_waiting_connection", r.LocalCopyWaitingConnection)
      .Set("access", r.Access)
      .Set("ownership", r.Ownership)
      .Set("attachment_policy", r.AttachmentPolicy)
      .Set("state", r.State)
      .Set("display_state", r.DisplayState)
      .Set("connectivity", r.Connectivity)
      .Set("local_revision", r.LocalRevision)
      .Set("head_revision", r.HeadRevision)
      .Omit("working_copy_bytes", r.WorkingCopyBytes)
      .Omit("working_copy_size_known", r.WorkingCopySizeKnown)
      .Set("pending_files", r.PendingFiles)
      .Set("pending_bytes", r.PendingBytes)
      .Omit("publish_files_done", r.PublishFilesDone);
  // These two stand between publish_files_done and the other publish counters. Grouping the
  // counters together would put a written row out of the order in kRepoKeys.
  o.Optional("reconcile_progress", r.ReconcileProgress);
  o.Optional("working_copy_recovery", r.WorkingCopyRecovery);
  // Each publish counter is omitted by itself: with 0 files done of 7, the row has
  // publish_files_total 7 and no publish_files_done, and the missing one means 0.
  o.Omit("publish_files_total", r.PublishFilesTotal)
      .Omit("publish_bytes_sent", r.PublishBytesSent)
      .Omit("publish_bytes_total", r.PublishBytesTotal)
      .Set("intent_resolution_required", r.IntentResolutionRequired)
      .Set("commit_recovery_required", r.CommitRecoveryRequired)
      .Omit("last_commit_at", r.LastCommitAt)
      .Set("can_fold_inactive", r.CanFoldInactive)
      .Set("conflicts", r.Conflicts);
  // Unlike the snapshot's top-level lists, this one is left out when empty, so a reader must
  // accept a row without the key.
  if (!r.UnportableNames.empty()) {
    o.Set("unportable_names", list(r.UnportableNames, [](const UnportableNameProjection& u) {
            return Obj().Set("path", u.Path).Set("kind", u.Kind).Omit("detail", u.Detail).Take();
          }));
  }
  o.Omit("current_operation", r.CurrentOperation);
  o.Optional("change_storm", r.ChangeStorm);
  o.Set("reservation_count", r.ReservationCount)
      .Set("can_attach", r.CanAttach)
      .Omit("can_create_anchor", r.CanCreateAnchor)
      .Omit("anchor_damage_entries", r.AnchorDamageEntries);
  o.Optional("anchor_runtime", r.AnchorRuntime);
  return o.Set("can_browse_head", r.CanBrowseHead)
      .Set("can_browse_shelf", r.CanBrowseShelf)
      .Omit("sparse", r.Sparse)
      .Set("can_open", r.CanOpen)
      .Set("can_lock", r.CanLock)
      .Set("can_unlock", r.CanUnlock)
      .Set("can_publish", r.CanPublish)
      .Set("can_review_quarantine", r.CanReviewQuarantine)
      .Set("cycle", contract::v1::ToJSON(r.Cycle))
      .Omit("server_deleted", r.ServerDeleted)
      .Omit("local_copy_preserved", r.LocalCopyPreserved)
      .Omit("local_copy_status", r.LocalCopyStatus)
      .Omit("local_cleanup_pending", r.LocalCleanupPending)
      .Omit("retain_until", r.RetainUntil)
      .Omit("recovery_operation_id", r.RecoveryOperationID)
      .Omit("recovery_available", r.RecoveryAvailable)
      .Omit("can_dismiss_recovery", r.CanDismissRecovery)
      .Omit("recovery_pending", r.RecoveryPending)
      .Omit("cleanup_error", r.CleanupError)
      .Omit("can_retry_lifecycle", r.CanRetryLifecycle)
      .Omit("purpose", r.Purpose)
      .Omit("parent_repo_id", r.ParentRepoID)
      .Take();
}

// The can_ flags, local_changes and active_passport are written when false too. The two
// lock_release members disappear when no request is tied to the reservation and their strings are
// empty.
Value reservation(const ReservationProjection& r) {
  return Obj()
      .Set("id", r.ID)
      .Set("server_id", r.ServerID)
      .Set("repo_id", r.RepoID)
      .Set("repository", r.Repository)
      .Set("path", r.Path)
      .Omit("owner_label", r.OwnerLabel)
      .Omit("created_at", r.CreatedAt)
      .Set("can_release", r.CanRelease)
      .Set("local_changes", r.LocalChanges)
      .Set("active_passport", r.ActivePassport)
      .Omit("lock_release_request_id", r.LockReleaseRequestID)
      .Omit("lock_release_state", r.LockReleaseState)
      .Set("can_request_release", r.CanRequestRelease)
      .Take();
}

// All three times are written unconditionally, so an empty one arrives as "" and not as a missing
// key, unlike created_at of a reservation.
Value lockRelease(const LockReleaseProjection& q) {
  return Obj()
      .Set("id", q.ID)
      .Set("server_id", q.ServerID)
      .Set("repo_id", q.RepoID)
      .Set("repository", q.Repository)
      .Set("path", q.Path)
      .Set("role", q.Role)
      .Omit("counterparty_realm_alias", q.CounterpartyRealmAlias)
      .Set("state", q.State)
      .Set("created_at", q.CreatedAt)
      .Set("updated_at", q.UpdatedAt)
      .Set("expires_at", q.ExpiresAt)
      .Set("can_dismiss", q.CanDismiss)
      .Set("can_accept", q.CanAccept)
      .Take();
}

Value error(const ErrorProjection& e) {
  return Obj()
      .Set("id", e.ID)
      .Omit("repo_id", e.RepoID)
      .Set("timestamp", e.Timestamp)
      .Set("code", e.Code)
      .Set("severity", e.Severity)
      .Omit("hint", e.Hint)
      .Set("message", e.Message)
      .Take();
}

Value activity(const ActivityProjection& a) {
  Obj o;
  o.Set("repo_id", a.RepoID)
      .Set("path", a.Path)
      .Set("kind", a.Kind)
      .Set("stage", a.Stage)
      .Set("updated_at", a.UpdatedAt)
      .Omit("revision", a.Revision)
      .Omit("error_id", a.ErrorID);
  // Size is an optional, so a size of 0 is still written, whereas revision 0 and an empty error_id
  // are left out above.
  if (a.Size) o.Set("size", *a.Size);
  return o.Take();
}

Value message(const journal::Message& m) {
  Obj o;
  o.Set("key", m.Key);
  // A message without arguments is the key alone, with no empty args object beside it.
  if (!m.Args.empty()) {
    Value args = Value::object();
    // Indexing creates the member or overwrites it, so args cannot hold a name twice, unlike
    // members added through Obj::Set.
    for (const auto& [k, v] : m.Args) args[k] = v;
    o.Set("args", std::move(args));
  }
  return o.Take();
}

Value journalEntry(const journal::Entry& j) {
  Obj o;
  o.Set("timestamp", j.Timestamp)
      .Set("id", j.ID)
      .Set("relative_time", j.RelativeTime)
      .Set("exact_time", j.ExactTime)
      .Set("repository", j.Repo)
      .Set("summary", j.Summary)
      .Omit("details", j.Details);
  // The plain summary is written in any case; the keyed message comes in addition when the entry
  // has one.
  if (j.SummaryMessage) o.Set("summary_message", message(*j.SummaryMessage));
  if (!j.DetailsMessages.empty()) o.Set("details_messages", list(j.DetailsMessages, message));
  return o.Omit("diagnostics", j.Diagnostics).Omit("severity", j.Severity).Set("emphasized", j.Emphasized).Take();
}

Value pendingAction(const PendingActionProjection& p) {
  return Obj()
      .Set("id", p.ID)
      .Set("kind", p.Kind)
      .Omit("repo_id", p.RepoID)
      .Omit("server_id", p.ServerID)
      .Set("label", p.Label)
      .Set("phase", p.Phase)
      .Set("started_at", p.StartedAt)
      .Take();
}

// stale is omitted when false here, while a public share writes it either way; acked and can_ack
// are written in both states.
Value notice(const NoticeProjection& n) {
  return Obj()
      .Omit("server_id", n.ServerID)
      .Omit("source", n.Source)
      .Omit("status", n.Status)
      .Omit("severity", n.Severity)
      .Omit("stale", n.Stale)
      .Omit("observed_at", n.ObservedAt)
      .Set("id", n.ID)
      .Omit("repo_id", n.RepoID)
      .Omit("revision", n.Revision)
      .Set("title", n.Title)
      .Set("created_at", n.CreatedAt)
      .Set("acked", n.Acked)
      .Set("can_ack", n.CanAck)
      .Take();
}

Value detachment(const DetachmentProjection& d) {
  Obj o;
  o.Set("timestamp", d.Timestamp)
      .Set("server_id", d.ServerID)
      .Set("name", d.Name)
      .Omit("address", d.Address)
      .Set("cause", d.Cause)
      .Set("relative_time", d.RelativeTime)
      .Set("exact_time", d.ExactTime)
      .Set("summary", d.Summary)
      .Set("needs_reactivation", d.NeedsReactivation);
  // Left out when empty, so a missing working_copies means that none are listed.
  if (!d.WorkingCopies.empty()) o.Set("working_copies", strings(d.WorkingCopies));
  return o.Take();
}

// Sixteen members at most, exactly the default that Obj reserves; one more would make its list
// grow.
Value publicShare(const DashboardPublicShareProjection& h) {
  return Obj()
      .Omit("observed_at", h.ObservedAt)
      .Set("stale", h.Stale)
      .Set("channel_id", h.ChannelID)
      .Set("server_id", h.ServerID)
      .Set("repo_id", h.RepoID)
      .Set("repository", h.Repository)
      .Set("address", h.Address)
      .Set("state", h.State)
      .Omit("source_root", h.SourceRoot)
      .Omit("updated_at", h.UpdatedAt)
      .Set("recipient_count", h.RecipientCount)
      .Set("object_count", h.ObjectCount)
      .Set("password_protected", h.PasswordProtected)
      .Set("follow_head", h.FollowHead)
      .Set("can_open", h.CanOpen)
      .Set("can_revoke", h.CanRevoke)
      .Take();
}

// A download that has just begun, with 0 bytes of 500, writes download_total 500 and no
// downloaded_bytes. state, current_version and restart_required are written whatever they hold.
Value update(const UpdateProjection& u) {
  return Obj()
      .Set("state", u.State)
      .Omit("channel", u.Channel)
      .Set("current_version", u.CurrentVersion)
      .Omit("available_version", u.AvailableVersion)
      .Omit("summary", u.Summary)
      .Set("restart_required", u.RestartRequired)
      .Omit("download", u.Download)
      .Omit("downloaded_bytes", u.DownloadedBytes)
      .Omit("download_total", u.DownloadTotal)
      .Take();
}

// With nothing but a state this is {"state":...}; additional_servers appears from 1 upward.
Value freshness(const FreshnessProjection& f) {
  return Obj()
      .Set("state", f.State)
      .Omit("server_name", f.ServerName)
      .Omit("since", f.Since)
      .Omit("reason", f.Reason)
      .Omit("additional_servers", f.AdditionalServers)
      .Take();
}

Value serverRefs(const std::vector<ServerReferenceProjection>& refs) {
  return list(refs, [](const ServerReferenceProjection& r) {
    return Obj().Set("id", r.ID).Set("display_name", r.DisplayName).Take();
  });
}

// The three lists are written even when empty, so the page can read their lengths without testing
// for the keys.
Value availability(const ReservationAvailabilityProjection& r) {
  return Obj()
      .Set("state", r.State)
      .Set("unavailable", serverRefs(r.Unavailable))
      .Set("offline", serverRefs(r.Offline))
      .Set("stale", serverRefs(r.Stale))
      .Take();
}

}  // namespace

// Builds a fresh tree from copies of the fields and leaves the Snapshot as it was, so it may be
// called repeatedly. The order of the calls is the order that kSnapshotKeys lists, and the two
// must be changed together.
base::json::Value Snapshot::ToJson() const {
  // At most 31 members are written here, so the list is allocated once.
  Obj o(32);
  // The converter for this record lives in app, so Optional, which calls contract::v1, does not
  // fit.
  if (QueueScan) o.Set("queue_scan", app::ToJSON(*QueueScan));
  o.Set("sync_pause", contract::v1::ToJSON(SyncPause));
  o.Optional("memory_safety", MemorySafety);
  // Revision 0 and the false flags are written, so these keys can be relied on. For PendingActions
  // and PublicShares a disengaged optional becomes null and an engaged empty one [];
  // Value(nullptr) gives both branches of the conditional the same type.
  o.Set("revision", Revision)
      .Set("connected", Connected)
      .Set("stale", Stale)
      .Set("daemon_state", DaemonState)
      .Set("uptime_sec", UptimeSec)
      .Omit("last_refresh", LastRefresh)
      .Set("icon_state", IconState)
      .Set("capabilities", strings(Capabilities))
      .Set("servers", list(Servers, server))
      .Set("repositories", list(Repositories, repo))
      .Set("reservations", list(Reservations, reservation))
      .Set("lock_release_requests", list(LockReleaseRequests, lockRelease))
      .Set("errors", list(Errors, error))
      .Set("activity", list(Activity, activity))
      .Set("journal", list(Journal, journalEntry))
      .Set("pending_actions", PendingActions ? list(*PendingActions, pendingAction) : Value(nullptr))
      .Omit("next_cycle_at", NextCycleAt)
      .Set("cycle_running", CycleRunning)
      .Set("notices", list(Notices, notice))
      .Set("detachments", list(Detachments, detachment))
      .Set("public_shares", PublicShares ? list(*PublicShares, publicShare) : Value(nullptr))
      .Set("public_shares_known", PublicSharesKnown)
      .Set("public_shares_loading", PublicSharesLoading)
      .Set("public_shares_stale", PublicSharesStale);
  // Between public_shares_stale and client_version, and missing altogether when there is no update
  // record.
  if (Update) o.Set("update", update(*Update));
  return o.Set("client_version", ClientVersion)
      .Set("projection", freshness(Projection))
      .Set("reservation_status", availability(ReservationStatus))
      .Take();
}

}  // namespace tavrel::gui
