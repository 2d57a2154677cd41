// recovery_plan.hpp: the commit recovery plan shown to the user, and the hooks through which the daemon's
// server rebuild takes over the plans the simple retries cannot cover.
//
// The plan travels over the local contract, so its fields carry the contract's
// names. The rebuild lives in the main program (it swaps whole folder trees
// beside the working copy), which is why the publication service reaches it
// only through the two hooks below, installed by the repository starter.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"

namespace tavrel::commit {

inline constexpr std::string_view kChoiceRetryPreservedQueue = "retry_preserved_queue";
inline constexpr std::string_view kChoiceServerWinsPreserveLocal = "server_wins_preserve_local";
inline constexpr std::string_view kChoiceServerRebuildPreserveLocal = "server_rebuild_preserve_local";

// The contract's commit recovery plan. Empty conflicts, conflict_copy and
// archive are left out of its JSON form; only the rebuild's plans carry an
// archive.
struct CommitRecoveryPlan {
  std::string plan_id;
  std::string repo_id;
  std::string transaction_id;
  std::string choice;
  int64_t first_revision = 0;
  int64_t head_revision = 0;
  std::vector<std::string> paths;
  std::string expires_at;  // RFC 3339, UTC, fractional seconds without trailing zeros
  std::vector<std::string> conflicts;
  std::string conflict_copy;
  std::string archive;
  friend bool operator==(const CommitRecoveryPlan&, const CommitRecoveryPlan&) = default;
};

// The user's answer to a plan: the plan and the choice it showed.
struct CommitRecoveryApplyPayload {
  std::string plan_id;
  std::string choice;
  friend bool operator==(const CommitRecoveryApplyPayload&, const CommitRecoveryApplyPayload&) = default;
};

// What an applied plan led to.
inline constexpr std::string_view kRecoveryStateQueued = "queued";
inline constexpr std::string_view kRecoveryStateRebuildRequested = "rebuild_requested";
inline constexpr std::string_view kRecoveryStateRebuilt = "rebuilt";

struct CommitRecoveryApplyResult {
  std::string plan_id;
  std::string state;
  friend bool operator==(const CommitRecoveryApplyResult&, const CommitRecoveryApplyResult&) = default;
};

// The contract forms: members in field order; the plan leaves out empty
// conflicts, conflict_copy and archive.
base::json::Value ToJSON(const CommitRecoveryPlan& plan);
base::json::Value ToJSON(const CommitRecoveryApplyPayload& payload);
base::json::Value ToJSON(const CommitRecoveryApplyResult& result);
// Reads an apply request; unknown members are ignored, a member of the wrong
// type is refused with the reader's message.
[[nodiscard]] base::Result<CommitRecoveryApplyPayload> DecodeCommitRecoveryApplyPayload(const base::json::Value& v);

// Plans the server rebuild for the held transaction at the given HEAD. The
// plan's first_revision is left for the caller to fill.
using PlanCanonicalRecoveryHook = std::function<base::Result<CommitRecoveryPlan>(
    const base::Context& ctx, const std::string& transaction_id, int64_t head)>;

// Accepts the rebuild plan the user chose; on success the daemon runs the
// rebuild at once.
using AcceptCanonicalRecoveryHook = std::function<base::Status(const base::Context& ctx, const std::string& plan_id)>;

}  // namespace tavrel::commit
