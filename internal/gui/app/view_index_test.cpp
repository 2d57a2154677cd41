/*
 * Checks that a ViewIndex, which answers from grouped maps, agrees with the ViewModel methods that
 * walk the lists for the same question. Dice drives mixedView, which fills one view with clashing
 * identifiers, path spellings and timestamps. The test then puts three questions about each
 * repository to both forms and counts the positive answers, so that a view yielding only empty
 * ones fails.
 */
#include "internal/gui/app/view_index.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tavrel::app {
namespace {

// A reproducible sequence of small numbers.
class Dice {
 public:
  // Gives 0 to sides - 1; sides must be positive, since zero would divide by zero. Each call
  // advances the state, so adding or reordering a roll changes everything generated after it.
  int Roll(int sides) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    // The high bits are used because the low bits of such a generator repeat in short cycles; the
    // shift leaves 31 bits.
    return static_cast<int>((state_ >> 33) % static_cast<uint64_t>(sides));
  }

 private:
  uint64_t state_ = 42;
};

// A live view whose lists cross in every way the questions care about: one
// repository identifier on several servers, shelves and their parents of
// several realms, files spelt with either separator, own and foreign
// reservations, actions, notices and servers in every sync state.
ViewModel mixedView() {
  Dice dice;
  ViewModel vm;
  // Without a connection foldRule refuses every repository, and folds would stay 0.
  vm.Connected = true;
  for (const char* name : {"repo.upload_channel_list", "repo.upload_channel_create", "repo.upload_channel_update",
                           "repo.upload_channel_revoke", "repo.upload_channel_delete", "repo.shelf_list"}) {
    vm.Capabilities.emplace(name, true);
  }
  // "s0" appears twice with different realms because shelfParentRule tries server entries in order
  // before candidates, so an index that reordered them could return another parent. "s2" has no
  // ViewSyncedAt, so it counts as unsynced and none of its repositories can fold.
  vm.Servers = {
      ServerViewModel{.ID = "s0",
                      .ClientRole = "rw",
                      .RealmID = "realm-0",
                      .CanCreateRepositories = true,
                      .ViewSyncedAt = "2026-03-01T00:00:00Z"},
      ServerViewModel{.ID = "s1",
                      .ClientRole = "ro",
                      .RealmID = "realm-1",
                      .CanCreateRepositories = true,
                      .ViewSyncedAt = "2026-03-01T00:00:00Z"},
      ServerViewModel{.ID = "s2", .ClientRole = "rw", .RealmID = "realm-0", .CanCreateRepositories = true},
      ServerViewModel{.ID = "s0",
                      .ClientRole = "rw",
                      .RealmID = "realm-9",
                      .CanCreateRepositories = true,
                      .ViewSyncedAt = "2026-03-01T00:00:00Z"},
  };
  const char* states[] = {"active", "active", "active", "degraded"};
  // The three spellings of docs/b.txt normalise to one file, so an error on one can find a holder
  // listed under another.
  const char* paths[] = {"a.txt", "docs/b.txt", "docs\\b.txt", "/docs/b.txt", "c.txt"};
  for (int i = 0; i < 90; i++) {
    RepoViewModel r;
    r.ServerID = "s" + std::to_string(i % 3);
    // Each server gets 30 repositories from 25 identifiers, so some pairs must repeat, which
    // reaches the rule that a shelf listed twice has no parent.
    r.ID = "repo-" + std::to_string(dice.Roll(25));
    r.Attached = dice.Roll(5) != 0;
    r.LocalPath = "/home/u/" + r.ID;
    r.State = states[dice.Roll(4)];
    r.OwnerRealmID = "realm-" + std::to_string(dice.Roll(2) * 9);
    if (dice.Roll(4) == 0) {
      r.Purpose = "upload_shelf";
      r.ParentRepoID = "repo-" + std::to_string(dice.Roll(25));
    }
    r.ServerDeleted = dice.Roll(12) == 0;
    r.ReservationCount = dice.Roll(6) == 0 ? 1 : 0;
    vm.Repos.push_back(r);
  }
  for (int i = 0; i < 120; i++) {
    const std::string repo = "repo-" + std::to_string(dice.Roll(25));
    // Five possible days among 120 errors force equal timestamps, where list order decides.
    const std::string at = "2026-03-0" + std::to_string(1 + dice.Roll(5)) + "T00:00:00Z";
    if (dice.Roll(3) != 0) {
      vm.Errors.push_back(ErrorViewModel{.ID = "passport:" + std::to_string(i),
                                         .RepoID = repo,
                                         .Timestamp = at,
                                         .MessageDetail = paths[dice.Roll(5)]});
    } else {
      // The numbered code shows which of several equally late errors was chosen. A message equal
      // to its key must give an empty reason.
      vm.Errors.push_back(ErrorViewModel{.ID = "e" + std::to_string(i),
                                         .RepoID = repo,
                                         .Timestamp = at,
                                         .Code = "PASS-" + std::to_string(i),
                                         .MessageKey = "passport.denied",
                                         .Message = dice.Roll(2) == 0 ? "passport.denied" : "Denied"});
    }
    vm.Reservations.push_back(Reservation{.ServerID = "s0",
                                          .RepoID = "repo-" + std::to_string(dice.Roll(25)),
                                          .Path = paths[dice.Roll(5)],
                                          .OwnerLabel = "owner-" + std::to_string(i),
                                          .CanRelease = dice.Roll(3) == 0});
  }
  for (int i = 0; i < 12; i++) {
    // An empty RepoID blocks folding for the whole server.
    vm.PendingActions.push_back(
        PendingAction{.ID = "p" + std::to_string(i),
                      .RepoID = dice.Roll(3) == 0 ? "" : "repo-" + std::to_string(dice.Roll(25)),
                      .ServerID = "s" + std::to_string(dice.Roll(3))});
    vm.Notices.push_back(NoticeViewModel{
        .ID = "n" + std::to_string(i), .RepoID = "repo-" + std::to_string(dice.Roll(25)), .Acked = dice.Roll(2) == 0});
  }
  return vm;
}

TEST(ViewIndex, AnswersAsTheViewsOwnQuestionsOverAMixedView) {
  const ViewModel vm = mixedView();
  // One index serves the whole loop, so later questions reuse the maps built by earlier ones.
  ViewIndex index(vm);
  int problems = 0, holders = 0, folds = 0, parents = 0;
  for (const RepoViewModel& r : vm.Repos) {
    const std::optional<FolderProblem> problem = vm.FolderProblem(r.ID);
    EXPECT_EQ(index.FolderProblem(r.ID), problem) << r.ServerID << "/" << r.ID;
    problems += problem.has_value();
    holders += problem && !problem->Holder.empty();

    const bool fold = vm.CanFoldInactive(r);
    EXPECT_EQ(index.CanFoldInactive(r), fold) << r.ServerID << "/" << r.ID;
    folds += fold;

    const RepoViewModel* parent = vm.ShelfParent(r.ServerID, r.ID);
    // Compares addresses: both forms must pick the same entry of vm.Repos, not merely one with
    // equal fields.
    EXPECT_EQ(index.ShelfParent(r.ServerID, r.ID), parent) << r.ServerID << "/" << r.ID;
    parents += parent != nullptr;
  }
  // The view must give each question both answers, or agreement proves little.
  EXPECT_GT(problems, 0);
  EXPECT_GT(holders, 0);
  EXPECT_LT(holders, problems);
  EXPECT_GT(folds, 0);
  EXPECT_LT(folds, static_cast<int>(vm.Repos.size()));
  EXPECT_GT(parents, 0);
}

}  // namespace
}  // namespace tavrel::app
