// installer_crash_test.cpp: a swap killed after any of its renames leaves a
// folder that the next start rolls back to one whole release.
//
// A child process (this test program again) installs a staged release and
// is killed by SIGKILL at one durable step of the swap; the parent then
// recovers as the next start does and reads every managed file.
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/testing/crash_child.hpp"
#include "internal/testing/result_matchers.hpp"
#include "pkg/clientupdate/installer.hpp"
#include "pkg/clientupdate/test_support.hpp"
#include "pkg/runtime/kill_point.hpp"

namespace tavrel::clientupdate {
namespace {

using namespace testsupport;
using tavrel::testing::IsOk;

constexpr char kInstallVar[] = "TAVREL_TEST_UPDATE_INSTALL";
constexpr char kStagedVar[] = "TAVREL_TEST_UPDATE_STAGED";

class PassingGuard final : public AnchorRetirementGuard {
 public:
  base::Status CheckAnchorRetirement() override { return base::Ok(); }
  base::Status RetireAnchors() override { return base::Ok(); }
};

// The child: installs the staged folder into the installation folder.
TEST(InstallerCrashChild, DISABLED_ApplyStaged) {
  PassingGuard guard;
  DirectoryInstaller installer;
  installer.Paths.InstallDir = std::getenv(kInstallVar);
  installer.Anchors = &guard;
  ASSERT_THAT(installer.ApplyStaged(std::getenv(kStagedVar)), IsOk());
}

// The digest of every managed file of a folder (absent: "").
std::map<std::string, std::string> InstalledDigests(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const ManagedProgram& m : kManagedPrograms) {
    out[std::string(m.Name)] = fs::exists(dir / m.Name) ? base::Sha256Hex(ReadFile(dir / m.Name)) : "";
  }
  return out;
}

std::map<std::string, std::string> DigestsOf(const Files& release) {
  std::map<std::string, std::string> out;
  for (const ManagedProgram& m : kManagedPrograms) {
    auto it = release.find(std::string(m.Source));
    out[std::string(m.Name)] = it == release.end() ? "" : base::Sha256Hex(it->second);
  }
  return out;
}

// Every side file a swap makes: superseded copies left by the last
// successful installation are the only ones allowed.
std::vector<std::string> SideFiles(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.find(".new-") != std::string::npos || n.find(".failed-") != std::string::npos ||
        n.find(".superseded-") != std::string::npos || n == kApplyJournalName) {
      out.push_back(n);
    }
  }
  return out;
}

struct Scenario {
  std::string name;
  Files old_release;
  Files new_release;
  int renames;  // how many renames the swap makes
};

TEST(InstallerCrash, EveryRenameLeavesOneWholeRelease) {
  const std::vector<Scenario> scenarios = {
      // Five files replaced (two renames each), the helper retired (one).
      {"helper retired", ReleaseFiles("1.0.0"), ReleaseFiles("2.0.0", false), 11},
      // Five files replaced, the helper added (one rename).
      {"helper added", ReleaseFiles("1.0.0", false), ReleaseFiles("2.0.0"), 11},
  };
  for (const Scenario& s : scenarios) {
    // Kill points: the journal, each rename; past the last one the swap
    // completes.
    std::vector<std::string> points = {std::string(runtime::kKillUpdateJournaled)};
    for (int n = 1; n <= s.renames + 1; ++n) points.push_back(base::Sprintf("%s.%d", runtime::kKillUpdateRenamed, n));
    for (size_t i = 0; i < points.size(); ++i) {
      SCOPED_TRACE(s.name + " at " + points[i]);
      const bool completes = i + 1 == points.size();
      TempDir tmp;
      const fs::path install = tmp / "opt/tavrel";
      fs::create_directories(install);
      InstallRelease(install, s.old_release);
      Lay(tmp / "staged", s.new_release);
      auto killed = tavrel::testing::RunSelfUntilReached(
          "InstallerCrashChild.DISABLED_ApplyStaged",
          {std::string(kInstallVar) + "=" + install.string(), std::string(kStagedVar) + "=" + (tmp / "staged").string(),
           std::string(runtime::kKillPointEnv) + "=" + points[i]},
          tmp / "never", tmp / "child.log");
      ASSERT_TRUE(killed) << killed.error().Message();
      ASSERT_EQ(killed->exited, completes) << killed->log;
      // The start that rolls the swap back is a program of this folder.
      EXPECT_TRUE(fs::exists(install / "tavrel")) << "no daemon to start";

      // The next start.
      auto recovered = RecoverUnfinishedApply({install.string(), ""});
      ASSERT_TRUE(recovered) << recovered.error().Message();
      EXPECT_EQ(*recovered, !completes);
      if (completes) {
        EXPECT_EQ(InstalledDigests(install), DigestsOf(s.new_release));
      } else {
        EXPECT_EQ(InstalledDigests(install), DigestsOf(s.old_release));
        EXPECT_TRUE(SideFiles(install).empty()) << ::testing::PrintToString(SideFiles(install));
      }
      // A second start finds nothing more to do.
      EXPECT_EQ(RecoverUnfinishedApply({install.string(), ""}).value_or(true), false);
    }
  }
}

TEST(RecoverUnfinishedApply, ADamagedJournalIsRefusedAndTouchesNothing) {
  TempDir tmp;
  InstallRelease(tmp.path(), ReleaseFiles("1.0.0"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{", "read update apply journal: json: unexpected end of JSON input"},
      {R"({"schema":1,"stamp":"s","files":[{"target":"/etc/passwd","existed":false}]})",
       "read update apply journal: journal path \"/etc/passwd\" is not in the installation folder"},
      {R"({"schema":1,"stamp":"s","files":[{"target":")" + (tmp.path() / "a/../../x").string() +
           R"(","existed":false}]})",
       ""},
      {R"({"schema":2,"stamp":"s"})", "read update apply journal: unsupported update apply journal schema 2"},
  };
  for (const auto& [bytes, want] : cases) {
    SCOPED_TRACE(bytes);
    WriteFile(tmp / std::string(kApplyJournalName), bytes);
    auto r = RecoverUnfinishedApply({tmp.path().string(), ""});
    ASSERT_FALSE(r);
    if (!want.empty()) {
      EXPECT_EQ(r.error().Message(), want);
    }
    EXPECT_EQ(InstalledDigests(tmp.path()), DigestsOf(ReleaseFiles("1.0.0")));
  }
}

}  // namespace
}  // namespace tavrel::clientupdate
