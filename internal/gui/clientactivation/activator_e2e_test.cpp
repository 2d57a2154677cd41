// The enrolment of the desktop client through a real daemon and a real
// tavrel-server on loopback: an invitation made by `tavrel-server invite`,
// the one-time code from the server's outbox, a pending enrolment resumed.
// A scripted prompter stands in for the user who pastes the invitation and
// types the code; everything behind it is real.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "internal/gui/clientactivation/activator.hpp"
#include "internal/gui/platform/ports.hpp"
#include "internal/testing/daemon/end_to_end.hpp"
#include "internal/testing/scoped_env.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/json.hpp"
#include "pkg/deploy/activation.hpp"
#include "pkg/deploy/helper.hpp"
#include "pkg/deploy/passport.hpp"
#include "pkg/deploy/tunnel.hpp"
#include "pkg/opjournal/opjournal.hpp"

namespace tavrel::clientactivation {
namespace {

namespace fs = std::filesystem;
using testing::daemon::DaemonEndToEnd;
using testing::daemon::kRunLimit;
using testing::daemon::kServerID;

// The user at the prompt window: each text prompt is answered by the next
// answer, read when the prompt appears (the code arrives only after the
// invitation was sent).
class ScriptedUser : public platform::Prompter {
 public:
  void Answer(std::function<std::string()> answer) { answers_.push_back(std::move(answer)); }
  const std::vector<platform::PromptTextRequest>& asked() const { return asked_; }

  base::Result<bool> Confirm(const base::Context&, const platform::ConfirmRequest&) override { return true; }
  base::Result<platform::PromptTextResult> PromptText(const base::Context&,
                                                      const platform::PromptTextRequest& request) override {
    asked_.push_back(request);
    if (answers_.empty()) return platform::PromptTextResult{.cancelled = true};
    auto answer = std::move(answers_.front());
    answers_.pop_front();
    return platform::PromptTextResult{.value = answer()};
  }
  base::Status ShowInfo(const base::Context&, const platform::InfoRequest&) override { return base::Ok(); }

 private:
  std::deque<std::function<std::string()>> answers_;
  std::vector<platform::PromptTextRequest> asked_;
};

// As the action controller asks: the invitation, then the code.
base::Result<ActivationTarget> AskInvitation(const base::Context& ctx, platform::Prompter& user, const Activator& a) {
  auto pasted = TAVREL_TRY(user.PromptText(ctx, {.multiline = true, .label = "invitation"}));
  if (pasted.cancelled) return base::Fail("cancelled");
  return a.Begin(ctx, pasted.value);
}

base::Result<ActivationResult> AskCode(const base::Context& ctx, platform::Prompter& user, const Activator& a,
                                       const ActivationTarget& target) {
  auto typed = TAVREL_TRY(user.PromptText(ctx, {.label = "code", .secret = true}));
  if (typed.cancelled) return base::Fail("cancelled");
  auto result = a.Finish(ctx, target, typed.value);
  contract::v1::WipeText(typed.value);
  return result;
}

class ClientActivation : public DaemonEndToEnd {
 protected:
  void SetUp() override {
    DaemonEndToEnd::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    invitation_ =
        server_.Admin("invite", {"--server-id", kServerID, "--address", address_, "--email", "me@example.org"});
    ASSERT_FALSE(invitation_.empty());
    user_.Answer([this] { return "\n" + invitation_ + "\n"; });
  }

  Activator Make() const {
    return Activator(ContractClient(GUIClient()), ProfileRoot()).WithFailureReporter(JournalReporter());
  }
  // The newest one-time code of the outbox, once one came.
  std::string NewestCode() const {
    const auto codes = server_.OneTimeCodes();
    return codes.empty() ? std::string() : codes.back();
  }

  const base::Context ctx_ = base::Context::Background();
  std::string invitation_;
  ScriptedUser user_;
};

TEST_F(ClientActivation, AnInvitationEnrolsThroughTheDaemonAndAFailedFinishIsJournaled) {
  const Activator a = Make();
  auto target = AskInvitation(ctx_, user_, a);
  ASSERT_TRUE(target.has_value()) << target.error().Message() << "\n" << Logs();
  EXPECT_EQ(*target, (ActivationTarget{kServerID, address_}));
  ASSERT_EQ(server_.OneTimeCodes().size(), 1u);
  // The daemon pinned the invitation's host key where the activator named it.
  EXPECT_TRUE(fs::exists(ProfileRoot() / kServerID / "known_hosts"));

  // The daemon is away when the code is typed: the finish fails, the
  // failure is one line of the operation journal, and nothing is spent.
  StopDaemon();
  {
    const testing::TempDir runtime;
    const testing::ScopedEnv journal_home("XDG_RUNTIME_DIR", runtime.path().string());
    user_.Answer([this] { return NewestCode(); });
    auto failed = AskCode(ctx_, user_, a, *target);
    ASSERT_FALSE(failed.has_value());
    const std::string journal = testing::ReadFile(runtime / "tavrel-logs" / "daemon.jsonl");
    ASSERT_EQ(std::count(journal.begin(), journal.end(), '\n'), 1) << journal;
    auto line = base::json::Decode(journal.substr(0, journal.size() - 1));
    ASSERT_TRUE(line.has_value()) << line.error().Message();
    EXPECT_EQ((*line)["code"], "NET-4007");
    EXPECT_EQ((*line)["scope"], "activation");
    EXPECT_EQ((*line)["msg"], opjournal::ActivationStepMessage("finish"));
    EXPECT_EQ((*line)["details"], failed.error().Message()) << journal;
  }

  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  user_.Answer([this] { return NewestCode(); });
  auto result = AskCode(ctx_, user_, a, *target);
  ASSERT_TRUE(result.has_value()) << result.error().Message() << "\n" << Logs();
  ASSERT_EQ(user_.asked().size(), 3u);
  EXPECT_TRUE(user_.asked()[2].secret);

  EXPECT_TRUE(fs::exists(ProfileFile()));
  EXPECT_FALSE(ClientID().empty());
  ASSERT_TRUE(Eventually("the daemon has the server's client view", kRunLimit, [&] { return HasClientView(); }));
  // An enrolment that finished is no longer pending.
  auto pending = a.Pending(ctx_);
  ASSERT_TRUE(pending.has_value()) << pending.error().Message();
  EXPECT_TRUE(pending->empty());
}

TEST_F(ClientActivation, APendingEnrolmentIsListedAndResumed) {
  const Activator a = Make();
  auto target = AskInvitation(ctx_, user_, a);
  ASSERT_TRUE(target.has_value()) << target.error().Message() << "\n" << Logs();
  const std::string code = NewestCode();
  ASSERT_FALSE(code.empty());

  // The first session spends the code and is cut before the installation
  // is accepted, as when the network goes away mid-way.
  auto known_hosts = a.KnownHostsPath(kServerID);
  ASSERT_TRUE(known_hosts.has_value()) << known_hosts.error().Message();
  const deploy::ServerProfile profile{kServerID, address_, *known_hosts};
  auto passport = deploy::LoadOnboardPassport(ProfileRoot(), profile);
  ASSERT_TRUE(passport.has_value()) << passport.error().Message();
  class CutProver : public deploy::ServiceAccessProver {
   public:
    base::Status ProveServiceAccess(const base::Context&, std::string_view, std::string_view) override {
      return base::Fail("network went away");
    }
  };
  const deploy::ActivationOptions options{ProfileRoot(), profile, static_cast<int>(passport->RemotePort)};
  base::Status cut =
      deploy::RunActivationWith(ctx_, *passport, options, code, std::make_shared<CutProver>(),
                                [](const base::Context& c, const deploy::TunnelSpec& spec, std::string_view otp) {
                                  return deploy::RunActivationTunnel(c, spec, otp);
                                });
  ASSERT_FALSE(cut.has_value());

  auto pending = a.Pending(ctx_);
  ASSERT_TRUE(pending.has_value()) << pending.error().Message() << "\n" << Logs();
  ASSERT_THAT(*pending, ::testing::ElementsAre(ActivationTarget{kServerID, address_}));

  auto resumed = a.Resume(ctx_, pending->front());
  ASSERT_TRUE(resumed.has_value()) << resumed.error().Message() << "\n" << Logs();
  EXPECT_TRUE(fs::exists(ProfileFile()));
  ASSERT_TRUE(Eventually("the daemon has the server's client view", kRunLimit, [&] { return HasClientView(); }));
  pending = a.Pending(ctx_);
  ASSERT_TRUE(pending.has_value()) << pending.error().Message();
  EXPECT_TRUE(pending->empty());
}

}  // namespace
}  // namespace tavrel::clientactivation
