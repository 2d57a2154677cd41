// activate_test.cpp: an installation enrols with the real user's server on
// loopback: the command line's begin, finish and resume as processes, and
// the daemon's service writing the client profile and checking the service
// working copy out over svn+ssh.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "cmd/tavrel-server/loopback_server.hpp"
#include "cmd/tavrel/activation_service.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/process.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/client/ssh.hpp"
#include "pkg/deploy/activation.hpp"
#include "pkg/deploy/identity.hpp"
#include "pkg/deploy/passport.hpp"
#include "pkg/deploy/state_files.hpp"

namespace tavrel::cmd {
namespace {

namespace fs = std::filesystem;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::TempDir;

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

base::json::Value JsonOf(const fs::path& p) {
  auto v = base::json::Decode(ReadFile(p));
  EXPECT_TRUE(v.has_value()) << p;
  return v ? *v : base::json::Value();
}

base::RunResult RunTavrel(std::vector<std::string> args, const std::string& input = "") {
  base::ProcessSpec spec;
  spec.program = TAVREL_BIN;
  spec.args = std::move(args);
  base::RunOptions opts;
  opts.stdin_data = input;
  auto r = base::Run(base::Context::Background(), spec, opts);
  EXPECT_TRUE(r.err) << r.err.error().Message();
  return r;
}

class Enrolment : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bootstrap = deploy::BootstrapSigner();
    ASSERT_TRUE(bootstrap.has_value()) << bootstrap.error().Message();
    server_.Admin("init", {});
    server_.UseBootstrapKey(bootstrap->AuthorizedKey());
    ASSERT_NO_FATAL_FAILURE(server_.Start());
    known_hosts_ = server_.WriteKnownHosts(tmp_ / "known_hosts");
    address_ = "127.0.0.1:" + std::to_string(server_.port());
  }

  std::vector<std::string> Flags(const std::string& command) const {
    return {command,
            "--server-id",
            "home",
            "--server",
            address_,
            "--known-hosts",
            known_hosts_.string(),
            "--state-root=" + root().string()};
  }
  fs::path root() const { return tmp_ / "servers"; }
  fs::path folder() const { return root() / "home"; }

  deploy::OnboardPassport Passport() const {
    auto p = deploy::LoadOnboardPassport(root(), {"home", address_, known_hosts_.string()});
    EXPECT_TRUE(p.has_value()) << p.error().Message();
    return p ? *p : deploy::OnboardPassport{};
  }

  // activate-begin for an e-mail address; the code the server mailed.
  std::string Begin() {
    auto args = Flags("activate-begin");
    args.insert(args.end(), {"--email", "User.Name@Example.ORG"});
    auto r = RunTavrel(args);
    EXPECT_EQ(r.exit.code, 0) << r.stderr_data;
    const deploy::OnboardPassport p = Passport();
    EXPECT_EQ(r.stdout_data, "accepted server_id=home onboarding_request_id=" + p.OnboardingRequestID + "\n");
    EXPECT_EQ(p.State, "accepted");
    EXPECT_EQ(p.Email, "User.Name@example.org");
    auto codes = server_.OneTimeCodes();
    EXPECT_EQ(codes.size(), 1u);
    return codes.empty() ? "" : codes.back();
  }

  void ExpectActiveIdentity() {
    EXPECT_EQ(ModeOf(folder()), 0700u);
    EXPECT_EQ(ModeOf(folder() / "onboard.json"), 0600u);
    const auto session = JsonOf(folder() / "activation.json");
    EXPECT_EQ(session["schema"], "tavrel.activation-session/v1");
    const std::string deploy_id = session["deploy_request_id"];
    EXPECT_EQ(ModeOf(folder() / deploy_id), 0700u);
    EXPECT_EQ(ModeOf(folder() / deploy_id / "reconnect_ed25519"), 0600u);
    EXPECT_EQ(ModeOf(folder() / "helper_host_ed25519"), 0600u);
    EXPECT_EQ(ModeOf(folder() / "identity"), 0700u);
    EXPECT_EQ(ModeOf(folder() / "identity" / "id_ed25519"), 0600u);
    EXPECT_EQ(ModeOf(folder() / "identity" / "id_ed25519.pub"), 0644u);
    auto identity = deploy::LoadActiveIdentity(folder() / "identity");
    ASSERT_TRUE(identity.has_value()) << identity.error().Message();
    EXPECT_TRUE(base::Uuid::Parse(identity->ClientID).has_value());
    EXPECT_EQ(ReadFile(folder() / "identity" / "id_ed25519.pub"), identity->PublicKey + "\n");
    EXPECT_TRUE(identity->PublicKey.ends_with(" tavrel:" + identity->ClientID)) << identity->PublicKey;
  }

  TempDir tmp_;
  server::test::LoopbackServer server_{TAVREL_SERVER_BIN, tmp_ / "server-side"};
  fs::path known_hosts_;
  std::string address_;
};

TEST_F(Enrolment, BeginAndFinishFromTheCommandLine) {
  const std::string code = Begin();
  ASSERT_FALSE(code.empty());
  // A second begin is answered from the accepted passport: nothing is sent.
  auto again = Flags("activate-begin");
  again.insert(again.end(), {"--email", "User.Name@example.org"});
  EXPECT_EQ(RunTavrel(again).exit.code, 0);
  EXPECT_EQ(server_.OneTimeCodes().size(), 1u);

  const std::string port = std::to_string(Passport().RemotePort);
  auto finish = Flags("activate-finish");
  finish.insert(finish.end(), {"--remote-port", port});
  auto wrong = RunTavrel(finish, "not-the-code\n");
  EXPECT_EQ(wrong.exit.code, 1);
  EXPECT_TRUE(wrong.stderr_data.starts_with("activate-finish: bootstrap SSH tunnel: ")) << wrong.stderr_data;
  EXPECT_FALSE(fs::exists(folder() / "identity"));

  auto r = RunTavrel(finish, code + "\r\n");
  EXPECT_EQ(r.exit.code, 0) << r.stderr_data;
  EXPECT_EQ(r.stdout_data, "active server_id=home\n");
  ExpectActiveIdentity();
  // The command line writes no client profile.
  EXPECT_FALSE(fs::exists(folder() / "client-profile.json"));
}

TEST_F(Enrolment, CommandLineRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string err;
  } cases[] = {
      {{"activate-begin", "--bogus"}, "", 2, "flag provided but not defined: -bogus\nUsage of activate-begin:\n"},
      {{"activate-finish", "-h"}, "", 2, "Usage of activate-finish:\n"},
      {{"activate-resume", "--state-root", "/x", "extra"}, "", 2, ""},
  };
  for (const auto& c : cases) {
    auto r = RunTavrel(c.args, c.input);
    EXPECT_EQ(r.exit.code, c.code) << c.args[0];
    EXPECT_TRUE(r.stderr_data.starts_with(c.err)) << r.stderr_data;
    if (c.err.empty()) {
      EXPECT_EQ(r.stderr_data, "");
    }
  }
  ASSERT_FALSE(Begin().empty());
  const std::string port = std::to_string(Passport().RemotePort);
  auto finish = Flags("activate-finish");
  finish.insert(finish.end(), {"--remote-port", port});
  struct Otp {
    std::string input;
    std::string err;
  } otps[] = {
      {"123456", "activate-finish: read OTP: EOF\n"},
      {"\n", "activate-finish: invalid OTP input\n"},
      {std::string(1025, '7') + "\n", "activate-finish: invalid OTP input\n"},
  };
  for (const auto& o : otps) {
    auto r = RunTavrel(finish, o.input);
    EXPECT_EQ(r.exit.code, 1);
    EXPECT_EQ(r.stderr_data, o.err);
  }
}

TEST_F(Enrolment, ResumesAfterAnInterruptedTunnel) {
  const std::string code = Begin();
  ASSERT_FALSE(code.empty());
  const deploy::OnboardPassport passport = Passport();
  deploy::ActivationOptions options{
      root(), {"home", address_, known_hosts_.string()}, static_cast<int>(passport.RemotePort)};

  // The first session spends the code, and the proof fails: the server's
  // tunnel command ends without accepting the installation.
  class FailingProver : public deploy::ServiceAccessProver {
   public:
    base::Status ProveServiceAccess(const base::Context&, std::string_view, std::string_view) override {
      return base::Fail("network went away");
    }
  };
  base::Status first =
      deploy::RunActivationWith(base::Context::Background(), passport, options, code, std::make_shared<FailingProver>(),
                                [](const base::Context& ctx, const deploy::TunnelSpec& spec, std::string_view otp) {
                                  return deploy::RunActivationTunnel(ctx, spec, otp);
                                });
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().Message().starts_with("bootstrap SSH tunnel: ")) << first.error().Message();

  // The code is spent; the reconnect key carries the resume.
  auto finish = Flags("activate-finish");
  finish.insert(finish.end(), {"--remote-port", std::to_string(passport.RemotePort)});
  EXPECT_EQ(RunTavrel(finish, code + "\n").exit.code, 1);

  auto resume = Flags("activate-resume");
  resume.insert(resume.end(), {"--remote-port", std::to_string(passport.RemotePort)});
  auto r = RunTavrel(resume);
  EXPECT_EQ(r.exit.code, 0) << r.stderr_data;
  EXPECT_EQ(r.stdout_data, "active server_id=home\n");
  ExpectActiveIdentity();
}

TEST_F(Enrolment, DaemonServiceStoresTheProfileAndChecksTheServiceOut) {
  ASSERT_THAT(client::UseSSHTunnelProgram(TAVREL_BIN), IsOk());
  const std::string code = Begin();
  ASSERT_FALSE(code.empty());
  ActivationService service;
  std::vector<ActivationStatus> statuses;
  std::vector<clientprofile::Profile> profiles;
  service.onActive = [&](const ActivationStatus& s) { statuses.push_back(s); };
  service.onProfile = [&](const clientprofile::Profile& p) { profiles.push_back(p); };

  ActivationFinishPayload payload{"home", address_, known_hosts_.string(), root().string(), 0, "  " + code + " "};
  auto result = service.Finish(base::Context::Background(), payload);
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_EQ(result->ServerID, "home");
  EXPECT_EQ(result->State, "active");
  ExpectActiveIdentity();

  ASSERT_EQ(profiles.size(), 1u);
  const clientprofile::Profile& p = profiles[0];
  auto stored = clientprofile::Load(folder() / "client-profile.json");
  ASSERT_TRUE(stored.has_value()) << stored.error().Message();
  EXPECT_EQ(stored->ClientID, p.ClientID);
  EXPECT_EQ(p.ServiceURL, "svn+ssh://_tavrel-client@127.0.0.1/clients/" + p.ClientID + "/");
  EXPECT_EQ(p.SSHPort, server_.port());
  EXPECT_EQ(p.IdentityFile, (folder() / "identity" / "id_ed25519").string());
  EXPECT_EQ(p.ServiceWC, (folder() / "service-wc").string());
  EXPECT_EQ(p.CachePath, (folder() / "cache" / "view.json").string());
  EXPECT_TRUE(fs::exists(folder() / "service-wc" / ".svn"));
  const auto wc_identity = JsonOf(folder() / "service-wc" / ".tavrel" / "state" / "working-copy.json");
  EXPECT_EQ(wc_identity["repo_id"], "service/" + p.ClientID);

  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].ClientRole, "normal");
  EXPECT_EQ(statuses[0].ClientID, p.ClientID);
  EXPECT_EQ(statuses[0].SessionTimeoutMin, 30);

  // Finishing again after the code was spent fails in the tunnel and changes
  // nothing; a resume brings the service working copy up to date.
  EXPECT_FALSE(service.Finish(base::Context::Background(), payload).has_value());
  auto resumed =
      service.Resume(base::Context::Background(), {"home", address_, known_hosts_.string(), root().string(), 0});
  ASSERT_TRUE(resumed.has_value()) << resumed.error().Message();
  EXPECT_EQ(resumed->State, "active");

  auto pending = service.Pending(base::Context::Background(), {root().string()});
  ASSERT_TRUE(pending.has_value());
  EXPECT_TRUE(pending->Targets.empty());  // an e-mail enrolment is never listed
}

}  // namespace
}  // namespace tavrel::cmd
