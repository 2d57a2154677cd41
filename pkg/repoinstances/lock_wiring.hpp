// lock_wiring.hpp: the lock, unlock and reservation-release operations of
// a read-write working copy.
//
// With a passport manager the lock hooks take and give back edit passports;
// without one they are plain Subversion locks. A release request is checked
// against a fresh listing of the working copy's locks every time, so a
// release decided on an old list is refused when the lock changed since.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/client/client.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/repoinstances/runtime.hpp"

namespace tavrel::repoinstances::detail {

// Runs after every successful lock change.
using lockChangedFunc = std::function<void()>;

// The lock, unlock and reservation-release operations of a read-write
// working copy; an empty one is not offered.
struct repoLockOps {
  ipcserver::LockFunc lock;
  ipcserver::LockFunc unlock;
  ipcserver::ReservationReleaseFunc release;
};

// The operations for the working copy: without a passport manager or a
// client, no lock or unlock; a client without the lock listing, no release.
repoLockOps repoLockFuncs(ipcserver::RepoState& state, std::shared_ptr<client::Client> client, const std::string& wc,
                          std::shared_ptr<PassportManager> passports, lockChangedFunc changed);

// The reservation-release operation (empty for a client without the lock
// listing); with list, also installs the listing on the record (the daemon
// never asks for it: its list comes from the reservation lane).
ipcserver::ReservationReleaseFunc wireRepoReservationFuncsInternal(ipcserver::RepoState& state,
                                                                   std::shared_ptr<client::Client> client,
                                                                   const std::string& wc,
                                                                   std::shared_ptr<PassportManager> passports,
                                                                   bool list, lockChangedFunc changed);

// A working-copy port that offers the lock operations it was given and
// nothing else; the read-write instance's port builds on it.
class repoLockPort : public ipcserver::WorkingCopyPort {
 public:
  explicit repoLockPort(repoLockOps ops) : ops_(std::move(ops)) {}
  base::Result<std::string> Lock(const base::Context& ctx, const std::vector<std::string>& paths) override;
  base::Result<std::string> Unlock(const base::Context& ctx, const std::vector<std::string>& paths) override;
  base::Status ReleaseReservation(const base::Context& ctx, const std::string& path, const std::string& expected_token,
                                  bool confirm_risk) override;

 private:
  repoLockOps ops_;
};

// The working copy's locks as reservation rows, in listing order.
[[nodiscard]] base::Result<std::vector<contract::v1::Reservation>> listLocalReservations(const base::Context& ctx,
                                                                                         ipcserver::RepoState& state,
                                                                                         client::Client& client,
                                                                                         const std::string& wc,
                                                                                         PassportManager* passports);

}  // namespace tavrel::repoinstances::detail
