// The per-server registries besides the repositories: the activation of
// every server this installation is enrolled with, the name each server
// publishes for itself, and the lock-release requests its view lists for
// this client.
//
// Activation events leave while mu_ is still held, so subscribers see them
// in the order of the changes; the projection and lock-release events leave
// after it is released.
#include <algorithm>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "pkg/ipcserver/event_names.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"

namespace tavrel::ipcserver {

namespace cv1 = contract::v1;

namespace {

constexpr char kActivationChanged[] = "activation.changed";
using detail::kProjectionChanged;
constexpr char kLockReleaseChanged[] = "lock_release.changed";

}  // namespace

// An empty function switches the capacity lookup off again. The source is called by
// allActivations, on its own copy and without mu_.
void Server::SetServerCapacitySource(ServerCapacitySource source) {
  std::unique_lock lock(mu_);
  server_capacity_source_ = std::move(source);
}

// Replaces the whole record of that server, except that a name set through
// SetBrokerServerDisplayName wins over status.DisplayName. With "Broker" recorded, registering
// "Own Name" stores and announces "Broker".
void Server::RegisterActivation(cv1::ActivationStatus status) {
  std::unique_lock lock(mu_);
  if (auto it = broker_server_names_.find(status.ServerID); it != broker_server_names_.end() && !it->second.empty()) {
    status.DisplayName = it->second;
  }
  // The key is read from status before the next line moves it away. From there on only stored is
  // valid, which is why the event is encoded from it.
  auto& stored = activations_[status.ServerID];
  stored = std::move(status);
  NewRepoEvent("", kActivationChanged, cv1::ToJSON(stored));
}

// Only the view fields are taken from observed; name, role, readiness and the rest keep their
// stored values. An unknown server is ignored rather than created. Values are not compared, so
// each call for a known server emits an event.
void Server::SetActivationFreshness(const cv1::ActivationStatus& observed) {
  std::unique_lock lock(mu_);
  auto it = activations_.find(observed.ServerID);
  if (it == activations_.end()) return;
  auto& a = it->second;
  a.ViewGeneration = observed.ViewGeneration;
  a.ViewGeneratedAt = observed.ViewGeneratedAt;
  a.ViewSyncedAt = observed.ViewSyncedAt;
  a.ViewSyncError = observed.ViewSyncError;
  a.ViewSyncFailures = observed.ViewSyncFailures;
  a.ServerViewGeneration = observed.ServerViewGeneration;
  a.ServerViewProducedAt = observed.ServerViewProducedAt;
  a.Detached = observed.Detached;
  NewRepoEvent("", kActivationChanged, cv1::ToJSON(a));
}

// The name is kept even when the server has no activation yet. No event leaves in that case;
// RegisterActivation applies the name when the record arrives.
void Server::SetBrokerServerDisplayName(const std::string& server_id, const std::string& name) {
  if (server_id.empty() || name.empty()) return;
  std::unique_lock lock(mu_);
  // operator[] creates an empty entry for a new server. Since name is not empty here, the
  // comparison below cannot mistake that entry for an unchanged name.
  auto& stored = broker_server_names_[server_id];
  if (stored == name) return;
  stored = name;
  auto it = activations_.find(server_id);
  if (it == activations_.end()) return;
  it->second.DisplayName = name;
  NewRepoEvent("", kActivationChanged, cv1::ToJSON(it->second));
}

// Changes the record without an event, so clients see the new values at their next listing or with
// the next event that carries the record. A later RegisterActivation replaces both values.
void Server::SetActivationRepositoryReadiness(const std::string& server_id, bool ready, int64_t pending) {
  std::unique_lock lock(mu_);
  auto it = activations_.find(server_id);
  if (it == activations_.end()) return;
  it->second.RepositoriesReady = ready;
  it->second.PendingRequiredRepositories = pending;
}

// False means that the server has no activation, and that nothing was stored or announced. Setting
// the value it already has still emits an event.
bool Server::SetActivationSessionTimeout(const std::string& server_id, int64_t minutes) {
  std::unique_lock lock(mu_);
  auto it = activations_.find(server_id);
  if (it == activations_.end()) return false;
  it->second.SessionTimeoutMin = static_cast<decltype(it->second.SessionTimeoutMin)>(minutes);
  NewRepoEvent("", kActivationChanged, cv1::ToJSON(it->second));
  return true;
}

bool Server::SetActivationRealmAlias(const std::string& server_id, const std::string& alias) {
  std::unique_lock lock(mu_);
  auto it = activations_.find(server_id);
  if (it == activations_.end()) return false;
  it->second.RealmAlias = alias;
  NewRepoEvent("", kActivationChanged, cv1::ToJSON(it->second));
  return true;
}

// All registries are cleared under one lock, so no reader finds the server in one and missing from
// another. The name goes too, so a later registration starts with its own.
void Server::RemoveServer(const std::string& server_id) {
  // Stays a placeholder unless requests are really dropped, so Fire below needs no condition.
  base::Signal fired = base::Signal::Never();
  {
    std::unique_lock lock(mu_);
    activations_.erase(server_id);
    broker_server_names_.erase(server_id);
    if (auto it = lock_release_requests_.find(server_id); it != lock_release_requests_.end()) {
      // The exchange hands out the old signal for firing and leaves a fresh one for later waiters.
      // A stored but empty list is no loss to anyone, so it is erased without waking them.
      if (!it->second.empty()) fired = std::exchange(lock_release_changed_, base::Signal());
      lock_release_requests_.erase(it);
    }
    // Null entries are skipped by the first test, which also guards the call to ServerID.
    std::erase_if(repos_, [&](const auto& entry) { return entry.second && entry.second->ServerID() == server_id; });
  }
  fired.Fire();
  // Emitted even when nothing was known of the server.
  NewRepoEvent("", kProjectionChanged);
}

// Copies the records and the source under the shared lock, then asks the source with the lock
// released. The source may therefore call back into the server, even a method that takes mu_
// exclusively; under the lock that would deadlock.
std::vector<cv1::ActivationStatus> Server::allActivations() const {
  std::vector<cv1::ActivationStatus> out;
  ServerCapacitySource capacity;
  {
    std::shared_lock lock(mu_);
    out.reserve(activations_.size());
    for (const auto& [id, a] : activations_) out.push_back(a);
    capacity = server_capacity_source_;
  }
  if (!capacity) return out;
  for (auto& a : out) {
    // The source's answer replaces the copied value, so nullopt clears a capacity given at
    // registration. Detached servers are not asked about and keep what they have.
    if (!a.Detached) a.StorageCapacity = capacity(a.ServerID);
  }
  return out;
}

// Gives the record as stored: unlike allActivations, it does not ask the capacity source.
std::optional<cv1::ActivationStatus> Server::activationOf(const std::string& server_id) const {
  std::shared_lock lock(mu_);
  auto it = activations_.find(server_id);
  if (it == activations_.end()) return std::nullopt;
  return it->second;
}

void Server::SetLockReleaseProjection(const std::string& server_id, std::vector<cv1::LockReleaseRequest> requests) {
  bool changed = false;
  base::Signal fired = base::Signal::Never();
  {
    std::unique_lock lock(mu_);
    auto it = lock_release_requests_.find(server_id);
    // A server without a stored list counts as an empty one; the records
    // compare member by member.
    const bool same = it == lock_release_requests_.end() ? requests.empty() : it->second == requests;
    if (!same) {
      lock_release_requests_[server_id] = std::move(requests);
      changed = true;
      // Swapped under the same lock as the list, so a signal taken before this change is the one
      // fired, and one taken after it waits for the next change.
      fired = std::exchange(lock_release_changed_, base::Signal());
    }
  }
  if (!changed) return;
  // Fired once mu_ is free, so that a woken task can read the new list straight away.
  fired.Fire();
  NewRepoEvent("", kLockReleaseChanged);
}

// Take the signal first and read the requests afterwards. In the opposite order, a change between
// the two steps fires a signal the caller never held.
base::Signal Server::LockReleaseChanges() const {
  std::shared_lock lock(mu_);
  return lock_release_changed_;
}

// Keeps the order of the projection. The lookup uses find because a shared lock does not allow
// operator[] to insert.
std::vector<cv1::LockReleaseRequest> Server::LockReleaseRequests(const std::string& server_id,
                                                                 const std::string& repo_id) const {
  std::vector<cv1::LockReleaseRequest> out;
  std::shared_lock lock(mu_);
  auto it = lock_release_requests_.find(server_id);
  if (it == lock_release_requests_.end()) return out;
  std::ranges::copy_if(it->second, std::back_inserter(out),
                       [&](const cv1::LockReleaseRequest& r) { return r.RepoID == repo_id; });
  return out;
}

// Searches only the given server's list, and returns a copy that stays valid after the lock is
// released.
std::optional<cv1::LockReleaseRequest> Server::projectedLockRelease(const std::string& server_id,
                                                                    const std::string& request_id) const {
  std::shared_lock lock(mu_);
  auto it = lock_release_requests_.find(server_id);
  if (it == lock_release_requests_.end()) return std::nullopt;
  auto found = std::ranges::find(it->second, request_id, &cv1::LockReleaseRequest::RequestID);
  if (found == it->second.end()) return std::nullopt;
  return *found;
}

// Joins the lists of all servers, newest update first and equal times by ascending RequestID.
// Sorting works on the copy, so writers are held up only while it is made.
std::vector<cv1::LockReleaseRequest> Server::allLockReleaseRequests() const {
  std::vector<cv1::LockReleaseRequest> out;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, list] : lock_release_requests_) out.insert(out.end(), list.begin(), list.end());
  }
  // Both times are UTC RFC 3339 texts, so comparing the texts follows the
  // times (up to fractions of unequal length within one second).
  std::ranges::sort(out, [](const cv1::LockReleaseRequest& a, const cv1::LockReleaseRequest& b) {
    if (a.UpdatedAt != b.UpdatedAt) return a.UpdatedAt > b.UpdatedAt;
    return a.RequestID < b.RequestID;
  });
  return out;
}

}  // namespace tavrel::ipcserver
