#include "pkg/sshexec/sshexec.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "internal/sshconv/connection.hpp"
#include "internal/sshconv/endpoint.hpp"
#include "internal/sshconv/errors.hpp"
#include "internal/sshconv/known_hosts.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/flags.hpp"
#include "pkg/base/format.hpp"
#include "pkg/sshlink/link.hpp"

namespace tavrel::sshexec {
namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
constexpr std::string_view kUsage = "usage: tavrel ssh-exec [flags] user@host command...\n";

// Output of the tunnel: when the streams Subversion gave it are gone, there
// is nobody left to tell.
void WriteAll(int fd, std::string_view bytes) {
  base::IgnoreError(base::WriteAll(fd, bytes, "output"), "the reader of the tunnel's output has gone");
}

// Flags as the command line of the OpenSSH stand-in is written. Values are
// read into plain variables first, so a rejected command line leaves opts
// as it was.
std::optional<std::string> ParseFlags(const std::vector<std::string>& args, Options& opts, size_t& next) {
  int alive = 15, alive_max = 3, port = 22;
  std::string alias, host_name, identity, known_hosts;
  base::FlagSet fs("ssh-exec");
  fs.Int("alive", &alive, "keepalive interval in seconds");
  fs.Int("alive-max", &alive_max, "unanswered keepalives before giving up");
  fs.String("host-key-alias", &alias, "name the host key is pinned under");
  fs.String("host-name", &host_name, "host to connect to instead of the destination");
  fs.String("i", &identity, "private key (the only one offered)");
  fs.String("known-hosts", &known_hosts, "pinned known_hosts file");
  fs.Int("p", &port, "server port");
  base::FlagSet::Outcome out = fs.Parse(args);
  if (!out.ok) return fs.Report(out);
  opts.Port = port;
  opts.AliveInterval = std::chrono::seconds(alive);
  opts.AliveCountMax = alive_max;
  opts.Identity = identity;
  opts.KnownHosts = known_hosts;
  opts.HostName = host_name;
  opts.HostKeyAlias = alias;
  next = out.next;
  return std::nullopt;
}

// The name the host key is looked up under. An alias that splits as host and
// port is written from those parts; any other alias stands with port 22,
// which the lookup reads as the bare alias.
std::string PinnedName(const Options& opts, const std::string& host) {
  if (opts.HostKeyAlias.empty()) return sshconv::KnownHostsName(host, opts.Port);
  sshconv::HostPort hp;
  if (sshconv::SplitHostPort(opts.HostKeyAlias, hp)) {
    if (hp.port == "22") return hp.host;
    return base::Sprintf("[%s]:%s", hp.host, hp.port);
  }
  return opts.HostKeyAlias;
}

// Copies standard input to the remote command until end of input, then
// sends end of input; stops when told to through the event descriptor.
class InputPump {
 public:
  InputPump(int in, sshconv::Channel& channel) : in_(in), channel_(channel) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { Pump(); });
  }
  ~InputPump() {
    stop_.store(true);
    uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    if (wake_ >= 0) ::close(wake_);
  }

 private:
  void Pump() {
    std::string buf(32768, '\0');
    while (!stop_.load()) {
      pollfd p[2] = {{in_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int n = ::poll(p, wake_ >= 0 ? 2 : 1, wake_ >= 0 ? -1 : 50);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || stop_.load()) return;
      if (n == 0 || (p[0].revents == 0)) continue;
      ssize_t r = ::read(in_, buf.data(), buf.size());
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) {
        // End of input (or an unreadable input, which ends it too).
        base::IgnoreError(channel_.CloseInput(), "a broken connection is reported by the output side");
        return;
      }
      if (!channel_.Write(std::string_view(buf.data(), static_cast<size_t>(r)), &stop_)) return;
    }
  }

  int in_;
  sshconv::Channel& channel_;
  int wake_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

base::Result<sshconv::Identity> loadIdentity(const std::string& path) {
  auto id = sshconv::LoadIdentity(path);
  if (id) return std::move(*id);
  const auto* f = base::As<sshconv::IdentityFailure>(id.error());
  if (f && f->problem == sshconv::IdentityProblem::kUnreadable) {
    return base::Fail(base::Errorf("ssh: identity file %s not accessible: %w", path, id.error()));
  }
  return base::Fail(base::Errorf("ssh: identity file %s: %w", path, id.error()));
}

base::Error handshakeError(std::string_view user, std::string_view host, const base::Error& err) {
  if (const auto* hk = base::As<sshconv::HostKeyFailure>(err)) {
    if (hk->problem == sshconv::HostKeyProblem::kUnknown) {
      return base::Errorf(
          "No ED25519 host key is known for %s and you have requested strict checking.\r\nHost key verification "
          "failed. (%w)",
          host, err);
    }
    if (hk->problem == sshconv::HostKeyProblem::kChanged || hk->problem == sshconv::HostKeyProblem::kRevoked) {
      return base::Errorf("REMOTE HOST IDENTIFICATION HAS CHANGED for %s.\r\nHost key verification failed. (%w)", host,
                          err);
    }
  }
  if (err.Message().find("unable to authenticate") != std::string::npos) {
    return base::Errorf("%s@%s: Permission denied (publickey). (%w)", user, host, err);
  }
  return base::Errorf("ssh: %s: %w", host, err);
}

Outcome Run(const base::Context& ctx, const Options& opts, std::string_view destination, std::string_view command,
            Streams streams) {
  auto fail = [](base::Error e) { return Outcome{kTunnelFailure, std::move(e)}; };
  size_t at = destination.find('@');
  std::string user, host;
  if (at != std::string_view::npos) {
    user = std::string(destination.substr(0, at));
    std::string_view h = destination.substr(at + 1);
    if (h.starts_with("[")) h.remove_prefix(1);
    if (h.ends_with("]")) h.remove_suffix(1);
    host = std::string(h);
  }
  if (user.empty() || host.empty()) return fail(base::Errorf("ssh: destination %q has no user", destination));
  if (!sshconv::ValidPort(opts.Port)) return fail(base::Errorf("ssh: bad port %d", opts.Port));
  auto identity = loadIdentity(opts.Identity);
  if (!identity) return fail(identity.error());
  auto pins = sshconv::KnownHosts::Load(opts.KnownHosts);
  if (!pins) return fail(base::Errorf("ssh: pinned known_hosts: %w", pins.error()));
  const std::string connect_host = opts.HostName.empty() ? host : opts.HostName;

  auto conn = sshconv::Connection::Dial(ctx, connect_host, opts.Port, kConnectTimeout);
  if (!conn) {
    return fail(
        base::Errorf("ssh: connect to host %s port %s: %w", connect_host, std::to_string(opts.Port), conn.error()));
  }
  sshconv::Connection& c = **conn;
  {
    base::Timer deadline = c.CloseAt(*ctx.GetClock(), ctx.GetClock()->Now() + kHandshakeTimeout);
    sshconv::HandshakeOptions hs;
    hs.user = user;
    hs.known_hosts = &*pins;
    hs.pinned_name = PinnedName(opts, connect_host);
    hs.identity = &*identity;
    if (auto st = c.Handshake(hs); !st) {
      c.Close();
      return fail(handshakeError(user, connect_host, st.error()));
    }
    // An established tunnel has no time limit: the timer goes with this scope.
    deadline.Stop();
  }

  auto link = sshlink::Link::Watch(ctx, sshlink::TargetOf(c), opts.AliveInterval, opts.AliveCountMax, connect_host);
  Outcome outcome = [&]() -> Outcome {
    auto ch = c.OpenSession();
    if (!ch) return fail(link->Cause(ch.error()));
    sshconv::Channel& channel = **ch;
    if (auto st = channel.Exec(command); !st) return fail(link->Cause(st.error()));
    std::optional<int> status;
    {
      InputPump pump(streams.in, channel);
      while (true) {
        auto chunk = channel.Read(65536, std::chrono::milliseconds(20));
        if (!chunk) return fail(link->Cause(chunk.error()));
        if (!chunk->out.empty()) WriteAll(streams.out, chunk->out);
        if (!chunk->err.empty()) WriteAll(streams.err, chunk->err);
        if (chunk->eof) break;
      }
      auto exit = channel.Exit();
      if (!exit) return fail(link->Cause(exit.error()));
      status = *exit;
    }
    if (!status) {
      return fail(link->Cause(sshconv::Failure(sshconv::TransportFailure{sshconv::TransportKind::kNoExitStatus},
                                               "ssh: remote command ended without exit status")));
    }
    return Outcome{*status, std::nullopt};
  }();
  link->Stop();
  c.Close();
  link.reset();
  return outcome;
}

int Main(const std::vector<std::string>& args, Streams streams) {
  // A reader that goes away must end the relay with an error, not kill it.
  ::signal(SIGPIPE, SIG_IGN);
  Options opts;
  size_t next = 0;
  if (auto problem = ParseFlags(args, opts, next)) {
    WriteAll(streams.err, *problem);
    return kTunnelFailure;
  }
  if (args.size() - next < 2) {
    WriteAll(streams.err, kUsage);
    return kTunnelFailure;
  }
  std::string command;
  for (size_t i = next + 1; i < args.size(); ++i) {
    if (!command.empty()) command += ' ';
    command += args[i];
  }
  Outcome out = Run(base::Context::Background(), opts, args[next], command, streams);
  if (out.error) WriteAll(streams.err, out.error->Message() + "\n");
  return out.code;
}

}  // namespace tavrel::sshexec
