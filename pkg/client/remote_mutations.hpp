// remote_mutations.hpp: server-side file deletions and tree moves bound to a repository state.
//
// Each mutation is bound to the repository root URL, UUID and base revision
// the caller saw and carries an operation identifier in the revision
// property "tavrel:commit-id". A mutation is sent once; when its outcome is
// unknown the caller inspects the log with the same record and never
// replays. Only the helper program makes these commits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"

namespace tavrel::client {

// Revisions searched after the base by an inspection.
inline constexpr int64_t kRemoteReceiptHistory = 4096;

// A bound deletion of one file. JSON keys: root_url, uuid, base_revision,
// operation_id, source, message.
struct RemoteFileDelete {
  std::string RootURL;
  std::string UUID;
  int64_t BaseRevision = 0;
  std::string OperationID;
  std::string Source;  // repository path relative to the root, no leading "/"
  std::string Message;
  friend bool operator==(const RemoteFileDelete&, const RemoteFileDelete&) = default;
};
struct RemoteFileDeleteReceipt {
  RemoteFileDelete Request;  // embedded with its keys
  int64_t Revision = 0;      // "revision"
  friend bool operator==(const RemoteFileDeleteReceipt&, const RemoteFileDeleteReceipt&) = default;
};

// A bound move of a folder or file. JSON keys: root_url, uuid,
// base_revision, operation_id, source, destination, message.
struct RemoteTreeMove {
  std::string RootURL;
  std::string UUID;
  int64_t BaseRevision = 0;
  std::string OperationID;
  std::string Source;
  std::string Destination;
  std::string Message;
  friend bool operator==(const RemoteTreeMove&, const RemoteTreeMove&) = default;
};
struct RemoteTreeReceipt {
  RemoteTreeMove Request;
  int64_t Revision = 0;
  friend bool operator==(const RemoteTreeReceipt&, const RemoteTreeReceipt&) = default;
};

void to_json(base::json::Value& j, const RemoteFileDelete& r);
void from_json(const base::json::Value& j, RemoteFileDelete& r);
void to_json(base::json::Value& j, const RemoteFileDeleteReceipt& r);
void from_json(const base::json::Value& j, RemoteFileDeleteReceipt& r);
void to_json(base::json::Value& j, const RemoteTreeMove& r);
void from_json(const base::json::Value& j, RemoteTreeMove& r);
void to_json(base::json::Value& j, const RemoteTreeReceipt& r);
void from_json(const base::json::Value& j, RemoteTreeReceipt& r);

// The binding and path rules of a deletion: "remote tree: invalid
// repository binding or message", "remote tree: canonical repository and
// operation UUID required", "remote delete: canonical non-private relative
// path required".
[[nodiscard]] base::Status ValidateRemoteFileDelete(const RemoteFileDelete& r);
// The same for a move: "remote tree: canonical non-private relative paths
// required", "remote tree: source and destination overlap".
[[nodiscard]] base::Status ValidateRemoteTreeMove(const RemoteTreeMove& r);

}  // namespace tavrel::client
