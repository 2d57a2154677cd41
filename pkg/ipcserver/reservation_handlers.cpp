// The reservation commands of one server: list the server-side locks of
// every repository this daemon holds for it, release one held here, ask the
// holder of another's lock to release it, and accept or dismiss such a
// request addressed to this installation. The rows come from the snapshot
// function each live repository record carries; the requests from the
// server's client view; the server is asked through the wired lock-release
// service. One budget covers every call a command makes.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "pkg/base/time.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcserver/handler_support.hpp"
#include "pkg/ipcserver/handlers.hpp"
#include "pkg/ipcserver/realm_command.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::ipcserver::detail {

namespace cv1 = contract::v1;
using namespace std::chrono_literals;

namespace {

constexpr auto kReservationBudget = 45s;

// A path relative to the working copy, slash-separated, in its plain form:
// no surrounding blanks, no leading slash, no empty, "." or ".." element,
// no backslash and no NUL, CR or LF. Inner spaces are fine.
bool validReservationPath(std::string_view p) {
  if (p.empty() || base::TrimSpace(p) != p || p.front() == '/') return false;
  if (p.find_first_of(std::string_view("\\\0\r\n", 4)) != std::string_view::npos) return false;
  for (size_t start = 0;;) {
    const size_t slash = p.find('/', start);
    const std::string_view element = p.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Whether the snapshot lists the lock of path with that token, releasable
// here or not as asked.
bool HasReservation(const ReservationSnapshot& snap, const std::string& path, const std::string& token,
                    bool releasable) {
  for (const cv1::Reservation& r : snap.Reservations) {
    if (r.Path == path && r.Token == token && r.CanRelease == releasable) return true;
  }
  return false;
}

// Gives every row the label of its owner, each owner asked for once; the
// identifiers themselves never leave. Without a resolver, or when it fails,
// the rows go without labels.
void LabelOwners(Server& s, const Ctx& ctx, const std::string& server_id, std::vector<cv1::Reservation>& rows) {
  std::vector<std::string> owners;
  std::set<std::string> seen;
  for (const cv1::Reservation& r : rows) {
    if (!r.OwnerID.empty() && seen.insert(r.OwnerID).second) owners.push_back(r.OwnerID);
  }
  std::map<std::string, std::string> labels;
  if (auto resolver = s.ownerLabelResolver(); resolver && !owners.empty()) {
    if (auto got = resolver->Resolve(ctx, server_id, owners)) labels = std::move(*got);
  }
  for (cv1::Reservation& r : rows) {
    auto it = labels.find(r.OwnerID);
    r.OwnerLabel = it == labels.end() ? "" : it->second;
    r.OwnerID.clear();
  }
}

// How current a snapshot with rows is: the first that applies.
std::string SourceState(const ReservationSnapshot& snap) {
  if (snap.Detached) return "detached";
  if (snap.Offline) return "offline";
  if (snap.Stale) return "stale";
  return "fresh";
}

Response LockReleaseUnavailable(const Request& req) {
  return ErrorAnswer(req, "LOCK-2201", "lock_release.unavailable", "ERROR", "RETRY");
}

Response LockReleaseStale(const Request& req) {
  return ErrorAnswer(req, "LOCK-2203", "lock_release.stale", "ERROR", "REQUIRE_ACTION");
}

}  // namespace

Response handleRepoReservationList(Server& s, const Request& req) {
  auto p = DecodePayload<cv1::RepoReservationListPayload>(req);
  if (!p || !Present(p->ServerID)) return InvalidPayload(req);
  const std::string& server_id = p->ServerID;
  std::vector<std::shared_ptr<RepoState>> repos = s.allRepos();
  std::erase_if(repos, [&](const auto& r) { return !r || r->ServerID() != server_id; });
  cv1::RepoReservationListResult out{.ServerID = server_id};
  if (repos.empty()) {
    // An activated server without repositories simply has no locks.
    if (s.activationOf(server_id)) return OkAnswer(req, out);
    return RepoNotFound(req);
  }

  CallBudget budget(s, kReservationBudget);
  const talk::Logger log = talk::With("ipc");
  std::vector<cv1::Reservation> rows;
  std::vector<cv1::ReservationSource> sources;
  for (const auto& repo : repos) {
    const std::string& repo_id = repo->ID();
    auto snap = repo->ListReservations(budget.ctx());
    // A repository that cannot answer shows as unknown; the others are
    // listed all the same.
    if (!snap) {
      log.Warnf("%s %s (server=%s repo=%s): %v", "LOCK-2101", "reservation.list_failed", server_id, repo_id,
                snap.error());
      sources.push_back(cv1::ReservationSource{.RepoID = repo_id, .State = "unknown"});
      continue;
    }
    if (snap->NotActive) continue;
    if (snap->Unknown) {
      sources.push_back(cv1::ReservationSource{.RepoID = repo_id, .State = "unknown"});
      continue;
    }
    rows.insert(rows.end(), snap->Reservations.begin(), snap->Reservations.end());
    const std::string state = SourceState(*snap);
    if (state == "stale") {
      log.Warnf("%s %s (server=%s repo=%s generation=%s)", "LOCK-2104", "reservation.projection_stale", server_id,
                repo_id, snap->Generation);
    }
    cv1::ReservationSource source{.RepoID = repo_id, .State = state, .Generation = snap->Generation};
    // An unset time is written as the zero time.
    if (snap->AsOf != base::WallTime{}) source.AsOf.at = snap->AsOf;
    sources.push_back(std::move(source));
  }

  LabelOwners(s, budget.ctx(), server_id, rows);
  std::ranges::stable_sort(rows, [](const cv1::Reservation& a, const cv1::Reservation& b) {
    return std::tie(a.WorkingCopy, a.Path, a.RepoID) < std::tie(b.WorkingCopy, b.Path, b.RepoID);
  });
  if (!rows.empty()) out.Reservations = std::move(rows);
  if (!sources.empty()) out.Sources = std::move(sources);
  return OkAnswer(req, out);
}

Response handleRepoReservationRelease(Server& s, const Request& req) {
  auto p = DecodePayload<cv1::RepoReservationReleasePayload>(req);
  if (!p || !Present(p->ServerID) || !Present(p->RepoID) || !Present(p->Path) || !Present(p->ExpectedToken)) {
    return InvalidPayload(req);
  }
  if (!validReservationPath(p->Path)) {
    return ErrorAnswer(req, "LOCK-2102", "reservation.invalid_path", "ERROR", "NONE");
  }
  auto repo = s.RepoState(p->ServerID, p->RepoID);
  if (!repo) return RepoNotFound(req);
  CallBudget budget(s, kReservationBudget);
  if (auto st = repo->ReleaseReservation(budget.ctx(), p->Path, p->ExpectedToken, p->ConfirmRisk); !st) {
    return CallFailed(req, "LOCK-2103", "reservation.release_failed", "REQUIRE_ACTION", st.error());
  }
  return OkAnswer(req, cv1::LockResult{.Output = "released"});
}

Response handleLockReleaseRequest(Server& s, const Request& req) {
  auto svc = s.lockReleaseService();
  if (!svc) return LockReleaseUnavailable(req);
  auto p = DecodePayload<cv1::LockReleaseRequestPayload>(req);
  if (!p || !Present(p->ServerID) || !Present(p->RepoID) || !validReservationPath(p->Path) ||
      !Present(p->ObservedLockID)) {
    return InvalidPayload(req);
  }
  auto repo = s.RepoState(p->ServerID, p->RepoID);
  if (!repo) return RepoNotFound(req);
  CallBudget budget(s, kReservationBudget);
  auto snap = repo->ListReservations(budget.ctx());
  if (!snap || snap->Unknown) {
    return ErrorAnswer(req, "LOCK-2202", "lock_release.inspection_failed", "ERROR", "RETRY");
  }
  // Only someone else's lock, exactly as the requester saw it, is asked
  // for; one this installation holds it releases itself.
  if (!HasReservation(*snap, p->Path, p->ObservedLockID, /*releasable=*/false)) return LockReleaseStale(req);
  auto r = svc->Request(budget.ctx(), *p);
  if (!r) return CallFailed(req, "LOCK-2204", "lock_release.request_failed", "RETRY", r.error());
  return OkAnswer(req, *r);
}

Response handleLockReleaseDecision(Server& s, const Request& req, bool accepting) {
  auto svc = s.lockReleaseService();
  if (!svc) return LockReleaseUnavailable(req);
  auto p = DecodePayload<cv1::LockReleaseDecisionPayload>(req);
  if (!p || !Present(p->ServerID) || !Present(p->RequestID)) return InvalidPayload(req);
  const auto projected = s.projectedLockRelease(p->ServerID, p->RequestID);
  if (!projected || projected->Role != "holder" || projected->State != "pending") {
    return ErrorAnswer(req, "LOCK-2205", "lock_release.not_pending", "ERROR", "REQUIRE_ACTION");
  }
  CallBudget budget(s, kReservationBudget);
  base::Result<cv1::LockReleaseRequest> r = base::Fail("no decision");
  if (accepting) {
    auto repo = s.RepoState(p->ServerID, projected->RepoID);
    if (!repo) return RepoNotFound(req);
    // The lock must still be the one asked for, and ours to release,
    // before the server hears that it will go.
    auto snap = repo->ListReservations(budget.ctx());
    if (!snap || snap->Unknown ||
        !HasReservation(*snap, projected->Path, projected->ObservedLockID, /*releasable=*/true)) {
      return LockReleaseStale(req);
    }
    r = svc->Accept(budget.ctx(), *p);
    // Released here only once the server has taken the acceptance; a lock
    // that changed in between fails the command although the server
    // accepted.
    if (r && r->State == "accepted") {
      if (auto st = repo->ReleaseReservation(budget.ctx(), projected->Path, projected->ObservedLockID,
                                             /*confirm_risk=*/true);
          !st) {
        r = base::Fail(st.error());
      }
    }
  } else {
    r = svc->Dismiss(budget.ctx(), *p);
  }
  if (!r) return CallFailed(req, "LOCK-2206", "lock_release.decision_failed", "REQUIRE_ACTION", r.error());
  return OkAnswer(req, *r);
}

}  // namespace tavrel::ipcserver::detail
