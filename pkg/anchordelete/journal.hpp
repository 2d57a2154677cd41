// journal.hpp: the evidence of one Explorer file delete in the anchor's
// state folder. Every record is compact JSON written once and never
// rewritten; each later record binds itself to the intent by the intent's
// digest, so a reader compares instead of trusting a file's presence.
//
// Linux reading: an intent's working copy is an absolute path of a root
// the filter serves (no drive letter), and NormalizedPath is the file's
// absolute path, compared ignoring case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/anchordelete/transport.hpp"
#include "pkg/anchorevidence/evidence.hpp"
#include "pkg/client/remote_mutations.hpp"
#include "pkg/localrepo/localrepo.hpp"
#include "pkg/watcher/watcher.hpp"

namespace tavrel::anchordelete {

inline constexpr char kTreeFile[] = "remote-file-delete.tree.json";
inline constexpr char kPendingFile[] = "remote-file-delete.pending.json";
inline constexpr char kCompletedFile[] = "remote-file-delete.completed.json";
inline constexpr char kRequestedFile[] = "remote-file-delete.requested.json";
inline constexpr char kReceiptFile[] = "remote-file-delete.receipt.json";
inline constexpr char kFinishedFile[] = "remote-file-delete.finished.json";

inline constexpr char kIntentSchema[] = "tavrel.anchor-file-delete-intent/v1";
inline constexpr char kCompletedSchema[] = "tavrel.anchor-file-delete-completed/v1";
inline constexpr char kRequestedSchema[] = "tavrel.anchor-file-delete-requested/v1";
inline constexpr char kReceiptSchema[] = "tavrel.anchor-file-delete-receipt/v1";
inline constexpr char kDeleteMessage[] = "Tavrel: delete file";

inline constexpr std::string_view kErrBinding = "file deletion differs from its live object or activated attachment";
inline constexpr std::string_view kErrIdentity = "file deletion lacks an exact remote identity";
inline constexpr std::string_view kErrLocalBase = "file deletion local BASE differs from its verified range";
inline constexpr std::string_view kErrManifestIdentity =
    "file deletion manifest identity differs from its verified range";
inline constexpr std::string_view kErrContentProof = "file deletion has invalid content proof";
inline constexpr std::string_view kErrContentUSN = "file deletion has invalid content USN proof";
inline constexpr std::string_view kErrContentIncomplete = "file deletion has incomplete content proof";
inline constexpr std::string_view kErrScannerSelection = "file deletion scanner selection differs";
inline constexpr std::string_view kErrParentsIncomplete = "file deletion parent evidence incomplete";
inline constexpr std::string_view kErrParentsDiffer = "file deletion parent evidence differs";

// One pinned folder of the intent.
struct MoveObject {
  std::string Path;
  anchorevidence::ObjectID ID;
  bool Directory = false;
  std::string RemoteIdentity;
  int64_t Size = 0;
  friend bool operator==(const MoveObject&, const MoveObject&) = default;
};

struct Intent {
  std::string Schema = kIntentSchema;
  std::string ServerID;
  std::string RepoID;
  std::string AttachmentID;
  std::string WC;
  uint32_t ProviderPID = 0;
  anchorevidence::ObjectID Root;
  Callback Cb;
  client::RemoteFileDelete Delete;
  watcher::FileDeleteSnapshot Snapshot;
  std::vector<MoveObject> Parents;
  std::string TreeSHA256;
  std::string ManifestIdentity;
  int64_t LocalBaseRevision = 0;
  std::string ContentSHA1;
  std::string ContentUSN;
  friend bool operator==(const Intent&, const Intent&) = default;
};

base::json::Value IntentJSON(const Intent& in);
[[nodiscard]] base::Result<Intent> IntentFromJSON(const base::json::Value& v);
// The intent's compact encoding hashed; "file deletion evidence exceeds
// limit" beyond 16,384 bytes.
[[nodiscard]] base::Result<std::string> IntentDigest(const Intent& in);

base::json::Value RemoteDeleteJSON(const client::RemoteFileDelete& r);
[[nodiscard]] base::Result<client::RemoteFileDelete> RemoteDeleteFromJSON(const base::json::Value& v);
base::json::Value ServerReceiptJSON(const client::RemoteFileDeleteReceipt& r);
[[nodiscard]] base::Result<client::RemoteFileDeleteReceipt> ServerReceiptFromJSON(const base::json::Value& v);

// {Schema, IntentSHA256, Receipt}
base::json::Value ReceiptRecordJSON(const std::string& digest, const client::RemoteFileDeleteReceipt& r);
// {Schema, IntentSHA256}
base::json::Value RequestedRecordJSON(const std::string& digest);
// {Schema, IntentSHA256, Callback}
base::json::Value CompletedRecordJSON(const std::string& digest, const Callback& cb);

// The receipt names exactly the request, committed after its base and
// within 32-bit revisions.
bool ValidReceipt(const client::RemoteFileDeleteReceipt& receipt, const client::RemoteFileDelete& request);

// The ancestors of a repository path, nearest first, "." last.
std::vector<std::string> Parents(std::string_view source);

// Checks an intent against the live attachment record and root binding.
[[nodiscard]] base::Status ValidateIntent(const Intent& in, const localrepo::Record& record,
                                          const anchorevidence::ObjectID& root);

}  // namespace tavrel::anchordelete
