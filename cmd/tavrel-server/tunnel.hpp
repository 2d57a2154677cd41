// tunnel.hpp: the tunnel account `_tavrel-tunnel`, the worker that finishes
// an enrolment through it, and the service repository of an enrolled client.
//
// Login: keyboard-interactive with one question per connection that carries
// a fresh 32-byte nonce ("(...) Tavrel authentication nonce: <base64url>:").
// Two answers are taken: an enrolment's one-time code (while it waits for
// it), or a reconnect answer signed by the reconnect key that an earlier
// tunnel session of the same deploy request recorded. The code is spent
// when the tunnel command binds its session, not at the login, so a
// connection lost before its command leaves the code usable.
//
// "tavrel tunnel-v1" reads the tunnel session record, binds it to the
// enrolment (a code binds a new deploy request and reconnect key; a
// reconnect answer must present the bound ones), and runs the worker while
// the client forwards the enrolment's reverse port to its deploy endpoint:
//   1. generate_identity, as `tavrel-worker` with the enrolment's worker
//      key, the endpoint's host key pinned to the record's
//      helper_host_public_key; the reported key becomes the proof key;
//   2. prove_service_access: the client logs in to `_tavrel-client` with
//      that key and runs "tavrel-proof/v1", which this server accepts for
//      the proof key of an enrolment in progress and records;
//   3. with the proof recorded: register the client (in the invitation's
//      realm, or a realm of its own), create its service repository
//      clients/<client id>, record the address the session reached this
//      server at and publish the client's view "view.json" there
//      (client_view.hpp), mark the enrolment active. Exit status 0.
// Failures: exit status 1 and one line on the error stream. Every step is
// safe to run again, so a resume after any failure finishes the enrolment.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/tavrel-server/enrolment.hpp"
#include "internal/sshserver/server.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"

namespace tavrel::server {

inline constexpr std::string_view kTunnelAccount = "_tavrel-tunnel";
inline constexpr std::string_view kTunnelCommand = "tavrel tunnel-v1";

// Which enrolment a tunnel login proved, and how.
struct TunnelLogin {
  std::string OnboardingRequestID;
  std::string CodeHash;  // set when the one-time code was the answer
};

struct TunnelQuestion {
  std::string nonce;  // 32 bytes
  std::string text;
};
[[nodiscard]] base::Result<TunnelQuestion> NewTunnelQuestion();

// The login an answer to the question of nonce proves, or nothing.
[[nodiscard]] base::Result<std::optional<TunnelLogin>> CheckTunnelAnswer(const EnrolmentStore& store,
                                                                         std::string_view nonce,
                                                                         std::string_view answer);

// The reverse port a login may have forwarded, or 0.
[[nodiscard]] base::Result<int> ForwardPortOf(const EnrolmentStore& store, const TunnelLogin& login);

struct WorkerTimeouts {
  std::chrono::milliseconds connect{30000};
  std::chrono::milliseconds request{60000};  // one deploy request, from dial to its answer
};

// One "tavrel tunnel-v1" session of login, which reached this server at
// local_address (sshserver::Peer::local_address); returns the exit status.
// The view's time comes from clock (the real one when null).
int ServeTunnel(const base::Context& ctx, const EnrolmentStore& store, const TunnelLogin& login, sshserver::Streams& io,
                const WorkerTimeouts& timeouts = {}, std::string_view local_address = {},
                const std::shared_ptr<base::Clock>& clock = nullptr);

// The enrolment whose proof key this is, while it waits for its proof (a
// first run, or a resume of an active enrolment).
[[nodiscard]] base::Result<std::optional<Enrolment>> EnrolmentAwaitingProof(const EnrolmentStore& store,
                                                                            std::string_view public_key);
// Records that the proof command ran with the proof key of an enrolment.
[[nodiscard]] base::Status RecordProof(const EnrolmentStore& store, std::string_view public_key);

// Creates clients/<client id> under the repositories root, served to that
// client only; nothing when it exists. Its view is published apart
// (PublishClientView).
[[nodiscard]] base::Status EnsureServiceRepository(const State& state, const Enrolment& e);

}  // namespace tavrel::server
