/*
 * Carries out the two ways of removing a server from this installation, with the ticket file that
 * makes the asked-for way repeatable. Both public calls hold one mutex, look up the active
 * profile, settle the server's lifecycle records one by one, store a detachment record, delete the
 * state folder and only then tell the provisioner and the callback. The asking way also puts an
 * intent on disk before it sends the ticket, and a later attempt reads that file back instead of
 * making a new one. Any failing step returns at once and leaves the later steps undone.
 */
#include "pkg/serverdetach/detach.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/clientprofile/folders.hpp"
#include "pkg/controlclient/controlclient.hpp"
#include "pkg/privatefile/privatefile.hpp"

namespace tavrel::serverdetach {

namespace v1 = control::v1;
using base::Errorf;
using base::Fail;
using base::Status;

namespace {

// An intent is a few hundred bytes and a list of folders; anything near
// this is not one.
constexpr size_t kMaxIntentBytes = size_t{16} << 20;

// Must name every key the ticket decoder knows: DecodeTicket drops whatever is not listed here, so
// a ticket field added without its key would be lost silently on reading.
constexpr std::array<std::string_view, 7> kTicketKeys = {"schema",    "operation_id", "request_id", "type",
                                                         "client_id", "created_at",   "payload"};

base::Error IntentMismatch() { return base::Error::New("server detach intent does not match activation"); }

// Copies only the known keys into a fresh object and decodes that strictly. An extra key such as
// "note" is dropped here, while a bad value under a known key is still left to the ticket decoder
// to judge.
base::Result<v1::Ticket> DecodeTicket(const base::json::Value& value) {
  if (!value.is_object()) return Fail("server detach intent ticket is not an object");
  // Keys the ticket does not have are ignored, as everywhere in the intent;
  // the rest decodes with the ticket's own rules.
  base::json::Value known = base::json::Value::object();
  for (std::string_view key : kTicketKeys) {
    auto it = value.find(std::string(key));
    if (it != value.end()) known[std::string(key)] = *it;
  }
  v1::Ticket ticket;
  TAVREL_TRY(v1::DecodeStrict(base::json::Encode(known, {.escape_html = false}), ticket));
  return ticket;
}

// Absent fields are not errors at this level: they leave an empty server identifier, a default
// ticket or no folders. Whether the result fits the activation is checked by readServerDetach, so
// an intent decoded here must not be used without that check.
base::Result<ServerDetachIntent> DecodeIntent(std::string_view bytes) {
  auto doc = TAVREL_TRY(base::json::Decode(bytes, {.max_bytes = kMaxIntentBytes}));
  base::json::ObjectReader reader(doc, "server detach intent");
  ServerDetachIntent intent;
  intent.ServerID = TAVREL_TRY(reader.OptionalString("server_id")).value_or("");
  if (const base::json::Value* ticket = TAVREL_TRY(reader.OptionalObject("ticket"))) {
    intent.Ticket = TAVREL_TRY(DecodeTicket(*ticket));
  }
  if (const base::json::Value* list = TAVREL_TRY(reader.OptionalArray("working_copies"))) {
    for (const auto& entry : *list) {
      if (!entry.is_string()) return Fail("server detach intent: working_copies must hold texts");
      intent.WorkingCopies.push_back(entry.get<std::string>());
    }
  }
  TAVREL_TRY(reader.Finish(/*strict=*/false));
  return intent;
}

// The request identifier is a name-based UUID over the operation identifier plus a fixed suffix,
// so the same operation always yields the same request identifier, while the random operation
// identifier sets separate intents apart.
base::Result<ServerDetachIntent> NewIntent(const clientprofile::Profile& profile,
                                           const std::vector<std::string>& working_copies, base::Clock::WallTime now) {
  const std::string operation_id = base::Uuid::NewRandom().String();
  const std::string request_id =
      base::Uuid::NewSHA1(base::Uuid::NamespaceOID(), operation_id + ":client-deactivate").String();
  ServerDetachIntent intent;
  intent.ServerID = profile.ServerID;
  intent.Ticket = TAVREL_TRY(
      v1::NewTicket(operation_id, request_id, v1::kClientDeactivate, profile.ClientID, v1::EmptyPayload{}, now));
  intent.WorkingCopies = working_copies;
  return intent;
}

}  // namespace

namespace detail {

// The object is joined by hand so that the ticket's own encoding goes in unchanged and the keys
// keep their order. One folder /a gives "working_copies":["/a"]; no folders give [], because the
// list starts as an array.
base::Result<std::string> encodeServerDetach(const ServerDetachIntent& intent) {
  const std::string ticket = TAVREL_TRY(v1::MarshalTicket(intent.Ticket));
  base::json::Value list = base::json::Value::array();
  for (const auto& path : intent.WorkingCopies) list.push_back(path);
  return "{\"server_id\":" + base::json::Encode(base::json::Value(intent.ServerID)) + ",\"ticket\":" + ticket +
         ",\"working_copies\":" + base::json::Encode(list) + "}";
}

// The parsed client identifier is not part of the path; parsing it only refuses a profile whose
// identifier is not a UUID before any file is touched.
base::Result<std::filesystem::path> serverDetachPath(const std::filesystem::path& root,
                                                     const clientprofile::Profile& profile) {
  if (!root.is_absolute()) return Fail("server detach root must be absolute");
  TAVREL_TRY(base::Uuid::Parse(profile.ClientID));
  const std::string folder = TAVREL_TRY(clientprofile::StateDirName(profile.ServerID));
  return root / folder / kServerDetachFileName;
}

base::Result<ServerDetachIntent> readServerDetach(const std::filesystem::path& root,
                                                  const clientprofile::Profile& profile) {
  const auto path = TAVREL_TRY(serverDetachPath(root, profile));
  const std::string bytes = TAVREL_TRY(base::ReadFileLimited(path, kMaxIntentBytes));
  ServerDetachIntent intent = TAVREL_TRY(DecodeIntent(bytes));
  // The folder name depends on the server alone, so a file left by an earlier activation with
  // another client identifier would be found here too. Comparing the client identifier keeps its
  // ticket from being sent for the present one.
  if (intent.ServerID != profile.ServerID || intent.Ticket.ClientID != profile.ClientID ||
      intent.Ticket.Type != v1::kClientDeactivate) {
    return Fail(IntentMismatch());
  }
  TAVREL_TRY(v1::Validate(intent.Ticket));
  return intent;
}

base::Result<ServerDetachIntent> prepareServerDetach(const std::filesystem::path& root,
                                                     const clientprofile::Profile& profile,
                                                     const std::vector<std::string>& working_copies,
                                                     base::Clock::WallTime now) {
  auto stored = readServerDetach(root, profile);
  if (stored) return stored;
  // Only a missing file leads to a new intent. An unreadable, malformed or mismatching one is
  // returned as an error and stays on disk, since replacing it would change the identifiers of a
  // ticket that may already have been sent.
  if (!base::IsNotExist(stored.error())) return Fail(stored.error());
  ServerDetachIntent intent = TAVREL_TRY(NewIntent(profile, working_copies, now));
  const std::string text = TAVREL_TRY(encodeServerDetach(intent));
  const auto path = TAVREL_TRY(serverDetachPath(root, profile));
  TAVREL_TRY(privatefile::EnsureDir(path.parent_path()));
  base::AtomicWriteOptions write = base::StateFileStyle(".client-deactivate-", "");
  // Permissions are tightened on the temporary file, before the rename, so the final name does not
  // first appear with wider ones.
  write.before_rename = [](const std::filesystem::path& temp) { return privatefile::Harden(temp); };
  TAVREL_TRY(base::WriteFileAtomic(path, text, write));
  return intent;
}

}  // namespace detail

// Keeps the first occurrence of each path: records with /a, /b, /a give /a, /b. Detached records
// still count, which lets a repeated attempt name folders that an earlier one has already
// detached.
std::vector<std::string> WorkingCopiesOf(const std::vector<LifecycleRecord>& records, std::string_view server_id) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    if (r.ServerID != server_id || r.State == lifecycle::kDeleted || r.LocalPath.empty()) continue;
    if (std::find(out.begin(), out.end(), r.LocalPath) == out.end()) out.push_back(r.LocalPath);
  }
  return out;
}

namespace detail {

// Both errors are passed on unwrapped; Detach tests the exchange's error for a refused identity.
base::Result<v1::Result> defaultServerDetachExchange(const base::Context& ctx, const clientprofile::Profile& profile,
                                                     const v1::Ticket& ticket) {
  // The server's deactivation may take long (it settles the installation's
  // repositories first), so the exchange gets the long budget.
  auto client = controlclient::Client::New({.Address = profile.Address,
                                            .IdentityFile = profile.IdentityFile,
                                            .KnownHosts = profile.KnownHosts,
                                            .Port = profile.SSHPort,
                                            .Timeout = controlclient::kLongExchangeTimeout});
  if (!client) return Fail(client.error());
  return client->Exchange(ctx, ticket);
}

}  // namespace detail

// The lifecycle store, provisioner and records are plain pointers that the service does not own,
// so they must outlive it. Missing ones are reported by ActiveProfile on each call, not here.
ServerDetachService::ServerDetachService(ServerDetachOptions options) : options_(std::move(options)) {}

base::Clock::WallTime ServerDetachService::Now() const {
  return options_.clock ? options_.clock->WallNow() : base::Clock::Real()->WallNow();
}

base::Result<std::optional<clientprofile::Profile>> ServerDetachService::ActiveProfile(const std::string& server_id) {
  if (options_.local == nullptr || options_.provisioner == nullptr || options_.detachments == nullptr) {
    return Fail("server detach service is incomplete");
  }
  // The provisioner is asked before the records, so a server that was activated again counts as
  // active even if an old detachment record is still current.
  auto profile = options_.provisioner->Profile(server_id);
  if (profile) return profile;
  // Removed already: a repeated request has nothing left to do.
  if (options_.detachments->Current(server_id)) return std::optional<clientprofile::Profile>{};
  return Fail("activated client profile is unavailable");
}

// When the provisioner fails after BeginDetach succeeded, the record has already left the attached
// state. A later ForceDrop finds it as detaching and continues the same operation.
Status ServerDetachService::DetachAttached(const base::Context& ctx, const LifecycleRecord& record) {
  auto begun = options_.local->BeginDetach(record.ServerID, record.RepoID, /*delete_repository=*/false);
  if (!begun) return Fail(Errorf("start detach for %s: %w", record.LocalPath, begun.error()));
  auto done = options_.provisioner->Detach(ctx, begun->OperationID);
  if (!done) return Fail(Errorf("detach %s: %w", record.LocalPath, done.error()));
  return base::Ok();
}

// Runs while the caller still holds the mutex, which is not recursive: on_removed must not call
// Detach or ForceDrop on this service, or it would deadlock.
void ServerDetachService::Removed(const std::string& server_id) {
  options_.provisioner->RemoveProfile(server_id);
  if (options_.on_removed) options_.on_removed(server_id);
}

Status ServerDetachService::Detach(const base::Context& ctx, const std::string& server_id) {
  // Held across the exchange as well, so a slow server also delays calls for other servers.
  std::lock_guard lock(mu_);
  auto active = TAVREL_TRY(ActiveProfile(server_id));
  if (!active) return base::Ok();
  const clientprofile::Profile& profile = *active;

  // One snapshot serves both the folder list and the loop; state changes made by the detaches
  // below do not show up in it.
  const auto records = options_.local->List();
  const auto working_copies = WorkingCopiesOf(records, server_id);
  for (const auto& record : records) {
    if (record.ServerID != server_id) continue;
    if (record.State == lifecycle::kAttached) {
      TAVREL_TRY(DetachAttached(ctx, record));
    } else if (record.State == lifecycle::kDetached || record.State == lifecycle::kDeleted) {
      // A deletion seen on the server whose local clean-up is not finished stops the detach, even
      // though the state itself is final.
      if (record.RemoteDeletionObserved && !record.LocalCleanupCompleted) {
        return Fail(Errorf("repository %s still has pending local metadata cleanup", record.LocalPath));
      }
    } else {
      // Unlike ForceDrop, this way does not close or resume unfinished work: a record that is
      // attaching, relocating or already detaching ends the call before any ticket is written.
      return Fail(Errorf("repository %s has unfinished lifecycle state %q", record.LocalPath, record.State));
    }
  }

  // Comes after the loop, so a repository that cannot be settled leaves no new intent behind.
  const ServerDetachIntent intent =
      TAVREL_TRY(detail::prepareServerDetach(options_.profile_root, profile, working_copies, Now()));
  const ServerDetachExchange& exchange = options_.exchange ? options_.exchange : detail::defaultServerDetachExchange;
  auto answered = exchange(ctx, profile, intent.Ticket);
  // A refused key counts as already deactivated, so the code goes on to the removal without a
  // result to check. Every other exchange error keeps the credentials for another attempt.
  if (!answered && !base::Is(answered.error(), controlclient::ErrIdentityRefused())) return Fail(answered.error());
  if (answered) {
    const v1::Result& result = *answered;
    // Only an answer to this very ticket may remove the credentials.
    if (result.OperationID != intent.Ticket.OperationID || result.RequestID != intent.Ticket.RequestID ||
        result.Type != intent.Ticket.Type) {
      return Fail("repository control result does not match ticket");
    }
    if (result.Status != v1::kStatusOK) {
      if (result.Error) return Fail(Errorf("%s: %s", result.Error->Code, result.Error->Message));
      return Fail("server rejected client detach");
    }
    TAVREL_TRY(v1::Validate(result));
  }

  DetachmentRecord record;
  record.ServerID = server_id;
  record.DisplayName = profile.DisplayName;
  record.Address = profile.Address;
  record.Cause = std::string(kDetachCauseSelf);
  record.At = Now();
  // Taken from the intent, not from the fresh list: if a repository's record became deleted
  // between two attempts, its folder is still named as it was at the first.
  record.WorkingCopies = intent.WorkingCopies;
  // Only an error stops here. A stored value of false means a record with this cause already
  // existed, which is fine for a repeat.
  if (auto stored = options_.detachments->RecordFirstNoticed(record); !stored) {
    return Fail(Errorf("persist completed server detach: %w", stored.error()));
  }
  // The record comes before the deletion, and the provisioner forgets the profile last. If the
  // deletion fails, the profile is still held and a repeated call runs the removal again; after
  // success the record lets ActiveProfile answer a repeat with nothing to do.
  if (auto removed = clientprofile::Remove(options_.profile_root, server_id); !removed) {
    return Fail(Errorf("remove local credentials after server revoke: %w", removed.error()));
  }
  Removed(server_id);
  return base::Ok();
}

Status ServerDetachService::ForceDrop(const base::Context& ctx, const std::string& server_id) {
  std::lock_guard lock(mu_);
  auto active = TAVREL_TRY(ActiveProfile(server_id));
  if (!active) return base::Ok();
  const clientprofile::Profile& profile = *active;

  const auto records = options_.local->List();
  const auto working_copies = WorkingCopiesOf(records, server_id);
  for (const auto& record : records) {
    if (record.ServerID != server_id) continue;
    const std::string& state = record.State;
    if (state == lifecycle::kAttached) {
      TAVREL_TRY(DetachAttached(ctx, record));
    } else if (state == lifecycle::kDetaching) {
      // This detach was already begun, so it continues under the record's own operation identifier
      // without a second BeginDetach.
      if (auto done = options_.provisioner->Detach(ctx, record.OperationID); !done) {
        return Fail(Errorf("detach %s: %w", record.LocalPath, done.error()));
      }
    } else if (state == lifecycle::kDeleting || state == lifecycle::kDetached || state == lifecycle::kAbandoned ||
               state == lifecycle::kDeleted) {
      // These states need no work here. Whatever is left, such as attaching, relocating, error or
      // an unknown state, falls to the last branch and is closed as abandoned.
      continue;
    } else if (auto closed = options_.local->AbandonForDroppedServer(record.OperationID); !closed) {
      return Fail(Errorf("close unfinished operation for %s: %w", record.LocalPath, closed.error()));
    }
  }

  DetachmentRecord record;
  record.ServerID = server_id;
  record.DisplayName = profile.DisplayName;
  record.Address = profile.Address;
  record.Cause = std::string(kDetachCauseForced);
  record.At = Now();
  record.WorkingCopies = working_copies;
  // Replaces the server's earlier records, whereas Detach keeps an existing one of its cause.
  if (auto stored = options_.detachments->Record(record); !stored) {
    return Fail(Errorf("persist forced server removal: %w", stored.error()));
  }
  if (auto removed = clientprofile::Remove(options_.profile_root, server_id); !removed) {
    return Fail(Errorf("remove local credentials: %w", removed.error()));
  }
  Removed(server_id);
  return base::Ok();
}

}  // namespace tavrel::serverdetach
