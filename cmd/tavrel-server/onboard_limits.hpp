// onboard_limits.hpp: how much the onboarding account takes, and from whom.
//
// The bootstrap key is the same in every installation of a release, so
// anybody may reach the onboarding account, and each new enrolment costs a
// record, a worker key, a reverse port and a mail. So the account takes at
// most SourceRequests requests per SourceWindow from one source (the SSH
// client's address as this server sees it) and Requests per Window from
// everybody, as token buckets that refill evenly over their window and that
// only the serving process holds (a restart forgets them); a refused request
// takes nothing from them. At most SourcePending e-mail enrolments of one
// source and Pending overall may wait for their one-time code; invitation
// enrolments are bounded by the invitations an administrator issued and are
// not refused for them. An enrolment whose code was not used within
// Lifetime is removed with everything it made (EnrolmentStore::Sweep). A
// request over a limit is refused as every other is, a line on the error
// stream and exit status 1, which the installation reports with its
// passport kept pending for a later try.
//
// settings.json may set each limit (onboard_limits, a member per limit;
// configure --onboard-limits); what it does not set is the default here,
// which leaves a handful of enrolments a minute from one address untouched.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/clock.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"

namespace tavrel::server {

inline constexpr int64_t kOnboardSourceRequests = 10;
inline constexpr std::chrono::seconds kOnboardSourceWindow{60};
inline constexpr int64_t kOnboardRequests = 60;
inline constexpr std::chrono::seconds kOnboardWindow{60};
inline constexpr int64_t kOnboardSourcePending = 20;
inline constexpr int64_t kOnboardPending = 200;
inline constexpr std::chrono::seconds kOnboardLifetime{24 * 3600};

struct OnboardLimits {
  int64_t SourceRequests = kOnboardSourceRequests;
  std::chrono::seconds SourceWindow = kOnboardSourceWindow;
  int64_t Requests = kOnboardRequests;
  std::chrono::seconds Window = kOnboardWindow;
  int64_t SourcePending = kOnboardSourcePending;
  int64_t Pending = kOnboardPending;
  std::chrono::seconds Lifetime = kOnboardLifetime;

  bool operator==(const OnboardLimits&) const = default;
};

// The onboard_limits member of settings.json: an object with any of
// source_requests, source_window_seconds, requests, window_seconds,
// source_pending, pending and lifetime_seconds, each a positive whole
// number; the others keep their defaults. Errors: "%s: onboard_limits must
// be an object", "%s: unknown onboard limit %q", "%s: onboard limit %q must
// be a positive whole number" (file).
[[nodiscard]] base::Result<OnboardLimits> DecodeOnboardLimits(const base::json::Value& v, std::string_view file);
// The members that differ from the defaults; an empty object when none do.
base::json::Value EncodeOnboardLimits(const OnboardLimits& limits);
// Applies configure's "NAME=VALUE,..." (the member names above) to limits;
// an empty VALUE returns NAME to its default, an empty text all of them.
// Errors: "unknown onboard limit %q", "onboard limit %q must be a positive
// whole number".
[[nodiscard]] base::Status ApplyOnboardLimits(OnboardLimits& limits, std::string_view text);

// The source a peer's "host:port" (or "[v6]:port") names: its host.
std::string OnboardSource(std::string_view remote_address);

// The token buckets of the onboarding account, shared by its sessions.
class OnboardRateLimiter {
 public:
  // Takes one request of source at now from both buckets, or neither when
  // one is empty. Errors: "too many onboarding requests from this address;
  // try again in %s", "too many onboarding requests; try again in %s" (the
  // wait in whole seconds, "6s", "1m0s").
  [[nodiscard]] base::Status Admit(std::string_view source, base::Clock::TimePoint now, const OnboardLimits& limits);

 private:
  // Each bucket as the time it is full again; guarded by mu_.
  std::mutex mu_;
  std::optional<base::Clock::TimePoint> overall_;
  // Only sources whose bucket is not full yet: a full one is the same as
  // none, so the map holds no more entries than the overall bucket let
  // through lately.
  std::map<std::string, base::Clock::TimePoint, std::less<>> sources_;
};

}  // namespace tavrel::server
