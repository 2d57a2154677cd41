// snapshot_keys_test_support.hpp: the members of the Snapshot's records in
// the order the page reads them (test-only), for the tests that check a
// written Snapshot's form.
#pragma once

#include <string>
#include <vector>

#include "pkg/base/json.hpp"

namespace tavrel::gui::testkeys {

using base::json::Value;

// Reads the names in the order the object stores them, which is the order they were written. v has
// to be an object, since the members of an array have no key. A key that was appended twice is
// returned twice, so inOrder can catch a repetition that a lookup by name would hide.
inline std::vector<std::string> keysOf(const Value& v) {
  std::vector<std::string> keys;
  // The explicit iterator is needed because a range-for over a Value yields the values without
  // their names.
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The members of a record in the order the page reads them; a written
// object holds a subsequence of them.
inline const std::vector<std::string> kSnapshotKeys = {"queue_scan",
                                                       "sync_pause",
                                                       "memory_safety",
                                                       "revision",
                                                       "connected",
                                                       "stale",
                                                       "daemon_state",
                                                       "uptime_sec",
                                                       "last_refresh",
                                                       "icon_state",
                                                       "capabilities",
                                                       "servers",
                                                       "repositories",
                                                       "reservations",
                                                       "lock_release_requests",
                                                       "errors",
                                                       "activity",
                                                       "journal",
                                                       "pending_actions",
                                                       "next_cycle_at",
                                                       "cycle_running",
                                                       "notices",
                                                       "detachments",
                                                       "public_shares",
                                                       "public_shares_known",
                                                       "public_shares_loading",
                                                       "public_shares_stale",
                                                       "update",
                                                       "client_version",
                                                       "projection",
                                                       "reservation_status"};
// Sixteen names, in the order of the calls in server of snapshot_json.cpp. A name missing here
// makes inOrder fail as soon as a server row contains that key, while a name that is never written
// goes unnoticed, because a subsequence need not be complete.
inline const std::vector<std::string> kServerKeys = {"local_allocation",
                                                     "storage_capacity",
                                                     "virtual_folders",
                                                     "gui_scope",
                                                     "id",
                                                     "display_name",
                                                     "address",
                                                     "client_role",
                                                     "realm_alias",
                                                     "accent_color",
                                                     "health",
                                                     "repository_count",
                                                     "repositories_ready",
                                                     "pending_required_repos",
                                                     "reservation_count",
                                                     "session_timeout_minutes"};
// The 69 names that repo in snapshot_json.cpp can write. Some neighbours look misplaced, such as
// reconcile_progress between publish_files_done and publish_files_total, but the positions are
// what is checked: sorting or grouping the names here would make rows fail that are written as
// before.
inline const std::vector<std::string> kRepoKeys = {"sync_pause",
                                                   "can_pause",
                                                   "conversion",
                                                   "problem",
                                                   "can_detach_local_copy",
                                                   "id",
                                                   "server_id",
                                                   "display_name",
                                                   "own_name",
                                                   "local_path",
                                                   "url",
                                                   "attached",
                                                   "local_provisioning",
                                                   "local_copy_presence",
                                                   "local_copy_kind",
                                                   "local_copy_waiting_connection",
                                                   "access",
                                                   "ownership",
                                                   "attachment_policy",
                                                   "state",
                                                   "display_state",
                                                   "connectivity",
                                                   "local_revision",
                                                   "head_revision",
                                                   "working_copy_bytes",
                                                   "working_copy_size_known",
                                                   "pending_files",
                                                   "pending_bytes",
                                                   "publish_files_done",
                                                   "reconcile_progress",
                                                   "working_copy_recovery",
                                                   "publish_files_total",
                                                   "publish_bytes_sent",
                                                   "publish_bytes_total",
                                                   "intent_resolution_required",
                                                   "commit_recovery_required",
                                                   "last_commit_at",
                                                   "can_fold_inactive",
                                                   "conflicts",
                                                   "unportable_names",
                                                   "current_operation",
                                                   "change_storm",
                                                   "reservation_count",
                                                   "can_attach",
                                                   "can_create_anchor",
                                                   "anchor_damage_entries",
                                                   "anchor_runtime",
                                                   "can_browse_head",
                                                   "can_browse_shelf",
                                                   "sparse",
                                                   "can_open",
                                                   "can_lock",
                                                   "can_unlock",
                                                   "can_publish",
                                                   "can_review_quarantine",
                                                   "cycle",
                                                   "server_deleted",
                                                   "local_copy_preserved",
                                                   "local_copy_status",
                                                   "local_cleanup_pending",
                                                   "retain_until",
                                                   "recovery_operation_id",
                                                   "recovery_available",
                                                   "can_dismiss_recovery",
                                                   "recovery_pending",
                                                   "cleanup_error",
                                                   "can_retry_lifecycle",
                                                   "purpose",
                                                   "parent_repo_id"};

// Whether keys appear in the order of order (each at most once).
inline bool inOrder(const std::vector<std::string>& keys, const std::vector<std::string>& order) {
  // The position in order is kept across all keys and moves forward only, so the whole check is
  // one pass over both lists. With kServerKeys and the keys "id", "address", it stops at index 4,
  // goes on from 5, skips display_name and stops again at 6.
  size_t at = 0;
  // For each key the inner loop passes over the names that were left out of the object. It tests
  // the bound before it reads order[at], so a key that is not found ends at order.size() and not
  // beyond it.
  for (const auto& k : keys) {
    while (at < order.size() && order[at] != k) ++at;
    // Reaching the end means that the key is unknown, or that its place has already been passed.
    // For "address" followed by "id" the search for "id" starts at 7, behind its index 4, and runs
    // to 16, so the answer is false.
    if (at == order.size()) return false;
    // Steps past the name just matched. Without this a repeated key would match the same place
    // again; with it, a second "id" is searched for from index 5 and fails.
    ++at;
  }
  // Each key found a place behind the one before it. An empty list of keys gets here as well, so
  // the result alone does not show that anything was written; tests that need a certain member
  // have to look for it themselves.
  return true;
}

}  // namespace tavrel::gui::testkeys
