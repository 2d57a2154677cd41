// accounts.hpp: who may log in to tavrel-server, and what each account runs.
//
//   _tavrel-client: an active client's key. Commands: "tavrel control-v1"
//     (control.hpp), "tavrel reservation-v1" (reservation_worker.hpp), the
//     large-file command "tavrel whale-v1" (whale.hpp), "tavrel-proof/v1"
//     (exit 0: the login with the key was the proof) and "svnserve -t".
//     While an enrolment waits for its proof, its reported installation key
//     logs in here too, for "tavrel-proof/v1" only (tunnel.hpp).
//   _tavrel-data: an active client's key; only "svnserve -t".
//   _tavrel-onboard: the configured bootstrap key; only "tavrel onboard-v1"
//     (onboard.hpp).
//   _tavrel-recovery: the key of a recovery kit within its download window;
//     only "tavrel recovery-v1", for that key's operations (lifecycle.hpp).
//   _tavrel-tunnel: one keyboard-interactive question with a fresh nonce;
//     only "tavrel tunnel-v1", and a remote forward of 127.0.0.1 on the
//     enrolment's own reverse port (tunnel.hpp).
// Any other command is refused on the error stream with exit status 1. The
// key is looked up again when the command starts, so a client deactivated
// during its login runs nothing.
//
// A deactivated client's key still logs in to _tavrel-client (not to
// _tavrel-data), only so that each command it runs is refused on the error
// stream with exactly kDetachedClientRefusal (control.hpp) and exit status
// 1: the installation reads that text as "this server detached me", where a
// refused login would look like any other key problem. It reaches nothing:
// no new control ticket, no reservation data, no svnserve. Its own
// deactivation ticket sent again is answered as before (ServeDetachedControl),
// and the proof of an enrolment waiting for that same key still goes
// through.
//
// "svnserve -t" runs `svnserve -t -r <repositories root> --config-file
// <state folder>/svnserve.conf --tunnel-user=<client id>` and relays the
// session's streams to it both ways until it exits; its exit status is the
// session's. Nothing of the command text reaches svnserve's arguments. The
// configuration's rules (state.hpp) decide what the client reaches, the
// same on both accounts: its service repository and the repositories it
// owns read-write, a granted one as granted, nothing else.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cmd/tavrel-server/onboard_limits.hpp"
#include "cmd/tavrel-server/state.hpp"
#include "cmd/tavrel-server/tunnel.hpp"
#include "internal/sshserver/server.hpp"
#include "pkg/base/clock.hpp"

namespace tavrel::server {

inline constexpr std::string_view kClientAccount = "_tavrel-client";
inline constexpr std::string_view kDataAccount = "_tavrel-data";
inline constexpr std::string_view kControlCommand = "tavrel control-v1";
inline constexpr std::string_view kProofCommand = "tavrel-proof/v1";
inline constexpr std::string_view kSvnserveCommand = "svnserve -t";

// The tunnel logins of live connections, from the login to the command.
// The login check, the exec filter and the forward check of one connection
// all run on that connection's own task (sshserver), so the login proved on
// a task is kept for that task and handed, by the connection's peer address,
// to the command that the filter admitted.
class TunnelLogins {
 public:
  static void Proved(TunnelLogin login);
  static std::optional<TunnelLogin> OnThisTask();
  void Admit(const std::string& peer_address, TunnelLogin login);
  std::optional<TunnelLogin> Take(const std::string& peer_address);

 private:
  std::mutex mu_;
  std::map<std::string, TunnelLogin> admitted_;
};

struct ServerConfig {
  State state;
  // The svnserve program; a bare name is looked up in PATH.
  std::filesystem::path svnserve = "svnserve";
  std::shared_ptr<base::Clock> clock = base::Clock::Real();
  std::shared_ptr<TunnelLogins> tunnel_logins = std::make_shared<TunnelLogins>();
  // The onboarding account's token buckets, shared by its sessions.
  std::shared_ptr<OnboardRateLimiter> onboard_limiter = std::make_shared<OnboardRateLimiter>();
  WorkerTimeouts worker_timeouts;
};

// Whether this key is the one of a deactivated client.
bool IsDeactivatedClientKey(const State& state, std::string_view public_key);

// The active client of this key for this account, or nothing.
[[nodiscard]] base::Result<std::optional<std::string>> ActiveClientFor(const State& state, std::string_view account,
                                                                       std::string_view public_key);

sshserver::PublicKeyCheck MakeKeyCheck(std::shared_ptr<const ServerConfig> config);
sshserver::ExecHandler MakeExecHandler(std::shared_ptr<const ServerConfig> config);
sshserver::KeyboardInteractive MakeKeyboardInteractive(std::shared_ptr<const ServerConfig> config);
std::function<bool(const sshserver::Peer&, std::string_view)> MakeExecFilter(
    std::shared_ptr<const ServerConfig> config);
std::function<bool(const sshserver::Peer&, std::string_view, int)> MakeForwardCheck(
    std::shared_ptr<const ServerConfig> config);
// Every callback above, on top of opts.
void ServeAccounts(sshserver::Options& opts, std::shared_ptr<const ServerConfig> config);

// Relays io to a fresh `svnserve -t` of client_id until it exits; returns its
// exit status (128 plus the signal when it was killed).
int RelaySvnserve(const base::Context& ctx, const ServerConfig& config, const std::string& client_id,
                  sshserver::Streams& io);

}  // namespace tavrel::server
