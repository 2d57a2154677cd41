// sync_pause.cpp: admission of commits and pulls, the lease, and the pause file.
#include "pkg/runtime/sync_pause.hpp"

#include "internal/snapshotfile/snapshot_file.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/runtime/dirs.hpp"

namespace tavrel::runtime {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

// Only the addresses of these two matter: they are the context keys of the draft token and of a
// pull's stop signal.
const char draft_context_key = 0;
const char pull_pause_key = 0;

base::Error InvalidPauses() { return base::Error::New("invalid persisted working-copy pauses"); }

base::Result<std::set<std::string>> DecodeRepoPauses(std::string_view bytes) {
  // LoadRepoPauses reads at most one byte past the limit, so an oversized file is refused here and
  // not parsed as a cut-off document.
  if (bytes.size() > kRepoPauseFileLimit) return base::Fail(InvalidPauses());
  auto doc = json::Decode(bytes, {.max_bytes = kRepoPauseFileLimit});
  if (!doc || !doc->is_object()) return base::Fail(InvalidPauses());
  // Type errors anywhere in the known members make the whole file invalid,
  // before any member is judged on its value.
  std::string schema;
  if (auto it = doc->find("schema"); it != doc->end() && !it->is_null()) {
    if (!it->is_string()) return base::Fail(InvalidPauses());
    schema = it->get<std::string>();
  }
  auto paused = doc->find("paused");
  if (paused != doc->end() && !paused->is_null()) {
    if (!paused->is_object()) return base::Fail(InvalidPauses());
    for (const auto& [key, value] : paused->items()) {
      if (!value.is_boolean()) return base::Fail(InvalidPauses());
    }
  }
  if (paused == doc->end() || paused->is_null() || schema != kRepoPauseSchema) return base::Fail(InvalidPauses());
  std::set<std::string> out;
  for (const auto& [key, value] : paused->items()) {
    // A false value passes the type check above but is refused here: {"a": false} is an error,
    // since a repository that is not paused is left out of the file.
    if (key.empty() || !value.get<bool>()) return base::Fail("invalid paused working-copy identity");
    out.insert(key);
  }
  return out;
}

}  // namespace

const base::Error& ErrSyncPaused() {
  static const base::Error err = base::Error::New("synchronization is paused");
  return err;
}

const base::Error& ErrDraftExpired() {
  static const base::Error err = base::Error::New("announcement editor lease is no longer active");
  return err;
}

base::Context WithDraft(const base::Context& ctx, std::string token) {
  return base::Context::WithValue(ctx, &draft_context_key, std::move(token));
}

std::string DraftToken(const base::Context& ctx) {
  const std::string* t = ctx.Value<std::string>(&draft_context_key);
  return t ? *t : std::string();
}

std::optional<base::Signal> PullPauseSignal(const base::Context& ctx) {
  const base::Signal* s = ctx.Value<base::Signal>(&pull_pause_key);
  if (!s) return std::nullopt;
  return *s;
}

std::string EncodeRepoPauses(const std::set<std::string>& paused) {
  json::Value members = json::Value::object();
  // std::set orders std::string by unsigned bytes: the order the file needs.
  for (const std::string& repo : paused) members[repo] = true;
  json::Value doc = json::Value::object();
  doc["schema"] = std::string(kRepoPauseSchema);
  doc["paused"] = std::move(members);
  return json::Encode(doc);
}

SyncPause::SyncPause(std::shared_ptr<base::Clock> clock) : clock_(clock ? std::move(clock) : base::Clock::Real()) {}

// Drops a lease whose time is up; the moment until_ itself already counts as expired. Runs under
// mu_ before a lease is judged. It leaves publishing_ alone, so a commit already admitted with the
// token still ends through LeaveLocked.
void SyncPause::ExpireLease() {
  if (LeaseHeld() && clock_->Now() >= until_) {
    token_.clear();
    lease_repo_.clear();
  }
}

// Wakes those who hold the current signal, then puts a fresh one in its place so that later
// callers of Changes wait for the next change. The caller holds mu_.
void SyncPause::FireChanged() {
  changed_.Fire();
  changed_ = base::Signal();
}

// Fires the stop signal of the pulls of *repo, or of every registered pull when repo is null. The
// stopped mark keeps a second pause from firing again, and lifting a pause does not clear it: a
// stopped pull has to leave and enter anew. The caller holds mu_.
void SyncPause::StopPulls(const std::string* repo) {
  for (const auto& p : pulls_) {
    if (p->stopped || (repo && p->repo != *repo)) continue;
    p->stop.Fire();
    p->stopped = true;
  }
}

base::Result<Leave> SyncPause::Enter(const base::Context& ctx, std::string_view repo_view, bool commit) {
  if (auto e = ctx.Err(); !e) return base::Fail(e.error());
  std::string repo(repo_view);
  std::string t = DraftToken(ctx);
  std::lock_guard lock(mu_);
  ExpireLease();
  // A caller with a draft token gets in only as the lease's own commit: same token, same
  // repository, no other commit running. With a lease on "a", the same token used for a poll or
  // for "b" yields ErrDraftExpired. This is tested before the pauses, so a stale token is reported
  // as expired even while paused.
  if (!t.empty() && !(commit && t == token_ && repo == lease_repo_ && commits_ == 0)) {
    return base::Fail(ErrDraftExpired());
  }
  if (manual_ || repo_paused_.contains(repo)) return base::Fail(ErrSyncPaused());
  if (commit) {
    // publishing_ is checked apart from the lease because the lease can expire or be ended while
    // its commit still runs; other commits must stay out until that commit leaves.
    if (publishing_ || (LeaseHeld() && t.empty())) return base::Fail(ErrSyncPaused());
    ++commits_;
  } else {
    // A lease never holds back polls.
    ++polls_;
  }
  bool with_token = !t.empty();
  if (with_token) publishing_ = true;
  ++repo_active_[repo];
  // The handle captures this, so the SyncPause must outlive it. Its once-only rule keeps the
  // counters right when copies are called more than once.
  return Leave([this, repo, commit, with_token] {
    std::lock_guard l(mu_);
    LeaveLocked(repo, commit, with_token);
  });
}

void SyncPause::LeaveLocked(const std::string& repo, bool commit, bool with_token) {
  if (commit) {
    --commits_;
  } else {
    --polls_;
  }
  if (with_token) publishing_ = false;
  auto it = repo_active_.find(repo);
  // An entry is erased when its count reaches zero, since RepoStatus and LoadRepoPauses take mere
  // presence to mean active work. Two entries for one repository go 2, 1, then gone.
  if (it != repo_active_.end() && --it->second <= 0) repo_active_.erase(it);
}

base::Result<PullAdmission> SyncPause::EnterPull(const base::Context& ctx, std::string_view repo) {
  // A pull is admitted as a poll, so a lease does not hold it back, but a ctx with a draft token
  // is refused. Enter takes mu_ itself and must come before the lock below.
  Leave admitted = TAVREL_TRY(Enter(ctx, repo, false));
  auto pull = std::make_shared<PullPause>();
  pull->repo = std::string(repo);
  {
    std::lock_guard lock(mu_);
    // From here StopPulls can reach this pull. A pause set just before found it missing from
    // pulls_, which is why the state is checked again under the same lock.
    pulls_.insert(pull);
    // A pause that arrived between admission and registration.
    if (manual_ || repo_paused_.contains(pull->repo)) {
      pull->stop.Fire();
      pull->stopped = true;
    }
  }
  // A pause reaches the worker through this signal, read with PullPauseSignal; the pause does not
  // cancel the child context.
  base::Context child = base::Context::WithValue(ctx, &pull_pause_key, pull->stop);
  Leave leave([this, pull, admitted] {
    {
      std::lock_guard lock(mu_);
      pulls_.erase(pull);
    }
    // admitted() locks mu_ on its own, so the block above has to release it first.
    admitted();
  });
  return PullAdmission{std::move(child), std::move(leave)};
}

// Both pausing and resuming fire Changes, but only pausing stops pulls. Setting the current value
// again does nothing.
void SyncPause::SetManual(bool paused) {
  std::lock_guard lock(mu_);
  if (manual_ == paused) return;
  manual_ = paused;
  FireChanged();
  if (paused) StopPulls(nullptr);
}

base::Status SyncPause::Persist(const std::set<std::string>& next) {
  std::string bytes = EncodeRepoPauses(next);
  // Checked before the disk is touched, so a file too large for DecodeRepoPauses to accept is
  // never written.
  if (bytes.size() > kRepoPauseFileLimit) return base::Fail("working-copy pause store exceeds limit");
  fs::path dir = repo_pause_path_.parent_path();
  TAVREL_TRY(base::MakeDirs(dir, 0700));
  base::AtomicWriteOptions opts = base::StateFileStyle(".repo-pauses-", "");
  // Readers of the pause file in this process wait at its gate.
  opts.replace = [](const fs::path& temp, const fs::path& target) { return snapshotfile::Replace(temp, target); };
  if (auto w = base::WriteFileAtomic(repo_pause_path_, bytes, opts); !w) {
    return base::Fail(base::Errorf("persist working-copy pause: %w", w.error()));
  }
  return base::Ok();
}

base::Status SyncPause::SetRepo(std::string_view repo_view, bool paused) {
  if (repo_view.empty()) return base::Fail("working-copy identity is required");
  std::string repo(repo_view);
  // Held across the file write, so pause changes are serialised with each
  // other and with admissions.
  std::lock_guard lock(mu_);
  if (repo_paused_.contains(repo) == paused) return base::Ok();
  // The change is made on a copy and written first. If Persist fails, repo_paused_ is unchanged,
  // no signal fires and no pull is stopped. Without a path the pauses live in memory only.
  std::set<std::string> next = repo_paused_;
  if (paused) {
    next.insert(repo);
  } else {
    next.erase(repo);
  }
  if (!repo_pause_path_.empty()) TAVREL_TRY(Persist(next));
  repo_paused_ = std::move(next);
  FireChanged();
  if (paused) StopPulls(&repo);
  return base::Ok();
}

// On begin and renew, true means no commit is in flight, while false means the lease is held but
// earlier commits are still draining, so the holder renews until it sees true. An unknown action
// fails like an expired lease.
base::Result<bool> SyncPause::Draft(std::string_view token, std::string_view repo, std::string_view action) {
  std::lock_guard lock(mu_);
  ExpireLease();
  if (token.empty() || repo.empty()) return base::Fail(ErrDraftExpired());
  bool mine = LeaseHeld() && token_ == token && lease_repo_ == repo;
  if (action == "begin") {
    // The holder may begin again, which extends its lease; anyone else is refused until the lease
    // ends and its commit has left.
    if (publishing_ || (LeaseHeld() && !mine)) return base::Fail(ErrSyncPaused());
    token_ = std::string(token);
    lease_repo_ = std::string(repo);
    until_ = clock_->Now() + kDraftLease;
    return commits_ == 0;
  }
  if (action == "renew") {
    // An expired lease was already cleared above, so renew cannot revive it; the editor has to
    // begin again.
    if (!mine) return base::Fail(ErrDraftExpired());
    until_ = clock_->Now() + kDraftLease;
    return commits_ == 0;
  }
  if (action == "end") {
    // Ending a lease that is not the caller's leaves it in place and still reports true, so end
    // can be repeated.
    if (mine) {
      token_.clear();
      lease_repo_.clear();
    }
    return true;
  }
  return base::Fail(ErrDraftExpired());
}

bool SyncPause::Paused(std::string_view repo) {
  std::lock_guard lock(mu_);
  return manual_ || repo_paused_.contains(std::string(repo));
}

RepoPauseStatus SyncPause::RepoStatus(std::string_view repo_view) {
  std::string repo(repo_view);
  std::lock_guard lock(mu_);
  RepoPauseStatus st;
  st.paused = repo_paused_.contains(repo);
  // Draining needs both a pause and work still inside: a paused repository with one running poll
  // drains until that poll leaves.
  st.draining = st.paused && repo_active_.contains(repo);
  return st;
}

SyncPauseStatus SyncPause::Status() {
  std::lock_guard lock(mu_);
  ExpireLease();
  SyncPauseStatus st;
  st.manual = manual_;
  st.draft = LeaseHeld() || publishing_;
  // A manual pause drains commits and polls, a lease only commits, because polls go on under it.
  // With one poll running and no commits, the first is draining and the second is not.
  st.draining = manual_ ? (commits_ > 0 || polls_ > 0) : (LeaseHeld() && commits_ > 0);
  return st;
}

// Take the signal before reading the state; a change between the two then still fires the signal
// in hand.
base::Signal SyncPause::Changes() {
  std::lock_guard lock(mu_);
  return changed_;
}

base::Status SyncPause::LoadRepoPauses(const fs::path& path) {
  std::lock_guard lock(mu_);
  if (!repo_active_.empty()) return base::Fail("cannot load pauses while workers are active");
  if (path.empty()) {
    repo_pause_path_.clear();
    repo_paused_.clear();
    return base::Ok();
  }
  if (!path.is_absolute()) return base::Fail("pause store requires an absolute path");
  std::set<std::string> loaded;
  // One byte beyond the limit is enough to tell an oversized file.
  auto bytes = base::ReadFilePrefix(path, kRepoPauseFileLimit + 1);
  if (!bytes) {
    // A file that does not exist counts as no pauses. Any other read error, like an invalid file,
    // returns before the path and the set are replaced.
    if (!base::IsNotExist(bytes.error())) return base::Fail(bytes.error());
  } else {
    loaded = TAVREL_TRY(DecodeRepoPauses(*bytes));
  }
  repo_pause_path_ = path;
  repo_paused_ = std::move(loaded);
  return base::Ok();
}

// A null sp means there is nothing to pause: any live context is admitted with a handle that does
// nothing, and a draft token is not looked at.
base::Result<Leave> Enter(SyncPause* sp, const base::Context& ctx, std::string_view repo, bool commit) {
  if (sp) return sp->Enter(ctx, repo, commit);
  if (auto e = ctx.Err(); !e) return base::Fail(e.error());
  return Leave();
}

base::Result<PullAdmission> EnterPull(SyncPause* sp, const base::Context& ctx, std::string_view repo) {
  if (sp) return sp->EnterPull(ctx, repo);
  if (auto e = ctx.Err(); !e) return base::Fail(e.error());
  return PullAdmission{ctx, Leave()};
}

bool Paused(SyncPause* sp, std::string_view repo) { return sp && sp->Paused(repo); }

RepoPauseStatus RepoStatus(SyncPause* sp, std::string_view repo) {
  return sp ? sp->RepoStatus(repo) : RepoPauseStatus{};
}

SyncPauseStatus StatusOf(SyncPause* sp) { return sp ? sp->Status() : SyncPauseStatus{}; }

base::Signal Changes(SyncPause* sp) { return sp ? sp->Changes() : base::Signal::Never(); }

}  // namespace tavrel::runtime
