// idle_e2e_test.cpp: a daemon at rest over a repository that nothing
// changes starts no Subversion helper for it between two polls of its
// server, and a change made after such a quiet stretch is still published.
//
// The daemon is the build without a native-file manifest, which runs the
// helper that TAVREL_NATIVE_SVN names: here a script that notes each run's
// arguments and then becomes the real tavrel-svn, so that every helper the
// daemon starts is counted, however short it lives.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/testing/daemon/end_to_end.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::cmd {
namespace {

using testing::daemon::Attached;
using testing::daemon::DaemonEndToEnd;
using testing::daemon::kRunLimit;
using testing::daemon::kTestLatencyEnv;
using testing::daemon::Tool;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::WriteFile;
namespace fs = std::filesystem;

class IdleDaemon : public DaemonEndToEnd {
 protected:
  // Starts the daemon with the counting helper and makes a small
  // repository; false (the test skipped) when this build has no helper.
  bool StartCounting(Attached& repo) {
#ifndef TAVREL_SVN_PATH
    return false;
#else
    if (!fs::exists(TAVREL_SVN_PATH)) return false;
    const fs::path helper = tmp_ / "counting-tavrel-svn";
    WriteFile(helper, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + Runs().string() + "'\nexec '" +
                          std::string(TAVREL_SVN_PATH) + "' \"$@\"\n");
    fs::permissions(helper, fs::perms::owner_all);
    UseDaemonProgram(TAVREL_NOMANIFEST_BIN);
    EXPECT_NO_FATAL_FAILURE(StartDaemon({kTestLatencyEnv, "TAVREL_NATIVE_SVN=" + helper.string()}));
    EXPECT_NO_FATAL_FAILURE(Enrol());
    EXPECT_NO_FATAL_FAILURE(CreateAndAttach("Quiet", FolderFiles(20, "calm-"), repo));
    return true;
#endif
  }

  fs::path Runs() const { return tmp_ / "helper-runs.txt"; }
  // The helper runs so far, the arguments of one a line.
  std::vector<std::string> RunLines() const {
    std::vector<std::string> out;
    if (!fs::exists(Runs())) return out;
    for (std::string_view line : base::SplitAt(ReadFile(Runs()), "\n")) {
      if (!line.empty()) out.emplace_back(line);
    }
    return out;
  }

  // Active, online, nothing pending and no publication running.
  bool AtRest(const std::string& repo_id) {
    auto st = Status(repo_id);
    if (!st || st->State != "active" || st->Connectivity != "online" || st->PublishProgress) return false;
    const auto& p = st->Pending;
    return p.Added + p.Modified + p.Deleted + p.Renamed + p.RenameUncertain == 0;
  }
};

TEST_F(IdleDaemon, StartsNoHelperBetweenTwoPollsAndStillPublishes) {
  Attached repo;
  if (!StartCounting(repo)) GTEST_SKIP() << "this build has no tavrel-svn";
  ASSERT_FALSE(HasFatalFailure());
  auto url = Tool({"svn", "info", "--show-item", "url", repo.folder.string()});
  ASSERT_TRUE(url.exit.Success()) << url.stderr_data;
  const std::string repo_url(base::TrimSpace(url.stdout_data));
  const std::string poll = "info --url " + repo_url;
  ASSERT_TRUE(Eventually("the repository is at rest", kRunLimit, [&] { return AtRest(repo.repo_id); }));

  // The polls of this repository from the runs noted after from on.
  const size_t from = RunLines().size();
  auto polls = [&](const std::vector<std::string>& runs) {
    std::vector<size_t> at;
    for (size_t i = from; i < runs.size(); ++i) {
      if (runs[i] == poll) at.push_back(i);
    }
    return at;
  };
  // The first poll may still follow up the import's last commit; from the
  // second to the third nothing is due but the poll itself, while the
  // scanner walks the copy and the publication window comes round.
  ASSERT_TRUE(Eventually("three more polls of the server", kRunLimit, [&] { return polls(RunLines()).size() >= 3; }));
  const std::vector<std::string> runs = RunLines();
  const std::vector<size_t> at = polls(runs);
  std::vector<std::string> between;
  for (size_t i = at[1] + 1; i < at[2]; ++i) {
    // Runs for the daemon's other work (its server's service copy, alerts)
    // name neither this copy nor its repository.
    if (runs[i].find(repo.folder.string()) != std::string::npos || runs[i].find(repo_url) != std::string::npos) {
      between.push_back(runs[i]);
    }
  }
  std::string listed;
  for (const std::string& r : between) listed += "\n  " + r;
  EXPECT_TRUE(between.empty()) << "helpers for the resting copy between two polls:" << listed;
  ASSERT_TRUE(AtRest(repo.repo_id)) << last_;

  // A change made now is published all the same.
  const std::map<std::string, std::string> change = {{"calm-0/file-007.txt", "changed after a quiet stretch\n"},
                                                     {"calm-0/fresh.txt", "new after a quiet stretch\n"}};
  Write(repo.folder, change);
  ASSERT_TRUE(Published(repo, change));
}

}  // namespace
}  // namespace tavrel::cmd
