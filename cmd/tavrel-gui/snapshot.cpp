// snapshot.cpp: the projection of a rendered view model into a Snapshot, less
// the repository rows (repo_projection.cpp) and the JSON (snapshot_json.cpp).
#include "cmd/tavrel-gui/snapshot.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <unordered_map>

#include "cmd/tavrel-gui/repo_projection.hpp"
#include "pkg/base/ascii.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/realmbranding/realmbranding.hpp"

namespace tavrel::gui {

namespace {

// Copies a view model into the record the pages read, and decides whether a later record differs
// enough to matter. ProjectViewModelAt fills one Snapshot step by step; the helpers read the view
// by const reference and either return a part or write into the Snapshot. Servers must be filled
// before the public shares, which are sorted by server order. Permission flags set here combine a
// row's own state with a live view and the daemon's capabilities. OnlyTimeHasPassed compares two
// finished records after evening out the differences that count as no change.
bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Text of only spaces counts as missing, but the chosen text is returned untrimmed. Two blank
// arguments give an empty string.
std::string firstNonBlank(std::string_view a, std::string_view b) {
  if (!blank(a)) return std::string(a);
  if (!blank(b)) return std::string(b);
  return {};
}

// A stale view can still hold rows, so a connection alone is not enough to offer an action: the
// permission flags below need both.
bool live(const app::ViewModel& v) { return v.Connected && !v.Stale; }

// No sync time, no failure count and no error text. One recorded failure makes the server failing
// instead, so the two tests never both hold.
bool unverified(const app::ServerViewModel& s) {
  return blank(s.ViewSyncedAt) && s.ViewSyncFailures == 0 && blank(s.ViewSyncError);
}
bool failing(const app::ServerViewModel& s) { return s.ViewSyncFailures > 0 || !blank(s.ViewSyncError); }

// A key of parts joined by NUL characters.
std::string joinKey(std::initializer_list<std::string_view> parts) {
  // The separator keeps the part boundaries: without it {"ab", "c"} and {"a", "bc"} would both
  // give "abc". Both sides of a lookup must list the parts in the same order.
  std::string key;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) key.push_back('\0');
    key.append(p);
    first = false;
  }
  return key;
}

ServerProjection projectServer(const app::ViewModel& v, const app::ServerViewModel& s) {
  ServerProjection p;
  p.StorageCapacity = s.StorageCapacity;
  // The status stays absent unless a live view has the capability and the folder data, so absent
  // differs from disabled. Once it is present, a server missing from the map counts as disabled.
  if (!s.ID.empty() && live(v) && v.HasCap("server.virtual_folders") && v.VirtualFolders) {
    cv1::VirtualFoldersStatus vf;
    vf.ServerID = s.ID;
    auto it = v.VirtualFolders->Servers.find(s.ID);
    vf.Enabled = it != v.VirtualFolders->Servers.end() && it->second;
    p.VirtualFolders = std::move(vf);
  }
  p.RealmID = s.RealmID;
  p.GUIScope = realmbranding::GUIScope(s.ID, s.RealmID);
  p.ID = s.ID;
  p.DisplayName = s.DisplayName;
  p.Address = s.Address;
  p.ClientRole = s.ClientRole;
  p.RealmAlias = s.RealmAlias;
  p.Health = std::string(ProjectServerHealth(v, s));
  p.RepositoryCount = static_cast<int64_t>(s.Repos.size());
  p.RepositoriesReady = s.RepositoriesReady;
  p.PendingRequiredRepos = s.PendingRequiredRepos;
  p.ReservationCount = s.ReservationCount;
  p.SessionTimeoutMinutes = s.SessionTimeoutMin;
  return p;
}

// Trouble with a single server outranks staleness of the whole view. The first unverified or
// failing server in view order supplies the name, time and reason; the others are only counted. If
// the second and third of three servers fail, the second is named and AdditionalServers is 1.
FreshnessProjection projectFreshness(const app::ViewModel& v) {
  FreshnessProjection f;
  if (!v.Connected) {
    f.State = "daemon_offline";
    return f;
  }
  const app::ServerViewModel* first = nullptr;
  int64_t collected = 0;
  for (const auto& s : v.Servers) {
    if (!unverified(s) && !failing(s)) continue;
    if (first == nullptr) first = &s;
    ++collected;
  }
  if (first != nullptr) {
    f.State = unverified(*first) ? "server_unverified" : "server_unavailable";
    f.ServerName = firstNonBlank(first->DisplayName, first->ID);
    f.Since = firstNonBlank(first->ViewSyncedAt, first->ViewGeneratedAt);
    f.Reason = first->ViewSyncError;
    f.AdditionalServers = collected - 1;
    return f;
  }
  f.State = v.Stale ? "refreshing" : "current";
  return f;
}

// Each server lands in at most one list, and the first matching test wins: with ReservationsKnown
// false it goes to Unavailable even if its projection says "offline". Offline and stale servers
// are listed without lowering the state, so only an Unavailable entry turns "complete" into
// "partial".
ReservationAvailabilityProjection projectReservationAvailability(const app::ViewModel& v) {
  ReservationAvailabilityProjection r;
  r.State = "complete";
  if (!v.Connected) {
    r.State = "daemon_offline";
    return r;
  }
  for (const auto& s : v.Servers) {
    ServerReferenceProjection ref{s.ID, firstNonBlank(s.DisplayName, s.ID)};
    if (!s.ReservationsKnown || s.ReservationProjection == "unknown") {
      r.Unavailable.push_back(std::move(ref));
    } else if (s.ReservationProjection == "offline") {
      r.Offline.push_back(std::move(ref));
    } else if (s.ReservationProjection == "stale") {
      r.Stale.push_back(std::move(ref));
    }
  }
  if (!r.Unavailable.empty()) r.State = "partial";
  return r;
}

// The repositories of a view by server and id, for the rows that name one.
class RepoLookup {
 public:
  // The map points into v.Repos, so the view must outlive the lookup and its Repos must not change
  // meanwhile. If two repositories share a key, emplace keeps the first.
  explicit RepoLookup(const app::ViewModel& v) {
    for (const auto& r : v.Repos) by_key_.emplace(joinKey({r.ServerID, r.ID}), &r);
  }
  const app::RepoViewModel* Find(std::string_view server, std::string_view id) const {
    auto it = by_key_.find(joinKey({server, id}));
    return it == by_key_.end() ? nullptr : it->second;
  }

 private:
  std::unordered_map<std::string, const app::RepoViewModel*> by_key_;
};

void projectReservations(const app::ViewModel& v, const RepoLookup& repos, Snapshot& n) {
  std::unordered_map<std::string, const app::LockReleaseRequest*> requests;
  for (const auto& q : v.LockReleaseRequests) {
    if (q.Role != "requester") continue;
    // The lock ID is part of the key, so a request made against one lock does not attach to a
    // reservation that holds another token on the same path. Of several requests with the same
    // key, the last wins.
    requests[joinKey({q.ServerID, q.RepoID, q.Path, q.ObservedLockID})] = &q;
  }
  bool may_release = live(v) && v.HasCap("repo.reservation_list") && v.HasCap("repo.reservation_release");
  bool may_request = live(v) && v.HasCap("lock.release-request");
  n.Reservations.reserve(v.Reservations.size());
  for (const auto& r : v.Reservations) {
    ReservationProjection p;
    p.ID = r.ID;
    p.ServerID = r.ServerID;
    p.RepoID = r.RepoID;
    const app::RepoViewModel* repo = repos.Find(r.ServerID, r.RepoID);
    p.Repository = repo != nullptr && !blank(repo->DisplayName) ? repo->DisplayName : r.RepoID;
    p.Path = r.Path;
    p.OwnerLabel = r.OwnerLabel;
    p.CreatedAt = r.CreatedAt;
    p.CanRelease = r.CanRelease && may_release;
    p.LocalChanges = r.LocalChanges;
    p.ActivePassport = r.ActivePassport;
    auto it = requests.find(joinKey({r.ServerID, r.RepoID, r.Path, r.Token}));
    const app::LockReleaseRequest* found = it == requests.end() ? nullptr : it->second;
    if (found != nullptr) {
      p.LockReleaseRequestID = found->RequestID;
      p.LockReleaseState = found->State;
    }
    // Tests the row's own CanRelease, not the gated p.CanRelease: a reservation that is releasable
    // directly does not become requestable just because a capability is missing. An earlier
    // request blocks a new one until it expires: with the other conditions met, "pending" gives
    // false and "expired" gives true.
    p.CanRequestRelease = !r.CanRelease && may_request && (found == nullptr || found->State == "expired");
    n.Reservations.push_back(std::move(p));
  }
}

void projectLockReleases(const app::ViewModel& v, const RepoLookup& repos, Snapshot& n) {
  n.LockReleaseRequests.reserve(v.LockReleaseRequests.size());
  for (const auto& q : v.LockReleaseRequests) {
    LockReleaseProjection p;
    p.ID = q.RequestID;
    p.ServerID = q.ServerID;
    p.RepoID = q.RepoID;
    std::string shown;
    if (const app::RepoViewModel* repo = repos.Find(q.ServerID, q.RepoID)) {
      shown = firstNonBlank(repo->DisplayName, repo->ID);
    }
    p.Repository = firstNonBlank(shown, q.RepoID);
    p.Path = q.Path;
    p.Role = q.Role;
    p.CounterpartyRealmAlias = q.CounterpartyRealmAlias;
    p.State = q.State;
    p.CreatedAt = q.CreatedAt;
    p.UpdatedAt = q.UpdatedAt;
    p.ExpiresAt = q.ExpiresAt;
    bool pending_holder = q.Role == "holder" && q.State == "pending" && live(v);
    p.CanDismiss = pending_holder && v.HasCap("lock.release-request-dismiss");
    p.CanAccept = pending_holder && v.HasCap("lock.release-request-accept");
    n.LockReleaseRequests.push_back(std::move(p));
  }
}

void projectCycles(const app::ViewModel& v, Snapshot& n) {
  std::optional<base::WallTime> earliest;
  for (const auto& r : v.Repos) {
    if (r.Cycle.Phase == "running") n.CycleRunning = true;
    // Ticks are compared as parsed instants, since text order fails across offsets: 12:00+02:00 is
    // earlier than 11:00Z. An empty or malformed time is skipped, and if none remains NextCycleAt
    // stays empty.
    auto t = base::ParseRFC3339(r.Cycle.NextTickAt);
    if (!t) continue;
    if (!earliest || t->time < *earliest) earliest = t->time;
  }
  if (earliest) n.NextCycleAt = base::FormatRFC3339Nano(*earliest);
}

std::string detachmentSummary(const app::DetachmentViewModel& d) {
  std::string name = app::Name(d);
  if (d.Cause == "forced") return base::Sprintf("Usunięto „%s” z tego komputera", name);
  if (d.Cause == "self") return base::Sprintf("Odłączono od „%s”", name);
  return base::Sprintf("„%s” odłączył tego klienta", name);
}

std::string shareAddress(const app::PublicShareViewModel& h) {
  auto strip = [](std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
  };
  // Stripping the joined text again removes the joint when one half is empty: "team" with "/docs/"
  // gives "team/docs", an empty slug gives "team", and an empty alias gives "docs".
  std::string whole = std::string(base::TrimSpace(h.Alias)) + "/" + std::string(strip(base::TrimSpace(h.Slug)));
  return std::string(strip(whole));
}

void projectPublicShares(const app::ViewModel& v, const RepoLookup& repos, Snapshot& n) {
  if (v.PublicShares.empty()) return;  // null, not an empty list
  bool may_manage = live(v) && v.HasCap("repo.public_share_list") && v.HasCap("repo.public_share_create") &&
                    v.HasCap("repo.public_share_update") && v.HasCap("repo.public_share_revoke") &&
                    v.HasCap("repo.public_share_delete");
  std::vector<DashboardPublicShareProjection> shares;
  shares.reserve(v.PublicShares.size());
  for (const auto& h : v.PublicShares) {
    DashboardPublicShareProjection p;
    p.ObservedAt = h.ObservedAt;
    p.Stale = h.Stale;
    p.ChannelID = h.ChannelID;
    p.ServerID = h.ServerID;
    p.RepoID = h.RepoID;
    p.Repository = firstNonBlank(h.RepoDisplayName, h.RepoID);
    p.Address = shareAddress(h);
    p.State = h.State;
    p.SourceRoot = h.SourceRoot;
    p.UpdatedAt = h.UpdatedAt;
    p.RecipientCount = h.RecipientCount;
    p.ObjectCount = h.ObjectCount;
    p.PasswordProtected = h.PasswordProtected;
    p.FollowHead = h.FollowHead;
    const app::RepoViewModel* repo = repos.Find(h.ServerID, h.RepoID);
    p.CanOpen = !h.Stale && may_manage && repo != nullptr && !repo->ServerDeleted;
    p.CanRevoke = p.CanOpen && base::EqualFold(base::TrimSpace(h.State), "active");
    shares.push_back(std::move(p));
  }
  // Ranks come from n.Servers, which must be filled before this runs. try_emplace keeps the first
  // position of a repeated ID.
  std::unordered_map<std::string, size_t> server_pos;
  for (size_t i = 0; i < n.Servers.size(); ++i) server_pos.try_emplace(n.Servers[i].ID, i);
  auto pos = [&](const std::string& id) {
    auto it = server_pos.find(id);
    return it == server_pos.end() ? n.Servers.size() : it->second;
  };
  std::stable_sort(shares.begin(), shares.end(), [&](const auto& a, const auto& b) {
    if (a.ServerID != b.ServerID) return pos(a.ServerID) < pos(b.ServerID);
    // Within one server active shares come first, then the greater UpdatedAt text, then the
    // smaller ChannelID.
    bool aa = base::EqualFold(a.State, "active");
    bool ba = base::EqualFold(b.State, "active");
    if (aa != ba) return aa;
    if (a.UpdatedAt != b.UpdatedAt) return a.UpdatedAt > b.UpdatedAt;
    return a.ChannelID < b.ChannelID;
  });
  n.PublicShares = std::move(shares);
}

journal::Texts journalTexts(const ProjectionTexts& texts) {
  journal::Texts t;
  t.Chrome = texts.Native;
  t.Hint = texts.DomainHint;
  return t;
}

}  // namespace

Snapshot InitialSnapshot() {
  Snapshot s;
  s.Connected = false;
  s.Stale = true;
  s.IconState = std::string(app::IconStateName(app::IconState::kDisconnected));
  s.ClientVersion = ClientVersion();
  // A present but empty list is not the same as an absent one: equality tells them apart, and a
  // projected view without shares leaves this absent.
  s.PublicShares = std::vector<DashboardPublicShareProjection>{};
  return s;
}

// The order of the tests matters: a lost daemon hides what is known of the server, and the
// server's own trouble hides staleness of the view. projectFreshness uses the same tests in the
// same order, so the two agree.
std::string_view ProjectServerHealth(const app::ViewModel& v, const app::ServerViewModel& s) {
  if (!v.Connected) return "daemon_offline";
  if (unverified(s)) return "server_unverified";
  if (failing(s)) return "server_unavailable";
  return v.Stale ? "refreshing" : "current";
}

Snapshot ProjectViewModelAt(base::WallTime now, const ProjectionTexts& texts, const app::ViewModel& v) {
  Snapshot n;
  n.QueueScan = v.QueueScan;
  n.SyncPause = v.SyncPause;
  n.MemorySafety = v.MemorySafety;
  n.IconCauses = v.IconCauses();
  n.Connected = v.Connected;
  n.Stale = v.Stale;
  n.DaemonState = v.DaemonState;
  n.UptimeSec = v.UptimeSec;
  // The zero time leaves the text empty. Rounding down drops the fraction, so 12:00:05.9 becomes
  // 12:00:05 and refreshes within one second give the same text.
  if (v.LastRefresh != base::WallTime{}) {
    n.LastRefresh = base::FormatRFC3339Nano(base::LocalZoned(std::chrono::floor<std::chrono::seconds>(v.LastRefresh)));
  }
  n.IconState = std::string(app::IconStateName(v.Icon));
  for (const auto& [name, on] : v.Capabilities) {
    if (on) n.Capabilities.push_back(name);
  }
  // Snapshot equality compares this list element by element, so a fixed order keeps an unchanged
  // set of capabilities from looking like a change.
  std::sort(n.Capabilities.begin(), n.Capabilities.end());

  n.Servers.reserve(v.Servers.size());
  for (const auto& s : v.Servers) n.Servers.push_back(projectServer(v, s));

  ProjectRepositories(v, n);

  RepoLookup repos(v);
  projectReservations(v, repos, n);
  projectLockReleases(v, repos, n);

  n.Errors.reserve(v.Errors.size());
  for (const auto& e : v.Errors) {
    n.Errors.push_back(ErrorProjection{e.ID, e.RepoID, e.Timestamp, e.Code, e.Severity, e.Hint, e.Message});
  }
  n.Activity.reserve(v.Activity.size());
  for (const auto& a : v.Activity) {
    n.Activity.push_back(
        ActivityProjection{a.RepoID, a.Path, a.Kind, a.Stage, a.UpdatedAt, a.Revision, a.ErrorID, a.Size});
  }
  journal::Texts jt = journalTexts(texts);
  n.Journal = journal::BuildAt(now, jt, v);

  std::vector<PendingActionProjection> pending;
  pending.reserve(v.PendingActions.size());
  for (const auto& p : v.PendingActions) {
    pending.push_back(PendingActionProjection{p.ID, p.Kind, p.RepoID, p.ServerID, p.Label, p.Phase,
                                              base::FormatRFC3339Nano(base::LocalZoned(p.StartedAt))});
  }
  // Assigned even when empty, so a projected Snapshot has a list here, unlike PublicShares, which
  // stays absent without shares.
  n.PendingActions = std::move(pending);

  projectCycles(v, n);

  n.Notices.reserve(v.Notices.size());
  for (const auto& a : v.Notices) {
    NoticeProjection p;
    p.ServerID = a.ServerID;
    p.Source = a.Source;
    p.Status = a.Status;
    p.Severity = a.Severity;
    p.Stale = a.Stale;
    p.ObservedAt = a.ObservedAt;
    p.ID = a.ID;
    p.RepoID = a.RepoID;
    p.Revision = a.Revision;
    p.Title = a.Title;
    p.CreatedAt = a.CreatedAt;
    p.Acked = a.Acked;
    p.CanAck = !a.Acked && live(v) && v.HasCap("notice.ack");
    n.Notices.push_back(std::move(p));
  }

  for (const auto& d : v.Detachments) {
    if (!app::Current(d)) continue;
    DetachmentProjection p;
    p.Timestamp = d.At;
    p.ServerID = d.ServerID;
    p.Name = app::Name(d);
    p.Address = d.Address;
    p.Cause = d.Cause;
    p.RelativeTime = journal::RelativeTimestamp(d.At, now, jt);
    p.ExactTime = journal::ExactTimestamp(d.At);
    p.Summary = detachmentSummary(d);
    p.NeedsReactivation = app::NeedsReactivation(d);
    p.WorkingCopies = d.WorkingCopies;
    n.Detachments.push_back(std::move(p));
  }

  projectPublicShares(v, repos, n);
  n.PublicSharesKnown = v.PublicSharesKnown;
  n.PublicSharesLoading = v.PublicSharesLoading;
  n.PublicSharesStale = v.PublicSharesStale;

  if (v.Update) {
    const auto& u = *v.Update;
    n.Update = UpdateProjection{u.State,           u.Channel,  u.CurrentVersion,  u.AvailableVersion, u.Summary,
                                u.RestartRequired, u.Download, u.DownloadedBytes, u.DownloadTotal};
  }
  n.ClientVersion = ClientVersion();
  n.Projection = projectFreshness(v);
  n.ReservationStatus = projectReservationAvailability(v);
  return n;
}

namespace {

// The used share the storage gauge shows, in whole percent.
std::optional<int64_t> usedPercent(const cv1::StorageCapacityStatus& c) {
  // A zero total would divide by zero, and more free bytes than the total give no meaningful
  // share, so neither yields a percentage. 250 bytes available of 1000 give 75.
  if (c.TotalBytes == 0 || c.AvailableBytes > c.TotalBytes) return std::nullopt;
  const double used = 1.0 - static_cast<double>(c.AvailableBytes) / static_cast<double>(c.TotalBytes);
  return std::clamp<int64_t>(std::llround(used * 100.0), 0, 100);
}

// Whether next only measured again what shown says of a server's storage,
// and shown, read at now, still stands for it.
bool sameStorageShown(const cv1::StorageCapacityStatus& shown, const cv1::StorageCapacityStatus& next,
                      base::WallTime now) {
  if (shown.State != next.State || shown.TotalBytes != next.TotalBytes) return false;
  // Small movements vanish in the rounding: of 1000 bytes, 250 and 252 available both give 75. Two
  // absent percentages also count as equal.
  if (usedPercent(shown) != usedPercent(next)) return false;
  if (shown.State != "fresh") return true;
  const auto measured = base::ParseRFC3339(shown.MeasuredAt);
  const auto expires = base::ParseRFC3339(shown.ExpiresAt);
  if (!measured || !expires || expires->time < measured->time) return false;
  // A reading measured at 12:00 that expires at 12:10 stands until just before 12:05. From then on
  // this returns false, and a newer reading is no longer evened out.
  return now < measured->time + (expires->time - measured->time) / 2;
}

}  // namespace

// next is taken by value because it is edited: each tolerated difference is overwritten with
// shown's value, then the whole records are compared. A field added to Snapshot therefore counts
// as a change unless it is evened out here. Fields the bridge fills, such as AccentColor, are
// compared too, so next needs them filled before the call.
bool OnlyTimeHasPassed(const Snapshot& shown, Snapshot next, base::WallTime now) {
  next.Revision = shown.Revision;
  next.UptimeSec = shown.UptimeSec;
  if (!shown.LastRefresh.empty() && !next.LastRefresh.empty()) next.LastRefresh = shown.LastRefresh;
  if (next.Repositories.size() != shown.Repositories.size()) return false;
  for (size_t i = 0; i < next.Repositories.size(); ++i) {
    cv1::CycleStatus& cycle = next.Repositories[i].Cycle;
    const cv1::CycleStatus& was = shown.Repositories[i].Cycle;
    // Cycle 7 followed by cycle 8 in the same phase is evened out. Going from 0 to 7 stays a
    // change, as does a new phase.
    if (cycle.Phase == was.Phase && (cycle.CycleID != 0) == (was.CycleID != 0)) cycle = was;
  }
  // The earliest of the repositories' next ticks: any other change of a
  // cycle differs above.
  next.NextCycleAt = shown.NextCycleAt;
  // A listing of the shares in progress behind a known one: the page shows
  // the known shares either way.
  if (shown.PublicSharesKnown && next.PublicSharesKnown) next.PublicSharesLoading = shown.PublicSharesLoading;
  if (shown.MemorySafety && next.MemorySafety && next.MemorySafety->Phase == shown.MemorySafety->Phase &&
      next.MemorySafety->LastRestartAt == shown.MemorySafety->LastRestartAt) {
    next.MemorySafety = shown.MemorySafety;
  }
  if (next.Servers.size() != shown.Servers.size()) return false;
  for (size_t i = 0; i < next.Servers.size(); ++i) {
    ServerProjection& server = next.Servers[i];
    const ServerProjection& was = shown.Servers[i];
    // Once these three match, only MeasuredAt can still differ, so taking the old value hides
    // nothing but a newer measuring time.
    if (server.LocalAllocation && was.LocalAllocation && server.LocalAllocation->Bytes == was.LocalAllocation->Bytes &&
        server.LocalAllocation->Known == was.LocalAllocation->Known &&
        server.LocalAllocation->State == was.LocalAllocation->State) {
      server.LocalAllocation = was.LocalAllocation;
    }
    if (server.StorageCapacity && was.StorageCapacity &&
        sameStorageShown(*was.StorageCapacity, *server.StorageCapacity, now)) {
      server.StorageCapacity = was.StorageCapacity;
    }
  }
  return next == shown;
}

Snapshot ProjectViewModel(const ProjectionTexts& texts, const app::ViewModel& view) {
  return ProjectViewModelAt(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
                            texts, view);
}

}  // namespace tavrel::gui
