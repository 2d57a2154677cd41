/*
 * These tests run the detachment code against a real store file in a temporary folder, with a fake
 * clock shared by the store and the records. The fixture opens the store and builds matching
 * profiles and records; each test then writes through StoreDetachmentRecords, the detach service
 * or the store itself, and checks what the listing, the cause and the start-up filters make of it.
 * Several tests reopen the file or pass a null store, to cover persistence and the daemon running
 * without one.
 */
#include "pkg/serverdetach/detachments.hpp"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/time.hpp"
#include "pkg/clientprofile/folders.hpp"

namespace tavrel::serverdetach {
namespace {

using detail::prepareServerDetach;
using detail::visibleDetachments;

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::milliseconds;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
using tavrel::testing::TempDir;

constexpr const char* kDetachmentsClient = "0b6f3f4e-51c2-4c8e-a7e5-2d9b8f6a1c30";

// The has_value check comes first, so a failed result is a mismatch and is not dereferenced.
MATCHER_P(Holds, value, "") { return arg.has_value() && *arg == value; }

base::Clock::WallTime T(std::string_view text) { return base::ParseRFC3339(text).value().time; }

class DetachmentsTest : public ::testing::Test {
 protected:
  // The .75 fraction matters: a formatter that rounded would give 39 seconds where the listing
  // test expects 38.
  DetachmentsTest() : clock_(std::make_shared<base::FakeClock>(T("2026-12-14T04:35:38.75Z"))) {
    auto opened = detachment::Store::Open(dir_ / "server-detachments.json", {.clock = clock_});
    // A fatal assertion cannot be used in a constructor, so a failed open leaves store_ null and
    // the tests that need it begin with ASSERT_TRUE(store_).
    EXPECT_THAT(opened, IsOk());
    if (opened) store_ = std::move(*opened);
  }

  // Every path is derived from the server name, and the key files lie in root()/server, the folder
  // that a removal is expected to delete.
  clientprofile::Profile Profile(const std::string& server) {
    clientprofile::Profile p;
    p.Schema = std::string(clientprofile::kSchema);
    p.ServerID = server;
    p.DisplayName = "Server " + server;
    p.Address = server + ".example.org";
    p.ClientID = kDetachmentsClient;
    p.IdentityFile = (root() / server / "id_ed25519").string();
    p.KnownHosts = (root() / server / "known_hosts").string();
    p.SSHPort = 22;
    p.ServiceURL = "svn+ssh://" + server + ".example.org/service";
    p.ServiceWC = (dir_ / "wc" / server).string();
    p.RelativeViewPath = "view.json";
    p.CachePath = (dir_ / "cache" / server).string();
    p.PollInterval = std::chrono::seconds(30);
    return p;
  }

  // The time comes from the fake clock, so Advance alone decides how old the record is. Address
  // stays empty.
  DetachmentRecord Detached(const std::string& server, std::string_view cause) {
    DetachmentRecord r;
    r.ServerID = server;
    r.DisplayName = "Server " + server;
    r.Cause = std::string(cause);
    r.At = clock_->WallNow();
    return r;
  }

  fs::path root() const { return dir_ / "servers"; }

  // Members are destroyed in reverse order, so the store goes before the clock and the folder that
  // holds its file.
  TempDir dir_;
  std::shared_ptr<base::FakeClock> clock_;
  std::unique_ptr<detachment::Store> store_;
};

TEST(DefaultDetachmentPathTest, SitsBesideTheProfileRoot) {
  TempDir data;
  const char* old = ::getenv("XDG_DATA_HOME");
  // The value is copied before setenv runs, because that call may invalidate the pointer from
  // getenv. Afterwards the pointer is only tested for null, which tells an unset variable from an
  // empty one.
  const std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  EXPECT_EQ(DefaultDetachmentPath(), data.path() / "tavrel" / "server-detachments.json");
  EXPECT_EQ(DefaultDetachmentPath().parent_path(), clientprofile::DefaultRoot().parent_path());
  if (old) {
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

TEST_F(DetachmentsTest, DetachServiceRecordsGoToTheStoreFile) {
  ASSERT_TRUE(store_);
  StoreDetachmentRecords records(store_.get());
  EXPECT_THAT(records.RecordFirstNoticed(Detached("a", kDetachCauseSelf)), Holds(true));
  // The same server a second time is no longer a first notice, so the call succeeds with false.
  EXPECT_THAT(records.RecordFirstNoticed(Detached("a", kDetachCauseSelf)), Holds(false));
  ASSERT_THAT(records.Record(Detached("b", kDetachCauseForced)), IsOk());
  // The store refuses the unknown cause, and the wrapper passes its error on; "c" must therefore
  // not count as detached below.
  EXPECT_THAT(records.Record(Detached("c", "lost")), FailsWith("detachment record needs a known cause"));
  EXPECT_TRUE(records.Current("a"));
  EXPECT_FALSE(records.Current("c"));

  // A second store on the same path can know "a" and "b" only from the file, which proves that
  // both writes reached the disk.
  auto reopened = detachment::Store::Open(store_->path());
  ASSERT_THAT(reopened, IsOk());
  EXPECT_TRUE((*reopened)->Current("a"));
  EXPECT_TRUE((*reopened)->Current("b"));

  StoreDetachmentRecords none(nullptr);
  EXPECT_THAT(none.RecordFirstNoticed(Detached("a", kDetachCauseSelf)), Holds(false));
  EXPECT_THAT(none.Record(Detached("a", kDetachCauseForced)), IsOk());
  EXPECT_FALSE(none.Current("a"));
}

// The detach service's other two services, as little as a forced removal
// of a server without repositories needs.
class NoRepositories final : public DetachLifecycle {
 public:
  // With no repositories listed there is nothing to detach first; the other two methods fail so
  // that an unplanned call does not pass as a success.
  std::vector<LifecycleRecord> List() override { return {}; }
  base::Result<LifecycleRecord> BeginDetach(const std::string&, const std::string&, bool) override {
    return base::Fail("unexpected");
  }
  base::Status AbandonForDroppedServer(const std::string&) override { return base::Fail("unexpected"); }
};

class OneProfile final : public DetachProvisioner {
 public:
  std::optional<clientprofile::Profile> profile;
  std::optional<clientprofile::Profile> Profile(const std::string& id) override {
    if (profile && profile->ServerID == id) return profile;
    return std::nullopt;
  }
  base::Result<LifecycleRecord> Detach(const base::Context&, const std::string&) override {
    return base::Fail("unexpected");
  }
  // After the reset Profile answers nullopt, which is how the second ForceDrop in the test below
  // finds the server gone.
  void RemoveProfile(const std::string& id) override {
    if (profile && profile->ServerID == id) profile.reset();
  }
};

TEST_F(DetachmentsTest, ForcedRemovalIsRecordedInTheFileAndKeepsTheServerDetached) {
  ASSERT_TRUE(store_);
  NoRepositories local;
  OneProfile provisioner;
  provisioner.profile = Profile("nas");
  // The profile must be on disk first, or the check that the folder is gone would pass without any
  // removal.
  ASSERT_THAT(clientprofile::Store(root() / "nas" / clientprofile::kProfileFileName, *provisioner.profile), IsOk());
  StoreDetachmentRecords records(store_.get());
  // The service is given plain pointers, so the fakes and the records wrapper are declared before
  // it and outlive it.
  ServerDetachService service(
      {.local = &local, .provisioner = &provisioner, .detachments = &records, .profile_root = root(), .clock = clock_});
  ASSERT_THAT(service.ForceDrop(base::Context::Background(), "nas"), IsOk());
  EXPECT_FALSE(fs::exists(root() / "nas"));

  // The same fake clock is passed because List hides records by age; with the real clock the
  // result would depend on the day the test runs.
  auto reopened = detachment::Store::Open(store_->path(), {.clock = clock_});
  ASSERT_THAT(reopened, IsOk());
  const auto listed = (*reopened)->List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].ServerID, "nas");
  EXPECT_EQ(listed[0].DisplayName, "Server nas");
  EXPECT_EQ(listed[0].Address, "nas.example.org");
  EXPECT_EQ(listed[0].Cause, "forced");
  EXPECT_EQ(listed[0].At, clock_->WallNow());
  // Gone already: a repeated request has nothing left to do.
  EXPECT_THAT(service.ForceDrop(base::Context::Background(), "nas"), IsOk());
}

TEST_F(DetachmentsTest, VisibleRecordsAsTheContractShowsThem) {
  ASSERT_TRUE(store_);
  detachment::Record unnamed;
  unnamed.ServerID = "srv-1";
  unnamed.DisplayName = "   ";
  unnamed.Address = "10.0.0.5";
  unnamed.Cause = "revoked";
  // Half a second before the clock is 04:35:38.25, which is listed as 04:35:38Z.
  unnamed.At = clock_->WallNow() - milliseconds(500);
  unnamed.WorkingCopies = {"/home/u/a", "/home/u/b"};
  unnamed.Hidden = false;
  ASSERT_THAT(store_->Record(unnamed), IsOk());
  detachment::Record named = unnamed;
  named.ServerID = "srv-2";
  named.DisplayName = " Home NAS ";
  // One hour older than srv-1, so it must be listed second. Its reattachment time does not hide
  // it, since it is still under 48 hours old.
  named.At = clock_->WallNow() - hours(1);
  named.WorkingCopies.clear();
  named.ReattachedAt = clock_->WallNow();
  ASSERT_THAT(store_->Record(named), IsOk());

  EXPECT_EQ(visibleDetachments(store_.get()),
            (std::vector<ContractDetachment>{
                {"srv-1", "srv-1", "10.0.0.5", "revoked", "2026-12-14T04:35:38Z", {"/home/u/a", "/home/u/b"}, {}},
                {"srv-2", "Home NAS", "10.0.0.5", "revoked", "2026-12-14T03:35:38Z", {}, "2026-12-14T04:35:38Z"},
            }));
  EXPECT_TRUE(visibleDetachments(nullptr).empty());
}

TEST_F(DetachmentsTest, RefusedServerCauseFollowsTheDetachIntent) {
  const auto profile = Profile("nas");
  ASSERT_THAT(clientprofile::Store(root() / "nas" / clientprofile::kProfileFileName, profile), IsOk());
  EXPECT_EQ(RefusedProfileCause(root(), profile), "revoked");
  // The intent on disk is the one thing that changes between the two calls, and it turns "revoked"
  // into "self".
  ASSERT_THAT(prepareServerDetach(root(), profile, {"/home/u/a"}, clock_->WallNow()), IsOk());
  EXPECT_EQ(RefusedProfileCause(root(), profile), "self");
  // Another activation of the same server did not ask.
  auto other = profile;
  // The server ID and the folder stay the same, so the differing client ID alone makes the intent
  // not count.
  other.ClientID = "5a0e7a57-8b9c-4d2e-9f10-112233445566";
  EXPECT_EQ(RefusedProfileCause(root(), other), "revoked");
}

TEST_F(DetachmentsTest, StartUpForgetsDetachedServers) {
  ASSERT_TRUE(store_);
  std::vector<clientprofile::Profile> profiles;
  for (const char* id : {"keep-1", "gone", "back", "keep-2"}) {
    profiles.push_back(Profile(id));
    ASSERT_THAT(clientprofile::Store(root() / id / clientprofile::kProfileFileName, profiles.back()), IsOk());
  }
  // This profile is not written to disk, and its removal is expected to fail, which gives the
  // error case below.
  auto bad = Profile("bad id");
  profiles.push_back(bad);
  StoreDetachmentRecords records(store_.get());
  ASSERT_THAT(records.Record(Detached("gone", kDetachCauseRevoked)), IsOk());
  ASSERT_THAT(records.Record(Detached("back", kDetachCauseSelf)), IsOk());
  ASSERT_THAT(records.Record(Detached("bad id", kDetachCauseForced)), IsOk());
  // Reattaching ends the detachment without deleting the record, so "back" has to survive the
  // filter.
  EXPECT_THAT(store_->Reattached("back", {}), Holds(true));
  // Hidden after 48 hours, still detached.
  clock_->Advance(hours(49));
  // At 49 hours the records are past the 48-hour limit. This listing also prunes "back", which is
  // hidden and reattached, so the filter below meets a server without a record.
  ASSERT_TRUE(store_->List().empty());

  // The vector is passed by value, so the test's own copy stays whole for the null-store call
  // further down.
  auto remaining = ForgetDetachedProfiles(root(), profiles, store_.get());
  std::vector<std::string> ids;
  for (const auto& p : remaining.profiles) ids.push_back(p.ServerID);
  // Five profiles go in and three come out in their old order; "bad id" is missing although its
  // removal failed.
  EXPECT_EQ(ids, (std::vector<std::string>{"keep-1", "back", "keep-2"}));
  EXPECT_FALSE(fs::exists(root() / "gone"));
  EXPECT_TRUE(fs::exists(root() / "keep-1"));
  EXPECT_TRUE(fs::exists(root() / "back"));
  ASSERT_EQ(remaining.errors.size(), 1u);
  EXPECT_THAT(remaining.errors[0].Message(), ::testing::StartsWith("forget detached server bad id: "));

  // Without a store nothing is filtered, so all five come back, the detached "gone" and "bad id"
  // included.
  auto unfiltered = ForgetDetachedProfiles(root(), profiles, nullptr);
  EXPECT_EQ(unfiltered.profiles.size(), profiles.size());
  EXPECT_TRUE(unfiltered.errors.empty());
}

TEST_F(DetachmentsTest, DetachedClientViewKeepsOnlyItsUpdateSettings) {
  ASSERT_TRUE(store_);
  config::ClientView view;
  view.ServerID = "nas";
  view.DisplayName = "Home NAS";
  view.ClientRole = "normal";
  view.IdentityFile = "/home/u/.id";
  view.KnownHosts = "/home/u/.kh";
  // An engaged optional is needed here, or the later check that the projection is gone would prove
  // nothing.
  view.Projection = config::Projection{};
  view.UpdateConfigured = true;
  view.Configured = true;

  // Nothing has been recorded for "nas" yet, so the view comes back whole.
  EXPECT_EQ(WithoutDetachedClientView(store_.get(), view).ServerID, "nas");  // not detached
  EXPECT_EQ(WithoutDetachedClientView(nullptr, view).ServerID, "nas");
  ASSERT_THAT(StoreDetachmentRecords(store_.get()).Record(Detached("nas", kDetachCauseSelf)), IsOk());
  const auto neutral = WithoutDetachedClientView(store_.get(), view);
  EXPECT_FALSE(neutral.Configured);
  EXPECT_TRUE(neutral.UpdateConfigured);
  EXPECT_EQ(neutral.ServerID, "");
  EXPECT_EQ(neutral.DisplayName, "");
  EXPECT_EQ(neutral.ClientRole, "");
  EXPECT_EQ(neutral.IdentityFile, "");
  EXPECT_EQ(neutral.KnownHosts, "");
  EXPECT_FALSE(neutral.Projection.has_value());
  // "nas" is still detached at this point, so the unchanged server ID shows that an unconfigured
  // view is returned before the store's answer counts.
  auto unconfigured = view;
  unconfigured.Configured = false;
  EXPECT_EQ(WithoutDetachedClientView(store_.get(), unconfigured).ServerID, "nas");
}

}  // namespace
}  // namespace tavrel::serverdetach
