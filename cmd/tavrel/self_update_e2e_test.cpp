// The self-update road over one enrolled daemon that runs from an
// installation folder of its own, against a distribution repository of
// signed releases of this build's programs (the daemon one patch version up)
// served by svnserve on loopback: the daemon finds the newer release,
// downloads it, plans it, installs it and, restarted, runs the new version.
// A SIGKILL at each rename of the swap leaves one whole set for the next
// start; every hostile release, a rollback and a fork are refused and leave
// the folder and the update state as they were.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <thread>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/testing/daemon/end_to_end.hpp"
#include "internal/testing/releasegen/bundle.hpp"
#include "internal/testing/releasegen/distribution.hpp"
#include "internal/testing/releasegen/release.hpp"
#include "internal/testing/run_tool.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/json.hpp"
#include "pkg/runtime/kill_point.hpp"

namespace tavrel::testing::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using releasegen::Hostile;
using releasegen::HostileTar;

const std::string kNextVersion = TAVREL_NEXT_VERSION;
const fs::path kNextBin = TAVREL_NEXT_BIN;

// The start files of an installation, which this build tree does not make:
// one text per release, so that a mixed set shows.
const std::vector<std::pair<std::string, std::string>> kStartFiles = {
    {"autostart/start-tavrel.sh", "start-tavrel.sh"},
    {"bin/tavrel-launch", "tavrel-launch"},
    {"autostart/tavrel.desktop", "tavrel.desktop"},
};

// Every regular file under dir (relative name -> SHA-256).
std::map<std::string, std::string> Digests(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = base::Sha256Hex(ReadFile(e.path()));
  }
  return out;
}

std::string ReadOrEmpty(const fs::path& p) { return fs::exists(p) ? ReadFile(p) : ""; }

class SelfUpdateEndToEnd : public DaemonEndToEnd {
 protected:
  void SetUp() override {
    DaemonEndToEnd::SetUp();
    auto repo = releasegen::DistributionRepo::Start();
    ASSERT_TRUE(repo) << repo.error().Message();
    dist_.emplace(std::move(*repo));
    auto key = releasegen::SigningKey::BuildTestKey();
    ASSERT_TRUE(key) << key.error().Message();
    key_.emplace(std::move(*key));
    ASSERT_NO_FATAL_FAILURE(LayInstallation());
    ASSERT_NO_FATAL_FAILURE(ConfigureUpdates());
    UseDaemonProgram((install_ / "tavrel").string());
  }

  // The built programs, the helper folder and the start files of the
  // running release, copied into the installation folder.
  void LayInstallation() {
    const fs::path bin = fs::path(TavrelProgram()).parent_path();
    fs::create_directories(install_);
    for (const char* name : {"tavrel", "tavrel-gui", "tavrel-cfapi"}) {
      if (fs::exists(bin / name)) fs::copy_file(bin / name, install_ / name);
    }
    if (fs::exists(bin / "native-svn"))
      fs::copy(bin / "native-svn", install_ / "native-svn", fs::copy_options::recursive);
    for (const auto& [source, name] : kStartFiles) WriteFile(install_ / name, "old " + name + "\n");
    for (const auto& [source, name] : kStartFiles) fs::permissions(install_ / name, fs::perms(0755));
    old_ = Digests(install_);
  }

  void ConfigureUpdates() {
    auto doc = base::json::Decode(ReadFile(home().config()));
    ASSERT_TRUE(doc) << doc.error().Message();
    (*doc)["update"] = {{"enabled", true},
                        {"repo_url", dist_->url()},
                        {"channel", "stable"},
                        {"state_path", StatePath().string()},
                        {"stage_root", (dir() / "update" / "stage").string()}};
    WriteFile(home().config(), base::json::Encode(*doc));
  }

  fs::path StatePath() const { return dir() / "update" / "state.json"; }

  // The bundle of the newer release: this tree's programs with the daemon
  // linked one patch version up, and new start files.
  std::vector<releasegen::TarEntry> NextEntries() {
    releasegen::BundleSources s = releasegen::BuildTreeSources(kNextVersion, fs::path(TavrelProgram()).parent_path());
    for (auto& [name, path] : s.programs) {
      if (name == "bin/tavrel") path = kNextBin / "tavrel";
    }
    const fs::path starts = dir() / "next-start";
    for (const auto& [source, name] : kStartFiles) {
      WriteFile(starts / name, "new " + name + "\n");
      s.programs.emplace_back(source, starts / name);
    }
    auto entries = releasegen::BundleEntries(s);
    EXPECT_TRUE(entries) << entries.error().Message();
    return entries ? *entries : std::vector<releasegen::TarEntry>{};
  }

  releasegen::ReleaseSpec NextSpec(std::vector<releasegen::TarEntry> entries) {
    releasegen::ReleaseSpec spec;
    spec.release_id = "tavrel-" + kNextVersion;
    spec.version = kNextVersion;
    spec.sequence = 7;
    auto gz = releasegen::PackTarGz(entries);
    EXPECT_TRUE(gz) << gz.error().Message();
    if (gz) spec.bundle = std::move(*gz);
    return spec;
  }

  void Publish(const base::Result<releasegen::Release>& release) {
    ASSERT_TRUE(release) << release.error().Message();
    ASSERT_TRUE(dist_->Publish(*release));
  }

  // Each installed file's digest after an update, by its name.
  std::map<std::string, std::string> NewDigests() {
    std::map<std::string, std::string> out = old_;
    out["tavrel"] = base::Sha256Hex(ReadFile(kNextBin / "tavrel"));
    for (const auto& [source, name] : kStartFiles) out[name] = base::Sha256Hex("new " + name + "\n");
    return out;
  }

  // The managed files of the folder (superseded copies and the helper
  // folder aside).
  std::map<std::string, std::string> Managed() {
    std::map<std::string, std::string> out;
    for (const auto& [name, sum] : Digests(install_)) {
      if (name.find(".superseded-") == std::string::npos && name.find('/') == std::string::npos) out[name] = sum;
    }
    return out;
  }
  static std::map<std::string, std::string> TopLevel(const std::map<std::string, std::string>& all) {
    std::map<std::string, std::string> out;
    for (const auto& [name, sum] : all) {
      if (name.find('/') == std::string::npos) out[name] = sum;
    }
    return out;
  }

  std::optional<cv1::UpdateStatus> UpdateStatus() { return CallFor<cv1::UpdateStatus>("update.status", "{}"); }

  // Waits until the newer release's bundle lies in the stage.
  void WaitDownloaded() {
    ASSERT_TRUE(Eventually("the bundle is downloaded", 300s, [&] {
      auto st = UpdateStatus();
      return st && st->State == "available" && st->Download == "ready";
    })) << last();
  }

  // A plan or an installation once the status saw the bundle ready: the
  // download's task records its end just after the bundle is whole, and
  // until then both answer that it is still downloading.
  template <class R>
  std::optional<R> PastDownload(std::string_view command) {
    std::optional<R> r;
    for (const auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
      r = PatientCallFor<R>(command, "{}");
      if (r || last().find("still downloading") == std::string::npos) break;
      std::this_thread::sleep_for(50ms);  // the task's last step, polled until the limit
    }
    return r;
  }

  std::string HelloVersion() {
    auto hello = CallFor<cv1::HelloResult>("system.hello", "{}");
    return hello ? hello->DaemonVersion : "";
  }

  // The daemon killed itself at its kill point; its successor is not started.
  void WaitKilledAtKillPoint() {
    ASSERT_TRUE(daemon_);
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kAnswerLimit);
    auto st = daemon_->Wait(ctx);
    cancel();
    ASSERT_TRUE(st.has_value()) << st.error().Message() << "\n" << last() << "\n" << Logs();
    EXPECT_EQ(st->signal, SIGKILL) << st->ToString() << "\n" << Logs();
    daemon_.reset();
  }

  fs::path install_ = dir() / "install";
  std::map<std::string, std::string> old_;
  std::optional<releasegen::DistributionRepo> dist_;
  std::optional<releasegen::SigningKey> key_;
};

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

  auto plan = PastDownload<cv1::UpdatePlanResult>("update.plan");
  ASSERT_TRUE(plan) << last();
  ASSERT_TRUE(plan->Changes.has_value());
  std::vector<std::string> paths;
  for (const auto& c : *plan->Changes) paths.push_back(fs::path(c.Path).filename().string());
  for (const char* want : {"tavrel", "start-tavrel.sh", "tavrel-launch", "tavrel.desktop"}) {
    EXPECT_NE(std::find(paths.begin(), paths.end(), want), paths.end()) << want << " not in the plan";
  }
  EXPECT_TRUE(plan->RestartRequired);
  EXPECT_EQ(TopLevel(Digests(install_)), TopLevel(old_)) << "a plan changed the installation";

  auto applied = PastDownload<cv1::UpdateApplyResult>("update.apply");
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
  std::string version;
  for (const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
       std::chrono::steady_clock::now() < deadline && (version = HelloVersion()) != kNextVersion;) {
    std::this_thread::sleep_for(200ms);  // the successor's socket, polled until the limit
  }
  EXPECT_EQ(version, kNextVersion) << last() << "\n" << Logs();
  status = UpdateStatus();
  ASSERT_TRUE(status) << last();
  EXPECT_EQ(status->State, "current");
  EXPECT_EQ(status->CurrentVersion, kNextVersion);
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
    // The download's task records its end just after the bundle is whole;
    // until then an installation answers that it is still downloading.
    auto applied = PastDownload<cv1::UpdateApplyResult>("update.apply");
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
  const auto entries = NextEntries();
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
      {Hostile::kWrongBundleSize, "bundle"},
      {Hostile::kTwoBundles, "artifact manifest contains more than one bundle"},
      {Hostile::kNoBundle, "artifact manifest contains no bundle"},
  };
  uint64_t sequence = 10;
  for (const auto& c : releases) {
    SCOPED_TRACE(c.want);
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
