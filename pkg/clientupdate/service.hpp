// service.hpp: the update service, the daemon's side of self-update.
//
// It answers the contract's three questions: the update status of this
// installation, what installing the channel's current release would change,
// and install it now. Every answer starts from a release the resolver
// verified and the update state accepted; a newer release's bundle is
// downloaded in the background as soon as a status sees it. Nothing of a
// release runs here: the installer only places files, and they run once the
// daemon is restarted.
//
// Lock order: mu_ (rank 1) may be held while cache_mu_ or download_mu_
// (rank 2 both) is taken; those two are never held together.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/ordered_mutex.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/clientupdate/installer.hpp"
#include "pkg/clientupdate/state.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/releaseenvelope/resolver.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::clientupdate {

namespace cv1 = ::tavrel::contract::v1;

// The payload of the error a plan or an installation answers while the
// bundle is still downloading ("update bundle is still downloading: %d of
// %d bytes"); found with base::As.
struct DownloadingError {
  int64_t Have = 0;
  int64_t Total = 0;
};

// The timing of the service.
inline constexpr std::chrono::seconds kStatusFresh{30};
inline constexpr std::chrono::seconds kFirstStatusWait{3};
inline constexpr std::chrono::seconds kRefreshTimeout{120};
inline constexpr std::chrono::minutes kDownloadTimeout{30};
inline constexpr std::chrono::seconds kDownloadRetryHold{60};
inline constexpr std::chrono::minutes kDownloadReuse{30};

// The summary of a status whose release is installed and waits for a restart.
inline constexpr std::string_view kRestartSummary =
    "Aktualizacja jest zainstalowana. Uruchom Tavrel ponownie, aby używać nowej wersji.";

// A version's canonical form: trimmed, and a trailing "+r<digits>" after the
// first character read as ".<digits>" ("0.2.0+r2366" is 0.2.0.2366).
std::string CanonicalVersion(std::string_view v);
// Whether release is an update over current: not the same canonical text,
// and either not both numeric or release numerically greater (parts compared
// as whole numbers of any length, a missing part 0).
bool IsUpdate(std::string_view release, std::string_view current);

// What the state and the stager read of a resolved release.
Envelope StateEnvelope(const releaseenvelope::Resolved& r);
Resolved StagerRelease(const releaseenvelope::Resolved& r);

// The status of an installation whose updates the store manages: "state"
// and "channel" "store", the running version, nothing fetched.
cv1::UpdateStatus StoreStatus(std::string_view current_version);

// The service's fixed parts.
struct ServiceOptions {
  std::shared_ptr<const releaseenvelope::ReleaseResolver> Resolver;
  std::shared_ptr<clientupdate::Installer> Installer;
  StateStore State;
  std::string Channel;      // reported in statuses ("alpha")
  std::string ChannelPath;  // "channels/<channel>.v2.json"
  std::string Component;    // "desktop"
  std::string Platform;
  std::string CurrentVersion;        // the running build's version
  std::shared_ptr<base::Clock> Now;  // null: the system clock
};

class Service {
 public:
  explicit Service(ServiceOptions o);
  // Stops the background refresh and download and waits for them.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // From a status less than 30 s old; else the old status at once with a
  // refresh in the background; with none yet, waits at most 3 s for the
  // first ("update status is being checked", or the refresh's failure).
  [[nodiscard]] base::Result<cv1::UpdateStatus> Status(const base::Context& ctx);
  // The changes the channel's release would make once its bundle is here
  // (whole in the cache, whether or not its download's task has ended).
  // Errors: DownloadingError, "download update bundle: %w", the
  // resolution's, the state's and the installer's.
  [[nodiscard]] base::Result<cv1::UpdatePlanResult> Plan(const base::Context& ctx);
  // Installs the channel's release and advances the update state; as Plan,
  // it takes a bundle already in the cache as ready. Errors:
  // DownloadingError, "refresh update plan: %w", "persist update
  // high-water mark: %w", the resolution's and the installer's.
  [[nodiscard]] base::Result<cv1::UpdateApplyResult> Apply(const base::Context& ctx);

 private:
  struct job;
  struct resolution {
    releaseenvelope::Resolved Release;
    clientupdate::State State;
  };

  base::Result<resolution> resolve(const base::Context& ctx);
  std::string currentVersion(const clientupdate::State* st) const;
  base::Result<cv1::UpdateStatus> checkChannel(const base::Context& ctx);
  base::Signal startRefresh();
  void runRefresh(base::Signal done);
  cv1::UpdateStatus withDownload(cv1::UpdateStatus st);
  void ensureDownload(const releaseenvelope::Resolved& r, bool force);
  std::shared_ptr<job> currentJob();
  base::Result<cv1::UpdatePlanResult> planRelease(const base::Context& ctx, const resolution& res);

  ServiceOptions o_;
  std::shared_ptr<base::Clock> clock_;
  base::Context root_;
  base::CancelFunc cancel_root_;

  base::OrderedMutex mu_{1, "clientupdate.Service.mu"};
  std::string applied_version_, applied_release_id_;
  bool applied_restart_ = false;

  base::OrderedMutex cache_mu_{2, "clientupdate.Service.cacheMu"};
  std::optional<cv1::UpdateStatus> cached_;
  base::Clock::TimePoint cached_at_{};
  std::optional<base::Signal> refreshing_;
  std::optional<base::Error> refresh_err_;

  base::OrderedMutex download_mu_{2, "clientupdate.Service.downloadMu"};
  std::shared_ptr<job> download_;

  // Last member: joined first, while everything the tasks touch is alive.
  runtime::TaskGroup tasks_;
};

}  // namespace tavrel::clientupdate
