// activation_service.hpp: the daemon's enrolment service.
//
// The contract commands "activation.begin", "activation.finish",
// "activation.pending" and "activation.resume" reach it. Beyond the command
// line's steps it writes the client profile of a freshly activated server,
// brings the server's service working copy up to date and hands both the
// activation status and the profile to the daemon through two callbacks. It
// keeps no state and takes no lock: calls for one server rely on the
// exclusive creation of that server's enrolment files.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/client/client.hpp"
#include "pkg/clientprofile/clientprofile.hpp"
#include "pkg/deploy/activation.hpp"
#include "pkg/deploy/passport.hpp"

namespace tavrel::cmd {

// The records of the activation commands, with the keys of the contract.
struct ActivationBeginPayload {
  std::string ServerID;        // server_id
  std::string ServerAddress;   // server_address
  std::string KnownHostsPath;  // known_hosts_path
  std::string StateRoot;       // state_root
  std::string Invitation;      // invitation
  std::string Email;           // email
};
struct ActivationFinishPayload {
  std::string ServerID;
  std::string ServerAddress;
  std::string KnownHostsPath;
  std::string StateRoot;
  int RemotePort = 0;  // remote_port; 0: the passport's
  std::string OTP;     // otp, a secret
};
struct ActivationResumePayload {
  std::string ServerID;
  std::string ServerAddress;
  std::string KnownHostsPath;
  std::string StateRoot;
  int RemotePort = 0;
};
struct ActivationPendingPayload {
  std::string StateRoot;
};
struct ActivationTarget {
  std::string ServerID;  // server_id
  std::string Address;   // address
};
struct ActivationPendingResult {
  std::vector<ActivationTarget> Targets;  // targets; empty but present
};
struct ActivationCommandResult {
  std::string ServerID;    // server_id
  std::string State;       // "otp_required", "active" or "active_profile_pending"
  std::string RealmID;     // realm_id
  std::string RealmAlias;  // realm_alias
};
struct ActivationStatus {
  std::string ServerID;
  std::string DisplayName;
  std::string ClientRole;
  std::string RealmID;
  std::string RealmAlias;
  std::string Address;
  std::string ClientID;
  int64_t SSHPort = 0;
  bool CanCreateRepositories = false;
  int64_t SessionTimeoutMin = 0;
};

// What the realm projection reads of the server's client view.
struct ProjectedView {
  std::string RealmID;
  std::string RealmAlias;
  std::string ServerDisplayName;
  std::string ClientRole;
  bool HasCapabilities = false;
  bool CanCreateRepositories = false;
};

class ActivationService {
 public:
  // Called with the status of every finished activation.
  std::function<void(const ActivationStatus&)> onActive;
  // Called with every client profile stored for an activated server.
  std::function<void(const clientprofile::Profile&)> onProfile;

  // The parts a test or the daemon's wiring replaces.
  deploy::SubmitOnboardingFunc submitOnboarding = deploy::SubmitOnboarding;
  deploy::SubmitInvitationFunc submitInvitation = deploy::SubmitInvitation;
  std::function<base::Status(const base::Context&, const deploy::OnboardPassport&, const deploy::ActivationOptions&,
                             std::string_view code)>
      runActivation = deploy::RunActivation;
  std::function<base::Status(const base::Context&, const deploy::OnboardPassport&, const deploy::ActivationOptions&)>
      resumeActivation = deploy::ResumeActivation;
  std::function<std::shared_ptr<client::Client>(client::Options)> newClient = client::New;
  // Reads the client view at a path; empty or failing: the status keeps
  // its defaults.
  std::function<base::Result<ProjectedView>(const std::filesystem::path&)> loadView;

  [[nodiscard]] base::Result<ActivationCommandResult> Begin(const base::Context& ctx,
                                                            const ActivationBeginPayload& payload);
  [[nodiscard]] base::Result<ActivationCommandResult> Finish(const base::Context& ctx,
                                                             const ActivationFinishPayload& payload);
  [[nodiscard]] base::Result<ActivationPendingResult> Pending(const base::Context& ctx,
                                                              const ActivationPendingPayload& payload);
  [[nodiscard]] base::Result<ActivationCommandResult> Resume(const base::Context& ctx,
                                                             const ActivationResumePayload& payload);

 private:
  ActivationCommandResult finalize(const base::Context& ctx, const ActivationFinishPayload& payload,
                                   const deploy::OnboardPassport& passport);
  struct Prepared {
    clientprofile::Profile profile;
    base::Status status;
  };
  Prepared prepareActivatedClientProfile(const base::Context& ctx, const ActivationFinishPayload& payload);
  ActivationStatus withProjectedRealm(ActivationStatus status, const clientprofile::Profile& profile) const;
};

// The service URL of a client on a server host: "svn+ssh://_tavrel-client@"
// host (bracketed when it holds a colon) "/clients/" client "/", no port.
std::string ServiceURL(std::string_view host, std::string_view client_id);

}  // namespace tavrel::cmd
