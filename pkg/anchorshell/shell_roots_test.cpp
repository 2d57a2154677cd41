#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "internal/testing/run_tool.hpp"
#include "internal/testing/scoped_env.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/winlayer/syncroot_manager.hpp"
#include "internal/winlayer/user_sid.hpp"
#include "pkg/anchorshell/anchorshell.hpp"
#include "pkg/anchorshell/shell_test_support.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/json.hpp"

namespace tavrel::anchorshell {
namespace {

namespace wl = winlayer;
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

// Runs the real built helper; only the members these tests judge are
// decoded (the daemon's decoder is not built yet).
anchorbridge::verbRunner RealHelper(std::vector<std::vector<std::string>>* calls) {
  return [calls](const base::Context&, const std::string&,
                 const std::vector<std::string>& args) -> base::Result<anchorbridge::cfapiAnswer> {
    calls->push_back(args);
    std::vector<std::string> argv = {TAVREL_CFAPI_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = tavrel::testing::RunTool(argv);
    auto doc = base::json::Decode(run.out.substr(0, run.out.find_last_not_of("\n") + 1));
    if (!doc) return base::Fail(doc.error());
    anchorbridge::cfapiAnswer a;
    a.ok = doc->value("ok", false);
    a.detail = doc->value("detail", "");
    a.error = doc->value("error", "");
    a.hresult = doc->value("hresult", "");
    if (doc->contains("features")) a.features = (*doc)["features"].get<std::vector<std::string>>();
    return a;
  };
}

TEST_F(ShellRootsRegistryTest, TheRealHelperHidesAGoneFolderOnceAndUnchangedRecordsSkipTheWork) {
  const std::string sid = wl::CurrentUserSid();
  tavrel::testing::ScopedEnv data("XDG_DATA_HOME", dir_.path().string());
  tavrel::testing::ScopedEnv config("XDG_CONFIG_HOME", (dir_.path() / "config").string());
  tavrel::testing::ScopedEnv machine("TAVREL_REGISTRY_MACHINE", (dir_.path() / "HKLM.json").string());
  tavrel::testing::ScopedEnv notify("TAVREL_SHELL_NOTIFY_LOG", (dir_.path() / "notify.log").string());
  registry_.emplace(wl::Registry::DefaultFiles());  // the helper's own files under these folders

  const std::string gone = (dir_.path() / "gone").string();
  const std::string present = (dir_.path() / "present").string();
  const std::string named = (dir_.path() / "named").string();
  std::filesystem::create_directories(present);
  for (const auto& f : {gone, present, named}) AddRoot(wl::Hive::kCurrentUser, IdOf(sid, f), f, sid);

  std::vector<std::vector<std::string>> calls;
  shellDeps d;
  d.lifecycle = testsupport::StoreOf(dir_.path(), {Anchor("op1", named)});
  d.localIntentMu = std::make_shared<testsupport::testLock>();
  d.call = RealHelper(&calls);
  anchorShell shell(std::move(d));
  auto discover = [&](const std::string& s) { return readAnchorShellRoots(*registry_, s); };

  ASSERT_TRUE(shell.reconcileShellWith(base::Context::Background(), discover));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1],
            (std::vector<std::string>{"shell-hide-obsolete", "--root", gone, "--registration-id", IdOf(sid, gone)}));
  calls.clear();
  ASSERT_TRUE(shell.reconcileShellWith(base::Context::Background(), discover));
  EXPECT_TRUE(calls.empty());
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
