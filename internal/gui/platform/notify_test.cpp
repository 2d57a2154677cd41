// notify_test.cpp: notifications reach a notification server on the session
// bus (a fake one of the test's own: CI has no desktop) as the desktop
// expects them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/gui/platform/backend.hpp"
#include "internal/gui/platform/notification_server_fake.hpp"
#include "internal/testing/result_matchers.hpp"

namespace tavrel::platform {
namespace {

using namespace std::chrono_literals;
using fake::FakeNotificationServer;
using testing::IsOk;

// Sends notifications through LinuxBackend to a FakeNotificationServer over a real session bus and
// compares what arrived with what was sent. A rig joins one server and one backend with a fake
// clock, so the spacing of groups is tested by advancing time instead of waiting. Tests check the
// server's Error() first, since without the name nothing would reach it. Only one rig can own the
// name at a time, so each has to be gone before the next is built.
constexpr const char* kAppID = "com.selvurno.Tavrel";

// The order of the members matters: the server is up before the backend exists and outlives it,
// and the clock is made before the backend that receives it.
struct NotifyRig {
  explicit NotifyRig(std::vector<std::string> caps) : server(std::move(caps)) {}
  FakeNotificationServer server;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  LinuxBackend backend{{.application_id = kAppID, .clock = clock}};
};

TEST(NotifyTest, FieldsHintsAndMarkupOnlyWhenTheServerRendersIt) {
  const std::string body = "a <b> & \"c\" 'd' > e";
  struct Case {
    std::vector<std::string> caps;
    std::string body;
  };
  // The body holds the five characters that markup escapes. Only the server that lists
  // "body-markup" gets them escaped; the others, including one without any capabilities, get the
  // text unchanged.
  const Case cases[] = {
      {{"body", "body-markup", "actions"}, "a &lt;b&gt; &amp; &quot;c&quot; &apos;d&apos; &gt; e"},
      {{"body", "actions"}, body},
      {{}, body},
  };
  for (const Case& c : cases) {
    // A rig for each case, because a backend keeps the first capability answer and would carry it
    // into the next case.
    NotifyRig rig(c.caps);
    ASSERT_EQ(rig.server.Error(), "");
    // The last entry has no urgency and expects the normal level, 1.
    const std::pair<std::string, int> urgencies[] = {{"low", 0}, {"normal", 1}, {"critical", 2}, {"", 1}};
    for (const auto& [urgency, level] : urgencies) {
      // Neither id nor group is given, so the four calls are not spaced although the clock stands
      // still, and none replaces another.
      ASSERT_THAT(rig.backend.Notify(base::Context::Background(),
                                     {.title = "Odebrano 3 pliki", .body = body, .urgency = urgency}),
                  IsOk());
    }
    const auto shown = rig.server.Shown();
    ASSERT_EQ(shown.size(), 4u);
    for (size_t i = 0; i < shown.size(); ++i) {
      EXPECT_EQ(shown[i].app_name, "Tavrel");
      EXPECT_EQ(shown[i].replaces_id, 0u);
      EXPECT_EQ(shown[i].summary, "Odebrano 3 pliki");
      EXPECT_EQ(shown[i].body, c.body);
      EXPECT_TRUE(shown[i].actions.empty());
      EXPECT_EQ(shown[i].urgency, urgencies[i].second) << urgencies[i].first;
      EXPECT_EQ(shown[i].desktop_entry, kAppID);
      EXPECT_EQ(shown[i].expire_timeout, -1);
    }
    // Four notifications but a single question: the later ones used the cached answer.
    EXPECT_EQ(rig.server.CapabilityCalls(), 1);
  }
}

TEST(NotifyTest, GroupsAreSpacedReplacedAndFreedAfterAFailure) {
  NotifyRig rig({"body"});
  ASSERT_EQ(rig.server.Error(), "");
  const auto ctx = base::Context::Background();
  auto notify = [&](std::string id, std::string group, std::string title) {
    return rig.backend.Notify(ctx, {.id = std::move(id), .group = std::move(group), .title = std::move(title)});
  };
  // advance is added to the clock before the call, and fail is the number of calls the server is
  // to refuse. replaces is compared only in rows that are shown.
  struct Step {
    const char* what;
    base::Clock::Duration advance;
    std::string id, group;
    int fail = 0;
    bool shown;
    uint32_t replaces = 0;
    std::string error;
  };
  // The rows share one backend and clock, so their order counts. "received:wc" gets id 1 at 0 s,
  // is dropped at 1 s and replaces 1 at 2 s. At 4.5 s it fails, and the next row passes at that
  // same instant, still replacing 1.
  const Step steps[] = {
      {"first of a group", 0s, "n1", "received:wc", 0, true, 0, ""},
      {"same group at once is dropped", 1s, "n2", "received:wc", 0, false, 0, ""},
      {"another group is not held back", 0s, "n3", "received:other", 0, true, 0, ""},
      {"after the interval it replaces the last", 1s, "n4", "received:wc", 0, true, 1, ""},
      {"the id is the group without one", 0s, "solo", "", 0, true, 0, ""},
      {"within the interval by id", 500ms, "solo", "", 0, false, 0, ""},
      {"a failure is reported", 2s, "n5", "received:wc", 1, false, 1,
       "platform notifications: operational: GDBus.Error:org.freedesktop.DBus.Error.Failed: the panel is busy"},
      {"and frees its group at once", 0s, "n6", "received:wc", 0, true, 1, ""},
      {"without group and id never spaced", 0s, "", "", 0, true, 0, ""},
      {"nor replacing", 0s, "", "", 0, true, 0, ""},
  };
  size_t count = 0;
  for (const Step& s : steps) {
    rig.clock->Advance(s.advance);
    // Set in every step, so a fault that was not used up cannot leak into a later row.
    rig.server.FailNext(s.fail);
    auto st = notify(s.id, s.group, s.what);
    if (s.error.empty()) {
      EXPECT_THAT(st, IsOk()) << s.what;
    } else {
      ASSERT_FALSE(st.has_value()) << s.what;
      // GIO puts the D-Bus error name in front of the server's own message, hence the long text in
      // the table.
      EXPECT_EQ(st.error().Message(), s.error);
      ASSERT_NE(AsFailure(st.error()), nullptr);
    }
    const auto shown = rig.server.Shown();
    if (s.shown) ++count;
    // The total is compared after every step, so a notification that should have been dropped or
    // refused is noticed at once.
    ASSERT_EQ(shown.size(), count) << s.what;
    if (s.shown) {
      EXPECT_EQ(shown.back().summary, s.what);
      EXPECT_EQ(shown.back().replaces_id, s.replaces) << s.what;
    }
  }
}

TEST(NotifyTest, RefusalsAndAMissingServer) {
  auto clock = std::make_shared<base::FakeClock>();
  {
    // Nobody owns the name on this bus.
    LinuxBackend backend({.application_id = kAppID, .clock = clock});
    auto st = backend.Notify(base::Context::Background(), {.group = "g", .title = "Tytuł"});
    ASSERT_FALSE(st.has_value());
    ASSERT_NE(AsFailure(st.error()), nullptr);
    // The capability question is the first call to fail here. It passes kOperational, and the
    // missing server turns that into kUnavailable.
    EXPECT_EQ(AsFailure(st.error())->kind, FailureKind::kUnavailable) << st.error().Message();
    // The failure freed the group: with a server it shows at once.
    NotifyRig rig({});
    FakeNotificationServer& server = rig.server;
    ASSERT_EQ(server.Error(), "");
    // The clock has not moved since the failure, so only the release of the group lets this
    // through. It also shows that the failed capability question was not cached.
    EXPECT_THAT(backend.Notify(base::Context::Background(), {.group = "g", .title = "Tytuł"}), IsOk());
    EXPECT_EQ(server.Shown().size(), 1u);
  }
  // The rig of the inner block is destroyed by now, which leaves the name free for this one.
  NotifyRig rig({});
  // Blanks are trimmed before the check, so a title of spaces, a tab and a newline is refused like
  // an empty one.
  for (const char* blank : {"", "  \t\n"}) {
    auto st = rig.backend.Notify(base::Context::Background(), {.title = blank, .body = "b"});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "platform notifications: operational: title is required");
  }
  LinuxBackend unnamed({.application_id = " ", .clock = clock});
  auto st = unnamed.Notify(base::Context::Background(), {.title = "t"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "platform notifications: unavailable: Tavrel application ID is not configured");
  // None of the refused calls reached the server, though it was there to take them.
  EXPECT_TRUE(rig.server.Shown().empty());

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto ended = rig.backend.Notify(ctx, {.group = "x", .title = "t"});
  ASSERT_FALSE(ended.has_value());
  // The end of the context comes back as its own error and not as a Failure, so a caller can tell
  // it from a fault of the desktop.
  EXPECT_TRUE(base::Is(ended.error(), base::ErrCanceled())) << ended.error().Message();
  EXPECT_EQ(AsFailure(ended.error()), nullptr);
  // Not shown, so the group is free.
  EXPECT_THAT(rig.backend.Notify(base::Context::Background(), {.group = "x", .title = "t"}), IsOk());
  // Exactly one: the cancelled call left nothing behind, and the one after it was shown without
  // any advance of the clock.
  EXPECT_EQ(rig.server.Shown().size(), 1u);
}

}  // namespace
}  // namespace tavrel::platform
