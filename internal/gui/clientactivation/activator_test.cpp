// The rules of each activation step against a scripted daemon. The daemon is
// scripted because these cases need what a real one cannot be made to do on
// demand: answer without a result, list an identifier it would never accept
// itself, fail a given step; and they check what was sent, or that nothing
// was. The whole enrolment through a real daemon is activator_e2e_test.cpp.
#include "internal/gui/clientactivation/activator.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/clientprofile/folders.hpp"
#include "pkg/onboarding/onboarding.hpp"

namespace tavrel::clientactivation {
namespace {

using ::tavrel::testing::FailsWith;
using ::tavrel::testing::TempDir;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// What the scripted daemon saw of one call.
struct Sent {
  std::string command;
  std::string payload;  // the payload's JSON
  // The deadline of the context the activator handed over, which may differ from the context the
  // test passed in; nullopt when that context had none.
  std::optional<base::Clock::TimePoint> deadline;
};

// Stands in for the daemon behind the Client interface. A call is recorded first and answered
// second, so a call that is told to fail still shows up in sent(), and an empty sent() proves that
// the activator refused the step by itself.
class ScriptedDaemon : public Client {
 public:
  base::Result<std::optional<cv1::ActivationCommandResult>> ActivationBegin(
      const base::Context& ctx, const cv1::ActivationBeginPayload& p) const override {
    Record(ctx, "activation.begin", cv1::Marshal(p));
    return Answer(command_answer);
  }
  base::Result<std::optional<cv1::ActivationCommandResult>> ActivationFinish(
      const base::Context& ctx, const cv1::ActivationFinishPayload& p) const override {
    Record(ctx, "activation.finish", cv1::Marshal(p));
    return Answer(command_answer);
  }
  base::Result<std::optional<cv1::ActivationPendingResult>> ActivationPending(
      const base::Context& ctx, const cv1::ActivationPendingPayload& p) const override {
    Record(ctx, "activation.pending", cv1::Marshal(p));
    return Answer(pending_answer);
  }
  base::Result<std::optional<cv1::ActivationCommandResult>> ActivationResume(
      const base::Context& ctx, const cv1::ActivationResumePayload& p) const override {
    Record(ctx, "activation.resume", cv1::Marshal(p));
    return Answer(command_answer);
  }

  // Returns a copy taken under the lock, so a list fetched earlier does not grow with later calls.
  // Tests that compare sizes before and after a step have to fetch it again.
  std::vector<Sent> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

  // When set, it wins over both answers below and fails whichever of the four commands is called.
  // It is read outside the lock, so change it between calls and not while another task is in one.
  std::optional<base::Error> failure;
  // Shared by begin, finish and resume. The last two values are what Finish and Resume are
  // expected to hand back as ActivationResult{"realm-1", "biuro"}. Resetting it scripts a call
  // that succeeds but carries no result.
  std::optional<cv1::ActivationCommandResult> command_answer =
      cv1::ActivationCommandResult{"home", "active", "realm-1", "biuro"};
  std::optional<cv1::ActivationPendingResult> pending_answer = cv1::ActivationPendingResult{};

 private:
  // The deadline has to be read here, while the call is running, because the context belongs to
  // the activator's step and is not kept.
  void Record(const base::Context& ctx, std::string command, std::string payload) const {
    std::lock_guard lock(mu_);
    sent_.push_back({std::move(command), std::move(payload), ctx.Deadline()});
  }
  // Copies the scripted value instead of moving it out, so one script serves several calls. A
  // nullopt answer is returned as success, which is a different case from failure.
  template <class T>
  base::Result<std::optional<T>> Answer(const std::optional<T>& answer) const {
    if (failure) return base::Fail(*failure);
    return answer;
  }

  // The Client methods are const and the activator holds a pointer to const, so recording a call
  // needs mutable members.
  mutable std::mutex mu_;
  mutable std::vector<Sent> sent_;
};

// Builds the text with the real encoder, which lets a test wrap a bad identifier or address in an
// otherwise well-formed invitation: InvitationFor("../x") encodes, and the refusal has to come
// from decoding.
std::string InvitationFor(std::string server_id, std::string address = "127.0.0.1:2222") {
  return onboarding::EncodeInvitation({.Schema = "tavrel.invitation/v1",
                                       .Token = std::string(43, 'A'),
                                       .ServerID = std::move(server_id),
                                       .ServerAddress = std::move(address),
                                       .KnownHost = "[127.0.0.1]:2222 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA"});
}

// Payloads are compared as parsed JSON so that the order of keys does not matter. Text that is not
// JSON throws, which fails the test.
nlohmann::json Json(const std::string& text) { return nlohmann::json::parse(text); }

class ActivatorTest : public ::testing::Test {
 protected:
  // Makes a fresh activator on each call, all sharing one daemon. A test may therefore use one
  // Make() for Pending and another for Resume and still find both calls in the same record.
  Activator Make() const { return Activator(daemon_, root_.path()); }
  // Spells the expected path out by hand rather than asking ServerDir, so a change in where the
  // activator puts the file is noticed.
  std::string KnownHosts(const std::string& folder) const { return (root_.path() / folder / "known_hosts").string(); }

  TempDir root_;
  // Kept as the concrete type, so a test can change the script after an activator was made; the
  // activator shares this object and sees the change at its next call.
  std::shared_ptr<ScriptedDaemon> daemon_ = std::make_shared<ScriptedDaemon>();
  const base::Context ctx_ = base::Context::Background();
};

TEST_F(ActivatorTest, BeginSendsTheInvitationAsGivenAndNamesItsServer) {
  // The blanks and the line break around the invitation must not stop it from decoding, yet the
  // payload below expects the same untrimmed text.
  const std::string text = "  " + InvitationFor("home") + "\n";
  auto target = Make().Begin(ctx_, text);
  ASSERT_TRUE(target.has_value()) << target.error().Message();
  EXPECT_EQ(*target, (ActivationTarget{"home", "127.0.0.1:2222"}));

  const auto sent = daemon_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].command, "activation.begin");
  // Compares the whole object, so an extra field fails the test just as a missing or changed one
  // does.
  EXPECT_EQ(Json(sent[0].payload), (nlohmann::json{{"server_id", "home"},
                                                   {"server_address", "127.0.0.1:2222"},
                                                   {"known_hosts_path", KnownHosts("home")},
                                                   {"state_root", root_.path().string()},
                                                   {"invitation", text},
                                                   {"email", ""}}));
}

TEST_F(ActivatorTest, AnInvitationThatDoesNotDecodeSendsNothing) {
  // The first three texts are malformed as text; the last two are properly encoded but carry a
  // server identifier or an address that decoding must refuse. The same message is expected for
  // all five.
  for (const std::string& text : std::vector<std::string>{"", "tavrel-invite:v1:", "tavrel-invite:v2:e30",
                                                          InvitationFor("../x"), InvitationFor("home", "host/path")}) {
    EXPECT_THAT(Make().Begin(ctx_, text), FailsWith("onboarding invitation is invalid")) << text;
  }
  EXPECT_TRUE(daemon_->sent().empty());
}

TEST_F(ActivatorTest, FinishSendsTheCodeAndAnswersTheRealm) {
  std::string code = "123456";
  auto result = Make().Finish(ctx_, {"home", "127.0.0.1:2222"}, code);
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_EQ(*result, (ActivationResult{"realm-1", "biuro"}));
  EXPECT_EQ(code, "123456");  // the caller's buffer is the caller's

  const auto sent = daemon_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].command, "activation.finish");
  // An ActivationTarget holds no port, and the payload is expected to carry remote_port as 0.
  EXPECT_EQ(Json(sent[0].payload), (nlohmann::json{{"server_id", "home"},
                                                   {"server_address", "127.0.0.1:2222"},
                                                   {"known_hosts_path", KnownHosts("home")},
                                                   {"state_root", root_.path().string()},
                                                   {"remote_port", 0},
                                                   {"otp", "123456"}}));
}

TEST_F(ActivatorTest, ResumeAndPendingSendTheStateFolder) {
  // Listed as b before a on purpose: had the activator sorted the list, the order check below
  // would fail.
  daemon_->pending_answer =
      cv1::ActivationPendingResult{std::vector<cv1::ActivationTarget>{{"b", "b.example:22"}, {"a", "a.example:22"}}};
  auto pending = Make().Pending(ctx_);
  ASSERT_TRUE(pending.has_value()) << pending.error().Message();
  // The daemon's order, not a sorted one.
  EXPECT_THAT(*pending, ElementsAre(ActivationTarget{"b", "b.example:22"}, ActivationTarget{"a", "a.example:22"}));

  // Feeds an entry of the list straight back into Resume, as a caller does. Index 1 is "a", which
  // is why the resume payload below names a's address and folder.
  auto resumed = Make().Resume(ctx_, pending->at(1));
  ASSERT_TRUE(resumed.has_value()) << resumed.error().Message();
  EXPECT_EQ(*resumed, (ActivationResult{"realm-1", "biuro"}));

  const auto sent = daemon_->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].command, "activation.pending");
  EXPECT_EQ(Json(sent[0].payload), (nlohmann::json{{"state_root", root_.path().string()}}));
  EXPECT_EQ(sent[1].command, "activation.resume");
  EXPECT_EQ(Json(sent[1].payload), (nlohmann::json{{"server_id", "a"},
                                                   {"server_address", "a.example:22"},
                                                   {"known_hosts_path", KnownHosts("a")},
                                                   {"state_root", root_.path().string()},
                                                   {"remote_port", 0}}));
}

TEST_F(ActivatorTest, AnEmptyPendingListIsNoError) {
  // A list that is present but has no elements; the second half of the test covers a list that is
  // absent. Both must read as nothing pending, unlike an answer without a result.
  daemon_->pending_answer = cv1::ActivationPendingResult{std::vector<cv1::ActivationTarget>{}};
  auto pending = Make().Pending(ctx_);
  ASSERT_TRUE(pending.has_value()) << pending.error().Message();
  EXPECT_TRUE(pending->empty());
  daemon_->pending_answer = cv1::ActivationPendingResult{};  // "targets": null
  pending = Make().Pending(ctx_);
  ASSERT_TRUE(pending.has_value()) << pending.error().Message();
  EXPECT_TRUE(pending->empty());
}

TEST_F(ActivatorTest, AnswersWithoutAResultAreErrors) {
  // No failure is set, so the calls themselves succeed and hand back nullopt. The activator has to
  // turn that into an error of its own.
  daemon_->command_answer.reset();
  daemon_->pending_answer.reset();
  const Activator a = Make();
  EXPECT_THAT(a.Finish(ctx_, {"home", "h:1"}, "1"), FailsWith(std::string(kEmptyResult)));
  EXPECT_THAT(a.Resume(ctx_, {"home", "h:1"}), FailsWith(std::string(kEmptyResult)));
  EXPECT_THAT(a.Pending(ctx_), FailsWith(std::string(kEmptyInventory)));
}

// Every step refuses an unusable activator or server before sending.
TEST_F(ActivatorTest, AnUnusableProfileFailsEveryStepBeforeSending) {
  struct Case {
    std::string name;
    std::shared_ptr<const Client> client;
    std::filesystem::path root;
    ActivationTarget target;
  };
  // Four cases spoil the client or the root, two spoil the target. The dot and the blanks are
  // there because a root can be non-empty and still name no usable folder.
  const std::vector<Case> cases = {
      {"no client", nullptr, root_.path(), {"home", "h:1"}},    {"root of a dot", daemon_, ".", {"home", "h:1"}},
      {"root of blanks", daemon_, "   ", {"home", "h:1"}},      {"empty root", daemon_, "", {"home", "h:1"}},
      {"blank address", daemon_, root_.path(), {"home", "  "}}, {"blank server", daemon_, root_.path(), {" \t", "h:1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Constructing with a null client or a blank root must work; the refusal is expected from the
    // steps.
    const Activator a(c.client, c.root);
    const std::string message(kNotConfigured);
    EXPECT_THAT(a.Finish(ctx_, c.target, "123456"), FailsWith(message));
    EXPECT_THAT(a.Resume(ctx_, c.target), FailsWith(message));
    // Begin and Pending take no target, so they can fail only where the client or the root is at
    // fault. With a blank address or server they would reach the daemon and break the check after
    // the loop that nothing was sent.
    const bool profile_fault = c.target.Address == "h:1" && c.target.ServerID == "home";
    if (profile_fault) {
      EXPECT_THAT(a.Begin(ctx_, InvitationFor("home")), FailsWith(message));
      EXPECT_THAT(a.Pending(ctx_), FailsWith(message));
    }
  }
  EXPECT_TRUE(daemon_->sent().empty());
}

// A server identifier that would not make exactly one folder of the state
// folder fails with ServerDir's error and nothing is sent; one that can be
// encoded into one folder is sent with that folder's known-hosts path.
// Such identifiers reach the activator from the daemon's pending list.
TEST_F(ActivatorTest, HostileServerIdentifiersNeverLeaveTheStateFolder) {
  struct Case {
    std::string id;
    std::string refusal;  // "" when sent
    std::string folder;   // the one folder named when sent
  };
  // The refusals quote the identifier in escaped form: the identifier a\b has one backslash and
  // its message shows two. Among those sent, "x " becomes the folder "x+20" and ".." becomes
  // ".+2E", while the inner blank of "a b" stays. The explicit lengths 3 and 1 are needed because
  // a plain literal would end at its zero byte.
  const std::vector<Case> cases = {
      {"../x", R"(server profile ID "../x" does not name a single folder)", ""},
      {"a/b", R"(server profile ID "a/b" does not name a single folder)", ""},
      {"/etc", R"(server profile ID "/etc" does not name a single folder)", ""},
      {"a\\b", R"(server profile ID "a\\b" does not name a single folder)", ""},
      {"..\\x", R"(server profile ID "..\\x" does not name a single folder)", ""},
      {"   ", std::string(kNotConfigured), ""},
      {"a b", "", "a b"},
      {"x ", "", "x+20"},
      {"..", "", ".+2E"},
      {std::string("a\0b", 3), "", "a+00b"},
      {std::string("\0", 1), "", "+00"},
  };
  // Sends the identifiers in through Pending, which must list all of them. The refusal belongs to
  // the step that uses an entry, so one bad entry does not hide the others.
  std::vector<cv1::ActivationTarget> listed;
  for (const Case& c : cases) listed.push_back({c.id, "h.example:22"});
  daemon_->pending_answer = cv1::ActivationPendingResult{listed};
  const Activator a = Make();
  auto pending = a.Pending(ctx_);
  ASSERT_TRUE(pending.has_value()) << pending.error().Message();
  ASSERT_EQ(pending->size(), cases.size());

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const ActivationTarget& target = pending->at(i);
    SCOPED_TRACE(::testing::PrintToString(c.id));
    // The daemon's record keeps growing through the loop, so each case is judged by the
    // difference: 0 for a refused identifier, 2 for a finish and a resume that were sent.
    const size_t before = daemon_->sent().size();
    auto finished = a.Finish(ctx_, target, "123456");
    auto resumed = a.Resume(ctx_, target);
    const auto sent = daemon_->sent();
    if (!c.refusal.empty()) {
      EXPECT_THAT(finished, FailsWith(c.refusal));
      EXPECT_THAT(resumed, FailsWith(c.refusal));
      // The blank identifier is refused by the activator's own check and has its own message. For
      // the others the text is also compared with what ServerDir returns, so the two cannot drift
      // apart.
      if (c.refusal != kNotConfigured) {
        auto dir = clientprofile::ServerDir(root_.path(), c.id);
        ASSERT_FALSE(dir.has_value());
        EXPECT_EQ(dir.error().Message(), c.refusal);
      }
      EXPECT_EQ(sent.size(), before);
      continue;
    }
    ASSERT_TRUE(finished.has_value()) << finished.error().Message();
    ASSERT_TRUE(resumed.has_value()) << resumed.error().Message();
    ASSERT_EQ(sent.size(), before + 2);
    for (size_t k = before; k < sent.size(); ++k) {
      EXPECT_EQ(Json(sent[k].payload)["known_hosts_path"], KnownHosts(c.folder)) << sent[k].command;
    }
  }
  // Nothing was made outside the state folder, and no folder inside it.
  for (const auto& e : std::filesystem::directory_iterator(root_.path())) {
    EXPECT_FALSE(e.is_directory()) << e.path();
  }
}

TEST_F(ActivatorTest, OnlyAFailedFinishIsReported) {
  std::vector<std::string> reports;
  // The lambda holds a reference to reports, which is declared before the activator and so
  // outlives it. The step is a view and is copied into a string.
  const Activator a = Make().WithFailureReporter([&](std::string_view step, const base::Error& err) {
    reports.push_back(std::string(step) + ": " + err.Message());
  });
  // Set after the activator was made. All four steps now fail at the daemon, yet one report is
  // expected, the one from Finish.
  daemon_->failure = base::Error::New("daemon: activation failed");
  EXPECT_THAT(a.Finish(ctx_, {"home", "h:1"}, "1"), FailsWith("daemon: activation failed"));
  EXPECT_THAT(a.Resume(ctx_, {"home", "h:1"}), FailsWith("daemon: activation failed"));
  EXPECT_THAT(a.Pending(ctx_), FailsWith("daemon: activation failed"));
  EXPECT_THAT(a.Begin(ctx_, InvitationFor("home")), FailsWith("daemon: activation failed"));
  // A step refused before the daemon was asked is not the daemon's failure.
  EXPECT_THAT(a.Finish(ctx_, {"home", ""}, "1"), FailsWith(std::string(kNotConfigured)));
  EXPECT_THAT(reports, ElementsAre("finish: daemon: activation failed"));
  // The activator it came from has no reporter.
  EXPECT_THAT(Make().Finish(ctx_, {"home", "h:1"}, "1"), FailsWith("daemon: activation failed"));
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(ActivatorTest, TheCodeCopyHoldsOnlyZerosAfterEveryFinish) {
  const std::string code = "987654";
  // The size is checked too, because a buffer that was merely cleared would be empty and would
  // pass all_of with nothing to look at. For "987654" six zero bytes are required.
  auto all_zero = [&] {
    const std::string& copy = Activator::LastCodeCopyForTest();
    return copy.size() == code.size() && std::all_of(copy.begin(), copy.end(), [](char ch) { return ch == '\0'; });
  };
  struct Case {
    std::string name;
    std::optional<base::Error> failure;
    ActivationTarget target;
  };
  // Two cases reach the daemon and two are refused before sending, so the wiping is checked on the
  // early exits as well.
  const std::vector<Case> cases = {
      {"success", std::nullopt, {"home", "h:1"}},
      {"daemon failure", base::Error::New("refused"), {"home", "h:1"}},
      {"blank address", std::nullopt, {"home", " "}},
      {"refused identifier", std::nullopt, {"../x", "h:1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigned in each round, nullopt included, so the failure of the second case does not carry
    // over into the third.
    daemon_->failure = c.failure;
    base::IgnoreError(Make().Finish(ctx_, c.target, code), "only the wiping is checked here");
    EXPECT_TRUE(all_zero());
  }
  EXPECT_EQ(code, "987654");
}

TEST_F(ActivatorTest, EachStepIsBoundedAndAShorterCallerDeadlineWins) {
  // With a clock that the test does not advance, a deadline equals the start plus the limit
  // exactly, and no tolerance is needed in the comparison.
  auto clock = std::make_shared<base::FakeClock>();
  const base::Context root = base::Context::Background(clock);
  const Activator a = Make();
  ASSERT_TRUE(a.Begin(root, InvitationFor("home")).has_value());
  ASSERT_TRUE(a.Finish(root, {"home", "h:1"}, "1").has_value());
  ASSERT_TRUE(a.Resume(root, {"home", "h:1"}).has_value());
  ASSERT_TRUE(a.Pending(root).has_value());
  // Two seconds is far below the thirty minutes of kFinishLimit, so the caller's deadline must
  // come through unchanged.
  auto [short_ctx, cancel] = base::Context::WithTimeout(root, 2s);
  ASSERT_TRUE(a.Finish(short_ctx, {"home", "h:1"}, "1").has_value());
  cancel();

  const auto now = clock->Now();
  const auto sent = daemon_->sent();
  ASSERT_EQ(sent.size(), 5u);
  // In the order of the five calls above; the last entry is the second Finish, bounded by its
  // caller.
  const std::vector<base::Clock::Duration> limits = {kBeginLimit, kFinishLimit, kResumeLimit, kPendingLimit, 2s};
  for (size_t i = 0; i < sent.size(); ++i) {
    ASSERT_TRUE(sent[i].deadline.has_value()) << sent[i].command;
    EXPECT_EQ(*sent[i].deadline, now + limits[i]) << sent[i].command;
  }
}

}  // namespace
}  // namespace tavrel::clientactivation
