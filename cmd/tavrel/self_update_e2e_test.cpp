// The self-update road over one enrolled daemon that runs from an
// installation folder of its own, against a distribution repository of
// signed releases of this build's programs (the daemon, the desktop program
// and the cloud-files helper one patch version up) served by svnserve on
// loopback: the daemon finds the newer release, downloads it, plans it,
// installs it and, restarted, runs the new version.
// A SIGKILL at each rename of the swap leaves one whole set for the next
// start; every hostile release, a rollback and a fork are refused and leave
// the folder and the update state as they were.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "internal/testing/daemon/self_update.hpp"
#include "internal/testing/run_tool.hpp"
#include "pkg/base/json.hpp"
#include "pkg/runtime/kill_point.hpp"

namespace tavrel::testing::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using releasegen::Hostile;
using releasegen::HostileTar;

TEST_F(SelfUpdateEndToEnd, InstallsTheNewerReleaseAndRunsItAfterRestart) {
  const ToolRun printed = RunTool({(install_ / "tavrel").string(), "version"});
  EXPECT_EQ(printed.out, TAVREL_BUILD_VERSION_TEXT "\n");

  ASSERT_NO_FATAL_FAILURE(Publish(releasegen::MakeRelease(NextSpec(NextEntries()), *key_)));
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(Enrol());
  EXPECT_EQ(HelloVersion(), TAVREL_BUILD_VERSION_TEXT);
  ASSERT_NO_FATAL_FAILURE(WaitDownloaded());
  auto status = UpdateStatus();
  ASSERT_TRUE(status) << last();
  EXPECT_EQ(status->AvailableVersion, kNextVersion);
  EXPECT_EQ(status->ReleaseID, "tavrel-" + kNextVersion);
  EXPECT_TRUE(status->RestartRequired);
  EXPECT_EQ(status->Summary, "Podpisane wydanie tavrel-test-01, sequence 7");

  // Once the status offers the bundle, the plan and the installation take it.
  auto plan = PatientCallFor<cv1::UpdatePlanResult>("update.plan", "{}");
  ASSERT_TRUE(plan) << last();
  ASSERT_TRUE(plan->Changes.has_value());
  std::vector<std::string> paths;
  for (const auto& c : *plan->Changes) paths.push_back(fs::path(c.Path).filename().string());
  for (const char* want :
       {"tavrel", "tavrel-gui", "tavrel-cfapi", "start-tavrel.sh", "tavrel-launch", "tavrel.desktop"}) {
    EXPECT_NE(std::find(paths.begin(), paths.end(), want), paths.end()) << want << " not in the plan";
  }
  EXPECT_TRUE(plan->RestartRequired);
  EXPECT_EQ(TopLevel(Digests(install_)), TopLevel(old_)) << "a plan changed the installation";

  auto applied = PatientCallFor<cv1::UpdateApplyResult>("update.apply", "{}");
  ASSERT_TRUE(applied) << last();
  EXPECT_EQ(applied->InstalledVersion, kNextVersion);
  EXPECT_TRUE(applied->RestartRequired);
  EXPECT_EQ(Managed(), TopLevel(NewDigests()));
  // Nothing of the release runs before the restart.
  EXPECT_EQ(HelloVersion(), TAVREL_BUILD_VERSION_TEXT);
  status = UpdateStatus();
  ASSERT_TRUE(status) << last();
  EXPECT_EQ(status->State, "restart_required");
  const std::string state = ReadFile(StatePath());
  EXPECT_NE(state.find("\"highest_sequence\": 7"), std::string::npos) << state;
  EXPECT_NE(state.find("\"installed_version\": \"" + kNextVersion + "\""), std::string::npos) << state;

  // One superseded copy of the running daemon is kept.
  int superseded = 0;
  for (const auto& e : fs::directory_iterator(install_)) {
    if (e.path().filename().string().starts_with("tavrel.superseded-")) ++superseded;
  }
  EXPECT_EQ(superseded, 1);

  // The restart starts what is installed now. The old daemon is left
  // unreaped until its successor answers: reaping it ends its process
  // group, where the successor runs.
  ASSERT_TRUE(Call("system.restart", "{}")) << last();
  ASSERT_NO_FATAL_FAILURE(WaitRestartedInto(kNextVersion));
  status = UpdateStatus();
  ASSERT_TRUE(status) << last();
  EXPECT_EQ(status->State, "current");
  EXPECT_EQ(status->CurrentVersion, kNextVersion);
  // The installed programs are the newer release's.
  EXPECT_EQ(RunTool({(install_ / "tavrel").string(), "version"}).out, kNextVersion + "\n");
  const ToolRun helper = RunTool({(install_ / "tavrel-cfapi").string(), "version"});
  auto answer = base::json::Decode(helper.out);
  ASSERT_TRUE(answer) << helper.out;
  EXPECT_EQ((*answer)["version"], kNextVersion) << helper.out;
}

// A swap killed at its journal or after any of its renames is rolled back
// by the next start: every managed file is the old release's. The next
// installation then completes.
TEST_F(SelfUpdateEndToEnd, KilledSwapLeavesOneWholeSet) {
  ASSERT_NO_FATAL_FAILURE(Publish(releasegen::MakeRelease(NextSpec(NextEntries()), *key_)));
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(Enrol());
  ASSERT_NO_FATAL_FAILURE(WaitDownloaded());
  ASSERT_NO_FATAL_FAILURE(Stop());
  const std::string state_before = ReadOrEmpty(StatePath());
  const auto old_set = Managed();
  const auto new_set = TopLevel(NewDigests());

  std::vector<std::string> points = {std::string(runtime::kKillUpdateJournaled)};
  for (int n = 1; n <= 2 * static_cast<int>(new_set.size()); ++n) {
    points.push_back(std::string(runtime::kKillUpdateRenamed) + "." + std::to_string(n));
  }
  for (const std::string& point : points) {
    SCOPED_TRACE(point);
    ASSERT_NO_FATAL_FAILURE(StartDaemon({std::string(runtime::kKillPointEnv) + "=" + point}));
    ASSERT_NO_FATAL_FAILURE(WaitDownloaded());
    auto applied = PatientCallFor<cv1::UpdateApplyResult>("update.apply", "{}");
    if (applied) {
      // Fewer renames than this point: the swap completed; nothing to test
      // past it.
      Stop();
      EXPECT_EQ(Managed(), new_set);
      break;
    }
    ASSERT_NO_FATAL_FAILURE(WaitKilledAtKillPoint());
    KillLeftovers();
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    EXPECT_EQ(Managed(), old_set) << "after the kill at " << point;
    EXPECT_FALSE(fs::exists(install_ / ".tavrel-update-apply.json"));
    EXPECT_EQ(ReadOrEmpty(StatePath()), state_before);
    ASSERT_NO_FATAL_FAILURE(Stop());
  }
}

// Refused releases: the daemon names the refusal, installs nothing and
// leaves the folder and the update state byte for byte.
TEST_F(SelfUpdateEndToEnd, HostileReleasesAreRefused) {
  const auto entries = SmallEntries();
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(Enrol());

  const auto refused = [&](const std::string& want, bool by_status) {
    const auto folder = Digests(install_);
    const std::string state = ReadOrEmpty(StatePath());
    if (by_status) {
      EXPECT_TRUE(Eventually("update.status names " + want, 60s, [&] {
        auto st = Call("update.status", "{}");
        if (st) {
          auto s = cv1::Unmarshal<cv1::UpdateStatus>(*st);
          return s && s->DownloadError.find(want) != std::string::npos;
        }
        return st.error().Message().find(want) != std::string::npos;
      })) << last();
    }
    EXPECT_TRUE(Eventually("update.apply refuses with " + want, 60s, [&] {
      auto applied = PatientCallFor<cv1::UpdateApplyResult>("update.apply", "{}");
      return !applied && last().find(want) != std::string::npos;
    })) << last();
    EXPECT_EQ(Digests(install_), folder);
    EXPECT_EQ(ReadOrEmpty(StatePath()), state);
  };

  const struct {
    Hostile fault;
    std::string want;
    // A release whose envelope passes is kept as the status for 30 s: a
    // daemon started afresh shows the next one at once instead of the last
    // one's download error.
    bool fresh_daemon = false;
  } releases[] = {
      {Hostile::kOtherKey, "signature does not match any trusted release key"},
      {Hostile::kEnvelopeNamesOtherKey, "does not match signing key"},
      {Hostile::kManifestOtherKey, "release signature was made with a different key"},
      {Hostile::kManifestSequenceOff, "artifact manifest identity does not match release envelope"},
      {Hostile::kExpired, "release envelope expired at"},
      {Hostile::kCRLFSignature, "signature does not match any trusted release key"},
      {Hostile::kKeyNumberOff, "signature does not match any trusted release key"},
      {Hostile::kEnvelopeTampered, "signature does not match any trusted release key"},
      {Hostile::kOversizeEnvelope, "file exceeds 1048576 bytes"},
      {Hostile::kOversizeEnvelopeSignature, "file exceeds 2048 bytes"},
      {Hostile::kOversizeManifest, "file exceeds 1048576 bytes"},
      {Hostile::kTrailingValue, "document contains trailing JSON value"},
      {Hostile::kDuplicateMember, "duplicate member"},
      {Hostile::kWrongBundleDigest, "bundle SHA-256 mismatch"},
      {Hostile::kWrongBundleSize, "bundle size mismatch", true},
      {Hostile::kTwoBundles, "artifact manifest contains more than one bundle", true},
      {Hostile::kNoBundle, "artifact manifest contains no bundle", true},
  };
  uint64_t sequence = 10;
  for (const auto& c : releases) {
    SCOPED_TRACE(c.want);
    if (c.fresh_daemon) {
      ASSERT_NO_FATAL_FAILURE(Stop());
      ASSERT_NO_FATAL_FAILURE(StartDaemon());
    }
    auto spec = NextSpec(entries);
    spec.sequence = sequence++;
    spec.release_id += "-" + std::to_string(spec.sequence);
    ASSERT_NO_FATAL_FAILURE(Publish(releasegen::MakeHostileRelease(spec, *key_, c.fault)));
    refused(c.want, true);
  }

  const struct {
    HostileTar fault;
    std::string want;
  } archives[] = {
      {HostileTar::kSymlink, "has forbidden type"},       {HostileTar::kHardLink, "has forbidden type"},
      {HostileTar::kParentPath, "unsafe bundle path"},    {HostileTar::kAbsolutePath, "unsafe bundle path"},
      {HostileTar::kPaxGlobalHeader, "bundle"},           {HostileTar::kVendorType, "has forbidden type"},
      {HostileTar::kDuplicate, "duplicate bundle entry"}, {HostileTar::kDotSlashDuplicate, "duplicate bundle entry"},
  };
  for (const auto& c : archives) {
    SCOPED_TRACE(c.want);
    auto spec = NextSpec(releasegen::WithHostile(entries, c.fault));
    spec.sequence = sequence++;
    spec.release_id += "-" + std::to_string(spec.sequence);
    ASSERT_NO_FATAL_FAILURE(Publish(releasegen::MakeRelease(spec, *key_)));
    refused(c.want, false);
  }

  // Below the installation's high-water mark, and a second release under it.
  ASSERT_NO_FATAL_FAILURE(Stop());
  WriteFile(StatePath(),
            "{\n  \"schema\": 1,\n  \"highest_sequence\": 50,\n  \"security_epoch\": 1,\n"
            "  \"release_id\": \"tavrel-0.9.0\",\n  \"installed_version\": \"0.2.0\"\n}\n");
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  auto older = NextSpec(entries);
  older.sequence = 49;
  ASSERT_NO_FATAL_FAILURE(Publish(releasegen::MakeRelease(older, *key_)));
  refused("release sequence rollback: 49 < 50", true);
  auto fork = NextSpec(entries);
  fork.sequence = 50;
  ASSERT_NO_FATAL_FAILURE(Publish(releasegen::MakeRelease(fork, *key_)));
  refused("release sequence fork: tavrel-0.9.0 and tavrel-" + kNextVersion + " use sequence 50", true);
}

}  // namespace
}  // namespace tavrel::testing::daemon
