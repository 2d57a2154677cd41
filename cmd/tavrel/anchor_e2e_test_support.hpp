// anchor_e2e_test_support.hpp: a real daemon serving one repository of
// tavrel-server as a virtual folder: the built cloud-files helper starts the
// real tavrel-cloudfs for the installation's runtime folder, and the folder
// is asked for until it is a ready, mounted root. Skips where mounting is
// refused (no root, no /dev/fuse).
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/cloudfs/service.hpp"
#include "internal/testing/daemon/end_to_end.hpp"
#include "internal/testing/run_tool.hpp"
#include "internal/winlayer/cloudfiles/cloudfiles.hpp"
#include "internal/winlayer/cloudfiles/testing/service_process.hpp"
#include "pkg/base/split.hpp"

namespace tavrel::cmd::testsupport {

using namespace ::tavrel::testing::daemon;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;

namespace cf = winlayer::cloudfiles;

// The anchor tree file as the daemon last saved it (null while none).
inline base::json::Value TreeFile(const fs::path& folder) {
  std::error_code ec;
  const fs::path file = folder / ".tavrel" / "anchor-tree.json";
  if (!fs::exists(file, ec)) return nullptr;
  auto doc = base::json::Decode(ReadFile(file));
  return doc ? *doc : base::json::Value(nullptr);
}

// Whether every entry of the tree file carries the remote identity of the
// file's revision (none the plain path of a tree built from the seed).
inline bool RemoteIdentitiesAt(const fs::path& folder, int64_t revision) {
  const base::json::Value tree = TreeFile(folder);
  if (!tree.is_object() || tree.value("revision", int64_t{-1}) != revision) return false;
  const std::string prefix = "tavrel.remote/v1:" + std::to_string(revision) + ":";
  for (const auto& n : tree["nodes"]) {
    if (!n.value("identity", std::string()).starts_with(prefix)) return false;
  }
  return true;
}

class VirtualFolders : public DaemonEndToEnd {
 protected:
  // Waits until the first plan after the connection is applied: every
  // entry carries the remote identity of the tree file's revision. Until
  // then the refresh rewrites each placeholder, holding it against every
  // other open for a moment.
  void AwaitFirstPlan() {
    ASSERT_TRUE(Eventually("the first plan is applied", kRunLimit,
                           [&] {
                             const base::json::Value tree = TreeFile(folder_);
                             return tree.is_object() &&
                                    RemoteIdentitiesAt(folder_, tree.value("revision", int64_t{-1}));
                           }))
        << base::json::Encode(TreeFile(folder_)) << "\n"
        << Logs();
  }

  void SetUp() override {
    if (auto why = cf::testing::FuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a virtual folder needs root here";
    DaemonEndToEnd::SetUp();
  }

  void TearDown() override {
    DaemonEndToEnd::TearDown();
    cf::testing::StopServiceAt(home_.runtime() / "tavrel" / "cloudfs.sock");
    if (!folder_.empty())
      base::IgnoreError(cloudfs::ClearStaleMounts(folder_.string()), "the folder goes with the test");
  }

  std::vector<std::string> Env() const {
    return {std::string("TAVREL_CFAPI=") + TAVREL_CFAPI_BIN, "TAVREL_REGISTRY_MACHINE=" + (tmp_ / "HKLM.json").string(),
            "TAVREL_SHELL_NOTIFY_LOG=" + (tmp_ / "notify.log").string()};
  }

  // The anchor's runtime phase as repo.status shows it ("" while none).
  std::string Phase(const std::string& repo_id, std::string* detail = nullptr) {
    auto st = Status(repo_id);
    if (!st || !st->AnchorRuntime) return "";
    if (detail != nullptr) *detail = st->AnchorRuntime->Detail;
    return st->AnchorRuntime->Phase;
  }

  // The helper's own answers about items of the virtual folder, in order.
  std::vector<base::json::Value> FileStates(const std::vector<std::string>& rels) {
    base::ProcessSpec spec;
    spec.program = TAVREL_CFAPI_BIN;
    spec.args = {"file-states", "--root", folder_.string()};
    spec.env = home_.Env();
    base::RunOptions opts;
    std::string in;
    for (const std::string& rel : rels) in += rel + "\n";
    opts.stdin_data = in;
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 120s);
    auto r = base::Run(ctx, spec, opts);
    cancel();
    auto doc = base::json::Decode(base::TrimSpace(r.stdout_data));
    EXPECT_TRUE(doc.has_value() && doc->contains("states")) << r.stdout_data << r.stderr_data;
    std::vector<base::json::Value> out;
    if (doc && doc->contains("states")) {
      for (const auto& st : (*doc)["states"]) out.push_back(st);
    }
    return out;
  }

  // Whether the user's GTK bookmarks hold a line for the folder.
  bool Bookmarked() const {
    const fs::path file = tmp_ / "home" / ".config" / "gtk-3.0" / "bookmarks";
    std::error_code ec;
    if (!fs::exists(file, ec)) return false;
    return ReadFile(file).find("file://" + folder_.string() + " ") != std::string::npos;
  }

  std::optional<cv1::RepoExplorerShortcutStatus> Shortcut(const std::string& repo_id,
                                                          std::optional<bool> visible = std::nullopt,
                                                          const std::string& wc_id = "") {
    cv1::RepoExplorerShortcutPayload p;
    p.ServerID = kServerID;
    p.RepoID = repo_id;
    p.Visible = visible;
    p.WCID = wc_id;
    return CallFor<cv1::RepoExplorerShortcutStatus>("repo.explorer_shortcut", cv1::Marshal(p));
  }

  bool Advertises(const std::string& capability) {
    auto hello = CallFor<cv1::HelloResult>("system.hello", "{}");
    if (!hello || !hello->Capabilities) return false;
    return std::find(hello->Capabilities->begin(), hello->Capabilities->end(), capability) !=
           hello->Capabilities->end();
  }

  static pid_t ProcessWith(const std::string& text) { return cf::testing::ProcessWithCommandLine(text); }
  static pid_t ProcessWith(const std::vector<std::string>& texts) { return cf::testing::ProcessWithCommandLine(texts); }

  // The connected helper serving the folder.
  pid_t ConnectedHelper() const { return ProcessWith("connect --root " + folder_.string()); }

  // Enrols, makes the repository "docs" (and "other") holding files, and
  // asks for the repository as a virtual folder in desk/docs until it is
  // ready.
  void ReadyAnchor(const std::map<std::string, std::string>& files, std::string& repo_id, std::string& other_id,
                   cv1::RepoAnchorCreatePayload& create, std::optional<cv1::RepoHeadWriteResult>& created,
                   const std::vector<std::string>& more_env = {}) {
    std::vector<std::string> env = Env();
    env.insert(env.end(), more_env.begin(), more_env.end());
    ASSERT_NO_FATAL_FAILURE(EnrolFollowingEvery("2s", env));
    repo_id = server_.Admin("create-repo", {"docs", ClientID()});
    ASSERT_FALSE(repo_id.empty());
    other_id = server_.Admin("create-repo", {"other", ClientID()});
    ASSERT_FALSE(other_id.empty());
    Write(tmp_ / "seed", files);
    auto seeded = Tool({"svn", "import", "-q", "-m", "seed", (tmp_ / "seed").string(), URL(ServerRepository(repo_id))});
    ASSERT_TRUE(seeded.exit.Success()) << seeded.stderr_data;
    ASSERT_TRUE(Eventually("the daemon offers the repositories", kRunLimit, [&] {
      auto s = Listed(repo_id);
      auto o = Listed(other_id);
      return s && !s->Attached && s->Access == "rw" && o && !o->Attached;
    }));

    // Switched on for the server, then asked for on an empty folder.
    cv1::VirtualFoldersPayload on;
    on.ServerID = kServerID;
    on.Enabled = true;
    auto switched = CallFor<cv1::VirtualFoldersStatus>("server.virtual_folders", cv1::Marshal(on));
    ASSERT_TRUE(switched) << last_ << "\n" << Logs();
    EXPECT_TRUE(switched->Enabled);
    folder_ = tmp_ / "desk" / "docs";
    fs::create_directories(folder_);
    create.ServerID = kServerID;
    create.RepoID = repo_id;
    create.LocalPath = folder_.string();
    ASSERT_TRUE(Eventually("the anchor is asked for", kRunLimit, [&] {
      created = CallFor<cv1::RepoHeadWriteResult>("repo.anchor_create", cv1::Marshal(create));
      return created.has_value();
    })) << last_;
    EXPECT_EQ(created->State, "attaching");

    std::string detail;
    ASSERT_TRUE(
        Eventually("the virtual folder is ready", kAttachLimit, [&] { return Phase(repo_id, &detail) == "ready"; }))
        << Phase(repo_id, &detail) << ": " << detail;
    ASSERT_TRUE(cf::testing::MountedAt(folder_.string()));
  }

  // The records of the fetch timing trace written so far.
  std::vector<base::json::Value> TraceRecords() const {
    const fs::path folder = home_.state() / "cfapi-fetch-trace";
    std::vector<base::json::Value> out;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return out;
    for (const auto& e : fs::directory_iterator(folder)) {
      for (std::string_view line : base::SplitAt(ReadFile(e.path()), "\n")) {
        if (auto doc = base::json::Decode(line); doc && doc->is_object()) out.push_back(std::move(*doc));
      }
    }
    return out;
  }
  // The Subversion helper processes the daemon's fetches started, as the
  // trace recorded them so far.
  int TracedServerReads() const {
    int reads = 0;
    for (const base::json::Value& r : TraceRecords()) {
      const auto command = r.find("command");
      if (r.value("source", std::string()) != "svn" || command == r.end() || !command->is_object()) continue;
      if (command->value("phase", std::string()) == "process" && command->value("outcome", std::string()) == "begin")
        reads++;
    }
    return reads;
  }
  // The fetch lines the download guard refused.
  int TracedRefusals() const {
    int refused = 0;
    for (const base::json::Value& r : TraceRecords()) {
      if (r.value("phase", std::string()) == "request_refused" && r.value("outcome", std::string()) == "guard")
        refused++;
    }
    return refused;
  }

  fs::path folder_;

  // The folder ReadyAnchor imports whole as the repository's first revision:
  // files written there beforehand are imported beside the ones it is given,
  // so a large seed need not be held in memory.
  fs::path SeedFolder() const { return tmp_ / "seed"; }
};

}  // namespace tavrel::cmd::testsupport
