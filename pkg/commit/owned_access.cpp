// owned_access.cpp: write access of owned files after updates, shout notices and the notice operations.
#include "pkg/base/format.hpp"
#include "pkg/client/operations.hpp"
#include "pkg/commit/attempt_internal.hpp"
#include "pkg/commit/service.hpp"
#include "pkg/commit/staging_queue.hpp"

namespace tavrel::commit {

namespace {

// Does the follow-up work after a working copy has moved: it unlocks files this realm may own,
// turns new shout commits into notices, and serves the notice list and acknowledgements.
// ReconcileOwnedAccess remembers when a run of owner-unavailable failures began, under the staging
// lock, to decide between a quiet log line and a report. Both shout entry points pass the same
// guards and meet in advanceShouts, whose log read also supplies the date for the last-commit
// record.
constexpr auto kOwnerQuiet = std::chrono::minutes(10);
constexpr int kAckedListed = 20;

// Matches on the catalogue key, not the text; an error with no catalogued fault gives false and is
// therefore reported at once.
bool OwnerUnavailable(const base::Error& err) {
  const errcat::Fault* f = errcat::Find(err);
  return f && f->Spec.Key.str() == "passport.path_owner_unavailable";
}

}  // namespace

void Service::ReconcileOwnedAccess(const base::Context& ctx, const std::string& wc) {
  if (HasPendingLocalMutation(wc) || !passports() || RealmID.empty()) return;
  // Without per-path ownership only the owner realm goes on: realm-a against owner realm-b stops
  // here.
  if (!PerPathOwnership && RealmID != OwnerRealmID) return;
  base::Status st = passports()->AutoUnlockOwned(ctx, wc, RealmID);
  // Both conditions are needed: a real failure that happens to arrive after the context ended must
  // still be reported.
  if (!st && ctx.IsDone() && cancellationOnly(st.error())) return;
  bool quiet = false;
  bool reported = false;
  {
    auto lock = staging().lock();
    if (st) {
      // A success ends the run, so the next unavailable owner gets a full quiet period again.
      ownershipUnknownAt_ = WallTime{};
      ownershipUnknownReported_ = false;
      return;
    }
    if (OwnerUnavailable(st.error())) {
      const WallTime t = now();
      if (ownershipUnknownAt_ == WallTime{}) ownershipUnknownAt_ = t;
      // The first failure gives a difference of zero; at 9 minutes it is still quiet, at exactly
      // 10 no longer.
      quiet = t - ownershipUnknownAt_ < kOwnerQuiet;
      reported = ownershipUnknownReported_;
      // Set under the lock, before the report goes out, so two callers at once cannot both report
      // the same run.
      if (!quiet && !reported) ownershipUnknownReported_ = true;
    }
  }
  if (quiet || reported) {
    Logger.Infof("autolock local access waits for path ownership: %v", st.error());
    return;
  }
  Logger.Warnf("autolock local access: %v", st.error());
  if (ErrSink) ErrSink->Emit(errmap::Classify(st.error()));
}

void Service::reconcileShouts(const base::Context& ctx, const std::string& wc) {
  if (wc.empty() || !Cli || intentPending(wc)) return;
  auto rev = svn::Revision(Cli.get(), ctx, wc);
  if (!rev || *rev < 0) return;
  const std::optional<std::string> date = advanceShouts(ctx, wc, *rev);
  // The last-commit record follows the revision the update brought. The
  // shouts' read of the log, which after an update of one revision is the
  // same read, already brought its date.
  PublicationAttempter(*this).recordLastCommitDate(ctx, wc, *rev, date);
}

void Service::catchUpShouts(const base::Context& ctx, const std::string& wc) {
  if (wc.empty() || !Cli || intentPending(wc)) return;
  auto rev = svn::Revision(Cli.get(), ctx, wc);
  if (!rev || *rev < 0) return;
  advanceShouts(ctx, wc, *rev);
}

std::optional<std::string> Service::advanceShouts(const base::Context& ctx, const std::string& wc, int64_t revision) {
  std::optional<std::string> date;
  shout::LogReader reader;
  if (auto* log = client::Offering(Cli.get(), client::Operation::kLogMessages)) {
    // The repository's URL, where it is known, spares the helper run that
    // would read it out of the working copy first.
    const std::string target = RepoURL.empty() ? wc : RepoURL;
    // Holds ctx and date by reference, so the reader must not be kept beyond this call.
    reader = [log, &ctx, target, revision, &date](int64_t from,
                                                  int64_t to) -> base::Result<std::vector<shout::LogEntry>> {
      auto msgs = log->LogMessages(ctx, target, from, to);
      if (!msgs) return base::Fail(msgs.error());
      std::vector<shout::LogEntry> out;
      for (const auto& m : *msgs) {
        if (m.Revision == revision && !m.Date.empty()) date = m.Date;
        out.push_back({m.Revision, m.Message});
      }
      return out;
    };
  }
  auto notices = shout::Advance(wc, boundRepo(), revision, reader, now());
  if (!notices) {
    Logger.Warnf("shout inbox: %v", notices.error());
    // The log read may have succeeded before the failure, so a date it found is still handed back.
    return date;
  }
  for (const shout::Notice& n : *notices) {
    if (!observer()) break;
    base::json::Value payload = base::json::Value::object();
    payload["notice_id"] = n.ID;
    payload["title"] = n.Title;
    observer()->Emit("notice.created", payload);
  }
  return date;
}

base::Result<std::vector<shout::Notice>> Service::RecentNotices() {
  const std::string wc = boundRoot();
  if (wc.empty()) return std::vector<shout::Notice>{};
  return shout::RecentNotices(wc, kAckedListed);
}

base::Status Service::AckNotice(const std::string& id) {
  const std::string wc = boundRoot();
  if (wc.empty()) return base::Ok();
  return shout::Ack(wc, id);
}

}  // namespace tavrel::commit
