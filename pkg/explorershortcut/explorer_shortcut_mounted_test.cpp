// explorer_shortcut_mounted_test.cpp: a change of the choice shows and hides
// the anchor's bookmark line through the real built tavrel-cfapi, on a root
// the real tavrel-cloudfs mounts and the shell knows (skipped where mounting
// is refused).
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/winlayer/desktop_bookmarks.hpp"
#include "native/tavrel-cfapi/root_checks.hpp"
#include "native/tavrel-cfapi/shell_environment.hpp"
#include "native/tavrel-cfapi/testing/mounted_root.hpp"
#include "pkg/anchorbridge/verbs.hpp"
#include "pkg/explorershortcut/explorer_shortcut.hpp"

namespace tavrel::explorershortcut {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::IsOk;

// The bytes E2 80 94 are a UTF-8 dash, so the expected bookmark line also proves that a non-ASCII
// label is written unchanged. The space after the last escape ends it.
constexpr char kName[] = "Tavrel \xE2\x80\x94 pt";
constexpr char kProviderId[] = "{6F1E4C3A-9B2D-4E58-A3C7-0D51F2B48E90}";
// Belongs to another program and must survive both changes. Its newline lets the anchor's line
// start on a row of its own.
constexpr char kOtherBookmark[] = "file:///home/someone/Music Music\n";

class MountedShortcutTest : public cfapi::testing::MountedRootTest {
 protected:
  void SetUp() override {
    MountedRootTest::SetUp();
    // A skip or fatal failure in the base SetUp ends only that function, so without this check the
    // rest would run with no mounted root.
    if (IsSkipped() || HasFatalFailure()) return;
    // The helper reads the shell's files from its environment, which it
    // inherits from this process.
    const fs::path shell = dir() / "shell";
    bookmarks_ = shell / "config" / "gtk-3.0" / "bookmarks";
    // These must be set before FromProcess below reads them.
    setenv("XDG_DATA_HOME", (shell / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (shell / "config").c_str(), 1);
    setenv("TAVREL_REGISTRY_MACHINE", (shell / "HKLM.json").c_str(), 1);
    setenv("TAVREL_SHELL_NOTIFY_LOG", (shell / "notify.log").c_str(), 1);
    const cfapi::ShellEnvironment env = cfapi::ShellEnvironment::FromProcess();
    // Stops here, before anything is registered, unless the shell environment resolves to the
    // test's own folder.
    ASSERT_EQ(env.bookmarks, bookmarks_);
    tavrel::testing::WriteFile(bookmarks_, kOtherBookmark);

    // The registration shell-register would have made.
    winlayer::SyncRootRecord r;
    // The id is built from the user and the root path, so it belongs to this mounted root alone.
    ASSERT_EQ(cfapi::BuildSyncRootIdFor(env.user_sid, root(), &r.Id), winlayer::cloudfiles::kS_OK);
    r.Path = root();
    r.ProviderId = kProviderId;
    r.DisplayNameResource = kName;
    r.IconResource = "/usr/share/icons/tavrel.ico,0";
    r.Version = "1";
    ASSERT_THAT(env.Manager().Register(r), IsOk());

    // The attachment goes through begin, approve and mark in that order. The operation id from the
    // first step names the record in the later ones and is the id a change must present.
    auto store = localrepo::Store::Open(dir() / "state" / localrepo::kLifecycleFileName);
    ASSERT_THAT(store, IsOk());
    store_ = *store;
    auto begun = store_->BeginAnchorAttach("srv", "pt", root(), false);
    ASSERT_THAT(begun, IsOk());
    op_ = begun->OperationID;
    ASSERT_THAT(store_->ApproveAttach(op_, "srv", "pt", "svn+ssh://host/pt", "rw"), IsOk());
    ASSERT_THAT(store_->MarkAttached(op_, "pt"), IsOk());
  }

  Deps MakeDeps() {
    Deps d;
    d.localIntentMu = std::make_shared<provisioner::LocalIntentLock>();
    d.lifecycle = store_;
    // Captured by value below, because the runner is called after MakeDeps has returned.
    const anchorbridge::verbOptions options{.environment = {{"XDG_RUNTIME_DIR", runtime_dir().string()}}};
    d.call = [options](const base::Context& ctx, const std::string& in, const std::vector<std::string>& args) {
      return anchorbridge::runCfapiVerb(ctx, TAVREL_CFAPI_BIN, in, args, options);
    };
    d.virtualFoldersEnabled = [](const std::string&) { return true; };
    // Answers true for the first registration only; the count shows whether the service fell back
    // to the queue.
    d.enqueueShellRegistration = [this](const localrepo::Record&) { return ++queued_ == 1; };
    return d;
  }

  // For a root at /r this is the URI of /r, a space, the display name and a newline.
  std::string Line() const { return winlayer::BookmarkUri(root()) + " " + kName + "\n"; }

  fs::path bookmarks_;
  std::shared_ptr<localrepo::Store> store_;
  std::string op_;
  int queued_ = 0;
};

TEST_F(MountedShortcutTest, ChoiceShowsAndHidesTheBookmarkLine) {
  Service s(MakeDeps());
  const auto ctx = base::Context::Background();
  // No choice makes this a read, which needs no attachment id and returns the one a change has to
  // send.
  auto read = s.ExplorerShortcut(ctx, "srv", "pt", std::nullopt, "");
  ASSERT_THAT(read, IsOk());
  EXPECT_FALSE(read->Visible);
  EXPECT_EQ(read->WCID, op_);

  auto shown = s.ExplorerShortcut(ctx, "srv", "pt", true, op_);
  ASSERT_THAT(shown, IsOk());
  EXPECT_TRUE(shown->Visible);
  // The whole file is compared: the foreign line stays first and the anchor's line follows it
  // once.
  EXPECT_EQ(tavrel::testing::ReadFile(bookmarks_), std::string(kOtherBookmark) + Line());

  auto hidden = s.ExplorerShortcut(ctx, "srv", "pt", false, op_);
  ASSERT_THAT(hidden, IsOk());
  EXPECT_FALSE(hidden->Visible);
  // Hiding brings back the exact earlier bytes, with no blank row left behind.
  EXPECT_EQ(tavrel::testing::ReadFile(bookmarks_), kOtherBookmark);
  EXPECT_FALSE(store_->Get(op_)->ExplorerShortcut);
  EXPECT_EQ(queued_, 0) << "nothing to retry after the helper applied it";
}

}  // namespace
}  // namespace tavrel::explorershortcut
