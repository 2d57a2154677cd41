// manager.cpp: opening the manager, acquiring and releasing passports, and
// the release by receipt that every release goes through when the backend
// offers one.
#include "pkg/passport/manager.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <utility>

#include "pkg/base/format.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/errcat/errcat.hpp"

namespace tavrel::passport {

namespace {

std::string joinOutputs(const std::vector<std::string>& outputs) {
  std::string out;
  for (const std::string& o : outputs) {
    if (o.empty()) continue;
    if (!out.empty()) out += "\n";
    out += o;
  }
  return out;
}

std::chrono::nanoseconds orDefault(std::chrono::nanoseconds d, std::chrono::nanoseconds def) {
  return d > std::chrono::nanoseconds::zero() ? d : def;
}

base::Error faultOf(const char* key) { return errcat::New(key).Err(); }

}  // namespace

const base::Error& ErrHeldByOther() {
  static const base::Error e = base::Error::New("edit passport held by another owner");
  return e;
}
const base::Error& ErrNoPassport() {
  static const base::Error e = base::Error::New("no active edit passport");
  return e;
}
const base::Error& ErrPassportLost() {
  static const base::Error e = base::Error::New("edit passport fencing token was lost");
  return e;
}

std::string HeldByOther::Text() const {
  if (!Until) return base::Sprintf("%s: %s", ErrHeldByOther().Message(), Path);
  return base::Sprintf("%s: %s until %s", ErrHeldByOther().Message(), Path, base::FormatRFC3339(*Until));
}

base::Error HeldByOther::Err() const { return base::Error::WithPayload(*this, Text(), {ErrHeldByOther()}); }

struct PublishEnd::State {
  explicit State(Manager* m) : manager(m) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { End(); }
  void End() {
    if (!ended.exchange(true)) manager->opMu.unlock();
  }
  Manager* manager;
  std::atomic<bool> ended{false};
};

void PublishEnd::operator()() const {
  if (state_) state_->End();
}

Manager::Manager(std::string store_path, std::string instance_uid, std::shared_ptr<Backend> b, Config c)
    : storePath(std::move(store_path)),
      instanceUID(std::move(instance_uid)),
      backend(std::move(b)),
      cfg(std::move(c)) {}

Manager::~Manager() = default;

base::Result<std::unique_ptr<Manager>> Manager::Open(const std::string& store_path, const std::string& instance_uid,
                                                     std::shared_ptr<Backend> backend, Config cfg) {
  const std::string store(base::TrimSpace(store_path));
  const std::string instance(base::TrimSpace(instance_uid));
  if (store.empty() || instance.empty() || !backend) {
    return base::Fail("passport: store path, instance UID and backend are required");
  }
  cfg.TTL = orDefault(cfg.TTL, kDefaultTTL);
  cfg.HeartbeatInterval = orDefault(cfg.HeartbeatInterval, kDefaultHeartbeatInterval);
  cfg.MaxSession = orDefault(cfg.MaxSession, kDefaultMaxSession);
  cfg.CloseGrace = orDefault(cfg.CloseGrace, kDefaultCloseGrace);
  if (cfg.HeartbeatInterval >= cfg.TTL) return base::Fail("passport: heartbeat interval must be shorter than TTL");
  if (cfg.MaxSession < cfg.TTL) return base::Fail("passport: max session must be at least TTL");
  std::unique_ptr<Manager> m(new Manager(store, instance, std::move(backend), std::move(cfg)));
  TAVREL_TRY(m->load());
  {
    std::lock_guard lock(m->mu);
    m->publishPendingLocked();
  }
  return m;
}

base::WallTime Manager::now() const {
  if (cfg.Now) return cfg.Now();
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

bool Manager::PerPathOwnership() const { return static_cast<bool>(cfg.Ownership); }

AcquireOutcome Manager::Acquire(const base::Context& ctx, const std::vector<std::string>& paths,
                                const std::string& realm) {
  std::lock_guard op(opMu);
  std::lock_guard lock(mu);
  const std::vector<std::string> clean = detail::cleanPaths(paths);
  if (clean.empty()) return {{}, "", base::Fail("passport: no paths")};
  const base::WallTime t = now();
  auto* intents = dynamic_cast<IntentBackend*>(backend.get());

  std::vector<Passport> held;
  std::vector<Passport> taken;  // plain locks taken in this call
  std::vector<std::string> outputs;
  auto fail = [&](base::Error err) -> AcquireOutcome {
    rollback(ctx, taken);
    return {{}, joinOutputs(outputs), base::Fail(std::move(err))};
  };
  // A refusal that involves no backend call of its own still gives back the
  // plain locks taken for earlier paths: otherwise a lock would stay behind
  // that no record knows, and nothing would ever release it.
  auto refuse = [&](base::Error err) -> AcquireOutcome {
    if (!taken.empty()) rollback(ctx, taken);
    return {{}, joinOutputs(outputs), base::Fail(std::move(err))};
  };

  for (const std::string& path : clean) {
    auto local = passports.find(path);
    if (local != passports.end() && local->second.State == kStateReleasing) {
      return refuse(faultOf("passport.replacement_uncertain"));
    }
    if (local != passports.end() && local->second.State == kStatePending) {
      if (local->second.RealmID != realm) return refuse(faultOf("passport.replacement_request_conflict"));
      PendingOutcome r = resumePending(ctx, local->second);
      outputs.push_back(r.Output);
      if (!r.Err) return refuse(r.Err.error());
      held.push_back(std::move(r.Passport));
      continue;
    }

    auto inspected = backend->Inspect(ctx, path);
    if (!inspected) return fail(inspected.error());
    const std::optional<Lock>& existing = *inspected;
    if (existing) {
      const std::optional<Metadata> meta = ParseComment(existing->Comment);
      if (!meta) return fail(HeldByOther{.Path = path, .Holder = existing->Owner}.Err());
      if (local != passports.end() && local->second.State == kStateActive &&
          local->second.PassportID == meta->PassportID && local->second.FencingToken == existing->Token &&
          t < *meta->ExpiresAt && t < *meta->HardExpiresAt) {
        held.push_back(local->second);
        continue;
      }
      bool same_realm = !realm.empty() && realm == meta->RealmID;
      if (cfg.Ownership && !realm.empty()) {
        auto view = cfg.Ownership(ctx);
        if (!view) return fail(view.error());
        auto rel = detail::relPath(cfg.WorkingCopy, path);
        if (!rel) return fail(rel.error());
        auto owner = view->Owners.find(*rel);
        auto hold = view->Holds.find(*rel);
        same_realm = owner != view->Owners.end() && owner->second == realm && hold != view->Holds.end() &&
                     hold->second.RealmID == realm && hold->second.Token == existing->Token;
      }
      if (!same_realm && (cfg.Ownership || t < *meta->ExpiresAt)) {
        return fail(HeldByOther{.Path = path,
                                .Holder = existing->Owner,
                                .Instance = meta->InstanceUID,
                                .Realm = meta->RealmID,
                                .Until = meta->ExpiresAt}
                        .Err());
      }
    }

    Metadata md;
    md.PassportID = base::Uuid::NewRandom().String();
    md.InstanceUID = instanceUID;
    md.RealmID = realm;
    md.IssuedAt = t;
    const base::WallTime hard = t + cfg.MaxSession;
    md.HardExpiresAt = hard;
    md.ExpiresAt = std::min(t + cfg.TTL, hard);
    if (existing) md.PreviousToken = existing->Token;

    if (intents != nullptr) {
      PendingOutcome r = beginPending(ctx, path, md, existing ? kModeMigrate : kModeAcquire, std::nullopt);
      outputs.push_back(r.Output);
      if (!r.Err) return refuse(r.Err.error());
      held.push_back(std::move(r.Passport));
      continue;
    }

    LockOutcome locked = backend->Lock(ctx, path, FormatComment(md), existing.has_value());
    outputs.push_back(locked.Output);
    if (!locked.Err) return fail(locked.Err.error());
    if (!locked.Lock || locked.Lock->Token.empty())
      return fail(base::Error::New("passport: backend returned no fencing token"));
    Passport p;
    p.Path = path;
    p.PassportID = md.PassportID;
    p.InstanceUID = md.InstanceUID;
    p.RealmID = realm;
    p.FencingToken = locked.Lock->Token;
    p.IssuedAt = t;
    p.LastHeartbeatAt = t;
    p.ExpiresAt = *md.ExpiresAt;
    p.HardExpiresAt = hard;
    p.State = kStateActive;
    passports[path] = p;
    held.push_back(p);
    taken.push_back(std::move(p));
  }
  if (auto st = saveLocked(); !st) return fail(st.error());
  return {std::move(held), joinOutputs(outputs), base::Ok()};
}

base::Status Manager::AcquireOwned(const base::Context& ctx, const std::vector<std::string>& paths,
                                   const std::string& realm) {
  if (!cfg.Ownership || realm.empty()) return base::Fail(faultOf("passport.path_owner_unavailable"));
  const OwnershipView view = TAVREL_TRY(cfg.Ownership(ctx));
  std::map<std::string, Passport> table;
  for (Passport& p : Snapshot()) table.emplace(p.Path, std::move(p));
  for (const std::string& path : detail::cleanPaths(paths)) {
    if (auto it = table.find(path); it != table.end() && it->second.State == kStateActive) continue;
    auto rel = detail::relPath(cfg.WorkingCopy, path);
    if (!rel || *rel == ".." || rel->starts_with("../")) return base::Fail("passport path outside working copy");
    auto owner = view.Owners.find(*rel);
    if (owner == view.Owners.end() || owner->second.empty()) {
      return base::Fail(faultOf("passport.path_owner_unavailable"));
    }
    if (owner->second != realm) return base::Fail(base::Errorf("%w: %s", ErrNoPassport(), path));
    // One path per call: a later refusal leaves the passports already
    // taken in place, where the publication that asked for them needs them.
    AcquireOutcome got = Acquire(ctx, {path}, realm);
    if (!got.Err) return got.Err;
  }
  return base::Ok();
}

void Manager::rollback(const base::Context& ctx, const std::vector<Passport>& taken) {
  auto* receipts = dynamic_cast<ReleaseReceiptBackend*>(backend.get());
  for (const Passport& p : taken) {
    auto it = passports.find(p.Path);
    if (receipts != nullptr) {
      if (it == passports.end()) continue;
      OutputOutcome r = releaseWithReceipt(ctx, it->second, *receipts);
      base::IgnoreError(r.Err, "the failure that caused the roll-back is the one reported");
      continue;
    }
    OutputOutcome r = backend->Unlock(ctx, p.Path);
    base::IgnoreError(r.Err, "the record goes either way; the cause of the roll-back is reported");
    if (it != passports.end()) passports.erase(it);
  }
  base::IgnoreError(saveLocked(), "the failure that caused the roll-back is the one reported");
}

OutputOutcome Manager::Release(const base::Context& ctx, const std::vector<std::string>& paths) {
  std::lock_guard op(opMu);
  std::lock_guard lock(mu);
  const std::vector<std::string> clean = detail::cleanPaths(paths);
  auto* receipts = dynamic_cast<ReleaseReceiptBackend*>(backend.get());
  std::vector<std::string> outputs;
  bool changed = false;
  auto fail = [&](base::Error err) -> OutputOutcome {
    if (changed) {
      if (auto st = saveLocked(); !st) err = base::Join({err, st.error()});
    }
    return {joinOutputs(outputs), base::Fail(std::move(err))};
  };
  for (const std::string& path : clean) {
    auto it = passports.find(path);
    if (it == passports.end() || (it->second.State != kStateActive && it->second.State != kStateReleasing &&
                                  it->second.State != kStatePending)) {
      return fail(base::Errorf("%w: %s", ErrNoPassport(), path));
    }
    if (it->second.State == kStatePending) return fail(faultOf("passport.replacement_uncertain"));
    if (receipts != nullptr) {
      OutputOutcome r = releaseWithReceipt(ctx, it->second, *receipts);
      outputs.push_back(r.Output);
      if (!r.Err) return fail(r.Err.error());
      continue;
    }
    auto inspected = backend->Inspect(ctx, path);
    if (!inspected) return fail(inspected.error());
    if (!detail::owns(it->second, *inspected)) {
      it->second.State = kStateLost;
      it->second.CloseAfter.reset();
      changed = true;
      return fail(base::Errorf("%w: %s", ErrPassportLost(), path));
    }
    OutputOutcome u = backend->Unlock(ctx, path);
    outputs.push_back(u.Output);
    if (!u.Err) return fail(u.Err.error());
    passports.erase(it);
    changed = true;
  }
  return {joinOutputs(outputs), saveLocked()};
}

base::Status Manager::ReleaseAll(const base::Context& ctx) {
  std::lock_guard op(opMu);
  std::lock_guard lock(mu);
  auto* receipts = dynamic_cast<ReleaseReceiptBackend*>(backend.get());
  std::optional<base::Error> first;
  auto keep = [&](const base::Status& st) {
    if (!st && !first) first = st.error();
  };
  std::vector<std::string> keys;
  for (const auto& [path, p] : passports) keys.push_back(path);
  for (const std::string& path : keys) {
    auto it = passports.find(path);
    if (it == passports.end()) continue;
    const std::string state = it->second.State;
    if (state == kStatePending) {
      keep(base::Fail(faultOf("passport.replacement_uncertain")));
      continue;
    }
    if (state != kStateActive && state != kStateReleasing) continue;
    if (receipts != nullptr) {
      keep(releaseWithReceipt(ctx, it->second, *receipts).Err);
      continue;
    }
    auto inspected = backend->Inspect(ctx, path);
    if (!inspected) {
      keep(base::Fail(inspected.error()));
      continue;
    }
    if (!detail::owns(it->second, *inspected)) {
      it->second.State = kStateLost;
      it->second.CloseAfter.reset();
      continue;
    }
    OutputOutcome u = backend->Unlock(ctx, path);
    if (!u.Err) {
      keep(u.Err);
      continue;
    }
    passports.erase(it);
  }
  keep(saveLocked());
  if (first) return base::Fail(*first);
  return base::Ok();
}

OutputOutcome Manager::releaseWithReceipt(const base::Context& ctx, Passport p, ReleaseReceiptBackend& rb) {
  base::ScopeExit publish([this] { publishPendingLocked(); });
  if (p.State != kStateReleasing) {
    p.State = kStateReleasing;
    p.CloseAfter.reset();
    passports[p.Path] = p;
  }
  if (auto st = saveLocked(); !st) return {"", st};
  ReleaseOutcome r = rb.ReleaseToken(ctx, p.Path, p.FencingToken);
  if (!r.Err) return {r.Output, r.Err};
  if (ctx.IsDone()) return {r.Output, ctx.Err()};
  std::string output;
  if (r.Receipt) {
    if (r.Receipt->Token != p.FencingToken || (r.Receipt->State != "released" && r.Receipt->State != "not-held")) {
      return {r.Output, base::Fail("passport release receipt mismatch")};
    }
    output = r.Output;
  } else {
    auto inspected = backend->Inspect(ctx, p.Path);
    if (!inspected) return {"", base::Fail(inspected.error())};
    if (!detail::owns(p, *inspected)) {
      p.State = kStateLost;
      passports[p.Path] = p;
      base::Error lost = base::Errorf("%w: %s", ErrPassportLost(), p.Path);
      if (auto st = saveLocked(); !st) lost = base::Join({lost, st.error()});
      return {"", base::Fail(lost)};
    }
    OutputOutcome u = backend->Unlock(ctx, p.Path);
    if (!u.Err) return {u.Output, u.Err};
    output = u.Output;
  }
  if (ctx.IsDone()) return {output, ctx.Err()};
  passports.erase(p.Path);
  if (auto st = saveLocked(); !st) {
    passports[p.Path] = p;
    return {output, st};
  }
  if (cfg.OnReleased) cfg.OnReleased(p.Path, p.FencingToken);
  return {output, base::Ok()};
}

}  // namespace tavrel::passport
