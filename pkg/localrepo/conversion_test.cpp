// conversion_test.cpp: the invariants of conversion records and the recovery
// path and overlap rules they rely on.
#include "pkg/localrepo/conversion.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "internal/testing/result_matchers.hpp"

namespace tavrel::localrepo {
namespace {

using namespace std::chrono_literals;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;

// A fixed, non-zero time, since validation refuses a record without a creation time. Cases can
// step 1ns below it to test the order of the two times.
const base::Clock::WallTime kCreated{1'700'000'000'000'000'000ns};

// The smallest valid record: identity, a matching pair of paths, a phase and times, with no
// receipts. The other builders and most refusal cases start from it.
ConversionRecord Waiting() {
  ConversionRecord c;
  c.Schema = kConversionSchema;
  c.ID = "6f1c3a52-6c1e-4d5b-9a55-3c1f0e0b7a11";
  c.AttachmentID = "0a9b8c7d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";
  c.ServerID = "srv";
  c.RepoID = "docs";
  c.RepoURL = "svn+ssh://host/docs";
  c.SourcePath = "/w/Docs";
  // Must be the recovery path of SourcePath with the same case; "/w/.docs-converting" is refused.
  c.BackupPath = "/w/.Docs-converting";
  c.Phase = kConversionWaiting;
  c.CreatedAt = kCreated;
  c.UpdatedAt = kCreated;
  return c;
}

// Adds the prepared snapshot that phases after waiting need. It sets neither a point receipt nor
// RollbackFrom, so the result is valid as it stands for retaining, retained and creating, while
// the rollback phases need an origin added.
ConversionRecord InPhase(std::string_view phase) {
  ConversionRecord c = Waiting();
  c.Phase = phase;
  c.Prepared = true;
  c.SourceFileID = "src-1";
  c.Revision = 7;
  c.PlanPath = "/state/plans/docs.json";
  // 64 hex digits, the length of a SHA-256 digest.
  c.PlanSHA256 = std::string(64, 'a');
  c.LocalObjects = 3;
  return c;
}

// Adds the point receipt, which is required from preserving onwards and refused up to creating.
// Both fields go together: a ProviderID alone is refused too.
ConversionRecord WithPoint(std::string_view phase) {
  ConversionRecord c = InPhase(phase);
  // Has to differ from SourceFileID "src-1", and from RootFileID where that is set.
  c.PointFileID = "point-1";
  c.ProviderID = "provider";
  return c;
}

TEST(ConversionPathsTest, RecoveryPathAndOverlap) {
  EXPECT_EQ(conversionRecoveryPath("/w/Docs"), "/w/.Docs-converting");
  // A trailing slash does not count as an empty last name, so both spellings give the same path.
  EXPECT_EQ(conversionRecoveryPath("/w/Docs/"), "/w/.Docs-converting");
  // Directly under the root the parent is "/" itself, and no second slash may appear.
  EXPECT_EQ(conversionRecoveryPath("/Docs"), "/.Docs-converting");
  // Overlap ignores case and includes a path inside the other.
  EXPECT_TRUE(conversionPathsOverlap("/w/.docs-converting", "/W/.Docs-Converting/x"));
  // The containing folder comes first here, so the order of the arguments does not matter.
  EXPECT_TRUE(conversionPathsOverlap("/w", "/w/.Docs-converting"));
  // Siblings do not overlap, which is what lets a source and its own recovery path exist side by
  // side.
  EXPECT_FALSE(conversionPathsOverlap("/w/Docs", "/w/.Docs-converting"));
  // An empty path overlaps nothing, so a record without a folder blocks no one.
  EXPECT_FALSE(conversionPathsOverlap("", "/w"));
}

TEST(ValidateConversionTest, EveryPhaseWithItsReceiptsIsValid) {
  ConversionRecord rolling = InPhase(kConversionRollingBack);
  // Creating has no point receipt yet, so a rollback from there must not carry one. A rollback
  // from verifying, below, must.
  rolling.RollbackFrom = kConversionCreating;
  ConversionRecord rolled_from_point = WithPoint(kConversionRolledBack);
  rolled_from_point.RollbackFrom = kConversionVerifying;
  ConversionRecord corrected = InPhase(kConversionRetaining);
  // A root correction is valid when it differs from SourceFileID, here "src-2" against "src-1".
  corrected.RootFileID = "src-2";
  ConversionRecord blocked = InPhase(kConversionRetained);
  // A block reason is allowed while the conversion can still go on; the end phases refuse it.
  blocked.Blocked = "disk full";
  ConversionRecord canceled = Waiting();
  canceled.Phase = kConversionCanceled;
  ConversionRecord braced = Waiting();
  // The braced, upper-case form of a UUID is accepted as well as the plain one.
  braced.ID = "{6F1C3A52-6C1E-4D5B-9A55-3C1F0E0B7A11}";
  for (const ConversionRecord& c :
       {Waiting(), canceled, braced, InPhase(kConversionRetaining), corrected, blocked, InPhase(kConversionCreating),
        WithPoint(kConversionPreserving), WithPoint(kConversionVerifying), WithPoint(kConversionCleanup),
        WithPoint(kConversionComplete), rolling, rolled_from_point}) {
    // The trace names the phase alone, so the plain and the braced waiting record look alike in a
    // failure message.
    SCOPED_TRACE(c.Phase);
    EXPECT_THAT(validateConversion(c), IsOk());
  }
}

TEST(ValidateConversionTest, RefusesEachBrokenInvariant) {
  // make builds the record when the loop reaches the case, and want is the exact message, which
  // tells which rule refused it.
  struct Case {
    const char* name;
    std::function<ConversionRecord()> make;
    const char* want;
  };
  // Works on its own copy, so a case can change a field of a valid record without affecting the
  // others.
  auto edit = [](ConversionRecord c, const std::function<void(ConversionRecord&)>& f) {
    f(c);
    return c;
  };
  // Each record breaks a rule while keeping to those that would answer with another message.
  // "relative source" therefore changes both paths, so they still pair up. The short digest has 62
  // digits, which still form whole bytes, so its length is what fails. The plan cases use
  // "/W/docs" and "/w/.docs-CONVERTING" to show that a plan may not lie inside either folder in
  // whatever case. The rollback cases show that the origin, not the current phase, decides whether
  // a point receipt is needed.
  const Case cases[] = {
      {"schema", [&] { return edit(Waiting(), [](auto& c) { c.Schema = "tavrel.wc-conversion/v2"; }); },
       "invalid conversion attachment binding"},
      {"id", [&] { return edit(Waiting(), [](auto& c) { c.ID = "conv-1"; }); },
       "invalid conversion attachment binding"},
      {"attachment", [&] { return edit(Waiting(), [](auto& c) { c.AttachmentID = ""; }); },
       "invalid conversion attachment binding"},
      {"blank server", [&] { return edit(Waiting(), [](auto& c) { c.ServerID = "  "; }); },
       "invalid conversion attachment binding"},
      {"repo with slash", [&] { return edit(Waiting(), [](auto& c) { c.RepoID = "a/b"; }); },
       "invalid conversion attachment binding"},
      {"server with tab", [&] { return edit(Waiting(), [](auto& c) { c.ServerID = "s\tv"; }); },
       "invalid conversion attachment binding"},
      {"url", [&] { return edit(Waiting(), [](auto& c) { c.RepoURL = "https://host/docs"; }); },
       "invalid conversion attachment binding"},
      {"relative source",
       [&] { return edit(Waiting(), [](auto& c) { c.SourcePath = "w/Docs", c.BackupPath = "w/.Docs-converting"; }); },
       "invalid conversion recovery path"},
      {"unclean source", [&] { return edit(Waiting(), [](auto& c) { c.SourcePath = "/w/./Docs"; }); },
       "invalid conversion recovery path"},
      {"root source",
       [&] { return edit(Waiting(), [](auto& c) { c.SourcePath = "/", c.BackupPath = "/.-converting"; }); },
       "invalid conversion recovery path"},
      {"backup elsewhere", [&] { return edit(Waiting(), [](auto& c) { c.BackupPath = "/x/.Docs-converting"; }); },
       "invalid conversion recovery path"},
      {"backup case", [&] { return edit(Waiting(), [](auto& c) { c.BackupPath = "/w/.docs-converting"; }); },
       "invalid conversion recovery path"},
      {"phase", [&] { return edit(Waiting(), [](auto& c) { c.Phase = "paused"; }); }, "invalid conversion stage"},
      {"no creation", [&] { return edit(Waiting(), [](auto& c) { c.CreatedAt = {}, c.UpdatedAt = {}; }); },
       "invalid conversion stage"},
      {"updated before created", [&] { return edit(Waiting(), [](auto& c) { c.UpdatedAt = c.CreatedAt - 1ns; }); },
       "invalid conversion stage"},
      {"negative objects", [&] { return edit(InPhase(kConversionRetaining), [](auto& c) { c.LocalObjects = -1; }); },
       "invalid conversion stage"},
      {"long block",
       [&] { return edit(InPhase(kConversionRetaining), [](auto& c) { c.Blocked = std::string(16385, 'x'); }); },
       "invalid conversion stage"},
      {"rollback without origin", [&] { return InPhase(kConversionRollingBack); },
       "invalid conversion rollback origin"},
      {"rollback from cleanup",
       [&] { return edit(WithPoint(kConversionRolledBack), [](auto& c) { c.RollbackFrom = kConversionCleanup; }); },
       "invalid conversion rollback origin"},
      {"rollback from waiting",
       [&] { return edit(InPhase(kConversionRollingBack), [](auto& c) { c.RollbackFrom = kConversionWaiting; }); },
       "invalid conversion rollback origin"},
      {"origin outside rollback",
       [&] { return edit(InPhase(kConversionRetained), [](auto& c) { c.RollbackFrom = kConversionRetaining; }); },
       "rollback origin exists outside recovery"},
      {"unprepared", [&] { return edit(InPhase(kConversionRetaining), [](auto& c) { c.Prepared = false; }); },
       "conversion is missing its prepared snapshot"},
      {"no source id", [&] { return edit(InPhase(kConversionRetained), [](auto& c) { c.SourceFileID = ""; }); },
       "conversion is missing its prepared snapshot"},
      {"negative revision", [&] { return edit(InPhase(kConversionRetained), [](auto& c) { c.Revision = -1; }); },
       "conversion is missing its prepared snapshot"},
      {"short digest",
       [&] { return edit(InPhase(kConversionRetained), [](auto& c) { c.PlanSHA256 = std::string(62, 'a'); }); },
       "conversion is missing its prepared snapshot"},
      {"digest not hex",
       [&] { return edit(InPhase(kConversionRetained), [](auto& c) { c.PlanSHA256 = std::string(64, 'g'); }); },
       "conversion is missing its prepared snapshot"},
      {"relative plan", [&] { return edit(InPhase(kConversionRetained), [](auto& c) { c.PlanPath = "plan.json"; }); },
       "conversion is missing its prepared snapshot"},
      {"plan inside source",
       [&] { return edit(InPhase(kConversionRetained), [](auto& c) { c.PlanPath = "/W/docs/plan.json"; }); },
       "conversion is missing its prepared snapshot"},
      {"plan inside backup",
       [&] { return edit(InPhase(kConversionRetained), [](auto& c) { c.PlanPath = "/w/.docs-CONVERTING/p"; }); },
       "conversion is missing its prepared snapshot"},
      {"canceled with revision",
       [&] { return edit(Waiting(), [](auto& c) { c.Phase = kConversionCanceled, c.Revision = 5; }); },
       "unprepared conversion carries a snapshot receipt"},
      {"waiting prepared", [&] { return edit(Waiting(), [](auto& c) { c.Prepared = true; }); },
       "unprepared conversion carries a snapshot receipt"},
      {"waiting with objects", [&] { return edit(Waiting(), [](auto& c) { c.LocalObjects = 1; }); },
       "unprepared conversion carries a snapshot receipt"},
      {"waiting with root id", [&] { return edit(Waiting(), [](auto& c) { c.RootFileID = "r"; }); },
       "unprepared conversion carries a snapshot receipt"},
      {"redundant root",
       [&] { return edit(InPhase(kConversionRetaining), [](auto& c) { c.RootFileID = c.SourceFileID; }); },
       "conversion root correction is redundant"},
      {"preserving without provider",
       [&] { return edit(WithPoint(kConversionPreserving), [](auto& c) { c.ProviderID = ""; }); },
       "conversion is missing its distinct point receipt"},
      {"point is the source",
       [&] { return edit(WithPoint(kConversionPreserving), [](auto& c) { c.PointFileID = c.SourceFileID; }); },
       "conversion is missing its distinct point receipt"},
      {"point is the corrected root",
       [&] {
         // "root-2" differs from the source ID "src-1", so this is refused solely because the
         // point equals the corrected root.
         return edit(WithPoint(kConversionComplete),
                     [](auto& c) { c.RootFileID = "root-2", c.PointFileID = "root-2"; });
       },
       "conversion is missing its distinct point receipt"},
      {"rollback from verifying without point",
       [&] { return edit(InPhase(kConversionRolledBack), [](auto& c) { c.RollbackFrom = kConversionVerifying; }); },
       "conversion is missing its distinct point receipt"},
      {"point while creating", [&] { return WithPoint(kConversionCreating); },
       "conversion carries a point receipt before point creation"},
      {"rollback from creating with point",
       [&] { return edit(WithPoint(kConversionRollingBack), [](auto& c) { c.RollbackFrom = kConversionCreating; }); },
       "conversion carries a point receipt before point creation"},
      {"provider alone", [&] { return edit(InPhase(kConversionRetained), [](auto& c) { c.ProviderID = "p"; }); },
       "conversion carries a point receipt before point creation"},
      {"blocked complete", [&] { return edit(WithPoint(kConversionComplete), [](auto& c) { c.Blocked = "x"; }); },
       "terminal conversion cannot remain blocked"},
      {"blocked canceled",
       [&] { return edit(Waiting(), [](auto& c) { c.Phase = kConversionCanceled, c.Blocked = "x"; }); },
       "terminal conversion cannot remain blocked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole message is compared, so a record refused by the wrong rule fails the test as well.
    EXPECT_THAT(validateConversion(c.make()), FailsWith(c.want));
  }
}

}  // namespace
}  // namespace tavrel::localrepo
