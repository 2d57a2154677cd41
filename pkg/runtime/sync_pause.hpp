// sync_pause.hpp: the switchboard that admits commits and pulls, and the pause file.
//
// SyncPause holds the global manual pause (memory only), the per-working-copy
// pauses (persisted in the pause file "repo-pauses.json") and the
// announcement-editor lease, counts commits and pulls in flight per working
// copy, and stops registered pulls the moment their working copy is paused.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/runtime/once.hpp"

namespace tavrel::runtime {

// "synchronization is paused"
const base::Error& ErrSyncPaused();
// "announcement editor lease is no longer active"
const base::Error& ErrDraftExpired();

// Schema of the pause file.
inline constexpr std::string_view kRepoPauseSchema = "tavrel.repo-pauses/v1";
// Largest pause file read or written.
inline constexpr size_t kRepoPauseFileLimit = 1 << 20;
// Lifetime of an announcement-editor lease without renewal.
inline constexpr std::chrono::seconds kDraftLease{60};

// A child context carrying the announcement lease token of a publish request.
base::Context WithDraft(const base::Context& ctx, std::string token);
// The token attached with WithDraft, or "".
std::string DraftToken(const base::Context& ctx);
// The pull-pause signal attached by EnterPull, or none. It fires (and stays
// fired) when the pull must pause; holders only wait on it.
std::optional<base::Signal> PullPauseSignal(const base::Context& ctx);

// The pause file document for a set of paused working copies: compact, keys
// in ascending byte order, no final line feed.
std::string EncodeRepoPauses(const std::set<std::string>& paused);

struct PullAdmission {
  base::Context ctx;  // carries the pull-pause signal
  Leave leave;
};

struct RepoPauseStatus {
  bool paused = false;    // the working copy's own pause
  bool draining = false;  // paused and still a commit or pull in flight
};

struct SyncPauseStatus {
  bool manual = false;  // the global manual pause
  bool draft = false;   // a lease is held or an announcement commit runs
  bool draining = false;
};

// Leave handles refer to the SyncPause, which must outlive them. Change and
// pull-pause signals are fired with the SyncPause locked: their callbacks
// must not call back into it.
class SyncPause {
 public:
  // clock drives lease expiry; the real clock when null.
  explicit SyncPause(std::shared_ptr<base::Clock> clock = nullptr);
  SyncPause(const SyncPause&) = delete;
  SyncPause& operator=(const SyncPause&) = delete;

  // Admits one commit (commit true) or one poll of working copy repo.
  // Fails with the context's error when it has ended; ErrDraftExpired when
  // the context carries a lease token that is not the lease's token for this
  // working copy, is used for a poll, or another commit is in flight;
  // ErrSyncPaused when the manual pause is on, repo is paused, or (commits
  // only) an announcement commit is in flight or a lease is held and the
  // context carries no token.
  [[nodiscard]] base::Result<Leave> Enter(const base::Context& ctx, std::string_view repo, bool commit);

  // Admits one pull like Enter with commit false, registers it and returns a
  // child context carrying its pull-pause signal. A pause of repo, or the
  // manual pause, arriving after admission fires the signal.
  [[nodiscard]] base::Result<PullAdmission> EnterPull(const base::Context& ctx, std::string_view repo);

  // Sets or clears the global manual pause; switching it on stops every
  // registered pull.
  void SetManual(bool paused);

  // Pauses or resumes one working copy, file first, memory second. A change
  // that changes nothing succeeds without writing. Errors: "working-copy
  // identity is required", "working-copy pause store exceeds limit", those
  // of creating the folder or the temporary file unchanged, and
  // "persist working-copy pause: %w" for a failed write or rename; on any
  // failure memory and the file stay as they were.
  [[nodiscard]] base::Status SetRepo(std::string_view repo, bool paused);

  // Begins, renews or ends the announcement-editor lease (action "begin",
  // "renew" or "end"). ready tells whether no commit is in flight. Errors:
  // ErrSyncPaused when "begin" meets an announcement commit in flight or
  // another holder's lease; ErrDraftExpired for an empty token or repo, an
  // unknown action, or "renew" of a lease this caller does not hold.
  [[nodiscard]] base::Result<bool> Draft(std::string_view token, std::string_view repo, std::string_view action);

  // True when the manual pause is on or repo is paused.
  bool Paused(std::string_view repo);
  RepoPauseStatus RepoStatus(std::string_view repo);
  SyncPauseStatus Status();

  // The current change signal: fires once at the next change of the manual
  // pause or of a working-copy pause; ask again after each firing.
  base::Signal Changes();

  // Loads the pause file; to be called before any worker starts. An empty
  // path means no persistence. Errors: "cannot load pauses while workers are
  // active", "pause store requires an absolute path", open and read errors
  // unchanged (a missing file is an empty set), "invalid persisted
  // working-copy pauses", "invalid paused working-copy identity". On failure
  // nothing changes.
  [[nodiscard]] base::Status LoadRepoPauses(const std::filesystem::path& path);

 private:
  struct PullPause {
    std::string repo;
    base::Signal stop;
    bool stopped = false;
  };

  // All below with mu_ held.
  void ExpireLease();
  void FireChanged();
  void StopPulls(const std::string* repo);
  bool LeaseHeld() const { return !token_.empty(); }
  void LeaveLocked(const std::string& repo, bool commit, bool with_token);
  base::Status Persist(const std::set<std::string>& next);

  std::shared_ptr<base::Clock> clock_;
  std::mutex mu_;
  bool manual_ = false;
  std::string token_;
  std::string lease_repo_;
  base::Clock::TimePoint until_{};
  int64_t commits_ = 0;
  int64_t polls_ = 0;
  bool publishing_ = false;
  std::set<std::string> repo_paused_;
  std::map<std::string, int64_t> repo_active_;
  std::set<std::shared_ptr<PullPause>> pulls_;
  std::filesystem::path repo_pause_path_;
  base::Signal changed_;
};

// Forms for a SyncPause that may be missing (null): they admit everything.
// Enter and EnterPull still fail with the context's error once it has ended;
// EnterPull then hands back the context it was given.
[[nodiscard]] base::Result<Leave> Enter(SyncPause* sp, const base::Context& ctx, std::string_view repo, bool commit);
[[nodiscard]] base::Result<PullAdmission> EnterPull(SyncPause* sp, const base::Context& ctx, std::string_view repo);
bool Paused(SyncPause* sp, std::string_view repo);
RepoPauseStatus RepoStatus(SyncPause* sp, std::string_view repo);
SyncPauseStatus StatusOf(SyncPause* sp);
// A signal that never fires for a missing SyncPause.
base::Signal Changes(SyncPause* sp);

}  // namespace tavrel::runtime
