// activation.hpp: the activation session, the second half of enrolling this
// installation with a server.
//
// With an accepted onboard passport, the session prepares the activation
// files every later attempt reuses (session record, reconnect key, deploy
// endpoint host key), starts the local deploy endpoint, and runs the
// activation tunnel to the server, during which the server's worker comes
// back through the tunnel's forward to have the installation identity
// generated and its access proven. It ends when the server's tunnel command
// ends; exit status 0 means the server has accepted the installation.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/deploy/helper.hpp"
#include "pkg/deploy/passport.hpp"
#include "pkg/deploy/server_profile.hpp"
#include "pkg/deploy/tunnel.hpp"

namespace tavrel::deploy {

struct ActivationOptions {
  std::filesystem::path Root;  // the state root; absolute
  ServerProfile Profile;
  int RemotePort = 0;  // the server-assigned reverse loopback port, 1..65535
};

// Runs one tunnel to its end (code is empty for a resume).
using TunnelStarter = std::function<base::Status(const base::Context&, const TunnelSpec&, std::string_view code)>;

// The first activation, authenticated by the one-time code.
[[nodiscard]] base::Status RunActivation(const base::Context& ctx, const OnboardPassport& passport,
                                         const ActivationOptions& options, std::string_view code);
// A later activation, authenticated by the reconnect key.
[[nodiscard]] base::Status ResumeActivation(const base::Context& ctx, const OnboardPassport& passport,
                                            const ActivationOptions& options);

// The body both share, with the prover and the tunnel given (tests pass
// their own).
[[nodiscard]] base::Status RunActivationWith(const base::Context& ctx, const OnboardPassport& passport,
                                             const ActivationOptions& options, std::string_view code,
                                             std::shared_ptr<ServiceAccessProver> prover, const TunnelStarter& starter);

}  // namespace tavrel::deploy
