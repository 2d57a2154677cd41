// service.cpp: status, plan and installation of the channel's release.
#include "pkg/clientupdate/service.hpp"

#include <mutex>
#include <utility>

#include "pkg/base/format.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::clientupdate {

using base::Errorf;
using base::Fail;

namespace {

// Empty input is refused, which is what makes numeric reject "1..2" and "1.". Signs and spaces are
// refused as well.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// True when every part between dots is made of digits: "1.2.3" and "7" pass, while "1.0-rc", ".1"
// and "" do not.
bool numeric(std::string_view v) {
  if (v.empty()) return false;
  size_t start = 0;
  while (true) {
    const size_t dot = v.find('.', start);
    if (!allDigits(v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Gives one part more than there are dots, so even an empty string yields one empty part. The
// views point into the caller's text, which must outlive them.
std::vector<std::string_view> parts(std::string_view v) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t dot = v.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(v.substr(start));
      return out;
    }
    out.push_back(v.substr(start, dot - start));
    start = dot + 1;
  }
}

// Compares two digit strings as whole numbers of any length.
int comparePart(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  // With leading zeros gone, the longer number is the larger one: "10" beats "9" by length, and
  // "007" equals "7". Nothing is converted to an integer, so no length can overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int compareNumeric(std::string_view a, std::string_view b) {
  const auto pa = parts(a);
  const auto pb = parts(b);
  // Missing parts count as 0, so 1.2 equals 1.2.0 and is below 1.2.1. Both sides must have passed
  // numeric.
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const int c = comparePart(i < pa.size() ? pa[i] : "0", i < pb.size() ? pb[i] : "0");
    if (c != 0) return c;
  }
  return 0;
}

// The byte counts travel as a payload beside the text, so a caller can read the progress without
// parsing the message.
base::Error downloading(int64_t have, int64_t total) {
  return base::Error::WithPayload(DownloadingError{.Have = have, .Total = total},
                                  base::Sprintf("update bundle is still downloading: %d of %d bytes", have, total));
}

// Both must match: the same version published under another release ID counts as a different
// release and gets its own download.
bool sameRelease(const releaseenvelope::Resolved& a, const releaseenvelope::Resolved& b) {
  return a.Envelope.ReleaseID == b.Envelope.ReleaseID && a.Manifest.Version == b.Manifest.Version;
}

}  // namespace

std::string CanonicalVersion(std::string_view v) {
  v = base::TrimSpace(v);
  const size_t at = v.rfind("+r");
  if (at != std::string_view::npos && at > 0 && allDigits(v.substr(at + 2))) {
    return std::string(v.substr(0, at)) + "." + std::string(v.substr(at + 2));
  }
  return std::string(v);
}

bool IsUpdate(std::string_view release, std::string_view current) {
  const std::string r = CanonicalVersion(release);
  const std::string c = CanonicalVersion(current);
  if (r == c) return false;
  // Versions that cannot be ordered, such as "dev" against "1.2.0", count as an update as soon as
  // they differ. Numeric ones must be strictly newer, so 1.2.0 is no update over 1.2.
  if (!numeric(r) || !numeric(c)) return true;
  return compareNumeric(r, c) > 0;
}

Envelope StateEnvelope(const releaseenvelope::Resolved& r) {
  return {
      .ReleaseID = r.Envelope.ReleaseID, .Sequence = r.Envelope.Sequence, .SecurityEpoch = r.Envelope.SecurityEpoch};
}

// Translates a resolved release into the installer's form. Progress, download, plan and
// installation all go through this one conversion, so they describe the same bundle.
Resolved StagerRelease(const releaseenvelope::Resolved& r) {
  Resolved out{.ManifestPath = r.Component.Manifest};
  for (const auto& a : r.Manifest.Artifacts) {
    out.Artifacts.push_back({.Source = a.Source, .SHA256 = a.SHA256, .Size = a.Size, .Kind = a.Kind});
  }
  return out;
}

cv1::UpdateStatus StoreStatus(std::string_view current_version) {
  return {.State = "store", .Channel = "store", .CurrentVersion = CanonicalVersion(current_version)};
}

// One background download of one release.
struct Service::job {
  releaseenvelope::Resolved Release;
  // True from the start, so a job counts as active from the moment it is visible, even before its
  // task has run. This and the next two fields are guarded by download_mu_.
  bool Running = true;
  // Once Running is false, an empty value means that the download succeeded.
  std::optional<base::Error> Err;
  base::Clock::TimePoint Finished{};
  base::Signal Done;
};

Service::Service(ServiceOptions o)
    : o_(std::move(o)), clock_(o_.Now ? o_.Now : base::Clock::Real()), root_(base::Context::Background(clock_)) {
  // Refresh and download contexts derive from this root, so one cancel reaches both kinds of task.
  std::tie(root_, cancel_root_) = base::Context::WithCancel(root_);
}

Service::~Service() {
  // Cancel comes before the wait; the other way round, destruction could last until a download
  // times out. The wait is needed because the tasks use this object.
  cancel_root_();
  tasks_.Wait();
}

base::Result<Service::resolution> Service::resolve(const base::Context& ctx) {
  if (!o_.Resolver || !o_.Installer) return Fail("client update service is incomplete");
  resolution res;
  // The stored state is loaded anew on each call, and the release is handed out only after its
  // envelope passes the check against that state.
  res.State = TAVREL_TRY(o_.State.Load());
  res.Release = TAVREL_TRY(o_.Resolver->Resolve(ctx, o_.ChannelPath, o_.Component, o_.Platform));
  const Envelope e = StateEnvelope(res.Release);
  TAVREL_TRY(res.State.Check(&e));
  return res;
}

// The version installed by this process wins, then the configured one, then the one in the stored
// state. A configured version of only spaces counts as missing, and without a state the answer is
// empty.
std::string Service::currentVersion(const clientupdate::State* st) const {
  if (!applied_version_.empty()) return CanonicalVersion(applied_version_);
  if (!base::TrimSpace(o_.CurrentVersion).empty()) return CanonicalVersion(o_.CurrentVersion);
  if (st) return CanonicalVersion(st->InstalledVersion);
  return "";
}

base::Result<cv1::UpdateStatus> Service::checkChannel(const base::Context& ctx) {
  cv1::UpdateStatus st;
  // Once an installation waits for a restart, the channel is not asked again. The current version
  // stays that of the running program, and the installed one is shown as available.
  if (applied_restart_) {
    st = {.State = "restart_required",
          .Channel = o_.Channel,
          .CurrentVersion = CanonicalVersion(o_.CurrentVersion),
          .AvailableVersion = applied_version_,
          .ReleaseID = applied_release_id_,
          .Summary = std::string(kRestartSummary),
          .RestartRequired = true};
  } else {
    auto res = TAVREL_TRY(resolve(ctx));
    st = {.State = "current",
          .Channel = o_.Channel,
          .CurrentVersion = currentVersion(&res.State),
          .ReleaseID = res.Release.Envelope.ReleaseID,
          .Summary = base::Sprintf("Podpisane wydanie %s, sequence %d", res.Release.SigningKeyID,
                                   res.Release.Envelope.Sequence)};
    if (IsUpdate(res.Release.Manifest.Version, st.CurrentVersion)) {
      st.State = "available";
      st.AvailableVersion = res.Release.Manifest.Version;
      st.RestartRequired = true;
      // The download starts as soon as an update is seen. It is not forced, so a recent failure is
      // not retried on every check.
      ensureDownload(res.Release, false);
    }
  }
  // Taken only to store the result, so readers of the cache do not wait for the channel. A failed
  // resolve has returned earlier and leaves the previous status in place.
  std::lock_guard l(cache_mu_);
  cached_ = st;
  cached_at_ = clock_->Now();
  return st;
}

base::Signal Service::startRefresh() {
  std::lock_guard l(cache_mu_);
  // At most one refresh runs at a time; later callers get the signal of the one under way.
  if (refreshing_) return *refreshing_;
  base::Signal done;
  // Set before the task starts and under the lock that runRefresh needs to clear it, so even a
  // very quick refresh cannot clear it too early.
  refreshing_ = done;
  tasks_.Start("clientupdate.refresh", [this, done] { runRefresh(done); });
  return done;
}

void Service::runRefresh(base::Signal done) {
  std::optional<base::Error> failed;
  // If a plan, an installation or another holder has mu_, this round is skipped instead of queued.
  // No error is recorded then, and the signal still fires.
  if (std::unique_lock l(mu_, std::try_to_lock); l.owns_lock()) {
    auto [ctx, cancel] = base::Context::WithTimeout(root_, kRefreshTimeout);
    if (auto st = checkChannel(ctx); !st) failed = st.error();
    cancel();
  }
  {
    std::lock_guard l(cache_mu_);
    // The marker and the error are settled before the signal fires, so a woken Status reads the
    // outcome and a new refresh can start.
    refreshing_.reset();
    if (failed) refresh_err_ = *failed;
  }
  done.Fire();
}

// Does not take mu_, so a long plan or installation does not block it. A known status is answered
// at once, even when old; only the very first call waits.
base::Result<cv1::UpdateStatus> Service::Status(const base::Context& ctx) {
  std::optional<cv1::UpdateStatus> st;
  bool fresh = false;
  {
    std::lock_guard l(cache_mu_);
    if (cached_) {
      st = cached_;
      fresh = clock_->Now() - cached_at_ < kStatusFresh;
    }
  }
  if (st) {
    // An old status is still returned now; the refresh serves later calls.
    if (!fresh) startRefresh();
    return withDownload(std::move(*st));
  }
  const base::Signal done = startRefresh();
  {
    // Ends at the first of three events: the refresh is done, the caller's context ends, or the
    // time limit passes. The refresh itself goes on, and what is in the cache afterwards decides
    // the answer.
    auto [wait, cancel] = base::Context::WithTimeout(base::Context::Background(clock_), kFirstStatusWait);
    (void)base::Wait(wait, {&done, &ctx.Done()});
    cancel();
  }
  {
    std::lock_guard l(cache_mu_);
    if (cached_) {
      st = cached_;
    } else if (refresh_err_) {
      return Fail(*refresh_err_);
    } else {
      return Fail("update status is being checked");
    }
  }
  return withDownload(std::move(*st));
}

// The pointer stays valid after the lock is released, but the job's changing fields must be read
// under download_mu_ again.
std::shared_ptr<Service::job> Service::currentJob() {
  std::lock_guard l(download_mu_);
  return download_;
}

cv1::UpdateStatus Service::withDownload(cv1::UpdateStatus st) {
  if (st.State != "available") return st;
  std::optional<job> copy;
  {
    std::lock_guard l(download_mu_);
    // A job for another version says nothing about this status, so the download fields stay unset.
    if (!download_ || download_->Release.Manifest.Version != st.AvailableVersion) return st;
    copy = *download_;
  }
  // A failed download is started again from here once the hold has passed, so repeated status
  // calls are enough to retry. The job is then copied again to report the new attempt.
  if (!copy->Running && copy->Err && clock_->Now() - copy->Finished >= kDownloadRetryHold) {
    ensureDownload(copy->Release, false);
    std::lock_guard l(download_mu_);
    if (download_) copy = *download_;
  }
  const auto progress = o_.Installer->DownloadProgress(StagerRelease(copy->Release));
  st.DownloadedBytes = progress.Have;
  st.DownloadTotal = progress.Total;
  // The installer's progress outranks the job record: a bundle that is complete reads "ready" even
  // while the job is still marked running or has failed.
  if (progress.Done) {
    st.Download = "ready";
  } else if (copy->Running) {
    st.Download = "downloading";
  } else if (copy->Err) {
    st.Download = "failed";
    st.DownloadError = copy->Err->Message();
  }
  return st;
}

void Service::ensureDownload(const releaseenvelope::Resolved& r, bool force) {
  if (!o_.Installer) return;
  std::shared_ptr<job> j;
  {
    std::lock_guard l(download_mu_);
    if (download_ && sameRelease(download_->Release, r)) {
      // A running or successful job for the same release is kept. A failed one is replaced only
      // after the hold, or at once when forced.
      if (download_->Running || !download_->Err) return;
      if (!force && clock_->Now() - download_->Finished < kDownloadRetryHold) return;
    }
    j = std::make_shared<job>(job{.Release = r});
    // Registered under the same lock as the check, so two callers cannot both start a download of
    // this release.
    download_ = j;
  }
  // The task holds its own reference to the job, which stays valid if a newer release takes its
  // place in download_.
  tasks_.Start("clientupdate.download", [this, j] {
    auto [ctx, cancel] = base::Context::WithTimeout(root_, kDownloadTimeout);
    base::Status st = o_.Installer->Download(ctx, StagerRelease(j->Release));
    cancel();
    {
      std::lock_guard l(download_mu_);
      // The end, the error and the time are written under one lock, so no reader sees a stopped
      // job without its result. The download itself ran without the lock.
      j->Running = false;
      if (!st) j->Err = st.error();
      j->Finished = clock_->Now();
    }
    j->Done.Fire();
  });
}

base::Result<cv1::UpdatePlanResult> Service::Plan(const base::Context& ctx) {
  // Keeps plans, installations and channel checks apart, since they share the applied_ fields.
  std::lock_guard l(mu_);
  if (applied_restart_) {
    return cv1::UpdatePlanResult{.CurrentVersion = CanonicalVersion(o_.CurrentVersion),
                                 .AvailableVersion = applied_version_,
                                 .ReleaseID = applied_release_id_,
                                 .RestartRequired = true};
  }
  std::optional<job> j;
  if (auto cur = currentJob()) {
    // currentJob has already released this mutex. The copy lets the slow calls below run without
    // it.
    std::lock_guard dl(download_mu_);
    j = *cur;
  }
  // A job whose bundle lies whole in the cache counts as done: the status
  // reads "ready" from the cache alone, and the task records its end only a
  // moment later, so an answer that waited for the task would refuse what
  // the card has just offered.
  bool landed = false;
  if (j && j->Running) {
    const auto p = o_.Installer->DownloadProgress(StagerRelease(j->Release));
    if (!p.Done) return Fail(downloading(p.Have, p.Total));
    landed = true;
  }
  resolution res;
  // Reusing the job's release saves asking the channel again. A landed job is tested separately,
  // because its task has not yet set the finish time.
  const bool reusable = landed || (j && !j->Err && clock_->Now() - j->Finished < kDownloadReuse);
  if (reusable && o_.Resolver && o_.Installer) {
    res.State = TAVREL_TRY(o_.State.Load());
    const Envelope e = StateEnvelope(j->Release);
    // The stored state may have moved on since the download, so the release is checked again. If
    // it no longer passes, the code falls through to a full resolve instead of failing.
    if (res.State.Check(&e)) {
      res.Release = j->Release;
      return planRelease(ctx, res);
    }
  }
  res = TAVREL_TRY(resolve(ctx));
  return planRelease(ctx, res);
}

base::Result<cv1::UpdatePlanResult> Service::planRelease(const base::Context& ctx, const resolution& res) {
  const std::string current = currentVersion(&res.State);
  cv1::UpdatePlanResult out{.CurrentVersion = current,
                            .AvailableVersion = res.Release.Manifest.Version,
                            .ReleaseID = res.Release.Envelope.ReleaseID};
  // Without an update the plan comes back with versions and no changes, and nothing is downloaded.
  if (!IsUpdate(res.Release.Manifest.Version, current)) return out;
  const Resolved release = StagerRelease(res.Release);
  const auto progress = o_.Installer->DownloadProgress(release);
  if (!progress.Done) {
    if (auto cur = currentJob()) {
      std::lock_guard dl(download_mu_);
      // A recent failure of this same release is reported with its cause. Otherwise each request
      // would start another attempt and hide the reason.
      if (sameRelease(cur->Release, res.Release) && !cur->Running && cur->Err &&
          clock_->Now() - cur->Finished < kDownloadRetryHold) {
        return Fail(Errorf("download update bundle: %w", *cur->Err));
      }
    }
    // Forced, so an earlier failure does not block the attempt. The caller gets the downloading
    // error with the counts so far and has to ask again later.
    ensureDownload(res.Release, true);
    return Fail(downloading(progress.Have, progress.Total));
  }
  auto planned = TAVREL_TRY(o_.Installer->Plan(ctx, release));
  out.Changes = std::move(planned.Changes);
  out.RestartRequired = planned.RestartRequired;
  return out;
}

base::Result<cv1::UpdateApplyResult> Service::Apply(const base::Context& ctx) {
  std::lock_guard l(mu_);
  // A repeated call after a successful installation gives the same answer and does not touch the
  // files again.
  if (applied_restart_) return cv1::UpdateApplyResult{.InstalledVersion = applied_version_, .RestartRequired = true};
  if (auto cur = currentJob()) {
    bool running = false;
    {
      std::lock_guard dl(download_mu_);
      running = cur->Running;
    }
    if (running) {  // as in Plan: a bundle already in the cache is ready
      const auto p = o_.Installer->DownloadProgress(StagerRelease(cur->Release));
      if (!p.Done) return Fail(downloading(p.Have, p.Total));
    }
  }
  // Unlike Plan, an installation always resolves the channel anew and does not reuse the release
  // of the download job.
  auto res = TAVREL_TRY(resolve(ctx));
  const std::string current = currentVersion(&res.State);
  if (!IsUpdate(res.Release.Manifest.Version, current)) {
    return cv1::UpdateApplyResult{.InstalledVersion = current, .RestartRequired = false};
  }
  const Resolved release = StagerRelease(res.Release);
  // Planned again right before installing, so a refusal comes before the installation starts. Only
  // the restart flag of this plan is used further on.
  auto planned = o_.Installer->Plan(ctx, release);
  if (!planned) return Fail(Errorf("refresh update plan: %w", planned.error()));
  TAVREL_TRY(o_.Installer->Apply(ctx, release));

  // Recorded only after the installation succeeded, and before the state is saved, so this process
  // knows the installed version even if saving fails.
  applied_version_ = res.Release.Manifest.Version;
  applied_release_id_ = res.Release.Envelope.ReleaseID;
  applied_restart_ = planned->RestartRequired;
  {
    std::lock_guard cl(cache_mu_);
    // The cached status still offers the release just installed; dropping it makes the next Status
    // wait for a new check.
    cached_.reset();
  }
  const Envelope e = StateEnvelope(res.Release);
  auto next = TAVREL_TRY(res.State.Advance(&e, res.Release.Manifest.Version));
  // An error here concerns only the stored state: the new files are already in place.
  if (base::Status st = o_.State.Save(std::move(next)); !st) {
    return Fail(Errorf("persist update high-water mark: %w", st.error()));
  }
  return cv1::UpdateApplyResult{.InstalledVersion = res.Release.Manifest.Version,
                                .RestartRequired = planned->RestartRequired};
}

}  // namespace tavrel::clientupdate
