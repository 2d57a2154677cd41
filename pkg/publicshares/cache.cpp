/*
 * Keeps each server's list of public shares in memory and mirrors it to a small file tied to the
 * server's binding, so that a later start can show the last known list, marked stale, until a
 * refresh confirms it. Refreshes run outside the lock between BeginRefresh and EndRefresh.
 * Mutations pass one at a time through a per-server gate and settle through applyReceipt. A
 * per-server epoch drops results that outlive a rebind or detach, and a per-server serial drops
 * reads that overlap a mutation. The maps are guarded by mu_, and a generation number rises when
 * the visible state changes.
 */
#include "pkg/publicshares/cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <tuple>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/privatefile/privatefile.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::publicshares {

namespace cv1 = contract::v1;
namespace ctl = control::v1;

namespace {

// Written into each file and compared on load; a file with any other number is ignored, not
// converted.
constexpr int64_t kCacheSchema = 1;
// Stands for "never confirmed" in the file; the decoder turns this exact text back into an absent
// time.
constexpr char kZeroTime[] = "0001-01-01T00:00:00Z";
// A list falls due for refresh well before it counts as stale: at two minutes old, RefreshDue says
// yes while Snapshot still shows it as fresh.
constexpr auto kRefreshAge = std::chrono::seconds(60);
constexpr auto kStaleAge = std::chrono::minutes(5);

talk::Logger logFor(const std::string& server_id) { return talk::With("public-shares:" + server_id); }

// Looks up without inserting, so it works on const maps and under a shared lock, where operator[]
// would not. A missing counter reads as 0 and a missing flag as false.
template <class V>
V valueOr(const std::map<std::string, V>& m, const std::string& key, V fallback = {}) {
  auto it = m.find(key);
  return it == m.end() ? fallback : it->second;
}

std::string timeText(base::WallTime t) { return base::FormatRFC3339Nano(t); }

// The file record: schema, binding (without its path), confirmation time,
// list.
std::string encodeCacheFile(const detail::publicShareCacheBinding& b, const std::optional<base::WallTime>& observed,
                            const std::optional<std::vector<cv1::PublicShareSummary>>& shares) {
  base::json::Value v = base::json::Value::object();
  v["schema"] = kCacheSchema;
  base::json::Value binding = base::json::Value::object();
  binding["server_id"] = b.ServerID;
  binding["client_id"] = b.ClientID;
  binding["address"] = b.Address;
  binding["port"] = b.Port;
  v["binding"] = std::move(binding);
  v["observed"] = observed ? timeText(*observed) : std::string(kZeroTime);
  // An absent list is written as null and an empty one as an empty array. setPartialLocked leaves
  // the list absent when there is nothing to store, while applyReceipt can leave an empty one.
  if (shares) {
    base::json::Value list = base::json::Value::array();
    for (const cv1::PublicShareSummary& s : *shares) list.push_back(cv1::ToJSON(s));
    v["shares"] = std::move(list);
  } else {
    v["shares"] = nullptr;
  }
  return base::json::Encode(v);
}

struct cacheFile {
  int64_t schema = 0;
  detail::publicShareCacheBinding binding;
  std::optional<base::WallTime> observed;
  std::vector<cv1::PublicShareSummary> shares;
};

// Members the record does not know are ignored.
base::Result<cacheFile> decodeCacheFile(std::string_view bytes) {
  auto v = TAVREL_TRY(base::json::Decode(bytes, {.max_bytes = kPublicSharesCacheMaxBytes}));
  base::json::ObjectReader r(v, "public share cache");
  cacheFile f;
  // A record without a schema number gets 0, which does not match kCacheSchema, so loadLocked
  // drops it.
  f.schema = TAVREL_TRY(r.OptionalInt("schema")).value_or(0);
  if (const base::json::Value* b = TAVREL_TRY(r.OptionalObject("binding"))) {
    base::json::ObjectReader br(*b, "public share cache binding");
    f.binding.ServerID = TAVREL_TRY(br.OptionalString("server_id")).value_or("");
    f.binding.ClientID = TAVREL_TRY(br.OptionalString("client_id")).value_or("");
    f.binding.Address = TAVREL_TRY(br.OptionalString("address")).value_or("");
    f.binding.Port = TAVREL_TRY(br.OptionalInt("port")).value_or(0);
  }
  if (auto observed = TAVREL_TRY(r.OptionalString("observed")); observed && *observed != kZeroTime) {
    f.observed = TAVREL_TRY(base::ParseRFC3339(*observed)).time;
  }
  if (const base::json::Value* shares = TAVREL_TRY(r.OptionalArray("shares"))) {
    for (const base::json::Value& s : *shares) {
      cv1::PublicShareSummary share;
      // One unreadable share fails the whole decode, so a partly read list is never returned.
      TAVREL_TRY(cv1::FromJSON(s, share));
      f.shares.push_back(std::move(share));
    }
  }
  return f;
}

// A share observed more than five minutes ago, or at no readable time.
bool shareStale(const cv1::PublicShareSummary& s, base::WallTime now) {
  // A share already marked stale stays so whatever its time says; this keeps loaded shares and
  // those of failed repositories stale until a new listing replaces them.
  if (s.Stale || s.ObservedAt.empty()) return true;
  auto t = base::ParseRFC3339(s.ObservedAt);
  return !t || now - t->time > kStaleAge;
}

bool absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

}  // namespace

namespace detail {

const base::Error& errPublicLinksSuperseded() {
  static const base::Error err = base::Error::New("public link read superseded by mutation or activation");
  return err;
}

}  // namespace detail

// Leaves ServerID, RepoDisplayName, ObservedAt and Stale for the caller, since the control record
// does not supply them here. completeState sets the first two and setPartialLocked the others;
// applyReceipt sets all four itself.
cv1::PublicShareSummary PublicShareSummaryFromControl(const ctl::PublicShareSummary& share) {
  cv1::PublicShareSummary out;
  out.InvitationMessage = share.InvitationMessage;
  out.PublicURL = share.PublicURL;
  out.ChannelID = share.ChannelID;
  out.RepoID = share.RepoID;
  out.Alias = share.Alias;
  out.Slug = share.Slug;
  out.State = share.State;
  out.SourceRoot = share.SourceRoot;
  out.Recipients = share.Recipients;
  out.PasswordProtected = share.PasswordProtected;
  out.DoNotFollow = share.DoNotFollow;
  // Filled even when the source has no objects, so the result carries an empty list, not an absent
  // one.
  out.ObjectMap.emplace();
  if (share.Objects) {
    for (const ctl::PublicShareObject& o : *share.Objects) {
      out.ObjectMap->push_back(
          {.PublicID = o.PublicID, .RepoPath = o.RepoPath, .DisplayName = o.DisplayName, .Size = o.Size});
    }
  }
  out.UpdatedAt = share.UpdatedAt;
  return out;
}

namespace detail {

base::Status writePublicShareCache(const std::string& path, std::string_view bytes) {
  // Checked before the disk is touched, so an oversized list leaves the earlier file in place. The
  // limit is the same one that loading applies.
  if (bytes.size() > kPublicSharesCacheMaxBytes) return base::Fail("cache exceeds size limit");
  TAVREL_TRY(privatefile::Verify(std::filesystem::path(path).parent_path()));
  return base::WriteFileAtomic(path, bytes, {.mode = 0600, .temp_prefix = ".public-shares-", .temp_suffix = ".tmp"});
}

}  // namespace detail

// Admits one mutation at a time. A released place wakes every waiter; the
// first to take it wins and the others wait for the next release.
struct PublicShareCache::gate {
  std::mutex mu;
  bool taken = false;
  base::Signal freed;

  // Returns Ok once the place is held, and the caller must then call give() exactly once. On an
  // error the place was not taken and must not be given back.
  base::Status take(const base::Context& ctx) {
    for (;;) {
      base::Signal wait_for;
      {
        std::lock_guard lock(mu);
        if (!taken) {
          taken = true;
          return base::Ok();
        }
        // The signal is copied under the same lock that saw the place taken. A give() that runs
        // before the wait starts then fires this very signal, so the wakeup is not lost.
        wait_for = freed;
      }
      if (auto fired = base::Wait(ctx, {&wait_for}); !fired) return base::Fail(fired.error());
    }
  }

  void give() {
    base::Signal wake;
    {
      std::lock_guard lock(mu);
      taken = false;
      // A fresh signal is put in place for later waiters; the old one, once fired, would wake them
      // at once and make them spin. Firing after the lock is dropped lets the woken waiters take
      // mu straight away.
      wake = std::exchange(freed, base::Signal());
    }
    wake.Fire();
  }
};

// An empty clock means real wall time; passing one lets the caller control every age computed
// here.
PublicShareCache::PublicShareCache(Clock now)
    : now_(now ? std::move(now) : Clock([] { return base::Clock::Real()->WallNow(); })) {}

uint64_t PublicShareCache::epochLocked(const std::string& server_id) const { return valueOr(epochs_, server_id); }

bool PublicShareCache::flagLocked(const std::map<std::string, bool>& m, const std::string& server_id) const {
  return valueOr(m, server_id, false);
}

void PublicShareCache::Bind(const std::string& server_id, const std::string& client_id, const std::string& address,
                            int64_t port, const std::string& cache_file) {
  const detail::publicShareCacheBinding next{
      .ServerID = server_id, .ClientID = client_id, .Address = address, .Port = port, .Path = cache_file};
  std::unique_lock lock(mu_);
  // Binding again with equal values changes nothing, so the list and any running refresh survive.
  // From epoch 0, a first Bind gives 1, the same call again keeps 1, and a call with another port
  // gives 2.
  if (auto it = bindings_.find(server_id); it != bindings_.end() && it->second == next) return;
  ++epochs_[server_id];
  bindings_[server_id] = next;
  states_.erase(server_id);
  byServer_.erase(server_id);
  observed_.erase(server_id);
  failed_.erase(server_id);
  loading_.erase(server_id);
  ++generation_;
  // The file is used only with an absolute path and a client id, the same conditions saveLocked
  // applies. A detached server gets its binding recorded but nothing is loaded.
  if (absolute(cache_file) && !client_id.empty() && !flagLocked(blocked_, server_id)) loadLocked(server_id, next);
}

// Needs mu_ held exclusively. Each early return leaves the server without a list, as Bind has just
// cleared it.
void PublicShareCache::loadLocked(const std::string& server_id, const detail::publicShareCacheBinding& binding) {
  // Only a regular file is read; a link or anything else at the path is
  // left alone without a word.
  struct stat st {};
  // lstat looks at the path itself, not at a link's target. A missing file passes this test and
  // ends quietly in the not-found case below.
  if (::lstat(binding.Path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return;
  auto load = [&]() -> base::Result<cacheFile> {
    TAVREL_TRY(privatefile::Verify(binding.Path));
    auto bytes =
        TAVREL_TRY(base::ReadFilePrefix(binding.Path, kPublicSharesCacheMaxBytes + 1, base::FileLinks::kRefuse));
    if (bytes.size() > kPublicSharesCacheMaxBytes) return base::Fail("cache exceeds size limit");
    return decodeCacheFile(bytes);
  };
  auto file = load();
  if (!file) {
    if (!base::IsNotExist(file.error()))
      logFor(server_id).Warnf("ignore disposable local listing cache: %v", file.error());
    return;
  }
  const detail::publicShareCacheBinding& stored = file->binding;
  // A file left by another client, address or port is not shown under this binding. The path is
  // not compared because the record does not hold it.
  if (file->schema != kCacheSchema || stored.ServerID != binding.ServerID || stored.ClientID != binding.ClientID ||
      stored.Address != binding.Address || stored.Port != binding.Port) {
    return;
  }
  for (const cv1::PublicShareSummary& s : file->shares) {
    // A single share of another server rejects the whole file.
    if (s.ServerID != server_id) return;
  }
  for (cv1::PublicShareSummary& s : file->shares) s.Stale = true;
  byServer_[server_id] = std::move(file->shares);
  if (file->observed) {
    observed_[server_id] = *file->observed;
  } else {
    observed_.erase(server_id);
  }
  // Makes RefreshDue answer yes at once, even if the stored time is only ten seconds old, because
  // the list has not been confirmed since it was loaded.
  failed_[server_id] = true;
}

// Gives the server an empty list with no confirmation time. Snapshot then reports the result as
// stale and leaves AsOf unset until a full listing arrives.
void PublicShareCache::Track(const std::string& server_id) {
  std::unique_lock lock(mu_);
  if (byServer_.contains(server_id) || flagLocked(blocked_, server_id)) return;
  byServer_[server_id].emplace();
  ++generation_;
}

void PublicShareCache::SetDetached(const std::string& server_id, bool detached) {
  std::unique_lock lock(mu_);
  // Reattaching only lifts the block. The binding and list erased by the detach are not restored;
  // they come back through later calls such as Bind.
  if (!detached) {
    blocked_.erase(server_id);
    return;
  }
  blocked_[server_id] = true;
  // Refreshes and mutations that hold the old epoch can no longer store anything for this server.
  ++epochs_[server_id];
  loading_.erase(server_id);
  // The file must be removed before the binding is erased, since the binding is the only place its
  // path is kept. A file that is already gone is not an error.
  if (auto it = bindings_.find(server_id); it != bindings_.end() && !it->second.Path.empty()) {
    if (::unlink(it->second.Path.c_str()) != 0 && errno != ENOENT) {
      logFor(server_id).Warnf("cannot remove detached listing cache: %v",
                              base::ErrnoError("remove", it->second.Path, errno));
    }
  }
  bindings_.erase(server_id);
  states_.erase(server_id);
  byServer_.erase(server_id);
  observed_.erase(server_id);
  failed_.erase(server_id);
  ++generation_;
}

// Only answers the question; BeginRefresh is what marks the server as loading. A failed or never
// confirmed list is due at once. Otherwise a list confirmed at 12:00:00 is due from 12:01:00 on.
bool PublicShareCache::RefreshDue(const std::string& server_id) {
  std::shared_lock lock(mu_);
  if (flagLocked(blocked_, server_id) || flagLocked(loading_, server_id) || flagLocked(mutating_, server_id)) {
    return false;
  }
  if (flagLocked(failed_, server_id)) return true;
  auto observed = observed_.find(server_id);
  if (observed == observed_.end()) return true;
  return now_() - observed->second >= kRefreshAge;
}

uint64_t PublicShareCache::BeginRefresh(const std::string& server_id) {
  std::unique_lock lock(mu_);
  // Remembers the mutation serial at the start of the read. If it is 4 here and a mutation begins
  // and ends meanwhile, it becomes 6, and CompleteRefresh drops the older listing.
  refreshSerial_[server_id] = valueOr(stateSerial_, server_id);
  if (!flagLocked(blocked_, server_id)) {
    if (!byServer_.contains(server_id)) byServer_[server_id].emplace();
    loading_[server_id] = true;
    ++generation_;
  }
  // The caller hands this epoch back to CompleteRefresh, FailRefresh and EndRefresh. It is
  // returned for a detached server too, where nothing was marked as loading.
  return epochLocked(server_id);
}

// Needed after success and failure alike, because neither CompleteRefresh nor FailRefresh clears
// the loading mark. On an epoch mismatch the mark was already cleared, and one that is set now
// belongs to a newer refresh.
void PublicShareCache::EndRefresh(const std::string& server_id, uint64_t epoch) {
  std::unique_lock lock(mu_);
  if (epochLocked(server_id) != epoch || !flagLocked(loading_, server_id)) return;
  loading_.erase(server_id);
  ++generation_;
}

void PublicShareCache::CompleteRefresh(const std::string& server_id, uint64_t epoch,
                                       std::vector<cv1::PublicShareSummary> shares,
                                       std::vector<std::string> failed_repo_ids) {
  std::unique_lock lock(mu_);
  // Any of these means the listing may predate a change, so it is dropped without an error and the
  // current list stays.
  if (epochLocked(server_id) != epoch || valueOr(refreshSerial_, server_id) != valueOr(stateSerial_, server_id) ||
      flagLocked(mutating_, server_id)) {
    return;
  }
  setPartialLocked(server_id, std::move(shares), failed_repo_ids);
}

// Keeps the old list and its confirmation time; only the failed mark changes, which makes Snapshot
// report stale and RefreshDue answer yes.
void PublicShareCache::FailRefresh(const std::string& server_id, uint64_t epoch) {
  std::unique_lock lock(mu_);
  if (epochLocked(server_id) != epoch || flagLocked(blocked_, server_id)) return;
  failed_[server_id] = true;
  ++generation_;
}

void PublicShareCache::Set(const std::string& server_id, std::vector<cv1::PublicShareSummary> shares) {
  SetPartial(server_id, std::move(shares), {});
}

// Stores the list without the epoch, serial and mutation checks of CompleteRefresh; only a
// detached server is refused.
void PublicShareCache::SetPartial(const std::string& server_id, std::vector<cv1::PublicShareSummary> shares,
                                  std::vector<std::string> failed_repo_ids) {
  std::unique_lock lock(mu_);
  setPartialLocked(server_id, std::move(shares), failed_repo_ids);
}

// Replaces the list and saves it; needs mu_ held exclusively. With repositories A and B and B in
// failed_repo_ids, the new A shares are stored as fresh, the old B shares are carried over as
// stale, and old A shares missing from the new listing disappear.
void PublicShareCache::setPartialLocked(const std::string& server_id, std::vector<cv1::PublicShareSummary> shares,
                                        const std::vector<std::string>& failed_repo_ids) {
  if (flagLocked(blocked_, server_id)) return;
  const base::WallTime now = now_();
  const std::string observed_at = timeText(now);
  shareList next;
  for (cv1::PublicShareSummary& s : shares) {
    s.ObservedAt = observed_at;
    s.Stale = false;
    if (!next) next.emplace();
    next->push_back(std::move(s));
  }
  // The shares of repositories that could not be listed stay, marked
  // stale with the time they were last seen.
  const std::set<std::string> failed(failed_repo_ids.begin(), failed_repo_ids.end());
  if (auto old = byServer_.find(server_id); old != byServer_.end() && old->second && !failed.empty()) {
    for (const cv1::PublicShareSummary& s : *old->second) {
      if (!failed.contains(s.RepoID)) continue;
      cv1::PublicShareSummary kept = s;
      kept.Stale = true;
      if (!next) next.emplace();
      next->push_back(std::move(kept));
    }
  }
  byServer_[server_id] = std::move(next);
  failed_[server_id] = !failed.empty();
  // A partial listing does not confirm the whole list, so the earlier time stays and AsOf does not
  // move forward.
  if (failed.empty()) observed_[server_id] = now;
  ++generation_;
  saveLocked(server_id);
}

// Runs under mu_, so files are written in the order of the changes. A failed write is only logged;
// the list in memory stays in force.
void PublicShareCache::saveLocked(const std::string& server_id) {
  auto binding = bindings_.find(server_id);
  if (binding == bindings_.end() || !absolute(binding->second.Path) || binding->second.ClientID.empty()) return;
  std::optional<base::WallTime> observed;
  if (auto it = observed_.find(server_id); it != observed_.end()) observed = it->second;
  shareList shares;
  if (auto it = byServer_.find(server_id); it != byServer_.end()) shares = it->second;
  const std::string bytes = encodeCacheFile(binding->second, observed, shares);
  if (auto st = detail::writePublicShareCache(binding->second.Path, bytes); !st) {
    logFor(server_id).Warnf("cannot save disposable local listing cache: %v", st.error());
  }
}

cv1::PublicShareListResult PublicShareCache::Snapshot() {
  std::shared_lock lock(mu_);
  const base::WallTime now = now_();
  cv1::PublicShareListResult out;
  out.Shares.emplace();
  out.Generation = generation_;
  std::optional<base::WallTime> earliest;
  // AsOf is given only if every listed server has a confirmation time, and is then the earliest.
  // Servers confirmed at 10:00 and 10:03 give 10:00; adding one never confirmed leaves AsOf unset.
  bool all_confirmed = true;
  for (const auto& [server_id, list] : byServer_) {
    if (flagLocked(loading_, server_id)) out.Loading = true;
    auto observed = observed_.find(server_id);
    if (flagLocked(failed_, server_id) || observed == observed_.end() || now - observed->second > kStaleAge) {
      out.Stale = true;
    }
    if (observed == observed_.end()) {
      all_confirmed = false;
    } else if (!earliest || observed->second < *earliest) {
      earliest = observed->second;
    }
    if (!list) continue;
    for (const cv1::PublicShareSummary& s : *list) {
      cv1::PublicShareSummary copy = s;
      // Staleness by age is worked out on the copy, so the stored share is not changed under the
      // shared lock.
      copy.Stale = shareStale(s, now);
      out.Shares->push_back(std::move(copy));
    }
  }
  if (earliest && all_confirmed) out.AsOf = timeText(*earliest);
  std::stable_sort(out.Shares->begin(), out.Shares->end(),
                   [](const cv1::PublicShareSummary& a, const cv1::PublicShareSummary& b) {
                     return std::tie(a.ServerID, a.ChannelID) < std::tie(b.ServerID, b.ChannelID);
                   });
  return out;
}

// The dereference relies on Snapshot filling Shares even when there are no servers.
std::vector<cv1::PublicShareSummary> PublicShareCache::List() { return std::move(*Snapshot().Shares); }

// Builds the request for the next state read, with the serial that completeState must get back. It
// takes the exclusive lock because it may drop a snapshot of another realm. An outdated epoch gets
// the request of an empty snapshot.
std::pair<publicstate::Request, uint64_t> PublicShareCache::stateRequest(const std::string& server_id,
                                                                         const std::string& realm_id, uint64_t epoch) {
  std::unique_lock lock(mu_);
  publicstate::Request request = publicstate::Snapshot{}.Request();
  if (epochLocked(server_id) == epoch) {
    auto stored = states_.find(server_id);
    if (stored != states_.end() && !stored->second.Binding.RealmID.empty() &&
        stored->second.Binding.RealmID != realm_id) {
      states_.erase(stored);
      stored = states_.end();
    }
    if (stored != states_.end()) request = stored->second.Request();
  }
  return {std::move(request), valueOr(stateSerial_, server_id)};
}

base::Status PublicShareCache::completeState(const std::string& server_id, uint64_t epoch, uint64_t serial,
                                             const publicstate::Request& request, const publicstate::Response& response,
                                             const publicstate::Binding& expected) {
  std::unique_lock lock(mu_);
  // The serial must still be the one stateRequest returned. A mutation that has begun since then
  // has raised it, so the response may lack that change.
  if (epochLocked(server_id) != epoch || flagLocked(blocked_, server_id) ||
      valueOr(stateSerial_, server_id) != serial || flagLocked(mutating_, server_id)) {
    return base::Fail(detail::errPublicLinksSuperseded());
  }
  // If the response cannot be applied, the function returns here, before the new snapshot is
  // stored or the list is rebuilt.
  publicstate::Snapshot next = TAVREL_TRY(states_[server_id].Apply(request, response, expected));
  std::vector<cv1::PublicShareSummary> shares;
  shares.reserve(next.Items.size());
  for (const auto& [id, item] : next.Items) {
    cv1::PublicShareSummary s = PublicShareSummaryFromControl(item.Share);
    s.ServerID = server_id;
    s.RepoDisplayName = item.RepoDisplayName;
    shares.push_back(std::move(s));
  }
  states_[server_id] = std::move(next);
  setPartialLocked(server_id, std::move(shares), {});
  return base::Ok();
}

// Waits for the server's gate, then marks the mutation as running. The gate stays taken until
// release() runs through the returned object, whose callback uses this cache, so the cache must
// outlive it.
base::Result<PublicShareMutation> PublicShareCache::beginMutation(const base::Context& ctx,
                                                                  const std::string& server_id) {
  std::shared_ptr<gate> g;
  {
    std::unique_lock lock(mu_);
    auto& slot = mutationGates_[server_id];
    if (!slot) slot = std::make_shared<gate>();
    g = slot;
  }
  // Waits without holding mu_, because release() needs mu_ before it can free the gate.
  TAVREL_TRY(g->take(ctx));
  // take() can succeed on a free gate without looking at the context, so a cancelled caller is
  // caught here and the place is handed back.
  if (ctx.IsDone()) {
    g->give();
    return base::Fail(ctx.Err().error());
  }
  uint64_t epoch = 0;
  {
    std::unique_lock lock(mu_);
    ++stateSerial_[server_id];
    mutating_[server_id] = true;
    // Starts as unconfirmed; only a receipt accepted by applyReceipt changes that before release()
    // looks at it.
    mutationConfirmed_[server_id] = false;
    epoch = epochLocked(server_id);
  }
  return PublicShareMutation(epoch, [this, server_id, g] { release(server_id, g); });
}

void PublicShareCache::release(const std::string& server_id, const std::shared_ptr<gate>& g) {
  {
    std::unique_lock lock(mu_);
    // The second rise drops reads that started while the mutation ran and finish after it; the
    // running mark alone would no longer stop them.
    ++stateSerial_[server_id];
    // Without an accepted receipt the outcome is unknown, so the list is marked failed and
    // RefreshDue asks for a new read.
    if (!flagLocked(mutationConfirmed_, server_id)) {
      failed_[server_id] = true;
      ++generation_;
    }
    mutationConfirmed_.erase(server_id);
    mutating_.erase(server_id);
  }
  // Comes after the marks are cleared. Freed earlier, the next mutation could set its own marks
  // and have them erased here.
  g->give();
}

// Applies the result of the running mutation to the snapshot and the list without a new read. It
// must be called between beginMutation and release(); on false the mutation stays unconfirmed.
bool PublicShareCache::applyReceipt(const std::string& server_id, const std::string& client_id, uint64_t epoch,
                                    const ctl::PublicShareResult& result) {
  if (!result.StateReceipt) return false;
  const ctl::PublicShareStateReceipt& receipt = *result.StateReceipt;
  std::unique_lock lock(mu_);
  auto binding = bindings_.find(server_id);
  if (epochLocked(server_id) != epoch || flagLocked(blocked_, server_id) || !flagLocked(mutating_, server_id) ||
      binding == bindings_.end() || binding->second.ClientID != client_id) {
    return false;
  }
  const publicstate::Binding expected{.ServerID = server_id, .ClientID = client_id, .RealmID = receipt.RealmID};
  publicstate::Snapshot& state = states_[server_id];
  if (!state.Binding.empty() && state.Binding != expected) return false;
  // A share must be present exactly when the state is not "deleted". "deleted" without a share
  // passes, while "deleted" with one, or another state without one, is refused.
  if ((result.State == "deleted") != !receipt.Share) return false;
  if (receipt.Share && (receipt.Share->ChannelID != result.ChannelID || receipt.Share->RepoID != receipt.RepoID ||
                        receipt.Share->State != result.State)) {
    return false;
  }

  state.Binding = expected;
  std::optional<cv1::PublicShareSummary> converted;
  if (receipt.Share) {
    state.Items[result.ChannelID] =
        publicstate::Item{.RepoDisplayName = receipt.RepoDisplayName, .Share = *receipt.Share};
    converted = PublicShareSummaryFromControl(*receipt.Share);
    converted->ServerID = server_id;
    converted->RepoDisplayName = receipt.RepoDisplayName;
    converted->ObservedAt = timeText(now_());
    converted->Stale = false;
  } else {
    state.Items.erase(result.ChannelID);
  }
  std::vector<cv1::PublicShareSummary> next;
  if (auto old = byServer_.find(server_id); old != byServer_.end() && old->second) {
    for (const cv1::PublicShareSummary& s : *old->second) {
      // The old entry for this channel is left out and the new one, if any, is appended, so an
      // update does not duplicate it and a deletion simply removes it.
      if (s.ChannelID != result.ChannelID) next.push_back(s);
    }
  }
  if (converted) next.push_back(std::move(*converted));
  byServer_[server_id] = std::move(next);
  // Only the mutation is confirmed. The list's confirmation time and failed mark stay as they
  // were, since a receipt covers one share.
  mutationConfirmed_[server_id] = true;
  ++generation_;
  saveLocked(server_id);
  return true;
}

}  // namespace tavrel::publicshares
