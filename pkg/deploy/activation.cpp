#include "pkg/deploy/activation.hpp"

#include "pkg/base/scope_exit.hpp"
#include "pkg/deploy/access_proof.hpp"
#include "pkg/deploy/identity.hpp"
#include "pkg/deploy/state_files.hpp"

namespace tavrel::deploy {
namespace {

struct Folders {
  std::filesystem::path state;
  std::filesystem::path identity;
};

base::Result<Folders> ResolveFolders(const ActivationOptions& options) {
  std::filesystem::path state = TAVREL_TRY(ProfileStateRoot(options.Root, options.Profile));
  return Folders{state, state / kIdentityFolder};
}

base::Result<std::shared_ptr<ServiceAccessProver>> Prover(const ActivationOptions& options, const Folders& folders) {
  SSHAccessProver prover = TAVREL_TRY(NewServiceAccessProver(options.Profile, folders.identity));
  return std::shared_ptr<ServiceAccessProver>(std::make_shared<SSHAccessProver>(std::move(prover)));
}

}  // namespace

base::Status RunActivationWith(const base::Context& ctx, const OnboardPassport& passport,
                               const ActivationOptions& options, std::string_view code,
                               std::shared_ptr<ServiceAccessProver> prover, const TunnelStarter& starter) {
  if (!passport.Validate().has_value() || passport.State != "accepted") {
    return base::Fail("activation requires an accepted onboard passport");
  }
  Folders folders = TAVREL_TRY(ResolveFolders(options));
  if (options.RemotePort < 1 || options.RemotePort > 65535) return base::Fail("activation remote port is invalid");
  auto worker_key = sshconv::ParseBareEd25519(passport.WorkerPublicKey);
  if (!worker_key.has_value()) return base::Fail("onboard passport worker key is invalid");

  ActivationSession session = TAVREL_TRY(PrepareActivationSession(folders.state));
  ReconnectIdentity reconnect = TAVREL_TRY(PrepareReconnectIdentity(folders.state, session.DeployRequestID));
  sshconv::Ed25519Key host = TAVREL_TRY(PrepareHelperHostSigner(folders.state, session.DeployRequestID));

  auto identity = std::make_shared<IdentityGenerator>();
  identity->Root = folders.identity;
  HelperConfig config;
  config.WorkerKey = std::move(*worker_key);
  config.HostSigner = std::move(host);
  config.Identity = std::move(identity);
  config.Access = std::move(prover);
  std::unique_ptr<Helper> helper = TAVREL_TRY(StartHelper(ctx, std::move(config)));
  // The endpoint lives exactly as long as this call.
  base::ScopeExit closer([&h = *helper] { h.Close(); });

  TunnelSpec spec;
  spec.RemotePort = options.RemotePort;
  spec.HelperEndpoint = helper->Endpoint();
  spec.DeployRequestID = session.DeployRequestID;
  spec.ReconnectPublicKey = reconnect.PublicKey;
  spec.ServerProfile = options.Profile;
  return starter(ctx, spec, code);
}

base::Status RunActivation(const base::Context& ctx, const OnboardPassport& passport, const ActivationOptions& options,
                           std::string_view code) {
  Folders folders = TAVREL_TRY(ResolveFolders(options));
  std::shared_ptr<ServiceAccessProver> prover = TAVREL_TRY(Prover(options, folders));
  return RunActivationWith(ctx, passport, options, code, std::move(prover),
                           [](const base::Context& c, const TunnelSpec& spec, std::string_view otp) {
                             return RunActivationTunnel(c, spec, otp);
                           });
}

base::Status ResumeActivation(const base::Context& ctx, const OnboardPassport& passport,
                              const ActivationOptions& options) {
  Folders folders = TAVREL_TRY(ResolveFolders(options));
  std::shared_ptr<ServiceAccessProver> prover = TAVREL_TRY(Prover(options, folders));
  // A resume may be the first session of this state folder: the files are
  // prepared here exactly as a first activation would.
  ActivationSession session = TAVREL_TRY(PrepareActivationSession(folders.state));
  ReconnectIdentity reconnect = TAVREL_TRY(PrepareReconnectIdentity(folders.state, session.DeployRequestID));
  return RunActivationWith(
      ctx, passport, options, {}, std::move(prover),
      [key = reconnect.PrivateKeyPath](const base::Context& c, const TunnelSpec& spec, std::string_view) {
        return RunReconnectTunnel(c, spec, key);
      });
}

}  // namespace tavrel::deploy
