// integrity.hpp: download-integrity receipts of an anchor's delivered files.
//
// A receipt is the durable proof that the bytes a placeholder delivered are
// the repository file at the bound revision. The Explorer provider begins and
// finishes receipts; publication and update polling ask whether any path
// they touch still waits for, or was refused, its proof.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.hpp"

namespace tavrel::commit {

inline constexpr const char* kAnchorIntegritySchema = "tavrel.anchor-integrity/v1";
inline constexpr const char* kIntegrityPhasePending = "pending";
inline constexpr const char* kIntegrityPhaseHeld = "held";
inline constexpr const char* kIntegrityPhaseVerified = "verified";

// One receipt (.tavrel/state/anchor-integrity/<sha256 of upper-cased path>.json).
struct AnchorIntegrityRecord {
  std::string generation;  // random UUID, canonical form
  std::string schema;      // kAnchorIntegritySchema
  std::string path;        // relative to the working-copy root, "/" separators
  std::string url;
  std::string identity;
  std::string file_id;
  int64_t revision = 0;
  int64_t size = 0;
  std::string sha256;  // 64 hex digits, or empty while not verified
  std::string phase;   // "pending", "held" or "verified"
  std::string reason;  // left out when empty
  friend bool operator==(const AnchorIntegrityRecord&, const AnchorIntegrityRecord&) = default;
};

// True when the seven binding fields (path to sha256) are equal.
bool SameIntegrityBinding(const AnchorIntegrityRecord& a, const AnchorIntegrityRecord& b);

// Begins verification of one delivery. rec holds the binding; on success it
// holds the receipt now in force: a new pending generation, or the stored
// receipt when that stays (same binding, pending or held, or verified while
// partial is false). Refusals: "missing integrity binding" (null rec),
// "invalid integrity binding", AnchorIntegrityError with "previous integrity
// hold needs inspection" or a read failure, "unsafe integrity directory",
// the writer's errors. A failure leaves *rec as it was.
[[nodiscard]] base::Status BeginAnchorIntegrity(const std::string& wc, AnchorIntegrityRecord* rec, bool partial);

// Marks the stored receipt of rec's generation verified, or held with
// reason. Refusals (AnchorIntegrityError): a read failure, "integrity
// binding changed", "verification lacks a reference hash"; the writer's
// errors.
[[nodiscard]] base::Status FinishAnchorIntegrity(const std::string& wc, bool verified, const std::string& reason,
                                                 AnchorIntegrityRecord rec);

// The stored receipt of path. A missing receipt or folder gives an error for
// which base::IsNotExist is true; also "invalid integrity path", "unsafe
// integrity directory", "unsafe integrity receipt", "integrity receipt
// replaced", "invalid integrity receipt", "misbound integrity receipt".
[[nodiscard]] base::Result<AnchorIntegrityRecord> ReadAnchorIntegrity(const std::string& wc, const std::string& path);

// None when no receipt that is not verified concerns any of paths ("."
// concerns every receipt); else the held fault of the first held receipt,
// or the pending fault of the first waiting one. Unreadable receipts, stray
// entries and more than 20,000 entries hold everything (empty path).
[[nodiscard]] base::Status CheckAnchorIntegrity(const std::string& wc, const std::vector<std::string>& paths);

// Removes the verified receipts of paths and of everything below them, once
// they no longer prove anything (the path was published, deleted or
// released). Pending and held receipts stay. Unreadable entries are left
// alone. A missing folder is no error.
[[nodiscard]] base::Status RetireAnchorIntegrity(const std::string& wc, const std::vector<std::string>& paths);

// Removes the receipt of path whatever its phase, once its bytes are no
// delivery's (a program wrote over the placeholder). A missing receipt or
// folder is no error.
[[nodiscard]] base::Status DropAnchorIntegrity(const std::string& wc, const std::string& path);

// "sync.download_integrity_held" with detail path and cause "%s: %w" (a
// missing cause reads "delivery verification failed").
base::Error AnchorIntegrityError(const std::string& path, std::optional<base::Error> cause);

// The receipt file name of path.
std::string IntegrityName(const std::string& path);

namespace detail {
// "sync.download_integrity_pending" for path.
base::Error anchorIntegrityPending(const std::string& path);
bool validIntegrity(const AnchorIntegrityRecord& r);
// err without its download-integrity waits: none when only waits remain.
// Joined errors are filtered member by member; a wrapper of one error
// gives the result for that error; any other coded fault stays whole.
std::optional<base::Error> withoutIntegrityWaiting(const base::Error& err);
}  // namespace detail

}  // namespace tavrel::commit
