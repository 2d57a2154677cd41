// manager_test_support.hpp (tests only): in-memory lock backends for the
// cases a real Subversion backend cannot show, a settable clock, and access
// to the manager's private steps.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/format.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/passport/backend.hpp"
#include "pkg/passport/manager.hpp"

namespace tavrel::passport {

// Whether the status failed with the catalogue entry of key.
inline bool HasFault(const base::Status& st, const char* key) {
  if (st) return false;
  const errcat::Fault* f = errcat::Find(st.error());
  return f != nullptr && f->Spec.Key == errcat::Key(key);
}

struct ManagerTestAccess {
  static std::chrono::nanoseconds HeartbeatPeriod(const Manager& m) { return m.heartbeatPeriod(); }
  static bool RenewalDue(const Manager& m, const Passport& p, base::WallTime t) { return m.renewalDue(p, t); }
  // Puts a record into the table as a restart would find it, and saves.
  static base::Status Put(Manager& m, Passport p) {
    std::lock_guard lock(m.mu);
    m.passports[p.Path] = std::move(p);
    return m.saveLocked();
  }
  static base::Status Save(Manager& m) {
    std::lock_guard lock(m.mu);
    return m.saveLocked();
  }
  static base::Result<std::optional<Lock>> Inspect(Manager& m, const base::Context& ctx,
                                                   const std::vector<Passport>& passports, size_t index) {
    Manager::Inspector inspect = m.heartbeatInspector(ctx);
    base::Result<std::optional<Lock>> last = std::optional<Lock>();
    for (size_t i = 0; i <= index && i < passports.size(); ++i) last = inspect(passports[i]);
    return last;
  }
};

namespace testing {

// A wall clock that moves only when the test moves it.
struct TestClock {
  base::WallTime now = base::WallTime(std::chrono::seconds(1'800'000'000));
  std::function<base::WallTime()> Func() {
    return [this] { return now; };
  }
};

// Locks kept in a map. Lock hands out "tok-<n>" tokens as "me"; a lock on a
// locked path needs force. Every call is recorded as "<Op> <path>" (Lock
// adds " force" when forced).
class FakeBackend : public Backend {
 public:
  base::Result<std::optional<passport::Lock>> Inspect(const base::Context&, const std::string& path) override {
    std::lock_guard lock(mu);
    calls.push_back("Inspect " + path);
    if (inspect_error) return base::Fail(*inspect_error);
    auto it = locks.find(path);
    if (it == locks.end()) return std::optional<passport::Lock>();
    return std::optional<passport::Lock>(it->second);
  }
  LockOutcome Lock(const base::Context&, const std::string& path, const std::string& comment, bool force) override {
    std::lock_guard lock(mu);
    calls.push_back("Lock " + path + (force ? " force" : ""));
    if (lock_error) return {std::nullopt, "", base::Fail(*lock_error)};
    if (locks.contains(path) && !force) return {std::nullopt, "", base::Fail("path is already locked")};
    passport::Lock l{base::Sprintf("tok-%d", ++issued), "me", comment};
    locks[path] = l;
    return {l, "locked " + path, base::Ok()};
  }
  OutputOutcome Unlock(const base::Context&, const std::string& path) override {
    std::lock_guard lock(mu);
    calls.push_back("Unlock " + path);
    if (unlock_error) return {"", base::Fail(*unlock_error)};
    locks.erase(path);
    return {"unlocked " + path, base::Ok()};
  }
  int Count(std::string_view op) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const std::string& c : calls) n += c.starts_with(op) ? 1 : 0;
    return n;
  }

  std::mutex mu;
  std::map<std::string, passport::Lock> locks;
  std::vector<std::string> calls;
  std::optional<std::string> inspect_error;
  std::optional<std::string> lock_error;
  std::optional<std::string> unlock_error;
  int issued = 0;
};

// A fake that also releases by token. By default a matching token is
// released ("released"), a missing lock answers "not-held"; release replaces
// that answer.
class ReceiptBackend : public FakeBackend, public ReleaseReceiptBackend {
 public:
  ReleaseOutcome ReleaseToken(const base::Context& ctx, const std::string& path, const std::string& token) override {
    {
      std::lock_guard lock(mu);
      calls.push_back("ReleaseToken " + path);
    }
    if (release) return release(ctx, path, token);
    std::lock_guard lock(mu);
    auto it = locks.find(path);
    if (it == locks.end()) return {client::LockReleaseReceipt{token, "not-held"}, "not held", base::Ok()};
    if (it->second.Token != token) return {std::nullopt, "", base::Fail("token does not match")};
    locks.erase(it);
    return {client::LockReleaseReceipt{token, "released"}, "released " + path, base::Ok()};
  }
  std::function<ReleaseOutcome(const base::Context&, const std::string&, const std::string&)> release;
};

// A fake that offers durable intents; only the validation answers.
class IntentFakeBackend : public FakeBackend, public IntentBackend {
 public:
  OutputOutcome AcquireLockIntent(const base::Context&, const std::string&, const LockIntent&) override {
    return {"", base::Fail("not offered")};
  }
  base::Status CancelLockIntent(const base::Context&, const std::string&, const LockIntent&) override {
    return base::Fail("not offered");
  }
  base::Result<passport::Lock> ConfirmLockIntent(const base::Context&, const std::string&, const LockIntent&) override {
    return base::Fail("not offered");
  }
  NewIntent NewLockIntent(const std::string&, const passport::Metadata&, std::string_view, base::WallTime) override {
    return {{}, base::Fail("not offered")};
  }
  base::Status PrepareLockIntent(const base::Context&, const std::string&, const LockIntent&) override {
    return base::Fail("not offered");
  }
  base::Result<ReconcileOutcome> ReconcileCompletedLockIntent(const base::Context&, const std::string&,
                                                              const LockIntent&) override {
    return base::Fail("not offered");
  }
  base::Status ValidateLockIntent(const std::string& path, const LockIntent&) override {
    if (validate_error) return base::Fail(*validate_error + ": " + path);
    return base::Ok();
  }
  std::optional<std::string> validate_error;
};

// The comment of another instance's passport lock.
inline std::string ForeignComment(const std::string& realm, base::WallTime expires,
                                  std::optional<base::WallTime> hard = std::nullopt) {
  Metadata m;
  m.PassportID = "0b7f5a52-3c61-4c9e-9d7a-000000000001";
  m.InstanceUID = "other-instance";
  m.RealmID = realm;
  m.IssuedAt = expires - std::chrono::minutes(15);
  m.ExpiresAt = expires;
  m.HardExpiresAt = hard.value_or(expires + std::chrono::hours(23));
  return FormatComment(m);
}

}  // namespace testing
}  // namespace tavrel::passport
