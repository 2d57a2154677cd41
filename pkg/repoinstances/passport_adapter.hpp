// passport_adapter.hpp: the daemon's passport interface over the passport
// package's Manager.
//
// A read-write instance talks to passports only through PassportManager
// (runtime.hpp); this is the implementation its opener hands back. Each
// call goes straight to the Manager; the end function of the publication
// gate keeps the Manager alive until it has run, whoever drops the adapter
// first. Owned acquisition follows the manager's ownership source; a
// manager opened without one refuses it with passport.path_owner_unavailable.
#pragma once

#include <memory>

#include "pkg/base/error.hpp"
#include "pkg/passport/manager.hpp"
#include "pkg/repoinstances/runtime.hpp"

namespace tavrel::repoinstances::detail {

// The daemon's view of manager; "passport manager is required" without one.
[[nodiscard]] base::Result<std::shared_ptr<PassportManager>> adaptPassportManager(
    std::shared_ptr<passport::Manager> manager);

}  // namespace tavrel::repoinstances::detail
