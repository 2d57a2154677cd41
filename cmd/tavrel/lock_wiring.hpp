// lock_wiring.hpp: the lock, unlock and reservation-release hooks of a
// read-write working copy.
//
// With a passport manager the lock hooks take and give back edit passports;
// without one they are plain Subversion locks. A release request is checked
// against a fresh listing of the working copy's locks every time, so a
// release decided on an old list is refused when the lock changed since.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmd/tavrel/repo_runtime.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/client/client.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcserver/repo_state.hpp"

namespace tavrel::cmd {

// Runs after every successful lock change.
using lockChangedFunc = std::function<void()>;

// Installs the lock and unlock hooks, and the reservation-release hook.
void wireRepoLockFuncs(ipcserver::RepoState& state, std::shared_ptr<client::Client> client, const std::string& wc,
                       std::shared_ptr<passportManager> passports, lockChangedFunc changed);

// Installs the reservation-release hook (and, with list, the listing hook;
// the daemon never asks for it). A client without the lock listing gets no
// release hook.
void wireRepoReservationFuncsInternal(ipcserver::RepoState& state, std::shared_ptr<client::Client> client,
                                      const std::string& wc, std::shared_ptr<passportManager> passports, bool list,
                                      lockChangedFunc changed);

// The working copy's locks as reservation rows, in listing order.
[[nodiscard]] base::Result<std::vector<contract::v1::Reservation>> listLocalReservations(const base::Context& ctx,
                                                                                         ipcserver::RepoState& state,
                                                                                         client::Client& client,
                                                                                         const std::string& wc,
                                                                                         passportManager* passports);

}  // namespace tavrel::cmd
