// reservation_projection.cpp: registration, views, pauses and polling of the
// state lane, and the contract rows of one repository.
#include "cmd/tavrel/reservation_projection.hpp"

#include <mutex>
#include <utility>

#include "pkg/client/failure.hpp"
#include "pkg/contract/v1/envelope.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::cmd {

namespace {

// The reservation client under the fetcher interfaces.
class clientFetcher final : public reservationFetcher,
                            public reservationServerStateFetcher,
                            public reservationStateFetcher,
                            public reservationAutolockStorageFetcher,
                            public reservationAutolockFetcher,
                            public reservationBatchFetcher,
                            public reservationPagedBatchFetcher {
 public:
  // Takes the client by value and moves it in, so each fetcher has a client member of its own.
  explicit clientFetcher(reservationclient::Client c) : c_(std::move(c)) {}
  base::Result<resv1::Result> Fetch(const base::Context& ctx, const std::string& repo_id) override {
    return c_.Fetch(ctx, repo_id);
  }
  base::Result<resv1::Result> FetchServerState(const base::Context& ctx) override { return c_.FetchServerState(ctx); }
  base::Result<resv1::Result> FetchState(const base::Context& ctx, const std::string& repo_id) override {
    return c_.FetchState(ctx, repo_id);
  }
  base::Result<resv1::Result> FetchAutolockStorage(const base::Context& ctx, const std::string& repo_id) override {
    return c_.FetchAutolockStorage(ctx, repo_id);
  }
  base::Result<resv1::Result> FetchAutolock(const base::Context& ctx, const std::string& repo_id) override {
    return c_.FetchAutolock(ctx, repo_id);
  }
  base::Result<resv1::BatchResponse> FetchBatch(const base::Context& ctx, const resv1::BatchRequest& r) override {
    return c_.FetchBatch(ctx, r);
  }
  base::Result<resv1::BatchResponse> FetchPagedBatch(const base::Context& ctx, const resv1::BatchRequest& r) override {
    return c_.FetchPagedBatch(ctx, r);
  }

 private:
  reservationclient::Client c_;
};

// Upper bound that newClient puts on a profile's SessionTimeout, so one reservation client is not
// configured to wait longer than this.
constexpr base::Duration kMaxReservationTimeout = std::chrono::seconds(90);

}  // namespace

// The pointer is typed as the plain reader, yet the object behind it offers the other fetcher
// interfaces too. Callers discover those with dynamic_cast, as fetchReservationProjection does.
std::shared_ptr<reservationFetcher> newReservationClientFetcher(reservationclient::Client client) {
  return std::make_shared<clientFetcher>(std::move(client));
}

// Picks one read and returns its outcome unchanged: an error from the richer read is not followed
// by a try of a plainer one. The order of the casts is the order of preference, and a
// clientFetcher, which implements every interface, takes the first branch.
base::Result<resv1::Result> fetchReservationProjection(const base::Context& ctx, reservationFetcher& fetcher,
                                                       const std::string& repo_id) {
  if (auto* f = dynamic_cast<reservationAutolockStorageFetcher*>(&fetcher))
    return f->FetchAutolockStorage(ctx, repo_id);
  if (auto* f = dynamic_cast<reservationAutolockFetcher*>(&fetcher)) return f->FetchAutolock(ctx, repo_id);
  return fetcher.Fetch(ctx, repo_id);
}

// The Subversion layer's refused identity already covers the server's
// "proof does not match one live staged or active client".
bool isDetachedClient(const base::Error& err) { return client::IsIdentityRefused(err); }

// A factory instead of a plain constructor, because the scheduler's callback needs a weak_ptr to
// an object that a shared_ptr already owns.
std::shared_ptr<reservationProjectionCoordinator> reservationProjectionCoordinator::newReservationProjectionCoordinator(
    const base::Context& work, ipcserver::Server* ipc) {
  std::shared_ptr<reservationProjectionCoordinator> c(new reservationProjectionCoordinator(work, ipc));
  c->newClient = [](const clientprofile::Profile& p) -> base::Result<std::shared_ptr<reservationFetcher>> {
    // A zero or negative session timeout first becomes 30 minutes and is then cut by the cap, so
    // it ends at 90 s. A profile with 20 s keeps 20 s, and one with 10 minutes gets 90 s.
    base::Duration timeout = p.SessionTimeout > base::Duration::zero() ? p.SessionTimeout : std::chrono::minutes(30);
    if (timeout > kMaxReservationTimeout) timeout = kMaxReservationTimeout;
    reservationclient::Config cfg{.Address = p.Address,
                                  .IdentityFile = p.IdentityFile,
                                  .KnownHosts = p.KnownHosts,
                                  .Port = p.SSHPort,
                                  .Timeout = timeout};
    // When the client cannot be made, TAVREL_TRY returns the error from this lambda, which is why
    // the lambda spells out its Result return type.
    return newReservationClientFetcher(TAVREL_TRY(reservationclient::Client::New(cfg)));
  };
  // The scheduler's refreshes reach the coordinator through a weak
  // reference: a refresh that starts while the last owner lets go does
  // nothing.
  std::weak_ptr<reservationProjectionCoordinator> weak = c;
  // A strong capture would form a cycle: the coordinator owns the scheduler, which holds this
  // callback, so the destructor would never run. The scheduler is also given the address of ctx_,
  // so it must not outlive the coordinator.
  c->scheduler_ = std::make_unique<projectionrefresh::Scheduler>(
      &c->ctx_, [weak](const base::Context& ctx, const std::string& server_id) {
        // self keeps the coordinator alive until refresh returns, even if the other owners let go
        // meanwhile.
        if (auto self = weak.lock()) self->refresh(ctx, server_id);
      });
  return c;
}

// Leaves scheduler_ null; the factory sets it afterwards. ipc is kept as a plain pointer and not
// owned, and may be null.
reservationProjectionCoordinator::reservationProjectionCoordinator(const base::Context& work, ipcserver::Server* ipc)
    : ctx_(work), ipc_(ipc) {}

// Close runs here even after an owner has called it, so it has to bear a second call.
reservationProjectionCoordinator::~reservationProjectionCoordinator() { Close(); }

void reservationProjectionCoordinator::Close() {
  if (scheduler_) scheduler_->Close();
}

base::WallTime reservationProjectionCoordinator::now() const { return ctx_.GetClock()->WallNow(); }

// The caller holds mu_ exclusively. The epoch goes up by one, from 0 to 1 on a key's first
// invalidation. The stored result stays in the record and only gains the flag. A key without a
// record gets a default one, so results_ contains it from then on.
void reservationProjectionCoordinator::invalidateLocked(const reposupervisor::Key& key) {
  mutationEpochs_[key]++;
  cachedReservationResult r = recordLocked(key);
  r.invalidated = true;
  results_[key] = std::move(r);
}

// The caller holds mu_, shared or exclusive. The record is returned as a copy, and a missing key
// gives a default record without inserting one.
cachedReservationResult reservationProjectionCoordinator::recordLocked(const reposupervisor::Key& key) const {
  auto it = results_.find(key);
  return it != results_.end() ? it->second : cachedReservationResult{};
}

// The caller holds mu_. A server whose epoch was never raised reads as 0, and find keeps a read
// under a shared lock from inserting an entry.
uint64_t reservationProjectionCoordinator::profileEpochLocked(const std::string& server_id) const {
  auto it = profileEpochs_.find(server_id);
  return it != profileEpochs_.end() ? it->second : 0;
}

std::optional<clientprofile::Profile> reservationProjectionCoordinator::Profile(const std::string& server_id) const {
  std::shared_lock lock(mu_);
  auto it = profiles_.find(server_id);
  if (it == profiles_.end()) return std::nullopt;
  return it->second;
}

// A missing entry and an entry set to false both mean not paused.
bool reservationProjectionCoordinator::Paused(const std::string& server_id) const {
  if (server_id.empty()) return false;
  std::shared_lock lock(mu_);
  auto it = paused_.find(server_id);
  return it != paused_.end() && it->second;
}

// Without an ipc server the change goes unannounced, which lets the coordinator run on its own.
void reservationProjectionCoordinator::emitChanged() {
  if (ipc_ == nullptr) return;
  ipc_->Emit(contract::v1::NewEvent("", 0, "projection.changed", "", std::nullopt, *ctx_.GetClock()));
}

}  // namespace tavrel::cmd
