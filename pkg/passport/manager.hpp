// manager.hpp: the passport manager of one read-write working copy.
//
// The Manager keeps one edit passport per leased file, mirrors them in the
// store file passports.json, takes and gives back the Subversion locks behind
// them through a Backend, opens the publication gate over them, and runs the
// heartbeat that renews, closes and expires them.
//
// Locks: opMu serialises every operation that inspects or changes Subversion
// locks (acquire, release, release all, heartbeat, the publication gate);
// mu guards the records and the store file. opMu is always taken before mu.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/passport/backend.hpp"
#include "pkg/passport/comment.hpp"

namespace tavrel::passport {

// "edit passport held by another owner": Acquire met a lock that is not
// this caller's. The refusal itself is a HeldByOther, which tests equal to
// this value.
const base::Error& ErrHeldByOther();
// "no active edit passport".
const base::Error& ErrNoPassport();
// "edit passport fencing token was lost".
const base::Error& ErrPassportLost();

// The refusal of a path held by someone else. As an error (Err) its text is
// "<ErrHeldByOther>: <path> until <Until, whole seconds>", or without the
// " until ..." part when Until is unset; it wraps ErrHeldByOther, and
// base::As<HeldByOther> reads the details back.
struct HeldByOther {
  std::string Path;
  std::string Holder;                   // the Subversion user of the lock
  std::string Instance;                 // instance_uid of the other passport's comment
  std::string Realm;                    // realm_id of that comment
  std::optional<base::WallTime> Until;  // that passport's soft expiry
  std::string Text() const;
  base::Error Err() const;
};

// One line of the report of unfinished intents and releases.
struct PendingStatus {
  std::string ID;
  std::string Path;
  std::string Since;  // RFC 3339, UTC
  std::string Phase;
  friend bool operator==(const PendingStatus&, const PendingStatus&) = default;
};

// The settings of a manager; durations that are zero or negative take their
// default.
struct Config {
  // Called when a durable intent is resumed; the function it gives (if any)
  // runs when that resumption ends.
  std::function<std::function<void()>()> BeginMutation;
  // Called after a release by receipt removed a passport.
  std::function<void(const std::string& path, const std::string& token)> OnReleased;
  std::chrono::nanoseconds TTL{0};                // default 15 minutes
  std::chrono::nanoseconds HeartbeatInterval{0};  // default 5 minutes
  std::chrono::nanoseconds MaxSession{0};         // default 24 hours
  std::chrono::nanoseconds CloseGrace{0};         // default 5 minutes
  // The current time; the system clock when absent. Readings are UTC.
  std::function<base::WallTime()> Now;
  // Root of the working copy: base of relative paths and of the store's
  // ".svn" check.
  std::string WorkingCopy;
  // Receives the list of unfinished intents and releases, called with the
  // manager's locks held: it must not call back into the manager.
  std::function<void(const std::vector<PendingStatus>&)> OnPending;
  // Receives each failed heartbeat pass.
  std::function<void(const base::Error&)> OnError;
  // Authoritative path ownership; its presence turns per-path ownership on.
  std::function<base::Result<OwnershipView>(const base::Context&)> Ownership;
  // An ownership observation that lets the heartbeat skip inspections.
  std::function<base::Result<OwnershipView>(const base::Context&)> HeartbeatOwnership;
};

inline constexpr std::chrono::nanoseconds kDefaultTTL = std::chrono::minutes(15);
inline constexpr std::chrono::nanoseconds kDefaultHeartbeatInterval = std::chrono::minutes(5);
inline constexpr std::chrono::nanoseconds kDefaultMaxSession = std::chrono::hours(24);
inline constexpr std::chrono::nanoseconds kDefaultCloseGrace = std::chrono::minutes(5);

// What Acquire gives: the passports now held for the paths (in cleaned path
// order; empty on failure), the outputs of the lock commands joined by line
// feeds, and the outcome.
struct AcquireOutcome {
  std::vector<Passport> Passports;
  std::string Output;
  base::Status Err;
};

// What an intent step gives: the passport as it now stands in the table, the
// output of the Subversion lock command (empty when none ran), the outcome.
struct PendingOutcome {
  passport::Passport Passport;
  std::string Output;
  base::Status Err;
};

// The end of an open publication gate. Calling it releases the gate; later
// calls do nothing. Copies share one gate, and the gate is released when the
// last copy goes, so a forgotten call cannot keep the manager locked. The
// manager must outlive its gates; any thread may end one.
class PublishEnd {
 public:
  PublishEnd() = default;
  void operator()() const;
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  friend class Manager;
  struct State;
  explicit PublishEnd(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

class Manager {
 public:
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager();

  // Opens the manager of the store at store_path: checks the arguments and
  // settings, loads the store, publishes the unfinished intents. Failures:
  // "passport: store path, instance UID and backend are required",
  // "passport: heartbeat interval must be shorter than TTL", "passport: max
  // session must be at least TTL", and every failure of the store's load.
  [[nodiscard]] static base::Result<std::unique_ptr<Manager>> Open(const std::string& store_path,
                                                                   const std::string& instance_uid,
                                                                   std::shared_ptr<Backend> backend, Config cfg);

  // Takes passports for paths on behalf of realm (may be empty).
  AcquireOutcome Acquire(const base::Context& ctx, const std::vector<std::string>& paths, const std::string& realm);
  // Takes the passports of paths that the ownership source assigns to realm,
  // one path at a time; an active passport needs nothing. Fails with
  // passport.path_owner_unavailable without an ownership source, with an
  // empty realm, or for a path without an owner; "passport path outside
  // working copy"; ErrNoPassport for a path of another realm; or the failure
  // of Acquire. Passports taken before a failure stay. Must be called
  // without the manager's locks.
  [[nodiscard]] base::Status AcquireOwned(const base::Context& ctx, const std::vector<std::string>& paths,
                                          const std::string& realm);
  // Gives the passports of paths back; stops at the first failure.
  OutputOutcome Release(const base::Context& ctx, const std::vector<std::string>& paths);
  // Gives every active and releasing passport back; goes on after failures
  // and reports the first.
  [[nodiscard]] base::Status ReleaseAll(const base::Context& ctx);
  // True when an ownership source is configured.
  bool PerPathOwnership() const;
  // A copy of every record, sorted by path.
  std::vector<Passport> Snapshot();

  // Opens the publication gate over paths: every path must hold a live,
  // active passport whose lock is still its own. On success the gate keeps
  // every other lock operation of this manager out until the end runs.
  [[nodiscard]] base::Result<PublishEnd> BeginPublish(const base::Context& ctx, const std::vector<std::string>& paths);
  // Starts the close grace of the active passports of paths.
  void MarkPublished(const std::vector<std::string>& paths);
  // Cancels the close grace of path's active passport.
  void Touch(const std::string& path);
  // Forgets the passports (but pending ones) of files a publication removed.
  void ForgetRemoved(const std::vector<std::string>& paths);
  // Makes the read-only needs-lock files of wc that realm may edit writable.
  [[nodiscard]] base::Status AutoUnlockOwned(const base::Context& ctx, const std::string& wc, const std::string& realm);

  // Runs heartbeat passes, one per period of the context's clock, until ctx
  // ends; the first pass comes one period after the start.
  void Run(const base::Context& ctx);
  // One pass over all records; the first failure of the pass.
  [[nodiscard]] base::Status Heartbeat(const base::Context& ctx);

 private:
  friend struct ManagerTestAccess;  // tests only
  friend class PublishEnd;

  // A lock that one thread may take and another give back: the publication
  // gate's end may run on any thread.
  class OpLock {
   public:
    void lock() { sem_.acquire(); }
    void unlock() { sem_.release(); }

   private:
    std::binary_semaphore sem_{1};
  };

  using Inspector = std::function<base::Result<std::optional<passport::Lock>>(const Passport&)>;

  Manager(std::string store_path, std::string instance_uid, std::shared_ptr<Backend> backend, Config cfg);

  base::WallTime now() const;

  // The store (store.cpp). load runs before the manager is shared;
  // saveLocked needs mu held.
  [[nodiscard]] base::Status load();
  [[nodiscard]] base::Status saveLocked();

  // Undoes the passports newly taken in the current Acquire call; failures
  // are not reported.
  void rollback(const base::Context& ctx, const std::vector<Passport>& taken);
  // Releases p by its token through rb, saving "releasing" first; needs
  // opMu and mu held.
  OutputOutcome releaseWithReceipt(const base::Context& ctx, Passport p, ReleaseReceiptBackend& rb);
  // The check inside BeginPublish; takes mu.
  [[nodiscard]] base::Status authorize(const base::Context& ctx, const std::vector<std::string>& paths);
  // AutoUnlockOwned with an ownership source: every needs-lock file of wc
  // becomes writable exactly while this client's live passport or the
  // server's assignment to realm lets it be edited, and read-only otherwise.
  // A failed ownership observation leaves only the live passports as
  // reason and is reported after the walk. Takes mu only for the snapshot.
  [[nodiscard]] base::Status reconcilePathAccess(const base::Context& ctx, const std::string& wc,
                                                 const std::string& realm);

  // Heartbeat (heartbeat.cpp).
  std::chrono::nanoseconds heartbeatPeriod() const;
  bool renewalDue(const Passport& p, base::WallTime t) const;
  Inspector heartbeatInspector(const base::Context& ctx);
  void heartbeatActive(const base::Context& ctx, Passport p, const Inspector& inspect, base::WallTime& t,
                       std::optional<base::Error>& first);

  // Durable intents (intents.cpp); all need opMu and mu held.
  PendingOutcome beginPending(const base::Context& ctx, const std::string& path, const Metadata& metadata,
                              std::string_view mode, std::optional<base::WallTime> close_after);
  PendingOutcome resumePending(const base::Context& ctx, Passport p);
  PendingOutcome settlePending(const base::Context& ctx, Passport p);
  PendingOutcome cancelPendingWithCause(const base::Context& ctx, Passport p, base::Error cause);
  PendingOutcome cancelPending(const base::Context& ctx, Passport p);
  // Removes p's entry and gives cause (joined with a failed store write,
  // which keeps the entry).
  base::Error retirePending(const Passport& p, base::Error cause);
  // Hands the report of unfinished intents and releases to OnPending.
  void publishPendingLocked();

  OpLock opMu;
  std::mutex mu;
  const std::string storePath;
  const std::string instanceUID;
  const std::shared_ptr<Backend> backend;
  const Config cfg;
  std::map<std::string, Passport> passports;  // by cleaned path; guarded by mu
};

// The settledness check of a store file of a working copy whose passports
// are switched off: a missing file passes; a passport that is pending or
// releasing, or carries an intent, fails with passport.replacement_uncertain.
[[nodiscard]] base::Status CheckSettledStore(const std::string& store_path);

namespace detail {

// The canonical path list every manager operation works on: each trimmed and
// cleaned, blanks dropped, duplicates dropped, sorted by bytes.
std::vector<std::string> cleanPaths(const std::vector<std::string>& paths);

// Whether lock backs p: its token is p's fencing token and its comment names
// p's passport and instance.
bool owns(const Passport& p, const std::optional<Lock>& lock);

// path relative to base, lexically, as filepath.Rel gives it ("." for base
// itself, ".." elements to climb out of base). Fails when one path is
// absolute and the other is not.
[[nodiscard]] base::Result<std::string> relPath(const std::string& base, const std::string& path);

// The store's bytes for records (sorted by path, two-blank indent, final
// line feed).
[[nodiscard]] base::Result<std::string> EncodeStore(std::vector<Passport> records);

}  // namespace detail

// The records of a store's bytes (unknown keys ignored).
[[nodiscard]] base::Result<std::vector<Passport>> DecodeStore(std::string_view bytes);

}  // namespace tavrel::passport
