/*
 * Checks, without a daemon, how a settings request becomes page data and how a settings session
 * accepts or refuses choices until it ends. ShowSettings returns only once its session is over, so
 * the tests run it on a second thread and drive Choose and Cancel from their own. The recorded
 * page event tells them that the session can be addressed, and a held presentation keeps it there
 * after a choice. Rig ties the service to both recorders.
 */
#include "internal/gui/windows/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "internal/gui/windows/test_support.hpp"
#include "internal/testing/result_matchers.hpp"

namespace tavrel::windows {
namespace {

using ::tavrel::testing::IsOk;
using testing::Presentation;
using testing::RecordingEmitter;

platform::SettingsServer Server(std::string id) {
  platform::SettingsServer s;
  s.id = std::move(id);
  s.name = "Dom";
  return s;
}

platform::SettingsDialogRequest Request(std::vector<platform::SettingsServer> servers) {
  platform::SettingsDialogRequest r;
  r.title = "Serwer";
  r.servers = std::move(servers);
  return r;
}

// A request yields data only for exactly one server whose id is not blank: two servers, an id of
// two spaces and an empty list all project to nothing.
TEST(SettingsProjection, OneServerWithItsRowsOrElseNothing) {
  EXPECT_FALSE(ProjectSettingsRequest(Request({Server("a"), Server("b")})));
  EXPECT_FALSE(ProjectSettingsRequest(Request({Server("  ")})));
  EXPECT_FALSE(ProjectSettingsRequest(Request(std::vector<platform::SettingsServer>{})));

  platform::SettingsServer plain = Server("home");
  plain.can_pair_mobile = true;  // offered elsewhere, never a row
  plain.can_set_session_timeout = true;
  auto got = ProjectSettingsRequest(Request({plain}));
  ASSERT_TRUE(got);
  EXPECT_EQ(base::json::Encode(got->Server.ToJson()["actions"]),
            "[{\"id\":\"detach_server\",\"label_key\":\"settingsAction.DetachServer.label\","
            "\"description_key\":\"settingsAction.DetachServer.description\",\"tone\":\"warning\"},"
            "{\"id\":\"remove_realm\",\"label_key\":\"settingsAction.RemoveRealm.label\","
            "\"description_key\":\"settingsAction.RemoveRealm.description\",\"tone\":\"danger\"}]");
  // The 34 characters end inside the third key, which pins the order of revision and title and a
  // revision of 0 straight after projection.
  EXPECT_EQ(base::json::Encode(got->ToJson()).substr(0, 34), "{\"revision\":0,\"title\":\"Serwer\",\"te");
}

// service is declared last and so destroyed first, while the emitter and the presentation it was
// attached to still exist; keep that order.
struct Rig {
  Rig() : service(nullptr, nullptr) {
    service.AttachEmitter(&emitter);
    service.AttachPresentation(presentation.Show(), presentation.Hide());
  }
  template <class Fn>
  auto Opening(Fn open) {
    // Counting from the events already recorded lets a rig open more than once: with one event
    // present this waits for the second.
    const size_t before = emitter.Events().size();
    auto f = std::async(std::launch::async, std::move(open));
    EXPECT_TRUE(emitter.WaitFor(before + 1));
    return f;
  }
  RecordingEmitter emitter;
  Presentation presentation;
  SettingsService service;
};

TEST(SettingsService, ChoicesAreTestedForAvailabilityBeforeBusy) {
  Rig rig;
  const base::Context ctx = base::Context::Background();
  EXPECT_EQ(rig.service.Choose("detach_server", "home").code, kSettingsInactive);
  platform::SettingsServer s = Server("home");
  rig.presentation.Hold();  // the session stays between the choice and its end
  auto shown = rig.Opening([&] { return rig.service.ShowSettings(ctx, Request({s})); });
  EXPECT_EQ(rig.service.Choose("detach_server", "other").code, kSettingsContextChanged);
  EXPECT_EQ(rig.service.Choose("session_timeout", "home").code, kSettingsActionUnavailable);
  EXPECT_EQ(rig.service.VirtualFolders(true, 1).code, kVirtualFoldersUnavailable);  // no switch offered
  EXPECT_TRUE(rig.service.Choose(" detach_server ", " home ").accepted);
  // The accepted choice already occupies the session, yet an action without a row is still
  // reported as unavailable; only an offered one gets as far as busy.
  EXPECT_EQ(rig.service.Choose("add_folder", "home").code, kSettingsActionUnavailable);
  EXPECT_EQ(rig.service.Choose("remove_realm", "home").code, kSettingsChoiceBusy);
  rig.presentation.Release();
  auto result = shown.get();
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->action, "detach_server");
  EXPECT_EQ(result->server_id, "home");
}

// An offered row the controller cannot start is refused and the window
// stays open for another choice.
TEST(SettingsService, AnOfferedActionWithoutAnOperationIsRefused) {
  Rig rig;
  const base::Context ctx = base::Context::Background();
  platform::SettingsServer server = Server("home");
  server.can_set_session_timeout = true;
  platform::SettingsDialogRequest request = Request({server});
  // session_timeout has a row here, so its refusal carries kActionsUnavailable; without the
  // permission the same action gives kSettingsActionUnavailable.
  request.unavailable_actions = {"detach_server", "session_timeout"};
  auto shown = rig.Opening([&] { return rig.service.ShowSettings(ctx, request); });
  for (const char* action : {"detach_server", "session_timeout"}) {
    EXPECT_EQ(rig.service.Choose(action, "home").code, kActionsUnavailable) << action;
  }
  EXPECT_EQ(base::json::Encode(rig.service.Snapshot().ToJson()).find("unavailable"), std::string::npos);
  EXPECT_TRUE(rig.service.Choose("remove_realm", "home").accepted);
  auto result = shown.get();
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->action, "remove_realm");
}

TEST(SettingsService, AReplacedSessionGetsCloseUnlessItsChoiceIsThere) {
  for (const bool chose_first : {false, true}) {
    SCOPED_TRACE(chose_first);
    Rig rig;
    const base::Context ctx = base::Context::Background();
    platform::SettingsServer s = Server("home");
    s.can_set_session_timeout = true;
    rig.presentation.Hold();  // the first caller stays between its choice and its end
    auto first = std::async(std::launch::async, [&] { return rig.service.ShowSettings(ctx, Request({s})); });
    // A show call proves that the first session is in place; without this wait the choice could
    // arrive before it and be refused as inactive.
    ASSERT_TRUE(testing::Eventually([&] { return rig.presentation.Shows() == 1; }));
    if (chose_first) {
      ASSERT_TRUE(rig.service.Choose("session_timeout", "home").accepted);
    }
    // Released before the second opening, whose own show would otherwise block as well.
    rig.presentation.Release();
    auto second = rig.Opening([&] { return rig.service.ShowSettings(ctx, Request({s})); });
    auto got = first.get();
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->action, chose_first ? "session_timeout" : "close");
    rig.service.Cancel();
    EXPECT_EQ(second.get()->action, "close");
  }
}

}  // namespace
}  // namespace tavrel::windows
