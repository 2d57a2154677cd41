#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "internal/testing/temp_dir.hpp"
#include "pkg/ipcserver/local_repository_source.hpp"
#include "pkg/ipcserver/server.hpp"

// Failures show the records as their JSON.
namespace tavrel::contract::v1 {
inline void PrintTo(const RepoSummary& r, std::ostream* os) { *os << base::json::Encode(ToJSON(r)); }
inline void PrintTo(const RepoStatus& r, std::ostream* os) { *os << base::json::Encode(ToJSON(r)); }
}  // namespace tavrel::contract::v1

namespace tavrel::ipcserver {
namespace {

namespace cv1 = contract::v1;
using ::testing::ElementsAre;

// A source that answers fixed rows (the daemon's real source is tested with
// the daemon).
struct FixedSource final : LocalRepositorySource {
  std::vector<cv1::RepoSummary> rows;
  std::function<void()> during;
  std::vector<cv1::RepoSummary> LocalRepositories() override {
    if (during) during();
    return rows;
  }
};

cv1::RepoSummary LocalRow(std::string server, std::string id, std::string path) {
  cv1::RepoSummary s;
  s.ID = std::move(id);
  s.ServerID = std::move(server);
  s.DisplayName = "local " + s.ID;
  s.LocalPath = path;
  s.LocalCopy =
      cv1::LocalCopySummary{.Path = path, .Kind = "working_copy", .Presence = "present", .Lifecycle = "attaching"};
  return s;
}

cv1::RepoSummary Registered(std::string server, std::string id, std::string local_path) {
  cv1::RepoSummary s;
  s.ID = std::move(id);
  s.ServerID = std::move(server);
  s.DisplayName = "registered " + s.ID;
  s.Attached = true;
  s.Access = "rw";
  s.URL = "svn+ssh://host/" + s.ID;
  s.LocalPath = std::move(local_path);
  s.State = "active";
  s.AttachmentPolicy = "required";
  return s;
}

struct LocalRepositoriesTest : ::testing::Test {
  tavrel::testing::TempDir tmp;
  Server server{tmp / "d.sock"};
  std::shared_ptr<FixedSource> source = std::make_shared<FixedSource>();
};

TEST_F(LocalRepositoriesTest, WithoutSourceNothingIsAddedAndNothingIsFound) {
  auto registered = std::vector{Registered("s1", "a", "/w/a")};
  EXPECT_TRUE(server.localRepositorySummaries().empty());
  EXPECT_EQ(server.mergeLocalRepositories(registered), registered);
  EXPECT_FALSE(server.localRepositoryStatus("a").has_value());

  // Wiring an empty source empties the slot again.
  source->rows = {LocalRow("s1", "b", "/w/b")};
  server.SetLocalRepositorySource(source);
  EXPECT_EQ(server.localRepositorySummaries().size(), 1u);
  server.SetLocalRepositorySource(nullptr);
  EXPECT_TRUE(server.localRepositorySummaries().empty());
}

TEST_F(LocalRepositoriesTest, MergeGivesLocalCopiesOnlyWhereTheFolderIsTheRepositorysOwn) {
  auto deleted = Registered("s1", "deleted", "");
  deleted.ServerDeleted = true;
  auto preserved = Registered("s1", "preserved", "/w/preserved");
  preserved.LocalCopyPreserved = true;
  auto dup_first = Registered("s1", "dup", "/elsewhere");
  auto dup_later = Registered("s1", "dup", "");
  const std::vector<cv1::RepoSummary> registered = {
      Registered("s1", "nopath", ""),
      Registered("s1", "same", "/w/same"),
      Registered("s1", "moved", "/w/old"),
      deleted,
      preserved,
      dup_first,
      dup_later,
      Registered("s2", "same", "/w/s2same"),
  };
  auto no_copy = LocalRow("s1", "nocopy", "/w/nocopy");
  no_copy.LocalCopy.reset();
  auto no_server = LocalRow("", "noserver", "/w/noserver");
  auto no_id = LocalRow("s1", "", "/w/noid");
  auto fresh = LocalRow("s1", "fresh", "/w/fresh");
  fresh.Attached = true;
  fresh.Access = "r";
  fresh.URL = "svn+ssh://host/fresh";
  fresh.State = "active";
  fresh.AttachmentPolicy = "required";
  auto fresh_again = LocalRow("s1", "fresh", "/w/fresh");
  fresh_again.LocalCopy->Lifecycle = "attached";
  source->rows = {LocalRow("s1", "nopath", "/w/nopath"),
                  LocalRow("s1", "same", "/w/same"),
                  LocalRow("s1", "moved", "/w/new"),
                  LocalRow("s1", "deleted", "/w/deleted"),
                  LocalRow("s1", "preserved", "/w/preserved"),
                  LocalRow("s1", "dup", "/w/dup"),
                  no_copy,
                  no_server,
                  no_id,
                  fresh,
                  LocalRow("s3", "same", "/w/s3same"),
                  fresh_again};
  server.SetLocalRepositorySource(source);

  auto merged = server.mergeLocalRepositories(registered);
  ASSERT_EQ(merged.size(), registered.size() + 2);

  auto want = registered;
  // No path of its own: the local copy and its path are taken.
  want[0].LocalCopy = source->rows[0].LocalCopy;
  want[0].LocalPath = "/w/nopath";
  // The same folder: the copy is added, the path stays.
  want[1].LocalCopy = source->rows[1].LocalCopy;
  // want[2] (another folder), want[3] (deleted), want[4] (preserved) and
  // want[5] (hidden by a later summary of its key) stay as registered.
  want[6].LocalCopy = source->rows[5].LocalCopy;
  want[6].LocalPath = "/w/dup";
  // A repository of another server with the same identifier is its own.
  EXPECT_EQ(std::vector(merged.begin(), merged.begin() + 8), want);

  // Local-only repositories follow, unattached and initialising; a second
  // row of the same key then finds the appended one.
  auto want_fresh = fresh;
  want_fresh.Attached = false;
  want_fresh.Access = "";
  want_fresh.URL = "";
  want_fresh.State = "initializing";
  want_fresh.AttachmentPolicy = "optional";
  want_fresh.LocalCopy = fresh_again.LocalCopy;
  auto want_s3 = LocalRow("s3", "same", "/w/s3same");
  want_s3.State = "initializing";
  want_s3.AttachmentPolicy = "optional";
  EXPECT_THAT(std::vector(merged.begin() + 8, merged.end()), ElementsAre(want_fresh, want_s3));
}

TEST_F(LocalRepositoriesTest, StatusOfALocalOnlyRepositoryIsMinimal) {
  auto no_copy = LocalRow("s9", "r1", "/w/nocopy");
  no_copy.LocalCopy.reset();
  source->rows = {no_copy, LocalRow("s2", "r1", "/w/r1"), LocalRow("s3", "r1", "/w/r1b")};
  server.SetLocalRepositorySource(source);

  auto st = server.localRepositoryStatus("r1");
  ASSERT_TRUE(st.has_value());
  cv1::RepoStatus want;
  want.RepoID = "r1";
  want.ServerID = "s2";
  want.State = "initializing";
  want.AttachmentPolicy = "optional";
  EXPECT_EQ(*st, want);
  EXPECT_EQ(cv1::ToJSON(*st)["current_operation"], nullptr);
  EXPECT_EQ(cv1::ToJSON(*st)["display_name"], "");
  EXPECT_FALSE(server.localRepositoryStatus("r2").has_value());
}

TEST_F(LocalRepositoriesTest, TheSourceIsCalledWithTheServerLockReleased) {
  source->rows = {LocalRow("s1", "r1", "/w/r1")};
  // A writer inside the source would wait for ever for a reader that holds
  // the lock around the call.
  source->during = [&] { server.SetLocalRepositorySource(source); };
  server.SetLocalRepositorySource(source);
  EXPECT_EQ(server.localRepositorySummaries().size(), 1u);
  EXPECT_EQ(server.mergeLocalRepositories({}).size(), 1u);
  EXPECT_TRUE(server.localRepositoryStatus("r1").has_value());
}

}  // namespace
}  // namespace tavrel::ipcserver
