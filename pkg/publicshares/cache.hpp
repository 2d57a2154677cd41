// cache.hpp: the daemon's per-server list of the public shares
// of the client's realm, with whether each list is fresh, loading, partly
// failed or unverified.
//
// The contract command that lists every public share answers from here
// without contacting a server. Each server's list is also kept in a
// disposable file beside its cached client view, shown after a restart as
// stale until a refresh confirms it. The verified differential state of a
// server and the per-server gate of share mutations live here too, so that
// a mutation's state receipt wins over any listing it overlaps.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/control/v1/records.hpp"
#include "pkg/ipcserver/services.hpp"
#include "pkg/publicshares/gate.hpp"
#include "pkg/publicshares/refresh.hpp"
#include "pkg/publicstate/publicstate.hpp"

namespace tavrel::publicshares {

// The suffix appended to a server's client-view cache file path.
inline constexpr char kPublicSharesCacheSuffix[] = ".public-shares.json";
// The largest cache file, written or read.
inline constexpr size_t kPublicSharesCacheMaxBytes = 33554432;

// The contract form of a share the server sent: every common member copied
// (an absent object list becomes an empty one); observation time, stale
// mark, server and repository display name are left for the caller.
contract::v1::PublicShareSummary PublicShareSummaryFromControl(const control::v1::PublicShareSummary& share);

namespace detail {

// "public link read superseded by mutation or activation": a listing that a
// share mutation, a rebinding or a detach overtook. Compared by identity.
const base::Error& errPublicLinksSuperseded();

// Who a bound server is and where its list is kept.
struct publicShareCacheBinding {
  std::string ServerID;  // "server_id"
  std::string ClientID;  // "client_id"
  std::string Address;   // "address"
  int64_t Port = 0;      // "port"
  std::string Path;      // never written: the absolute path of the cache file
  friend bool operator==(const publicShareCacheBinding&, const publicShareCacheBinding&) = default;
};

}  // namespace detail

// No operation returns an error to its caller: problems with the file are
// logged as warnings under "public-shares:<server>" and leave the list in
// memory as it is.
class PublicShareCache final : public ipcserver::PublicShareSource,
                               public ipcserver::PublicShareSnapshotSource,
                               public PublicShareCacheSetter,
                               public detail::publicShareRefreshDue,
                               public detail::publicShareScopedRefresh,
                               public detail::publicShareRefreshFailer,
                               public detail::publicSharePartialSetter,
                               public PublicShareDetachedSetter,
                               public PublicShareTracker,
                               public PublicShareBinder,
                               public PublicShareMutationGate {
 public:
  using Clock = std::function<base::WallTime()>;
  // now must not block: it is read under the cache's lock. Empty: the
  // system clock.
  explicit PublicShareCache(Clock now = {});
  PublicShareCache(const PublicShareCache&) = delete;
  PublicShareCache& operator=(const PublicShareCache&) = delete;

  // A new binding (any of the five values differs) starts a new epoch with
  // an empty state, then loads the server's file as unverified when the
  // path is absolute, the client identifier known and the server not
  // detached.
  void Bind(const std::string& server_id, const std::string& client_id, const std::string& address, int64_t port,
            const std::string& cache_file) override;
  void Track(const std::string& server_id) override;
  // Detaching starts a new epoch, deletes the file and forgets everything
  // but the flag; attaching again only clears the flag.
  void SetDetached(const std::string& server_id, bool detached) override;
  bool RefreshDue(const std::string& server_id) override;
  uint64_t BeginRefresh(const std::string& server_id) override;
  void EndRefresh(const std::string& server_id, uint64_t epoch) override;
  // Dropped silently when the epoch moved on or a share mutation began,
  // ended or runs since BeginRefresh.
  void CompleteRefresh(const std::string& server_id, uint64_t epoch,
                       std::vector<contract::v1::PublicShareSummary> shares,
                       std::vector<std::string> failed_repo_ids) override;
  void FailRefresh(const std::string& server_id, uint64_t epoch) override;
  void Set(const std::string& server_id, std::vector<contract::v1::PublicShareSummary> shares) override;
  void SetPartial(const std::string& server_id, std::vector<contract::v1::PublicShareSummary> shares,
                  std::vector<std::string> failed_repo_ids) override;

  contract::v1::PublicShareListResult Snapshot() override;
  std::vector<contract::v1::PublicShareSummary> List() override;

  // The differential state request for the server's verified snapshot (an
  // empty one when the epoch is not current or the snapshot belongs to
  // another realm), and the server's mutation serial now.
  std::pair<publicstate::Request, uint64_t> stateRequest(const std::string& server_id, const std::string& realm_id,
                                                         uint64_t epoch);
  // Checks the answer against the stored snapshot and makes the result the
  // server's confirmed list. errPublicLinksSuperseded when the epoch moved
  // on, the server detached or a mutation began, ended or runs since
  // stateRequest; otherwise the refusal of Apply. Nothing changes on error.
  [[nodiscard]] base::Status completeState(const std::string& server_id, uint64_t epoch, uint64_t serial,
                                           const publicstate::Request& request, const publicstate::Response& response,
                                           const publicstate::Binding& expected);

  // One share mutation of a server at a time; the wait holds no lock.
  [[nodiscard]] base::Result<PublicShareMutation> beginMutation(const base::Context& ctx,
                                                                const std::string& server_id) override;
  bool applyReceipt(const std::string& server_id, const std::string& client_id, uint64_t epoch,
                    const control::v1::PublicShareResult& result) override;

 private:
  struct gate;
  // A list that holds no element may still be written as [] (a receipt
  // that removed the last share) rather than null (a refresh that found
  // none).
  using shareList = std::optional<std::vector<contract::v1::PublicShareSummary>>;

  void release(const std::string& server_id, const std::shared_ptr<gate>& g);
  void setPartialLocked(const std::string& server_id, std::vector<contract::v1::PublicShareSummary> shares,
                        const std::vector<std::string>& failed_repo_ids);
  void saveLocked(const std::string& server_id);
  void loadLocked(const std::string& server_id, const detail::publicShareCacheBinding& binding);
  uint64_t epochLocked(const std::string& server_id) const;
  bool flagLocked(const std::map<std::string, bool>& m, const std::string& server_id) const;

  std::shared_mutex mu_;
  std::map<std::string, shareList> byServer_;
  std::map<std::string, base::WallTime> observed_;
  std::map<std::string, bool> failed_;
  std::map<std::string, bool> blocked_;
  std::map<std::string, bool> loading_;
  std::map<std::string, detail::publicShareCacheBinding> bindings_;
  std::map<std::string, uint64_t> epochs_;
  uint64_t generation_ = 0;
  const Clock now_;
  std::map<std::string, publicstate::Snapshot> states_;
  std::map<std::string, uint64_t> stateSerial_;
  std::map<std::string, uint64_t> refreshSerial_;
  std::map<std::string, bool> mutating_;
  std::map<std::string, bool> mutationConfirmed_;
  std::map<std::string, std::shared_ptr<gate>> mutationGates_;
};

namespace detail {

// Writes the cache file atomically (temporary ".public-shares-*.tmp" beside
// it, owner-only) once its folder is found private. Errors: "cache exceeds
// size limit", the privacy check's, the write's.
[[nodiscard]] base::Status writePublicShareCache(const std::string& path, std::string_view bytes);

}  // namespace detail
}  // namespace tavrel::publicshares
