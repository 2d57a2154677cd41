// wizard_test.cpp: the settings window's actions per server and folder.
#include "internal/gui/platform/wizard.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavrel::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Checks BuildSettingsWizard from three sides: a server with no capabilities, one with everything
// enabled, and folders carrying a single flag each. The helpers reduce a result to lists of
// identifiers, so the matchers compare both content and order. The expected lists are written out
// by hand, so adding, renaming or moving a catalogue row means changing them too.
std::vector<std::string> ActionIDs(const SettingsWizardServer& s) {
  std::vector<std::string> out;
  for (const auto& a : s.actions) out.push_back(a.id);
  return out;
}

// The returned pointer refers to an element inside s and is valid only while s and its action list
// stay unchanged. Null means the server does not offer that action.
const SettingsWizardAction* Find(const SettingsWizardServer& s, std::string_view id) {
  // Iterating by reference matters: a copy would leave the returned address dangling.
  for (const auto& a : s.actions) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

// A null action gives an empty list, so a result of Find can be passed in directly.
std::vector<std::string> FolderIDs(const SettingsWizardAction* a) {
  std::vector<std::string> out;
  if (a != nullptr) {
    for (const auto& f : a->folders) out.push_back(f.id);
  }
  return out;
}

// The folder has no flags set, so no folder action may appear, and only the two actions that need
// no capability remain.
TEST(SettingsWizardTest, ServerWithoutCapabilitiesGetsOnlyTheAlwaysActions) {
  SettingsDialogRequest req{.text_key = "settings", .title = "Ustawienia", .text = "Wybierz", .focus_repo_id = "r1"};
  req.servers.push_back({.id = "s1", .name = "Dom", .address = "dom:22", .realm = "r", .client_id = "c1"});
  req.servers[0].folders.push_back({.id = "f1", .local_path = "/home/u/f1"});
  // The identifiers are deliberately not in sorted order, so the check on the first entry would
  // notice if the builder reordered them.
  req.recoveries = {{.operation_id = "op2", .server_name = "Dom"}, {.operation_id = "op1"}};
  const SettingsWizard w = BuildSettingsWizard(req);
  EXPECT_EQ(w.title, "Ustawienia");
  EXPECT_EQ(w.text, "Wybierz");
  ASSERT_EQ(w.recoveries.size(), 2u);
  EXPECT_EQ(w.recoveries[0].operation_id, "op2");
  ASSERT_EQ(w.servers.size(), 1u);
  const auto& s = w.servers[0];
  // Joining the fields checks all five at once: "s1", "Dom", "dom:22", "r" and "c1". A swapped or
  // dropped field changes the joined text.
  EXPECT_EQ(s.id + s.name + s.address + s.realm + s.client_id, "s1Domdom:22rc1");
  EXPECT_THAT(ActionIDs(s), ElementsAre("detach_server", "remove_realm"));
  EXPECT_EQ(s.actions[0].windows_id, "deactivate");
  EXPECT_EQ(s.actions[0].label, "Dezaktywuj tylko tego klienta");
  EXPECT_FALSE(s.actions[0].needs_folder);
}

// With every server flag and a fully enabled folder, the result must be the whole catalogue in
// display order.
TEST(SettingsWizardTest, EveryCapabilityInCatalogueOrderWithItsFolders) {
  SettingsServer server{.id = "s1",
                        .can_set_realm_visibility = true,
                        .can_set_realm_branding = true,
                        .can_claim_realm_alias = true,
                        .can_pair_mobile = true,
                        .can_add_folder = true,
                        .can_set_session_timeout = true};
  SettingsFolder all{
      .id = "all", .name = "Wszystko", .local_path = "/wc/all", .state = "ok", .access = "owner", .editing = "free"};
  // Includes can_move, can_convert and can_review_quarantine, which must add nothing to the
  // expected list below.
  for (bool SettingsFolder::*flag :
       {&SettingsFolder::can_manage_grants, &SettingsFolder::can_set_editing_policy,
        &SettingsFolder::can_manage_public_shares, &SettingsFolder::can_manage_upload_channels,
        &SettingsFolder::can_review_quarantine, &SettingsFolder::can_browse_history, &SettingsFolder::can_connect,
        &SettingsFolder::can_locate, &SettingsFolder::can_move, &SettingsFolder::can_convert,
        &SettingsFolder::can_explorer_shortcut, &SettingsFolder::can_detach, &SettingsFolder::can_delete,
        &SettingsFolder::can_load_dump, &SettingsFolder::can_retry_lifecycle, &SettingsFolder::can_resolve_intents,
        &SettingsFolder::can_resolve_commit_recovery, &SettingsFolder::can_abandon_lifecycle}) {
    all.*flag = true;
  }
  SettingsFolder connect_only{.id = "c", .can_connect = true};
  SettingsFolder none{.id = "n"};
  // The folder without flags sits between the other two, so the test shows that it is skipped and
  // that the remaining order is kept.
  server.folders = {connect_only, none, all};
  const SettingsWizard w = BuildSettingsWizard({.servers = {server}});
  ASSERT_EQ(w.servers.size(), 1u);
  const auto& s = w.servers[0];
  EXPECT_THAT(ActionIDs(s), ElementsAreArray({"resolve_commit_recovery",
                                              "resolve_intents",
                                              "session_timeout",
                                              "realm_visibility",
                                              "realm_branding",
                                              "realm_alias",
                                              "pair_mobile",
                                              "add_folder",
                                              "connect_repositories",
                                              "locate_folder",
                                              "explorer_shortcut",
                                              "retry_lifecycle",
                                              "abandon_lifecycle",
                                              "manage_grants",
                                              "editing_policy",
                                              "public_shares",
                                              "upload_channels",
                                              "browse_history",
                                              "detach_folder",
                                              "delete_repository",
                                              "load_dump",
                                              "detach_server",
                                              "remove_realm"}));
  for (const auto& a : s.actions) {
    EXPECT_EQ(a.action, a.id);
    // Only connecting accepts several folders at once; this checks both directions, true for that
    // action and false for the others.
    EXPECT_EQ(a.multi, a.id == "connect_repositories") << a.id;
    if (!a.needs_folder) {
      EXPECT_TRUE(a.folders.empty()) << a.id;
    } else if (a.id == "connect_repositories") {
      EXPECT_THAT(FolderIDs(&a), ElementsAre("c", "all"));
    } else {
      // The folder named "all" is the only one with flags beyond can_connect, so every other
      // folder action must list it alone.
      EXPECT_THAT(FolderIDs(&a), ElementsAre("all")) << a.id;
    }
  }
  const auto* connect = Find(s, "connect_repositories");
  ASSERT_NE(connect, nullptr);
  EXPECT_EQ(connect->windows_id, "connect");
  // Index 1 is the folder "all": "c" comes first and "n" was filtered out, although "all" is third
  // in the request.
  const auto& f = connect->folders[1];
  EXPECT_EQ(f.name + f.path + f.state + f.access + f.editing, "Wszystko/wc/allokownerfree");
}

// Sets one flag at a time, which catches a gate wired to the wrong member; the test with
// everything enabled could not tell the difference.
TEST(SettingsWizardTest, FolderActionsFollowTheirOwnFlagOnly) {
  struct Case {
    bool SettingsFolder::*flag;
    std::string action;  // empty: no action follows from the flag
  };
  const Case cases[] = {
      {&SettingsFolder::can_manage_grants, "manage_grants"},
      {&SettingsFolder::can_detach, "detach_folder"},
      {&SettingsFolder::can_resolve_intents, "resolve_intents"},
      {&SettingsFolder::can_review_quarantine, ""},  // not in the catalogue
      {&SettingsFolder::can_move, ""},
      {&SettingsFolder::can_convert, ""},
  };
  for (const Case& c : cases) {
    SettingsFolder folder{.id = "f"};
    // The parsing is folder.*(c.flag): the member pointer is read from the case, then applied to
    // the folder.
    folder.*c.flag = true;
    const SettingsWizard w = BuildSettingsWizard({.servers = {{.id = "s", .folders = {folder}}}});
    std::vector<std::string> want;
    // Folder actions come before the two unconditional ones in the catalogue, so the expected
    // action goes in first. For can_detach the list is "detach_folder", "detach_server",
    // "remove_realm"; for can_move it is just the last two.
    if (!c.action.empty()) want.push_back(c.action);
    want.insert(want.end(), {"detach_server", "remove_realm"});
    EXPECT_EQ(ActionIDs(w.servers[0]), want) << c.action;
  }
}

}  // namespace
}  // namespace tavrel::platform
