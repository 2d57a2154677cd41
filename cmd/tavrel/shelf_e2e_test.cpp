// shelf_e2e_test.cpp: an upload that waits on a channel's shelf, brought to
// this computer by a real daemon through its contract only: the user's
// server accepts the file onto the shelf repository, the daemon makes a
// sparse read-only copy of the shelf, downloads that one item, proves it
// against the upload receipt and places it into the authority repository's
// working copy, whose pipeline then publishes it like any new file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/testing/daemon/end_to_end.hpp"

namespace tavrel::cmd {
namespace {

namespace fs = std::filesystem;
namespace cv1 = contract::v1;
using namespace std::chrono_literals;
using testing::daemon::Attached;
using testing::daemon::kServerID;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::WriteFile;

// A new channel's shelf reaches the daemon with the next client view.
constexpr auto kViewLimit = 120s;
constexpr auto kFetchLimit = 180s;

class ShelfEndToEnd : public testing::daemon::DaemonEndToEnd {
 protected:
  // Bytes that no text handling could leave unchanged: every byte value,
  // and enough of them to take several reads.
  static std::string Upload() {
    std::string bytes;
    for (uint32_t i = 0; i < 300 * 1024; ++i) bytes.push_back(static_cast<char>((i * 7919u + i / 251) & 0xffu));
    return bytes;
  }

  std::optional<cv1::RepoLifecycleResult> ShelfFetch(const cv1::ShelfFetchPayload& p) {
    return CallFor<cv1::RepoLifecycleResult>("repo.shelf_fetch", cv1::Marshal(p), p.RepoID);
  }

  // Follows the shelf record's operation until its fetch has ended.
  cv1::RepoLifecycleResult FetchEnded(const std::string& operation_id, const std::string& fetch_id) {
    cv1::RepoLifecycleResult now;
    EXPECT_TRUE(Eventually("the shelf download ends", kFetchLimit, [&] {
      auto r = Lifecycle(operation_id);
      if (!r || r->FetchID != fetch_id) return false;
      now = *r;
      return now.FetchState == "complete" || now.FetchState == "failed";
    }));
    return now;
  }
};

TEST_F(ShelfEndToEnd, AnUploadIsImportedIntoTheAuthorityCopyAndPublished) {
  // Follow the server every few seconds, so that the shelf's view arrives
  // soon after the channel is made; the placed file is due for publication
  // seconds after it was seen.
  ASSERT_NO_FATAL_FAILURE(EnrolFollowingEvery("5s", {testing::daemon::kTestLatencyEnv}));

  Attached docs;
  ASSERT_NO_FATAL_FAILURE(CreateAndAttach("biuro", {{"README.txt", "faktury tutaj\n"}}, docs));
  // Only the owner realm may open a channel on the repository.
  ASSERT_NO_FATAL_FAILURE(WaitOwnerKnown(docs.repo_id));

  cv1::RealmAliasClaimPayload claim;
  claim.ServerID = kServerID;
  claim.Alias = "biuro";
  ASSERT_TRUE(CallFor<cv1::RealmAliasClaimResult>("realm.alias_claim", cv1::Marshal(claim))) << last_;

  cv1::UploadChannelCreatePayload make;
  make.ServerID = kServerID;
  make.UploadChannelDeclaration.AuthorityRepoID = docs.repo_id;
  make.UploadChannelDeclaration.Slug = "faktury";
  make.UploadChannelDeclaration.Recipients = std::vector<std::string>{"ksiegowa@example.com"};
  auto channel = CallFor<cv1::UploadChannelResult>("repo.upload_channel_create", cv1::Marshal(make), docs.repo_id);
  ASSERT_TRUE(channel) << last_ << "\n" << Logs();
  ASSERT_FALSE(channel->UploadRepoID.empty()) << last_;

  const std::string bytes = Upload();
  WriteFile(tmp_ / "outside" / "faktura 12.pdf", bytes);
  server_.Admin("shelf-add", {channel->ChannelID, (tmp_ / "outside" / "faktura 12.pdf").string()});

  // The shelf is offered read-only, and nothing of it is on this computer.
  ASSERT_TRUE(Eventually("the shelf is in the client view", kViewLimit, [&] {
    auto s = Listed(channel->UploadRepoID);
    return s && s->Purpose == "upload_shelf";
  }));
  EXPECT_EQ(Listed(channel->UploadRepoID)->Access, "r");
  EXPECT_EQ(Listed(channel->UploadRepoID)->State, "unattached");

  cv1::ShelfFetchPayload ask;
  ask.ServerID = kServerID;
  ask.RepoID = docs.repo_id;
  ask.ChannelID = channel->ChannelID;
  ask.InspectOnly = true;
  auto inspected = ShelfFetch(ask);
  ASSERT_TRUE(inspected) << last_ << "\n" << Logs();
  EXPECT_EQ(inspected->State, "unattached");
  EXPECT_TRUE(inspected->ShelfCanImport) << last_;
  EXPECT_EQ(fs::weakly_canonical(inspected->ShelfParentPath), fs::weakly_canonical(docs.folder));

  cv1::ShelfListPayload list;
  list.ServerID = kServerID;
  list.ChannelID = channel->ChannelID;
  auto shelf = CallFor<cv1::ShelfListResult>("repo.shelf_list", cv1::Marshal(list));
  ASSERT_TRUE(shelf && shelf->Items && shelf->Items->size() == 1) << last_;
  const cv1::ShelfItem item = shelf->Items->front();

  // The import: the shelf gets a copy of its own in the shelf cache.
  ask.InspectOnly = false;
  ask.UploadID = item.UploadID;
  ask.DestinationFolder = docs.folder.string();
  auto queued = ShelfFetch(ask);
  ASSERT_TRUE(queued) << last_ << "\n" << Logs();
  EXPECT_EQ(queued->FetchState, "queued");
  EXPECT_EQ(queued->FetchUploadID, item.UploadID);
  const fs::path placed = docs.folder / "faktura 12.pdf";
  EXPECT_EQ(queued->FetchDestination, placed.string());
  const fs::path shelf_copy = queued->LocalPath;
  EXPECT_EQ(shelf_copy.parent_path().filename(), "shelf-cache") << shelf_copy;

  const cv1::RepoLifecycleResult done = FetchEnded(queued->OperationID, queued->FetchID);
  ASSERT_EQ(done.FetchState, "complete") << done.FetchError << "\n" << Logs();
  EXPECT_EQ(done.State, "attached");
  EXPECT_EQ(ReadFile(placed), bytes);
  EXPECT_EQ(ReadFile(shelf_copy / item.RepoPath), bytes) << "the shelf copy keeps the downloaded item";
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(docs.folder / ".tavrel" / "shelf-imports", ec)) << "the stage is gone";

  // The placed file is an ordinary new file of the working copy.
  EXPECT_TRUE(Published(docs, {{"faktura 12.pdf", ""}}));
  EXPECT_EQ(Cat(docs.server_repo, "faktura 12.pdf"), bytes);

  // Importing it again would overwrite what is now there: refused before
  // anything is queued.
  EXPECT_FALSE(ShelfFetch(ask));
  EXPECT_NE(last_.find("REPO-2020 repo.rename_target_exists"), std::string::npos) << last_;

  // A plain download into the shelf's copy.
  ask.DestinationFolder.clear();
  auto again = ShelfFetch(ask);
  ASSERT_TRUE(again) << last_ << "\n" << Logs();
  EXPECT_EQ(fs::path(again->LocalPath), shelf_copy);
  EXPECT_EQ(FetchEnded(again->OperationID, again->FetchID).FetchState, "complete") << Logs();
  EXPECT_EQ(ReadFile(shelf_copy / item.RepoPath), bytes);
}

}  // namespace
}  // namespace tavrel::cmd
