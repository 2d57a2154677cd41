// activation_test.cpp: the activation session's checks and files, with the
// tunnel and the proof replaced; the server side runs in the end-to-end test
// of the command line.
#include "pkg/deploy/activation.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/deploy/state_files.hpp"

namespace tavrel::deploy {
namespace {

using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;

class NoProver : public ServiceAccessProver {
 public:
  base::Status ProveServiceAccess(const base::Context&, std::string_view, std::string_view) override {
    return base::Fail("no proof here");
  }
};

struct Fixture {
  TempDir dir;
  OnboardPassport passport;
  ActivationOptions options;
  Fixture() {
    WriteFile(dir / "known_hosts",
              "[127.0.0.1]:2222 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl\n");
    auto worker = sshconv::Ed25519Key::Generate();
    passport.Schema = std::string(kOnboardPassportSchema);
    passport.State = "accepted";
    passport.Email = "user@example.org";
    passport.OnboardingRequestID = "0b5f6c2e-1111-4222-8333-444455556666";
    passport.WorkerPublicKey = worker->AuthorizedKey();
    passport.RemotePort = 41000;
    passport.ServerID = "home";
    passport.ServerAddress = "127.0.0.1:2222";
    passport.KnownHostsPath = (dir / "known_hosts").string();
    options.Root = dir / "state";
    options.Profile = {"home", "127.0.0.1:2222", (dir / "known_hosts").string()};
    options.RemotePort = 41000;
  }
  base::Status Run(const TunnelStarter& starter) {
    return RunActivationWith(base::Context::Background(), passport, options, "123456", std::make_shared<NoProver>(),
                             starter);
  }
  std::filesystem::path State() const { return dir / "state" / "home"; }
};

TEST(Activation, RefusesBeforeWritingAnything) {
  struct Case {
    std::function<void(Fixture&)> change;
    std::string error;
  } cases[] = {
      {[](Fixture& f) {
         f.passport.State = "pending";
         f.passport.WorkerPublicKey.clear();
       },
       "activation requires an accepted onboard passport"},
      {[](Fixture& f) { f.passport.Schema = "other"; }, "activation requires an accepted onboard passport"},
      {[](Fixture& f) { f.options.RemotePort = 0; }, "activation remote port is invalid"},
      {[](Fixture& f) { f.options.RemotePort = 65536; }, "activation remote port is invalid"},
      // The passport's own check already refuses a worker key that is not
      // one bare Ed25519 key.
      {[](Fixture& f) { f.passport.WorkerPublicKey += " comment"; },
       "activation requires an accepted onboard passport"},
      {[](Fixture& f) { f.passport.WorkerPublicKey = "no-pty " + f.passport.WorkerPublicKey; },
       "activation requires an accepted onboard passport"},
  };
  for (const auto& c : cases) {
    Fixture f;
    c.change(f);
    bool started = false;
    base::Status st = f.Run([&](const base::Context&, const TunnelSpec&, std::string_view) {
      started = true;
      return base::Ok();
    });
    EXPECT_THAT(st, FailsWith(c.error));
    EXPECT_FALSE(started);
    EXPECT_FALSE(std::filesystem::exists(f.State() / kActivationSessionFile)) << c.error;
  }
}

TEST(Activation, HandsTheTunnelALiveEndpointAndReusesTheFiles) {
  Fixture f;
  std::vector<TunnelSpec> specs;
  auto starter = [&](const base::Context&, const TunnelSpec& spec, std::string_view code) -> base::Status {
    EXPECT_EQ(code, "123456");
    specs.push_back(spec);
    // The endpoint listens while the tunnel runs.
    auto hp = SplitServerAddress(spec.HelperEndpoint.Address);
    EXPECT_TRUE(hp.has_value());
    EXPECT_EQ(hp->host, "127.0.0.1");
    return base::Fail("tunnel failed");
  };
  EXPECT_THAT(f.Run(starter), FailsWith("tunnel failed"));
  EXPECT_THAT(f.Run(starter), FailsWith("tunnel failed"));
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[0].DeployRequestID, specs[1].DeployRequestID);
  EXPECT_EQ(specs[0].ReconnectPublicKey, specs[1].ReconnectPublicKey);
  EXPECT_EQ(specs[0].HelperEndpoint.HostPublicKey, specs[1].HelperEndpoint.HostPublicKey);
  EXPECT_EQ(specs[0].RemotePort, 41000);
  EXPECT_EQ(specs[0].ServerProfile.ID, "home");
  EXPECT_TRUE(std::filesystem::exists(f.State() / kActivationSessionFile));
  EXPECT_TRUE(std::filesystem::exists(f.State() / specs[0].DeployRequestID / kReconnectKeyFile));
  EXPECT_TRUE(std::filesystem::exists(f.State() / kHelperHostKeyFile));
  // No identity before the worker asks for one.
  EXPECT_FALSE(std::filesystem::exists(f.State() / "identity"));
}

}  // namespace
}  // namespace tavrel::deploy
