// client_update_service.hpp: the update service wired into the contract server at start-up.
#pragma once

#include <memory>
#include <string>

#include "pkg/base/error.hpp"
#include "pkg/config/config.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/localrepo/localrepo.hpp"

namespace tavrel::cmd {

// Decides this installation's kind of update (PrepareClientUpdate) and
// wires it: the store's status source, the update service over the
// directory installer of the install folder, or nothing when updates are
// off. store answers whether a release without the Explorer helper may be
// installed. Errors: PrepareClientUpdate's; nothing is wired then.
[[nodiscard]] base::Status ConfigureClientUpdate(ipcserver::Server& server, const config::ClientView& view,
                                                 std::string version, std::shared_ptr<localrepo::Store> store);

}  // namespace tavrel::cmd
