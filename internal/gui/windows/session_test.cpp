// The session core: the pattern once, then one case per way a window departs
// from it, each on a fake clock.
#include "internal/gui/windows/session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "internal/gui/windows/test_support.hpp"

namespace tavrel::windows {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::Presentation;
using testing::RecordingEmitter;

// Offers is left out of ToJson, so the expected event data below names only the revision and the
// context, while CoreRig::Choose still reads Offers to decide what may be chosen.
struct TestSnapshot {
  uint64_t Revision = 0;
  std::string Context;
  std::vector<std::string> Offers;
  base::json::Value ToJson() const { return {{"revision", Revision}, {"context", Context}}; }
};

using Core = Sessions<TestSnapshot, std::string>;
// Each refusal has its own text, so an expected code shows which of the checks answered.
const Codes kCodes{"inactive", "context_changed", "busy", "unavailable"};

// Joins a core of two views, unless told otherwise, to a fake clock, a recording emitter and a
// counted window. Open starts a presentation on another thread and Choose plays the page's part on
// the test's own thread.
struct CoreRig {
  explicit CoreRig(Policy policy, size_t views = 2)
      : clock(std::make_shared<base::FakeClock>()), core("tavrel:test-snapshot", policy, clock, {}, views) {
    core.AttachEmitter(&emitter);
    core.AttachPresentation(presentation.Show(), presentation.Hide());
  }
  // Opens a presentation on its own task and waits until it is shown.
  std::future<base::Result<std::string>> Open(Core::Opening opening, const base::Context& ctx) {
    // Both counts are read before the task starts. Read later, they could already include this
    // presentation's event or show, and the waits below would then wait for one more that never
    // comes.
    const size_t before = emitter.Events().size();
    const int shown = presentation.Shows();
    // The future of a std::async task blocks in its destructor until the task is done, so a test
    // must end each presentation it opens or it hangs on leaving its scope.
    auto f = std::async(std::launch::async,
                        [this, ctx, opening = std::move(opening)] { return core.Present(ctx, opening, "close"); });
    // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and cannot stand in a
    // function that returns a future.
    EXPECT_TRUE(emitter.WaitFor(before + 1));
    // The show follows the snapshot's event on the presenting task.
    EXPECT_TRUE(Eventually([&] { return presentation.Shows() > shown; }));
    return f;
  }
  std::future<base::Result<std::string>> Open(Core::Opening opening) {
    return Open(std::move(opening), base::Context::Background(clock));
  }
  // The first callback tells whether the choice belongs to the shown context, the second whether
  // the action is on offer. A Decision with an empty code accepts and carries the result for the
  // presenting caller; one with a code refuses.
  Acceptance Choose(size_t view, const std::string& context, const std::string& action) {
    return core.Choose(
        view, kCodes, [&](const TestSnapshot& s) { return s.Context == context; },
        [&](const TestSnapshot& s) {
          for (const auto& o : s.Offers) {
            if (o == action) return Core::Decision{{}, action};
          }
          return Core::Decision{kCodes.unavailable, {}};
        });
  }

  // Members are built in this order and destroyed in reverse: the clock must exist before the core
  // takes it, and the core must go before the emitter and the presentation it was attached to.
  std::shared_ptr<base::FakeClock> clock;
  RecordingEmitter emitter;
  Presentation presentation;
  Core core;
};

// By default an opening replaces views 0 and 1, which are both views of the rig. Revision stays 0
// here, as the core numbers the snapshots itself: the first one opened is sent with revision 1.
Core::Opening Opening(size_t view, std::string context, std::vector<size_t> replaces = {0, 1}) {
  Core::Opening o;
  o.view = view;
  o.snapshot.Context = std::move(context);
  o.snapshot.Offers = {"go", "stay"};
  o.replaces = std::move(replaces);
  return o;
}

TEST(Sessions, PresentShowsTheSnapshotAndReturnsTheChoiceOnce) {
  CoreRig rig(Policy{});
  EXPECT_EQ(rig.core.Current().Revision, 0u);
  // Held until Release below, so that the resolved session is still there for the second choice to
  // be answered with busy. After the release and the end, the same choice gets inactive.
  rig.presentation.Hold();
  auto waiting = rig.Open(Opening(0, "repo"));
  ASSERT_EQ(rig.emitter.Events().size(), 1u);
  EXPECT_EQ(rig.emitter.Events()[0].name, "tavrel:test-snapshot");
  EXPECT_EQ(rig.emitter.Events()[0].data, (base::json::Value{{"revision", 1}, {"context", "repo"}}));
  // The snapshot is emitted before the window is shown, on the presenting task.
  ASSERT_TRUE(Eventually([&] { return rig.presentation.Shows() == 1; }));

  // The pattern's order: another context, then not offered, then busy.
  EXPECT_EQ(rig.Choose(0, "other", "go").code, "context_changed");
  EXPECT_EQ(rig.Choose(0, "repo", "fly").code, "unavailable");
  // View 1 has no session, so the answer is inactive although the context and the action would
  // both fit.
  EXPECT_EQ(rig.Choose(1, "repo", "go").code, "inactive");
  EXPECT_TRUE(rig.Choose(0, "repo", "go").accepted);
  EXPECT_EQ(rig.Choose(0, "repo", "go").code, "busy");
  rig.presentation.Release();
  base::Result<std::string> got = waiting.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "go");
  // The choice hid the window, the end found it no longer shown as its own
  // and hid it again: hiding twice is harmless, a missed hide is not.
  EXPECT_GE(rig.presentation.Hides(), 1);
  EXPECT_EQ(rig.Choose(0, "repo", "go").code, "inactive");
  // The snapshot stays after the end.
  EXPECT_EQ(rig.core.Current().Revision, 1u);
  EXPECT_EQ(rig.core.Current().Context, "repo");
}

// A cancelled context gives the caller a failed result, unlike Cancel or a replacement, which give
// the close value as a success. No choice hid the window first, so exactly one hide is expected.
TEST(Sessions, TheEndOfTheCallersContextAnswersItsErrorAndHides) {
  CoreRig rig(Policy{});
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background(rig.clock));
  auto waiting = rig.Open(Opening(0, "repo"), ctx);
  cancel();
  base::Result<std::string> got = waiting.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(ctx.IsDone());
  EXPECT_EQ(rig.presentation.Hides(), 1);
  EXPECT_EQ(rig.Choose(0, "repo", "go").code, "inactive");
}

TEST(Sessions, CancelClosesEveryNamedViewAndHides) {
  CoreRig rig(Policy{});
  // The empty replaces list lets both presentations wait side by side; with the default list the
  // second would end the first before Cancel is called.
  auto first = rig.Open(Opening(0, "repo", {}));
  auto second = rig.Open(Opening(1, "repo", {}));
  bool locked_ran = false;
  rig.core.Cancel({0, 1}, "close", [&] { locked_ran = true; });
  EXPECT_EQ(*first.get(), "close");
  EXPECT_EQ(*second.get(), "close");
  EXPECT_TRUE(locked_ran);
  EXPECT_GE(rig.presentation.Hides(), 1);
}

// The caller of a presentation may present the next view at once (the folder
// window's lists follow each other so): a hide of the ended one arriving
// after that show would leave the new one in a hidden window. So a choice
// and a cancel hide the window before their caller can have the result.
TEST(Sessions, AChoiceOrACancelHidesTheWindowBeforeItsCallerHasTheResult) {
  struct Case {
    const char* name;
    std::function<void(CoreRig&)> end;
  };
  const std::vector<Case> cases = {
      {"a choice", [](CoreRig& rig) { EXPECT_TRUE(rig.Choose(0, "repo", "go").accepted); }},
      {"a cancel", [](CoreRig& rig) { rig.core.Cancel({0}, "close"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreRig rig(Policy{});
    // Atomic because the presenting task sets it while the hide callback, which may run on another
    // thread, reads it.
    std::atomic<bool> returned{false};
    std::mutex mu;
    std::vector<bool> returned_at_hide;
    // These callbacks take the place of the rig's counted ones, so rig.Open cannot be used here:
    // it waits for a counted show. The case starts Present by hand and waits for the event alone.
    rig.core.AttachPresentation([] {},
                                [&] {
                                  std::lock_guard lock(mu);
                                  returned_at_hide.push_back(returned.load());
                                });
    const size_t before = rig.emitter.Events().size();
    auto waiting = std::async(std::launch::async, [&] {
      base::Result<std::string> got =
          rig.core.Present(base::Context::Background(rig.clock), Opening(0, "repo"), "close");
      // Set as soon as Present is back, so a hide that records false ran before the caller could
      // go on with its result.
      returned = true;
      return got;
    });
    ASSERT_TRUE(rig.emitter.WaitFor(before + 1));
    c.end(rig);
    ASSERT_TRUE(waiting.get());
    std::lock_guard lock(mu);
    // Without a recorded hide the loop below would check nothing and the case would pass for the
    // wrong reason.
    ASSERT_FALSE(returned_at_hide.empty());
    for (bool r : returned_at_hide) EXPECT_FALSE(r) << "a hide came after the caller had its result";
  }
}

// One row per difference a window states.
TEST(Sessions, PolicyDifferences) {
  // Each row gets a new rig built from its own policy, so revisions, hides and the clock start
  // afresh and the rows do not depend on their order.
  struct Case {
    const char* name;
    Policy policy;
    std::function<void(CoreRig&)> run;
  };
  const std::vector<Case> cases = {
      {"a plain replacement closes the waiting presentation with close", Policy{},
       [](CoreRig& rig) {
         auto first = rig.Open(Opening(0, "a"));
         auto second = rig.Open(Opening(1, "b"));
         EXPECT_EQ(*first.get(), "close");
         // Both views draw on one count of revisions: the opening of view 0 took 1 and that of
         // view 1 took 2.
         EXPECT_EQ(rig.core.Current().Revision, 2u);
         // The current snapshot's context is "b", yet view 0 answers inactive, since its own
         // session was ended by the replacement.
         EXPECT_EQ(rig.Choose(0, "b", "go").code, "inactive");
         EXPECT_TRUE(rig.Choose(1, "b", "go").accepted);
         EXPECT_EQ(*second.get(), "go");
       }},
      {"a view the opening does not replace keeps waiting (the shelf beside the folder view)", Policy{},
       [](CoreRig& rig) {
         // Each opening names just its own view in replaces, so the second leaves the first
         // waiting, and the two are then ended one by one with different results.
         auto settings = rig.Open(Opening(0, "a", {0}));
         auto shelf = rig.Open(Opening(1, "a", {1}));
         EXPECT_TRUE(rig.core.Active(0));
         EXPECT_TRUE(rig.Choose(1, "a", "go").accepted);
         EXPECT_EQ(*shelf.get(), "go");
         EXPECT_TRUE(rig.Choose(0, "a", "stay").accepted);
         EXPECT_EQ(*settings.get(), "stay");
       }},
      {"one at a time: a second presentation waits for the first instead of replacing it",
       Policy{.one_at_a_time = true},
       [](CoreRig& rig) {
         auto first = rig.Open(Opening(0, "a"));
         // Not started through rig.Open, which would wait for an event and a show that cannot come
         // while the first presentation lasts.
         auto second = std::async(std::launch::async, [&] {
           return rig.core.Present(base::Context::Background(rig.clock), Opening(0, "b"), "close");
         });
         // This is real time, not the fake clock: the second call must still be waiting after 50
         // ms, and the line below shows that it has not touched the snapshot either.
         EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
         EXPECT_EQ(rig.core.Current().Context, "a");
         EXPECT_TRUE(rig.Choose(0, "a", "go").accepted);
         EXPECT_EQ(*first.get(), "go");
         // The first opening sent event 1, so event 2 marks the start of the second. Without this
         // wait the snapshot could still be the first one's.
         ASSERT_TRUE(rig.emitter.WaitFor(2));
         EXPECT_EQ(rig.core.Current().Context, "b");
         EXPECT_TRUE(rig.Choose(0, "b", "stay").accepted);
         EXPECT_EQ(*second.get(), "stay");
       }},
      {"close without resolving: the replaced caller still gets close", Policy{.close_without_resolving = true},
       [](CoreRig& rig) {
         auto first = rig.Open(Opening(0, "a"));
         auto second = rig.Open(Opening(0, "b"));
         EXPECT_EQ(*first.get(), "close");
         rig.core.Cancel({0}, "close");
         EXPECT_EQ(*second.get(), "close");
       }},
      {"availability before busy: a resolved session refuses an unoffered choice as unavailable",
       Policy{.availability_before_busy = true},
       [](CoreRig& rig) {
         // Keeps the resolved session in place for the two refusals below, which differ only in
         // the action: "fly" is not offered and gets unavailable, "go" is offered and gets busy.
         rig.presentation.Hold();
         auto waiting = rig.Open(Opening(0, "a"));
         EXPECT_TRUE(rig.Choose(0, "a", "go").accepted);
         EXPECT_EQ(rig.Choose(0, "a", "fly").code, "unavailable");
         EXPECT_EQ(rig.Choose(0, "a", "go").code, "busy");
         rig.presentation.Release();
         EXPECT_EQ(*waiting.get(), "go");
       }},
      {"a delayed hide: the end hides only after the delay, and not when a new presentation came",
       Policy{.hide_on_choice = false, .hide_delay = 120ms},
       [](CoreRig& rig) {
         auto first = rig.Open(Opening(0, "a"));
         EXPECT_TRUE(rig.Choose(0, "a", "go").accepted);
         EXPECT_EQ(*first.get(), "go");
         EXPECT_EQ(rig.presentation.Hides(), 0);
         // The first end, at 0 ms, sets a hide for 120 ms. The second presentation opens at 60 ms,
         // so when the clock reaches 120 ms the window stays shown.
         rig.clock->Advance(60ms);
         auto second = rig.Open(Opening(0, "b"));
         rig.clock->Advance(60ms);
         EXPECT_EQ(rig.presentation.Hides(), 0);
         EXPECT_TRUE(rig.Choose(0, "b", "go").accepted);
         EXPECT_EQ(*second.get(), "go");
         // The second presentation ended at 120 ms, so its hide is due at 240 ms: nothing at 239
         // ms, one hide a millisecond later.
         rig.clock->Advance(119ms);
         EXPECT_EQ(rig.presentation.Hides(), 0);
         rig.clock->Advance(1ms);
         EXPECT_EQ(rig.presentation.Hides(), 1);
       }},
      {"a deadline ends the presentation by itself, with close and no error; the end resets the snapshot",
       Policy{.one_at_a_time = true, .reset_on_end = true},
       [](CoreRig& rig) {
         Core::Opening o = Opening(0, "pairing");
         o.deadline = rig.clock->Now() + 30s;
         o.reset.Context = "inactive";
         auto waiting = rig.Open(o);
         // A shown window does not prove that the deadline's timer is set. Waiting for one pending
         // timer makes sure the clock is not moved ahead of it.
         ASSERT_TRUE(Eventually([&] { return rig.clock->PendingTimers() == 1; }));
         rig.clock->Advance(29s);
         // A wait of zero only polls: at 29 s of the 30 s the caller must still be waiting, and
         // the last second ends it.
         EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
         rig.clock->Advance(1s);
         base::Result<std::string> got = waiting.get();
         ASSERT_TRUE(got);
         EXPECT_EQ(*got, "close");
         ASSERT_EQ(rig.emitter.Events().size(), 2u);
         // The reset snapshot is sent as an event of its own and takes the next revision, 2, after
         // the opening's 1.
         EXPECT_EQ(rig.emitter.Events()[1].data, (base::json::Value{{"revision", 2}, {"context", "inactive"}}));
         EXPECT_EQ(rig.presentation.Hides(), 1);
       }},
      {"a view that stays: its end leaves the window shown with its snapshot", Policy{},
       [](CoreRig& rig) {
         Core::Opening o = Opening(1, "shelf", {1});
         // The caller still gets its error and the view still turns inactive; what changes is that
         // no hide comes and the snapshot stays current.
         o.hides_on_finish = false;
         auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background(rig.clock));
         auto waiting = rig.Open(o, ctx);
         cancel();
         EXPECT_FALSE(waiting.get());
         EXPECT_EQ(rig.presentation.Hides(), 0);
         EXPECT_EQ(rig.core.Current().Context, "shelf");
         EXPECT_EQ(rig.Choose(1, "shelf", "go").code, "inactive");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreRig rig(c.policy);
    c.run(rig);
  }
}

TEST(Sessions, AWindowWithoutEmitterOrCallbacksStillAnswers) {
  auto clock = std::make_shared<base::FakeClock>();
  // This core has a single view, so the opening below lists {0} instead of the helper's default,
  // which also names view 1.
  Core core("tavrel:test-snapshot", Policy{}, clock, {}, 1);
  auto waiting = std::async(std::launch::async, [&] {
    return core.Present(base::Context::Background(clock), Opening(0, "a", {0}), "close");
  });
  // With no emitter and no show to watch, the view becoming active is the sign that Present has
  // begun and that a choice can reach it.
  ASSERT_TRUE(Eventually([&] { return core.Active(0); }));
  EXPECT_TRUE(core.Choose(
                      0, kCodes, [](const TestSnapshot&) { return true; },
                      [](const TestSnapshot&) {
                        return Core::Decision{{}, "go"};
                      })
                  .accepted);
  EXPECT_EQ(*waiting.get(), "go");
}

}  // namespace
}  // namespace tavrel::windows
