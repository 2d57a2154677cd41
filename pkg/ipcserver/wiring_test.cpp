/*
 * Checks which capabilities a Server advertises as services are wired into it, and the small
 * values it reports about itself. The advertised list begins with the fixed base list, and the
 * groups of wired services follow in an order the server decides. Most tests call setters on the
 * fixture's server and then read the part behind the base list through Extra, so every such read
 * also checks the base part again. Later setter calls replace earlier ones, which makes the order
 * of statements inside a test matter. Uptime and the memory status are checked separately, uptime
 * with a clock the test moves by hand.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/contract/v1/capabilities.hpp"
#include "pkg/ipcserver/fake_services.hpp"
#include "pkg/ipcserver/server.hpp"

namespace tavrel::ipcserver {
namespace {

using ::testing::ElementsAreArray;
using ::testing::Not;
using ::testing::Contains;
using namespace std::chrono_literals;

// Returns what the server advertises beyond the base list, in advertised order. With nothing
// optional wired the result is empty, which is what the IsEmpty checks rely on. The list is read
// at the time of the call, so a test has to call this again after each setter.
std::vector<std::string> Extra(const Server& s) {
  auto caps = s.capabilities();
  EXPECT_GE(caps.size(), cv1::AllCapabilities.size());
  // Compares position by position, so a base name that moved, or an optional name slipped in
  // between, fails here even if all names are present.
  EXPECT_TRUE(std::equal(cv1::AllCapabilities.begin(), cv1::AllCapabilities.end(), caps.begin()))
      << "the base capabilities come first, unchanged";
  // Skips as many entries as the base list has. The cast gives the signed offset that iterator
  // arithmetic works with.
  return {caps.begin() + static_cast<long>(cv1::AllCapabilities.size()), caps.end()};
}

// GoogleTest builds a new fixture for each test, so wiring done in one test never shows up in
// another. The order of the members matters: server takes its socket path from tmp, so tmp must be
// constructed first, and it is also destroyed last, after the server.
struct WiringTest : ::testing::Test {
  tavrel::testing::TempDir tmp;
  Server server{tmp / "w.sock"};
};

// Spells the base list out as 40 literal names instead of using cv1::AllCapabilities. Extra
// compares the server with that constant, so a name renamed or reordered in the constant itself
// would pass there and is caught only here. A deliberate change of the base list has to be made
// here too.
TEST_F(WiringTest, NothingWiredAdvertisesTheBaseListInOrderAndVersionDev) {
  const std::vector<std::string> want = {"events.subscribe",
                                         "repo.lock",
                                         "repo.unlock",
                                         "repo.reservation_list",
                                         "repo.reservation_release",
                                         "error.list",
                                         "activation.begin",
                                         "activation.finish",
                                         "activation.pending",
                                         "activation.resume",
                                         "realm.alias_claim",
                                         "server.detach",
                                         "server.force_drop",
                                         "realm.remove_begin",
                                         "realm.remove_confirm",
                                         "recovery.download",
                                         "mobile_pairing.begin",
                                         "repo.create_request",
                                         "repo.attach_intent",
                                         "repo.attach_approve",
                                         "repo.relocate",
                                         "repo.relocate_recovery",
                                         "repo.relocate_publication",
                                         "repo.locate",
                                         "repo.load_dump",
                                         "repo.detach",
                                         "repo.delete",
                                         "repo.recovery_dismiss",
                                         "repo.detach_deleted_copy",
                                         "repo.lifecycle_status",
                                         "repo.lifecycle_repair",
                                         "repo.publish",
                                         "sync.pause",
                                         "repo.pause",
                                         "shout.draft",
                                         "repo.commit_recovery.resolve.v1",
                                         "repo.intent.resolve.v1",
                                         "notice.list",
                                         "notice.ack",
                                         "messages.catalog"};
  EXPECT_THAT(server.capabilities(), ElementsAreArray(want));
  EXPECT_EQ(server.version(), "dev");
  // Before this call the version reads "dev", the value of a server that was never given one.
  server.SetVersion("1.4.2");
  EXPECT_EQ(server.version(), "1.4.2");
  // A service wired without the optional interfaces adds nothing of theirs;
  // services that only feed other commands add nothing at all.
  server.SetRepositoryLifecycleService(std::make_shared<fakes::RepoLifecycle>());
  server.SetDetachmentSource(std::make_shared<fakes::Detachments>());
  server.SetPublicShareSource(std::make_shared<fakes::PublicShares>());
  server.SetServerNoticeSource(std::make_shared<fakes::NoticeSource>());
  // Same exact comparison as before the four setters ran, so a single extra name from any of them
  // would fail it.
  EXPECT_THAT(server.capabilities(), ElementsAreArray(want));
}

// Wires every optional group and compares the complete tail, 55 names. The setters run in the same
// order as the names appear, so this test alone can't tell a fixed order from the order of wiring;
// the history test below wires out of order and settles that. A new group needs its setter here
// and its names at the right place in the list.
TEST_F(WiringTest, EverythingWiredAppendsEachGroupInOrder) {
  // The variant with the extras is needed for two names: "repo.create_archive" at the front and,
  // together with the upload channels, "repo.shelf_fetch". The plain fakes::RepoLifecycle adds
  // neither.
  server.SetRepositoryLifecycleService(std::make_shared<fakes::RepoLifecycleWithExtras>());
  server.SetGUIBlobService(std::make_shared<fakes::GUIBlobs>());
  server.SetRealmGrantService(std::make_shared<fakes::RealmGrants>());
  server.SetRealmPublicBrandingService(std::make_shared<fakes::BrandingService>());
  server.SetPublicShareService(std::make_shared<fakes::Shares>());
  server.SetUploadChannelService(std::make_shared<fakes::UploadChannels>());
  server.SetLockReleaseService(std::make_shared<fakes::LockReleases>());
  server.SetEditingPolicyService(std::make_shared<fakes::EditingPolicy>());
  server.SetSessionTimeoutService(std::make_shared<fakes::SessionTimeout>());
  server.SetSystemLifecycleService(std::make_shared<fakes::Lifecycle>());
  server.SetUpdateService(std::make_shared<fakes::Updates>());
  server.SetActivitySource(std::make_shared<fakes::Activity>());
  // The flag matters: with false the history name, the export and the density would all be missing
  // from the list below.
  server.SetHistoryService(std::make_shared<fakes::History>(true));
  server.SetHistoryExportService(std::make_shared<fakes::HistoryExports>());
  server.SetHistoryDensityService(std::make_shared<fakes::Density>());
  server.SetHeadService(std::make_shared<fakes::Head>());
  // Some slots take a callback instead of a service object. The test never calls it itself; it
  // only has to be there while the list is read.
  server.SetAnchorPrecheck([](const std::string&) { return base::Ok(); });
  server.SetVirtualFoldersService(std::make_shared<fakes::Folders>());
  server.SetExplorerShortcutService(std::make_shared<fakes::Shortcuts>());
  server.SetAnchorRelease(
      [](const Ctx&, const std::string&, const std::string&, const std::string&) { return base::Ok(); });
  // This fake brings "repo.anchor_release_queue" in addition to "repo.anchor_batch"; the plain
  // AnchorBatch wired further down brings only the latter.
  server.SetAnchorBatch(std::make_shared<fakes::AnchorBatchWithQueue>());
  server.SetAnchorMove(std::make_shared<fakes::AnchorMove>());
  server.SetAnchorConsent([](const Ctx&, const cv1::RepoAnchorConsentPayload&) { return base::Ok(); });
  server.SetWCConversionService(std::make_shared<fakes::Conversion>());
  // A plain switch instead of a service: true adds "repo.partial_anchor", and false takes it out
  // again below.
  server.SetPartialAnchorMode(true);
  server.SetVozuvService(std::make_shared<fakes::Vozuv>());

  EXPECT_THAT(Extra(server), ElementsAreArray(std::vector<std::string>{"repo.create_archive",
                                                                       "realm.gui_blob.v1",
                                                                       "realm.grant_recipients",
                                                                       "realm.set_visibility",
                                                                       "repo.grant_access",
                                                                       "repo.revoke_access",
                                                                       "realm.public_branding_get",
                                                                       "realm.public_branding_set",
                                                                       "repo.public_share_list",
                                                                       "repo.public_share_create",
                                                                       "repo.public_share_update",
                                                                       "repo.public_share_revoke",
                                                                       "repo.public_share_delete",
                                                                       "repo.shelf_fetch",
                                                                       "repo.upload_channel_list",
                                                                       "repo.upload_channel_create",
                                                                       "repo.upload_channel_update",
                                                                       "repo.upload_channel_revoke",
                                                                       "repo.upload_channel_delete",
                                                                       "repo.shelf_list",
                                                                       "repo.quarantine_list",
                                                                       "repo.quarantine_hide",
                                                                       "repo.quarantine_fetch",
                                                                       "lock.release-request",
                                                                       "lock.release-request-dismiss",
                                                                       "lock.release-request-accept",
                                                                       "repo.set_editing_policy",
                                                                       "server.set_session_timeout",
                                                                       "system.restart",
                                                                       "system.shutdown",
                                                                       "update.status",
                                                                       "update.plan",
                                                                       "update.apply",
                                                                       "repo.activity",
                                                                       "repo.history",
                                                                       "repo.history_export",
                                                                       "repo.history_density",
                                                                       "repo.head_browse",
                                                                       "repo.explorer_anchor",
                                                                       "server.virtual_folders",
                                                                       "repo.explorer_shortcut",
                                                                       "repo.anchor_release",
                                                                       "repo.anchor_batch",
                                                                       "repo.anchor_release_queue",
                                                                       "repo.anchor_move",
                                                                       "repo.anchor_consent",
                                                                       "repo.wc_conversion",
                                                                       "repo.partial_anchor",
                                                                       "vozuv.list",
                                                                       "vozuv.get",
                                                                       "vozuv.put_begin",
                                                                       "vozuv.get_begin",
                                                                       "vozuv.get_confirm",
                                                                       "vozuv.retry",
                                                                       "vozuv.cancel"}));

  // Emptying a slot, or wiring a value without the optional interface,
  // takes its group out again.
  server.SetVozuvService(nullptr);
  server.SetPartialAnchorMode(false);
  // Replaces the batch service instead of clearing it, so the group must shrink to the one name
  // the plain fake supports and not vanish.
  server.SetAnchorBatch(std::make_shared<fakes::AnchorBatch>());
  // Taken once after all three changes. The checks look at single names; "vozuv.list" stands for
  // its group of seven.
  auto extra = Extra(server);
  EXPECT_THAT(extra, Contains("repo.anchor_batch"));
  EXPECT_THAT(extra, Not(Contains("repo.anchor_release_queue")));
  EXPECT_THAT(extra, Not(Contains("vozuv.list")));
  EXPECT_THAT(extra, Not(Contains("repo.partial_anchor")));
}

// The full update service and the status-only source share their effect on the list: whichever was
// set last decides. Going from updates to status_only and back takes the names from three to one
// to three, and clearing the service leaves none.
TEST_F(WiringTest, StatusSourceAndUpdateServiceReplaceEachOther) {
  auto updates = std::make_shared<fakes::Updates>();
  server.SetUpdateService(updates);
  EXPECT_THAT(Extra(server), ElementsAreArray({"update.status", "update.plan", "update.apply"}));
  // Compares addresses: wiring the update service also makes that very object the status source,
  // so status has one origin.
  EXPECT_EQ(server.updateStatusSource().get(), updates.get());

  auto status_only = std::make_shared<fakes::UpdateStatusOnly>();
  server.SetUpdateStatusSource(status_only);
  EXPECT_THAT(Extra(server), ElementsAreArray({"update.status"}));
  // The update service must be gone here, although the test still holds it in updates. Otherwise
  // plan and apply would stay reachable beside a status that comes from another object.
  EXPECT_EQ(server.updateService(), nullptr);
  EXPECT_EQ(server.updateStatusSource().get(), status_only.get());

  server.SetUpdateService(updates);
  EXPECT_THAT(Extra(server), ElementsAreArray({"update.status", "update.plan", "update.apply"}));

  // Clearing the service clears the status as well. The status_only source wired earlier was
  // replaced for good and doesn't come back.
  server.SetUpdateService(nullptr);
  EXPECT_THAT(Extra(server), ::testing::IsEmpty());
}

// Export and density depend on the history service, and that service must also report itself
// enabled. The two are wired first on purpose: they stay hidden until the enabled history arrives,
// and then appear behind "repo.history", so the order of names doesn't follow the order of the
// setter calls.
TEST_F(WiringTest, HistoryCapabilitiesFollowHistoryEnabled) {
  server.SetHistoryExportService(std::make_shared<fakes::HistoryExports>());
  server.SetHistoryDensityService(std::make_shared<fakes::Density>());
  EXPECT_THAT(Extra(server), ::testing::IsEmpty()) << "export and density need the history service";

  // A history service that is present but disabled counts like none at all.
  server.SetHistoryService(std::make_shared<fakes::History>(false));
  EXPECT_THAT(Extra(server), ::testing::IsEmpty());

  server.SetHistoryService(std::make_shared<fakes::History>(true));
  EXPECT_THAT(Extra(server), ElementsAreArray({"repo.history", "repo.history_export", "repo.history_density"}));
  // Export and density are independent of each other; dropping one leaves the other right behind
  // the history name.
  server.SetHistoryExportService(nullptr);
  EXPECT_THAT(Extra(server), ElementsAreArray({"repo.history", "repo.history_density"}));
}

// One name that needs two services at once. The lifecycle with extras alone gives only
// "repo.create_archive", and the upload channels alone give no "repo.shelf_fetch"; both halves are
// tried.
TEST_F(WiringTest, ShelfFetchNeedsBothTheUploadChannelsAndTheLifecycleInterface) {
  server.SetRepositoryLifecycleService(std::make_shared<fakes::RepoLifecycleWithExtras>());
  EXPECT_THAT(Extra(server), ElementsAreArray({"repo.create_archive"}));

  server.SetUploadChannelService(std::make_shared<fakes::UploadChannels>());
  auto extra = Extra(server);
  // ASSERT instead of EXPECT, because the next lines index up to extra[2] and must not run on a
  // shorter list.
  ASSERT_GE(extra.size(), 3u);
  EXPECT_EQ(extra[1], "repo.shelf_fetch");
  EXPECT_EQ(extra[2], "repo.upload_channel_list");

  // Swapping in the plain lifecycle takes away both "repo.create_archive" and "repo.shelf_fetch",
  // so "repo.upload_channel_list" moves from index 2 to index 0.
  server.SetRepositoryLifecycleService(std::make_shared<fakes::RepoLifecycle>());
  extra = Extra(server);
  ASSERT_FALSE(extra.empty());
  EXPECT_EQ(extra[0], "repo.upload_channel_list");
  EXPECT_THAT(extra, Not(Contains("repo.shelf_fetch")));
}

// Builds its own server, since the fixture's server is created without a test clock. Uptime is in
// whole seconds and rounds down: 59.9 s reads 59, where rounding to nearest would give 60. Another
// 100 ms makes exactly 60.0 s, so the fraction cut off in the earlier answer was not lost.
TEST(WiringClockTest, UptimeCutsFractionsOff) {
  tavrel::testing::TempDir tmp;
  auto clock = std::make_shared<base::FakeClock>();
  Server server(tmp / "u.sock", clock);
  EXPECT_EQ(server.uptime(), 0);
  clock->Advance(59900ms);
  EXPECT_EQ(server.uptime(), 59);
  clock->Advance(100ms);
  EXPECT_EQ(server.uptime(), 60);
}

// The status is handed in as separate values and handed out as a copy. Until the first set there
// is no status at all, which differs from a status with empty fields.
TEST_F(WiringTest, MemorySafetyIsExchangedAsWholeCopies) {
  EXPECT_EQ(server.MemorySafety(), std::nullopt);
  server.SetMemorySafety("warning", 700, 900, "2026-01-02T03:04:05Z", "");
  auto copy = server.MemorySafety();
  ASSERT_TRUE(copy.has_value());
  // The parentheses around the braced value are required: without them the preprocessor would
  // split the macro's arguments at the commas between the fields.
  EXPECT_EQ(*copy, (cv1::MemorySafetyStatus{.Phase = "warning",
                                            .PrivateBytes = 700,
                                            .PhysicalBytes = 900,
                                            .MeasuredAt = "2026-01-02T03:04:05Z",
                                            .LastRestartAt = ""}));
  // Changes only the caller's copy. The next read still says "warning", so no caller can alter
  // what others see.
  copy->Phase = "changed by the caller";
  EXPECT_EQ(server.MemorySafety()->Phase, "warning");

  // A second set replaces the earlier status; LastRestartAt, empty until now, is filled by it.
  server.SetMemorySafety("critical", 1, 2, "2026-01-02T03:05:00Z", "2026-01-01T00:00:00Z");
  EXPECT_EQ(server.MemorySafety()->Phase, "critical");
  EXPECT_EQ(server.MemorySafety()->LastRestartAt, "2026-01-01T00:00:00Z");
}

}  // namespace
}  // namespace tavrel::ipcserver
