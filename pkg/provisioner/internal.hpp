// internal.hpp: small helpers shared by the provisioner's source
// files (not for other parts of the daemon).
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>

#include "pkg/base/duration.hpp"
#include "pkg/base/error.hpp"
#include "pkg/clientprofile/clientprofile.hpp"
#include "pkg/controlclient/controlclient.hpp"

namespace tavrel::provisioner::detail {

// The SSH control client for the server's profile.
base::Result<std::shared_ptr<controlclient::Exchanger>> newControlClient(const clientprofile::Profile& profile,
                                                                         base::Duration timeout);

bool stateIn(std::string_view state, std::initializer_list<std::string_view> states);

}  // namespace tavrel::provisioner::detail
