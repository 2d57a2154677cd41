// installer_test.cpp: plans and installations over real installation
// folders, with bundles fetched from a real distribution repository.
#include "pkg/clientupdate/installer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "internal/testing/result_matchers.hpp"
#include "pkg/base/process.hpp"
#include "pkg/clientupdate/test_support.hpp"

namespace tavrel::clientupdate {
namespace {

using namespace testsupport;
using tavrel::testing::FailsContaining;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;

// The lifecycle store's own checks are tested with the store; here only
// whether and when the installer asks. A stand-in records the calls.
class RecordingGuard final : public AnchorRetirementGuard {
 public:
  // Counts the call before answering, so a refused check is counted too.
  base::Status CheckAnchorRetirement() override {
    ++checks;
    return refusal.empty() ? base::Ok() : base::Fail(refusal);
  }
  base::Status RetireAnchors() override {
    ++retires;
    return refusal.empty() ? base::Ok() : base::Fail(refusal);
  }
  int checks = 0;
  int retires = 0;
  // Both methods fail with this exact text; while it is empty, both succeed.
  std::string refusal;
};

// The installation folder's names, sorted.
std::set<std::string> Names(const fs::path& dir) {
  // Top level only, folders included. As a set the result can be compared whole, whatever order
  // the directory iterator uses.
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// One installation folder, one staging folder and one repository per test. The guard is not
// attached to the installer here: a test that wants it asked must set installer.Anchors itself.
// tmp is declared before install because the constructor computes install from it.
struct InstallFixture {
  TempDir tmp;
  DistributionRepo repo;
  DirectoryInstaller installer;
  RecordingGuard guard;
  fs::path install;
  int published = 0;

  InstallFixture() : install(tmp / "opt" / "tavrel") {
    fs::create_directories(install);
    fs::create_directories(tmp / "stage");
    installer.Stager.Fetcher = std::make_unique<SvnFetcher>(repo.URL());
    installer.Stager.Root = (tmp / "stage").string();
    // The configuration path is only named, not created, so a plan reports the configuration as
    // absent until a test writes the file.
    installer.Paths = {install.string(), (install / "config.json").string()};
  }
  // Publishes files as the next release and answers its description.
  Resolved Release(const Files& files) {
    // The counter is raised here and reused below, so the first call works with tree1,
    // bundle1.tar.gz and r1. A second call never overwrites the bundle of the first.
    const fs::path tree = tmp / ("tree" + std::to_string(++published));
    Lay(tree, files);
    GnuTar(tree, tmp / ("bundle" + std::to_string(published) + ".tar.gz"));
    return Publish(repo, tmp / ("bundle" + std::to_string(published) + ".tar.gz"), "r" + std::to_string(published))
        .release;
  }
  std::vector<std::string> StagingFolders() {
    std::vector<std::string> out;
    // Only folders with the bundle prefix count; anything else under the staging root is ignored.
    for (const auto& n : Names(tmp / "stage")) {
      if (n.starts_with("tavrel-client-bundle-")) out.push_back(n);
    }
    return out;
  }
};

std::vector<std::string> PlannedLines(const Installer::Planned& p) {
  std::vector<std::string> out;
  // Joins action, path and detail with spaces, so one comparison checks order, paths and wording
  // together.
  for (const auto& c : p.Changes) out.push_back(c.Action + " " + c.Path + " " + c.Detail);
  return out;
}

TEST(DirectoryInstaller, PlanOfAnIdenticalAndOfAnOlderInstallation) {
  InstallFixture f;
  const base::Context ctx = base::Context::Background();
  // The bundle holds the same contents as the files laid on the next line, which is why every
  // entry below reads "unchanged".
  const Resolved r = f.Release(ReleaseFiles("2.0.0"));
  InstallRelease(f.install, ReleaseFiles("2.0.0"));
  WriteFile(f.install / "config.json", "{}");
  auto same = f.installer.Plan(ctx, r);
  ASSERT_TRUE(same) << same.error().Message();
  // The flag is set even though no entry of this plan changes a file.
  EXPECT_TRUE(same->RestartRequired);
  const std::string dir = f.install.string() + "/";
  EXPECT_EQ(PlannedLines(*same), (std::vector<std::string>{
                                     "unchanged " + dir + "tavrel demon",
                                     "unchanged " + dir + "tavrel-gui interfejs",
                                     "unchanged " + dir + "start-tavrel.sh nadzorca autostartu",
                                     "unchanged " + dir + "tavrel-launch uruchamianie bez okna",
                                     "unchanged " + dir + "tavrel.desktop uruchamianie bez okna (starsze skróty)",
                                     "unchanged " + dir + "tavrel-cfapi punkt zaczepienia w Eksploratorze",
                                     "unchanged " + dir + "config.json istniejąca konfiguracja zostanie zachowana",
                                 }));
  // The false argument leaves the helper out, so this older folder lacks tavrel-cfapi while
  // release r carries it.
  Files older = ReleaseFiles("1.0.0", false);
  // The whole folder is emptied first; otherwise the helper and config.json of the first half
  // would remain and hide the "add" and the missing configuration.
  fs::remove_all(f.install);
  fs::create_directories(f.install);
  InstallRelease(f.install, older);
  auto plan = f.installer.Plan(ctx, r);
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->Changes[0].Action, "update");
  // Index 5 is the helper, after the five other programs; index 6 is the configuration entry.
  EXPECT_EQ(plan->Changes[5].Action, "add");
  EXPECT_EQ(plan->Changes[6].Detail, "brak konfiguracji — aktualizacja jej nie tworzy");
  // Planning must leave no trace: no configuration is created, and the unpacked bundle is gone
  // from the staging root.
  EXPECT_FALSE(fs::exists(f.install / "config.json"));
  EXPECT_TRUE(f.StagingFolders().empty());
  EXPECT_EQ(f.guard.checks, 0);  // a release with the helper never asks
  // A blank configuration path plans no configuration entry.
  f.installer.Paths.ConfigPath = "  ";
  // The six programs remain. A path of spaces counts as blank, not as a relative path, which would
  // be refused.
  EXPECT_EQ(f.installer.Plan(ctx, r)->Changes.size(), 6u);
}

TEST(DirectoryInstaller, ApplyReplacesEveryFileAndKeepsOneSupersededSet) {
  InstallFixture f;
  const base::Context ctx = base::Context::Background();
  InstallRelease(f.install, ReleaseFiles("1.0.0"));
  ASSERT_THAT(f.installer.Apply(ctx, f.Release(ReleaseFiles("2.0.0"))), IsOk());
  EXPECT_EQ(ReadFile(f.install / "tavrel"), "daemon 2.0.0");
  EXPECT_EQ(ReadFile(f.install / "tavrel-cfapi"), "cfapi 2.0.0");
  struct stat st {};
  ASSERT_EQ(::stat((f.install / "tavrel.desktop").c_str(), &st), 0);
  // The mask drops the file type bits. Even the .desktop file is installed with mode 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Collects the suffixes of all superseded copies. Six copies with one distinct stamp prove that
  // a single installation made them all.
  std::set<std::string> stamps;
  for (const std::string& n : Names(f.install)) {
    const size_t at = n.find(".superseded-");
    if (at == std::string::npos) continue;
    // The marker ".superseded-" is 12 characters long, so the rest of the name is the stamp.
    stamps.insert(n.substr(at + 12));
    EXPECT_TRUE(ReadFile(f.install / n).find("1.0.0") != std::string::npos) << n;
  }
  ASSERT_EQ(stamps.size(), 1u);
  EXPECT_EQ(Names(f.install).size(), 12u);  // six files, six superseded copies, no journal, no temporary
  EXPECT_TRUE(f.StagingFolders().empty());

  ASSERT_THAT(f.installer.Apply(ctx, f.Release(ReleaseFiles("3.0.0"))), IsOk());
  std::set<std::string> later;
  for (const std::string& n : Names(f.install)) {
    const size_t at = n.find(".superseded-");
    if (at != std::string::npos) later.insert(n.substr(at + 12));
  }
  // The second installation has dropped the 1.0.0 copies and left only its own set, which holds
  // 2.0.0, the release it replaced.
  ASSERT_EQ(later.size(), 1u);
  EXPECT_NE(*later.begin(), *stamps.begin());
  EXPECT_EQ(ReadFile(f.install / ("tavrel.superseded-" + *later.begin())), "daemon 2.0.0");
}

TEST(DirectoryInstaller, AReleaseWithoutTheExplorerHelper) {
  InstallFixture f;
  const base::Context ctx = base::Context::Background();
  InstallRelease(f.install, ReleaseFiles("1.0.0"));
  const Resolved r = f.Release(ReleaseFiles("2.0.0", false));
  const std::string refusal = "cannot verify Explorer points before installing a release without their helper";
  // No guard is attached yet, so plan and installation both refuse. The transform drops the plan's
  // value, leaving a result without a value for the matcher.
  EXPECT_THAT(f.installer.Plan(ctx, r).transform([](auto&&) {}), FailsWith(refusal));
  EXPECT_THAT(f.installer.Apply(ctx, r), FailsWith(refusal));
  EXPECT_EQ(ReadFile(f.install / "tavrel"), "daemon 1.0.0");

  f.installer.Anchors = &f.guard;
  f.guard.refusal = "this release has no Explorer point support";
  // Now the guard is asked and its own message comes back unchanged. The helper must still be in
  // place afterwards.
  EXPECT_THAT(f.installer.Apply(ctx, r), FailsWith(f.guard.refusal));
  EXPECT_EQ(ReadFile(f.install / "tavrel-cfapi"), "cfapi 1.0.0");
  // Resets the counters and the refusal. The installer points at this same object, so the pointer
  // set above stays valid.
  f.guard = RecordingGuard();
  auto plan = f.installer.Plan(ctx, r);
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->Changes[5].Action + " " + plan->Changes[5].Path, "remove " + (f.install / "tavrel-cfapi").string());
  // A plan asks once whether the helper may go but retires nothing; retiring happens only in the
  // installation below.
  EXPECT_EQ(f.guard.checks, 1);
  EXPECT_EQ(f.guard.retires, 0);
  ASSERT_THAT(f.installer.Apply(ctx, r), IsOk());
  EXPECT_EQ(f.guard.retires, 1);
  EXPECT_FALSE(fs::exists(f.install / "tavrel-cfapi"));
  bool superseded = false;
  // The retired helper is moved aside under a superseded name, like a replaced file, rather than
  // deleted outright.
  for (const std::string& n : Names(f.install)) superseded |= n.starts_with("tavrel-cfapi.superseded-");
  EXPECT_TRUE(superseded);
  // Without the helper installed there is nothing to remove, and the check
  // still runs.
  const int before = f.guard.checks;
  plan = f.installer.Plan(ctx, f.Release(ReleaseFiles("3.0.0", false)));
  ASSERT_TRUE(plan);
  // Five programs and the configuration: a helper that is neither shipped nor installed gets no
  // entry.
  EXPECT_EQ(plan->Changes.size(), 6u);
  EXPECT_EQ(f.guard.checks, before + 1);
}

TEST(DirectoryInstaller, RefusalsBeforeAnyRename) {
  InstallFixture f;
  const base::Context ctx = base::Context::Background();
  InstallRelease(f.install, ReleaseFiles("1.0.0"));
  Files no_version = ReleaseFiles("2.0.0");
  no_version.erase("VERSION");
  EXPECT_THAT(f.installer.Apply(ctx, f.Release(no_version)), FailsContaining("bundle missing VERSION: stat "));
  fs::remove(f.install / "tavrel-gui");
  // A folder now sits where a program file belongs. tavrel comes before tavrel-gui in the plan, so
  // its unchanged content shows that targets are checked before the first one is replaced.
  fs::create_directory(f.install / "tavrel-gui");
  EXPECT_THAT(f.installer.Apply(ctx, f.Release(ReleaseFiles("2.0.0"))),
              FailsWith("installation target is not a regular file: " + (f.install / "tavrel-gui").string()));
  EXPECT_EQ(ReadFile(f.install / "tavrel"), "daemon 1.0.0");
  for (const std::string& n : Names(f.install)) EXPECT_EQ(n.find(".new-"), std::string::npos) << n;
  f.installer.Paths.InstallDir = "opt/tavrel";
  EXPECT_THAT(f.installer.Plan(ctx, f.Release(ReleaseFiles("2.0.0"))).transform([](auto&&) {}),
              FailsWith("directory installer install_dir must be absolute"));
  // The absolute folder is put back so that the relative configuration path is the only thing left
  // to refuse.
  f.installer.Paths = {f.install.string(), "config.json"};
  EXPECT_THAT(f.installer.Plan(ctx, f.Release(ReleaseFiles("2.0.0"))).transform([](auto&&) {}),
              FailsWith("directory installer config_path must be absolute"));
}

TEST(DirectoryInstaller, AFailedFourthReplacementPutsTheFirstThreeBack) {
  InstallFixture f;
  const base::Context ctx = base::Context::Background();
  InstallRelease(f.install, ReleaseFiles("1.0.0"));
  const Resolved r = f.Release(ReleaseFiles("2.0.0"));
  // An immutable file cannot be renamed or linked, not even by root.
  const std::string launcher = (f.install / "tavrel-launch").string();
  // Any output from chattr skips the test: setting the flag needs a file system that supports it
  // and sufficient privileges.
  if (!testsupport::Tool({"/usr/bin/chattr", "+i", launcher}).empty() || !fs::exists(launcher)) GTEST_SKIP();
  const base::Status st = f.installer.Apply(ctx, r);
  // The flag is cleared before any assertion, since the temporary folder could not be removed
  // while it holds an immutable file.
  testsupport::Tool({"/usr/bin/chattr", "-i", launcher});
  EXPECT_THAT(st, FailsWith("install " + launcher + ": move the running file aside: link " + launcher +
                            ": Operation not permitted"));
  // The launcher is the fourth program, so three had already been replaced when the link failed.
  // All six must read 1.0.0 again.
  for (const ManagedProgram& m : kManagedPrograms) {
    EXPECT_TRUE(ReadFile(f.install / m.Name).find("1.0.0") != std::string::npos) << m.Name;
  }
  EXPECT_EQ(Names(f.install).size(), 6u);  // nothing superseded, failed, temporary or journaled is left
}

TEST(DirectoryInstaller, NativeFilesArePublishedOnceAndThenOnlyVerified) {
  InstallFixture f;
  const base::Context ctx = base::Context::Background();
  InstallRelease(f.install, ReleaseFiles("1.0.0"));
  Files files = ReleaseFiles("2.0.0");
  // Fills files with the native runtime and answers its id, which names its folder under
  // native-svn. It has to run before the release is published from the same map.
  const std::string id = LayNative(files);
  const Resolved r = f.Release(files);
  auto plan = f.installer.Plan(ctx, r);
  ASSERT_TRUE(plan) << plan.error().Message();
  // Six programs and one configuration entry leave six of the thirteen for native files, which
  // start at index 6.
  ASSERT_EQ(plan->Changes.size(), 13u);
  EXPECT_EQ(plan->Changes[6].Action + " " + plan->Changes[6].Path + " " + plan->Changes[6].Detail,
            "add " + (f.install / "native-svn" / id / "libsvn_client-1.so.1").string() + " natywny runtime SVN");
  ASSERT_THAT(f.installer.Apply(ctx, r), IsOk());
  // Checks the published folder against the bundle's own manifest and answers the path of the
  // executable in it.
  auto exe = nativeruntime::VerifyFiles(f.install / "native-svn" / id, files["bin/native-svn.json"]);
  ASSERT_TRUE(exe) << exe.error().Message();
  EXPECT_EQ(*exe, f.install / "native-svn" / id / "tavrel-svn");
  plan = f.installer.Plan(ctx, r);
  ASSERT_TRUE(plan);
  // Covers the programs and the native files, indexes 0 to 11. Files already published are
  // recognised, not planned as additions again.
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(plan->Changes[i].Action, "unchanged") << plan->Changes[i].Path;
  // Installing the same release again must accept the native folder that already exists.
  EXPECT_THAT(f.installer.Apply(ctx, r), IsOk());
}

TEST(ForgetOlderSupersededFiles, KeepsACopyThatAProcessRuns) {
  TempDir dir;
  // A real executable is needed here, because the child must run from the superseded name itself.
  fs::copy_file("/bin/sleep", dir / "tavrel.superseded-old");
  WriteFile(dir / "tavrel-gui.superseded-old", "old gui");
  WriteFile(dir / "tavrel.superseded-new", "this installation's");
  WriteFile(dir / "tavrel", "current");
  // A folder with a matching name is left alone; it appears in the expected names below.
  fs::create_directory(dir / "folder.superseded-old");
  base::ProcessSpec spec;
  spec.program = dir / "tavrel.superseded-old";
  // Long enough that the child is still running when the clean-up happens; the test kills it
  // afterwards.
  spec.args = {"300"};
  auto running = base::Child::Start(spec, {base::Stdio::Null(), base::Stdio::Null(), base::Stdio::Null()});
  ASSERT_TRUE(running) << running.error().Message();
  // The child runs its image once /proc shows it as its exe.
  fs::path exe;
  // Until the exec has happened the link can still show another image. The loop polls about once a
  // millisecond, at most 5000 times, so a child that never starts cannot hang the test. With the
  // error code, an unreadable link counts as not yet.
  for (int i = 0; i < 5000 && exe != dir / "tavrel.superseded-old"; ++i) {
    std::error_code ec;
    exe = fs::read_symlink("/proc/" + std::to_string(running->pid()) + "/exe", ec);
    if (exe != dir / "tavrel.superseded-old") ::usleep(1000);
  }
  // Copies stamped "new" are kept. Of the two old files only tavrel-gui goes, because the other is
  // the image of a live process.
  ForgetOlderSupersededFiles(dir.path(), "new");
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"folder.superseded-old", "tavrel", "tavrel.superseded-new",
                                                      "tavrel.superseded-old"}));
  running->Kill();
  // Waiting ensures that the child has ended, so the second clean-up finds no process on the copy
  // and removes it.
  ASSERT_TRUE(running->Wait());
  ForgetOlderSupersededFiles(dir.path(), "new");
  EXPECT_FALSE(fs::exists(dir / "tavrel.superseded-old"));
}

TEST(InstallStamp, Form) {
  // The seconds are midnight UTC on 1 January 2026; the extra 5 nanoseconds show that the fraction
  // is padded to nine digits.
  const auto at = base::Clock::WallTime(std::chrono::seconds(1767225600) + std::chrono::nanoseconds(5));
  const std::string s = InstallStamp(at);
  // 8 digits of date, a dash, 6 of time, a dot and 9 of fraction make 25; then come a dash and 36
  // more characters, whose content is not checked.
  ASSERT_EQ(s.size(), 25u + 1 + 36);
  EXPECT_EQ(s.substr(0, 26), "20260101-000000.000000005-");
}

}  // namespace
}  // namespace tavrel::clientupdate
