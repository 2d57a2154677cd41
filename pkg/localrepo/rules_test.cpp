// rules_test.cpp: the invariants of lifecycle records, one row per rule, and
// the path overlap and display-name rules.
#include "pkg/localrepo/rules.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testing/result_matchers.hpp"

namespace tavrel::localrepo::detail {
namespace {

using namespace std::chrono_literals;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;

// Starts from one valid attached record, changes it a little per case, and compares the result of
// Validate with either success or one exact message. Because Validate reports the first rule that
// fails, a row aimed at a later rule has to satisfy the earlier ones, so small helpers first bring
// the record into a valid deleting, withdrawn, queued or converting shape and the row then breaks
// one thing. The remaining tests call the path functions directly with literal paths and need no
// store or disk.
constexpr char kOp[] = "11111111-1111-4111-8111-111111111111";
// A second UUID, different from kOp, that fills the detach, reconcile and conversion identifiers
// wherever a row needs a well-formed one.
constexpr char kOther[] = "22222222-2222-4222-8222-222222222222";

// The baseline must itself pass Validate, as the first row of the table checks; if it broke a
// rule, that rule's message would hide the ones the other rows expect.
Record Attached() {
  Record r;
  r.OperationID = kOp;
  r.ServerID = "srv";
  r.RepoID = "repo";
  r.RepoURL = "svn+ssh://host/repo";
  r.Access = "rw";
  r.DisplayName = "repo";
  r.LocalPath = "/w/repo";
  r.State = "attached";
  // Any non-zero time would do here, since a zero creation time is refused by the last group of
  // rows.
  r.CreatedAt = base::Clock::WallTime(1'700'000'000s);
  // Equal times are valid, which puts the record right on the boundary: taking a single nanosecond
  // off UpdatedAt is enough to make a row fail.
  r.UpdatedAt = r.CreatedAt;
  return r;
}

// Sets the state, the detach identifier and the deletion flag together, because the rules tie
// them: a detach identifier on an attached record is refused, and so is the deletion flag on a
// detaching one.
void Deleting(Record& r) {
  r.State = "deleting";
  r.DetachOperationID = kOther;
  r.DeleteRepository = true;
}

// Builds on Deleting, since a server receipt outside a repository deletion is refused. The
// deadline is a readable timestamp, so rows can go on to test the recovery fields.
void ServerDeleted(Record& r) {
  Deleting(r);
  r.ServerDeleteCompleted = true;
  r.RetainUntil = "2030-01-01T00:00:00Z";
}

// The receipt is valid here because the record is detached; the same flag on an attached record is
// refused. PreservedCopyStatus stays empty, so rows that start the clean-up must set it
// themselves.
void Withdrawn(Record& r) {
  r.State = "detached";
  r.DetachOperationID = kOther;
  r.RemoteDeletionObserved = true;
}

// The state stays attached, as the move is only waiting. The target is a sibling of /w/repo, so it
// neither equals nor lies inside the current folder.
void Queued(Record& r) {
  r.RelocationQueued = true;
  r.RelocationMoveExisting = true;
  r.PendingLocalPath = "/w/next";
}

// Queued has to run first, because it also writes PendingLocalPath and would otherwise replace the
// conversion target. That target is a sibling of /w/repo whose name is built from the folder's own
// name.
void Converting(Record& r) {
  Queued(r);
  r.ConversionID = kOther;
  r.PendingLocalPath = "/w/.repo-converting";
}

// The change receives the record by reference, so a helper such as Queued or Converting can serve
// as a whole row without a lambda.
struct Case {
  const char* name;
  std::function<void(Record&)> change;
  const char* error;  // nullptr: valid
};

// The numbers between the rows group them by rule, in the order in which they are checked. When a
// rule is added or moved, rows further down may begin to fail with a different message.
TEST(Validate, EachRuleRefusesWithItsMessage) {
  const std::vector<Case> cases = {
      {"attached record", [](Record&) {}, nullptr},
      // 1
      {"relative copy journal", [](Record& r) { r.RelocationCopyJournal = "moves/x.json"; },
       "invalid cross-volume relocation journal"},
      {"copy journal with conversion",
       [](Record& r) {
         Converting(r);
         // This journal path is absolute, unlike the one in the row above, so the refusal comes
         // from combining it with a conversion.
         r.RelocationCopyJournal = "/s/moves/x.json";
       },
       "invalid cross-volume relocation journal"},
      // 2
      {"conversion id not a UUID",
       [](Record& r) {
         Converting(r);
         r.ConversionID = "conv";
       },
       "invalid lifecycle conversion ID"},
      {"conversion fence", Converting, nullptr},
      {"conversion without its backup target",
       [](Record& r) {
         Converting(r);
         // As the target of a plain queued move this sibling folder would be fine; with a
         // conversion identifier set, the target must be the one that Converting chose.
         r.PendingLocalPath = "/w/elsewhere";
       },
       "conversion must own its queued relocation fence"},
      {"conversion of a sparse copy",
       [](Record& r) {
         Converting(r);
         r.Sparse = true;
       },
       "conversion must own its queued relocation fence"},
      {"withdrawn conversion keeping its backup",
       [](Record& r) {
         Withdrawn(r);
         r.ConversionID = kOther;
         // After a withdrawal the backup is held in PreservedAlternatePath, not in
         // PendingLocalPath, and LocalPath still names the first copy. The next row leaves this
         // field out and is refused.
         r.PreservedAlternatePath = "/w/.repo-converting";
       },
       nullptr},
      {"withdrawn conversion without its backup",
       [](Record& r) {
         Withdrawn(r);
         r.ConversionID = kOther;
       },
       "withdrawn conversion must retain both recovery paths"},
      // 3-4
      {"unknown purpose", [](Record& r) { r.Purpose = "shelf"; }, "local repository purpose is invalid"},
      {"writable shelf", [](Record& r) { r.Purpose = "upload_shelf"; },
       "upload shelf must have read-only repository authority"},
      {"read-only shelf",
       [](Record& r) {
         r.Purpose = "upload_shelf";
         // The baseline has "rw", which is why the row above needs no more than the purpose to
         // fail, while this one must lower the access as well.
         r.Access = "r";
       },
       nullptr},
      // 5-8
      {"preserved path without withdrawal", [](Record& r) { r.PreservedAlternatePath = "/w/alt"; },
       "preserved relocation path exists outside remote deletion"},
      {"relative preserved path",
       [](Record& r) {
         // Withdrawing first rules out the cause tested in the row above; both give the same
         // message, so only the relative path can explain this refusal.
         Withdrawn(r);
         r.PreservedAlternatePath = "alt";
       },
       "preserved relocation path exists outside remote deletion"},
      {"unknown preserved status",
       [](Record& r) {
         Withdrawn(r);
         r.PreservedCopyStatus = "dirty";
       },
       "invalid preserved working-copy status"},
      {"cleanup without inspection",
       [](Record& r) {
         Withdrawn(r);
         // The copy status is still empty here, so there is no recorded inspection for the
         // clean-up to rest on.
         r.RemoteCleanupStarted = true;
       },
       "remote cleanup requires a durable local inspection"},
      {"withdrawal while attached", [](Record& r) { r.RemoteDeletionObserved = true; },
       "remote deletion receipt requires a preserved detached working copy"},
      {"withdrawal cleaned without starting",
       [](Record& r) {
         Withdrawn(r);
         r.LocalCleanupCompleted = true;
       },
       "remote deletion receipt requires a preserved detached working copy"},
      {"withdrawal cleaned after starting",
       [](Record& r) {
         Withdrawn(r);
         // The four fields follow the course of a clean-up: inspected, started, completed, then
         // dismissed. Other rows show that starting without a status, completing without a start,
         // or dismissing without completion is refused.
         r.PreservedCopyStatus = "clean";
         r.RemoteCleanupStarted = true;
         r.LocalCleanupCompleted = true;
         r.LocalProjectionDismissed = true;
       },
       nullptr},
      // 9-10
      {"operation id not a UUID", [](Record& r) { r.OperationID = "op-1"; },
       "local repository operation ID must be UUID"},
      {"operation id braced upper case", [](Record& r) { r.OperationID = "{11111111-1111-4111-8111-11111111111A}"; },
       nullptr},
      {"blank server id", [](Record& r) { r.ServerID = "  "; }, "local repository server ID is invalid"},
      {"server id with trailing blank", [](Record& r) { r.ServerID = "srv "; },
       "local repository server ID is invalid"},
      {"server id with NUL", [](Record& r) { r.ServerID = std::string("s\0v", 3); },
       "local repository server ID is invalid"},
      // 11
      {"relative local path", [](Record& r) { r.LocalPath = "w/repo"; },
       "local repository path must be an absolute non-root path"},
      {"root local path", [](Record& r) { r.LocalPath = "//"; },
       "local repository path must be an absolute non-root path"},
      {"pathless deletion",
       [](Record& r) {
         Deleting(r);
         // A deletion may have no local folder at all, whereas the detaching row that follows is
         // refused for the same empty path.
         r.LocalPath = "";
       },
       nullptr},
      {"pathless detach",
       [](Record& r) {
         r.State = "detaching";
         r.DetachOperationID = kOther;
         r.LocalPath = "";
       },
       "local repository path must be an absolute non-root path"},
      // 12-13
      {"repository id with slash", [](Record& r) { r.RepoID = "a/b"; }, "local repository ID is invalid"},
      {"creation without name",
       [](Record& r) {
         // With the identifier, URL and access emptied as well, the record looks like a creation
         // that has not yet produced a repository, so the missing display name is the one thing
         // left to refuse.
         r.RepoID = "";
         r.RepoURL = "";
         r.Access = "";
         r.DisplayName = "";
         r.State = "request_pending";
       },
       "repository creation display name is required"},
      // 14-16
      {"URL of another scheme", [](Record& r) { r.RepoURL = "https://host/repo"; },
       "attached repository authority is invalid"},
      {"bare scheme URL", [](Record& r) { r.RepoURL = "svn+ssh://"; }, nullptr},
      {"unknown access", [](Record& r) { r.Access = "w"; }, "attached repository authority is invalid"},
      {"attaching without authority",
       [](Record& r) {
         r.State = "attaching";
         r.RepoURL = "";
         r.Access = "";
       },
       "attached repository authority is invalid"},
      {"unknown state", [](Record& r) { r.State = "paused"; }, "local repository lifecycle state is invalid"},
      {"read-only created repository",
       [](Record& r) {
         r.State = "repository_created";
         // Read-only access is a valid value, as the shelf row shows, but a repository that was
         // just created must be writable.
         r.Access = "r";
       },
       "created repository lifecycle is incomplete"},
      // 17-23
      {"queued move", Queued, nullptr},
      {"queued while reconciling",
       [](Record& r) {
         Queued(r);
         r.State = "reconciling";
         // The reconcile identifier is what this state requires, so the conflict lies in queueing
         // a move while reconciling.
         r.ReconcileOperationID = kOther;
       },
       "invalid queued relocation"},
      {"queued adoption",
       [](Record& r) {
         Queued(r);
         // Switching from move to adopt keeps a single mode set, so the refusal is about queueing
         // an adoption and not about having two modes.
         r.RelocationMoveExisting = false;
         r.RelocationAdoptExisting = true;
       },
       "invalid queued relocation"},
      {"recovery consent without queue", [](Record& r) { r.RelocationPreserveRecovery = true; },
       "recovery consent requires queued existing-copy relocation"},
      {"publication binding",
       [](Record& r) {
         r.PublicationRelocationSource = "/w/repo";
         // The proof is accepted as 64 lower-case hex digits together with a source path. The next
         // rows change one part each: upper-case digits, or no source.
         r.PublicationRelocationProof = std::string(64, 'f');
       },
       nullptr},
      {"publication proof in upper case",
       [](Record& r) {
         r.PublicationRelocationSource = "/w/repo";
         r.PublicationRelocationProof = std::string(64, 'F');
       },
       "invalid private publication relocation binding"},
      {"publication proof without source", [](Record& r) { r.PublicationRelocationProof = std::string(64, 'f'); },
       "invalid private publication relocation binding"},
      {"adopt and move",
       [](Record& r) {
         r.State = "relocating";
         r.PendingLocalPath = "/w/next";
         // Each mode is valid alone, but a relocation cannot both adopt a folder already in place
         // and move the present one there.
         r.RelocationAdoptExisting = r.RelocationMoveExisting = true;
       },
       "repository relocation mode is invalid"},
      {"relocating to a relative folder",
       [](Record& r) {
         r.State = "relocating";
         r.PendingLocalPath = "next";
       },
       "repository relocation target is invalid"},
      {"queued move into its own folder",
       [](Record& r) {
         Queued(r);
         // The target lies inside /w/repo, so the folder would have to be moved into itself.
         r.PendingLocalPath = "/w/repo/inner";
       },
       "repository relocation target is invalid"},
      {"adoption of its own folder",
       [](Record& r) {
         r.State = "relocating";
         r.RelocationAdoptExisting = true;
         // Adoption may name the current folder again. The trailing slash disappears in cleaning,
         // so /w/repo/ and /w/repo count as the same path.
         r.PendingLocalPath = "/w/repo/";
       },
       nullptr},
      {"adoption of its folder in other letter case",
       [](Record& r) {
         r.State = "relocating";
         r.RelocationAdoptExisting = true;
         // This overlaps /w/repo when letter case is ignored, yet it is not the same cleaned text.
         // It therefore misses the exception for adopting the current folder and is refused as an
         // overlap.
         r.PendingLocalPath = "/w/Repo";
       },
       "repository relocation target is invalid"},
      {"target outside relocation", [](Record& r) { r.PendingLocalPath = "/w/next"; },
       "repository relocation target exists outside relocation"},
      // 24-26
      {"reconcile id not a UUID",
       [](Record& r) {
         r.State = "reconciling";
         r.ReconcileOperationID = "rec";
       },
       "repository reconcile operation ID must be UUID"},
      {"keep revisions while attached", [](Record& r) { r.LoadDumpKeepLastRevisions = 0; },
       "repository reconcile metadata exists outside reconcile"},
      {"keep zero revisions",
       [](Record& r) {
         r.State = "reconciling";
         r.ReconcileOperationID = kOther;
         // The identifier above is valid, so the check reaches the count: 0 is below the minimum
         // of 1. On an attached record, the row before, the same 0 is refused merely for being
         // set.
         r.LoadDumpKeepLastRevisions = 0;
       },
       "load dump keep_last_revisions must be at least 1"},
      // 27-29
      {"detach id not a UUID",
       [](Record& r) {
         r.State = "detaching";
         r.DetachOperationID = "d";
       },
       "repository detach operation ID must be UUID"},
      {"detaching with deletion",
       [](Record& r) {
         r.State = "detaching";
         r.DetachOperationID = kOther;
         // Detaching leaves the repository in place; asking for its deletion belongs to the
         // deleting state.
         r.DeleteRepository = true;
       },
       "repository deletion state is inconsistent"},
      {"detach id while attached", [](Record& r) { r.DetachOperationID = kOther; },
       "repository detach metadata exists outside detach"},
      // 30-37
      {"server receipt while detaching",
       [](Record& r) {
         r.State = "detaching";
         r.DetachOperationID = kOther;
         r.ServerDeleteCompleted = true;
       },
       "server deletion receipt exists outside repository deletion"},
      {"unreadable retention",
       [](Record& r) {
         ServerDeleted(r);
         r.RetainUntil = "tomorrow";
       },
       "repository deletion retention deadline is invalid"},
      {"retention with fraction and offset",
       [](Record& r) {
         ServerDeleted(r);
         // One o'clock at offset +01:00 is midnight UTC, so this is a quarter of a second after
         // the deadline ServerDeleted sets. It shows that fractions and offsets are both read.
         r.RetainUntil = "2030-01-01T01:00:00.25+01:00";
       },
       nullptr},
      {"recovery before server receipt",
       [](Record& r) {
         Deleting(r);
         r.RecoveryPrepared = true;
       },
       "repository recovery metadata exists before server deletion"},
      {"dismissal without a kit",
       [](Record& r) {
         ServerDeleted(r);
         r.RecoveryPrepared = true;
         // Preparation without a kit path is valid in itself, as the last deletion row shows;
         // dismissing a kit that has no path is not.
         r.RecoveryDismissed = true;
       },
       "repository recovery dismissal exists without a local capability"},
      {"relative kit",
       [](Record& r) {
         ServerDeleted(r);
         r.RecoveryPrepared = true;
         r.RecoveryKitPath = "kit.zip";
       },
       "repository recovery kit path must be absolute"},
      {"projection dismissed before cleanup",
       [](Record& r) {
         Withdrawn(r);
         r.LocalProjectionDismissed = true;
       },
       "local projection dismissal requires completed remote cleanup"},
      {"cleanup receipt outside deletion", [](Record& r) { r.LocalCleanupCompleted = true; },
       "local deletion cleanup receipt exists outside repository deletion"},
      {"deleted without cleanup",
       [](Record& r) {
         ServerDeleted(r);
         r.State = "deleted";
         // This differs from the accepted row below by one field, LocalCleanupCompleted, which
         // pins the refusal on the missing clean-up receipt.
         r.RecoveryPrepared = true;
       },
       "completed repository deletion is missing a durable boundary"},
      {"deleted with every step",
       [](Record& r) {
         ServerDeleted(r);
         r.State = "deleted";
         r.RecoveryPrepared = true;
         r.LocalCleanupCompleted = true;
       },
       nullptr},
      // 38
      {"zero creation time", [](Record& r) { r.CreatedAt = {}; }, "local repository lifecycle timestamps are invalid"},
      {"updated before created", [](Record& r) { r.UpdatedAt = r.CreatedAt - 1ns; },
       "local repository lifecycle timestamps are invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh baseline for each row keeps one row's changes from reaching the next.
    Record r = Attached();
    c.change(r);
    if (c.error == nullptr) {
      EXPECT_THAT(Validate(r), IsOk());
    } else {
      // The whole message is compared, so a row also fails when a different rule refuses the
      // record first.
      EXPECT_THAT(Validate(r), FailsWith(c.error));
    }
  }
}

// The rows cover both argument orders, whole-element comparison and cleaning. /Work/A does not
// contain /Work/AB although the text is a prefix, and /a/./b/../c cleans to /a/c, which contains
// /a/c/d. An absolute and a relative path do not overlap, even with equal names.
TEST(PathsOverlap, ComparesElementsWithoutLetterCase) {
  struct Row {
    const char* a;
    const char* b;
    bool overlap;
  };
  const Row rows[] = {
      {"/Work/A", "/work/a/sub", true},
      {"/work/a/sub", "/Work/A", true},
      {"/Work/A", "/Work/AB", false},
      {"/Work/A", "/Work/A/", true},
      {"/a/./b/../c", "/a/c/d", true},
      {"/", "/anything", true},
      {"", "/a", false},
      {"  ", "/a", false},
      {"/a", "a", false},
      {"a", "a/b", true},
      {".", "../x", false},
      {"/a/b", "/a/c", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(pathsOverlap(row.a, row.b), row.overlap) << row.a << " | " << row.b;
  }
}

// Cleaning comes first, so trailing slashes and "." elements do not end up as the name. A path
// that is only "." has no name either.
TEST(FolderName, IsTheLastElementOfTheCleanedPath) {
  EXPECT_EQ(folderName("/home/me/Project/"), "Project");
  EXPECT_EQ(folderName("/home/me/./Project//"), "Project");
  EXPECT_EQ(folderName("/"), "");
  EXPECT_EQ(folderName(" \t"), "");
  EXPECT_EQ(folderName("."), "");
}

TEST(RemoteCleanupOverlaps, OnlyWhileTheCleanupIsPending) {
  Record r = Attached();
  Withdrawn(r);
  // With a second folder set, the test can show that both LocalPath and the preserved path are
  // covered, the latter in other letter case too.
  r.PreservedAlternatePath = "/w/alt";
  EXPECT_TRUE(remoteCleanupOverlaps("/w/repo/x", r));
  EXPECT_TRUE(remoteCleanupOverlaps("/W/ALT", r));
  EXPECT_FALSE(remoteCleanupOverlaps("", r));
  EXPECT_FALSE(remoteCleanupOverlaps("/w/other", r));
  // Both paths and the withdrawal flag stay on the record; the completed clean-up alone releases
  // the folders.
  r.LocalCleanupCompleted = true;
  EXPECT_FALSE(remoteCleanupOverlaps("/w/repo", r));
}

}  // namespace
}  // namespace tavrel::localrepo::detail
