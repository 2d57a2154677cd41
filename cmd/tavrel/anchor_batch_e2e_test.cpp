// The folder actions of a virtual folder with real processes only
// (tavrel-server on loopback, the daemon with the built Subversion and
// cloud-files helpers and filter): a folder previewed and then downloaded
// or released file by file, a change between preview and confirmation
// refused without effect, a file refused midway giving "partial", the
// folders' availability in the server browser, and a release queued to run
// in the background, also across a daemon killed while it ran. Needs root
// and /dev/fuse; skips where mounting is refused.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cmd/tavrel/anchor_e2e_test_support.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/runtime/kill_point.hpp"

namespace tavrel::cmd::testsupport {
namespace {

const std::map<std::string, std::string> kFiles = {{"box/a.txt", "first file\n"},
                                                   {"box/sub/b.txt", "second file, one level down\n"},
                                                   {"box/z.txt", std::string(70000, 'z')},
                                                   {"half/one.txt", "one\n"},
                                                   {"half/two.txt", "two\n"},
                                                   {"top.txt", "top\n"}};
const std::vector<std::string> kBox = {"box/a.txt", "box/sub/b.txt", "box/z.txt"};

class AnchorBatch : public VirtualFolders {
 protected:
  void Ready(const std::vector<std::string>& more_env = {}) {
    std::string other_id;
    cv1::RepoAnchorCreatePayload create;
    std::optional<cv1::RepoHeadWriteResult> created;
    ASSERT_NO_FATAL_FAILURE(ReadyAnchor(kFiles, repo_id_, other_id, create, created, more_env));
    ASSERT_NO_FATAL_FAILURE(WaitRunning(repo_id_));
    ASSERT_NO_FATAL_FAILURE(AwaitFirstPlan());
  }
  // Ready with the daemon built without a native-file manifest, which runs
  // the helper TAVREL_NATIVE_SVN names: a script that notes each run's
  // arguments and then becomes the real tavrel-svn, so that every run is
  // counted however short it lives. False (nothing counted) when this build
  // has no helper.
  bool ReadyCounting() {
#ifdef TAVREL_SVN_PATH
    if (fs::exists(TAVREL_SVN_PATH)) {
      const fs::path helper = tmp_ / "counting-tavrel-svn";
      WriteFile(helper, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + Runs().string() + "'\nexec '" +
                            std::string(TAVREL_SVN_PATH) + "' \"$@\"\n");
      fs::permissions(helper, fs::perms::owner_all);
      UseDaemonProgram(TAVREL_NOMANIFEST_BIN);
      Ready({"TAVREL_NATIVE_SVN=" + helper.string()});
      return true;
    }
#endif
    Ready();
    return false;
  }
  fs::path Runs() const { return tmp_ / "helper-runs.txt"; }
  // The counted runs of verb whose targets (after "--") are all among
  // paths, each as its list of targets.
  std::vector<std::vector<std::string>> RunsOn(std::string_view verb, const std::vector<std::string>& paths) const {
    std::vector<std::vector<std::string>> out;
    if (!fs::exists(Runs())) return out;
    for (std::string_view line : base::SplitAt(ReadFile(Runs()), "\n")) {
      const size_t dashes = line.find(" -- ");
      if (!line.starts_with(std::string(verb) + " ") || dashes == std::string_view::npos) continue;
      std::vector<std::string> targets;
      for (std::string_view t : base::SplitAt(line.substr(dashes + 4), " ")) {
        if (!t.empty()) targets.emplace_back(t);
      }
      const bool ours = !targets.empty() && std::ranges::all_of(targets, [&](const std::string& t) {
        return std::ranges::find(paths, t) != paths.end();
      });
      if (ours) out.push_back(std::move(targets));
    }
    return out;
  }

  // Asks as a user does who asks again while the folder is busy for a
  // moment with the daemon's own work: HEAD-2018, and HEAD-2016 while the
  // daemon brings the working copy up to a commit made elsewhere.
  base::Result<std::string> Ask(std::string_view command, const std::string& payload) {
    const auto saved = client_.timeout;
    client_.timeout = 600s;
    base::Result<std::string> got = base::Fail("not asked");
    // Past the limit, the last (busy) answer is the caller's to judge.
    static_cast<void>(WaitUntil(
        std::string(command) + " is taken", kRunLimit,
        [&] {
          got = Call(command, payload);
          return got.has_value() || (got.error().Message().find("HEAD-2018") == std::string::npos &&
                                     got.error().Message().find("HEAD-2016") == std::string::npos);
        },
        250ms, [&] { return Ended() ? Who() : std::string(); }, [&] { return last(); }));
    client_.timeout = saved;
    return got;
  }

  cv1::RepoAnchorPlanPayload Selection(const std::string& path, const std::string& action) const {
    return cv1::RepoAnchorPlanPayload{.ServerID = kServerID, .RepoID = repo_id_, .Path = path, .Action = action};
  }
  std::optional<cv1::RepoAnchorPlan> Plan(const std::string& path, const std::string& action) {
    auto got = Ask("repo.anchor_plan", cv1::Marshal(Selection(path, action)));
    EXPECT_TRUE(got) << got.error().Message() << "\n" << Logs();
    if (!got) return std::nullopt;
    auto plan = cv1::Unmarshal<cv1::RepoAnchorPlan>(*got);
    return plan ? std::optional(*plan) : std::nullopt;
  }
  base::Result<std::string> Batch(const std::string& path, const std::string& action, const std::string& fingerprint) {
    cv1::RepoAnchorBatchPayload p{.RepoAnchorPlanPayload = Selection(path, action), .Fingerprint = fingerprint};
    return Ask("repo.anchor_batch", cv1::Marshal(p));
  }
  cv1::RepoAnchorQueuePayload Queued(const cv1::RepoAnchorPlan& plan, const std::string& intent) const {
    cv1::RepoAnchorQueuePayload p;
    p.RepoAnchorBatchPayload = {.RepoAnchorPlanPayload = Selection("box", "release"), .Fingerprint = plan.Fingerprint};
    p.IntentID = intent;
    p.Files = plan.Files;
    return p;
  }
  std::optional<cv1::RepoAnchorQueueResult> QueueStatus(const std::string& intent) {
    cv1::RepoAnchorQueueStatusPayload p{.ServerID = kServerID, .RepoID = repo_id_, .IntentID = intent};
    auto got = Call("repo.anchor_release_queue_status", cv1::Marshal(p));
    if (!got) return std::nullopt;
    auto r = cv1::Unmarshal<cv1::RepoAnchorQueueResult>(*got);
    return r ? std::optional(*r) : std::nullopt;
  }

  // Every byte of the file is on disk.
  bool Local(const std::string& rel) {
    const auto s = FileStates({rel});
    return s.size() == 1 && s[0].value("ok", false) && !s[0].value("partial", true) &&
           s[0].value("on_disk", int64_t{-1}) >= s[0].value("size", int64_t{0});
  }
  bool Remote(const std::string& rel) {
    const auto s = FileStates({rel});
    return s.size() == 1 && s[0].value("placeholder", false) && !s[0].value("local", true) &&
           s[0].value("partial", false) && s[0].value("on_disk", int64_t{-1}) == 0;
  }
  // Reads the file through the folder until the daemon takes it as a local
  // file in sync: the only state a release accepts.
  void Download(const std::string& rel) {
    auto cat = Tool({"cat", (folder_ / rel).string()});
    ASSERT_TRUE(cat.exit.Success()) << cat.stderr_data << "\n" << Logs();
    ASSERT_EQ(cat.stdout_data, kFiles.at(rel));
    ASSERT_TRUE(Eventually("the downloaded file turns local and in sync", kRunLimit,
                           [&] {
                             const auto s = FileStates({rel});
                             return s.size() == 1 && s[0].value("local", false) && s[0].value("in_sync", false);
                           }))
        << rel << "\n"
        << Logs();
  }
  std::string ReadThrough(const std::string& rel) {
    auto cat = Tool({"cat", (folder_ / rel).string()});
    EXPECT_TRUE(cat.exit.Success()) << cat.stderr_data << "\n" << Logs();
    return cat.stdout_data;
  }

  // The availability marks of the folders listed at the root.
  std::map<std::string, std::string> Marks() {
    cv1::RepoHeadListPayload list{.ServerID = kServerID, .RepoID = repo_id_, .Path = "/"};
    auto got = PatientCallFor<cv1::RepoHeadListResult>("repo.head_list", cv1::Marshal(list));
    std::map<std::string, std::string> out;
    if (!got) return out;
    for (const auto& e : got->Entries.value_or(std::vector<cv1::RepoHeadEntry>{})) {
      if (e.Kind == "dir") out[e.Name] = e.Availability;
    }
    return out;
  }

  void CommitElsewhere(const std::string& rel, const std::string& text) {
    const fs::path wc = tmp_ / "elsewhere";
    auto co = Tool({"svn", "checkout", "-q", URL(ServerRepository(repo_id_)), wc.string()});
    ASSERT_TRUE(co.exit.Success()) << co.stderr_data;
    WriteFile(wc / rel, text);
    auto ci = Tool({"svn", "commit", "-q", "-m", "elsewhere", wc.string()});
    ASSERT_TRUE(ci.exit.Success()) << ci.stderr_data;
  }

  void Restart(const std::vector<std::string>& more = {}) { RestartUntilReady(repo_id_, more); }

  std::string repo_id_;
};

// A folder's download plan counts its remote files and their bytes; the
// confirmed batch brings every one of them here, adopted in one run of the
// Subversion helper after one status of them all, and each turns local and
// in sync without a status of its own; the server browser marks the folder local, an untouched one
// remote and a half-read one hybrid.
TEST_F(AnchorBatch, AFolderIsDownloadedWholeAndTheBrowserMarksItsAvailability) {
  const bool counted = ReadyCounting();
  ASSERT_FALSE(HasFatalFailure());
  std::map<std::string, std::string> marks;
  ASSERT_TRUE(Eventually("the browser marks both folders remote", kRunLimit,
                         [&] {
                           marks = Marks();
                           return marks["box"] == "remote" && marks["half"] == "remote";
                         }))
      << marks["box"] << " " << marks["half"] << "\n"
      << Logs();

  auto plan = Plan("box", "download");
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->Directory);
  EXPECT_EQ(plan->Files, 3);
  int64_t bytes = 0;
  for (const std::string& rel : kBox) bytes += static_cast<int64_t>(kFiles.at(rel).size());
  EXPECT_EQ(plan->Bytes, bytes);
  EXPECT_EQ(plan->Fingerprint.size(), 64u);
  EXPECT_EQ(plan->SelectionFingerprint.size(), 64u);

  auto done = Batch("box", "download", plan->Fingerprint);
  ASSERT_TRUE(done) << done.error().Message() << "\n" << Logs();
  auto result = cv1::Unmarshal<cv1::RepoAnchorBatchResult>(*done);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->State, "attached") << *done;
  EXPECT_EQ(result->Completed, 3);
  EXPECT_EQ(result->Total, 3);
  for (const std::string& rel : kBox) {
    EXPECT_TRUE(Local(rel)) << rel << ": " << base::json::Encode(FileStates({rel})[0]);
  }
  EXPECT_TRUE(Remote("top.txt")) << "nothing outside the folder";
  for (const std::string& rel : kBox) {
    EXPECT_TRUE(Eventually("the downloaded file turns local and in sync", kRunLimit,
                           [&] {
                             const auto s = FileStates({rel});
                             return s.size() == 1 && s[0].value("local", false) && s[0].value("in_sync", false);
                           }))
        << rel << ": " << base::json::Encode(FileStates({rel})[0]) << "\n"
        << Logs();
  }
  if (counted) {
    // The download proved and adopted the files; the local states take
    // that over instead of asking the working copy about each again.
    const auto adoptions = RunsOn("update", kBox);
    ASSERT_EQ(adoptions.size(), 1u) << ReadFile(Runs());
    EXPECT_EQ(adoptions[0].size(), kBox.size()) << ReadFile(Runs());
    // The adoption's own status of the chunk is its only one.
    std::string alone;
    int together = 0;
    for (const auto& targets : RunsOn("status", kBox)) {
      if (targets.size() == 1) alone += " " + targets[0];
      if (std::set(targets.begin(), targets.end()) == std::set(kBox.begin(), kBox.end())) together++;
    }
    EXPECT_EQ(alone, "") << "statuses of one downloaded file each";
    EXPECT_EQ(together, 1) << ReadFile(Runs());
  }
  ASSERT_NO_FATAL_FAILURE(Download("half/one.txt"));
  ASSERT_TRUE(Eventually("the browser marks box local and half hybrid", kRunLimit,
                         [&] {
                           marks = Marks();
                           return marks["box"] == "local" && marks["half"] == "hybrid";
                         }))
      << marks["box"] << " " << marks["half"] << "\n"
      << Logs();

  // Planned again, nothing is left to download.
  auto again = Plan("box", "download");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Files, 0);
  EXPECT_EQ(again->SelectionFingerprint, plan->SelectionFingerprint);
}

// A commit elsewhere between preview and confirmation, or a confirmation
// of a single file, is refused with HEAD-2017 and downloads nothing.
TEST_F(AnchorBatch, AConfirmationThatNoLongerMatchesIsRefusedAndDoesNothing) {
  ASSERT_NO_FATAL_FAILURE(Ready());
  auto plan = Plan("box", "download");
  ASSERT_TRUE(plan);
  ASSERT_NO_FATAL_FAILURE(CommitElsewhere("top.txt", "changed elsewhere\n"));
  auto refused = Batch("box", "download", plan->Fingerprint);
  ASSERT_FALSE(refused) << *refused;
  EXPECT_NE(refused.error().Message().find("HEAD-2017"), std::string::npos) << refused.error().Message();

  auto file = Plan("box/a.txt", "download");
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->Directory);
  EXPECT_EQ(file->Files, 1);
  auto single = Batch("box/a.txt", "download", file->Fingerprint);
  ASSERT_FALSE(single) << *single;
  EXPECT_NE(single.error().Message().find("HEAD-2017"), std::string::npos) << single.error().Message();
  for (const std::string& rel : kBox) EXPECT_TRUE(Remote(rel)) << rel;
}

// A release of a folder whose last file is reserved on the server after
// the preview frees the files before it and stops there: "partial" with
// the refusal's code; the reserved file keeps its bytes.
TEST_F(AnchorBatch, AReleaseStoppedMidwayAnswersPartialWithTheFailuresCode) {
  ASSERT_NO_FATAL_FAILURE(Ready());
  for (const std::string& rel : kBox) ASSERT_NO_FATAL_FAILURE(Download(rel));
  auto plan = Plan("box", "release");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Files, 3);
  EXPECT_TRUE(plan->SelectionFingerprint.empty());
  auto locked = Tool({"svn", "lock", "-q", "-m", "kept", URL(ServerRepository(repo_id_)) + "/box/z.txt"});
  ASSERT_TRUE(locked.exit.Success()) << locked.stderr_data;

  auto done = Batch("box", "release", plan->Fingerprint);
  ASSERT_TRUE(done) << done.error().Message() << "\n" << Logs();
  auto result = cv1::Unmarshal<cv1::RepoAnchorBatchResult>(*done);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->State, "partial") << *done;
  EXPECT_EQ(result->Completed, 2);
  EXPECT_EQ(result->Total, 3);
  EXPECT_EQ(result->FailureCode, "HEAD-2015");
  EXPECT_EQ(result->FailureKey, "head.release_refused");
  EXPECT_NE(result->FailureDetail.find("stopped after 2 of 3 files"), std::string::npos) << result->FailureDetail;
  EXPECT_TRUE(Remote("box/a.txt"));
  EXPECT_TRUE(Remote("box/sub/b.txt"));
  EXPECT_TRUE(Local("box/z.txt"));
  EXPECT_EQ(ReadFile(folder_ / "box/z.txt"), kFiles.at("box/z.txt"));
  EXPECT_EQ(ReadThrough("box/a.txt"), kFiles.at("box/a.txt"));
}

// A queued release runs in the background: both statuses show it, it ends
// "attached" with every file a placeholder again, and the same
// confirmation queued again answers the stored result.
TEST_F(AnchorBatch, AQueuedReleaseRunsInTheBackgroundAndShowsInBothStatuses) {
  ASSERT_NO_FATAL_FAILURE(Ready());
  for (const std::string& rel : kBox) ASSERT_NO_FATAL_FAILURE(Download(rel));
  auto plan = Plan("box", "release");
  ASSERT_TRUE(plan);
  const std::string intent = base::Uuid::NewRandom().String();
  auto queued = Ask("repo.anchor_release_queue", cv1::Marshal(Queued(*plan, intent)));
  ASSERT_TRUE(queued) << queued.error().Message() << "\n" << Logs();

  std::optional<cv1::RepoAnchorQueueResult> status;
  ASSERT_TRUE(Eventually("the queued release is done", kRunLimit,
                         [&] {
                           status = QueueStatus(intent);
                           return status && status->RepoAnchorBatchResult.State != "queued" &&
                                  status->RepoAnchorBatchResult.State != "running";
                         }))
      << last() << "\n"
      << Logs();
  EXPECT_EQ(status->RepoAnchorBatchResult.State, "attached") << cv1::Marshal(*status);
  EXPECT_EQ(status->RepoAnchorBatchResult.Completed, 3);
  for (const std::string& rel : kBox) EXPECT_TRUE(Remote(rel)) << rel;

  auto system = CallFor<cv1::SystemStatusResult>("system.status", "{}");
  ASSERT_TRUE(system);
  const auto& list = system->AnchorReleaseQueue;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].IntentID, intent);
  EXPECT_EQ(list[0].RepoAnchorBatchResult.State, "attached");

  auto again = Ask("repo.anchor_release_queue", cv1::Marshal(Queued(*plan, intent)));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(cv1::Unmarshal<cv1::RepoAnchorQueueResult>(*again)->RepoAnchorBatchResult.State, "attached");
  cv1::RepoAnchorPlan other = *plan;
  other.Fingerprint = std::string(64, 'b');
  auto conflict = Ask("repo.anchor_release_queue", cv1::Marshal(Queued(other, intent)));
  ASSERT_FALSE(conflict);
  EXPECT_NE(conflict.error().Message().find("HEAD-2015"), std::string::npos) << conflict.error().Message();
}

// A daemon killed inside a queued release, after its first file or just
// after it saved the intent as running, shows the intent failed with
// HEAD-2025 after its restart, and every file is a placeholder or local
// with its bytes.
TEST_F(AnchorBatch, ADaemonKilledDuringAQueuedReleaseShowsItInterruptedAfterTheRestart) {
  ASSERT_NO_FATAL_FAILURE(Ready());
  for (const std::string_view point : {runtime::kKillQueueRunning, runtime::kKillBatchFileDone}) {
    SCOPED_TRACE(std::string(point));
    ASSERT_NO_FATAL_FAILURE(StopDaemon());
    ASSERT_NO_FATAL_FAILURE(Restart({std::string(runtime::kKillPointEnv) + "=" + std::string(point)}));
    for (const std::string& rel : kBox) {
      if (!Local(rel)) {
        ASSERT_NO_FATAL_FAILURE(Download(rel));
      }
    }
    auto plan = Plan("box", "release");
    ASSERT_TRUE(plan);
    const std::string intent = base::Uuid::NewRandom().String();
    auto queued = Ask("repo.anchor_release_queue", cv1::Marshal(Queued(*plan, intent)));
    ASSERT_TRUE(queued) << queued.error().Message() << "\n" << Logs();
    ASSERT_TRUE(Eventually(
        "the daemon is killed inside the queued release", kRunLimit, [&] { return Ended(); }, 100ms))
        << Logs();
    KillLeftovers();

    ASSERT_NO_FATAL_FAILURE(Restart());
    auto status = QueueStatus(intent);
    ASSERT_TRUE(status) << last();
    EXPECT_EQ(status->RepoAnchorBatchResult.State, "failed");
    EXPECT_EQ(status->RepoAnchorBatchResult.FailureCode, "HEAD-2025");
    EXPECT_EQ(status->RepoAnchorBatchResult.FailureKey, "head.release_queue_interrupted");
    ASSERT_TRUE(Eventually("no release is left unfinished", kRunLimit, [&] {
      return !fs::exists(folder_ / ".tavrel" / "state" / "explorer-release.pending.json");
    })) << Logs();
    for (const std::string& rel : kBox) {
      ASSERT_TRUE(
          Eventually("the file is a placeholder or local", kRunLimit, [&] { return Remote(rel) || Local(rel); }))
          << rel << ": " << base::json::Encode(FileStates({rel})[0]);
      EXPECT_EQ(base::Sha256Hex(ReadThrough(rel)), base::Sha256Hex(kFiles.at(rel))) << rel;
    }
  }
}

// A daemon killed once a download's chunk has its bytes but before the
// chunk is proven and adopted leaves each file a placeholder or local with
// its bytes; after the restart a download of what is left brings every
// file in, and each ends local and in step with the working copy.
TEST_F(AnchorBatch, ADaemonKilledBeforeAChunkIsAdoptedLeavesEveryFileWholeOrRemote) {
  ASSERT_NO_FATAL_FAILURE(Ready());
  ASSERT_NO_FATAL_FAILURE(StopDaemon());
  ASSERT_NO_FATAL_FAILURE(
      Restart({std::string(runtime::kKillPointEnv) + "=" + std::string(runtime::kKillBatchChunkFetched)}));
  auto plan = Plan("box", "download");
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->Files, 3);
  static_cast<void>(Batch("box", "download", plan->Fingerprint));
  ASSERT_TRUE(Eventually(
      "the daemon is killed before the chunk is adopted", kRunLimit, [&] { return Ended(); }, 100ms))
      << Logs();
  KillLeftovers();

  ASSERT_NO_FATAL_FAILURE(Restart());
  ASSERT_NO_FATAL_FAILURE(WaitRunning(repo_id_));
  for (const std::string& rel : kBox) {
    ASSERT_TRUE(Eventually("the file is a placeholder or local", kRunLimit, [&] { return Remote(rel) || Local(rel); }))
        << rel << ": " << base::json::Encode(FileStates({rel})[0]);
    if (!Remote(rel)) {
      EXPECT_EQ(base::Sha256Hex(ReadThrough(rel)), base::Sha256Hex(kFiles.at(rel))) << rel;
    }
  }
  // Whole files not yet adopted are planned again with the remote ones.
  auto again = Plan("box", "download");
  ASSERT_TRUE(again);
  auto done = Batch("box", "download", again->Fingerprint);
  ASSERT_TRUE(done) << done.error().Message() << "\n" << Logs();
  auto result = cv1::Unmarshal<cv1::RepoAnchorBatchResult>(*done);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->State, "attached") << *done << "\n" << Logs();
  for (const std::string& rel : kBox) {
    EXPECT_TRUE(Eventually("the file turns local and in sync", kRunLimit,
                           [&] {
                             const auto s = FileStates({rel});
                             return s.size() == 1 && s[0].value("local", false) && s[0].value("in_sync", false);
                           }))
        << rel << ": " << base::json::Encode(FileStates({rel})[0]) << "\n"
        << Logs();
    EXPECT_EQ(base::Sha256Hex(ReadThrough(rel)), base::Sha256Hex(kFiles.at(rel))) << rel;
  }
}

}  // namespace
}  // namespace tavrel::cmd::testsupport
