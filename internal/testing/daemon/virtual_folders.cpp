// virtual_folders.cpp: the virtual-folder rig's steps and readers.
#include "internal/testing/daemon/virtual_folders.hpp"

#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "internal/cloudfs/service.hpp"
#include "pkg/base/split.hpp"

namespace tavrel::testing::daemon {

namespace cf = winlayer::cloudfiles;

std::string CloudFilesHelper() { return TAVREL_RIG_CFAPI_BIN; }

// A missing file and one that does not decode both give null instead of failing the test, so a
// polling caller can simply look again.
base::json::Value TreeFile(const fs::path& folder) {
  std::error_code ec;
  const fs::path file = folder / ".tavrel" / "anchor-tree.json";
  if (!fs::exists(file, ec)) return nullptr;
  auto doc = base::json::Decode(ReadFile(file));
  return doc ? *doc : base::json::Value(nullptr);
}

// For revision 7 each identity must start with "tavrel.remote/v1:7:"; the closing colon keeps
// revision 70 from matching. A node without an identity fails the check, while an empty node list
// passes it.
bool RemoteIdentitiesAt(const fs::path& folder, int64_t revision) {
  const base::json::Value tree = TreeFile(folder);
  if (!tree.is_object() || tree.value("revision", int64_t{-1}) != revision) return false;
  const std::string prefix = "tavrel.remote/v1:" + std::to_string(revision) + ":";
  for (const auto& n : tree["nodes"]) {
    if (!n.value("identity", std::string()).starts_with(prefix)) return false;
  }
  return true;
}

void VirtualFolderEndToEnd::SetUp() {
  // Both skips come before the base SetUp, so a machine that cannot mount starts no server or
  // daemon. Since gtest calls TearDown even after a skip, TearDown has to cope with a rig that was
  // never set up.
  if (auto why = cf::testing::FuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a virtual folder needs root here";
  DaemonEndToEnd::SetUp();
}

void VirtualFolderEndToEnd::TearDown() {
  DaemonEndToEnd::TearDown();
  cf::testing::StopServiceAt(home_.runtime() / "tavrel" / "cloudfs.sock");
  // folder_ stays empty until ReadyAnchor chooses it, so a skipped or early failed test has no
  // mount to clear. A folder cannot be removed while something is mounted on it, hence the
  // clearing before the temporary folder goes.
  if (!folder_.empty()) {
    base::IgnoreError(cloudfs::ClearStaleMounts(folder_.string()), "the folder goes with the test");
  }
}

// The files lie in the test's own temporary folder and their paths stay the same for the whole
// test, so a daemon started again by RestartUntilReady works with the files its predecessor used.
std::vector<std::string> VirtualFolderEndToEnd::Env() const {
  return {"TAVREL_CFAPI=" + CloudFilesHelper(), "TAVREL_REGISTRY_MACHINE=" + (tmp_ / "HKLM.json").string(),
          "TAVREL_SHELL_NOTIFY_LOG=" + (tmp_ / "notify.log").string()};
}

// Needs the folder_ that ReadyAnchor set, since the recovery file is looked for below it.
void VirtualFolderEndToEnd::RestartUntilReady(const std::string& repo_id, const std::vector<std::string>& more) {
  std::vector<std::string> env = Env();
  env.insert(env.end(), more.begin(), more.end());
  ASSERT_NO_FATAL_FAILURE(StartDaemon(env));
  std::string detail;
  // On failure the message asks for the phase once more; << evaluates from left to right, so
  // detail is filled by that call before it is printed.
  ASSERT_TRUE(
      Eventually("the virtual folder is ready again", kAttachLimit, [&] { return Phase(repo_id, &detail) == "ready"; }))
      << Phase(repo_id, &detail) << ": " << detail << "\n"
      << Logs();
  // The ready phase alone is not enough here: the daemon's status must report no recovery and the
  // recovery file must be gone from the folder as well.
  ASSERT_TRUE(Eventually("the working copy needs no recovery", kRunLimit, [&] {
    auto st = Status(repo_id);
    return st && !st->WorkingCopyRecovery && !fs::exists(folder_ / ".tavrel" / "state" / "working-copy-recovery.json");
  })) << Logs();
}

std::optional<cv1::VirtualFoldersStatus> VirtualFolderEndToEnd::SwitchVirtualFolders(bool enabled) {
  cv1::VirtualFoldersPayload p;
  p.ServerID = kServerID;
  p.Enabled = enabled;
  return CallFor<cv1::VirtualFoldersStatus>("server.virtual_folders", cv1::Marshal(p));
}

// The order matters: create-repo needs the client identifier that the enrolment gives, the import
// needs the repository, and virtual folders are switched on only after the daemon has listed both
// repositories as unattached. The second repository gets no files.
void VirtualFolderEndToEnd::OfferVirtualFolders(const std::map<std::string, std::string>& files, std::string& repo_id,
                                                std::string& other_id, const std::vector<std::string>& more_env) {
  std::vector<std::string> env = Env();
  env.insert(env.end(), more_env.begin(), more_env.end());
  ASSERT_NO_FATAL_FAILURE(EnrolFollowingEvery("2s", env));
  repo_id = server_.Admin("create-repo", {"docs", ClientID()});
  ASSERT_FALSE(repo_id.empty());
  other_id = server_.Admin("create-repo", {"other", ClientID()});
  ASSERT_FALSE(other_id.empty());
  Write(SeedFolder(), files);
  auto seeded = Tool({"svn", "import", "-q", "-m", "seed", SeedFolder().string(), URL(ServerRepository(repo_id))});
  ASSERT_TRUE(seeded.exit.Success()) << seeded.stderr_data;
  ASSERT_TRUE(Eventually("the daemon offers the repositories", kRunLimit, [&] {
    auto s = Listed(repo_id);
    auto o = Listed(other_id);
    return s && !s->Attached && s->Access == "rw" && o && !o->Attached;
  }));
  auto switched = SwitchVirtualFolders(true);
  ASSERT_TRUE(switched) << last_ << "\n" << Logs();
  EXPECT_TRUE(switched->Enabled);
}

// create and created are handed back so that a test can send the very same request again or look
// into the first accepted answer.
void VirtualFolderEndToEnd::ReadyAnchor(const std::map<std::string, std::string>& files, std::string& repo_id,
                                        std::string& other_id, cv1::RepoAnchorCreatePayload& create,
                                        std::optional<cv1::RepoHeadWriteResult>& created,
                                        const std::vector<std::string>& more_env) {
  ASSERT_NO_FATAL_FAILURE(OfferVirtualFolders(files, repo_id, other_id, more_env));
  // Asked for on an empty folder.
  folder_ = tmp_ / "desk" / "docs";
  fs::create_directories(folder_);
  create.ServerID = kServerID;
  create.RepoID = repo_id;
  create.LocalPath = folder_.string();
  ASSERT_TRUE(Eventually("the anchor is asked for", kRunLimit, [&] {
    created = CallFor<cv1::RepoHeadWriteResult>("repo.anchor_create", cv1::Marshal(create));
    return created.has_value();
  })) << last_;
  // The accepted answer only says that the work has begun; the wait below follows it to the ready
  // phase.
  EXPECT_EQ(created->State, "attaching");

  std::string detail;
  ASSERT_TRUE(
      Eventually("the virtual folder is ready", kAttachLimit, [&] { return Phase(repo_id, &detail) == "ready"; }))
      << Phase(repo_id, &detail) << ": " << detail;
  // The phase is the daemon's own word, so the mount is checked separately.
  ASSERT_TRUE(cf::testing::MountedAt(folder_.string()));
}

// Takes the revision from the tree file itself, so whichever revision the plan was made for will
// do. The file is read twice in a look; if it changes revision in between, the two disagree, the
// look counts as false and the next one tries again.
void VirtualFolderEndToEnd::AwaitFirstPlan() {
  ASSERT_TRUE(Eventually("the first plan is applied", kRunLimit,
                         [&] {
                           const base::json::Value tree = TreeFile(folder_);
                           return tree.is_object() && RemoteIdentitiesAt(folder_, tree.value("revision", int64_t{-1}));
                         }))
      << base::json::Encode(TreeFile(folder_)) << "\n"
      << Logs();
}

// Without a status or an anchor runtime the phase is "" and detail keeps what an earlier call put
// there.
std::string VirtualFolderEndToEnd::Phase(const std::string& repo_id, std::string* detail) {
  auto st = Status(repo_id);
  if (!st || !st->AnchorRuntime) return "";
  if (detail != nullptr) *detail = st->AnchorRuntime->Detail;
  return st->AnchorRuntime->Phase;
}

// Sends the helper one relative path per line on its standard input, so a path must not contain a
// line break. Unusable output records a failure but still returns an empty list; callers must
// check the size before they index it.
std::vector<base::json::Value> VirtualFolderEndToEnd::FileStates(const std::vector<std::string>& rels) {
  base::ProcessSpec spec;
  spec.program = CloudFilesHelper();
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

bool VirtualFolderEndToEnd::Bookmarked() const {
  const fs::path file = tmp_ / "home" / ".config" / "gtk-3.0" / "bookmarks";
  std::error_code ec;
  if (!fs::exists(file, ec)) return false;
  // The space after the path ends the match where a bookmark's label begins: a bookmark of "docs2"
  // does not pass for "docs", and one without a label is not found.
  return ReadFile(file).find("file://" + folder_.string() + " ") != std::string::npos;
}

std::optional<cv1::RepoExplorerShortcutStatus> VirtualFolderEndToEnd::Shortcut(const std::string& repo_id,
                                                                               std::optional<bool> visible,
                                                                               const std::string& wc_id) {
  cv1::RepoExplorerShortcutPayload p;
  p.ServerID = kServerID;
  p.RepoID = repo_id;
  p.Visible = visible;
  p.WCID = wc_id;
  return CallFor<cv1::RepoExplorerShortcutStatus>("repo.explorer_shortcut", cv1::Marshal(p));
}

// False also covers a daemon that did not answer, so a test that a capability is absent should
// know that the daemon is up.
bool VirtualFolderEndToEnd::Advertises(const std::string& capability) {
  auto hello = CallFor<cv1::HelloResult>("system.hello", "{}");
  if (!hello || !hello->Capabilities) return false;
  return std::find(hello->Capabilities->begin(), hello->Capabilities->end(), capability) != hello->Capabilities->end();
}

pid_t VirtualFolderEndToEnd::ProcessWith(const std::string& text) { return cf::testing::ProcessWithCommandLine(text); }

pid_t VirtualFolderEndToEnd::ProcessWith(const std::vector<std::string>& texts) {
  return cf::testing::ProcessWithCommandLine(texts);
}

// Records of different files come in no set order, because a directory iterator promises none; the
// counts built on this do not depend on it.
std::vector<base::json::Value> VirtualFolderEndToEnd::TraceRecords() const {
  const fs::path folder = home_.state() / "cfapi-fetch-trace";
  std::vector<base::json::Value> out;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return out;
  for (const auto& e : fs::directory_iterator(folder)) {
    for (std::string_view line : base::SplitAt(ReadFile(e.path()), "\n")) {
      // Lines that are not a JSON object, such as an empty one, are passed over without failing
      // the test.
      if (auto doc = base::json::Decode(line); doc && doc->is_object()) out.push_back(std::move(*doc));
    }
  }
  return out;
}

// Counts from the start of the trace, so the reads of a single step are the difference between a
// count before it and one after it.
int VirtualFolderEndToEnd::TracedServerReads() const {
  int reads = 0;
  for (const base::json::Value& r : TraceRecords()) {
    const auto command = r.find("command");
    if (r.value("source", std::string()) != "svn" || command == r.end() || !command->is_object()) continue;
    // Only the beginning counts: a process that leaves a "begin" record and later one with another
    // outcome adds 1, not 2, and a read that fails after it began is still counted.
    if (command->value("phase", std::string()) == "process" && command->value("outcome", std::string()) == "begin")
      reads++;
  }
  return reads;
}

int VirtualFolderEndToEnd::TracedRefusals() const {
  int refused = 0;
  for (const base::json::Value& r : TraceRecords()) {
    // Here phase and outcome are read from the record itself, not from its command object as for
    // server reads.
    if (r.value("phase", std::string()) == "request_refused" && r.value("outcome", std::string()) == "guard") refused++;
  }
  return refused;
}

}  // namespace tavrel::testing::daemon
