/*
 * Turns a working copy's lock listing into reservation rows and builds the lock, unlock and
 * release functions that the port calls. A release does not act on the caller's word: it lists
 * again, looks for the row with the same path and token, checks ownership, confirmation and path
 * in that order, and only then gives the lock back through the passport manager or the client. The
 * change callback runs after success only, since each failure returns before it.
 */
#include "pkg/repoinstances/lock_wiring.hpp"

#include <map>
#include <string_view>
#include <utility>

#include "pkg/base/lexical_path.hpp"
#include "pkg/base/time.hpp"
#include "pkg/client/locks.hpp"
#include "pkg/passport/comment.hpp"

namespace tavrel::repoinstances::detail {
namespace {

namespace cv1 = contract::v1;

// Any word other than "normal" and "none" counts as a change, so an unfamiliar status such as
// "conflicted" leads to a request for confirmation. An empty status does not.
bool IsLocalChange(std::string_view status) { return !status.empty() && status != "normal" && status != "none"; }

// The target of a release: the listed lock's path inside the working copy.
// A path that is empty, absolute, or that names the working copy itself or
// anything outside it after lexical cleaning is refused: a listing is the
// helper's output, and nothing it says may reach an unlock outside the copy.
base::Result<std::string> ReleaseTarget(const std::string& wc, const std::string& rel) {
  static const char* const kOutside = "reservation path is outside its working copy";
  if (rel.empty() || base::IsAbsPath(rel)) return base::Fail(kOutside);
  const std::string clean = base::CleanPath(rel);
  // Cleaning comes first because dots can hide in the middle: "docs/../../x" becomes "../x" and is
  // refused, while "docs/../a.txt" becomes "a.txt" and passes. The slash in "../" keeps a file
  // named "..notes" allowed.
  if (clean == "." || clean == ".." || clean.starts_with("../")) return base::Fail(kOutside);
  return base::JoinPath(wc, clean);
}

// Calling an empty std::function throws, so a caller without a callback is let through here.
void RunChanged(const lockChangedFunc& changed) {
  if (changed) changed();
}

}  // namespace

base::Result<std::vector<cv1::Reservation>> listLocalReservations(const base::Context& ctx, ipcserver::RepoState& state,
                                                                  client::Client& client, const std::string& wc,
                                                                  PassportManager* passports) {
  auto* lister = client::Offering(&client, client::Operation::kListLocks);
  if (lister == nullptr) return base::Fail("lock listing is unavailable");
  std::vector<client::LockEntry> locks = TAVREL_TRY(lister->ListLocks(ctx, wc));

  // Keyed by cleaned path, so that a manager's "/wc/./a.txt" meets the "/wc/a.txt" built from the
  // listing below. Passports in another state, such as "releasing", are left out and their locks
  // do not count as active.
  std::map<std::string, PassportView> active;
  if (passports != nullptr) {
    for (PassportView& p : passports->Snapshot()) {
      if (p.State == "active") active[base::CleanPath(p.Path)] = std::move(p);
    }
  }
  const std::string repo_id = state.Summary().ID;
  std::vector<cv1::Reservation> rows;
  rows.reserve(locks.size());
  for (const client::LockEntry& e : locks) {
    cv1::Reservation r;
    r.RepoID = repo_id;
    r.WorkingCopy = wc;
    // Entries are "/"-separated already, the one separator of this system.
    r.Path = e.Path;
    r.Token = e.Lock.Token;
    r.OwnerID = e.Lock.Owner;
    // A lock whose source gave no creation time shows none.
    if (e.Lock.Created != base::WallTime{}) r.CreatedAt = base::FormatRFC3339Nano(e.Lock.Created);
    r.LocalChanges = IsLocalChange(e.LocalItem) || IsLocalChange(e.LocalProps);
    if (passports != nullptr) {
      auto it = active.find(base::CleanPath(base::JoinPath(wc, e.Path)));
      // The path alone is not enough: a passport whose lock has since been replaced still names
      // the file but carries the old token.
      r.ActivePassport = it != active.end() && it->second.FencingToken == e.Lock.Token;
    }
    // Without a manager each lock can be released. With one, a lock whose comment parses as a
    // passport can go only while that passport is active here; a plain lock can go either way.
    r.CanRelease = passports == nullptr || r.ActivePassport || !passport::ParseComment(e.Lock.Comment).has_value();
    rows.push_back(std::move(r));
  }
  return rows;
}

ipcserver::ReservationReleaseFunc wireRepoReservationFuncsInternal(ipcserver::RepoState& state,
                                                                   std::shared_ptr<client::Client> client,
                                                                   const std::string& wc,
                                                                   std::shared_ptr<PassportManager> passports,
                                                                   bool list, lockChangedFunc changed) {
  // Comes before the list branch, so a client without the listing leaves the record's list
  // function untouched even when list is set.
  if (client::Offering(client.get(), client::Operation::kListLocks) == nullptr) return {};
  // The functions below keep this plain pointer, so the record must outlive them. Client and
  // manager are held by shared pointer and wc as a copy.
  ipcserver::RepoState* st = &state;
  if (list) {
    state.SetReservationListFunc(
        [st, client, wc, passports](const base::Context& ctx) -> base::Result<ipcserver::ReservationSnapshot> {
          ipcserver::ReservationSnapshot snap;
          snap.Reservations = TAVREL_TRY(listLocalReservations(ctx, *st, *client, wc, passports.get()));
          return snap;
        });
  }
  return [st, client, wc, passports, changed](const base::Context& ctx, const std::string& path,
                                              const std::string& expected_token, bool confirm_risk) -> base::Status {
    // Every release lists afresh: a lock taken again since the caller's
    // list carries another token and is refused below.
    std::vector<cv1::Reservation> rows = TAVREL_TRY(listLocalReservations(ctx, *st, *client, wc, passports.get()));
    const cv1::Reservation* row = nullptr;
    for (const cv1::Reservation& r : rows) {
      // The path is compared as the listing spells it, so "./a.txt" does not find "a.txt".
      if (r.Path == path && r.Token == expected_token) {
        row = &r;
        break;
      }
    }
    if (row == nullptr) return base::Fail("reservation changed or no longer exists; refresh the list");
    if (!row->CanRelease) return base::Fail("reservation is not owned by this Tavrel instance");
    // Confirmation lifts this refusal only; the ownership check above has already returned
    // whatever the caller confirmed.
    if ((row->LocalChanges || row->ActivePassport) && !confirm_risk) {
      return base::Fail("reservation has local editing risk; explicit confirmation is required");
    }
    // Checked ahead of both branches, so manager and client alike receive a path inside the copy,
    // "/wc/a.txt" for a row "a.txt".
    const std::string target = TAVREL_TRY(ReleaseTarget(wc, row->Path));
    // A manager being present does not decide the way back. Only an active passport's lock goes to
    // it; a plain lock is still unlocked by the client.
    if (passports != nullptr && row->ActivePassport) {
      TAVREL_TRY(passports->Release(ctx, {target}));
    } else {
      client::TextOutcome out = client->Unlock(ctx, wc, {target});
      // A Status is false when it holds an error, so this is the failure case, and it returns
      // before the callback.
      if (!out.err) return out.err;
    }
    RunChanged(changed);
    return base::Ok();
  };
}

repoLockOps repoLockFuncs(ipcserver::RepoState& state, std::shared_ptr<client::Client> client, const std::string& wc,
                          std::shared_ptr<PassportManager> passports, lockChangedFunc changed) {
  repoLockOps ops;
  // Set before the returns below, so release is offered by its own rule, whichever way lock and
  // unlock are filled.
  ops.release = wireRepoReservationFuncsInternal(state, client, wc, passports, false, changed);
  if (passports != nullptr) {
    ops.lock = [passports, changed](const base::Context& ctx, const std::vector<std::string>& paths) {
      base::Result<std::string> out = passports->Acquire(ctx, paths, "");
      if (out) RunChanged(changed);
      return out;
    };
    ops.unlock = [passports, changed](const base::Context& ctx, const std::vector<std::string>& paths) {
      base::Result<std::string> out = passports->Release(ctx, paths);
      if (out) RunChanged(changed);
      return out;
    };
    // With a manager the client is not used for locking at all, even when there is one.
    return ops;
  }
  // Nothing to lock with: the record answers that the operations are missing.
  if (client == nullptr) return ops;
  ops.lock = [client, wc, changed](const base::Context& ctx,
                                   const std::vector<std::string>& paths) -> base::Result<std::string> {
    client::TextOutcome out = client->Lock(ctx, wc, paths);
    // The outcome's text is dropped on failure; the caller gets the error alone.
    if (!out.err) return base::Fail(out.err.error());
    RunChanged(changed);
    return out.text;
  };
  ops.unlock = [client, wc, changed](const base::Context& ctx,
                                     const std::vector<std::string>& paths) -> base::Result<std::string> {
    client::TextOutcome out = client->Unlock(ctx, wc, paths);
    if (!out.err) return base::Fail(out.err.error());
    RunChanged(changed);
    return out.text;
  };
  return ops;
}

base::Result<std::string> repoLockPort::Lock(const base::Context& ctx, const std::vector<std::string>& paths) {
  // An operation left empty falls back to the base port, which answers for it as not offered.
  return ops_.lock ? ops_.lock(ctx, paths) : WorkingCopyPort::Lock(ctx, paths);
}

base::Result<std::string> repoLockPort::Unlock(const base::Context& ctx, const std::vector<std::string>& paths) {
  return ops_.unlock ? ops_.unlock(ctx, paths) : WorkingCopyPort::Unlock(ctx, paths);
}

base::Status repoLockPort::ReleaseReservation(const base::Context& ctx, const std::string& path,
                                              const std::string& expected_token, bool confirm_risk) {
  return ops_.release ? ops_.release(ctx, path, expected_token, confirm_risk)
                      : WorkingCopyPort::ReleaseReservation(ctx, path, expected_token, confirm_risk);
}

}  // namespace tavrel::repoinstances::detail
