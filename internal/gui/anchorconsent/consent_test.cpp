// The candidates of stated views, and the task's questions over a scripted
// prompt and daemon: the prompt window's user and a daemon that answers a
// consent against its decision cannot be had on demand.
#include "internal/gui/anchorconsent/consent.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace tavrel::anchorconsent {
namespace {

// Both identifiers are well formed, with 32 hex digits each, so a test that wants a bad one alters
// it itself.
constexpr std::string_view kID1 = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kID2 = "fedcba9876543210fedcba9876543210";

// Meets every condition set on a folder: attached, virtual, readable and with a path. A test then
// spoils one field and knows what caused the result.
app::RepoViewModel Folder(std::string id, std::vector<cv1::AnchorDownloadBlock> blocks) {
  app::RepoViewModel r;
  r.ID = std::move(id);
  r.ServerID = "s1";
  r.DisplayName = "Biuro";
  r.Attached = true;
  r.Sparse = true;
  r.Access = "rw";
  r.LocalPath = "/home/u/Biuro";
  r.AnchorDownloadBlocks = std::move(blocks);
  return r;
}

// The single server carries the identifier "s1" that Folder writes into its folders; without that
// match no folder would be considered.
app::ViewModel View(std::vector<app::RepoViewModel> repos) {
  app::ViewModel v;
  v.Connected = true;
  v.Capabilities["repo.anchor_consent"] = true;
  app::ServerViewModel s;
  s.ID = "s1";
  v.Servers.push_back(s);
  v.Repos = std::move(repos);
  return v;
}

cv1::AnchorDownloadBlock Block(std::string_view id, std::string program = "grep", int64_t files = 40) {
  cv1::AnchorDownloadBlock b;
  b.ID = std::string(id);
  b.Program = std::move(program);
  b.Files = files;
  return b;
}

// Every case but the first breaks one condition of a view that is otherwise good. The unchanged
// case must give 1, as the zeros of the others would prove nothing without it. "ro" is refused
// because only the exact values "r" and "rw" count as read access.
TEST(Candidates, OnlyWellFormedBlocksOfReadableVirtualFoldersCount) {
  struct Case {
    std::string name;
    std::function<void(app::ViewModel&)> change;
    size_t want;
  } cases[] = {
      {"a block", [](app::ViewModel&) {}, 1},
      {"31 digits", [](app::ViewModel& v) { v.Repos[0].AnchorDownloadBlocks[0].ID.pop_back(); }, 0},
      {"33 digits", [](app::ViewModel& v) { v.Repos[0].AnchorDownloadBlocks[0].ID += "0"; }, 0},
      {"not hex", [](app::ViewModel& v) { v.Repos[0].AnchorDownloadBlocks[0].ID[3] = 'g'; }, 0},
      {"no program", [](app::ViewModel& v) { v.Repos[0].AnchorDownloadBlocks[0].Program.clear(); }, 0},
      {"a tab", [](app::ViewModel& v) { v.Repos[0].AnchorDownloadBlocks[0].Program = "a\tb"; }, 0},
      {"a line feed", [](app::ViewModel& v) { v.Repos[0].AnchorDownloadBlocks[0].Program = "a\nb"; }, 0},
      {"no files", [](app::ViewModel& v) { v.Repos[0].AnchorDownloadBlocks[0].Files = 0; }, 0},
      {"read-only", [](app::ViewModel& v) { v.Repos[0].Access = "ro"; }, 0},
      {"not attached", [](app::ViewModel& v) { v.Repos[0].Attached = false; }, 0},
      {"a full copy", [](app::ViewModel& v) { v.Repos[0].Sparse = false; }, 0},
      {"no path", [](app::ViewModel& v) { v.Repos[0].LocalPath.clear(); }, 0},
      {"no capability", [](app::ViewModel& v) { v.Capabilities.clear(); }, 0},
      {"stale", [](app::ViewModel& v) { v.Stale = true; }, 0},
      {"offline", [](app::ViewModel& v) { v.Connected = false; }, 0},
      {"another server's", [](app::ViewModel& v) { v.Repos[0].ServerID = "s2"; }, 0},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so that one case's change does not carry over into the next.
    app::ViewModel v = View({Folder("r1", {Block(kID1)})});
    c.change(v);
    EXPECT_EQ(Candidates(v).size(), c.want) << c.name;
  }
}

// The user, answering the questions as scripted; an answer may change the
// view meanwhile, as a block growing while the question is open.
struct User : platform::ChoicePrompter, platform::Prompter {
  // Holds one answer for each question a test expects. The front is taken without a check, so a
  // question beyond the script has no answer to take.
  std::deque<platform::ChoiceResult> answers;
  std::vector<platform::ChoiceRequest> asked;
  std::vector<std::string> infos;
  std::function<void()> while_open;
  base::Result<platform::ChoiceResult> ChooseOne(const base::Context&, const platform::ChoiceRequest& r) override {
    asked.push_back(r);
    // Runs after the question is recorded and before the answer is given, which is between the two
    // checks that the block is still there.
    if (while_open) while_open();
    platform::ChoiceResult a = answers.front();
    answers.pop_front();
    return a;
  }
  // Consents does not call this or PromptText; they only complete the interface.
  base::Result<bool> Confirm(const base::Context&, const platform::ConfirmRequest&) override { return false; }
  base::Result<platform::PromptTextResult> PromptText(const base::Context&,
                                                      const platform::PromptTextRequest&) override {
    return base::Fail("unused");
  }
  base::Status ShowInfo(const base::Context&, const platform::InfoRequest& r) override {
    infos.push_back(r.text);
    return base::Ok();
  }
};

struct FakeDaemon : Daemon {
  std::vector<cv1::RepoAnchorConsentPayload> sent;
  // Turns the reply against the decision sent, so an "allow" comes back as not allowed.
  bool contrary = false;
  base::Result<cv1::RepoAnchorConsentResult> AnchorConsent(const base::Context&,
                                                           const cv1::RepoAnchorConsentPayload& p) override {
    sent.push_back(p);
    cv1::RepoAnchorConsentResult r;
    r.Allowed = contrary ? !p.Allow : p.Allow;
    return r;
  }
};

struct Notes : platform::Notifier {
  std::vector<platform::Notification> sent;
  base::Status Notify(const base::Context&, const platform::Notification& n) override {
    sent.push_back(n);
    return base::Ok();
  }
};

// Holds the view and the fakes that the object under test reaches through pointers. A test changes
// these members between ticks and the next look sees the change. The Consents made here must not
// outlive the fixture.
class Asking : public ::testing::Test {
 protected:
  Consents Make() {
    // Each call copies the current view, so a snapshot Tick already holds does not change when a
    // test edits view_ while the question is open. Without a text function the built-in Polish
    // texts appear, which the tests compare.
    return Consents({.view = [this] { return std::make_shared<const app::ViewModel>(view_); },
                     .daemon = &daemon_,
                     .chooser = &user_,
                     .prompter = &user_,
                     .notifier = &notes_,
                     .begin_display_call = [this]() -> base::Result<std::function<void()>> {
                       // Refuses the admission as a display under recovery would; otherwise the
                       // release handed out does nothing.
                       if (recovering_) return base::Fail("recovering");
                       return std::function<void()>([] {});
                     },
                     .text = nullptr,
                     .clock = nullptr});
  }
  app::ViewModel view_;
  User user_;
  FakeDaemon daemon_;
  Notes notes_;
  bool recovering_ = false;
  base::Context ctx_ = base::Context::Background();
};

// Follows two blocks of one folder over several ticks: one question a tick, in the order of the
// view, each with its own notification and its own decision sent to the daemon.
TEST_F(Asking, TwoBlocksAreNotifiedAndAskedOneATickAndAnAllowReachesTheDaemon) {
  view_ = View({Folder("r1", {Block(kID1, "grep", 40), Block(kID2, "find", 25)})});
  user_.answers = {{.value = "allow", .chosen = true}, {.value = "deny", .chosen = true}};
  Consents c = Make();
  c.Tick(ctx_);
  ASSERT_EQ(notes_.sent.size(), 1u);
  EXPECT_EQ(notes_.sent[0].id, "anchor." + std::string(kID1));
  EXPECT_EQ(notes_.sent[0].group, "anchor.downloads");
  EXPECT_EQ(notes_.sent[0].body, "grep — Biuro");
  ASSERT_EQ(user_.asked.size(), 1u);
  // Shows the placeholders filled in order with the program, the 40 files and the folder's display
  // name.
  EXPECT_NE(user_.asked[0].text.find("Program grep zażądał w krótkim czasie 40 różnych plików z folderu Biuro."),
            std::string::npos);
  EXPECT_EQ(user_.asked[0].default_value, "deny");
  ASSERT_EQ(daemon_.sent.size(), 1u);
  EXPECT_EQ(daemon_.sent[0].BlockID, kID1);
  EXPECT_TRUE(daemon_.sent[0].Allow);

  // The first block is settled and passed over, so this tick comes to the second one and takes the
  // scripted "deny".
  c.Tick(ctx_);
  ASSERT_EQ(notes_.sent.size(), 2u);
  EXPECT_EQ(notes_.sent[1].id, "anchor." + std::string(kID2));
  ASSERT_EQ(daemon_.sent.size(), 2u);
  EXPECT_FALSE(daemon_.sent[1].Allow);
  c.Tick(ctx_);
  EXPECT_EQ(user_.asked.size(), 2u) << "each block once while it stays";
  EXPECT_TRUE(user_.infos.empty());

  // A block that ends and comes back is asked anew.
  view_ = View({Folder("r1", {})});
  // This tick has to see the view without blocks, for only then is the record of the first block
  // erased. Were the block back before any tick, it would still count as answered.
  c.Tick(ctx_);
  view_ = View({Folder("r1", {Block(kID1, "grep", 40)})});
  user_.answers = {{.value = "", .chosen = false}};
  c.Tick(ctx_);
  EXPECT_EQ(notes_.sent.size(), 3u);
  EXPECT_EQ(user_.asked.size(), 3u);
}

// None of the three outcomes may lead to a second question. Only the contrary answer reaches the
// daemon, and only it shows the information that the decision was not confirmed.
TEST_F(Asking, CancelGrowthAndAContraryAnswerEachEndTheBlocksQuestion) {
  struct Case {
    std::string name;
    platform::ChoiceResult answer;
    bool grows = false;
    bool contrary = false;
    size_t sent;
    size_t infos;
  } cases[] = {
      {"not now", {.value = "", .chosen = false}, false, false, 0, 0},
      {"grown while open", {.value = "allow", .chosen = true}, true, false, 0, 0},
      {"contrary answer", {.value = "allow", .chosen = true}, false, true, 1, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    view_ = View({Folder("r1", {Block(kID1, "grep", 40)})});
    user_ = User();
    // The records of the last case are cleared because the counts below are absolute. The Consents
    // is new in each case too, so the same block identifier starts out unanswered.
    daemon_ = FakeDaemon();
    daemon_.contrary = k.contrary;
    user_.answers = {k.answer};
    // Going from 40 to 41 files makes the block differ from the one asked about, so the "allow" is
    // not sent. Its key stays the same, so the block still counts as settled on the second tick.
    if (k.grows) user_.while_open = [this] { view_.Repos[0].AnchorDownloadBlocks[0].Files = 41; };
    Consents c = Make();
    c.Tick(ctx_);
    EXPECT_EQ(daemon_.sent.size(), k.sent);
    EXPECT_EQ(user_.infos.size(), k.infos);
    if (k.infos > 0) {
      EXPECT_EQ(user_.infos[0], "Nie udało się potwierdzić decyzji. Tavrel nie ponowi jej automatycznie.");
    }
    user_.while_open = nullptr;
    // The block is still in the view here, so the question count of 1 comes from the remembered
    // answer and not from a missing candidate.
    c.Tick(ctx_);
    EXPECT_EQ(user_.asked.size(), 1u) << "not asked again while it stays";
  }
}

// The first tick notifies and is then refused the display, which leaves the block known but
// unsettled.
TEST_F(Asking, ADisplayUnderRecoveryPutsTheQuestionOffToALaterTick) {
  view_ = View({Folder("r1", {Block(kID1)})});
  recovering_ = true;
  Consents c = Make();
  c.Tick(ctx_);
  EXPECT_EQ(notes_.sent.size(), 1u);
  EXPECT_TRUE(user_.asked.empty());
  recovering_ = false;
  user_.answers = {{.value = "deny", .chosen = true}};
  // With the display back, the block is found already known, so the question is put without a
  // second notification and the decision goes out.
  c.Tick(ctx_);
  EXPECT_EQ(notes_.sent.size(), 1u) << "notified once";
  EXPECT_EQ(user_.asked.size(), 1u);
  EXPECT_EQ(daemon_.sent.size(), 1u);
}

}  // namespace
}  // namespace tavrel::anchorconsent
