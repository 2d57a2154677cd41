// TEMPORARY (never lands on main): stand-ins for the functions helper B builds.
#include "cmd/tavrel/reservation_projection.hpp"

namespace tavrel::cmd {
// The empty body makes the type complete, which std::unique_ptr's default deleter requires where
// batchReader's result is destroyed.
class reservationBatchReader {};
using C = reservationProjectionCoordinator;
void C::refresh(const base::Context&, const std::string&) {}
void C::markTerminalApplied(const reposupervisor::Key&) {}
// The result is a null pointer, not an error, so it must be tested before it is dereferenced.
std::unique_ptr<reservationBatchReader> C::batchReader(const std::shared_ptr<reservationFetcher>&,
                                                       const clientprofile::Profile&, const clientview::View&) {
  return nullptr;
}
base::Result<passport::OwnershipView> C::Ownership(const base::Context&, client::Client&, const config::Repo&) {
  return base::Fail("stub");
}
// Fails on its own without going through ownership, and the client is never contacted.
base::Result<passport::OwnershipView> C::HeartbeatOwnership(const base::Context&, client::Client&,
                                                            const config::Repo&) {
  return base::Fail("stub");
}
base::Result<passport::OwnershipView> C::ownership(const base::Context&, const config::Repo&, client::Client&, bool) {
  return base::Fail("stub");
}
// The view pointer is never dereferenced, so null is accepted; the reason is the same non-empty
// text for every input.
std::string ownershipCacheReason(const config::Repo&, const cachedReservationResult&, const clientview::View*, bool,
                                 uint64_t, base::WallTime) {
  return "stub";
}
}  // namespace tavrel::cmd
