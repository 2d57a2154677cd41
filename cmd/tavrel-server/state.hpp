// state.hpp: the state folder of tavrel-server and everything kept in it.
//
// One folder (0700) holds the whole server: its Ed25519 host key, the
// registry of clients and hosted repositories, the Subversion repositories
// themselves, the journal of answered control tickets, and what outlives a
// repository or rebuilds it (deleted, loads and recovery, lifecycle.hpp). Files are 0600 and
// replaced whole (base::WriteFileAtomic). Every change runs under an
// exclusive flock on the folder's lock file, so the admin commands, the
// sessions of a running server and any other process over the same folder
// never interleave their read-modify-write steps.
//
// settings.json holds what an administrator chose for enrolments: the public
// half of the shared bootstrap key (the one key the onboarding account
// accepts) and the mail command that carries one-time codes. Both are
// optional: without a bootstrap key nobody can enrol, without a mail
// command every message goes to the outbox folder instead. It may also
// change how much the onboarding account takes (onboard_limits.hpp).
//
// svnserve.conf and authz are what svnserve enforces (svnserve -t
// --config-file): each client may use its service repository, the
// repositories it owns read-write and the ones granted to it or to its
// realm (realm_model.hpp) as granted; nobody else reaches a repository, not
// even to read it. Both are made from the registry and the realm model each
// time either is written, so they never say more than they do; a folder
// from before they were kept gets them on first use.
//
// Nothing taken from a ticket or a command line is used as a path before it
// passed its rule here: client and repository identifiers are canonical
// UUIDs, repository names a short portable set of characters.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tavrel-server/onboard_limits.hpp"
#include "cmd/tavrel-server/realm_model.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::server {

inline constexpr std::string_view kClientActive = "active";
inline constexpr std::string_view kClientDeactivated = "deactivated";

inline constexpr std::string_view kAccessRead = "r";
inline constexpr std::string_view kAccessReadWrite = "rw";

// A repository a client may use, and how. The owner of a repository holds
// a grant "rw" of it too, which its view lists.
struct RepositoryGrant {
  std::string RepoID;  // canonical UUID of a hosted repository
  std::string Access;  // kAccessRead or kAccessReadWrite
};

struct ClientRecord {
  std::string ClientID;   // canonical UUID
  std::string PublicKey;  // "ssh-ed25519 <base64>", no comment
  std::string State;      // kClientActive or kClientDeactivated
  std::string RealmID;    // canonical UUID; empty in registries written before realms were kept
  // Where the client last reached this server ("host:port" as the SSH
  // server reports its own end of the connection); the repository
  // addresses of its view are made from it. Empty until it connected.
  std::string Address;
  std::vector<RepositoryGrant> Grants;

  const RepositoryGrant* FindGrant(std::string_view repo_id) const;
};

struct RepositoryRecord {
  std::string RepoID;  // canonical UUID
  std::string Name;    // the folder under the repositories root, and the URL path
  // The client that created it, which always uses it read-write; empty for
  // a repository an administrator made for nobody in particular, and in
  // registries written before owners were kept.
  std::string Owner;
  // How its clients edit it: "" (freely) or "lock_required" (through edit
  // passports); every client view names it (repo_admin.hpp).
  std::string EditingPolicy;
  // "" for a repository of its own, "upload_shelf" for the upload
  // repository of an upload channel (share_model.hpp), whose project
  // repository ParentRepoID names; both reach every client view.
  std::string Purpose;
  std::string ParentRepoID;
};

// registry.json.
struct Registry {
  // Grows by one with every change of the clients; a deactivation reports it.
  int64_t ServiceRevision = 1;
  std::vector<ClientRecord> Clients;
  std::vector<RepositoryRecord> Repositories;
  // realms.json, read with the registry; its own writer keeps it
  // (realm_model.hpp), WriteRegistry never does.
  RealmModel Realms;

  const ClientRecord* FindClient(std::string_view client_id) const;
  ClientRecord* FindClient(std::string_view client_id);
  // The client whose key is this "type base64" (a comment after it is ignored).
  const ClientRecord* FindClientByKey(std::string_view public_key) const;
  const RepositoryRecord* FindRepository(std::string_view repo_id) const;
  const RepositoryRecord* FindRepositoryByName(std::string_view name) const;
  // How client may use repo: kAccessReadWrite when it owns it, else the
  // better of its own grant and its realm's active grant (Realms), else
  // empty (as for a client that is not active). An upload shelf is never
  // more than kAccessRead.
  std::string_view AccessOf(const ClientRecord& client, const RepositoryRecord& repo) const;
  // The realm of the client that owns repo; empty when nobody does.
  std::string OwnerRealmOf(const RepositoryRecord& repo) const;
};

// One answered ticket: what was asked, the exact bytes answered, and the
// change that answer stands for, applied after the answer is journalled (and
// applied again, harmlessly, when the same ticket comes back before the
// change was struck from the journal).
struct JournalEffect {
  // "", "deactivate_client", "delete_repository", "create_repository",
  // "load_repository_dump", "prepare_recovery" (lifecycle.hpp), one of
  // the passport changes (passport_tickets.hpp), of the realm changes
  // (realm_tickets.hpp), of the share changes (share_tickets.hpp) or of a
  // realm's removal (removal_tickets.hpp).
  std::string Kind;
  // The client deactivated, the one that asked for the creation, or the one
  // that deleted the repository.
  std::string ClientID;
  // For "create_repository", the identifier the answer gave the new
  // repository; else the repository the change concerns.
  std::string RepoID;
  int64_t ServiceRevision = 0;
  std::string Name;  // the repository name of "create_repository"
  // "delete_repository": until when the deleted repository is kept (RFC
  // 3339); empty in journals from before deletions were kept, whose
  // repository goes at once.
  std::string RetainUntil;
  std::string UUID;         // "load_repository_dump": the loaded repository's new UUID
  std::string OperationID;  // "prepare_recovery": the operation whose archives are installed
  // Passport, realm and share changes: the JSON object of what they record or
  // remove.
  std::string Record;
};

struct JournalRecord {
  std::string OperationID;  // as sent
  std::string RequestID;    // as sent
  std::string Type;
  std::string ClientID;
  std::string Payload;  // the payload's JSON text
  std::string ResultBytes;
  JournalEffect Effect;
};

// "ssh-ed25519 <base64>" from an authorized-keys or .pub line (options are
// not allowed, a comment is dropped). Errors: "public key must be one
// ssh-ed25519 key line".
[[nodiscard]] base::Result<std::string> NormalizeEd25519Key(std::string_view line);

// 1 to 64 characters of A-Z a-z 0-9 "." "_" "-", starting with a letter or a
// digit. Error: "repository name %q is invalid".
[[nodiscard]] base::Status ValidateRepositoryName(std::string_view name);

// settings.json.
struct Settings {
  std::string BootstrapPublicKey;        // "ssh-ed25519 <base64>", or empty
  std::vector<std::string> MailCommand;  // argument vector ("sendmail -t" interface), or empty
  // Ticket types whose change stops right after its answer is journalled,
  // the session ending without the answer (configure --control-fault); for
  // tests of a resent ticket that finishes an interrupted change.
  std::vector<std::string> ControlFaults;
  // Seconds added to this server's clock where it judges edit passports
  // (their expiry, the window of a preparation; configure
  // --passport-clock-offset), so that a test of the installation can let a
  // passport run out without waiting. Only for tests; 0 in real use.
  int64_t PassportClockOffsetSeconds = 0;
  // Faults of "tavrel whale-v1" for tests (configure --whale-fault; names
  // and what each does in whale.hpp). Empty in real use.
  std::vector<std::string> WhaleFaults;
  // What the onboarding account takes (onboard_limits.hpp; configure
  // --onboard-limits).
  OnboardLimits Onboard;
  // Seconds added to this server's clock where it judges onboarding
  // requests (their rate, an enrolment's lifetime; configure
  // --onboard-clock-offset), so that a test can let a window pass or an
  // enrolment expire without waiting. Only for tests; 0 in real use.
  int64_t OnboardClockOffsetSeconds = 0;
};

// An exclusive flock on the state folder's lock file, held while it lives.
class StateLock {
 public:
  StateLock(StateLock&&) noexcept = default;
  StateLock& operator=(StateLock&&) noexcept = default;

 private:
  friend class State;
  explicit StateLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

class State {
 public:
  // An existing, initialised state folder. The path is made absolute and
  // cleaned. Error: "state folder %s is not initialised" when the registry
  // is missing.
  [[nodiscard]] static base::Result<State> Open(const std::filesystem::path& dir);

  // Creates the folder (it must be absent or empty), its host key (through
  // ssh-keygen), an empty registry, the repositories root and the journal.
  // Errors: "state folder %s is not empty", and those of the steps.
  [[nodiscard]] static base::Result<State> Init(const std::filesystem::path& dir);

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path host_key_file() const { return dir_ / "host_ed25519"; }
  std::filesystem::path repositories_root() const { return dir_ / "repositories"; }
  // What svnserve is started with (--config-file), and the rules it names.
  std::filesystem::path svnserve_config_file() const { return dir_ / "svnserve.conf"; }
  std::filesystem::path authz_file() const { return dir_ / "authz"; }

  // "ssh-ed25519 <base64>" of the host key.
  [[nodiscard]] base::Result<std::string> HostPublicKey() const;

  // Blocks until this process holds the folder's lock.
  [[nodiscard]] base::Result<StateLock> Lock() const;

  [[nodiscard]] base::Result<Registry> ReadRegistry() const;
  // Writes the registry, then the svnserve rules made from it. Caller holds
  // the lock.
  [[nodiscard]] base::Status WriteRegistry(const Registry& r) const;
  // Makes the svnserve rules again from the registry. Caller holds the lock.
  [[nodiscard]] base::Status WriteAccessRules() const;
  // The same when svnserve.conf is missing (a folder from before it was
  // kept); takes the lock for that.
  [[nodiscard]] base::Status EnsureAccessRules() const;

  // Registers an active client in realm_id (a fresh realm when empty).
  // Errors: "client %s is already registered", "public key is already
  // registered for client %s".
  [[nodiscard]] base::Status AddClient(std::string_view client_id, std::string_view public_key_line,
                                       std::string_view realm_id = {}) const;
  // Lets an active client use a hosted repository (named by its identifier
  // or its name) with access "r" or "rw", replacing an earlier grant of the
  // same repository, and publishes the client's view. Errors: "access must
  // be r or rw", "client %s is not registered", "client %s is not active",
  // "repository %q is not hosted here", "client %s owns repository %q and
  // keeps read-write access" (a read-only grant to its owner), and those
  // of the publication.
  [[nodiscard]] base::Status GrantRepository(std::string_view client_id, std::string_view repo, std::string_view access,
                                             base::WallTime now) const;
  // Records that the client reached this server at local_address (see
  // ClientRecord::Address) and publishes its view when that changed it. An
  // address no repository URL can be made of is ignored. Caller holds the
  // lock.
  [[nodiscard]] base::Status NoteClientAddress(std::string_view client_id, std::string_view local_address,
                                               base::WallTime now) const;
  // Creates the Subversion repository NAME under a fresh identifier and
  // registers it, owned by the active client owner (who then uses it
  // read-write and finds it in its view) or, when owner is empty, usable by
  // nobody until granted. Errors: "repository %q already exists"
  // (registered, or a folder of that name under the repositories root),
  // "client %s is not registered", "client %s is not active".
  [[nodiscard]] base::Result<RepositoryRecord> CreateRepository(std::string_view name,
                                                                std::string_view owner = {}) const;
  // Whether NAME is taken: registered, or a folder of that name under the
  // repositories root. Caller holds the lock.
  [[nodiscard]] base::Result<bool> RepositoryNameTaken(std::string_view name) const;
  // Bytes the file system of the repositories root offers an unprivileged
  // writer (statvfs f_bavail times f_frsize, capped at the largest int64).
  [[nodiscard]] base::Result<int64_t> AvailableBytes() const;
  // The youngest revision of a hosted repository (`svnlook youngest`).
  [[nodiscard]] base::Result<int64_t> YoungestRevision(const RepositoryRecord& repo) const;

  // Missing settings.json reads as the empty settings.
  [[nodiscard]] base::Result<Settings> ReadSettings() const;
  // Caller holds the lock.
  [[nodiscard]] base::Status WriteSettings(const Settings& settings) const;

  std::filesystem::path enrolments_dir() const { return dir_ / "enrolments"; }
  std::filesystem::path invitations_dir() const { return dir_ / "invitations"; }
  std::filesystem::path outbox_dir() const { return dir_ / "outbox"; }
  // The service repositories of enrolled clients: clients/<client id> under
  // the repositories root, so svnserve serves /clients/<client id>/.
  std::filesystem::path service_repositories_root() const { return repositories_root() / "clients"; }
  // Deleted repositories kept until their retention ends, dump loads being
  // staged, and the prepared recovery archives (lifecycle.hpp).
  std::filesystem::path deleted_dir() const { return dir_ / "deleted"; }
  std::filesystem::path loads_dir() const { return dir_ / "loads"; }
  std::filesystem::path recovery_dir() const { return dir_ / "recovery"; }

  // The journal entry of a canonical operation and request identifier pair,
  // or nothing. A SETTLE_PASSPORT_ACQUISITION carries the identifiers of
  // the arming it settles, so its entry is one of its own beside the
  // arming's: type tells which one is meant. Caller holds the lock.
  [[nodiscard]] base::Result<std::optional<JournalRecord>> ReadJournal(std::string_view operation_id,
                                                                       std::string_view request_id,
                                                                       std::string_view type = {}) const;
  [[nodiscard]] base::Status WriteJournal(const JournalRecord& rec) const;

  // Applies the change an answered ticket stands for, with the views of the
  // clients it concerns: a creation makes its client (effect.ClientID) the
  // owner of the new repository, a removal takes the repository from
  // every client and keeps its folder until effect.RetainUntil, a dump load
  // swaps the staged repository in, a recovery's prepared archives are
  // installed. Doing it twice is the same as doing it once. Caller holds
  // the lock.
  [[nodiscard]] base::Status ApplyEffect(const JournalEffect& effect, base::WallTime now) const;
  [[nodiscard]] base::Status ApplyEffect(const JournalEffect& effect) const;

  // Makes repository rec.Name with the identifier rec.RepoID unless it is
  // already there, and registers it as rec says (owner, purpose, parent);
  // the one road of the admin command, the journalled creation and an
  // upload channel's repository. The Subversion UUID of the repository is
  // its identifier, so a folder that an interrupted creation renamed in but
  // did not register is recognised and registered, and any other folder of
  // that name refuses. Caller holds the lock.
  [[nodiscard]] base::Status EnsureRepository(const RepositoryRecord& rec) const;

 private:
  explicit State(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path registry_file() const { return dir_ / "registry.json"; }
  std::filesystem::path settings_file() const { return dir_ / "settings.json"; }
  std::filesystem::path journal_dir() const { return dir_ / "journal"; }
  std::filesystem::path trash_dir() const { return dir_ / "trash"; }
  std::filesystem::path lock_file() const { return dir_ / "lock"; }
  std::filesystem::path journal_file(std::string_view operation_id, std::string_view request_id,
                                     std::string_view type) const;
  [[nodiscard]] base::Status WriteAccessRules(const Registry& r) const;
  std::filesystem::path dir_;
};

// Runs an administration tool (ssh-keygen, svnadmin, svnlook, svn) to its
// end. Error: "<tool>: <exit status>: <its standard error, trimmed>".
[[nodiscard]] base::Status RunTool(const std::vector<std::string>& argv);
// The same, answering the tool's standard output.
[[nodiscard]] base::Result<std::string> RunToolOutput(const std::vector<std::string>& argv);
// The same with the tool's standard output written to the file out
// (created 0600, replaced when present).
[[nodiscard]] base::Status RunToolToFile(const std::vector<std::string>& argv, const std::filesystem::path& out);

}  // namespace tavrel::server
