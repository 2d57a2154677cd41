// conversion.hpp: the record of an in-place conversion of a working copy into
// an Explorer point, its phases and the invariants every such record keeps.
//
// The conversion moves the working copy aside to its recovery path, creates
// the point at the working copy's folder, carries local-only content over,
// verifies and retires the retained copy. The lifecycle store checks these
// records when it reserves, defers and finishes a conversion.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/clock.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::localrepo {

inline constexpr char kConversionSchema[] = "tavrel.wc-conversion/v1";

// The phase of a conversion. "complete", "rolled_back" and "canceled" are
// terminal.
using ConversionPhase = std::string;
inline constexpr std::string_view kConversionWaiting = "waiting";
inline constexpr std::string_view kConversionRetaining = "retaining";
inline constexpr std::string_view kConversionRetained = "retained";
inline constexpr std::string_view kConversionCreating = "creating";
inline constexpr std::string_view kConversionPreserving = "preserving";
inline constexpr std::string_view kConversionVerifying = "verifying";
inline constexpr std::string_view kConversionCleanup = "cleanup";
inline constexpr std::string_view kConversionComplete = "complete";
inline constexpr std::string_view kConversionRollingBack = "rolling_back";
inline constexpr std::string_view kConversionRolledBack = "rolled_back";
inline constexpr std::string_view kConversionCanceled = "canceled";

// One conversion record; the fields in the order the journal writes them,
// each with its JSON key.
struct ConversionRecord {
  std::string Schema;        // "schema": always kConversionSchema
  std::string ID;            // "id": the conversion's UUID
  std::string AttachmentID;  // "attachment_id": the lifecycle record's operation identifier
  std::string ServerID;      // "server_id"
  std::string RepoID;        // "repo_id"
  std::string RepoURL;       // "repo_url": an svn+ssh:// URL
  std::string SourcePath;    // "source_path": the working copy's folder, clean, absolute, not a root
  std::string BackupPath;    // "backup_path": the recovery path beside it
  ConversionPhase Phase;     // "phase"
  // "rollback_from", left out when empty: the phase a rollback began in.
  ConversionPhase RollbackFrom;
  std::string SourceFileID;           // "source_file_id", left out when empty
  std::string RootFileID;             // "root_file_id", left out when empty: corrected source identity
  bool Prepared = false;              // "prepared", left out when false
  int64_t Revision = 0;               // "revision", always written
  std::string PlanPath;               // "plan_path", left out when empty
  std::string PlanSHA256;             // "plan_sha256", left out when empty
  int64_t LocalObjects = 0;           // "local_objects", always written
  std::string PointFileID;            // "point_file_id", left out when empty
  std::string ProviderID;             // "provider_id", left out when empty
  std::string Blocked;                // "blocked", left out when empty: the failure that stopped it
  base::Clock::WallTime CreatedAt{};  // "created_at"
  base::Clock::WallTime UpdatedAt{};  // "updated_at"

  // The effective identity of the source root: the correction when there is
  // one.
  const std::string& SourceRootID() const { return RootFileID.empty() ? SourceFileID : RootFileID; }

  friend bool operator==(const ConversionRecord&, const ConversionRecord&) = default;
};

// Whether the phase ends a conversion.
bool conversionTerminal(std::string_view phase);

// The recovery path of the working copy at root: the folder beside it named
// by a dot, root's last element and "-converting" ("/w/Docs" gives
// "/w/.Docs-converting").
std::string conversionRecoveryPath(std::string_view root);

// Whether two paths overlap once both are lowered to lower case.
bool conversionPathsOverlap(std::string_view a, std::string_view b);

// Every invariant of a conversion record, in a fixed order; the first that
// fails gives the error.
[[nodiscard]] base::Status validateConversion(const ConversionRecord& record);

}  // namespace tavrel::localrepo
