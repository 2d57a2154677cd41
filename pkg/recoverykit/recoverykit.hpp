// recoverykit.hpp: recovery kits, their registry, and the download of the
// archives a kit names.
//
// When repositories leave a server for good, the server keeps their dumps for
// a while and lets one SSH identity made for that recovery fetch them. The kit
// (an owner-only ".tkr" JSON file) holds everything needed for that, also
// after this installation has lost its own access to the server: the
// operation, the realm, the server's address and pinned host key, the
// operation's own Ed25519 key pair and the server's recovery manifest. The
// registry is a folder of receipts through which the daemon finds the kits
// that are still within their retention. Every operation takes and returns
// plain values; nothing is cached between calls, except the last listing a
// RegistryReader keeps.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/control/v1/records.hpp"

namespace tavrel::recoverykit {

inline constexpr std::string_view kKitSchema = "tavrel.recovery-kit/v1";
inline constexpr std::string_view kRegistrySchema = "tavrel.recovery-registry/v1";
// The comment of a kit's private key: this prefix, then the operation.
inline constexpr std::string_view kKeyCommentPrefix = "tavrel-recovery:";

// The server's description of one recovery is the control protocol's record:
// the removal and recovery results carry it, kits embed it and the remote
// recovery command answers with it. Times are held as instants (written in
// UTC), and a null archive list reads as an empty one, as everywhere the
// control records are read.
using RecoveryManifest = control::v1::RealmRecoveryManifest;
using RecoveryArchive = control::v1::RealmRecoveryArchive;

// The manifest rules, first failure wins: "recovery manifest schema is
// invalid", "recovery manifest operation_id must be UUID", "recovery
// manifest realm_id must be UUID", "recovery manifest retention is invalid",
// then per archive "recovery archive_id must be UUID", "recovery archive is
// invalid" (repository, repeated identifier, size, digest length) and
// "recovery archive digest is invalid".
[[nodiscard]] base::Status Validate(const RecoveryManifest& m);

// One recovery kit. A draft has its identity (everything but the manifest,
// the realm optional) and an empty manifest; a final kit carries the
// server's manifest of the same operation and realm.
struct Kit {
  std::string Schema;
  std::string OperationID;
  std::string RealmID;        // may be empty in a draft
  std::string ServerAddress;  // host, host:port, [v6]:port, ...
  std::string KnownHost;      // one known-hosts line pinning the server's Ed25519 key
  std::string PrivateKey;     // OpenSSH private key, unencrypted
  std::string PublicKey;      // "ssh-ed25519 base64\n"
  RecoveryManifest Manifest;

  // The final-kit check at now: the identity, then "recovery kit manifest is
  // invalid or expired" unless the manifest passes its rules, names this
  // kit's operation and realm exactly, and now is before its grace end.
  [[nodiscard]] base::Status Validate(base::WallTime now) const;
};

// A new draft and the public-key line to send to the server.
struct Draft {
  Kit kit;
  std::string public_key;
};

// Makes a draft with a fresh key pair; nothing is written. Errors: "recovery
// kit endpoint is incomplete", "recovery kit operation_id must be UUID",
// "recovery kit realm_id must be UUID", then the identity check's.
[[nodiscard]] base::Result<Draft> CreateDraft(std::string_view server_address, std::string_view known_host,
                                              std::string_view operation_id, std::string_view realm_id);
// The same without a realm (a repository's recovery).
[[nodiscard]] base::Result<Draft> CreateUnboundDraft(std::string_view server_address, std::string_view known_host,
                                                     std::string_view operation_id);

// The kit with the server's manifest bound: the realm is taken from it. The
// input kit is not changed. Errors: the identity check's, "recovery manifest
// does not match kit identity".
[[nodiscard]] base::Result<Kit> Finalize(const Kit& kit, const RecoveryManifest& manifest);

// Reads a kit from an absolute path and checks its identity only. A missing
// file gives the file system's "does not exist" error unchanged
// (base::IsNotExist). Errors: "recovery kit path must be absolute", "recovery
// kit must be a regular file", "recovery kit must be private: %w", "recovery
// kit exceeds 1 MiB", the JSON decoding error, "recovery kit contains
// trailing data", the identity check's.
[[nodiscard]] base::Result<Kit> LoadDraft(const std::filesystem::path& path);
// LoadDraft, then Validate at now.
[[nodiscard]] base::Result<Kit> Load(const std::filesystem::path& path, base::WallTime now);

// Writes a kit (a draft or a final one) to an absolute path: a missing
// folder is made owner-only (an existing one is left as it is), the file
// written in it as ".tkr-*.tmp" (mode 0600, access list hardened) and
// renamed over the path, so an existing kit is replaced whole or not at all.
[[nodiscard]] base::Status Store(const std::filesystem::path& path, const Kit& kit);

// The largest receipt a reader takes; a receipt is a few hundred bytes.
inline constexpr size_t kMaxRegistryEntryBytes = 1 << 20;

// The receipt of one recovery, "<operation_id>.json" in the registry folder.
struct RegistryEntry {
  std::string Schema;
  std::string OperationID;
  std::string ServerID;
  std::string ServerName;
  std::string KitPath;       // absolute
  std::string AdminContact;  // left out of the file when empty
  int64_t ArchiveCount = 0;
  control::v1::codec::Time DownloadUntil;
  control::v1::codec::Time AdminGraceUntil;
};

// The registry folder. No operation takes a lock: receipts are written once
// and appear by rename.
struct Registry {
  std::filesystem::path Root;  // absolute

  // Records a receipt; an identical one already there succeeds without a
  // write, a different one fails with "recovery registry entry conflicts with
  // prior receipt" and stays. Errors also: "recovery registry root must be
  // absolute", the receipt rules ("recovery registry schema is invalid",
  // "recovery registry operation ID must be UUID", "recovery registry entry
  // is invalid"), "stored recovery registry entry is invalid".
  [[nodiscard]] base::Status Put(const RegistryEntry& entry) const;
  // The receipts still within their grace at now, earliest grace end first;
  // receipts past it are deleted (their kits are left alone). A missing
  // folder lists nothing. One damaged receipt fails the whole listing with
  // "stored recovery registry entry is invalid".
  [[nodiscard]] base::Result<std::vector<RegistryEntry>> List(base::WallTime now) const;
  // The current receipt of one operation; the file system's "does not exist"
  // error when there is none. Error also: "recovery operation ID must be
  // UUID", List's.
  [[nodiscard]] base::Result<RegistryEntry> Find(std::string_view operation_id, base::WallTime now) const;
};

// Registry::List for a caller that lists often (the contract server's status,
// on every call). The last listing answers again, without opening the
// folder, while the folder provably is as it was then: the same folder
// (device and inode) with the same size and the same modification and
// change times to the nanosecond (base::FileStamp), both earlier than the coarse real-time clock read before that
// listing looked at the folder, and now before the earliest grace end the
// listing holds. File times come from that clock, so a change within the
// clock tick of a listing could leave the folder's times as they were; one
// after the reading never does. Receipts appear by rename and go by unlink,
// both of which change the folder's times; they are never rewritten in
// place. A missing folder lists nothing, as it does for List. Safe from
// several threads.
class RegistryReader {
 public:
  explicit RegistryReader(std::filesystem::path root);
  ~RegistryReader();
  RegistryReader(const RegistryReader&) = delete;
  RegistryReader& operator=(const RegistryReader&) = delete;

  // As Registry::List of the root: the same receipts, deletions and errors.
  [[nodiscard]] base::Result<std::vector<RegistryEntry>> List(base::WallTime now);

 private:
  struct Listing;
  const Registry registry_;
  std::mutex mu_;  // a leaf: nothing else is locked while it is held
  std::unique_ptr<const Listing> last_;
};

// Fetches every archive of a final kit from its server into the absolute
// output folder (made 0700 when missing), each as "<repo_id>.svndump",
// proven against the manifest's size and SHA-256, over SSH as
// "_tavrel-recovery" with the kit's key to the pinned host key; the server's
// manifest must equal the kit's first. paths receives the absolute paths
// written, in the manifest's order, also those written before a failure. A
// file already under a final name is never replaced: that archive fails with
// "recovery output already exists: %s". Ending ctx closes the connection at
// once. Errors are those of the kit check, "automatic recovery download has
// expired; contact the server administrator", "recovery output directory
// must be absolute", "connect recovery server: %w", "recovery SSH handshake:
// %w", "recovery manifest request failed: %w: %s", "recovery manifest
// response exceeds 1 MiB", "recovery manifest contains trailing data",
// "server returned an invalid recovery manifest", "server recovery manifest
// differs from the signed-off kit", "recovery archive request failed: %w:
// %s", "recovery archive size mismatch: got %d, want %d", "recovery archive
// SHA-256 mismatch".
[[nodiscard]] base::Status Download(const base::Context& ctx, const std::filesystem::path& output_dir,
                                    base::WallTime now, const Kit& kit, std::vector<std::string>& paths);

}  // namespace tavrel::recoverykit
