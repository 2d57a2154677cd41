#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <set>

#include "internal/cloudfs/service.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/scoped_env.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/winlayer/cloudfiles/testing/service_process.hpp"
#include "internal/winlayer/desktop_bookmarks.hpp"
#include "internal/winlayer/shell_notify.hpp"
#include "internal/winlayer/syncroot_manager.hpp"
#include "internal/winlayer/user_sid.hpp"
#include "pkg/anchorshell/anchorshell.hpp"
#include "pkg/anchorshell/shell_test_support.hpp"
#include "pkg/base/digest.hpp"

namespace tavrel::anchorshell {
namespace {

namespace wl = winlayer;
namespace cf = winlayer::cloudfiles;
using testsupport::Anchor;

const std::string kSid = "S-1-5-21-0-0-0-4242";
std::string IdOf(const std::string& sid, const std::string& folder) {
  return "Tavrel!" + sid + "!" + base::Sha256Hex(folder);
}

TEST(ShellRoots, OwnedIdentifiersHaveTheExactForm) {
  const std::string digest(64, 'a');
  struct Case {
    std::string id;
    bool owned;
  };
  for (const Case& c :
       {Case{"Tavrel!" + kSid + "!" + digest, true}, Case{"Tavrel!" + kSid + "!" + std::string(64, 'A'), false},
        Case{"Tavrel!" + kSid + "!" + std::string(63, 'a'), false},
        Case{"Tavrel!" + kSid + "!" + std::string(65, 'a'), false}, Case{"Tavrel!S-1-5-21-0-0-0-1!" + digest, false},
        Case{"Tavrel!" + kSid + "1!" + digest, false}, Case{"Other!" + kSid + "!" + digest, false}}) {
    EXPECT_EQ(ownedShellID(c.id, kSid), c.owned) << c.id;
  }
}

TEST(ShellRoots, OnlyMissingUnprotectedLocalFoldersAreSelected) {
  const std::vector<std::string> protectedFolders = {"/Data/Anchors/One", "", "relative/x", "/keep/pending"};
  const std::set<std::string> missing = {
      "/gone", "/data/anchors", "/keep/pending/inner", "/data/anchors/one", "/gone2", "/", "/data/anchors/onetwo"};
  auto isMissing = [&](const std::string& f) { return missing.contains(f); };
  auto root = [](std::string folder) { return anchorShellRoot{IdOf(kSid, folder), folder}; };
  std::vector<anchorShellRoot> roots = {
      root("/gone"),
      root("/data/anchors"),                                          // a record's folder lies inside
      root("/keep/pending/inner"),                                    // inside a pending folder
      root("/data/anchors/one"),                                      // a record's folder, other case
      root("/present"),                                               // still exists
      root("relative"),                                               // not absolute
      root("/"),                                                      // the volume root
      root("//server/share"),                                         // network path
      root("/data/anchors/onetwo"),                                   // a neighbour, not inside
      {"Tavrel!S-1-5-21-0-0-0-1!" + std::string(64, 'b'), "/gone2"},  // another user's
      {IdOf(kSid, "/gone"), "/gone"},                                 // the same id again (other hive)
  };
  auto selected = obsoleteShellRoots(roots, kSid, protectedFolders, isMissing);
  EXPECT_EQ(selected, (std::vector<anchorShellRoot>{root("/gone"), root("/data/anchors/onetwo")}));
}

class ShellRootsRegistryTest : public ::testing::Test {
 protected:
  void AddRoot(wl::Hive hive, const std::string& id, const std::string& folder, const std::string& sid) {
    auto edit = [&](wl::RegistryView& v) -> base::Status {
      const std::string key =
          std::string(wl::kSyncRootManagerKey) + "\\" + id + "\\" + std::string(wl::kUserSyncRootsKey);
      auto made = v.CreateKey(key);
      if (!made) return base::Fail(made.error());
      return v.SetValue(key, sid, wl::RegSz(folder));
    };
    if (hive == wl::Hive::kCurrentUser) {
      ASSERT_TRUE(registry_->Edit(hive, edit).has_value());
      return;
    }
    // The machine's hive is read only: build it as a user hive elsewhere.
    wl::Registry machine({dir_.path() / "reg" / "HKLM.json", dir_.path() / "reg" / "unused.json"});
    ASSERT_TRUE(machine.Edit(wl::Hive::kCurrentUser, edit).has_value());
  }

  tavrel::testing::TempDir dir_;
  std::optional<wl::Registry> registry_{
      wl::Registry::Files{dir_.path() / "reg" / "HKCU.json", dir_.path() / "reg" / "HKLM.json"}};
};

TEST_F(ShellRootsRegistryTest, DiscoveryReadsBothHivesAndRefusesAnOverfullKey) {
  EXPECT_TRUE(readAnchorShellRoots(*registry_, kSid).value().empty());  // no key at all
  AddRoot(wl::Hive::kCurrentUser, IdOf(kSid, "/a"), "/a", kSid);
  AddRoot(wl::Hive::kLocalMachine, IdOf(kSid, "/a"), "/a-machine", kSid);
  AddRoot(wl::Hive::kCurrentUser, IdOf(kSid, "/b"), "/b", "S-1-5-21-0-0-0-1");  // no value for us
  AddRoot(wl::Hive::kCurrentUser, "Other!x", "/c", kSid);
  auto roots = readAnchorShellRoots(*registry_, kSid);
  ASSERT_TRUE(roots.has_value()) << base::ErrorText(roots);
  EXPECT_EQ(*roots, (std::vector<anchorShellRoot>{{IdOf(kSid, "/a"), "/a"}, {IdOf(kSid, "/a"), "/a-machine"}}));

  ASSERT_TRUE(registry_
                  ->Edit(wl::Hive::kCurrentUser,
                         [](wl::RegistryView& v) -> base::Status {
                           for (int i = 0; i < 509; i++) {
                             auto made =
                                 v.CreateKey(std::string(wl::kSyncRootManagerKey) + "\\Other!" + std::to_string(i));
                             if (!made) return base::Fail(made.error());
                           }
                           return base::Ok();
                         })
                  .has_value());
  EXPECT_TRUE(readAnchorShellRoots(*registry_, kSid).has_value());  // 512 names
  ASSERT_TRUE(
      registry_->CreateKey(wl::Hive::kCurrentUser, std::string(wl::kSyncRootManagerKey) + "\\Other!z").has_value());
  auto overfull = readAnchorShellRoots(*registry_, kSid);
  ASSERT_FALSE(overfull.has_value());
  EXPECT_EQ(overfull.error().Message(), "too many Shell roots to reconcile safely");
}

// Real sync roots: the real tavrel-cloudfs mounts them (the helper starts
// it for the test's runtime folder, as it does for the daemon's), the real
// helper registers them with the shell, and the registry, the shell
// notifications and the desktop bookmarks are the stand-ins' files in the
// test's own folders, which the helper's processes follow through this
// process's environment.
class ShellRootsMountedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = cf::testing::FuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
    std::filesystem::create_directories(dir_.path() / "run");
    std::filesystem::permissions(dir_.path() / "run", std::filesystem::perms::owner_all);
    for (auto [name, value] : std::vector<std::pair<const char*, std::string>>{
             {"XDG_RUNTIME_DIR", (dir_.path() / "run").string()},
             {"XDG_DATA_HOME", (dir_.path() / "home" / "data").string()},
             {"XDG_CONFIG_HOME", (dir_.path() / "home" / "config").string()},
             {"XDG_CACHE_HOME", (dir_.path() / "home" / "cache").string()},
             {"TAVREL_SHELL_NOTIFY_LOG", (dir_.path() / "home" / "notify.log").string()},
             {"TAVREL_REGISTRY_MACHINE", (dir_.path() / "home" / "HKLM.json").string()}}) {
      env_.push_back(std::make_unique<tavrel::testing::ScopedEnv>(name, value));
    }
    registry_.emplace(wl::Registry::DefaultFiles());
    bookmarks_ = wl::DefaultBookmarksFile();
    // The helper hides nothing on a file system where a folder may vanish
    // without being deleted (memory, network); a folder that never was
    // tells whether this one is such.
    const std::string never = (dir_.path() / "never").string();
    auto probe = anchorbridge::runCfapiVerb(
        base::Context::Background(), TAVREL_CFAPI_BIN, "",
        {"shell-hide-obsolete", "--root", never, "--registration-id", IdOf(wl::CurrentUserSid(), never)});
    ASSERT_TRUE(probe.has_value()) << base::ErrorText(probe);
    if (!probe->ok && probe->error == "obsolete_shell_missing") {
      GTEST_SKIP() << "the temporary folder lies on a file system that cannot prove a folder gone";
    }
    ASSERT_TRUE(probe->ok) << probe->error << " " << probe->hresult;
  }

  void TearDown() override {
    // Stopping the service unmounts what it still serves; a filter that
    // died leaves its mount for the detach below.
    cf::testing::StopServiceAt(dir_.path() / "run" / "tavrel" / "cloudfs.sock");
    for (const auto& root : mounted_) {
      base::IgnoreError(cloudfs::ClearStaleMounts(root), "the folder goes with the test");
    }
  }

  // The real helper as the daemon runs it, each call's arguments noted.
  anchorbridge::verbRunner Helper() {
    return [this](const base::Context& ctx, const std::string& in, const std::vector<std::string>& args) {
      calls_.push_back(args);
      return anchorbridge::runCfapiVerb(ctx, TAVREL_CFAPI_BIN, in, args);
    };
  }

  // Makes the anchor's folder a sync root of the helper (as seeding does)
  // and registers it with the shell, shown (as the shell queue does).
  void Register(anchorShell& shell, const localrepo::Record& record) {
    std::filesystem::create_directories(record.LocalPath);
    auto made =
        Helper()(base::Context::Background(), "",
                 {"register", "--root", record.LocalPath, "--identity", record.ServerID + "\x1f" + record.RepoID});
    ASSERT_TRUE(made.has_value()) << base::ErrorText(made);
    if (!made->ok && geteuid() != 0) GTEST_SKIP() << "mounting needs root: " << made->hresult;
    ASSERT_TRUE(made->ok) << made->error << " " << made->hresult;
    mounted_.push_back(record.LocalPath);
    ASSERT_TRUE(cf::testing::MountedAt(record.LocalPath));
    ASSERT_THAT(
        shell.registerShellPreference(base::Context::Background(), (dir_.path() / "anchor.png").string(), record),
        tavrel::testing::IsOk());
  }

  // The folder goes as a user deletes it: unmounted first, since a mounted
  // folder cannot be removed, and never unregistered.
  void RemoveFolder(const std::string& root) {
    ASSERT_THAT(cloudfs::ClearStaleMounts(root), tavrel::testing::IsOk());
    ASSERT_FALSE(cf::testing::MountedAt(root));
    std::filesystem::remove_all(root);
  }

  std::string ClsidOf(const std::string& id) {
    auto v = registry_->GetValue(wl::Hive::kCurrentUser, std::string(wl::kSyncRootManagerKey) + "\\" + id,
                                 wl::kNamespaceClsidValue);
    EXPECT_TRUE(v.has_value()) << base::ErrorText(v);
    return v ? wl::RegSzText(*v) : std::string();
  }

  bool Shown(const std::string& clsid) {
    return registry_->KeyExists(wl::Hive::kCurrentUser, std::string(wl::kDesktopNameSpaceKey) + "\\" + clsid)
        .value_or(false);
  }

  tavrel::testing::TempDir dir_;
  std::vector<std::unique_ptr<tavrel::testing::ScopedEnv>> env_;
  std::optional<wl::Registry> registry_;
  std::filesystem::path bookmarks_;
  std::vector<std::string> mounted_;
  std::vector<std::vector<std::string>> calls_;
};

shellDeps MountedDeps(std::shared_ptr<localrepo::Store> lifecycle, anchorbridge::verbRunner call) {
  shellDeps d;
  d.lifecycle = std::move(lifecycle);
  d.localIntentMu = std::make_shared<testsupport::testLock>();
  d.virtualEnabled = [](const std::string&) { return true; };
  d.call = std::move(call);
  return d;
}

TEST_F(ShellRootsMountedTest, TheRealHelperHidesAGoneFolderOnceAndUnchangedRecordsSkipTheWork) {
  const std::string sid = wl::CurrentUserSid();
  const std::filesystem::path anchors = dir_.path() / "anchors";
  auto anchor = [&](const std::string& name) {
    localrepo::Record r = Anchor(name, (anchors / name).string());
    r.ExplorerShortcut = true;
    return r;
  };
  // gone: deleted, no record left; present: no record, still there;
  // named: deleted, but its record still names it.
  const localrepo::Record gone = anchor("gone"), present = anchor("present"), named = anchor("named");
  const std::string foreign = "file:///home/someone/Music Music\n";
  tavrel::testing::WriteFile(bookmarks_, foreign);
  {
    anchorShell registering(MountedDeps(testsupport::StoreOf(dir_.path(), {gone, present, named}), Helper()));
    for (const auto& r : {gone, present, named}) {
      Register(registering, r);
      if (IsSkipped() || HasFatalFailure()) return;
    }
  }
  const std::string goneClsid = ClsidOf(IdOf(sid, gone.LocalPath));
  const std::string namedClsid = ClsidOf(IdOf(sid, named.LocalPath));
  for (const auto& r : {gone, present, named}) {
    ASSERT_TRUE(Shown(ClsidOf(IdOf(sid, r.LocalPath)))) << r.LocalPath;
    ASSERT_NE(tavrel::testing::ReadFile(bookmarks_).find(wl::BookmarkUri(r.LocalPath) + " "), std::string::npos);
  }
  RemoveFolder(gone.LocalPath);
  RemoveFolder(named.LocalPath);

  // What the hiding should leave: the gone folder's item taken out of the
  // navigation pane, unpinned and not enumerated, written by the registry
  // itself into a copy of today's file; everything else as it is, byte for
  // byte.
  const std::filesystem::path hkcu = registry_->files().current_user;
  const std::filesystem::path copy = dir_.path() / "expected" / "HKCU.json";
  std::filesystem::create_directories(copy.parent_path());
  std::filesystem::copy_file(hkcu, copy);
  const std::string goneFolder =
      std::string(wl::kClassesClsidKey) + "\\" + goneClsid + "\\" + std::string(wl::kShellFolderKey);
  ASSERT_THAT(
      wl::Registry({copy, registry_->files().local_machine})
          .Edit(wl::Hive::kCurrentUser,
                [&](wl::RegistryView& v) -> base::Status {
                  TAVREL_TRY(v.DeleteTree(std::string(wl::kDesktopNameSpaceKey) + "\\" + goneClsid));
                  auto attributes = v.GetValue(goneFolder, wl::kAttributesValue);
                  if (!attributes) return base::Fail(attributes.error());
                  TAVREL_TRY(v.SetValue(goneFolder, wl::kAttributesValue,
                                        wl::RegDword(wl::DwordOf(*attributes).value() | wl::kNotEnumeratedAttribute)));
                  return v.SetValue(std::string(wl::kClassesClsidKey) + "\\" + goneClsid, wl::kPinnedValue,
                                    wl::RegDword(0));
                }),
      tavrel::testing::IsOk());
  const std::string hidden = tavrel::testing::ReadFile(copy);
  std::string bookmarks = tavrel::testing::ReadFile(bookmarks_);
  const std::string goneLine = wl::BookmarkUri(gone.LocalPath) + " Tavrel \xE2\x80\x94 gone\n";
  ASSERT_NE(bookmarks.find(goneLine), std::string::npos);
  const std::string remaining = bookmarks.replace(bookmarks.find(goneLine), goneLine.size(), "");
  const std::filesystem::path notifyLog = dir_.path() / "home" / "notify.log";
  auto notices = wl::ReadShellNotifications(notifyLog);
  ASSERT_THAT(notices, tavrel::testing::IsOk());
  const size_t noticesBefore = notices->size();

  calls_.clear();
  anchorShell shell(MountedDeps(testsupport::StoreOf(dir_.path(), {named}), Helper()));
  auto discover = [&](const std::string& s) { return readAnchorShellRoots(*registry_, s); };
  ASSERT_TRUE(shell.reconcileShellWith(base::Context::Background(), discover));
  EXPECT_EQ(calls_, (std::vector<std::vector<std::string>>{{"version"},
                                                           {"shell-hide-obsolete", "--root", gone.LocalPath,
                                                            "--registration-id", IdOf(sid, gone.LocalPath)}}));
  EXPECT_EQ(tavrel::testing::ReadFile(hkcu), hidden);
  EXPECT_EQ(tavrel::testing::ReadFile(bookmarks_), remaining);
  EXPECT_FALSE(std::filesystem::exists(registry_->files().local_machine));
  notices = wl::ReadShellNotifications(notifyLog);
  ASSERT_THAT(notices, tavrel::testing::IsOk());
  ASSERT_EQ(notices->size(), noticesBefore + 1);
  EXPECT_EQ(notices->back(), (wl::ShellNotification{wl::kShcneRmdir, wl::kShcnfFlushNoWait, "::" + goneClsid}));

  calls_.clear();
  ASSERT_TRUE(shell.reconcileShellWith(base::Context::Background(), discover));
  EXPECT_TRUE(calls_.empty());

  // Only its record kept the named folder's entry: once the record is gone
  // too, a later start of the daemon hides it as well.
  anchorShell later(MountedDeps(testsupport::StoreOf(dir_.path() / "later", {}), Helper()));
  ASSERT_TRUE(later.reconcileShellWith(base::Context::Background(), discover));
  EXPECT_FALSE(Shown(namedClsid));
  EXPECT_EQ(tavrel::testing::ReadFile(bookmarks_).find(wl::BookmarkUri(named.LocalPath) + " "), std::string::npos);
  EXPECT_TRUE(Shown(ClsidOf(IdOf(sid, present.LocalPath))));
}

TEST(ShellRootsLock, ABusyLockSkipsTheTurn) {
  auto lock = std::make_shared<testsupport::testLock>();
  tavrel::testing::TempDir dir;
  testsupport::scriptedHelper helper;
  shellDeps d;
  d.lifecycle = testsupport::StoreOf(dir.path(), {});
  d.localIntentMu = lock;
  d.call = helper.Runner();
  helper.answers["version"].features = {"shell_visibility_v1"};  // no hiding offered
  anchorShell shell(std::move(d));
  bool discovered = false;
  auto discover = [&](const std::string&) -> base::Result<std::vector<anchorShellRoot>> {
    discovered = true;
    return std::vector<anchorShellRoot>{};
  };
  auto held = lock->TryEnter();
  EXPECT_FALSE(shell.reconcileShellWith(base::Context::Background(), discover));
  EXPECT_TRUE(helper.calls.empty());
  (*held)();
  EXPECT_TRUE(shell.reconcileShellWith(base::Context::Background(), discover));
  EXPECT_EQ(helper.Verbs(), (std::vector<std::string>{"version"}));
  EXPECT_FALSE(discovered);  // a helper without the feature: no registry access
}

}  // namespace
}  // namespace tavrel::anchorshell
