#include "cmd/tavrel/activation_service.hpp"

#include <chrono>

#include "internal/sshconv/identity.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/clientprofile/folders.hpp"
#include "pkg/deploy/identity.hpp"
#include "pkg/deploy/server_profile.hpp"
#include "pkg/nativesvn/selection.hpp"
#include "pkg/statelane/service_working_copy.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::cmd {

using statelane::PrepareLifecycleWC;
using statelane::UpdateServiceWorkingCopy;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kServiceWorkingCopy = "service-wc";
constexpr std::string_view kViewFile = "view.json";
constexpr std::string_view kCacheFolder = "cache";
constexpr auto kPollInterval = std::chrono::seconds(60);
constexpr int64_t kDefaultSessionMinutes = 30;

deploy::ServerProfile ProfileOf(const std::string& id, const std::string& address, const std::string& known_hosts) {
  return {id, address, known_hosts};
}

int RemotePortOf(int payload_port, const deploy::OnboardPassport& passport) {
  return payload_port != 0 ? payload_port : static_cast<int>(passport.RemotePort);
}

}  // namespace

std::string ServiceURL(std::string_view host, std::string_view client_id) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return base::Sprintf("svn+ssh://_tavrel-client@%s/clients/%s/", h, client_id);
}

base::Result<ActivationCommandResult> ActivationService::Begin(const base::Context& ctx,
                                                               const ActivationBeginPayload& payload) {
  deploy::OnboardPassport passport;
  if (!base::TrimSpace(payload.Invitation).empty()) {
    deploy::InvitationBegun begun =
        TAVREL_TRY(deploy::BeginInvitation(ctx, payload.StateRoot, payload.Invitation, submitInvitation));
    passport = std::move(begun.passport);
  } else {
    passport = TAVREL_TRY(deploy::BeginOnboarding(
        ctx, payload.StateRoot, ProfileOf(payload.ServerID, payload.ServerAddress, payload.KnownHostsPath),
        payload.Email, submitOnboarding));
  }
  return ActivationCommandResult{passport.ServerID, "otp_required", "", ""};
}

base::Result<ActivationCommandResult> ActivationService::Finish(const base::Context& ctx,
                                                                const ActivationFinishPayload& payload) {
  const deploy::ServerProfile profile = ProfileOf(payload.ServerID, payload.ServerAddress, payload.KnownHostsPath);
  deploy::OnboardPassport passport = TAVREL_TRY(deploy::LoadOnboardPassport(payload.StateRoot, profile));
  std::string code(base::TrimSpace(payload.OTP));
  base::ScopeExit wipe([&secret = code] { sshconv::Wipe(secret); });
  deploy::ActivationOptions options{payload.StateRoot, profile, RemotePortOf(payload.RemotePort, passport)};
  TAVREL_TRY(runActivation(ctx, passport, options, code));
  ActivationFinishPayload done = payload;
  done.OTP.clear();
  return finalize(ctx, done, passport);
}

base::Result<ActivationCommandResult> ActivationService::Resume(const base::Context& ctx,
                                                                const ActivationResumePayload& payload) {
  const deploy::ServerProfile profile = ProfileOf(payload.ServerID, payload.ServerAddress, payload.KnownHostsPath);
  deploy::OnboardPassport passport = TAVREL_TRY(deploy::LoadOnboardPassport(payload.StateRoot, profile));
  deploy::ActivationOptions options{payload.StateRoot, profile, RemotePortOf(payload.RemotePort, passport)};
  TAVREL_TRY(resumeActivation(ctx, passport, options));
  ActivationFinishPayload as_finish{payload.ServerID,  payload.ServerAddress, payload.KnownHostsPath,
                                    payload.StateRoot, payload.RemotePort,    ""};
  return finalize(ctx, as_finish, passport);
}

base::Result<ActivationPendingResult> ActivationService::Pending(const base::Context&,
                                                                 const ActivationPendingPayload& payload) {
  std::vector<deploy::ServerProfile> profiles = TAVREL_TRY(deploy::PendingInvitationActivations(payload.StateRoot));
  ActivationPendingResult result;
  for (const deploy::ServerProfile& p : profiles) result.Targets.push_back({p.ID, p.Address});
  return result;
}

ActivationCommandResult ActivationService::finalize(const base::Context& ctx, const ActivationFinishPayload& payload,
                                                    const deploy::OnboardPassport& passport) {
  Prepared prepared = prepareActivatedClientProfile(ctx, payload);
  const clientprofile::Profile& profile = prepared.profile;
  if (!profile.ServerID.empty() && onProfile) onProfile(profile);
  std::string state = "active";
  if (!prepared.status.has_value()) {
    talk::With("activation:" + passport.ServerID)
        .Warnf("client profile pending: %v", prepared.status.error().Message());
    state = "active_profile_pending";
  }
  ActivationStatus status;
  status.ServerID = passport.ServerID;
  status.DisplayName = passport.ServerID;
  status.ClientRole = "normal";
  status.Address = payload.ServerAddress;
  status.ClientID = profile.ClientID;
  status.SSHPort = profile.SSHPort;
  status.SessionTimeoutMin = profile.SessionTimeout > base::Duration::zero()
                                 ? std::chrono::duration_cast<std::chrono::minutes>(profile.SessionTimeout).count()
                                 : kDefaultSessionMinutes;
  if (prepared.status.has_value()) status = withProjectedRealm(std::move(status), profile);
  if (onActive) onActive(status);
  return ActivationCommandResult{passport.ServerID, state, status.RealmID, status.RealmAlias};
}

ActivationService::Prepared ActivationService::prepareActivatedClientProfile(const base::Context& ctx,
                                                                             const ActivationFinishPayload& payload) {
  auto folder = clientprofile::ServerDir(payload.StateRoot, payload.ServerID);
  if (!folder.has_value()) return {{}, base::Fail(folder.error())};
  const fs::path f = *folder;
  auto identity = deploy::LoadActiveIdentity(f / deploy::kIdentityFolder);
  if (!identity.has_value()) return {{}, base::Fail(identity.error())};
  auto address = deploy::NormalizeServerAddress(payload.ServerAddress);
  if (!address.has_value()) return {{}, base::Fail(address.error())};

  clientprofile::Profile profile;
  profile.Schema = std::string(clientprofile::kSchema);
  profile.ServerID = payload.ServerID;
  profile.DisplayName = payload.ServerID;
  profile.Address = payload.ServerAddress;
  profile.ClientID = identity->ClientID;
  profile.IdentityFile = (f / deploy::kIdentityFolder / deploy::kIdentityKeyFile).string();
  profile.KnownHosts = deploy::CleanKnownHostsPath(payload.KnownHostsPath);
  profile.SSHPort = address->port;
  profile.ServiceURL = ServiceURL(address->host, identity->ClientID);
  profile.ServiceWC = (f / kServiceWorkingCopy).string();
  profile.RelativeViewPath = std::string(kViewFile);
  profile.CachePath = (f / kCacheFolder / kViewFile).string();
  profile.PollInterval = kPollInterval;
  if (auto st = clientprofile::Store(f / clientprofile::kProfileFileName, profile); !st) {
    return {{}, base::Fail(st.error())};
  }

  client::Options opts;
  opts.SvnPath = "svn";
  opts.NativeSVNPath = nativesvn::NativeSVNPath();
  opts.Timeout = profile.SVNTimeout();
  opts.LogScope = "svn:service:" + profile.ServerID;
  opts.SSHIdentityFile = profile.IdentityFile;
  opts.SSHKnownHosts = profile.KnownHosts;
  opts.SSHPort = static_cast<int>(profile.SSHPort);
  opts.SSHHostName = address->host;
  std::shared_ptr<client::Client> svn = newClient(std::move(opts));
  const std::string server_id = profile.ServerID, client_id = profile.ClientID, url = profile.ServiceURL;
  auto prepare = [&](const fs::path& wc) -> base::Status {
    if (server_id.empty() || client_id.empty() || url.empty()) {
      return base::Fail("service working-copy authority is incomplete");
    }
    return PrepareLifecycleWC(ctx, *svn, wc, server_id, "service/" + client_id, url);
  };
  auto updated = UpdateServiceWorkingCopy(ctx, *svn, url, profile.ServiceWC, prepare);
  if (!updated.has_value()) return {profile, base::Fail(updated.error())};
  return {profile, base::Ok()};
}

ActivationStatus ActivationService::withProjectedRealm(ActivationStatus status,
                                                       const clientprofile::Profile& profile) const {
  if (!loadView) return status;
  auto view = loadView(fs::path(profile.ServiceWC) / profile.RelativeViewPath);
  if (!view.has_value()) return status;
  status.RealmID = view->RealmID;
  status.RealmAlias = view->RealmAlias;
  status.DisplayName = view->ServerDisplayName;
  if (view->ClientRole == "ro") {
    status.CanCreateRepositories = false;
  } else {
    status.CanCreateRepositories = view->HasCapabilities ? view->CanCreateRepositories : true;
  }
  std::string_view role = base::TrimSpace(view->ClientRole);
  if (!role.empty()) status.ClientRole = std::string(role);
  return status;
}

}  // namespace tavrel::cmd
