#include "cmd/tavrel/activate.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "internal/sshconv/identity.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/flags.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/deploy/activation.hpp"
#include "pkg/deploy/passport.hpp"

namespace tavrel::cmd {
namespace {

constexpr auto kBeginDeadline = std::chrono::seconds(20);
constexpr auto kActivationDeadline = std::chrono::seconds(45);
constexpr size_t kOtpReadLimit = 1026;
constexpr size_t kMaxOtpLine = 1025;
constexpr size_t kMaxOtp = 1024;
constexpr int kDefaultRemotePort = 42000;

struct ActivationFlags {
  std::string server_id;
  std::string address;
  std::string known_hosts;
  std::string state_root;
  std::string email;
  int remote_port = kDefaultRemotePort;

  deploy::ServerProfile Profile() const { return {server_id, address, known_hosts}; }
};

enum class Command { kBegin, kFinish, kResume };

// Parses the flags of one command; an exit code when the command must stop.
std::optional<int> ParseActivationFlags(Command command, std::string_view name, const std::vector<std::string>& args,
                                        ActivationFlags& flags, ActivateIo& io) {
  base::FlagSet fs{std::string(name)};
  fs.String("server-id", &flags.server_id, "local server profile ID");
  fs.String("server", &flags.address, "Tavrel server address (SSH port defaults to 22)");
  fs.String("known-hosts", &flags.known_hosts, "absolute pinned known_hosts path");
  fs.String("state-root", &flags.state_root, "absolute activation state root");
  if (command == Command::kBegin) fs.String("email", &flags.email, "ticket delivery address");
  if (command != Command::kBegin) fs.Int("remote-port", &flags.remote_port, "server-assigned reverse loopback port");
  base::FlagSet::Outcome out = fs.Parse(args);
  if (!out.ok) {
    io.err += fs.Report(out);
    return 2;
  }
  if (out.next != args.size()) return 2;
  return std::nullopt;
}

int Failed(ActivateIo& io, std::string_view prefix, const base::Error& e) {
  io.err += base::Sprintf("%s: %s\n", prefix, e.Message());
  return 1;
}

// One line of at most kOtpReadLimit bytes, read a byte at a time so nothing
// after the line is consumed. Error "EOF" when input ends before a line feed.
base::Result<std::string> ReadOtpLine(int fd) {
  std::string line;
  line.reserve(kOtpReadLimit);  // one buffer, wiped by the caller
  while (line.size() < kOtpReadLimit) {
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      sshconv::Wipe(line);
      return base::Fail(std::string(std::strerror(err)));
    }
    if (n == 0) break;
    line += c;
    if (c == '\n') return line;
  }
  sshconv::Wipe(line);
  return base::Fail("EOF");
}

bool TimedOut(const base::Context& ctx, const base::Error& e) {
  if (base::Is(e, base::ErrDeadlineExceeded())) return true;
  base::Status why = ctx.Err();
  return !why.has_value() && base::Is(why.error(), base::ErrDeadlineExceeded());
}

}  // namespace

int ActivateBegin(const std::vector<std::string>& args, ActivateIo& io) {
  ActivationFlags flags;
  if (auto code = ParseActivationFlags(Command::kBegin, "activate-begin", args, flags, io)) return *code;
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kBeginDeadline);
  auto passport =
      deploy::BeginOnboarding(ctx, flags.state_root, flags.Profile(), flags.email, deploy::SubmitOnboarding);
  cancel();
  if (!passport.has_value()) return Failed(io, "activate-begin", passport.error());
  io.out += base::Sprintf("accepted server_id=%s onboarding_request_id=%s\n", passport->ServerID,
                          passport->OnboardingRequestID);
  return 0;
}

int ActivateFinish(const std::vector<std::string>& args, ActivateIo& io) {
  ActivationFlags flags;
  if (auto code = ParseActivationFlags(Command::kFinish, "activate-finish", args, flags, io)) return *code;
  auto passport = deploy::LoadOnboardPassport(flags.state_root, flags.Profile());
  if (!passport.has_value()) return Failed(io, "activate-finish", passport.error());
  auto line = ReadOtpLine(io.in);
  if (!line.has_value()) return Failed(io, "activate-finish: read OTP", line.error());
  std::string otp = std::move(*line);
  base::ScopeExit wipe([&secret = otp] { sshconv::Wipe(secret); });
  const size_t read = otp.size();
  otp.pop_back();  // the line feed
  if (!otp.empty() && otp.back() == '\r') otp.pop_back();
  if (otp.empty() || otp.size() > kMaxOtp || read > kMaxOtpLine) {
    io.err += "activate-finish: invalid OTP input\n";
    return 1;
  }
  deploy::ActivationOptions options{flags.state_root, flags.Profile(), flags.remote_port};
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kActivationDeadline);
  base::Status st = deploy::RunActivation(ctx, *passport, options, otp);
  if (!st.has_value()) {
    const bool timed_out = TimedOut(ctx, st.error());
    cancel();
    if (timed_out) {
      io.err += "activate-finish: activation timed out\n";
      return 1;
    }
    return Failed(io, "activate-finish", st.error());
  }
  cancel();
  io.out += base::Sprintf("active server_id=%s\n", passport->ServerID);
  return 0;
}

int ActivateResume(const std::vector<std::string>& args, ActivateIo& io) {
  ActivationFlags flags;
  if (auto code = ParseActivationFlags(Command::kResume, "activate-resume", args, flags, io)) return *code;
  auto passport = deploy::LoadOnboardPassport(flags.state_root, flags.Profile());
  if (!passport.has_value()) return Failed(io, "activate-resume", passport.error());
  deploy::ActivationOptions options{flags.state_root, flags.Profile(), flags.remote_port};
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kActivationDeadline);
  base::Status st = deploy::ResumeActivation(ctx, *passport, options);
  cancel();
  if (!st.has_value()) return Failed(io, "activate-resume", st.error());
  io.out += base::Sprintf("active server_id=%s\n", passport->ServerID);
  return 0;
}

}  // namespace tavrel::cmd
