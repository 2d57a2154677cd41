// reservations_test.cpp: what a desktop program started without its daemon
// reads back of each enrolled server's reservations.
#include "internal/gui/projectionmirror/reservations.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/time.hpp"
#include "pkg/clientprofile/clientprofile.hpp"
#include "pkg/clientprofile/folders.hpp"

namespace tavrel::projectionmirror {
namespace {

namespace fs = std::filesystem;
namespace v1 = contract::v1;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::TempDir;

base::WallTime ReceivedAt(std::string_view text) { return base::ParseRFC3339(text).value().time; }

v1::RepoReservationListResult ListingOf(const std::string& server_id, int locks) {
  v1::RepoReservationListResult r;
  r.ServerID = server_id;
  r.Reservations.emplace();
  for (int i = 0; i < locks; ++i) {
    v1::Reservation lock;
    lock.RepoID = "repo-" + std::to_string(i);
    lock.WorkingCopy = "/home/u/Projekt " + std::to_string(i);
    lock.Path = "docs/plan <" + std::to_string(i) + ">.odt";
    lock.Token = "opaquelocktoken:" + std::to_string(i);
    lock.OwnerLabel = "Ala";
    lock.CreatedAt = "2026-12-29T08:00:00Z";
    lock.CanRelease = i % 2 == 0;
    lock.ActivePassport = true;
    r.Reservations->push_back(lock);
  }
  v1::ReservationSource fresh;
  fresh.RepoID = "repo-0";
  fresh.State = "fresh";
  fresh.AsOf.at = ReceivedAt("2026-12-30T09:59:58.5Z");
  fresh.Generation = "g7";
  v1::ReservationSource unknown;
  unknown.RepoID = "repo-1";
  unknown.State = "unknown";
  r.Sources = std::vector<v1::ReservationSource>{fresh, unknown};
  return r;
}

clientprofile::Profile ProfileFor(const std::string& server_id) {
  clientprofile::Profile p;
  p.Schema = "tavrel.client-profile/v1";
  p.ServerID = server_id;
  p.Address = "svn.example";
  p.ClientID = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  p.IdentityFile = "/keys/id";
  p.KnownHosts = "/keys/known_hosts";
  p.SSHPort = 22;
  p.ServiceURL = "svn+ssh://svn.example/service";
  p.ServiceWC = "/wc/service";
  p.RelativeViewPath = "view.json";
  p.CachePath = "/cache";
  p.PollInterval = std::chrono::seconds(30);
  return p;
}

// The start of a desktop program whose daemon is down: the composition lists
// the client profiles, prunes the mirror to them, and the runner reads each
// listed server's last listing; nothing of the daemon is needed.
TEST(MirroredListingsTest, EachKnownServerShowsItsLastReservationsWithoutTheDaemon) {
  TempDir dir;
  const fs::path profiles = dir / "tavrel" / "servers";
  for (const std::string id : {"srv-a", "srv-b", "srv-c", "srv-d", "srv-e"}) {
    auto folder = clientprofile::ServerDir(profiles, id);
    ASSERT_THAT(folder, IsOk());
    ASSERT_THAT(clientprofile::Store(*folder / clientprofile::kProfileFileName, ProfileFor(id)), IsOk());
  }

  // An earlier run of the program mirrored these answers.
  auto earlier = Store::Open(RootBeside(profiles));
  ASSERT_THAT(earlier, IsOk());
  const auto a = ListingOf("srv-a", 3);
  const auto b = ListingOf("srv-b", 0);
  ASSERT_THAT(SaveListing(**earlier, "srv-a", ReceivedAt("2026-12-30T10:00:00Z"), a), IsOk());
  ASSERT_THAT(SaveListing(**earlier, "srv-b", ReceivedAt("2026-12-30T10:05:00.25Z"), b), IsOk());
  // Answers that may not show as the server's: another server's listing, and
  // a payload that is not a listing at all.
  ASSERT_THAT(SaveListing(**earlier, "srv-d", ReceivedAt("2026-12-30T10:00:00Z"), ListingOf("srv-a", 1)), IsOk());
  ASSERT_THAT(
      (*earlier)->Save("srv-e", ReceivedAt("2026-12-30T10:00:00Z"), "{\"server_id\":\"srv-e\",\"reservations\":7}"),
      IsOk());
  // A server no profile lists any more.
  ASSERT_THAT(SaveListing(**earlier, "srv-old", ReceivedAt("2026-12-30T10:00:00Z"), ListingOf("srv-old", 1)), IsOk());
  earlier->reset();

  auto listed = clientprofile::List(profiles);
  ASSERT_THAT(listed, IsOk());
  std::vector<std::string> ids;
  for (const auto& p : *listed) ids.push_back(p.ServerID);
  auto store = Store::Open(dir / "tavrel" / kFolderName);
  ASSERT_THAT(store, IsOk());
  auto pruned = (*store)->Prune(ids);
  EXPECT_THAT(pruned.status, IsOk());
  EXPECT_EQ(pruned.removed, 1u);

  const std::vector<MirroredListing> got = LoadListings(**store, ids);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].ServerID, "srv-a");
  ASSERT_TRUE(got[0].Listing.has_value());
  EXPECT_EQ(*got[0].Listing, a);
  EXPECT_EQ(got[0].ReceivedAt, ReceivedAt("2026-12-30T10:00:00Z"));
  EXPECT_EQ(got[1].ServerID, "srv-b");
  ASSERT_TRUE(got[1].Listing.has_value());
  EXPECT_EQ(*got[1].Listing, b);
  EXPECT_EQ(got[1].ReceivedAt, ReceivedAt("2026-12-30T10:05:00.25Z"));
  for (size_t i = 2; i < got.size(); ++i) {
    EXPECT_FALSE(got[i].Listing.has_value()) << got[i].ServerID;
    EXPECT_EQ(got[i].ReceivedAt, base::WallTime{}) << got[i].ServerID;
  }
  EXPECT_EQ(got[2].ServerID, "srv-c");  // never mirrored
}

// The listing comes back member for member, the owner's identifier (never
// written) excepted.
TEST(MirroredListingsTest, AListingRoundTripsThroughTheMirror) {
  TempDir dir;
  auto store = Store::Open(dir / "m");
  ASSERT_THAT(store, IsOk());
  auto listing = ListingOf("srv-a", 2);
  (*listing.Reservations)[0].OwnerID = "u-1";
  ASSERT_THAT(SaveListing(**store, "srv-a", ReceivedAt("2026-12-30T10:00:00Z"), listing), IsOk());
  const auto got = LoadListings(**store, {"srv-a"});
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].Listing.has_value());
  (*listing.Reservations)[0].OwnerID.clear();
  EXPECT_EQ(*got[0].Listing, listing);
  EXPECT_EQ((*got[0].Listing->Sources)[0].AsOf.at, ReceivedAt("2026-12-30T09:59:58.5Z"));
  EXPECT_FALSE((*got[0].Listing->Sources)[1].AsOf.at.has_value());

  // An empty server identifier is never saved.
  EXPECT_THAT(SaveListing(**store, "", ReceivedAt("2026-12-30T10:00:00Z"), ListingOf("", 0)),
              ::tavrel::testing::FailsWith("projection mirror ServerID must be non-empty and canonical"));
}

}  // namespace
}  // namespace tavrel::projectionmirror
