// virtual_folder_e2e_test.cpp: the meter on a virtual folder of
// placeholders that the real daemon serves through the real tavrel-cloudfs
// and tavrel-server: a full walk reads metadata only, so the helper's fetch
// trace records no fetch, while a program's read right after it does.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "cmd/tavrel/anchor_e2e_test_support.hpp"
#include "internal/gui/localallocation/localallocation.hpp"
#include "internal/gui/localallocation/rounds.hpp"

namespace tavrel::localallocation {
namespace {

using namespace std::chrono_literals;
using namespace ::tavrel::cmd::testsupport;  // the rig of the virtual-folder suites

class MeterOnAVirtualFolder : public VirtualFolders {};

// The blocks of a folder and of the files directly in it, links not
// followed.
int64_t blocksIn(const std::filesystem::path& folder) {
  auto blocks = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return S_ISDIR(st.st_mode) ? 0 : static_cast<int64_t>(st.st_blocks) * 512;
  };
  struct stat self {};
  EXPECT_EQ(::lstat(folder.c_str(), &self), 0) << folder;
  int64_t total = static_cast<int64_t>(self.st_blocks) * 512;
  for (const auto& e : std::filesystem::directory_iterator(folder)) total += blocks(e.path());
  return total;
}

TEST_F(MeterOnAVirtualFolder, AFullWalkOfItsPlaceholdersAsksForNoFetch) {
  const std::map<std::string, std::string> files = {{"a.txt", std::string(20000, 'a')},
                                                    {"docs/b.txt", std::string(50000, 'b')},
                                                    {"docs/deep/c.bin", std::string(300000, 'c')}};
  std::string repo_id, other_id;
  cv1::RepoAnchorCreatePayload create;
  std::optional<cv1::RepoHeadWriteResult> created;
  // No tree refresh during the test: the placeholders keep what they were
  // seeded with, so no rewrite of theirs meets the walk.
  ASSERT_NO_FATAL_FAILURE(ReadyAnchor(files, repo_id, other_id, create, created,
                                      {"TAVREL_CFAPI_FETCH_TRACE=1", "TAVREL_TEST_TREE_REFRESH=24h"}));
  ASSERT_EQ(TracedServerReads(), 0);

  // One round of the meter as the program runs it, without its pace: the
  // folder is a FUSE mount's root and still a root to measure.
  Manager meter(ManagerOptions{.CachePath = {}, .Clock = nullptr, .Probe = nullptr, .Bounds = {.Pace = 0ns}});
  Rounds rounds(meter, nullptr);
  meter.Update({Root{.Server = "srv", .Repo = repo_id, .Path = folder_.string(), .Hints = {}}}, false);
  rounds.Round(base::Context::Background());
  const Value measured = meter.Values().at("srv");
  EXPECT_TRUE(measured.Known);
  EXPECT_EQ(measured.State, "ready") << Logs();
  EXPECT_GT(measured.Bytes, 0);
  // The placeholders' folders, which nothing changes (the daemon keeps
  // writing its own metadata beside them), hold what the mount says.
  const Record& record = rounds.Records().begin()->second;
  for (const auto& [rel, folder] : {std::pair<std::string, std::filesystem::path>{"docs", folder_ / "docs"},
                                    {"docs\\deep", folder_ / "docs" / "deep"}}) {
    ASSERT_TRUE(record.Directories.contains(rel)) << rel;
    EXPECT_EQ(record.Directories.at(rel).Bytes, blocksIn(folder)) << rel;
  }

  // The placeholders are as they were: nothing of them came down.
  for (const base::json::Value& st : FileStates({"a.txt", "docs/b.txt", "docs/deep/c.bin"})) {
    EXPECT_EQ(st.value("on_disk", int64_t{-1}), 0) << st.dump();
  }
  EXPECT_EQ(TracedServerReads(), 0);

  // The trace would have seen one: a read of a placeholder is a fetch.
  auto read = Tool({"cat", (folder_ / "a.txt").string()});
  ASSERT_TRUE(read.exit.Success()) << read.stderr_data << "\n" << Logs();
  EXPECT_EQ(read.stdout_data, files.at("a.txt"));
  ASSERT_TRUE(Eventually("the read is traced", kRunLimit, [&] { return TracedServerReads() >= 1; }));
  EXPECT_EQ(TracedServerReads(), 1) << "the walk's fetch would be traced before the read's";
}

}  // namespace
}  // namespace tavrel::localallocation
