// TEMPORARY (never lands on main): stand-ins for the functions helper A builds.
#include "cmd/tavrel/reservation_projection.hpp"

namespace tavrel::cmd {
using C = reservationProjectionCoordinator;
// The profile is dropped and no member is written, so the order of calls among the methods here
// has no effect.
void C::UpdateProfile(const clientprofile::Profile&) {}
// The answer is false for every id, including an empty one.
bool C::Resume(const std::string&) { return false; }
void C::UpdateView(const std::string&, const clientview::View&) {}
void C::Schedule(const std::string&) {}
void C::Poll(const std::string&) {}
// Returns without calling refresh, whatever the flag says.
void C::requestRefresh(const std::string&, bool) {}
void C::detectDetached(const std::string&, const base::Error&) {}
void C::pauseRemoved(const std::string&) {}
void C::markServerOffline(const std::string&, const clientview::View&, const base::Error&) {}
// Both shared pointers arrive by value and are not stored, so this call's references end with it
// and DetachLocal has nothing to release.
void C::AttachLocal(const reposupervisor::Key&, std::shared_ptr<client::Client>, const std::string&,
                    std::shared_ptr<passportManager>) {}
void C::DetachLocal(const reposupervisor::Key&) {}
// Hands back a callable that does nothing rather than an empty std::function, because invoking an
// empty one throws std::bad_function_call.
std::function<void()> C::BeginMutation(const reposupervisor::Key&) {
  return [] {};
}
void C::ObserveRelease(const reposupervisor::Key&, const std::string&, const std::string&, const std::string&) {}
base::Status C::CheckStorage(const base::Context&, const reposupervisor::Key&) { return base::Fail("stub"); }
// Reports an error instead of an empty snapshot, so a caller can tell this from a repository
// without reservations.
base::Result<ipcserver::ReservationSnapshot> C::snapshot(const base::Context&, const reposupervisor::Key&) {
  return base::Fail("stub");
}
void C::pauseDetached(const std::string&, const clientview::View&, const base::Error&) {}
void C::forgetDetached(const std::string&) {}
void C::periodic(const std::string&) {}
void C::wireView(const std::string&, const clientview::View&) {}
// A free function, not a member of C. It fails even when the row list is empty, so no partial rows
// come back.
base::Result<std::vector<contract::v1::Reservation>> overlayReservationRows(const base::Context&, const std::string&,
                                                                            const std::vector<resv1::Reservation>&,
                                                                            const reservationLocalOverlay&, bool) {
  return base::Fail("stub");
}
}  // namespace tavrel::cmd
