// onboard.hpp: the onboarding account `_tavrel-onboard` and the invitations
// it honours.
//
// The account accepts only the configured bootstrap key and runs only
// "tavrel onboard-v1": one request line in, one response line out (at most
// 16 KiB), exit status 0. An accepted request gets a worker key of its own,
// a reverse port on 127.0.0.1 and a one-time code, delivered to the
// request's e-mail address (or, for an invitation, to the address the
// invitation was issued for, else the outbox). The same request identifier
// sent again gets the same answer and no second code, unless the first code
// never left; the same identifier with another request is refused.
// Refusals are a line on the error stream and exit status 1.
//
// An e-mail request names the identifier the installation knows this server
// by. A server without one (no invitation or configure set it) takes the
// first it is given as its own, so that its reservation reads answer under
// it; a request naming another than the server's is refused.
//
// Hardening: the account takes so many requests per source and overall in
// a window, keeps so many e-mail enrolments waiting for their code, and
// removes an enrolment whose code was not used within its lifetime with
// everything it made, at start and before each request
// (onboard_limits.hpp). The request decoder refuses a member named twice.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tavrel-server/enrolment.hpp"
#include "cmd/tavrel-server/onboard_limits.hpp"
#include "internal/sshserver/server.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/onboarding/onboarding.hpp"

namespace tavrel::server {

inline constexpr std::string_view kOnboardAccount = "_tavrel-onboard";
inline constexpr std::string_view kOnboardCommand = "tavrel onboard-v1";

// Who sent a request, and the clock that judges it (moved by the settings'
// onboard clock offset).
struct OnboardCaller {
  std::string source;  // OnboardSource of the peer; empty when not known
  std::shared_ptr<base::Clock> clock = base::Clock::Real();
};

// The clock's monotonic and wall time moved by the settings' onboard clock
// offset: what the rates and lifetimes are judged by.
base::Clock::TimePoint OnboardNow(const Settings& settings, base::Clock& clock);
base::WallTime OnboardWallNow(const Settings& settings, base::Clock& clock);

// Sweeps the enrolments (EnrolmentStore::Sweep) by the lifetime and the
// clock of the settings; caller holds the lock. Answers what remains.
[[nodiscard]] base::Result<std::vector<Enrolment>> SweepEnrolments(const EnrolmentStore& store,
                                                                   const Settings& settings, base::Clock& clock);

// Sweeps first. Errors: the decoder's, "onboarding request identifier
// belongs to another request", "invitation is not valid for this server",
// "invitation was already used", "this server is %q, not %q", "too many
// enrolments from this address wait for their one-time code; try again
// later", "too many enrolments wait for their one-time code; try again
// later" (a new e-mail enrolment over its cap), and those of the store and
// the delivery.
[[nodiscard]] base::Result<onboarding::OnboardResponse> HandleOnboardRequest(const EnrolmentStore& store,
                                                                             const onboarding::OnboardRequest& req,
                                                                             const OnboardCaller& caller = {});

// One "tavrel onboard-v1" session, first admitted by limiter; returns the
// exit status.
int ServeOnboard(const EnrolmentStore& store, sshserver::Streams& io, const OnboardCaller& caller,
                 OnboardRateLimiter& limiter);

// Issues a single-use invitation for this server at address (host, host:port
// or [v6]:port) and returns its "tavrel-invite:v1:" text. email, when not
// empty, is where the one-time code of the enrolment goes. Errors: the
// address's, "email must be a plain mailbox address", "onboarding
// invitation is invalid" (a server identifier the invitation cannot carry).
[[nodiscard]] base::Result<std::string> IssueInvitation(const EnrolmentStore& store, std::string_view server_id,
                                                        std::string_view address, std::string_view email);

}  // namespace tavrel::server
