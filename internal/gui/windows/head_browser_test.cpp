// head_browser_test.cpp: the server browser's service over the real
// contract client. The commands the daemon does not serve yet (folder
// plans, batches, the release queue, moves) and answers it cannot give on
// demand (busy, changed folders, lost answers) come from the scripted
// stand-in; a single-file release from the contract server with a release
// function of the test's.
#include "internal/gui/windows/head_browser.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include "internal/gui/windows/test_support.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/standin/contract_server.hpp"
#include "internal/testing/standin/script.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tavrel::windows {
namespace {

namespace cv1 = contract::v1;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::standin::ParseScript;
using ::tavrel::testing::standin::Playbook;
using ::tavrel::testing::standin::ScriptedDaemon;

// Each is one hex digit repeated 64 times, a form the flows accept, while the "xyz" of a later
// case is refused. The three differ so that an assertion can tell which plan a batch was started
// from.
const std::string kFP1(64, 'a');
const std::string kFP2(64, 'b');
const std::string kSel(64, 'c');

std::string Render(std::string_view code, std::string_view key, const platform::StringMap& args) {
  std::string out = "R:" + std::string(code) + "/" + std::string(key);
  for (const auto& [k, v] : args) out += " " + k + "=" + v;
  return out;
}

// Asks and answers as the test says; a hook runs while the question is open.
struct Prompts : platform::Prompter {
  std::mutex mu;
  std::vector<platform::ConfirmRequest> asked;
  bool answer = true;
  // Empty unless a test sets it. It runs inside Confirm, before the answer goes back, so a test
  // can change the service's state in the middle of a flow.
  std::function<void()> during;
  // Records the request first, then runs the hook, then answers. The inner block ends the lock
  // before the hook starts: std::mutex is not recursive, so a hook that led back to a locked
  // section here would otherwise hang.
  base::Result<bool> Confirm(const base::Context&, const platform::ConfirmRequest& r) override {
    {
      std::lock_guard lock(mu);
      asked.push_back(r);
    }
    if (during) during();
    return answer;
  }
  base::Result<platform::PromptTextResult> PromptText(const base::Context&,
                                                      const platform::PromptTextRequest&) override {
    // Fails with a text of its own, so a flow that asks for typed text ends in an error instead of
    // carrying on with an empty answer.
    return base::Fail("not asked");
  }
  base::Status ShowInfo(const base::Context&, const platform::InfoRequest&) override { return base::Ok(); }
};

// Records the key of each progress item shown and counts how often the closers it handed out are
// run. A flow that leaves an item open shows up as closed being smaller than the number of opened
// keys.
struct Items : platform::ProgressPresenter {
  std::mutex mu;
  std::vector<std::string> opened;
  int closed = 0;
  base::Result<platform::CloseProgress> ShowProgress(const base::Context&,
                                                     const platform::ProgressRequest& r) override {
    std::lock_guard lock(mu);
    opened.push_back(r.presentation_key);
    // The closer runs after ShowProgress has returned, so it takes the lock again for itself. It
    // captures this, so the presenter has to outlive the flow that holds the closer.
    return platform::CloseProgress([this] {
      std::lock_guard l(mu);
      ++closed;
    });
  }
};

// One folder_complete report. The counts start at -1, which a real count of zero cannot be
// mistaken for.
struct Completion {
  std::string action;
  int64_t completed = -1;
  int64_t total = -1;
};

// The baseline repository: attached, sparse, readable and writable, with a local path. Tests start
// from it and change single fields, so a different result can be put down to that change. Setting
// sparse to false, for instance, takes away release, batch and move together.
HeadBrowserView::Repository Partial() {
  return {.server_id = "home",
          .id = "r1",
          .display_name = "Projekt",
          .purpose = {},
          .server_deleted = false,
          .access = "rw",
          .attached = true,
          .sparse = true,
          .local_path = "/d/r1"};
}

// A host with only the view and the renderer: no prompts, progress or waits.
HeadBrowserHost PlainHost(std::function<HeadBrowserView()> projection) {
  // Fields not set here keep their defaults. That is enough for opening, lookup, opening local
  // paths and a single file's release, none of which needs a question answered in the tests using
  // this host.
  HeadBrowserHost host;
  host.projection = std::move(projection);
  host.render = Render;
  return host;
}

// A live view with one server and one repository. It leaves out repo.anchor_release_queue on
// purpose of the flows: with this view a folder release goes to repo.anchor_batch, and tests of
// the queue add that capability themselves.
HeadBrowserView FullView() {
  HeadBrowserView v;
  v.connected = true;
  v.capabilities = {"repo.head_browse", "repo.anchor_release", "repo.anchor_batch", "repo.anchor_move"};
  v.repositories = {Partial()};
  v.servers = {{.id = "home", .display_name = "Dom"}};
  return v;
}

// The service over a scripted daemon, with every host function recorded.
class HeadBrowserScripted : public ::testing::Test {
 protected:
  // Replaces the whole chain of script, daemon, client and service with a fresh one, then opens
  // the repository. Callers wrap it in ASSERT_NO_FATAL_FAILURE, because a failed ASSERT returns
  // only from this helper and the test body would go on with a half-built fixture.
  void Play(const std::string& rules) {
    auto parsed = ParseScript(R"({"rules": [)" + rules + "]}");
    ASSERT_THAT(parsed, IsOk());
    // Teardown order matters. The service holds a raw pointer to daemon_, so it goes before
    // daemon_ is replaced, and the scripted daemon goes before the book its script came from.
    service_.reset();
    stand_in_.reset();
    book_ = std::make_unique<Playbook>(std::move(*parsed));
    // A socket of each play's own: the one before is gone with its stand-in.
    const fs::path socket = tmp_ / ("d" + std::to_string(++plays_) + ".sock");
    stand_in_ = std::make_unique<ScriptedDaemon>(socket, book_->Script());
    client_ = ipcclient::Client{.socket_path = socket, .timeout = 30s, .client_id = "tavrel-gui"};
    daemon_ = std::make_unique<ContractHeadBrowser>(client_);
    service_ = std::make_unique<HeadBrowserService>(daemon_.get(), Host());
    // Attached before Open so that the emitter sees the event of this first opening. Tests that
    // count events or sequence numbers start from that: the opening here is sequence 1, and a
    // second Open gives 2.
    service_->AttachWindow({.emitter = &emitter_, .show = {}, .hide = {}, .picker = nullptr, .open = {}});
    ASSERT_THAT(service_->Open("home", "r1"), IsOk());
  }
  // Wires the service to the fixture's recorders. The projection returns a copy of view_ made
  // under mu_, so a test may change view_ between calls, and must not hold mu_ while it calls the
  // service. The wait records the requested time and returns at once with the context's state, so
  // back-off costs no real time but an ended context still stops the flow.
  HeadBrowserHost Host() {
    return {.begin_display_call = {},
            .projection =
                [this] {
                  std::lock_guard lock(mu_);
                  return view_;
                },
            .render = Render,
            .text = {},
            .prompter = &prompts_,
            .progress = &items_,
            .folder_complete =
                [this](const base::Context&, std::string_view action, int64_t completed, int64_t total) {
                  std::lock_guard lock(mu_);
                  completions_.push_back({std::string(action), completed, total});
                },
            .wait = [this](const base::Context& ctx, std::chrono::nanoseconds d) -> base::Status {
              {
                std::lock_guard lock(mu_);
                waits_.push_back(d);
              }
              return ctx.Err();
            },
            .folder_limit = kHeadFolderLimit};
  }
  // The commands the stand-in was asked, in order.
  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    for (const std::string& line : stand_in_->lines()) {
      auto v = base::json::Decode(line);
      if (v) out.push_back((*v)["command"].get<std::string>());
    }
    return out;
  }
  // Gives the payloads of one command in the order they arrived, so index 0 belongs to its first
  // call and index 1 to a repeat.
  std::vector<base::json::Value> Payloads(std::string_view command) const {
    std::vector<base::json::Value> out;
    for (const std::string& line : stand_in_->lines()) {
      auto v = base::json::Decode(line);
      if (v && (*v)["command"] == command) out.push_back((*v)["payload"]);
    }
    return out;
  }

  // Members are destroyed in reverse order of declaration. The service therefore goes first, then
  // its daemon client, then the scripted daemon and its book, while the recorders, the mutex and
  // the directory with the sockets outlive them all. Keep that order when adding a member.
  TempDir tmp_;
  int plays_ = 0;
  std::mutex mu_;
  HeadBrowserView view_ = FullView();
  std::vector<Completion> completions_;
  std::vector<std::chrono::nanoseconds> waits_;
  Prompts prompts_;
  Items items_;
  testing::RecordingEmitter emitter_;
  std::unique_ptr<Playbook> book_;
  std::unique_ptr<ScriptedDaemon> stand_in_;
  ipcclient::Client client_;
  std::unique_ptr<ContractHeadBrowser> daemon_;
  std::unique_ptr<HeadBrowserService> service_;
};

// Builds the rule for a folder plan. The optional times is pasted in as a bare number and limits
// how many requests the rule answers before the next rule for the same command takes over; left
// empty, there is no limit in the rule. The fingerprint goes in unchecked, which lets a case send
// a malformed one.
std::string PlanRule(int64_t files, int64_t bytes, const std::string& fp, std::string times = "") {
  return R"({"command": "repo.anchor_plan", )" + (times.empty() ? "" : R"("times": )" + times + ", ") +
         R"("steps": [{"do": "answer", "result": {"directory": true, "files": )" + std::to_string(files) +
         R"(, "bytes": )" + std::to_string(bytes) + R"(, "fingerprint": ")" + fp + R"(", "selection_fingerprint": ")" +
         kSel + R"("}}]})";
}

// Builds a rule that refuses a command. The code and key come back through Render, so HEAD-2017
// with head.folder_changed is shown as "R:HEAD-2017/head.folder_changed" wherever the flow passes
// the refusal on.
std::string RefuseRule(const std::string& command, const std::string& code, const std::string& key,
                       std::string times = "") {
  return R"({"command": ")" + command + R"(", )" + (times.empty() ? "" : R"("times": )" + times + ", ") +
         R"("steps": [{"do": "refuse", "code": ")" + code + R"(", "message_key": ")" + key +
         R"(", "severity": "ERROR", "hint": "NONE"}]})";
}

// Builds the answer to a batch. The extra text lands inside the result object directly after the
// total, so it has to begin with a comma, as the failure fields of the partial case do.
std::string BatchRule(const std::string& state, int64_t completed, int64_t total, const std::string& extra = "") {
  return R"({"command": "repo.anchor_batch", "steps": [{"do": "answer", "result": {"local_path": "/d/r1", "path": "docs", "state": ")" +
         state + R"(", "completed": )" + std::to_string(completed) + R"(, "total": )" + std::to_string(total) + extra +
         "}}]}";
}

TEST_F(HeadBrowserScripted, AFolderDownloadIsConfirmedRunAndReported) {
  ASSERT_NO_FATAL_FAILURE(Play(PlanRule(3, 300, kFP1) + "," + BatchRule("attached", 3, 3)));
  auto got = service_->Materialize("docs");
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->State, "attached");
  EXPECT_EQ(Commands(), (std::vector<std::string>{"repo.anchor_plan", "repo.anchor_batch"}));
  // The batch has to carry the fingerprint of the plan the user agreed to, which ties the work
  // done to the work confirmed.
  EXPECT_EQ(Payloads("repo.anchor_batch")[0]["fingerprint"], kFP1);
  ASSERT_EQ(prompts_.asked.size(), 1u);
  EXPECT_EQ(prompts_.asked[0].presentation_key, "confirm.anchorFolder.download");
  // The host has no text function here, and the question comes out in Polish with the plan's own
  // numbers, 3 files and 300 bytes.
  EXPECT_EQ(prompts_.asked[0].text, "docs: 3 plików, 300 B");
  EXPECT_EQ(items_.opened, (std::vector<std::string>{"progress.anchorFolder.download"}));
  EXPECT_EQ(items_.closed, 1);
  // One report for the whole folder, not one for each file, although three files were completed.
  ASSERT_EQ(completions_.size(), 1u);
  EXPECT_EQ(completions_[0].action, "download");
  EXPECT_EQ(completions_[0].completed, 3);
}

// How a flow ends by what the daemon answers, with the exact text shown.
TEST_F(HeadBrowserScripted, TheFolderFlowsOutcomes) {
  // Exactly one of state and error is filled: an empty error means the call must succeed and end
  // in state. The commands are compared as a complete ordered list, so a needless extra call fails
  // the case too.
  struct Case {
    std::string name;
    std::string action;
    std::string rules;
    bool answer;
    std::string state;  // when it succeeds
    std::string error;  // when it fails
    std::vector<std::string> commands;
    int questions;
  };
  // Shown when a batch finished some of its files but not all. It is followed by a newline and the
  // rendered failure when the daemon named one, and stands alone otherwise.
  const std::string partial_text =
      "Przerwano działanie: ukończono 1 z 3 plików. Gotowe pliki pozostają zachowane; odśwież widok przed "
      "ponowieniem.";
  // The deciding values are in the answers. Zero files end as attached with no question, since
  // nothing is to be done. A batch that says attached but completed 1 of 3 is still an error,
  // because the counts outweigh the state. A release refused with HEAD-2017 stops after one plan
  // and one batch, although the plan rule would answer again; only a download starts over.
  const std::vector<Case> cases = {
      {"no work asks nothing", "download", PlanRule(0, 0, kFP1), true, "attached", "", {"repo.anchor_plan"}, 0},
      {"declined runs no batch", "download", PlanRule(3, 30, kFP1), false, "cancelled", "", {"repo.anchor_plan"}, 1},
      {"a file is left to the single command",
       "download",
       R"({"command": "repo.anchor_plan", "steps": [{"do": "answer", "result": {"directory": false, "files": 1, "bytes": 1, "fingerprint": ")" +
           kFP1 +
           R"("}}]},{"command": "repo.head_materialize", "steps": [{"do": "answer", "result": {"local_path": "/d/r1", "path": "docs", "state": "attached"}}]})",
       true,
       "attached",
       "",
       {"repo.anchor_plan", "repo.head_materialize"},
       0},
      {"a malformed fingerprint",
       "download",
       PlanRule(3, 30, "xyz"),
       true,
       "",
       "R:HEAD-2006/head.materialize_failed",
       {"repo.anchor_plan"},
       0},
      {"a batch stopped part way shows the partial text and the failure",
       "download",
       PlanRule(3, 30, kFP1) + "," +
           BatchRule("failed", 1, 3,
                     R"(, "failure_code": "HEAD-2006", "failure_key": "head.x", "failure_path": "docs/a")"),
       true,
       "",
       partial_text + "\nR:HEAD-2006/head.x path=docs/a",
       {"repo.anchor_plan", "repo.anchor_batch"},
       1},
      {"attached with fewer completed is partial",
       "download",
       PlanRule(3, 30, kFP1) + "," + BatchRule("attached", 1, 3),
       true,
       "",
       partial_text,
       {"repo.anchor_plan", "repo.anchor_batch"},
       1},
      {"a release refused as changed ends with the daemon's text",
       "release",
       PlanRule(3, 30, kFP1) + "," + RefuseRule("repo.anchor_batch", "HEAD-2017", "head.folder_changed"),
       true,
       "",
       "R:HEAD-2017/head.folder_changed",
       {"repo.anchor_plan", "repo.anchor_batch"},
       1},
      {"a refusal of the plan shows the daemon's code",
       "download",
       RefuseRule("repo.anchor_plan", "HEAD-2014", "head.release_unavailable"),
       true,
       "",
       "R:HEAD-2014/head.release_unavailable",
       {"repo.anchor_plan"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The prompter belongs to the fixture and survives Play, so the questions of the last case are
    // dropped here to keep the count exact.
    prompts_.asked.clear();
    prompts_.answer = c.answer;
    ASSERT_NO_FATAL_FAILURE(Play(c.rules));
    auto got = c.action == "release" ? service_->Release("docs") : service_->Materialize("docs");
    if (c.error.empty()) {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(got->State, c.state);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
    EXPECT_EQ(Commands(), c.commands);
    EXPECT_EQ(static_cast<int>(prompts_.asked.size()), c.questions);
    // These totals grow over all the cases, since nothing resets them, but they must be equal
    // after each one. A flow that fails or is declined has to close its progress items just as a
    // successful one does.
    std::lock_guard lock(items_.mu);
    EXPECT_EQ(static_cast<size_t>(items_.closed), items_.opened.size());
  }
}

// The plan is refused as busy three times and answered on the fourth request. The waits double,
// 500 ms, 1 s and 2 s, while the waiting item is opened a single time for all three and closed
// along with the download's own item.
TEST_F(HeadBrowserScripted, BusyAnswersWaitLongerEachTimeAndExplainTheWaitOnce) {
  ASSERT_NO_FATAL_FAILURE(Play(RefuseRule("repo.anchor_plan", "HEAD-2018", "head.folder_busy", "3") + "," +
                               PlanRule(2, 20, kFP1) + "," + BatchRule("attached", 2, 2)));
  ASSERT_THAT(service_->Materialize("docs"), IsOk());
  EXPECT_EQ(waits_, (std::vector<std::chrono::nanoseconds>{500ms, 1s, 2s}));
  EXPECT_EQ(items_.opened, (std::vector<std::string>{"progress.anchorFolder.wait", "progress.anchorFolder.download"}));
  EXPECT_EQ(items_.closed, 2);
}

// Covers a folder that changes between the question and the batch. Consent given for one amount of
// work also covers less work, but not more, so the flow plans again and compares before it sends
// anything.
TEST_F(HeadBrowserScripted, AChangedDownloadRunsAgainOnlyWhenTheWorkShrank) {
  struct Case {
    std::string name;
    std::string fresh;
    std::string error;
    int batches;
  };
  // The first plan had 3 files and 30 bytes. A fresh plan of 2 files fits within that and leads to
  // a second batch. One of 4 files does not, even though its 20 bytes are fewer, so the first
  // refusal is shown. With 0 files left there is nothing to send and the download counts as
  // attached.
  const std::vector<Case> cases = {
      {"fewer files run with the fresh fingerprint", PlanRule(2, 20, kFP2), "", 2},
      {"more files than confirmed", PlanRule(4, 20, kFP2), "R:HEAD-2017/head.folder_changed", 1},
      {"no work left ends as attached", PlanRule(0, 0, kFP2), "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    waits_.clear();
    // The "1" on the first plan and on the refusal makes each apply once. The second plan request
    // then meets the fresh plan, and a second batch, if there is one, meets the attached answer.
    ASSERT_NO_FATAL_FAILURE(Play(PlanRule(3, 30, kFP1, "1") + "," + c.fresh + "," +
                                 RefuseRule("repo.anchor_batch", "HEAD-2017", "head.folder_changed", "1") + "," +
                                 BatchRule("attached", 2, 2)));
    auto got = service_->Materialize("docs");
    if (c.error.empty()) {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(got->State, "attached");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
    const auto batches = Payloads("repo.anchor_batch");
    ASSERT_EQ(static_cast<int>(batches.size()), c.batches);
    if (c.batches == 2) {
      // The repeat must use the new plan's fingerprint; the old one describes the state that was
      // just refused.
      EXPECT_EQ(batches[1]["fingerprint"], kFP2);
    }
    // One short wait comes before planning again in every case, including the two that send no
    // second batch.
    EXPECT_EQ(waits_, (std::vector<std::chrono::nanoseconds>{500ms}));
    // The user is asked only about the first plan. A smaller amount of work goes ahead without a
    // second question.
    EXPECT_EQ(prompts_.asked.size(), 1u);
    prompts_.asked.clear();
  }
}

// Opening again, even the same repository, starts a new focus with a new sequence number. An
// answer given to a question of the earlier focus no longer allows the batch, so the flow stops at
// the plan with a refusal.
TEST_F(HeadBrowserScripted, AReopenWhileTheQuestionIsOpenRefusesTheBatch) {
  ASSERT_NO_FATAL_FAILURE(Play(PlanRule(3, 30, kFP1) + "," + BatchRule("attached", 3, 3)));
  // Runs while Materialize is inside Confirm, on the same call stack. The prompter then still
  // answers yes, so what stops the batch is the changed focus and not the answer.
  prompts_.during = [&] { ASSERT_THAT(service_->Open("home", "r1"), IsOk()); };
  auto got = service_->Materialize("docs");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "R:HEAD-2001/head.forbidden");
  EXPECT_EQ(Commands(), (std::vector<std::string>{"repo.anchor_plan"}));
  // Two events are expected: the first from the opening in Play, the second from the one made in
  // the hook.
  ASSERT_TRUE(emitter_.WaitFor(2));
  EXPECT_EQ(emitter_.Events()[1].data["sequence"], 2);
}

// Separates a definite refusal from a lost answer. After a refusal the release is known not to be
// queued, so the flow ends there. After a lost answer it may or may not have been taken, so the
// flow asks for the status before it reports anything.
TEST_F(HeadBrowserScripted, TheReleaseQueue) {
  struct Case {
    std::string name;
    std::string rules;
    std::string state;
    std::string error;
    std::vector<std::string> commands;
    std::string completion;
  };
  // In the second case both rules have no steps, so neither command gets a usable answer. The call
  // then succeeds with queue_unknown instead of claiming a failure, and the completion
  // releaseUnknown carries the total 3 taken from the plan.
  const std::vector<Case> cases = {
      {"refused as not queued asks for no status",
       RefuseRule("repo.anchor_release_queue", "HEAD-2024", "head.queue_full"),
       "",
       "R:HEAD-2024/head.queue_full",
       {"repo.anchor_plan", "repo.anchor_release_queue"},
       ""},
      {"a lost hand-over whose status cannot be read is unknown",
       R"({"command": "repo.anchor_release_queue", "steps": []},{"command": "repo.anchor_release_queue_status", "steps": []})",
       "queue_unknown",
       "",
       {"repo.anchor_plan", "repo.anchor_release_queue", "repo.anchor_release_queue_status"},
       "releaseUnknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The block ends before Play, because Open reads the projection and that locks mu_ as well.
      // Holding the lock any longer would deadlock.
      std::lock_guard lock(mu_);
      view_.capabilities.insert("repo.anchor_release_queue");
      completions_.clear();
    }
    ASSERT_NO_FATAL_FAILURE(Play(PlanRule(3, 30, kFP1) + "," + c.rules));
    auto got = service_->Release("docs");
    if (c.error.empty()) {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(got->State, c.state);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
    EXPECT_EQ(Commands(), c.commands);
    std::lock_guard lock(mu_);
    // A refused release gives no completion report; its error is the only thing the user is told.
    if (c.completion.empty()) {
      EXPECT_TRUE(completions_.empty());
    } else {
      ASSERT_EQ(completions_.size(), 1u);
      EXPECT_EQ(completions_[0].action, c.completion);
      EXPECT_EQ(completions_[0].total, 3);
    }
  }
}

// A queue that echoes the hand-over's intent, which no scripted answer can
// (a fake, since the daemon keeps no release queue yet): its answers follow
// the states it is given, one a status query.
struct EchoingQueue : HeadBrowserDaemon,
                      HeadBrowserReleaseDaemon,
                      HeadBrowserBatchDaemon,
                      HeadBrowserReleaseQueueDaemon {
  // Used up one by one. An extra status query runs past the end and makes at() throw, so polling
  // beyond the final state cannot go unnoticed.
  std::vector<std::string> states;  // of the hand-over, then of each status query
  std::vector<std::string> intents;
  // The file count the queue claims. The plan below is fixed at 3 files, so setting this to 4
  // makes the queue's answer disagree with what was confirmed.
  int64_t total = 3;
  size_t next = 0;
  // Gives the next state together with the caller's own intent. Completed equals the total only
  // for "attached" and is 0 otherwise, so a finished release with total 3 reads 3 of 3 and a
  // running one 0 of 3.
  cv1::RepoAnchorQueueResult Answer(const std::string& intent) {
    cv1::RepoAnchorQueueResult r;
    const std::string state = states.at(next++);
    r.RepoAnchorBatchResult = {.LocalPath = "/d/r1",
                               .Path = "docs",
                               .State = state,
                               .Completed = state == "attached" ? total : 0,
                               .Total = total,
                               .FailureCode = {},
                               .FailureKey = {},
                               .FailureDetail = {},
                               .FailurePath = {}};
    r.IntentID = intent;
    r.ServerID = "home";
    r.RepoID = "r1";
    return r;
  }
  base::Result<cv1::RepoAnchorQueueResult> AnchorReleaseQueue(const base::Context&,
                                                              const cv1::RepoAnchorQueuePayload& p) override {
    intents.push_back(p.IntentID);
    return Answer(p.IntentID);
  }
  base::Result<cv1::RepoAnchorQueueResult> AnchorReleaseQueueStatus(
      const base::Context&, const cv1::RepoAnchorQueueStatusPayload& p) override {
    intents.push_back(p.IntentID);
    return Answer(p.IntentID);
  }
  // Fixed at a folder with 3 files and 30 bytes, so there is work to confirm in each case and the
  // flow reaches the queue.
  base::Result<cv1::RepoAnchorPlan> AnchorPlan(const base::Context&, const cv1::RepoAnchorPlanPayload&) override {
    return cv1::RepoAnchorPlan{
        .Directory = true, .Files = 3, .Bytes = 30, .Fingerprint = kFP1, .SelectionFingerprint = {}};
  }
  // Fails with a text of its own, so a release that strays from the queue to the batch is seen in
  // the error.
  base::Result<cv1::RepoAnchorBatchResult> AnchorBatch(const base::Context&,
                                                       const cv1::RepoAnchorBatchPayload&) override {
    return base::Fail("no batch: the queue takes releases");
  }
  base::Result<cv1::RepoHeadWriteResult> AnchorRelease(const base::Context&,
                                                       const cv1::RepoAnchorReleasePayload&) override {
    return base::Fail("no single release: the folder flow takes it");
  }
  base::Result<cv1::RepoHeadListResult> HeadList(const base::Context&, const cv1::RepoHeadListPayload&) override {
    return base::Fail("unused");
  }
  base::Result<cv1::RepoHeadCatResult> HeadCat(const base::Context&, const cv1::RepoHeadCatPayload&) override {
    return base::Fail("unused");
  }
  base::Result<cv1::RepoHeadWriteResult> HeadMaterialize(const base::Context&,
                                                         const cv1::RepoHeadMaterializePayload&) override {
    return base::Fail("unused");
  }
  base::Result<cv1::RepoHeadWriteResult> HeadFill(const base::Context&, const cv1::RepoHeadFillPayload&) override {
    return base::Fail("unused");
  }
  base::Result<cv1::RepoHeadWriteResult> AnchorCreate(const base::Context&,
                                                      const cv1::RepoAnchorCreatePayload&) override {
    return base::Fail("unused");
  }
  base::Result<cv1::RepoLifecycleResult> LifecycleStatus(const base::Context&, const std::string&) override {
    return base::Fail("unused");
  }
};

TEST(HeadBrowserQueue, AQueuedReleaseIsFollowedWithItsOneIntentUntilItsOutcome) {
  // An empty error means success in state, and an empty completion means that no report may be
  // made.
  struct Case {
    std::string name;
    std::vector<std::string> states;
    int64_t total;
    bool time_runs_out;  // the flow's limit passes in the first wait
    std::string state;
    std::string error;
    std::string completion;
  };
  // The first case uses three states: one for the hand-over and two for status queries. When the
  // time runs out the release is still in the queue, so the call succeeds as queued and reports
  // releaseQueued, not a failure. A total of 4 against the confirmed 3, or a state the flow does
  // not know, ends in an error with no report.
  const std::vector<Case> cases = {
      {"queued, running, attached", {"queued", "running", "attached"}, 3, false, "attached", "", "release"},
      {"still running when the time is up", {"queued", "running"}, 3, true, "queued", "", "releaseQueued"},
      {"another total than confirmed", {"queued"}, 4, false, "", "R:HEAD-2006/head.materialize_failed", ""},
      {"an unknown state", {"parked"}, 3, false, "", "R:HEAD-2006/head.materialize_failed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EchoingQueue queue;
    queue.states = c.states;
    queue.total = c.total;
    HeadBrowserView view = FullView();
    view.capabilities.insert("repo.anchor_release");
    view.capabilities.insert("repo.anchor_release_queue");
    Prompts prompts;
    std::vector<Completion> completions;
    int waits = 0;
    // The service gets the queue as a raw pointer and a host that refers to local variables, all
    // declared before it, so they are still alive when it is destroyed. It has no progress
    // presenter; the flow has to work without one.
    HeadBrowserService service(
        &queue, {.begin_display_call = {},
                 .projection = [&] { return view; },
                 .render = Render,
                 .text = {},
                 .prompter = &prompts,
                 .progress = nullptr,
                 .folder_complete =
                     [&](const base::Context&, std::string_view action, int64_t completed, int64_t total) {
                       completions.push_back({std::string(action), completed, total});
                     },
                 .wait = [&](const base::Context&, std::chrono::nanoseconds d) -> base::Status {
                   // Following the queue polls at an even pace of one second, unlike the doubling
                   // waits after a busy answer.
                   EXPECT_EQ(d, 1s);
                   ++waits;
                   // Stands for the flow's time limit passing: the wait ends with a deadline error
                   // at once, so the test needs no real delay.
                   if (c.time_runs_out) return base::Fail(base::ErrDeadlineExceeded());
                   return base::Ok();
                 },
                 .folder_limit = kHeadFolderLimit});
    ASSERT_THAT(service.Open("home", "r1"), IsOk());
    auto got = service.Release("docs");
    if (c.error.empty()) {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(got->State, c.state);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
    ASSERT_FALSE(queue.intents.empty());
    // The intent is 36 characters long and is made by the service, since the caller passes only a
    // path.
    EXPECT_EQ(queue.intents[0].size(), 36u);
    // Each status query must name the intent of the hand-over. With a new one the queue could not
    // tell which release is meant.
    for (const std::string& i : queue.intents) EXPECT_EQ(i, queue.intents[0]);
    if (c.completion.empty()) {
      EXPECT_TRUE(completions.empty());
    } else {
      ASSERT_EQ(completions.size(), 1u);
      EXPECT_EQ(completions[0].action, c.completion);
    }
  }
}

// Before asking, the flow checks that the plan describes the move that was requested. A question
// about another destination would have the user confirm something they did not ask for.
TEST_F(HeadBrowserScripted, AMovePlanForAnotherDestinationAsksNothing) {
  struct Case {
    std::string name;
    std::string rules;
    std::string state;
    std::string error;
    int questions;
  };
  // DEST is a marker that the loop below replaces with the real destination, so the plan matches
  // the request in the cases that are meant to get past the check.
  const std::string plan =
      R"({"command": "repo.anchor_move_plan", "steps": [{"do": "answer", "result": {"fingerprint": ")" + kFP1 +
      R"(", "source": "docs", "destination": "DEST"}}]})";
  // Another destination ends before the question. The two others ask once, and only the state
  // "moved" counts as success: "pending" turns into the same HEAD-2025 error as a mismatched plan.
  const std::vector<Case> cases = {
      {"another destination",
       R"({"command": "repo.anchor_move_plan", "steps": [{"do": "answer", "result": {"fingerprint": ")" + kFP1 +
           R"(", "source": "docs", "destination": "elsewhere"}}]})",
       "", "R:HEAD-2025/head.move_refused", 0},
      {"moved", plan + R"(,{"command": "repo.anchor_move", "steps": [{"do": "answer", "result": {"state": "moved"}}]})",
       "moved", "", 1},
      {"a state other than moved",
       plan + R"(,{"command": "repo.anchor_move", "steps": [{"do": "answer", "result": {"state": "pending"}}]})", "",
       "R:HEAD-2025/head.move_refused", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prompts_.asked.clear();
    std::string rules = c.rules;
    // Replaces four characters, the length of the marker, until none is left. It ends because
    // "archive/docs" does not contain the marker itself; a replacement that did would loop
    // forever.
    for (size_t at = rules.find("DEST"); at != std::string::npos; at = rules.find("DEST"))
      rules.replace(at, 4, "archive/docs");
    ASSERT_NO_FATAL_FAILURE(Play(rules));
    auto got = service_->MoveFolder("docs", "archive/docs");
    if (c.error.empty()) {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(*got, c.state);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
    EXPECT_EQ(static_cast<int>(prompts_.asked.size()), c.questions);
  }
}

// A daemon that went away, or a view gone stale, leaves every operation on
// the focus refused without a call; following an operation still asks.
TEST_F(HeadBrowserScripted, WhileTheViewIsNotLiveOnlyOperationReachesTheDaemon) {
  // Played while the view is still live, because the opening inside Play is refused on a
  // disconnected or stale view.
  ASSERT_NO_FATAL_FAILURE(Play(
      R"({"command": "repo.lifecycle_status", "steps": [{"do": "answer", "result": {"operation_id": "op-1", "server_id": "home", "local_path": "/d/r1", "state": "attached"}}]})"));
  for (const auto& change : std::vector<std::function<void(HeadBrowserView&)>>{
           [](HeadBrowserView& v) { v.connected = false; }, [](HeadBrowserView& v) { v.stale = true; }}) {
    {
      std::lock_guard lock(mu_);
      // Starts from a full view each time, so the second round tests a stale view that is
      // connected, not both conditions together.
      view_ = FullView();
      change(view_);
    }
    const std::string forbidden = "R:HEAD-2001/head.forbidden";
    // The repository was opened successfully earlier, so these refusals show that each call looks
    // at the current view again and does not rely on the check made at opening.
    EXPECT_EQ(service_->Repository().error().Message(), forbidden);
    EXPECT_EQ(service_->List("").error().Message(), forbidden);
    EXPECT_EQ(service_->Preview("a").error().Message(), forbidden);
    EXPECT_EQ(service_->Fill().error().Message(), forbidden);
    EXPECT_EQ(service_->Release("a").error().Message(), forbidden);
    EXPECT_EQ(service_->Materialize("a").error().Message(), forbidden);
    EXPECT_EQ(service_->OpenLocal("").error().Message(), forbidden);
    EXPECT_EQ(service_->MoveFolder("a", "b").error().Message(), forbidden);
    EXPECT_EQ(service_->RecoverMove().error().Message(), forbidden);
  }
  // Checked before Operation is called, so it covers both rounds: no refused call sent anything to
  // the daemon.
  EXPECT_TRUE(Commands().empty());
  // The view is still stale here from the last round, and the status is answered all the same.
  auto op = service_->Operation("op-1");
  ASSERT_THAT(op, IsOk());
  EXPECT_EQ(op->State, "attached");
  EXPECT_EQ(Commands(), std::vector<std::string>{"repo.lifecycle_status"});
}

TEST_F(HeadBrowserScripted, PageCallsTakeTheirTextArgumentsOnly) {
  ASSERT_NO_FATAL_FAILURE(Play(
      R"({"command": "repo.head_list", "steps": [{"do": "answer", "result": {"path": "docs", "entries": [{"name": "a.txt", "kind": "file", "size": 3}]}}]})"));
  std::map<std::string, PageMethod> calls;
  for (NamedPageMethod& m : service_->PageMethods()) {
    EXPECT_EQ(m.service, "HeadBrowserService");
    // Keyed by method name, so a call can be picked by the name the page uses.
    calls[m.method] = std::move(m.call);
  }
  // Changes with each method added to or removed from the page's set, so the number has to be
  // updated together with it.
  EXPECT_EQ(calls.size(), 13u);
  struct Bad {
    std::string method;
    std::string args;
  };
  // Covers a call with no argument, a number, too few arguments, a null, an argument where none is
  // taken, and an object in place of an array. Each must fail with a message that begins with the
  // method's name and a colon.
  for (const Bad& bad : std::vector<Bad>{{"List", "[]"},
                                         {"List", "[1]"},
                                         {"Open", R"(["home"])"},
                                         {"MoveFolder", R"(["a", null])"},
                                         {"Context", R"(["x"])"},
                                         {"Preview", R"({"path": "a"})"}}) {
    auto got = calls.at(bad.method)(base::json::Value::parse(bad.args));
    ASSERT_FALSE(got.has_value()) << bad.method << " " << bad.args;
    EXPECT_TRUE(got.error().Message().starts_with(bad.method + ":")) << got.error().Message();
  }
  // The arguments are checked before the call is carried out, so none of the malformed ones
  // reached the daemon.
  EXPECT_TRUE(Commands().empty());
  auto listed = calls.at("List")(base::json::Value::parse(R"(["docs"])"));
  ASSERT_THAT(listed, IsOk());
  EXPECT_EQ((*listed)["entries"][0]["name"], "a.txt");
  auto context = calls.at("Context")(base::json::Value::array());
  ASSERT_THAT(context, IsOk());
  // The sequence is 1 because Play opened the repository once and the malformed Open above did not
  // move the focus.
  EXPECT_EQ(*context, base::json::Value::parse(R"({"server_id": "home", "repo_id": "r1", "sequence": 1})"));
}

// --- lookup, names, paths ------------------------------------------------------

TEST(HeadBrowserLookup, ARepositoryNotOfferedForBrowsingIsRefusedAndNothingIsEmitted) {
  struct Case {
    std::string name;
    std::function<void(HeadBrowserView&)> change;
  };
  // Each change alone is enough to refuse the repository. Access "w" is refused here, while "rw"
  // in the full view and "r" in the next test are both found.
  const std::vector<Case> cases = {
      {"disconnected", [](HeadBrowserView& v) { v.connected = false; }},
      {"stale", [](HeadBrowserView& v) { v.stale = true; }},
      {"no browse capability", [](HeadBrowserView& v) { v.capabilities.erase("repo.head_browse"); }},
      {"a purpose", [](HeadBrowserView& v) { v.repositories[0].purpose = "upload_shelf"; }},
      {"deleted on the server", [](HeadBrowserView& v) { v.repositories[0].server_deleted = true; }},
      {"another access", [](HeadBrowserView& v) { v.repositories[0].access = "w"; }},
      {"another server", [](HeadBrowserView& v) { v.repositories[0].server_id = "work"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadBrowserView view = FullView();
    c.change(view);
    // There is no daemon behind this service. The decision to open comes from the view alone, so a
    // null pointer is enough.
    HeadBrowserService service(nullptr, PlainHost([&] { return view; }));
    testing::RecordingEmitter emitter;
    service.AttachWindow({.emitter = &emitter, .show = {}, .hide = {}, .picker = nullptr, .open = {}});
    auto opened = service.Open("home", "r1");
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().Message(), "R:HEAD-2001/head.forbidden");
    EXPECT_TRUE(emitter.Events().empty());
    // The sequence still has its starting value 0, so a refused opening neither takes the focus
    // nor uses up a number.
    EXPECT_EQ(service.Context().sequence, 0u);
  }
}

TEST(HeadBrowserLookup, NamesAndCapabilities) {
  struct Case {
    std::string name;
    std::function<void(HeadBrowserView&)> change;
    std::string server_name;
    std::string repo_name;
    bool can_release, can_batch, can_move;
  };
  // Names made only of spaces count as empty and fall back to the id, and so does a server that is
  // not listed at all. Read-only access removes just the move, while a copy that is not sparse
  // loses all three abilities even though the daemon offers them.
  const std::vector<Case> cases = {
      {"every capability", [](HeadBrowserView&) {}, "Dom", "Projekt", true, true, true},
      {"a blank display name names the repository by its id",
       [](HeadBrowserView& v) { v.repositories[0].display_name = "  "; }, "Dom", "r1", true, true, true},
      {"a blank server name gives its id",
       [](HeadBrowserView& v) { v.servers = {{.id = "home", .display_name = " "}}; }, "home", "Projekt", true, true,
       true},
      {"no server projection", [](HeadBrowserView& v) { v.servers.clear(); }, "home", "Projekt", true, true, true},
      {"read-only may not move", [](HeadBrowserView& v) { v.repositories[0].access = "r"; }, "Dom", "Projekt", true,
       true, false},
      {"a full copy offers none", [](HeadBrowserView& v) { v.repositories[0].sparse = false; }, "Dom", "Projekt", false,
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadBrowserView view = FullView();
    c.change(view);
    HeadBrowserService service(nullptr, PlainHost([&] { return view; }));
    auto r = service.Lookup("home", "r1");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->server_name, c.server_name);
    EXPECT_EQ(r->name, c.repo_name);
    EXPECT_EQ(r->can_release, c.can_release);
    EXPECT_EQ(r->can_batch, c.can_batch);
    EXPECT_EQ(r->can_move, c.can_move);
  }
}

// Each character unfit for a folder name, a tab included, becomes one underscore, so "a:b?c" gives
// "a_b_c". Spaces at the front and any mix of dots and spaces at the end are cut, so "  Raport
// 2027. . " gives "Raport 2027". A name with nothing usable in it, such as "..." or "/", gives way
// to the second argument.
TEST(HeadBrowserNames, SafeFolderName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Projekt", "Projekt"},       {"a:b?c", "a_b_c"}, {"  Raport 2027. . ", "Raport 2027"},
      {"...", "repo-id"},           {"/", "repo-id"},   {"a/b\\c|d*e\"f<g>h", "a_b_c_d_e_f_g_h"},
      {std::string("x\ty"), "x_y"}, {"", "repo-id"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SafeFolderName(in, "repo-id"), want) << in;
}

// OpenLocal's containment: an effect is allowed only for a path whose
// resolved, cleaned form lies inside the copy, letter case kept.
TEST(HeadBrowserOpenLocal, OnlyPathsInsideTheCopyAreOpened) {
  TempDir tmp;
  const fs::path copy = tmp / "data";
  fs::create_directories(copy / "docs");
  // Differs from the copy's folder only in letter case, so a comparison that ignores case would
  // wrongly take it for the copy.
  fs::create_directories(tmp / "DATA");
  fs::create_directories(tmp / "outside");
  std::ofstream(copy / "docs" / "a.txt") << "a";
  // One link leads out of the copy and one stays within it, which separates resolving a link from
  // refusing links altogether.
  fs::create_symlink(tmp / "outside", copy / "away");
  fs::create_symlink(copy / "docs", copy / "near");
  HeadBrowserView view = FullView();
  view.repositories[0].local_path = copy.string();
  HeadBrowserService service(nullptr, PlainHost([&] { return view; }));
  std::vector<std::string> opened;
  service.AttachWindow({.emitter = nullptr,
                        .show = {},
                        .hide = {},
                        .picker = nullptr,
                        .open = [&](const base::Context&, const std::string& p) -> base::Status {
                          opened.push_back(p);
                          return base::Ok();
                        }});
  ASSERT_THAT(service.Open("home", "r1"), IsOk());
  struct Case {
    std::string path;
    std::string opens;  // empty: refused with the bad-path text
  };
  // An empty path is the copy itself, and slashes around a path are dropped. "near/a.txt" is
  // checked by where the link leads but opened under the path as asked. "docs/../../outside"
  // climbs out once cleaned, and "away/anything" is refused though no such file exists, because
  // the link before it already leaves the copy.
  const std::vector<Case> cases = {
      {"", copy.string()},
      {"/docs/a.txt/", (copy / "docs" / "a.txt").string()},
      {"docs/../docs/a.txt", (copy / "docs" / "a.txt").string()},
      {"near/a.txt", (copy / "near" / "a.txt").string()},
      {"../x", ""},
      {"docs/../../outside", ""},
      {"..", ""},
      {"away", ""},
      {"away/anything", ""},
      {"../DATA", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    opened.clear();
    base::Status st = service.OpenLocal(c.path);
    if (c.opens.empty()) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), "R:HEAD-2002/head.bad_path");
      // The refusal has to come before the window's open function is called, not after.
      EXPECT_TRUE(opened.empty());
    } else {
      ASSERT_THAT(st, IsOk());
      EXPECT_EQ(opened, std::vector<std::string>{c.opens});
    }
  }
  EXPECT_FALSE(InsideCopy(copy.string(), (tmp / "DATA").string()));
  // "data2" begins with the text "data", so a plain prefix comparison would accept it; the check
  // has to stop at a whole path component.
  EXPECT_FALSE(InsideCopy(copy.string(), (tmp / "data2").string()));
}

// A preview copy that would run something opens its folder instead and
// loses any execute bit; a text opens as itself.
TEST_F(HeadBrowserScripted, APreviewNeverOpensSomethingThatRuns) {
  struct Case {
    std::string name;
    std::string file;
    std::string content;
    mode_t mode;
    bool opens_folder;
  };
  // Name, mode and content each suffice to open the folder: prog.txt and run.txt have harmless
  // names but start like programs. The ELF bytes are given with their length 6, and the literal is
  // split after \x7f because the E that follows is a hex digit and would be read as part of the
  // escape.
  const std::vector<Case> cases = {
      {"a text", "notes.txt", "hello", 0444, false},
      {"an execute bit", "tool", "hello", 0555, true},
      {"a desktop entry by name", "run.desktop", "x", 0444, true},
      {"a desktop entry by content", "entry", "[Desktop Entry]\nExec=sh", 0444, true},
      {"an ELF file", "prog.txt",
       std::string("\x7f"
                   "ELF\x02\x01",
                   6),
       0444, true},
      {"a script", "run.txt", "#!/bin/sh\n", 0444, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp_ / ("preview-" + c.file);
    fs::create_directories(dir);
    const fs::path file = dir / c.file;
    std::ofstream(file, std::ios::binary) << c.content;
    // Set after writing, since most of these modes leave the file read-only, and with chmod so
    // that the process's umask has no say in the result.
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    ASSERT_NO_FATAL_FAILURE(
        Play(R"({"command": "repo.head_cat", "steps": [{"do": "answer", "result": {"path": "x", "file": ")" +
             file.string() + R"("}}]})"));
    std::vector<std::string> opened;
    // Play attached a window without an open function, so it is replaced here, after Play, with
    // one that records the path.
    service_->AttachWindow({.emitter = nullptr,
                            .show = {},
                            .hide = {},
                            .picker = nullptr,
                            .open = [&](const base::Context&, const std::string& p) -> base::Status {
                              opened.push_back(p);
                              return base::Ok();
                            }});
    ASSERT_THAT(service_->Preview("x"), IsOk());
    EXPECT_EQ(opened, std::vector<std::string>{c.opens_folder ? dir.string() : file.string()});
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Matters most for "tool", which starts as 0555: the folder is shown and the file in it can no
    // longer be executed either.
    EXPECT_EQ(st.st_mode & 0111, 0u);
  }
}

TEST_F(HeadBrowserScripted, AMaterializeWithThePickerClosedIsCancelledWithoutACall) {
  {
    std::lock_guard lock(mu_);
    // With no attached copy there is no local folder to download into, so Materialize has to ask
    // the picker for one.
    view_.repositories[0].attached = false;
    view_.repositories[0].sparse = false;
  }
  struct Closed : platform::FolderPicker {
    base::Result<platform::PickFolderResult> PickFolder(const base::Context&,
                                                        const platform::PickFolderRequest&) override {
      // The picker itself succeeds and only marks the choice as cancelled, so this is the user
      // closing it and not a failure of the dialog.
      return platform::PickFolderResult{.path = "", .cancelled = true};
    }
  } picker;
  // An empty rule list is enough, since no command is expected to reach the daemon.
  ASSERT_NO_FATAL_FAILURE(Play(""));
  service_->AttachWindow({.emitter = nullptr, .show = {}, .hide = {}, .picker = &picker, .open = {}});
  auto got = service_->Materialize("docs");
  ASSERT_THAT(got, IsOk());
  // Closing the picker is a normal outcome: the call succeeds with the state "cancelled" and there
  // is no error to show.
  EXPECT_EQ(got->State, "cancelled");
  EXPECT_TRUE(Commands().empty());
}

// A single file's release on the contract server, whose release function
// is the test's: the answer of the real handler reaches the window.
TEST(HeadBrowserRelease, AFileReleaseRunsThroughTheContractServer) {
  ::tavrel::testing::standin::ContractServer cs;
  cs.server().RegisterActivation(cv1::ActivationStatus{.ServerID = "home"});
  const std::vector<std::string> ids = cs.AddRepositories(1, "home", "r");
  std::vector<std::string> released;
  // Records server, repository and path as the handler passes them on, so the test sees what
  // arrived at the far end and not just what the service meant to send.
  cs.server().SetAnchorRelease([&](const base::Context&, const std::string& server_id, const std::string& repo_id,
                                   const std::string& path) -> base::Status {
    released.push_back(server_id + "/" + repo_id + "/" + path);
    return base::Ok();
  });
  ASSERT_THAT(cs.Start(), IsOk());
  const ipcclient::Client client = cs.Client("tavrel-gui");
  // The local path is known only to the server, so it is read back and put into the view, which
  // then describes the same repository under the same id.
  auto listed = client.RepoList(base::Context::Background());
  ASSERT_THAT(listed, IsOk());
  ASSERT_EQ(listed->size(), 1u);
  HeadBrowserView view = FullView();
  view.repositories[0].id = ids[0];
  view.repositories[0].local_path = (*listed)[0].LocalPath;
  // No folder batches: the single-file command runs.
  view.capabilities.erase("repo.anchor_batch");
  ContractHeadBrowser daemon(client);
  HeadBrowserService service(&daemon, PlainHost([&] { return view; }));
  ASSERT_THAT(service.Open("home", ids[0]), IsOk());
  auto got = service.Release("docs/a.txt");
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->State, "attached");
  EXPECT_EQ(released, std::vector<std::string>{"home/" + ids[0] + "/docs/a.txt"});
  // Cleaned up, this path would be "a.txt" inside the copy, yet a release refuses it, while
  // OpenLocal accepts "docs/../docs/a.txt". The count below shows that it was turned down without
  // reaching the release function.
  auto bad = service.Release("docs/../a.txt");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "R:HEAD-2002/head.bad_path");
  EXPECT_EQ(released.size(), 1u);
}

}  // namespace
}  // namespace tavrel::windows
