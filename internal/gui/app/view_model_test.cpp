/*
 * Checks the record predicates and text forms of the view model against literal inputs, without a
 * daemon or window. Larger tests list their inputs and expected answers in a table of cases, then
 * build a record per row and print the row's name or distinguishing value on failure. Rows mostly
 * come in near pairs that differ in one field, so a failing row points to the condition that
 * changed. No fixture or state is shared between tests, so they can run in any order.
 */
#include "internal/gui/app/view_model.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::app {
namespace {

TEST(ViewModelRecords, IconStatesCarryThePageWords) {
  const std::vector<std::pair<IconState, std::string_view>> cases = {
      {IconState::kActive, "active"},
      {IconState::kBusy, "busy"},
      {IconState::kOffline, "offline"},
      {IconState::kError, "error"},
      {IconState::kDisconnected, "disconnected"},
      {IconState::kShout, "shout"},
  };
  for (const auto& [state, word] : cases) EXPECT_EQ(IconStateName(state), word);
}

TEST(ViewModelRecords, QueueScanIsWrittenWithThePageKeysInOrder) {
  // Comparing the encoded text pins the key order as well as the values. The byte count of
  // 5,000,000,000 is above 4,294,967,295, so it would not survive a narrowing to 32 bits.
  EXPECT_EQ(base::json::Encode(ToJSON(QueueScan{.Observed = 3, .Total = 10, .Files = 42, .Bytes = 5'000'000'000})),
            R"({"observed":3,"total":10,"files":42,"bytes":5000000000})");
}

// Covers both sources of the answer: with no record the attached flag decides, and with a record
// only its path and presence do. That is why a detached repository with a matching, present record
// is still expected to open.
TEST(ViewModelRecords, ALocalFolderOpensOnlyWhereTheViewSaysItIs) {
  struct Case {
    const char* name;
    std::string local_path;
    bool attached;
    std::optional<cv1::LocalCopySummary> local_copy;
    bool want;
  };
  // The two variants below copy this record and change one field each, so their rows fail for the
  // path alone or for the presence alone.
  const cv1::LocalCopySummary present{.Path = "/home/u/site", .Kind = "working_copy", .Presence = "present"};
  cv1::LocalCopySummary elsewhere = present;
  elsewhere.Path = "/home/u/old-site";
  cv1::LocalCopySummary missing = present;
  missing.Presence = "missing";
  // The blank-path record row has a path equal to the local path and is present, so only the early
  // blank test can make it false.
  const std::vector<Case> cases = {
      {"attached, no record", "/home/u/site", true, std::nullopt, true},
      {"detached, no record", "/home/u/site", false, std::nullopt, false},
      {"blank path, attached", " \t ", true, std::nullopt, false},
      {"blank path, record of a blank path", "  ", true, cv1::LocalCopySummary{.Path = "  ", .Presence = "present"},
       false},
      {"record of this folder, present, detached", "/home/u/site", false, present, true},
      {"record of another folder, present", "/home/u/site", true, elsewhere, false},
      {"record of this folder, missing", "/home/u/site", true, missing, false},
      {"path with blanks around it is not the record's path", " /home/u/site", true, present, false},
  };
  for (const Case& c : cases) {
    // Designated initialisers must follow the declaration order of RepoViewModel, so LocalCopy
    // comes before Attached and LocalPath; fields left out keep their defaults.
    RepoViewModel r{.LocalCopy = c.local_copy, .Attached = c.attached, .LocalPath = c.local_path};
    EXPECT_EQ(r.CanOpenLocalFolder(), c.want) << c.name;
  }
}

TEST(ViewModelRecords, OnlyAnAttachedRepositoryWithItsFolderGoneNeedsLocating) {
  struct Case {
    bool attached;
    std::optional<std::string> op;
    bool want;
  };
  // The first row meets both conditions. The second drops the attachment, the third names another
  // operation and the last has none at all, which must answer false rather than fail on the absent
  // optional.
  const std::vector<Case> cases = {
      {true, "working_copy_missing", true},
      {false, "working_copy_missing", false},
      {true, "publish", false},
      {true, std::nullopt, false},
  };
  for (const Case& c : cases) {
    RepoViewModel r{.Attached = c.attached, .CurrentOp = c.op};
    EXPECT_EQ(r.NeedsLocate(), c.want) << c.attached << " " << c.op.value_or("(none)");
  }
}

// Each policy is tried with its accepted word and with one other word, because the predicates
// compare exact text and treat anything else as a no.
TEST(ViewModelRecords, RepositoryPoliciesAreReadFromTheirWords) {
  EXPECT_TRUE(RepoViewModel{.EditingPolicy = "lock_required"}.RequiresLock());
  EXPECT_FALSE(RepoViewModel{.EditingPolicy = "free"}.RequiresLock());
  EXPECT_TRUE(RepoViewModel{.Access = "rw"}.CanWrite());
  EXPECT_FALSE(RepoViewModel{.Access = "r"}.CanWrite());
}

TEST(ViewModelRecords, ServerPredicates) {
  struct Case {
    const char* name;
    ServerViewModel server;
    std::string repo_realm;
    bool offers_creation;
    bool owns;
    bool needs_alias;
  };
  // Each row is judged by three independent predicates. The read-only member still owns realm-1
  // although it may not create there. With no role word, creation is still offered, as only "ro"
  // refuses it. In the last row both realm identifiers are empty and equal, yet ownership must be
  // false.
  const std::vector<Case> cases = {
      {"read-write member of a claimed realm",
       {.ClientRole = "rw", .RealmID = "realm-1", .RealmAlias = "acme", .CanCreateRepositories = true},
       "realm-1",
       true,
       true,
       false},
      {"read-only member",
       {.ClientRole = "ro", .RealmID = "realm-1", .CanCreateRepositories = true},
       "realm-1",
       false,
       true,
       true},
      {"creation not allowed", {.ClientRole = "rw", .RealmID = "realm-1"}, "realm-2", false, false, true},
      {"no role word", {.CanCreateRepositories = true}, "", true, false, false},
      {"both realms empty", {.ClientRole = "rw"}, "", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.server.CanOfferRepositoryCreation(), c.offers_creation) << c.name;
    EXPECT_EQ(c.server.Owns(RepoViewModel{.OwnerRealmID = c.repo_realm}), c.owns) << c.name;
    EXPECT_EQ(c.server.NeedsRealmAliasClaim(), c.needs_alias) << c.name;
  }
}

TEST(ViewModelRecords, DetachmentCausesAndName) {
  struct Case {
    std::string cause;
    bool self, revoked, forced;
  };
  // The first three causes each satisfy exactly one predicate; "refused" satisfies none, so an
  // unlisted cause must not fall into one of the groups.
  for (const Case& c : std::vector<Case>{{"self", true, false, false},
                                         {"revoked", false, true, false},
                                         {"forced", false, false, true},
                                         {"refused", false, false, false}}) {
    const DetachmentViewModel d{.ServerID = "srv", .Cause = c.cause};
    EXPECT_EQ(SelfDetached(d), c.self) << c.cause;
    EXPECT_EQ(NeedsReactivation(d), c.revoked) << c.cause;
    EXPECT_EQ(ForceDropped(d), c.forced) << c.cause;
  }

  EXPECT_TRUE(Current(DetachmentViewModel{.ServerID = "srv"}));
  EXPECT_FALSE(Current(DetachmentViewModel{.ServerID = "srv", .ReattachedAt = "2026-01-02T03:04:05Z"}));

  EXPECT_EQ(Name(DetachmentViewModel{.ServerID = "srv", .DisplayName = " \t "}), "srv");
  EXPECT_EQ(Name(DetachmentViewModel{.ServerID = "srv", .DisplayName = ""}), "srv");
  // The leading no-break space is outside ASCII, so this row needs trimming that knows Unicode
  // white space. The space inside the name must stay.
  EXPECT_EQ(Name(DetachmentViewModel{.ServerID = "srv", .DisplayName = "\u00a0 Work server \n"}), "Work server");
}

TEST(ViewModelRecords, AnUpdateIsAvailableOnlyWithAVersion) {
  struct Case {
    const char* name;
    std::optional<UpdateViewModel> update;
    bool want;
  };
  // Both conditions are broken in turn: the state is right but the version is empty, then the
  // version is there but the state is "downloading".
  const std::vector<Case> cases = {
      {"no record", std::nullopt, false},
      {"available without a version", UpdateViewModel{.State = "available"}, false},
      {"available with a version", UpdateViewModel{.State = "available", .AvailableVersion = "1.4.0"}, true},
      {"downloading", UpdateViewModel{.State = "downloading", .AvailableVersion = "1.4.0"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(Available(c.update), c.want) << c.name;
}

}  // namespace
}  // namespace tavrel::app
