#include "cmd/tavrel-server/accounts.hpp"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <thread>

#include "cmd/tavrel-server/control.hpp"
#include "cmd/tavrel-server/lifecycle.hpp"
#include "cmd/tavrel-server/onboard.hpp"
#include "cmd/tavrel-server/reservation_worker.hpp"
#include "cmd/tavrel-server/server_util.hpp"
#include "cmd/tavrel-server/whale.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/process.hpp"

namespace tavrel::server {

namespace {

// Reads a pipe to its end, handing each chunk to sink; stops early when the
// sink fails (the session is gone) or the pipe breaks.
void Pump(int fd, const std::function<base::Status(std::string_view)>& sink) {
  std::array<char, 32 << 10> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (!sink(std::string_view(buf.data(), static_cast<size_t>(n)))) return;
  }
}

}  // namespace

base::Result<std::optional<std::string>> ActiveClientFor(const State& state, std::string_view account,
                                                         std::string_view public_key) {
  if (account != kClientAccount && account != kDataAccount) return std::optional<std::string>();
  const Registry reg = TAVREL_TRY(state.ReadRegistry());
  const ClientRecord* c = reg.FindClientByKey(public_key);
  if (!c || c->State != kClientActive) return std::optional<std::string>();
  return std::optional<std::string>(c->ClientID);
}

bool IsDeactivatedClientKey(const State& state, std::string_view public_key) {
  auto reg = state.ReadRegistry();
  if (!reg) return false;
  const ClientRecord* c = reg->FindClientByKey(public_key);
  return c && c->State == kClientDeactivated;
}

namespace {

thread_local std::optional<TunnelLogin> t_tunnel_login;

bool IsBootstrapKey(const State& state, std::string_view public_key) {
  auto settings = state.ReadSettings();
  if (!settings || settings->BootstrapPublicKey.empty()) return false;
  auto key = NormalizeEd25519Key(public_key);
  return key && *key == settings->BootstrapPublicKey;
}

}  // namespace

void TunnelLogins::Proved(TunnelLogin login) { t_tunnel_login = std::move(login); }

std::optional<TunnelLogin> TunnelLogins::OnThisTask() { return t_tunnel_login; }

void TunnelLogins::Admit(const std::string& peer_address, TunnelLogin login) {
  std::lock_guard lock(mu_);
  admitted_[peer_address] = std::move(login);
}

std::optional<TunnelLogin> TunnelLogins::Take(const std::string& peer_address) {
  std::lock_guard lock(mu_);
  auto it = admitted_.find(peer_address);
  if (it == admitted_.end()) return std::nullopt;
  TunnelLogin login = std::move(it->second);
  admitted_.erase(it);
  return login;
}

sshserver::PublicKeyCheck MakeKeyCheck(std::shared_ptr<const ServerConfig> config) {
  return [config](const std::string& account, const std::string& public_key) {
    // The shared bootstrap key opens the onboarding account and nothing else.
    if (IsBootstrapKey(config->state, public_key)) return account == kOnboardAccount;
    if (account == kOnboardAccount) return false;
    // A recovery kit's key opens the recovery account and nothing else.
    if (account == kRecoveryAccount) return RecoveryKeyAccepted(config->state, public_key, config->clock->WallNow());
    auto id = ActiveClientFor(config->state, account, public_key);
    if (id && id->has_value()) return true;
    if (account != kClientAccount) return false;
    // Let in only to be told it was detached (the exec handler refuses
    // every command): a refused login would read as any other key problem.
    if (IsDeactivatedClientKey(config->state, public_key)) return true;
    auto proving = EnrolmentAwaitingProof(EnrolmentStore(config->state), public_key);
    return proving && proving->has_value();
  };
}

sshserver::KeyboardInteractive MakeKeyboardInteractive(std::shared_ptr<const ServerConfig> config) {
  sshserver::KeyboardInteractive ki;
  ki.question = [](const std::string& account) -> std::optional<std::string> {
    if (account != kTunnelAccount) return std::nullopt;
    auto q = NewTunnelQuestion();
    if (!q) return std::nullopt;
    return q->text;
  };
  ki.check_with_question = [config](const std::string& account, const std::string& question,
                                    const std::string& answer) {
    t_tunnel_login.reset();
    if (account != kTunnelAccount) return false;
    auto nonce = onboarding::ParseReconnectChallenge(question);
    if (!nonce) return false;
    auto login = CheckTunnelAnswer(EnrolmentStore(config->state), *nonce, answer);
    if (!login || !login->has_value()) return false;
    TunnelLogins::Proved(std::move(**login));
    return true;
  };
  return ki;
}

std::function<bool(const sshserver::Peer&, std::string_view)> MakeExecFilter(
    std::shared_ptr<const ServerConfig> config) {
  return [config](const sshserver::Peer& peer, std::string_view command) {
    if (peer.account != kTunnelAccount) return true;
    auto login = TunnelLogins::OnThisTask();
    if (command != kTunnelCommand || !login) return false;
    config->tunnel_logins->Admit(peer.remote_address, std::move(*login));
    return true;
  };
}

std::function<bool(const sshserver::Peer&, std::string_view, int)> MakeForwardCheck(
    std::shared_ptr<const ServerConfig> config) {
  return [config](const sshserver::Peer& peer, std::string_view address, int port) {
    if (peer.account != kTunnelAccount || address != "127.0.0.1") return false;
    auto login = TunnelLogins::OnThisTask();
    if (!login) return false;
    auto allowed = ForwardPortOf(EnrolmentStore(config->state), *login);
    return allowed && *allowed != 0 && *allowed == port;
  };
}

sshserver::ExecHandler MakeExecHandler(std::shared_ptr<const ServerConfig> config) {
  return [config](const base::Context& ctx, const sshserver::ExecRequest& req, sshserver::Streams& io) -> int {
    const std::string& account = req.peer.account;
    const auto not_served = [&] { return detail::Refuse(io, base::Sprintf("account %q is not served", account)); };
    if (account == kOnboardAccount) {
      // Without a bootstrap key nobody enrols here.
      auto settings = config->state.ReadSettings();
      if (!settings) return detail::Refuse(io, settings.error().Message());
      if (settings->BootstrapPublicKey.empty()) return not_served();
      if (!IsBootstrapKey(config->state, req.peer.public_key))
        return detail::Refuse(io, "bootstrap key is not accepted");
      if (req.command != kOnboardCommand)
        return detail::Refuse(io, base::Sprintf("command %q is not served for %s", req.command, account));
      return ServeOnboard(EnrolmentStore(config->state), io,
                          {.source = OnboardSource(req.peer.remote_address), .clock = config->clock},
                          *config->onboard_limiter);
    }
    if (account == kTunnelAccount) {
      // The tunnel account takes answers, never keys.
      if (!req.peer.public_key.empty()) return not_served();
      auto login = config->tunnel_logins->Take(req.peer.remote_address);
      if (!login) return detail::Refuse(io, "tunnel login is unknown");
      if (req.command != kTunnelCommand)
        return detail::Refuse(io, base::Sprintf("command %q is not served for %s", req.command, account));
      return ServeTunnel(ctx, EnrolmentStore(config->state), *login, io, config->worker_timeouts,
                         req.peer.local_address, config->clock);
    }
    if (account == kRecoveryAccount) {
      if (!RecoveryKeyAccepted(config->state, req.peer.public_key, config->clock->WallNow()))
        return detail::Refuse(io, "recovery key is not accepted");
      if (req.command != kRecoveryCommand)
        return detail::Refuse(io, base::Sprintf("command %q is not served for %s", req.command, account));
      return ServeRecovery(config->state, req.peer.public_key, io, config->clock);
    }
    if (account != kClientAccount && account != kDataAccount) return not_served();
    auto id = ActiveClientFor(config->state, account, req.peer.public_key);
    if (!id) return detail::Refuse(io, id.error().Message());
    if (!id->has_value()) {
      // The installation key of an enrolment in progress proves itself.
      if (account == kClientAccount && req.command == kProofCommand) {
        if (auto st = RecordProof(EnrolmentStore(config->state), req.peer.public_key); st) return 0;
      }
      if (account == kClientAccount) {
        auto reg = config->state.ReadRegistry();
        if (!reg) return detail::Refuse(io, reg.error().Message());
        const ClientRecord* c = reg->FindClientByKey(req.peer.public_key);
        if (c && c->State == kClientDeactivated) {
          if (req.command == kControlCommand) return ServeDetachedControl(config->state, c->ClientID, io);
          // Exactly the text the installation recognises, nothing before it.
          base::IgnoreError(io.WriteError(std::string(kDetachedClientRefusal) + "\n"),
                            "the exit status already tells the refusal");
          return 1;
        }
      }
      return detail::Refuse(io, "client key is not active");
    }
    const std::string& client_id = **id;
    if (req.command == kSvnserveCommand) return RelaySvnserve(ctx, *config, client_id, io);
    if (account == kClientAccount) {
      if (req.command == kControlCommand)
        return ServeControl(config->state, client_id, io, config->clock, req.peer.local_address);
      if (req.command == kReservationCommand) return ServeReservation(ctx, config->state, client_id, io, config->clock);
      if (req.command == kWhaleCommand) return ServeWhale(ctx, config->state, client_id, io, config->clock);
      // The accepted login with the installation key is the proof; a
      // resumed enrolment of this client waits for it.
      if (req.command == kProofCommand) {
        base::IgnoreError(RecordProof(EnrolmentStore(config->state), req.peer.public_key),
                          "most proofs belong to no enrolment");
        return 0;
      }
    }
    return detail::Refuse(io, base::Sprintf("command %q is not served for %s", req.command, account));
  };
}

void ServeAccounts(sshserver::Options& opts, std::shared_ptr<const ServerConfig> config) {
  opts.accept_key = MakeKeyCheck(config);
  opts.keyboard_interactive = MakeKeyboardInteractive(config);
  opts.accept_exec = MakeExecFilter(config);
  opts.allow_forward = MakeForwardCheck(config);
  opts.exec = MakeExecHandler(config);
}

int RelaySvnserve(const base::Context& ctx, const ServerConfig& config, const std::string& client_id,
                  sshserver::Streams& io) {
  // Without its rules svnserve would let every client reach everything.
  if (auto st = config.state.EnsureAccessRules(); !st) return detail::Refuse(io, st.error().Message());
  base::ProcessSpec spec{.program = config.svnserve,
                         .args = {"-t", "-r", config.state.repositories_root().string(), "--config-file",
                                  config.state.svnserve_config_file().string(), "--tunnel-user=" + client_id}};
  auto child = base::Child::Start(spec, {base::Stdio::Pipe(), base::Stdio::Pipe(), base::Stdio::Pipe()});
  if (!child) return detail::Refuse(io, child.error().Message());

  // A session that ends kills svnserve, which ends the relay below.
  std::mutex mu;
  bool reaped = false;
  const pid_t group = child->pgid() != 0 ? -child->pgid() : child->pid();
  base::Subscription on_end = ctx.Done().OnFire([&] {
    std::lock_guard lock(mu);
    if (!reaped) ::kill(group, SIGKILL);
  });

  // The session's input ends (or fails) when the client closes it or goes;
  // svnserve then sees the end of its own input.
  base::UniqueFd to_child = std::move(child->stdin_pipe());
  std::jthread input([&] {
    std::array<char, 32 << 10> buf;
    for (;;) {
      auto n = io.Read(buf);
      if (!n || *n == 0) break;
      if (!base::WriteToPipe(to_child.get(), std::string_view(buf.data(), *n))) break;
    }
    to_child.Reset();
  });
  std::jthread errors([&] { Pump(child->stderr_pipe().get(), [&](std::string_view b) { return io.WriteError(b); }); });
  bool session_gone = false;
  Pump(child->stdout_pipe().get(), [&](std::string_view b) {
    auto st = io.Write(b);
    session_gone = !st;
    return st;
  });
  // Output nobody can take any more would leave svnserve blocked on it.
  if (session_gone) child->Kill();
  errors.join();

  // The output is done: svnserve has exited or closed it. From here on the
  // wait itself kills it when the session ends, and the watch above must not
  // signal a group that may be reaped.
  {
    std::lock_guard lock(mu);
    reaped = true;
  }
  on_end.Reset();
  auto status = child->Wait(ctx);
  // The client closes its input once svnserve's answer is read (an svn
  // client always does); a session that ends unblocks the read too.
  input.join();
  if (!status) return detail::Refuse(io, status.error().Message());
  if (status->exited) return status->code;
  return 128 + status->signal;
}

}  // namespace tavrel::server
