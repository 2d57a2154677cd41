// lock_claims.cpp: taking the lock for an accepted lock-release request, exactly once.
#include <sys/stat.h>

#include <cerrno>
#include <map>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/client/locks.hpp"
#include "pkg/commit/service.hpp"
#include "pkg/commit/working_copy_guards.hpp"
#include "pkg/errcat/errcat.hpp"

namespace tavrel::commit {

namespace fs = std::filesystem;
using base::json::Value;

namespace {

// Stored in each receipt and compared on reading, so a receipt with another schema string is
// refused as an identity mismatch.
constexpr const char* kClaimSchema = "tavrel.lock-release-claim/v1";
// Wait before a settled request that is still listed is looked at again; a final receipt then
// answers at once.
constexpr auto kDoneDelay = std::chrono::seconds(60);
// Shorter wait after a not-done result, such as a holder's lock still in place or a local edit in
// the way.
constexpr auto kRetryDelay = std::chrono::seconds(10);

// The receipt kept for one request. Every field but state identifies the claim. The state goes
// from no file to "attempting" and on to "acquired" or "uncertain", or from no file straight to
// "superseded".
struct Claim {
  std::string schema, repo_url, server_id, request_id, path, observed_token, state;
  Value JSON() const {
    Value v = Value::object();
    v["schema"] = schema;
    v["repo_url"] = repo_url;
    v["server_id"] = server_id;
    v["request_id"] = request_id;
    v["path"] = path;
    v["observed_token"] = observed_token;
    v["state"] = state;
    return v;
  }
};

// Takes a relative path only in its normal spelling: "a/../f.txt" normalizes to "f.txt", differs
// from p and is refused.
bool AcceptablePath(const std::string& root, const std::string& p) {
  if (!fs::path(root).is_absolute() || p.empty() || p.front() == '/') return false;
  // The explicit length 4 keeps the NUL in the set; without it the string would end after the
  // backslash.
  if (p.find_first_of(std::string("\\\0\r\n", 4)) != std::string::npos) return false;
  // These forms are already normal, so the comparison below would let them through.
  if (p == "." || p == ".." || p.rfind("../", 0) == 0) return false;
  return fs::path(p).lexically_normal().generic_string() == p && p.find("//") == std::string::npos &&
         p.rfind("./", 0) != 0;
}

// Compares whole segments at any depth: "a/.tavrel/x" yields "a", then ".tavrel" and matches,
// while "a/.tavrelx" does not.
bool Administrative(const std::string& p) {
  size_t start = 0;
  for (;;) {
    size_t end = p.find('/', start);
    std::string seg = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (seg == ".tavrel" || seg == ".svn") return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

// A remote lock alone may be someone else's. Only the same non-empty token on both sides shows
// that this working copy holds the lock the repository knows.
bool SameToken(const client::LockObservation& o) {
  return o.Local && o.Remote && !o.Local->Token.empty() && o.Local->Token == o.Remote->Token;
}

// Reported when observation cannot show that an attempt succeeded. The receipt is already
// "uncertain" by then, so no later call acquires again.
base::Error Unconfirmed() {
  return errcat::New("lock.operation_failed",
                     {{"detail",
                       "automatic reservation claim has an unconfirmed result; inspect the current reservation before "
                       "borrowing manually"}})
      .Err();
}

// The state a claim's receipt records ("" when there is none yet); a
// receipt of another claim or one unreadable is refused.
base::Result<std::string> ReadClaimState(const fs::path& record, const Claim& expected) {
  auto bytes = base::ReadFileLimited(record, 1 << 20);
  if (!bytes) {
    // A missing file is the normal first visit, not a failure; any other read error stops the
    // claim.
    if (base::IsNotExist(bytes.error())) return std::string();
    return base::Fail(bytes.error());
  }
  auto v = base::json::Decode(*bytes);
  if (!v || !v->is_object()) return base::Fail("invalid lock claim receipt");
  // A key absent from the file keeps the expected value. The caller leaves expected.state empty,
  // so a receipt without a state ends at the refusal below.
  Claim got = expected;
  try {
    auto take = [&](const char* key, std::string& field) {
      if (v->contains(key)) field = (*v)[key].get<std::string>();
    };
    take("schema", got.schema);
    take("repo_url", got.repo_url);
    take("server_id", got.server_id);
    take("request_id", got.request_id);
    take("path", got.path);
    take("observed_token", got.observed_token);
    take("state", got.state);
  } catch (const std::exception&) {
    return base::Fail("invalid lock claim receipt");
  }
  if (got.schema != expected.schema || got.repo_url != expected.repo_url || got.server_id != expected.server_id ||
      got.request_id != expected.request_id || got.path != expected.path ||
      got.observed_token != expected.observed_token) {
    return base::Fail("lock claim receipt identity mismatch");
  }
  // The caller reads "" as "no receipt yet" and would start a new acquisition, so an existing file
  // must not produce it.
  if (got.state.empty()) return base::Fail("unknown lock claim state");
  return got.state;
}

// Every step of rel below wc is looked at without following links: the
// claim takes a regular file only.
base::Status RegularFileWithoutLinks(const std::string& wc, const std::string& rel) {
  std::string acc = wc;
  size_t start = 0;
  for (;;) {
    size_t end = rel.find('/', start);
    acc += "/" + rel.substr(start, end == std::string::npos ? std::string::npos : end - start);
    struct stat st;
    if (::lstat(acc.c_str(), &st) != 0) return base::Fail(base::ErrnoError("lstat", acc, errno));
    const bool last = end == std::string::npos;
    // An inner step only has to be no link here: if it is not a directory, the lstat of the next
    // step fails.
    if (S_ISLNK(st.st_mode) || (last && !S_ISREG(st.st_mode))) {
      return base::Fail("reservation claim requires a regular file without symlinks");
    }
    if (last) return base::Ok();
    start = end + 1;
  }
}

}  // namespace

// The bool tells whether the request is settled, the status whether there is something to report.
// True and ok: final, or not a request for this side. False and ok: the holder's lock still
// stands. False with an error: try again later. True with an error: the acquisition stayed
// unconfirmed, or a final receipt could not be written.
std::pair<bool, base::Status> Service::ClaimReleasedLock(const base::Context& ctx, const std::string& repo_id,
                                                         const std::string& wc, const LockAcquireFunc& acquire,
                                                         const LockReleaseRequest& req) {
  using R = std::pair<bool, base::Status>;
  auto fail = [](bool done, const base::Error& e) { return R{done, base::Fail(e)}; };
  if (req.Role != "requester" || req.State != "accepted" || req.RepoID != repo_id) return R{true, base::Ok()};
  auto id = base::Uuid::Parse(req.RequestID);
  // The id becomes part of the receipt's file name. Comparing it with its reprinted form admits
  // one spelling, so one request cannot have two receipts.
  if (!id || id->String() != req.RequestID || req.ObservedLockID.empty() || req.ServerID.empty()) {
    return fail(false, base::Error::New("invalid accepted lock request"));
  }
  if (!AcceptablePath(wc, req.Path)) return fail(false, base::Error::New("invalid accepted lock path"));
  if (Administrative(req.Path)) return fail(false, base::Error::New("accepted lock targets administrative data"));

  auto release = runtime::EnterContext(Admission, ctx);
  if (!release) return fail(false, release.error());
  // Gives the admission back on every return. Locals are destroyed in reverse order, so it goes
  // last, after the repository mutex, the host slot and op.
  struct ReleaseExit {
    runtime::Release r;
    ~ReleaseExit() { r(); }
  } release_exit{*release};
  auto op = guards().lockOperation();
  if (HasPendingLocalMutation(wc)) return fail(false, LocalMutationPendingError(wc));
  if (auto st = ctx.Err(); !st) return fail(false, st.error());

  const fs::path record = StateDir(wc) / ("lock-release-" + req.RequestID + ".json");
  Claim expected{kClaimSchema, RepoURL, req.ServerID, req.RequestID, req.Path, req.ObservedLockID, ""};
  auto stored = ReadClaimState(record, expected);
  if (!stored) return fail(false, stored.error());
  // Final states return before the gates, the observation and the acquisition.
  if (*stored == "acquired" || *stored == "superseded" || *stored == "uncertain") return R{true, base::Ok()};
  if (!stored->empty() && *stored != "attempting") return fail(false, base::Error::New("unknown lock claim state"));
  // An earlier call got as far as writing "attempting" without recording an outcome. The lock may
  // have been taken, so this call observes and does not acquire.
  const bool resumed = *stored == "attempting";

  // The host gate and the repository mutex are each optional; an unset one is skipped and its exit
  // guard does nothing.
  std::optional<runtime::Release> slot;
  if (HostGate) {
    auto r = HostGate->Acquire(ctx);
    if (!r) return fail(false, r.error());
    slot = *r;
  }
  struct SlotExit {
    std::optional<runtime::Release>& r;
    ~SlotExit() {
      if (r) (*r)();
    }
  } slot_exit{slot};
  std::optional<runtime::Release> mutex;
  if (RepoMtx) {
    auto r = RepoMtx->Lock(ctx, RepoURL);
    if (!r) return fail(false, r.error());
    mutex = *r;
  }
  struct MutexExit {
    std::optional<runtime::Release>& r;
    ~MutexExit() {
      if (r) (*r)();
    }
  } mutex_exit{mutex};

  if (HasUnresolvedCommit(wc)) {
    return fail(false, base::Error::New("publication recovery must finish before reservation claim"));
  }
  auto* observer = client::Offering(Cli.get(), client::Operation::kReadLockObservation);
  if (!observer || !acquire) return fail(false, base::Error::New("reservation claim requires fresh lock observation"));

  const std::string abs = (fs::path(wc) / req.Path).string();
  if (auto st = RegularFileWithoutLinks(wc, req.Path); !st) return fail(false, st.error());

  // Changes only the state, so the identity fields still match when ReadClaimState compares them
  // next time.
  auto write = [&](const std::string& state) {
    Claim c = expected;
    c.state = state;
    return atomicWriteJSONSliceInExistingDir(record, c.JSON());
  };
  // The outcome of an acquisition is decided by observation only.
  auto decide = [&](const client::LockObservation& o) -> R {
    if (SameToken(o)) {
      auto st = write("acquired");
      return R{true, st};
    }
    // If this write fails, "attempting" stays on disk and the next call observes again.
    if (auto st = write("uncertain"); !st) return R{false, st};
    return fail(true, Unconfirmed());
  };

  auto seen = observer->ReadLockObservation(ctx, wc, abs);
  if (!seen) return fail(false, seen.error());
  // Comes before the token and local-change checks: for a resumed claim the only question is
  // whether the earlier acquisition took effect.
  if (resumed) return decide(*seen);
  // The observed token still in place means the holder has not released yet, so no receipt is
  // written. A different token means someone else locked the file in between, which ends the
  // claim.
  if (seen->Remote) {
    if (seen->Remote->Token != req.ObservedLockID) return R{true, write("superseded")};
    return R{false, base::Ok()};
  }
  // Exactly one entry is required, so an empty answer defers the claim just as a modified file
  // does.
  auto clean = [&]() -> base::Status {
    auto st = svn::Status(Cli.get(), ctx, wc, {abs});
    if (!st) return base::Fail(st.error());
    if (st->size() != 1 || st->front().Item != "normal" ||
        !(st->front().Props == "normal" || st->front().Props == "none" || st->front().Props.empty())) {
      return base::Fail("local changes or conflict defer reservation claim");
    }
    return base::Ok();
  };
  // Checked on both sides of the update: first so that the update does not merge into local edits,
  // then to catch a conflict or an edit made meanwhile.
  if (auto st = clean(); !st) return R{false, st};
  // Subversion refuses to lock a file that is out of date.
  if (auto up = Cli->UpdateDepthEmpty(ctx, wc, {abs}); !up) return fail(false, up.error());
  if (auto st = clean(); !st) return R{false, st};
  auto again = observer->ReadLockObservation(ctx, wc, abs);
  if (!again) return fail(false, again.error());
  // The first look saw no remote lock, so whatever is there now was taken since.
  if (again->Remote) return R{true, write("superseded")};
  if (auto st = ctx.Err(); !st) return fail(false, st.error());
  // Must be on disk before acquire runs. After a crash in between, the next call finds
  // "attempting" and observes instead of locking a second time.
  if (auto st = write("attempting"); !st) return R{false, st};
  // An error does not prove that the lock was not taken, since only the reply may be lost. The
  // receipt stays "attempting" for the next call to decide.
  if (auto got = acquire(ctx, {abs}); !got) {
    return fail(false, base::Errorf("reservation acquisition outcome requires observation: %w", got.error()));
  }
  auto after = observer->ReadLockObservation(ctx, wc, abs);
  if (!after) return fail(false, after.error());
  return decide(*after);
}

// Runs until ctx ends, waking on a one-second grid counted from the start. Each look passes the
// due requests to ClaimReleasedLock and works out the next tick worth waking for.
void Service::RunLockReleaseClaims(const base::Context& ctx, const std::string& repo_id, const std::string& wc,
                                   const LockReleaseSource& source, const LockAcquireFunc& acquire,
                                   const LockReleaseChanges& changes) {
  // Kept per request id for the life of the task: the time before which the request is left alone,
  // and the last error text reported for it.
  struct Memory {
    base::Clock::TimePoint next{};
    bool has_next = false;
    std::string journaled;
  };
  std::map<std::string, Memory> memory;
  using Duration = base::Clock::Duration;
  const Duration second = std::chrono::duration_cast<Duration>(std::chrono::seconds(1));
  const auto start = clock()->Now();
  // The first tick of the one-second ticker at or after t (never the start itself).
  auto tick_from = [&](base::Clock::TimePoint t) {
    if (t <= start) return start + second;
    // Rounds up to a whole second: 1.4 s after the start gives n = 2, and exactly 1 s gives n = 1.
    const auto n = (t - start + second - Duration(1)) / second;
    return start + n * second;
  };
  // The next tick that can find something to do; none until the source
  // changes. Looking on every tick woke each repository's task once a second
  // all day for a list that is nearly always empty.
  std::optional<base::Clock::TimePoint> due = start + second;
  // With no change source this signal never fires, so the branch that calls changes() is not
  // reached.
  base::Signal changed = changes ? changes() : base::Signal::Never();
  for (;;) {
    base::Signal tick;
    base::Timer timer;
    if (due) timer = clock()->AfterFunc(*due, [tick] { tick.Fire(); });
    auto woke = base::Wait(ctx, {&tick, &changed});
    timer.Stop();
    if (!woke) return;
    const auto at = clock()->Now();
    if (changed.Fired()) {
      // The new signal is taken before source() is read, so a change arriving in between still
      // wakes the next round.
      changed = changes();
      // A change is seen on the tick after it, as a plain ticker would.
      const auto after = tick_from(at + Duration(1));
      due = due ? std::min(*due, after) : after;
      // If an older due tick has arrived as well, the look happens now.
      if (at < *due) continue;
    } else if (!due || at < *due) {
      continue;
    }
    std::optional<base::Clock::TimePoint> earliest;
    const auto note_next = [&](base::Clock::TimePoint next) {
      const auto t = tick_from(next);
      earliest = earliest ? std::min(*earliest, t) : t;
    };
    for (const LockReleaseRequest& req : source ? source() : std::vector<LockReleaseRequest>{}) {
      if (req.Role != "requester" || req.State != "accepted" || req.RepoID != repo_id) continue;
      Memory& m = memory[req.RequestID];
      if (m.has_next && at < m.next) {
        // A request that is still waiting must count towards the next wake-up, or the task could
        // sleep past it.
        note_next(m.next);
        continue;
      }
      auto [done, st] = ClaimReleasedLock(ctx, repo_id, wc, acquire, req);
      m.next = at + (done ? std::chrono::duration_cast<Duration>(kDoneDelay)
                          : std::chrono::duration_cast<Duration>(kRetryDelay));
      m.has_next = true;
      note_next(m.next);
      // The same failure repeated every ten seconds is reported once; a different message is
      // reported again.
      if (!st && st.error().Message() != m.journaled) {
        m.journaled = st.error().Message();
        if (ErrSink) ErrSink->Emit(errmap::Classify(st.error()));
        Logger.Warnf("accepted reservation claim: %v", st.error());
      }
    }
    // Without a change signal every tick has to look.
    due = changes ? earliest : std::optional(tick_from(at + Duration(1)));
  }
}

}  // namespace tavrel::commit
