// The prompt window's questions and answers, and the progress items.
#include "internal/gui/windows/prompt.hpp"

#include <gtest/gtest.h>

#include <future>

#include "internal/gui/windows/progress.hpp"
#include "internal/gui/windows/test_support.hpp"

namespace tavrel::windows {
namespace {

using namespace std::chrono_literals;
using base::json::Value;
using testing::Presentation;
using testing::RecordingEmitter;

// Drives the prompt and progress services with a fake clock, a recording emitter and a
// presentation that counts shows and hides. A question blocks its caller, so one that is expected
// to appear runs on a task through Asking, while the test body plays the page: it reads the
// snapshot, then answers, cancels or ends the context, and collects the future. Revisions start at
// 1 in a fresh rig and rise with the next question, which is why answers name 1 or 2 literally.
// Progress items need no task, since showing one returns at once with the handle that closes or
// updates it.
struct PromptRig {
  PromptRig() : clock(std::make_shared<base::FakeClock>()), service(clock) {
    service.AttachEmitter(&emitter);
    service.AttachPresentation(presentation.Show(), presentation.Hide());
  }
  // Runs ask on its own task and waits until its question is published.
  template <class Fn>
  auto Asking(Fn ask) {
    // Counted before the task starts: read afterwards, the count could already include the new
    // event, and WaitFor would wait for one more that never comes.
    const size_t before = emitter.Events().size();
    auto f = std::async(std::launch::async, std::move(ask));
    EXPECT_TRUE(emitter.WaitFor(before + 1));
    // A future from std::async waits for its task when destroyed, so a test has to answer, cancel
    // or end the context before it lets go of the future.
    return f;
  }
  base::Context Ctx() { return base::Context::Background(clock); }

  // Member order matters: clock must exist when service is built from it, and service, declared
  // last, is destroyed before the emitter and presentation it is attached to.
  std::shared_ptr<base::FakeClock> clock;
  RecordingEmitter emitter;
  Presentation presentation;
  PromptService service;
};

PromptSelectRequest Select(std::vector<PromptOption> options, std::string def = "") {
  PromptSelectRequest r;
  r.Title = "Serwer";
  r.Options = std::move(options);
  r.Default = std::move(def);
  return r;
}

TEST(PromptService, TheSnapshotIsWrittenInTheRecordsByteForm) {
  PromptRig rig;
  platform::PromptTextRequest text;
  text.multiline = true;
  text.max_length = 120;
  text.presentation_key = "input.name";
  text.presentation_args = {{"name", "<b>x</b>"}};
  text.title = "T";
  text.label = "L";
  auto asked = rig.Asking([&] { return rig.service.PromptText(rig.Ctx(), text); });
  // Comparing encoded text instead of values pins the key order too. The unset text is still
  // written as "", the false secret flag is left out, and the button texts are defaults, as the
  // request names none.
  EXPECT_EQ(
      base::json::Encode(rig.emitter.Events()[0].data),
      R"({"multiline":true,"max_length":120,"presentation_key":"input.name",)"
      R"("presentation_args":{"name":"\u003cb\u003ex\u003c/b\u003e"},"revision":1,"mode":"text","title":"T","text":"",)"
      R"("label":"L","confirm_text":"Zatwierdź","cancel_text":"Anuluj"})");
  EXPECT_EQ(rig.service.Snapshot().Revision, 1u);
  // The text answer is not trimmed.
  EXPECT_TRUE(rig.service.Resolve({1, true, "  Nazwa  "}).accepted);
  base::Result<platform::PromptTextResult> got = asked.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value, "  Nazwa  ");
  EXPECT_FALSE(got->cancelled);
}

TEST(PromptService, RefusalsLeaveTheQuestionPending) {
  PromptRig rig;
  // While held, an answered question cannot finish, which gives the second answer below a moment
  // where it meets busy and not a changed context.
  rig.presentation.Hold();
  auto asked = rig.Asking([&] {
    // Four options go in and two come out: " a " is trimmed to "a", the second "a" is a duplicate,
    // the empty one is dropped, and "b" stays. The kept "a" has no label, so its value serves as
    // one.
    return rig.service.SelectOne(rig.Ctx(), Select({{" a ", "", ""}, {"a", "", ""}, {"", "", ""}, {"b", "B", "x"}}));
  });
  const PromptSnapshot shown = rig.service.Snapshot();
  ASSERT_EQ(shown.Options.size(), 2u);
  EXPECT_EQ(shown.Options[0], (PromptOption{"a", "a", ""}));
  EXPECT_EQ(shown.Default, "a");

  struct Case {
    PromptChoice choice;
    std::string code;
  };
  // The pending revision is 1. An option that was not offered fails on its value; revisions 0 and
  // 2 fail as a changed context although "a" is a valid answer.
  const std::vector<Case> refused = {
      {{1, true, "c"}, std::string(kPromptInvalidChoice)},
      {{0, true, "a"}, std::string(kPromptContextChanged)},
      {{2, true, "a"}, std::string(kPromptContextChanged)},
  };
  for (const Case& c : refused) {
    Acceptance a = rig.service.Resolve(c.choice);
    EXPECT_FALSE(a.accepted);
    EXPECT_EQ(a.code, c.code);
  }
  EXPECT_EQ(asked.wait_for(0s), std::future_status::timeout);
  // A confirmed answer with blanks is compared trimmed and handed over as sent.
  EXPECT_TRUE(rig.service.Resolve({1, true, " a "}).accepted);
  EXPECT_EQ(rig.service.Resolve({1, true, "a"}).code, kPromptBusy);
  rig.presentation.Release();
  base::Result<PromptSelectResult> got = asked.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Value, " a ");
  EXPECT_FALSE(got->Cancelled);
  // After the end the question's revision is a changed context.
  EXPECT_EQ(rig.service.Resolve({1, true, "a"}).code, kPromptContextChanged);
}

TEST(PromptService, ASelectWithoutOptionsAnswersCancelledAndShowsNothing) {
  PromptRig rig;
  // Called directly and not through Asking: both values are blank once trimmed, nothing is
  // published, and Asking would wait for an event in vain.
  base::Result<PromptSelectResult> got = rig.service.SelectOne(rig.Ctx(), Select({{" ", "x", ""}, {"", "", ""}}));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Cancelled);
  EXPECT_TRUE(rig.emitter.Events().empty());
  EXPECT_EQ(rig.presentation.Shows(), 0);
}

TEST(PromptService, ChooseOneIsARadioSelectAndCancelIsNotConfirmed) {
  PromptRig rig;
  platform::ChoiceRequest request;
  request.title = "Kanał";
  request.options = {{"stable", "Stabilny"}, {"beta", "Beta"}};
  // The leading blank shows that a given default reaches the page as it is, unlike option values,
  // which are trimmed.
  request.default_value = " beta";
  auto asked = rig.Asking([&] { return rig.service.ChooseOne(rig.Ctx(), request); });
  const PromptSnapshot shown = rig.service.Snapshot();
  EXPECT_TRUE(shown.Radio);
  EXPECT_EQ(shown.Mode, "select");
  EXPECT_EQ(shown.Default, " beta");
  rig.service.Cancel();
  base::Result<platform::ChoiceResult> got = asked.get();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->chosen);
  EXPECT_EQ(got->value, "");
  // A cancel with no question pending changes nothing.
  rig.service.Cancel();
  // Still the one event of the question itself: neither its end nor the idle cancel publishes a
  // snapshot.
  EXPECT_EQ(rig.emitter.Events().size(), 1u);
}

TEST(PromptService, ASecretTextIsOneLineInTheSmallWindow) {
  PromptRig rig;
  platform::PromptTextRequest text;
  // Both flags are set on purpose: secret wins, so the snapshot is a single line and gets the
  // height 430 instead of 560.
  text.multiline = true;
  text.secret = true;
  auto asked = rig.Asking([&] { return rig.service.PromptText(rig.Ctx(), text); });
  const PromptSnapshot shown = rig.service.Snapshot();
  EXPECT_FALSE(shown.Multiline);
  EXPECT_TRUE(shown.Secret);
  EXPECT_EQ(PromptWindowSize(shown).height, 430);
  PromptSnapshot area = shown;
  area.Secret = false;
  area.Multiline = true;
  EXPECT_EQ(PromptWindowSize(area).height, 560);
  rig.service.Cancel();
  EXPECT_TRUE(asked.get()->cancelled);
}

TEST(PromptService, QuestionsInARowKeepTheWindowAndTheEndOfAContextAnswersItsError) {
  PromptRig rig;
  platform::ConfirmRequest confirm{.title = "Odłączyć?"};
  auto first = rig.Asking([&] { return rig.service.Confirm(rig.Ctx(), confirm); });
  EXPECT_TRUE(rig.service.Resolve({1, true, ""}).accepted);
  EXPECT_TRUE(*first.get());
  auto [ctx, cancel] = base::Context::WithCancel(rig.Ctx());
  // The init-capture gives the task its own ctx, as a structured binding is not an ordinary
  // variable to capture.
  auto second = rig.Asking([&, ctx = ctx] { return rig.service.ShowInfo(ctx, {.title = "Gotowe"}); });
  // The question is published before the window is shown.
  ASSERT_TRUE(testing::Eventually([&] { return rig.presentation.Shows() == 2; }));
  // Passes the moment when the hide owed to the first question would fall due. Hides stays 0
  // because the second question took over the window first.
  rig.clock->Advance(kPromptHideDelay);
  EXPECT_EQ(rig.presentation.Hides(), 0);
  EXPECT_EQ(rig.presentation.Shows(), 2);
  cancel();
  EXPECT_FALSE(second.get());
  EXPECT_EQ(rig.service.Resolve({2, true, ""}).code, kPromptContextChanged);
  // No question follows this time, so the delay runs out and the single hide takes place.
  rig.clock->Advance(kPromptHideDelay);
  EXPECT_EQ(rig.presentation.Hides(), 1);
}

TEST(PromptService, PageCallsReadTheChoiceStrictly) {
  PromptRig rig;
  std::map<std::string, PageMethod> calls;
  for (auto& m : rig.service.PageMethods()) {
    EXPECT_EQ(m.service, "PromptBridge");
    calls[m.method] = m.call;
  }
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(*calls["Snapshot"](Value::array()), rig.service.Snapshot().ToJson());
  // An unknown field or a negative revision makes the call itself fail. A well-formed choice with
  // no question pending is a successful call whose record says it was refused.
  EXPECT_FALSE(calls["Resolve"](Value::array({Value{{"revision", 1}, {"confirmed", true}, {"extra", 1}}})));
  EXPECT_FALSE(calls["Resolve"](Value::array({Value{{"revision", -1}, {"confirmed", true}}})));
  base::Result<Value> refused = calls["Resolve"](Value::array({Value{{"revision", 1}, {"confirmed", true}}}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (Value{{"accepted", false}, {"code", "prompt_context_changed"}}));
}

TEST(ProgressService, ItemsComeAndGoOnceEach) {
  auto clock = std::make_shared<base::FakeClock>();
  ProgressService progress(clock);
  RecordingEmitter emitter;
  progress.AttachEmitter(&emitter);
  base::Context ctx = base::Context::Background(clock);
  platform::CloseProgress first = *progress.ShowProgress(ctx, {.presentation_key = "progress.anchor", .title = "A"});
  platform::UpdatableProgress second = *progress.ShowUpdatableProgress(ctx, {.title = "B", .text = "b"});
  second.update({.files_done = 1, .files_total = 3, .bytes_sent = 10, .bytes_total = 30});
  // Two shows and one update make three events, so index 2 holds the state with both items and the
  // second one's measure.
  ASSERT_EQ(emitter.Events().size(), 3u);
  const Value last = emitter.Events()[2].data;
  ASSERT_EQ(last["items"].size(), 2u);
  EXPECT_EQ(last["items"][0]["id"], 1);
  EXPECT_EQ(last["items"][1]["id"], 2);
  EXPECT_EQ(base::json::Encode(last["items"][1]["measure"]),
            R"({"files_done":1,"files_total":3,"bytes_sent":10,"bytes_total":30})");
  EXPECT_FALSE(last["items"][0].contains("measure"));
  // Seconds and the zone's offset.
  const std::string started = last["items"][0]["started_at"].get<std::string>();
  EXPECT_EQ(started.find('.'), std::string::npos) << started;
  // 20 characters is a time ending in Z, such as 2024-05-01T10:20:30Z; 25 is the same with an
  // offset such as +02:00.
  EXPECT_EQ(started.size() == 20 || started.size() == 25, true) << started;

  second.close();
  // Closing twice and updating after the close must both be silent, so the count stays at 4 until
  // the first item is closed.
  second.close();
  EXPECT_EQ(emitter.Events().size(), 4u);
  second.update({.files_done = 2});
  EXPECT_EQ(emitter.Events().size(), 4u);
  first();
  ASSERT_EQ(emitter.Events().size(), 5u);
  EXPECT_EQ(base::json::Encode(emitter.Events()[4].data), R"({"items":[]})");
  // Identifiers are never used again.
  platform::CloseProgress third = *progress.ShowProgress(ctx, {.title = "C"});
  EXPECT_EQ(progress.Snapshot().at(0).ID, 3u);
  third();
}

}  // namespace
}  // namespace tavrel::windows
