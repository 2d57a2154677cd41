// intents.cpp: the durable lock intents of the manager.
//
// A passport taken, taken over or renewed through a backend with intent
// operations goes through stages ("prepare", "locking", "checking",
// "settling", "canceling"), and the store is written before every step that
// has an effect at the server or in the working copy. Whatever a crash
// interrupts, the stage on disk tells the next resumption how far the
// attempt got: it confirms the lock, or settles and cancels what the server
// armed or prepared, and retires the entry. Every step returns the passport
// as it stands in the table; only retirePending removes an entry.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/controlclient/passport.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/passport/control_backend.hpp"
#include "pkg/passport/manager.hpp"
#include "pkg/runtime/kill_point.hpp"

namespace tavrel::passport {

namespace {

using base::Error;
using base::Status;

// Larger than any store a working copy keeps: the check only has to read it.
constexpr size_t kStoreReadLimit = 64u << 20;

Error Uncertain() { return errcat::New("passport.replacement_uncertain").Err(); }
Error Aborted() { return errcat::New("passport.preparation_aborted").Err(); }
Error Stale() { return errcat::New("passport.replacement_stale").Err(); }
Error BackendUnavailable() { return Error::New("passport pending backend unavailable"); }

// The system time of the context's tree: the real clock in the daemon, a
// test's fake clock under tests. It measures the receipt's age, which must
// not follow the manager's own (settable) clock.
base::WallTime systemNow(const base::Context& ctx) {
  const std::shared_ptr<base::Clock>& clock = ctx.GetClock();
  return clock ? clock->WallNow() : base::Clock::Real()->WallNow();
}

// Gives a newly confirmed file its owner write bit, so that the realm that
// now holds it can edit it. The file is opened without following a final
// symbolic link and changed through that descriptor, so a link (or a file
// swapped for one in between) never passes the change on to its target;
// anything but a regular file is left alone.
Status makeOwnerWritable(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::Fail(base::ErrnoError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::ErrnoError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Ok();
  if ((st.st_mode & S_IWUSR) != 0) return base::Ok();
  // An O_PATH descriptor cannot be changed with fchmod; its /proc name
  // reaches exactly the opened inode.
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  if (::chmod(self.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0) {
    return base::Fail(base::ErrnoError("chmod", path, errno));
  }
  return base::Ok();
}

// Runs the end function of the mutation hook when a resumption returns, on
// every return path.
class MutationBracket {
 public:
  explicit MutationBracket(const std::function<std::function<void()>()>& begin) {
    if (begin) end_ = begin();
  }
  MutationBracket(const MutationBracket&) = delete;
  MutationBracket& operator=(const MutationBracket&) = delete;
  ~MutationBracket() {
    if (end_) end_();
  }

 private:
  std::function<void()> end_;
};

bool Armed(const Passport& p) { return p.Pending && p.Pending->Acquisition.has_value(); }

// The liveness of an intent: a cancelled context is its own failure; an
// intent whose soft or hard expiry has come is dead, and no step may take a
// lock for it any more.
Status liveness(const base::Context& ctx, const LockIntent& in, base::WallTime now) {
  if (auto st = ctx.Err(); !st) return st;
  const Metadata& m = in.Metadata;
  if (m.ExpiresAt && m.HardExpiresAt && now < *m.ExpiresAt && now < *m.HardExpiresAt) return base::Ok();
  return base::Fail(Uncertain());
}

// A renewal that ends without its new lock gives the passport up, so the
// passport's own lock must not outlive its record: it is released by its
// token while it is still on the path as this passport's. The inspection
// lets a fencing server expire it first; a lock the path no longer holds,
// or holds for someone else, is left alone.
Status releaseRenewedLock(const base::Context& ctx, Backend& backend, const Passport& p) {
  const LockIntent& in = *p.Pending;
  const std::string& token = in.Metadata.PreviousToken;
  if (in.Mode != kModeRenew || token.empty()) return base::Ok();
  auto lock = backend.Inspect(ctx, p.Path);
  if (!lock) return base::Fail(lock.error());
  if (!*lock || (*lock)->Token != token) return base::Ok();
  const std::optional<Metadata> meta = ParseComment((*lock)->Comment);
  if (!meta || meta->PassportID != p.PassportID || meta->InstanceUID != p.InstanceUID) return base::Ok();
  if (auto* receipts = dynamic_cast<ReleaseReceiptBackend*>(&backend)) {
    return receipts->ReleaseToken(ctx, p.Path, token).Err;
  }
  return backend.Unlock(ctx, p.Path).Err;
}

}  // namespace

PendingOutcome Manager::beginPending(const base::Context& ctx, const std::string& path, const Metadata& metadata,
                                     std::string_view mode, std::optional<base::WallTime> close_after) {
  Passport p;
  p.Path = path;
  auto* ib = dynamic_cast<IntentBackend*>(backend.get());
  if (ib == nullptr) return {std::move(p), "", base::Fail(BackendUnavailable())};
  IntentBackend::NewIntent made = ib->NewLockIntent(path, metadata, mode, now());
  if (!made.Err) return {std::move(p), "", made.Err};

  // The pending passport carries the intent's metadata, which the backend
  // may have completed (the acquisition identifier).
  const Metadata& m = made.Intent.Metadata;
  p.PassportID = m.PassportID;
  p.InstanceUID = m.InstanceUID;
  p.RealmID = m.RealmID;
  p.IssuedAt = m.IssuedAt.value_or(base::WallTime{});
  p.ExpiresAt = m.ExpiresAt.value_or(base::WallTime{});
  p.HardExpiresAt = m.HardExpiresAt.value_or(base::WallTime{});
  p.CloseAfter = close_after;
  p.State = std::string(kStatePending);
  p.Pending = std::move(made.Intent);
  passports[p.Path] = p;
  publishPendingLocked();
  // Nothing is written yet: the first write comes before the first ticket.
  return resumePending(ctx, std::move(p));
}

PendingOutcome Manager::resumePending(const base::Context& ctx, Passport p) {
  MutationBracket bracket(cfg.BeginMutation);
  auto* ib = dynamic_cast<IntentBackend*>(backend.get());
  if (ib == nullptr || !p.Pending) return {std::move(p), "", base::Fail(BackendUnavailable())};

  LockIntent in = *p.Pending;
  if (auto st = ib->ValidateLockIntent(p.Path, in); !st) return {std::move(p), "", st};
  if (auto st = ctx.Err(); !st) return {std::move(p), "", st};

  if (in.Stage == kStageSettling) return settlePending(ctx, std::move(p));
  if (in.Stage == kStageCanceling) return cancelPending(ctx, std::move(p));
  const Metadata& m = in.Metadata;
  if (in.Stage == kStagePrepare) {
    const base::WallTime t = now();
    if (!m.ExpiresAt || !m.HardExpiresAt || t >= *m.ExpiresAt || t >= *m.HardExpiresAt) {
      return cancelPending(ctx, std::move(p));
    }
  }
  // An armed attempt that may have taken its lock is finished below even when
  // dead: its settlement closes it at the server.
  const bool armed = in.Acquisition.has_value();
  if (!(in.Stage == kStageChecking || (in.Stage == kStageLocking && armed))) {
    if (auto st = liveness(ctx, in, now()); !st) return {std::move(p), "", st};
  }

  // Keeps the passport, its table entry and the status report on stage.
  auto advance = [&](std::string_view stage) {
    in.Stage = std::string(stage);
    p.Pending = in;
    passports[p.Path] = p;
    publishPendingLocked();
  };

  std::string output;
  std::optional<Lock> receipt;
  std::optional<base::WallTime> started;
  if (in.Stage == kStagePrepare) {
    if (auto st = saveLocked(); !st) return {std::move(p), "", st};
    runtime::KillPoint(runtime::kKillIntentPrepare);
    if (auto st = ib->PrepareLockIntent(ctx, p.Path, in); !st) {
      const Error& err = st.error();
      if (in.Ticket && controlclient::IsAbortedPreparation(err, *in.Ticket)) {
        if (auto released = releaseRenewedLock(ctx, *backend, p); !released) return {std::move(p), "", released};
        Error cause = retirePending(p, err);
        return {std::move(p), "", base::Fail(std::move(cause))};
      }
      if (in.Ticket && controlclient::IsRefusedPreparation(err, *in.Ticket)) {
        return cancelPendingWithCause(ctx, std::move(p), err);
      }
      return {std::move(p), "", st};
    }
    if (auto st = ctx.Err(); !st) return {std::move(p), "", st};
    if (auto st = liveness(ctx, in, now()); !st) return cancelPending(ctx, std::move(p));

    advance(kStageLocking);
    if (auto st = saveLocked(); !st) return {std::move(p), "", st};
    runtime::KillPoint(runtime::kKillIntentLocking);
    if (auto st = liveness(ctx, in, now()); !st) return {std::move(p), "", st};

    started = systemNow(ctx);
    Status locked;
    if (auto* rb = dynamic_cast<AcquisitionReceiptBackend*>(backend.get())) {
      LockOutcome o = rb->AcquireLockIntentReceipt(ctx, p.Path, in);
      output = std::move(o.Output);
      receipt = std::move(o.Lock);
      locked = std::move(o.Err);
    } else {
      OutputOutcome o = ib->AcquireLockIntent(ctx, p.Path, in);
      output = std::move(o.Output);
      locked = std::move(o.Err);
    }
    if (!locked) return {std::move(p), std::move(output), locked};
    advance(kStageChecking);
  }

  // Settles an armed attempt that cannot be confirmed; the lock command's
  // output stays with the outcome.
  auto settle = [&]() {
    PendingOutcome o = settlePending(ctx, std::move(p));
    if (o.Output.empty()) o.Output = std::move(output);
    return o;
  };

  std::optional<Lock> lock;
  Status found;
  if (in.Stage == kStageChecking) {
    if (auto st = saveLocked(); !st) return {std::move(p), std::move(output), st};
    runtime::KillPoint(runtime::kKillIntentChecking);
    if (receipt && acquisitionReceiptFresh(started, systemNow(ctx)) && !ctx.IsDone()) {
      lock = std::move(receipt);
    } else {
      auto r = ib->ReconcileCompletedLockIntent(ctx, p.Path, in);
      if (r && r->NotCompleted) {
        Error cause = retirePending(p, Stale());
        return {std::move(p), std::move(output), base::Fail(std::move(cause))};
      }
      if (r) {
        lock = std::move(r->Lock);
      } else {
        found = base::Fail(r.error());
      }
    }
  } else {
    // "locking": interrupted before the lock command was known to finish.
    auto c = ib->ConfirmLockIntent(ctx, p.Path, in);
    if (c) {
      lock = std::move(*c);
    } else {
      found = base::Fail(c.error());
    }
  }
  if (!found) {
    if (armed) return settle();
    return {std::move(p), std::move(output), found};
  }
  if (!lock || lock->Token.empty()) {
    if (armed) return settle();
    return {std::move(p), std::move(output), base::Fail(Uncertain())};
  }

  if (auto st = liveness(ctx, in, now()); !st) {
    if (armed) return settle();
    return {std::move(p), std::move(output), st};
  }
  Passport confirmed = p;
  confirmed.Pending.reset();
  confirmed.State = std::string(kStateActive);
  confirmed.FencingToken = lock->Token;
  confirmed.LastHeartbeatAt = now();
  passports[p.Path] = confirmed;
  if (auto st = saveLocked(); !st) {
    passports[p.Path] = p;
    return {std::move(p), std::move(output), st};
  }
  publishPendingLocked();
  if (cfg.Ownership) {
    if (auto st = makeOwnerWritable(confirmed.Path); !st) return {std::move(confirmed), std::move(output), st};
  }
  return {std::move(confirmed), std::move(output), base::Ok()};
}

PendingOutcome Manager::settlePending(const base::Context& ctx, Passport p) {
  auto* settler = dynamic_cast<LockIntentSettler*>(backend.get());
  if (settler == nullptr || !Armed(p)) return {std::move(p), "", base::Fail(Uncertain())};
  LockIntent in = *p.Pending;
  if (in.Stage != kStageLocking && in.Stage != kStageChecking && in.Stage != kStageSettling) {
    return {std::move(p), "", base::Fail("invalid acquisition settlement stage")};
  }
  in.Stage = std::string(kStageSettling);
  p.Pending = in;
  passports[p.Path] = p;
  publishPendingLocked();
  if (auto st = saveLocked(); !st) return {std::move(p), "", st};
  runtime::KillPoint(runtime::kKillIntentSettling);
  if (auto st = settler->SettleLockIntent(ctx, p.Path, in); !st) return {std::move(p), "", st};
  // A settled attempt always ends without a passport.
  Error cause = retirePending(p, Aborted());
  return {std::move(p), "", base::Fail(std::move(cause))};
}

PendingOutcome Manager::cancelPendingWithCause(const base::Context& ctx, Passport p, Error cause) {
  if (!p.Pending || (p.Pending->Stage != kStagePrepare && p.Pending->Stage != kStageCanceling)) {
    return {std::move(p), "", base::Fail(Uncertain())};
  }
  LockIntent in = *p.Pending;
  in.Stage = std::string(kStageCanceling);
  p.Pending = in;
  passports[p.Path] = p;
  publishPendingLocked();
  if (auto st = saveLocked(); !st) return {std::move(p), "", st};
  runtime::KillPoint(runtime::kKillIntentCanceling);
  if (in.Acquisition) {
    auto* settler = dynamic_cast<LockIntentSettler*>(backend.get());
    if (settler == nullptr) return {std::move(p), "", base::Fail("acquisition recovery unavailable")};
    if (auto st = settler->SettleLockIntent(ctx, p.Path, in); !st) return {std::move(p), "", st};
  }
  auto* ib = dynamic_cast<IntentBackend*>(backend.get());
  if (ib == nullptr) return {std::move(p), "", base::Fail(BackendUnavailable())};
  if (auto st = ib->CancelLockIntent(ctx, p.Path, in); !st) return {std::move(p), "", st};
  // A failed release leaves the stage "canceling": the next resumption
  // settles, cancels and releases again, each by the same identifiers.
  if (auto st = releaseRenewedLock(ctx, *backend, p); !st) return {std::move(p), "", st};
  Error retired = retirePending(p, std::move(cause));
  return {std::move(p), "", base::Fail(std::move(retired))};
}

PendingOutcome Manager::cancelPending(const base::Context& ctx, Passport p) {
  return cancelPendingWithCause(ctx, std::move(p), Aborted());
}

Error Manager::retirePending(const Passport& p, Error cause) {
  std::optional<Passport> held;
  if (auto it = passports.find(p.Path); it != passports.end()) {
    held = std::move(it->second);
    passports.erase(it);
  }
  if (auto st = saveLocked(); !st) {
    passports[p.Path] = held ? std::move(*held) : p;
    return base::Join({std::move(cause), st.error()});
  }
  publishPendingLocked();
  return cause;
}

void Manager::publishPendingLocked() {
  if (!cfg.OnPending) return;
  std::vector<PendingStatus> report;
  for (const auto& [path, p] : passports) {
    if (p.State == kStateReleasing) {
      report.push_back({p.PassportID, p.Path, base::FormatRFC3339Nano(p.IssuedAt), std::string(kStateReleasing)});
    } else if (p.State == kStatePending && p.Pending) {
      const LockIntent& in = *p.Pending;
      PendingStatus s{p.PassportID, in.Path, base::FormatRFC3339Nano(p.IssuedAt), in.Stage};
      if (in.Ticket) {
        s.ID = in.Ticket->OperationID;
        // Stored tickets carry their creation time in UTC already; it is
        // rewritten only to drop a fraction's trailing zeros.
        auto created = base::ParseRFC3339(in.Ticket->CreatedAt);
        s.Since = created ? base::FormatRFC3339Nano(created->time) : in.Ticket->CreatedAt;
      }
      report.push_back(std::move(s));
    }
  }
  std::stable_sort(report.begin(), report.end(),
                   [](const PendingStatus& a, const PendingStatus& b) { return a.Path < b.Path; });
  cfg.OnPending(report);
}

Status CheckSettledStore(const std::string& store_path) {
  auto bytes = base::ReadFileLimited(store_path, kStoreReadLimit);
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return base::Ok();
    return base::Fail(bytes.error());
  }
  auto records = TAVREL_TRY(DecodeStore(*bytes));
  for (const Passport& p : records) {
    if (p.State == kStatePending || p.State == kStateReleasing || p.Pending) return base::Fail(Uncertain());
  }
  return base::Ok();
}

}  // namespace tavrel::passport
