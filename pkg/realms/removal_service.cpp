// removal_service.cpp: the two steps of a realm removal, and the
// listing and download of the recoveries it leaves.
#include "pkg/realms/removal_service.hpp"

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/clientprofile/folders.hpp"
#include "pkg/contract/v1/secret.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/provisioner/detach_run.hpp"
#include "pkg/recoverykit/recoverykit.hpp"
#include "pkg/serverdetach/detach.hpp"

namespace tavrel::realms {

using provisioner::ControlResultError;
using provisioner::RealmRemovalTransport;
using provisioner::RecoveryProfileAddress;

namespace cv1 = contract::v1;
namespace v1 = control::v1;
namespace lifecycle = serverdetach::lifecycle;

namespace {

// A pinned host key file is a few lines; anything longer is not one.
constexpr size_t kMaxRemovalKnownHostsBytes = 16384;

// Holds a share of the lifecycle store, so the store lives at least as long as the adapter. Both
// calls pass straight through, and a listing shows the store as it is at that moment.
class storeBackedRealmLocal final : public detail::realmLocalStore {
 public:
  explicit storeBackedRealmLocal(std::shared_ptr<localrepo::Store> store) : store_(std::move(store)) {}
  std::vector<localrepo::Record> List() const override { return store_->List(); }
  base::Result<localrepo::Record> BeginDetach(const std::string& server_id, const std::string& repo_id,
                                              bool delete_repository) override {
    return store_->BeginDetach(server_id, repo_id, delete_repository);
  }

 private:
  std::shared_ptr<localrepo::Store> store_;
};

// A name-based SHA-1 UUID depends on nothing but its input, so one operation and suffix give the
// same identifier on every call. The suffix keeps the two steps of one operation apart: without it
// the request and the confirmation would carry the same identifier. Changing either suffix changes
// the identifiers of removals already begun.
std::string removalRequestID(const std::string& operation_id, std::string_view suffix) {
  return base::Uuid::NewSHA1(base::Uuid::NamespaceOID(), operation_id + std::string(suffix)).String();
}

// An unset time becomes the empty string, which the results use for "no such time".
std::string removalTime(const v1::codec::Time& t) { return t ? base::FormatRFC3339Nano(*t) : std::string(); }

// The exchange of one ticket: a transport failure as it is, a refusal as
// ControlResultError, an "ok" answer's result decoded strictly.
template <class R>
base::Result<R> exchangeRemovalTicket(const base::Context& ctx, controlclient::Exchanger& control,
                                      const v1::Ticket& ticket) {
  const v1::Result result = TAVREL_TRY(control.Exchange(ctx, ticket));
  // The refusal is judged before the payload is decoded, because a refusal may come with no body
  // at all and would otherwise surface as a decoding error.
  if (result.Status != v1::kStatusOK) return base::Fail(ControlResultError(result));
  R answered;
  TAVREL_TRY(v1::DecodeResultPayload(result.Result, answered));
  return answered;
}

// Wipes a ticket that carried a one-time code on every way out.
class removalTicketWiper {
 public:
  // Keeps a reference, not a copy: the ticket must outlive the wiper, and the payload wiped is the
  // one the ticket holds when the scope ends.
  explicit removalTicketWiper(v1::Ticket& t) : t_(t) {}
  ~removalTicketWiper() { cv1::WipeText(t_.Payload); }
  removalTicketWiper(const removalTicketWiper&) = delete;
  removalTicketWiper& operator=(const removalTicketWiper&) = delete;

 private:
  v1::Ticket& t_;
};

// Whether path is folder or lies below it, compared element by element.
bool pathWithin(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // the trailing element of "a/b/"
    // The end test comes first because a path shorter than the folder has no element left to
    // compare; such a path lies above the folder, not in it.
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// The path with every link on the part of it that exists resolved, or the
// cleaned path itself when that cannot be found out.
std::filesystem::path resolvedPath(const std::string& path) {
  std::error_code ec;
  // weakly_canonical accepts a path whose last parts do not exist yet, which a recovery folder
  // still to be created needs. The error_code overload reports failure through ec instead of
  // throwing.
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
  if (ec) return base::CleanPath(path);
  return resolved;
}

// A kit holds the operation's private key in the clear: written into a
// repository folder of this installation it would be published with the
// next commit. Every repository the lifecycle store still keeps a folder
// for counts, by its path as written and as its links resolve.
base::Status refuseSyncedKitFolder(const detail::realmLocalStore& local, const std::string& folder) {
  const std::filesystem::path cleaned = base::CleanPath(folder);
  const std::filesystem::path resolved = resolvedPath(folder);
  for (const localrepo::Record& r : local.List()) {
    // Only these two final states release a folder. A repository in the middle of a detach or
    // deletion still counts.
    if (r.State == lifecycle::kDetached || r.State == lifecycle::kDeleted) continue;
    // A record can name two folders, the current one and a pending one, and a kit is refused in
    // either.
    for (const std::string& repo_folder : {r.LocalPath, r.PendingLocalPath}) {
      // An unset or relative path cannot be compared with an absolute folder, so it is passed
      // over.
      if (!base::IsAbsPath(repo_folder)) continue;
      const std::filesystem::path repo = base::CleanPath(repo_folder);
      // The first test catches a folder written below the repository, the second one reached
      // through a link on either side, and the third a link leading to the repository's path as
      // written. With link-to-belege pointing at Projekte/Belege, the first test fails on the name
      // and the second finds the resolved path inside Projekte.
      if (pathWithin(cleaned, repo) || pathWithin(resolved, resolvedPath(repo_folder)) || pathWithin(resolved, repo)) {
        return base::Fail(
            base::Errorf("recovery directory %s lies inside the repository folder %s", folder, repo_folder));
      }
    }
  }
  return base::Ok();
}

}  // namespace

std::shared_ptr<detail::realmLocalStore> NewRealmLocalStore(std::shared_ptr<localrepo::Store> store) {
  return std::make_shared<storeBackedRealmLocal>(std::move(store));
}

namespace detail {

base::Status detachRealmWorkingCopies(const base::Context& ctx, realmLocalStore& local,
                                      const serverdetach::ServerDetachProvisionerHooks& provisioner,
                                      const std::string& server_id) {
  // List returns its own vector, so the state changes made by BeginDetach and the hook do not
  // disturb the loop.
  for (const localrepo::Record& record : local.List()) {
    if (record.ServerID != server_id) continue;
    // Skipping finished records is what lets a confirmation be repeated: after a refused code the
    // copies are already detached, and the next walk passes over them.
    if (record.State == lifecycle::kDetached || record.State == lifecycle::kDeleted) continue;
    if (record.State != lifecycle::kAttached) {
      return base::Fail(
          base::Errorf("repository %s has unfinished lifecycle state %q", record.LocalPath, record.State));
    }
    // The store opens the operation first, and its identifier is what the provisioner hook is then
    // given to carry the detach out.
    auto begun = local.BeginDetach(server_id, record.RepoID, /*delete_repository=*/false);
    if (!begun) return base::Fail(base::Errorf("start detach for %s: %w", record.LocalPath, begun.error()));
    // Calling an empty std::function would throw, so a missing hook is turned into an ordinary
    // error.
    if (!provisioner.detach) {
      return base::Fail(
          base::Errorf("detach %s: %w", record.LocalPath, base::Error::New("repository provisioner is unavailable")));
    }
    auto done = provisioner.detach(ctx, begun->OperationID);
    if (!done) return base::Fail(base::Errorf("detach %s: %w", record.LocalPath, done.error()));
  }
  return base::Ok();
}

}  // namespace detail

// recoveries_ reads the root from options_, not from the parameter, which has been moved from by
// then. This relies on options_ being declared before recoveries_ in the class.
RealmRemovalClientService::RealmRemovalClientService(RealmRemovalOptions options)
    : options_(std::move(options)), recoveries_(options_.registryRoot) {}

base::Result<clientprofile::Profile> RealmRemovalClientService::activeProfile(const std::string& server_id) const {
  std::optional<clientprofile::Profile> profile;
  // An unset hook and a hook that knows no such server end in the same error below.
  if (options_.provisioner.profile) profile = options_.provisioner.profile(server_id);
  if (!profile) return base::Fail("activated client profile is unavailable");
  return std::move(*profile);
}

base::Result<std::shared_ptr<controlclient::Exchanger>> RealmRemovalClientService::transport(
    const clientprofile::Profile& profile) const {
  if (options_.transport) return options_.transport(profile);
  return RealmRemovalTransport(profile);
}

bool RealmRemovalClientService::dismissed(const std::string& operation_id) const {
  for (const localrepo::Record& r : options_.local->List()) {
    // The match is on DetachOperationID, the removal the record refers to, not on the record's own
    // OperationID.
    if (r.DetachOperationID == operation_id && r.RecoveryDismissed) return true;
  }
  return false;
}

base::Result<cv1::RealmRemoveBeginResult> RealmRemovalClientService::Begin(const base::Context& ctx,
                                                                           const std::string& server_id,
                                                                           const std::string& realm_id,
                                                                           const cv1::RealmRemoveBeginPayload& p) {
  const clientprofile::Profile profile = TAVREL_TRY(activeProfile(server_id));
  // The limit is inclusive: 16384 bytes are read, 16385 are refused. A missing, oversized or
  // unnamed file gives the one message below.
  base::Result<std::string> known_hosts = base::ReadFileLimited(profile.KnownHosts, kMaxRemovalKnownHostsBytes);
  if (profile.KnownHosts.empty() || !known_hosts) return base::Fail("pinned server host key cannot be read");

  // Must stay ahead of the kit being stored, since the draft already contains the private key.
  TAVREL_TRY(refuseSyncedKitFolder(*options_.local, p.RecoveryDirectory));

  // Each call starts a new operation, so a second begin gets its own kit beside the first instead
  // of replacing it.
  const std::string operation_id = base::Uuid::NewRandom().String();
  recoverykit::Draft draft = TAVREL_TRY(
      recoverykit::CreateDraft(RecoveryProfileAddress(profile), base::TrimSpace(*known_hosts), operation_id, realm_id));
  const std::string folder = TAVREL_TRY(clientprofile::StateDirName(server_id));
  const std::string kit_path =
      base::JoinPath(base::CleanPath(p.RecoveryDirectory), "tavrel-recovery-" + folder + "-" + operation_id + ".tkr");
  // The kit reaches the disk before the server learns its public key. In the other order, a failed
  // write could leave the server with a key whose private half nobody holds. A refusal or
  // transport failure after this point leaves the pending kit in place.
  if (auto st = recoverykit::Store(kit_path, draft.kit); !st) {
    return base::Fail(base::Errorf("store pending recovery kit: %w", st.error()));
  }

  std::shared_ptr<controlclient::Exchanger> control = TAVREL_TRY(transport(profile));
  const v1::Ticket ticket =
      TAVREL_TRY(v1::NewTicket(operation_id, removalRequestID(operation_id, kRealmRemoveRequestSuffix),
                               v1::kRealmRemoveRequest, profile.ClientID,
                               v1::RealmRemoveRequestPayload{p.NotificationEmail, p.ErasureRequested,
                                                             std::string(base::TrimSpace(draft.public_key))},
                               ctx.GetClock()->WallNow()));
  const auto answered = TAVREL_TRY(exchangeRemovalTicket<v1::RealmRemoveRequestResult>(ctx, *control, ticket));
  return cv1::RealmRemoveBeginResult{
      .ServerID = server_id,
      .OperationID = operation_id,
      .RecoveryKitPath = kit_path,
      .ExpiresAt = answered.ExpiresAt,
      .ActiveClientCount = answered.ActiveClientCount,
      .OwnedRepositoryCount = answered.OwnedRepositoryCount,
      .ForeignGrantCount = answered.ForeignGrantCount,
      .AdminContact = answered.AdminContact,
  };
}

base::Result<cv1::RealmRemoveConfirmResult> RealmRemovalClientService::Confirm(
    const base::Context& ctx, const cv1::RealmRemoveConfirmPayload& p) {
  const clientprofile::Profile profile = TAVREL_TRY(activeProfile(p.ServerID));
  const std::string kit_path = base::CleanPath(p.RecoveryKitPath);
  // The finished kit is written back to this same path, so the folder is checked again, before the
  // draft is read or a working copy touched.
  TAVREL_TRY(refuseSyncedKitFolder(*options_.local, std::filesystem::path(kit_path).parent_path().string()));
  base::Result<recoverykit::Kit> draft = recoverykit::LoadDraft(kit_path);
  if (!draft) return base::Fail(base::Errorf("load pending recovery kit: %w", draft.error()));
  // Both must agree: a kit for the same operation but made for nas.example:2200 is refused when
  // the profile says nas.example:2222.
  if (draft->OperationID != p.OperationID || draft->ServerAddress != RecoveryProfileAddress(profile)) {
    return base::Fail("pending recovery kit does not match removal operation");
  }
  // Runs before the code is sent, so an unfinished repository stops the removal while the realm
  // still exists on the server.
  TAVREL_TRY(detail::detachRealmWorkingCopies(ctx, *options_.local, options_.provisioner, p.ServerID));

  std::shared_ptr<controlclient::Exchanger> control = TAVREL_TRY(transport(profile));
  v1::RealmRemoveConfirmPayload code{std::string(p.OTP.Reveal())};
  base::Result<v1::Ticket> built =
      v1::NewTicket(p.OperationID, removalRequestID(p.OperationID, kRealmRemoveConfirmSuffix), v1::kRealmRemoveConfirm,
                    profile.ClientID, code, ctx.GetClock()->WallNow());
  // Wiped before the result of building is looked at, so a failed build does not leave this copy
  // of the code behind.
  cv1::WipeText(code.OTP);
  if (!built) return base::Fail(built.error());
  v1::Ticket ticket = std::move(*built);
  // The lambda bounds the wiper's life: the payload is wiped as soon as the exchange returns,
  // whether it succeeded or failed, and before the answer is examined.
  base::Result<v1::RealmRemoveConfirmResult> confirmed = [&] {
    removalTicketWiper wipe(ticket);
    return exchangeRemovalTicket<v1::RealmRemoveConfirmResult>(ctx, *control, ticket);
  }();
  if (!confirmed) return base::Fail(confirmed.error());
  // A reference into confirmed, which therefore has to stay in place until the result is built.
  const v1::RealmRecoveryManifest& manifest = confirmed->Manifest;

  // The server has removed the realm by now: whatever the rest of its
  // answer says, the kit to its archives is kept before anything else is
  // judged, or a refusal below would leave the archives unreachable.
  std::string answered_kit_path;
  if (!manifest.Archives.empty()) {
    const recoverykit::Kit final = TAVREL_TRY(recoverykit::Finalize(*draft, manifest));
    // Replaces the draft at its own path, and comes before the registry entry so that the entry
    // never points at a kit not yet finished.
    if (auto st = recoverykit::Store(kit_path, final); !st) {
      return base::Fail(base::Errorf("finalize recovery kit: %w", st.error()));
    }
    const recoverykit::Registry registry{options_.registryRoot};
    if (auto st = registry.Put(recoverykit::RegistryEntry{
            .Schema = std::string(recoverykit::kRegistrySchema),
            .OperationID = p.OperationID,
            .ServerID = p.ServerID,
            .ServerName = profile.DisplayName,
            .KitPath = kit_path,
            .AdminContact = confirmed->AdminContact,
            .ArchiveCount = static_cast<int64_t>(manifest.Archives.size()),
            .DownloadUntil = manifest.DownloadUntil,
            .AdminGraceUntil = manifest.AdminGraceUntil,
        });
        !st) {
      return base::Fail(base::Errorf("register recovery capability: %w", st.error()));
    }
    answered_kit_path = kit_path;
  } else {
    std::error_code ec;
    std::filesystem::remove(kit_path, ec);
    // A kit that is already gone is as good as removed; any other error stops here with the
    // profile still in place.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return base::Fail(
          base::Errorf("remove unused recovery kit: %w", base::ErrnoError("remove", kit_path, ec.value())));
    }
  }
  // The window matters only when erasure was requested: 14 days pass, 0 is refused. Failing here
  // keeps the profile, which a repeated confirmation needs.
  if (confirmed->ErasureRequested && confirmed->ErasureMaxDays < 1) {
    return base::Fail("server returned an invalid data-erasure completion window");
  }

  // Comes last among the steps that can fail, because activeProfile must still find the server if
  // the user has to confirm again.
  if (auto st = clientprofile::Remove(options_.profileRoot, p.ServerID); !st) {
    return base::Fail(base::Errorf("remove revoked local profile: %w", st.error()));
  }
  if (options_.provisioner.removeProfile) options_.provisioner.removeProfile(p.ServerID);

  cv1::RealmRemoveConfirmResult out{
      .ServerID = p.ServerID,
      .OperationID = p.OperationID,
      .RecoveryKitPath = answered_kit_path,
      .ArchiveCount = static_cast<int64_t>(manifest.Archives.size()),
      .DownloadUntil = "",
      .AdminGraceUntil = "",
      .ErasureRequested = confirmed->ErasureRequested,
      .ErasureMaxDays = confirmed->ErasureMaxDays,
  };
  // Without archives there is nothing to download, so both times stay empty even if the manifest
  // carries them.
  if (!manifest.Archives.empty()) {
    out.DownloadUntil = removalTime(manifest.DownloadUntil);
    out.AdminGraceUntil = removalTime(manifest.AdminGraceUntil);
  }
  return out;
}

base::Result<std::vector<cv1::RecoveryStatus>> RealmRemovalClientService::List(const base::Context& ctx) {
  // An ended context returns its error before the registry is read.
  TAVREL_TRY(ctx.Err());
  const std::vector<recoverykit::RegistryEntry> entries = TAVREL_TRY(recoveries_.List(ctx.GetClock()->WallNow()));
  std::vector<cv1::RecoveryStatus> out;
  for (const recoverykit::RegistryEntry& e : entries) {
    // Dismissal is looked up in the lifecycle store on each listing, so it takes effect at once
    // and the registry entry itself is left alone.
    if (dismissed(e.OperationID)) continue;
    out.push_back(cv1::RecoveryStatus{
        .OperationID = e.OperationID,
        .ServerID = e.ServerID,
        .ServerName = e.ServerName,
        .KitPath = e.KitPath,
        .AdminContact = e.AdminContact,
        .ArchiveCount = e.ArchiveCount,
        .DownloadUntil = removalTime(e.DownloadUntil),
        .AdminGraceUntil = removalTime(e.AdminGraceUntil),
    });
  }
  return out;
}

base::Result<cv1::RecoveryDownloadResult> RealmRemovalClientService::Download(const base::Context& ctx,
                                                                              const cv1::RecoveryDownloadPayload& p) {
  // Shaped like the error of a missing receipt file, so a caller testing for "not found" treats a
  // dismissed recovery and an unknown operation alike.
  if (dismissed(p.OperationID)) return base::Fail(base::ErrnoError("open", p.OperationID + ".json", ENOENT));
  const recoverykit::Registry registry{options_.registryRoot};
  // One reading of the clock serves the lookup, the kit and the download, so a deadline cannot
  // pass between them.
  const base::WallTime now = ctx.GetClock()->WallNow();
  const recoverykit::RegistryEntry entry = TAVREL_TRY(registry.Find(p.OperationID, now));
  const recoverykit::Kit kit = TAVREL_TRY(recoverykit::Load(entry.KitPath, now));
  std::vector<std::string> paths;
  TAVREL_TRY(recoverykit::Download(ctx, base::CleanPath(p.OutputRoot), now, kit, paths));
  return cv1::RecoveryDownloadResult{.OperationID = p.OperationID, .Paths = std::move(paths)};
}

}  // namespace tavrel::realms
