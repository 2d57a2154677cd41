// conversion.cpp: the invariants of conversion records.
#include "pkg/localrepo/conversion.hpp"

#include <string>
#include <utility>

#include "pkg/base/lexical_path.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/localrepo/rules.hpp"

namespace tavrel::localrepo {
namespace {

// A stored failure text is cut well below this; the bound keeps a damaged
// record from growing without limit.
constexpr size_t kBlockedLimit = 16384;

// The order of the phases, used to tell which receipts a record must hold.
// "canceled" ends a conversion that never prepared anything, so it ranks with
// "waiting".
int rank(std::string_view phase) {
  // The rollback phases rank above all forward ones, so their rank says nothing about how far the
  // conversion got; validateConversion takes that from RollbackFrom instead.
  static constexpr std::pair<std::string_view, int> kRanks[] = {
      {kConversionWaiting, 0},     {kConversionRetaining, 1},  {kConversionRetained, 2}, {kConversionCreating, 3},
      {kConversionPreserving, 4},  {kConversionVerifying, 5},  {kConversionCleanup, 6},  {kConversionComplete, 7},
      {kConversionRollingBack, 8}, {kConversionRolledBack, 9}, {kConversionCanceled, 0},
  };
  for (const auto& [name, r] : kRanks) {
    if (name == phase) return r;
  }
  // An unknown phase gets -1, which validateConversion refuses before it compares ranks.
  return -1;
}

bool isUUID(std::string_view s) { return base::Uuid::Parse(s).has_value(); }

// 32 bytes written as hexadecimal digits of either case.
bool isSHA256Hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool rollingBack(std::string_view phase) { return phase == kConversionRollingBack || phase == kConversionRolledBack; }

}  // namespace

bool conversionTerminal(std::string_view phase) {
  return phase == kConversionComplete || phase == kConversionRolledBack || phase == kConversionCanceled;
}

std::string conversionRecoveryPath(std::string_view root) {
  // Cleaning first removes a trailing slash, which would otherwise leave the last element empty. A
  // folder directly under the root, "/Docs", has its slash at 0 and gives "/.Docs-converting"; a
  // bare "Docs" gets the parent ".".
  std::string local = base::CleanPath(root);
  size_t slash = local.rfind('/');
  std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : local.substr(0, slash));
  std::string last = slash == std::string::npos ? local : local.substr(slash + 1);
  return base::JoinPath(parent, "." + last + "-converting");
}

bool conversionPathsOverlap(std::string_view a, std::string_view b) {
  // "/w/Docs" and "/w/docs" become the same path here, as they may name one folder where the file
  // system ignores case.
  return detail::pathsOverlap(base::ToLower(a), base::ToLower(b));
}

base::Status validateConversion(const ConversionRecord& c) {
  if (c.Schema != kConversionSchema || !isUUID(c.ID) || !isUUID(c.AttachmentID) ||
      base::TrimSpace(c.ServerID).empty() || base::TrimSpace(c.RepoID).empty() || !detail::cleanID(c.ServerID) ||
      !detail::cleanID(c.RepoID) || !c.RepoURL.starts_with("svn+ssh://")) {
    return base::Fail("invalid conversion attachment binding");
  }
  // The recovery path is derived again and compared, so a record cannot name another folder to
  // move the working copy to. "/" is refused as it has no last element to build that name from.
  if (!base::IsAbsPath(c.SourcePath) || base::CleanPath(c.SourcePath) != c.SourcePath || c.SourcePath == "/" ||
      c.BackupPath != conversionRecoveryPath(c.SourcePath)) {
    return base::Fail("invalid conversion recovery path");
  }
  int phase_rank = rank(c.Phase);
  if (phase_rank < 0 || c.CreatedAt == base::Clock::WallTime{} || c.UpdatedAt < c.CreatedAt || c.LocalObjects < 0 ||
      c.Blocked.size() > kBlockedLimit) {
    return base::Fail("invalid conversion stage");
  }
  if (rollingBack(c.Phase)) {
    int from = c.RollbackFrom.empty() ? -1 : rank(c.RollbackFrom);
    // A rollback can begin from retaining (1) to verifying (5). Before that nothing was moved, and
    // from cleanup on the retained copy is being retired. A missing origin is -1 and fails as
    // well.
    if (from < 1 || from > 5) return base::Fail("invalid conversion rollback origin");
  } else if (!c.RollbackFrom.empty()) {
    return base::Fail("rollback origin exists outside recovery");
  }
  // Ranks 8 and 9 pass this test too, so a rolled-back record keeps its snapshot. The plan must
  // lie clear of both the source and the recovery path, the two folders the conversion moves or
  // replaces.
  if (phase_rank > 0) {
    if (!c.Prepared || c.SourceFileID.empty() || c.Revision < 0 || !isSHA256Hex(c.PlanSHA256) ||
        !base::IsAbsPath(c.PlanPath) || base::CleanPath(c.PlanPath) != c.PlanPath ||
        conversionPathsOverlap(c.PlanPath, base::CleanPath(c.SourcePath)) ||
        conversionPathsOverlap(c.PlanPath, c.BackupPath)) {
      return base::Fail("conversion is missing its prepared snapshot");
    }
  } else if (c.Prepared || !c.SourceFileID.empty() || !c.RootFileID.empty() || c.Revision != 0 || !c.PlanPath.empty() ||
             !c.PlanSHA256.empty() || c.LocalObjects != 0) {
    return base::Fail("unprepared conversion carries a snapshot receipt");
  }
  // An empty RootFileID means no correction; one equal to SourceFileID would change nothing in
  // SourceRootID.
  if (!c.RootFileID.empty() && c.RootFileID == c.SourceFileID) {
    return base::Fail("conversion root correction is redundant");
  }
  // A rollback is judged by its origin: from creating (3) it must carry no point receipt, from
  // preserving (4) it must. Using its own rank, 8, would demand a receipt in both cases.
  bool point_required = rollingBack(c.Phase) ? rank(c.RollbackFrom) >= 4 : phase_rank >= 4;
  if (point_required) {
    // The point needs an identity different from the source's, both as first recorded and as
    // corrected, so the two folders cannot be confused.
    if (c.PointFileID.empty() || c.PointFileID == c.SourceFileID || c.PointFileID == c.SourceRootID() ||
        c.ProviderID.empty()) {
      return base::Fail("conversion is missing its distinct point receipt");
    }
  } else if (!c.PointFileID.empty() || !c.ProviderID.empty()) {
    // A record still in creating cannot hold the receipt, so the receipt and the change to
    // preserving have to be stored together.
    return base::Fail("conversion carries a point receipt before point creation");
  }
  // A rollback may hold a failure text while it runs, but the text must be cleared before the
  // phase becomes rolled back.
  if (conversionTerminal(c.Phase) && !c.Blocked.empty()) {
    return base::Fail("terminal conversion cannot remain blocked");
  }
  return base::Ok();
}

}  // namespace tavrel::localrepo
