// journal.hpp: the per-root journals of registration evidence in the folder
// "cfapi-registration-evidence": their key, their byte form and the rules by
// which each evidence line of the cloud-files helper is kept (the last
// healthy observation, the first anomaly with the healthy one before it, the
// eight most recent).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/localrepo/localrepo.hpp"

namespace tavrel::registrationevidence {

inline constexpr std::string_view kEvidenceFolderName = "cfapi-registration-evidence";
inline constexpr std::string_view kJournalSchema = "tavrel.registration-journal/v1";
inline constexpr std::string_view kEvidenceLineSchema = "tavrel.registration-evidence/v1";

// A longer evidence line is not stored.
inline constexpr size_t kEvidenceLineLimit = 32768;
// The most a journal may hold, written or read.
inline constexpr size_t kJournalLimit = 524288;
// Names the evidence folder may hold (temporary files included) before a new
// root is refused; also the number of roots traced per process.
inline constexpr size_t kEvidenceRootLimit = 128;
inline constexpr size_t kRecentEntries = 8;

inline constexpr std::string_view kErrNotPlainDirectory = "evidence directory is not a plain directory";
inline constexpr std::string_view kErrRootLimit = "evidence root limit reached";
inline constexpr std::string_view kErrSizeLimit = "evidence size limit reached";
inline constexpr std::string_view kErrExceedsLimit = "evidence exceeds limit";
inline constexpr std::string_view kErrUnknownSchema = "unknown evidence schema";

// Where an anchor stood in its lifecycle when evidence was stored.
struct registrationEvidenceLifecycle {
  std::string operation;  // OperationID
  std::string server;     // ServerID
  std::string repo;       // RepoID
  std::string state;      // State
  std::string root;       // LocalPath
  std::string pending;    // PendingLocalPath; left out of the JSON when empty
  bool operator==(const registrationEvidenceLifecycle&) const = default;
};

registrationEvidenceLifecycle lifecyclePosition(const localrepo::Record& record);

// One journal. Entries are kept as their compact JSON texts, so that members
// of the helper's lines this daemon does not know survive every rewrite; an
// empty text is an entry the journal does not have.
struct registrationEvidenceFile {
  std::string schema;
  std::string daemon_version;
  std::string helper_sha256;
  std::optional<registrationEvidenceLifecycle> lifecycle;
  std::string last_healthy;
  std::string first_anomaly;
  std::string before_anomaly;
  std::vector<std::string> recent;  // oldest first
};

// The journal's byte form: compact JSON, members in the record's order,
// absent lifecycle and empty entries left out. Entries are written compactly
// as they were stored.
std::string encodeRegistrationEvidenceFile(const registrationEvidenceFile& file);

// Decodes a journal: at most kJournalLimit bytes, no trailing data, no member
// named twice, members of the wrong type refused, members it does not define
// allowed (and dropped at the next write). A schema other than
// "tavrel.registration-journal/v1" fails with "unknown evidence schema".
[[nodiscard]] base::Result<registrationEvidenceFile> decodeRegistrationEvidenceFile(std::string_view bytes);

// The journal's file name for an anchor root: the SHA-256 of the root path,
// cleaned and lower-cased, in lower-case hexadecimal, then ".json".
std::string registrationEvidenceKey(std::string_view root);

// The evidence folder beside the per-user server-profile root.
std::filesystem::path registrationEvidenceDirectory(const std::filesystem::path& profiles);

// What every stored entry and the journal are stamped with.
struct registrationEvidenceStamp {
  std::string daemon_version;
  std::string helper_sha256;  // empty when the helper could not be read
};

// Reads the journal key in directory, opened as a confined root (neither
// the folder's last element nor the journal may be a link). Open errors come
// back as the system gave them, so a missing journal or folder answers
// base::IsNotExist. Otherwise "evidence exceeds limit" and the errors of
// decodeRegistrationEvidenceFile.
[[nodiscard]] base::Result<registrationEvidenceFile> readRegistrationEvidence(const std::filesystem::path& directory,
                                                                              const std::string& key);

// Stores one evidence line in the journal key. A line longer than
// kEvidenceLineLimit, not a JSON object whose schema is a string and whose
// healthy and anomaly are booleans where present, or of another schema than
// "tavrel.registration-evidence/v1", is ignored (success, nothing written).
// Otherwise creates the folder owner-only when missing and replaces the
// journal through the temporary file "." + key + ".pending", created
// exclusively (0600), written, flushed and renamed over the journal.
// Failures: "evidence directory is not a plain directory" (a file or a link
// in the folder's place), "evidence root limit reached" (a new root while
// the folder holds 128 names or more), "evidence size limit reached", the
// read errors other than a missing journal, and the system's errors of the
// write. A temporary file left by a write that did not finish makes the
// exclusive creation of this one fail; the store removes the temporary name
// whenever it ends, so the next line is stored again.
[[nodiscard]] base::Status saveRegistrationEvidence(const std::filesystem::path& directory, const std::string& key,
                                                    std::string_view line, const registrationEvidenceStamp& stamp,
                                                    const registrationEvidenceLifecycle& position);

}  // namespace tavrel::registrationevidence
