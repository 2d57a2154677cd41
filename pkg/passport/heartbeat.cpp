// heartbeat.cpp: the passes that renew, close and expire passports, finish
// interrupted releases and intents, and notice lost locks.
#include <algorithm>

#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/ticker.hpp"
#include "pkg/passport/manager.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::passport {

namespace {

// An ownership observation older than this is not trusted.
constexpr std::chrono::seconds kObservationFreshness{60};

// Both deadlines are inclusive: with CloseAfter at 12:00:00 this is already true at 12:00:00
// exactly. HardExpiresAt applies even when CloseAfter is unset.
bool closingAt(const Passport& p, base::WallTime t) {
  return (p.CloseAfter && !(t < *p.CloseAfter)) || !(t < p.HardExpiresAt);
}

}  // namespace

// With a TTL of 90s and an interval of 60s the period is 30s; with a TTL of 300s it stays 60s. A
// TTL too small to give a positive third falls back to the interval.
std::chrono::nanoseconds Manager::heartbeatPeriod() const {
  const std::chrono::nanoseconds third = cfg.TTL / 3;
  if (third > std::chrono::nanoseconds::zero() && third < cfg.HeartbeatInterval) return third;
  return cfg.HeartbeatInterval;
}

// A passport valid for 90s with a 30s period is due from 30s after renewal, so one failed or late
// pass still leaves time for another before expiry.
bool Manager::renewalDue(const Passport& p, base::WallTime t) const {
  return !(t < p.ExpiresAt - 2 * heartbeatPeriod());
}

void Manager::Run(const base::Context& ctx) {
  base::Ticker ticker(ctx.GetClock(), heartbeatPeriod());
  for (;;) {
    if (!base::Wait(ctx, {&ticker.Fired()})) return;
    // Taken before the pass, so that one tick that falls due during a long
    // pass is waiting when it ends; later ones are dropped.
    ticker.Take();
    auto leave = runtime::EnterOperation(ctx);
    // A refused entry skips this pass only; the loop goes back to waiting and ends when Wait
    // reports failure.
    if (!leave) continue;
    base::Status st = Heartbeat(ctx);
    // Heartbeat has returned by now, so the callback runs without its two mutexes, and an error
    // does not stop the loop.
    if (!st && cfg.OnError) cfg.OnError(st.error());
    (*leave)();
  }
}

base::Status Manager::Heartbeat(const base::Context& ctx) {
  // opMu is taken before mu; keep that order wherever both are needed.
  std::lock_guard op(opMu);
  std::lock_guard lock(mu);
  base::WallTime t = now();
  const Inspector inspect = heartbeatInspector(ctx);
  auto* receipts = dynamic_cast<ReleaseReceiptBackend*>(backend.get());
  std::optional<base::Error> first;
  // Paths are copied first because handling a passport can erase its map entry, which would
  // invalidate an iterator over passports. Each path is then looked up again.
  std::vector<std::string> keys;
  for (const auto& [path, p] : passports) keys.push_back(path);
  for (const std::string& path : keys) {
    auto it = passports.find(path);
    if (it == passports.end()) continue;
    const Passport p = it->second;
    if (p.State == kStateReleasing) {
      if (receipts == nullptr) continue;
      OutputOutcome r = releaseWithReceipt(ctx, p, *receipts);
      // Only the first error is returned, but the remaining passports are still processed.
      if (!r.Err && !first) first = r.Err.error();
    } else if (p.State == kStatePending) {
      PendingOutcome r = resumePending(ctx, p);
      if (!r.Err && !first) first = r.Err.error();
    } else if (p.State == kStateActive) {
      heartbeatActive(ctx, p, inspect, t, first);
    }
  }
  // Runs even after an error, so changes made for other passports are still saved.
  if (auto st = saveLocked(); !st && !first) first = st.error();
  if (first) return base::Fail(*first);
  return base::Ok();
}

// p is a copy: nothing changes in passports until it is written back, so an early return on error
// leaves the entry active for the next pass. t is a reference, so the refreshed time carries over
// to later passports.
void Manager::heartbeatActive(const base::Context& ctx, Passport p, const Inspector& inspect, base::WallTime& t,
                              std::optional<base::Error>& first) {
  auto keep = [&](const base::Error& e) {
    if (!first) first = e;
  };
  auto* receipts = dynamic_cast<ReleaseReceiptBackend*>(backend.get());
  if (receipts != nullptr && closingAt(p, t)) {
    if (OutputOutcome r = releaseWithReceipt(ctx, p, *receipts); !r.Err) keep(r.Err.error());
    return;
  }
  auto lock = inspect(p);
  // A failed inspection says nothing about ownership, so the passport is not marked lost.
  if (!lock) {
    keep(lock.error());
    return;
  }
  // Inspection can take long enough for a deadline to pass, so the clock is read and the closing
  // check repeated.
  t = now();
  if (receipts != nullptr && closingAt(p, t)) {
    if (OutputOutcome r = releaseWithReceipt(ctx, p, *receipts); !r.Err) keep(r.Err.error());
    return;
  }
  if (!detail::owns(p, *lock)) {
    // Heartbeat has no branch for this state, so later passes leave the entry alone.
    p.State = kStateLost;
    p.CloseAfter.reset();
    passports[p.Path] = p;
    keep(base::Errorf("%w: %s", ErrPassportLost(), p.Path));
    return;
  }
  // Tested before the hard limit: when both are due, the entry is erased instead of being kept as
  // expired.
  if (p.CloseAfter && !(t < *p.CloseAfter)) {
    if (OutputOutcome u = backend->Unlock(ctx, p.Path); !u.Err) {
      keep(u.Err.error());
    } else {
      passports.erase(p.Path);
    }
    return;
  }
  if (!(t < p.HardExpiresAt)) {
    if (OutputOutcome u = backend->Unlock(ctx, p.Path); !u.Err) {
      keep(u.Err.error());
    } else {
      p.State = kStateExpired;
      p.CloseAfter.reset();
      passports[p.Path] = p;
    }
    return;
  }
  if (!renewalDue(p, t)) return;
  // At 12:00:00 with a TTL of 90s and a hard limit of 12:01:00, the new expiry is 12:01:00.
  const base::WallTime expires = std::min(t + cfg.TTL, p.HardExpiresAt);
  Metadata md;
  md.PassportID = p.PassportID;
  md.InstanceUID = p.InstanceUID;
  md.PreviousToken = p.FencingToken;
  md.RealmID = p.RealmID;
  md.IssuedAt = p.IssuedAt;
  md.ExpiresAt = expires;
  md.HardExpiresAt = p.HardExpiresAt;
  if (dynamic_cast<IntentBackend*>(backend.get()) != nullptr) {
    if (PendingOutcome r = beginPending(ctx, p.Path, md, kModeRenew, p.CloseAfter); !r.Err) keep(r.Err.error());
    return;
  }
  LockOutcome locked = backend->Lock(ctx, p.Path, FormatComment(md), true);
  if (!locked.Err) {
    keep(locked.Err.error());
    return;
  }
  if (!locked.Lock || locked.Lock->Token.empty()) {
    keep(base::Error::New("passport: heartbeat returned no fencing token"));
    return;
  }
  // Token and times change together, only after the backend has returned a usable token.
  p.FencingToken = locked.Lock->Token;
  p.LastHeartbeatAt = t;
  p.ExpiresAt = expires;
  passports[p.Path] = p;
}

Manager::Inspector Manager::heartbeatInspector(const base::Context& ctx) {
  struct Observation {
    bool read = false;
    base::Result<OwnershipView> view;
  };
  // Shared by all copies of the returned closure, so one pass calls HeartbeatOwnership at most
  // once and reuses its result, even a failed one.
  auto seen = std::make_shared<Observation>();
  return [this, ctx, seen](const Passport& p) -> base::Result<std::optional<Lock>> {
    TAVREL_TRY(ctx.Err());
    base::WallTime t = now();
    // A passport about to be closed, expired or renewed is checked against the backend directly,
    // not against the shared view.
    const bool needs_change = (p.CloseAfter && !(t < *p.CloseAfter)) || !(t < p.HardExpiresAt) || renewalDue(p, t);
    if (!cfg.HeartbeatOwnership || needs_change) return backend->Inspect(ctx, p.Path);
    if (!seen->read) {
      seen->view = cfg.HeartbeatOwnership(ctx);
      seen->read = true;
    }
    if (!seen->view) return base::Fail(seen->view.error());
    const OwnershipView& view = *seen->view;
    // Read again after the callback, or a view stamped during that call would seem to lie in the
    // future.
    t = now();
    if (!view.ObservedAt || *view.ObservedAt > t || !(t - *view.ObservedAt < kObservationFreshness)) {
      return base::Fail("passport heartbeat: state observation is not fresh");
    }
    // A view from 12:00:05 cannot reflect a renewal at 12:00:10, so such a passport is inspected
    // directly.
    if (!(*view.ObservedAt > p.LastHeartbeatAt && *view.ObservedAt > p.IssuedAt)) {
      return backend->Inspect(ctx, p.Path);
    }
    if (cfg.WorkingCopy.empty()) return base::Fail("passport heartbeat: working copy binding missing");
    auto rel = detail::relPath(cfg.WorkingCopy, p.Path);
    // The backslash form is what a Windows peer's path would climb out with.
    if (!rel || *rel == "." || *rel == ".." || base::IsAbsPath(*rel) || rel->starts_with("../") ||
        rel->starts_with("..\\")) {
      return base::Fail("passport heartbeat: path outside working copy");
    }
    auto hold = view.Holds.find(*rel);
    // Absence from a fresh view means no lock, which differs from the errors around it.
    if (hold == view.Holds.end()) return std::optional<Lock>();
    if (hold->second.Token.empty() || hold->second.Owner.empty() || hold->second.Comment.empty()) {
      return base::Fail("passport heartbeat: incomplete lock observation");
    }
    return std::optional<Lock>(Lock{hold->second.Token, hold->second.Owner, hold->second.Comment});
  };
}

}  // namespace tavrel::passport
