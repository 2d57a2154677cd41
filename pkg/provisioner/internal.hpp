// internal.hpp: small helpers shared by the provisioner's source
// files, and the control client that other rooms open the same way.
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

namespace tavrel::provisioner {

// The SSH control client for the server's profile.
base::Result<std::shared_ptr<controlclient::Exchanger>> NewControlClient(const clientprofile::Profile& profile,
                                                                         base::Duration timeout);

namespace detail {

bool stateIn(std::string_view state, std::initializer_list<std::string_view> states);

}  // namespace detail
}  // namespace tavrel::provisioner
