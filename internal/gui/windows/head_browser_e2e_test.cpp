// head_browser_e2e_test.cpp: the server browser over a real daemon enrolled
// with the user's server on loopback. A repository's tree is listed and a
// file previewed from the server; a folder is brought into the running
// working copy and the copy filled; on a virtual folder served by the real
// cloud-files helper and filter, a placeholder is previewed and brought
// here. Folder batches are offered on the virtual folder only, and the
// moves this daemon does not serve nowhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "internal/gui/windows/head_browser.hpp"
#include "internal/gui/windows/test_support.hpp"
#include "internal/testing/daemon/end_to_end.hpp"
#include "internal/testing/daemon/virtual_folders.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/winlayer/cloudfiles/testing/service_process.hpp"

namespace tavrel::windows {
namespace {

namespace cv1 = contract::v1;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::daemon::kServerID;

// The dashboard's view as the bridge would build it, read from the
// daemon's own answers at every call. (The bridge's projection is tested
// where it lives.)
HeadBrowserView DaemonView(const ipcclient::Client& client) {
  const base::Context ctx = base::Context::Background();
  HeadBrowserView v;
  auto hello = client.Hello(ctx);
  auto repos = client.RepoList(ctx);
  v.connected = hello.has_value() && repos.has_value();
  if (hello && hello->Capabilities) v.capabilities.insert(hello->Capabilities->begin(), hello->Capabilities->end());
  if (repos) {
    for (const cv1::RepoSummary& r : *repos) {
      v.repositories.push_back({.server_id = r.ServerID,
                                .id = r.ID,
                                .display_name = r.DisplayName,
                                .purpose = r.Purpose,
                                .server_deleted = r.ServerDeleted,
                                .access = r.Access,
                                .attached = r.Attached,
                                .sparse = r.Sparse,
                                .local_path = r.LocalPath});
    }
  }
  v.servers.push_back({.id = kServerID, .display_name = "Dom"});
  return v;
}

struct ChosenFolder : platform::FolderPicker {
  std::string path;
  base::Result<platform::PickFolderResult> PickFolder(const base::Context&,
                                                      const platform::PickFolderRequest&) override {
    return platform::PickFolderResult{.path = path, .cancelled = false};
  }
};

std::string Render(std::string_view code, std::string_view key, const platform::StringMap&) {
  return std::string(code) + " " + std::string(key);
}

// The window's service over the daemon, its opened files recorded.
struct Browser {
  HeadBrowserHost Host() {
    HeadBrowserHost host;
    host.projection = [this] { return DaemonView(client); };
    host.render = Render;
    return host;
  }
  explicit Browser(ipcclient::Client c) : client(std::move(c)), daemon(client), service(&daemon, Host()) {
    service.AttachWindow({.emitter = &emitter,
                          .show = {},
                          .hide = {},
                          .picker = &picker,
                          .open = [this](const base::Context&, const std::string& p) -> base::Status {
                            std::lock_guard lock(mu);
                            opened.push_back(p);
                            return base::Ok();
                          }});
  }
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu);
    return opened;
  }
  std::vector<std::string> Names(const std::string& path) {
    auto listed = service.List(path);
    EXPECT_THAT(listed, IsOk());
    std::vector<std::string> names;
    if (!listed) return names;
    for (const auto& e : listed->Entries.value_or(std::vector<cv1::RepoHeadEntry>{})) {
      names.push_back(e.Name + ":" + e.Kind + ":" + e.Availability);
    }
    std::ranges::sort(names);
    return names;
  }
  ipcclient::Client client;
  ChosenFolder picker;
  ContractHeadBrowser daemon;
  HeadBrowserService service;
  testing::RecordingEmitter emitter;
  std::mutex mu;
  std::vector<std::string> opened;
};

// The capability flags of the repository's copy, and what the daemon
// refuses without a call where it offers no release. Releases and folder
// batches are offered on a virtual folder only; moves nowhere yet.
void ExpectFolderActions(HeadBrowserService& service, bool releases) {
  auto repo = service.Repository();
  ASSERT_THAT(repo, IsOk());
  EXPECT_EQ(repo->can_batch, releases);
  EXPECT_EQ(repo->can_release, releases);
  EXPECT_FALSE(repo->can_move);
  if (!releases) {
    auto release = service.Release("docs/report.txt");
    ASSERT_FALSE(release.has_value());
    EXPECT_EQ(release.error().Message(), "HEAD-2014 head.release_unavailable");
  }
  auto move = service.MoveFolder("docs", "archive");
  ASSERT_FALSE(move.has_value());
  EXPECT_EQ(move.error().Message(), "HEAD-2020 head.folder_unavailable");
  auto recover = service.RecoverMove();
  ASSERT_FALSE(recover.has_value());
  EXPECT_EQ(recover.error().Message(), "HEAD-2020 head.folder_unavailable");
}

class HeadBrowserEndToEnd : public ::tavrel::testing::daemon::DaemonEndToEnd {};

TEST_F(HeadBrowserEndToEnd, BrowsesHeadPreviewsAFileAndFillsTheRunningCopy) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon({"TAVREL_CFAPI=/nonexistent/tavrel-cfapi"}));
  ASSERT_NO_FATAL_FAILURE(Enrol());
  ::tavrel::testing::daemon::Attached repo_of;
  ASSERT_NO_FATAL_FAILURE(CreateAndAttach(
      "browse", {{"docs/report.txt", "the report"}, {"photos/a.txt", "photo a"}, {"readme.txt", "hello"}}, repo_of));
  Browser b(GUIClient());
  ASSERT_THAT(b.service.Open(kServerID, repo_of.repo_id), IsOk());
  ASSERT_TRUE(b.emitter.WaitFor(1));
  EXPECT_EQ(b.emitter.Events()[0].data["repo_id"], repo_of.repo_id);
  auto repo = b.service.Repository();
  ASSERT_THAT(repo, IsOk());
  EXPECT_EQ(repo->name, "browse");
  EXPECT_EQ(repo->server_name, "Dom");
  EXPECT_TRUE(repo->attached);

  EXPECT_EQ(b.Names(""), (std::vector<std::string>{"docs:dir:", "photos:dir:", "readme.txt:file:local"}));
  EXPECT_EQ(b.Names("docs"), (std::vector<std::string>{"report.txt:file:local"}));

  ASSERT_THAT(b.service.Preview("docs/report.txt"), IsOk());
  const std::vector<std::string> opened = b.Opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(ReadFile(opened[0]), "the report");
  struct stat st {};
  ASSERT_EQ(::stat(opened[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);

  auto brought = b.service.Materialize("photos");
  ASSERT_THAT(brought, IsOk());
  EXPECT_EQ(brought->State, "attached");
  EXPECT_EQ(brought->LocalPath, repo->local_path);
  auto filled = b.service.Fill();
  ASSERT_THAT(filled, IsOk());
  EXPECT_EQ(filled->State, "attached");
  EXPECT_EQ(ReadFile(fs::path(repo->local_path) / "photos" / "a.txt"), "photo a");

  ASSERT_NO_FATAL_FAILURE(ExpectFolderActions(b.service, /*releases=*/false));
  ASSERT_THAT(b.service.OpenLocal("docs/report.txt"), IsOk());
  EXPECT_EQ(b.Opened().back(), (fs::path(repo->local_path) / "docs" / "report.txt").string());
  auto outside = b.service.OpenLocal("../x");
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().Message(), "HEAD-2002 head.bad_path");
}

class HeadBrowserVirtualFolder : public ::tavrel::testing::daemon::VirtualFolderEndToEnd {
 protected:
  // Whether each file holds its bytes here, by the helper's own answer.
  std::vector<bool> OnDisk(const std::vector<std::string>& rels, const std::map<std::string, std::string>& files) {
    std::vector<bool> out;
    const std::vector<base::json::Value> states = FileStates(rels);
    for (size_t i = 0; i < states.size(); ++i) {
      out.push_back(states[i].value("on_disk", int64_t{-1}) == static_cast<int64_t>(files.at(rels[i]).size()));
    }
    return out;
  }
};

TEST_F(HeadBrowserVirtualFolder, PreviewsAPlaceholderAndBringsItHere) {
  const std::map<std::string, std::string> files = {
      {"a.txt", "hello"}, {"dir/b.txt", std::string(1000, 'b')}, {"dir/sub/c.txt", std::string(7000, 'c')}};
  std::string repo_id, other_id;
  cv1::RepoAnchorCreatePayload create;
  std::optional<cv1::RepoHeadWriteResult> created;
  ASSERT_NO_FATAL_FAILURE(ReadyAnchor(files, repo_id, other_id, create, created));
  ASSERT_NO_FATAL_FAILURE(AwaitFirstPlan());
  const std::vector<std::string> rels = {"a.txt", "dir/b.txt", "dir/sub/c.txt"};
  EXPECT_EQ(OnDisk(rels, files), (std::vector<bool>{false, false, false}));

  Browser b(GUIClient());
  ASSERT_THAT(b.service.Open(kServerID, repo_id), IsOk());
  auto repo = b.service.Repository();
  ASSERT_THAT(repo, IsOk());
  EXPECT_TRUE(repo->attached);
  // A folder of placeholders only is marked remote.
  EXPECT_EQ(b.Names(""), (std::vector<std::string>{"a.txt:file:remote", "dir:dir:remote"}));

  // A preview is read from the server: the placeholder stays without bytes.
  ASSERT_THAT(b.service.Preview("dir/b.txt"), IsOk());
  ASSERT_EQ(b.Opened().size(), 1u);
  EXPECT_EQ(ReadFile(b.Opened()[0]), files.at("dir/b.txt"));
  EXPECT_EQ(OnDisk(rels, files), (std::vector<bool>{false, false, false}));

  auto brought = b.service.Materialize("a.txt");
  ASSERT_THAT(brought, IsOk()) << Logs();
  EXPECT_EQ(brought->State, "attached");
  EXPECT_EQ(OnDisk(rels, files), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(b.Names(""), (std::vector<std::string>{"a.txt:file:local", "dir:dir:remote"}));
  EXPECT_EQ(ReadFile(folder_ / "a.txt"), "hello");
  // A file's release and folder batches are offered here (their roads are
  // the release and batch suites').
  ASSERT_NO_FATAL_FAILURE(ExpectFolderActions(b.service, /*releases=*/true));
}

// A repository without a copy here comes as a virtual folder in the chosen
// folder, named after the repository, followed through its operation.
TEST_F(HeadBrowserVirtualFolder, BringsARepositoryWithoutACopyHereAsAVirtualFolder) {
  std::string repo_id, other_id;
  cv1::RepoAnchorCreatePayload create;
  std::optional<cv1::RepoHeadWriteResult> created;
  ASSERT_NO_FATAL_FAILURE(ReadyAnchor({{"a.txt", "hello"}}, repo_id, other_id, create, created));
  Browser b(GUIClient());
  b.picker.path = (tmp_ / "desk" / "more").string();
  fs::create_directories(b.picker.path);
  ASSERT_THAT(b.service.Open(kServerID, other_id), IsOk());
  auto repo = b.service.Repository();
  ASSERT_THAT(repo, IsOk());
  EXPECT_FALSE(repo->attached);
  auto begun = b.service.Materialize("");
  ASSERT_THAT(begun, IsOk()) << Logs();
  ASSERT_EQ(begun->State, "attaching") << cv1::Marshal(*begun);
  const fs::path copy = fs::path(b.picker.path) / "other";
  EXPECT_EQ(begun->LocalPath, copy.string());
  std::string state;
  ASSERT_TRUE(Eventually("the virtual folder is attached", ::tavrel::testing::daemon::kRunLimit,
                         [&] {
                           auto op = b.service.Operation(begun->OperationID);
                           state = op ? op->State : op.error().Message();
                           return state == "attached";
                         }))
      << state << "\n"
      << Logs();
  repo = b.service.Repository();
  ASSERT_THAT(repo, IsOk());
  EXPECT_TRUE(repo->attached);
  EXPECT_EQ(repo->local_path, copy.string());
  std::string detail;
  ASSERT_TRUE(Eventually("the new virtual folder is ready", ::tavrel::testing::daemon::kRunLimit,
                         [&] { return Phase(other_id, &detail) == "ready"; }))
      << detail << "\n"
      << Logs();
  EXPECT_TRUE(winlayer::cloudfiles::testing::MountedAt(copy.string()));
  EXPECT_TRUE(b.Names("").empty()) << Logs();  // the server made it empty
  // Detached again, so that only the rig's own folder is mounted at its end.
  cv1::RepoDetachPayload detach{.ServerID = kServerID, .RepoID = other_id};
  ASSERT_TRUE(Detach(detach)) << last_ << "\n" << Logs();
  ASSERT_TRUE(Eventually("the new folder is detached and no longer mounted", ::tavrel::testing::daemon::kRunLimit, [&] {
    auto s = Listed(other_id);
    return s && !s->Attached && !winlayer::cloudfiles::testing::MountedAt(copy.string());
  })) << last_;
}

}  // namespace
}  // namespace tavrel::windows
