/*
 * Builds the listing of local folders by filtering the store's records, probing each listed folder
 * and copying both into summaries. Probe results are kept between calls under mu_, so a repeated
 * listing asks the file system again only for entries that are new, moved or too old. A probe that
 * fails turns into a presence word and does not stop the listing.
 */
#include "cmd/tavrel/local_copy_presentation.hpp"

#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/statelane/repository_name.hpp"

namespace tavrel::cmd::detail {

using statelane::DeletedRepositoryName;

namespace cv1 = contract::v1;

namespace {

constexpr char kPresent[] = "present";
constexpr char kUnavailable[] = "unavailable";
constexpr char kChecking[] = "checking";

// The lifecycle steps in which a folder is bound to its repository.
bool presentedState(std::string_view state) {
  return state == localrepo::kStateAttached || state == localrepo::kStateAttaching ||
         state == localrepo::kStateRelocating || state == localrepo::kStateReconciling ||
         state == localrepo::kStateRepositoryCreated;
}

bool listed(const localrepo::Record& r, const localCopyPresentation::ActiveFunc& active) {
  if (r.RepoID.empty() || r.LocalPath.empty()) return false;
  // Withdrawn, deleted and dismissed copies are the projection's to show.
  if (r.RemoteDeletionObserved || r.ServerDeleteCompleted || r.LocalProjectionDismissed) return false;
  if (active && !active(r.ServerID)) return false;
  return presentedState(r.State);
}

// The order of the tests decides: a record with both Anchor and Sparse set is "virtual", while the
// summary's Sparse field still says true.
std::string kindOf(const localrepo::Record& r) {
  if (r.Anchor) return "virtual";
  if (r.Sparse) return "sparse";
  return "working_copy";
}

// A queued relocation replaces only the attached state; in any other state, such as relocating,
// the state itself is shown.
std::string lifecycleOf(const localrepo::Record& r) {
  if (r.RelocationQueued && r.State == localrepo::kStateAttached) return "relocation_queued";
  return r.State;
}

base::Result<std::filesystem::file_status> linkStatus(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::symlink_status(path, ec);
  if (ec) return base::Fail(base::ErrnoError("lstat", path, ec.value()));
  return st;
}

}  // namespace

localCopyPresentation::localCopyPresentation(std::shared_ptr<localrepo::Store> store, Options options)
    : store_(std::move(store)),
      active_(std::move(options.active)),
      clock_(options.clock ? std::move(options.clock) : base::Clock::Real()),
      stat_(std::move(options.stat)) {}

// stat must hold a callable, since calling an empty std::function throws; LocalRepositories puts
// linkStatus in place of an empty one.
std::string localRootPresence(
    const std::string& path,
    const std::function<base::Result<std::filesystem::file_status>(const std::string&)>& stat) {
  // A relative path names no folder yet, and a network share could stall a
  // listing on an unreachable host: neither is queried.
  if (!base::IsAbsPath(path) || path.starts_with("\\\\") || path.starts_with("//")) return kChecking;
  auto st = stat(path);
  // The query does not follow links: a link to a folder is not the folder.
  if (!st || st->type() != std::filesystem::file_type::directory) return kUnavailable;
  return kPresent;
}

std::vector<cv1::RepoSummary> localCopyPresentation::LocalRepositories() {
  std::vector<cv1::RepoSummary> out;
  if (!store_) return out;
  const auto records = store_->List();
  std::lock_guard lock(mu_);
  const auto now = clock_->Now();
  // The conditional yields a temporary, a copy of stat_ when that is set, and binding it to the
  // reference keeps it alive for the whole listing.
  const StatFunc& stat = stat_ ? stat_ : StatFunc(linkStatus);
  std::set<std::string> seen;
  for (const auto& r : records) {
    if (!listed(r, active_)) continue;
    // The NUL keeps the two parts apart: without it, server "a" with repository "bc" and server
    // "ab" with "c" would share one entry.
    std::string key = r.ServerID;
    key.push_back('\0');
    key += r.RepoID;
    seen.insert(key);

    auto& obs = observations_[key];
    // An empty presence marks an entry that operator[] has just created, because localRootPresence
    // never returns an empty string.
    if (obs.presence.empty() || obs.path != r.LocalPath || now - obs.at >= kObservationTTL) {
      obs = localRootObservation{.path = r.LocalPath, .presence = localRootPresence(r.LocalPath, stat), .at = now};
    }

    cv1::RepoSummary s;
    s.ID = r.RepoID;
    s.ServerID = r.ServerID;
    s.DisplayName = DeletedRepositoryName(r);
    s.LocalPath = r.LocalPath;
    s.Purpose = r.Purpose;
    s.Sparse = r.Sparse;
    s.LocalCopy = cv1::LocalCopySummary{
        .Path = r.LocalPath, .Kind = kindOf(r), .Presence = obs.presence, .Lifecycle = lifecycleOf(r)};
    out.push_back(std::move(s));
  }
  std::erase_if(observations_, [&](const auto& entry) { return !seen.contains(entry.first); });
  return out;
}

}  // namespace tavrel::cmd::detail
