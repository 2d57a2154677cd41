// anchor_delete_e2e_test_support.hpp: the rig of a virtual folder's file
// deletes through the mount, shared by the delete's end-to-end suite and
// its bench: a ready anchor whose scans can be held around an rm, the rm
// repeated as a user would after a busy refusal, and the server's delete
// commits, the tree file and the evidence read back.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/tavrel/anchor_e2e_test_support.hpp"
#include "pkg/base/json.hpp"
#include "pkg/runtime/kill_point.hpp"

namespace tavrel::cmd::testsupport {

inline constexpr std::string_view kDeleteMessage = "Tavrel: delete file";

class AnchorDeleteRig : public VirtualFolders {
 protected:
  // The anchor of files, running, with its first plan applied: only then
  // do its placeholders carry the remote identities a delete is asked
  // about.
  void Ready(const std::map<std::string, std::string>& files, std::vector<std::string> more = {}) {
    cv1::RepoAnchorCreatePayload create;
    std::optional<cv1::RepoHeadWriteResult> created;
    ASSERT_NO_FATAL_FAILURE(ReadyAnchor(files, repo_id_, other_id_, create, created, Quiet(std::move(more))));
    ASSERT_NO_FATAL_FAILURE(WaitRunning(repo_id_));
    ASSERT_NO_FATAL_FAILURE(AwaitFirstPlan());
  }

  // The server's delete commits: for each, the paths it deleted, and
  // whether it carries the operation identifier.
  struct deleteCommit {
    std::vector<std::string> deleted;
    bool identified = false;
  };
  std::vector<deleteCommit> DeleteCommits() {
    auto log = Tool({"svn", "log", "-v", "--xml", "--with-all-revprops", URL(ServerRepository(repo_id_))});
    EXPECT_TRUE(log.exit.Success()) << log.stderr_data;
    std::vector<deleteCommit> out;
    const std::string& xml = log.stdout_data;
    for (size_t at = xml.find("<logentry"); at != std::string::npos; at = xml.find("<logentry", at + 1)) {
      const size_t end = xml.find("</logentry>", at);
      const std::string entry = xml.substr(at, end - at);
      if (entry.find("<msg>" + std::string(kDeleteMessage) + "</msg>") == std::string::npos) continue;
      deleteCommit c;
      c.identified = entry.find("name=\"tavrel:commit-id\"") != std::string::npos;
      for (size_t p = entry.find("action=\"D\""); p != std::string::npos; p = entry.find("action=\"D\"", p + 1)) {
        const size_t open = entry.find('>', p) + 1;
        c.deleted.push_back(entry.substr(open, entry.find('<', open) - open));
      }
      out.push_back(std::move(c));
    }
    return out;
  }

  fs::path State() const { return folder_ / ".tavrel" / "state"; }
  // The delete evidence left in the state folder.
  std::vector<std::string> Evidence() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(State(), ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("remote-file-delete.")) out.push_back(name);
    }
    return out;
  }
  bool InTree(const std::string& rel) const {
    const base::json::Value tree = TreeFile(folder_);
    if (!tree.is_object() || !tree.contains("nodes") || !tree["nodes"].is_array()) return true;
    for (const auto& n : tree["nodes"]) {
      if (n.value("Path", std::string()) == rel) return true;
    }
    return false;
  }
  // Settled: the tree and the working copy lack the file, no evidence.
  bool Retired(const std::string& rel) { return Evidence().empty() && !InTree(rel); }

  // A delete is refused as busy while changes are staged for publication,
  // and a cycle staging one (the tests' own writes, say) would make an rm's
  // outcome depend on when it ran. The rig holds new scan cycles back
  // around its rm, and repeats the rm as the user would after a busy
  // refusal or a cancelled one.
  fs::path HoldFile() const { return tmp_ / "scan-hold"; }
  // The rig's daemon, its scans held on demand.
  std::vector<std::string> Quiet(std::vector<std::string> more = {}) const {
    more.push_back(HoldScans());
    return more;
  }
  std::string HoldScans() const {
    return std::string(runtime::kHoldPointEnv) + "=" + std::string(runtime::kHoldScanCycle) + "=" +
           HoldFile().string() + ";" + std::string(runtime::kHoldScanWalk) + "=" + WalkHold().string() + ";" +
           std::string(runtime::kHoldUnportableSweep) + "=" + SweepHold().string() + ";" +
           std::string(runtime::kHoldAnchorLocalWalk) + "=" + LocalWalkHold().string() + ";" +
           std::string(runtime::kHoldAnchorFolderLook) + "=" + FolderLookHold().string() + ";" +
           std::string(runtime::kHoldPoll) + "=" + PollHold().string() + ";" + std::string(runtime::kHoldPollStatus) +
           "=" + PollStatusHold().string() + ";" + std::string(runtime::kHoldDeleteSend) + "=" + SendHold().string();
  }
  // Where a scan cycle's walk and the portable-name sweep read the tree, the
  // daemon holds them on demand: a delete must be decided while either
  // reads the file's folder, which the kernel holds for the pending unlink.
  fs::path WalkHold() const { return tmp_ / "walk-hold"; }
  fs::path SweepHold() const { return tmp_ / "sweep-hold"; }
  // Where the anchor's local-state pass walks its slice and its folder-state
  // refresh reads a folder, both of which read through the mount.
  fs::path LocalWalkHold() const { return tmp_ / "local-walk-hold"; }
  fs::path FolderLookHold() const { return tmp_ / "folder-look-hold"; }
  // Where the working copy's poll of the server begins, and where a
  // completed delete is about to be sent.
  fs::path PollHold() const { return tmp_ / "poll-hold"; }
  // Where a poll that found the server ahead reads the copy's status,
  // through the mount.
  fs::path PollStatusHold() const { return tmp_ / "poll-status-hold"; }
  fs::path SendHold() const { return tmp_ / "send-hold"; }
  static fs::path Held(const fs::path& hold) { return hold.string() + ".held"; }
  // A cycle and a sweep, each held where it is about to read the tree. The
  // sweep runs when the gate refuses a name, so a file of such a name (left
  // behind) wakes it before the walk is held.
  void HoldWalkers(const std::string& unportable_rel) {
    WriteFile(SweepHold(), "");
    WriteFile(folder_ / unportable_rel, "held back");
    ASSERT_TRUE(Eventually("the sweep is held", kRunLimit, [&] { return fs::exists(Held(SweepHold())); })) << Logs();
    WriteFile(WalkHold(), "");
    ASSERT_TRUE(Eventually("a walk is held", kRunLimit, [&] { return fs::exists(Held(WalkHold())); })) << Logs();
  }
  void ReleaseWalkers() {
    for (const fs::path& hold : {WalkHold(), SweepHold()}) Release(hold);
  }
  // One reader held where it is about to read.
  void HoldReader(const fs::path& hold) {
    WriteFile(hold, "");
    ASSERT_TRUE(Eventually("the reader is held", kRunLimit, [&] { return fs::exists(Held(hold)); })) << Logs();
  }
  static void Release(const fs::path& hold) {
    fs::remove(hold);
    fs::remove(Held(hold));
  }
  // What the repeated rm took: its runs, the first run's start and the
  // last run's end (the waits between runs included).
  struct removal {
    int runs = 0;
    std::chrono::steady_clock::time_point started, ended;
  };
  // The last rm's result.
  base::RunResult Remove(const std::string& rel, removal* trace = nullptr) {
    WriteFile(HoldFile(), "");
    base::RunResult rm = RemoveRepeatingBusy(rel, trace);
    fs::remove(HoldFile());
    return rm;
  }
  base::RunResult RemoveRepeatingBusy(const std::string& rel, removal* trace = nullptr) {
    return RemoveRepeatingBusy(std::vector<std::string>{rel}, trace);
  }
  // One rm of all of rels; a repeat names those still there.
  base::RunResult RemoveRepeatingBusy(const std::vector<std::string>& rels, removal* trace = nullptr) {
    const auto until = std::chrono::steady_clock::now() + kRunLimit;
    removal seen_rm;
    for (;;) {
      const size_t seen = AnyRefusals();
      const size_t connected = Connections();
      const auto from = std::chrono::steady_clock::now();
      std::vector<std::string> argv = {"rm"};
      for (const std::string& rel : rels) {
        if (seen_rm.runs == 0 || fs::exists(folder_ / rel)) argv.push_back((folder_ / rel).string());
      }
      auto rm = Tool(argv);
      seen_rm.ended = std::chrono::steady_clock::now();
      if (seen_rm.runs++ == 0) seen_rm.started = from;
      if (trace != nullptr) *trace = seen_rm;
      if (rm.exit.Success() || std::chrono::steady_clock::now() > until) return rm;
      // A provider that reconnects (the shell's registration turn) fails
      // the question it was asked with EIO, and until it is back the
      // filter refuses the delete as the provider not running: the user
      // repeats once it is connected again and its first plan is applied
      // (while that plan names the placeholders anew, a delete finds the
      // tree file behind them and is refused).
      if (rm.stderr_data.find("Input/output error") != std::string::npos ||
          rm.stderr_data.find("Host is down") != std::string::npos) {
        if (!Eventually("the provider is back", kRunLimit,
                        [&] { return Connections() > connected && PlanApplied(); })) {
          return rm;
        }
        continue;
      }
      // The daemon's log line of a refusal may follow the refusal itself.
      if (!Eventually("the refusal is logged", kRunLimit, [&] { return AnyRefusals() > seen; }) || !LastRefusalBusy()) {
        return rm;
      }
    }
  }
  // Whether every entry of the tree file carries the identity of the
  // tree's revision, as the first plan after a connection leaves them.
  bool PlanApplied() const {
    const base::json::Value tree = TreeFile(folder_);
    return tree.is_object() && RemoteIdentitiesAt(folder_, tree.value("revision", int64_t{-1}));
  }
  size_t Connections() const { return Count("anchor connected at"); }
  bool LastRefusalBusy() const {
    const std::string logs = LogText();
    const size_t at = logs.rfind(kAnyRefusal);
    if (at == std::string::npos) return false;
    const std::string line = logs.substr(at, logs.find('\n', at) - at);
    return line.find("context deadline exceeded") != std::string::npos ||
           line.find("context canceled") != std::string::npos ||
           line.find("working copy writer is busy") != std::string::npos ||
           line.find("working copy is not running") != std::string::npos;
  }
  // The refusals recorded for the user about rel, by their texts.
  std::vector<std::string> Refusals(const std::string& rel) const {
    std::vector<std::string> out;
    const std::string prefix = "[FILE-3001] repo.file_delete_failed: " + rel + ": ";
    const std::string lines = ReadFile(folder_ / ".tavrel" / "logs" / "errors.jsonl");
    for (std::string_view line : base::SplitFields(lines, '\n')) {
      base::Result<base::json::Value> v = base::json::Decode(std::string(line));
      if (!v || !v->is_object() || v->value("key", std::string()) != "repo.file_delete_failed") continue;
      const std::string details = v->value("details", std::string());
      if (details.starts_with(prefix)) out.push_back(details.substr(prefix.size()));
    }
    return out;
  }
  // The served repository's youngest revision, and that of the folder's
  // tree file (-1 while none).
  int64_t ServerHead() {
    auto look = Tool({"svnlook", "youngest", ServerRepository(repo_id_).string()});
    return look.exit.Success() ? std::stoll(look.stdout_data) : -1;
  }
  int64_t TreeRevision() const {
    const base::json::Value tree = TreeFile(folder_);
    return tree.is_object() ? tree.value("revision", int64_t{-1}) : -1;
  }
  // Every refusal the daemon logs: a preparation's, and the transport's own
  // (a decision past its deadline, a full queue).
  size_t AnyRefusals() const { return Count(kAnyRefusal); }
  static constexpr std::string_view kRefused = "file deletion refused; evidence preserved if pending: ";
  static constexpr std::string_view kAnyRefusal = "file deletion refused";

  std::string repo_id_;
  // The server's second repository, which the anchor never sees.
  std::string other_id_;

 private:
  // How often the daemon's log holds text.
  size_t Count(std::string_view text) const {
    const std::string logs = LogText();
    size_t n = 0;
    for (size_t at = logs.find(text); at != std::string::npos; at = logs.find(text, at + 1)) n++;
    return n;
  }
};

}  // namespace tavrel::cmd::testsupport
