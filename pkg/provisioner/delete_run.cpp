// delete_run.cpp: a deletion's two conversations with the server, the
// DELETE_REPOSITORY ticket and the recovery preparation with its kit. Both
// tickets derive their request identifiers from the detach operation, so a
// resend after a crash is the same ticket and the server answers it with the
// outcome of the first.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/clientprofile/folders.hpp"
#include "pkg/controlclient/deletion.hpp"
#include "pkg/provisioner/detach_run.hpp"
#include "pkg/provisioner/provisioner.hpp"
#include "pkg/runtime/kill_point.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::provisioner {
namespace {

namespace lr = localrepo;
namespace v1 = control::v1;

// A pinned host key file is a few lines; anything longer is not one.
constexpr size_t kMaxKnownHostsBytes = 16384;

// A time the manifest leaves out becomes an empty string in the registry entry.
std::string formatManifestTime(const v1::codec::Time& t) { return t ? base::FormatRFC3339Nano(*t) : std::string(); }

}  // namespace

// Code and message are joined, as in "RECOVERY-0002: archive not ready"; the fallback is used when
// the result carries no error.
base::Error ControlResultError(const v1::Result& result, std::string_view fallback) {
  if (result.Error) return base::Errorf("%s: %s", result.Error->Code, result.Error->Message);
  return base::Error::New(std::string(fallback));
}

// A SHA-1 name-based UUID is the same for the same input, after a restart too. The suffix keeps
// the two tickets of one detach operation apart; changing a suffix would make a resend look like a
// new request.
std::string detail::deletionRequestID(const std::string& detach_operation_id, std::string_view suffix) {
  return base::Uuid::NewSHA1(base::Uuid::NamespaceOID(), detach_operation_id + std::string(suffix)).String();
}

// Adds the SSH port unless the address has one or the port is 22 or 0: "files.example" with 2222
// becomes "files.example:2222". A single colon without brackets is read as host and port; more
// than one means a bare IPv6 literal, which gets brackets before the port. The result is stored in
// the kit and compared on a rerun.
std::string RecoveryProfileAddress(const clientprofile::Profile& profile) {
  const std::string& address = profile.Address;
  const size_t colons = std::count(address.begin(), address.end(), ':');
  const bool bracketed = address.starts_with('[');
  const bool hasPort = bracketed ? address.find("]:") != std::string::npos : colons == 1;
  if (hasPort || profile.SSHPort == 22 || profile.SSHPort == 0) return address;
  const std::string port = std::to_string(profile.SSHPort);
  if (!bracketed && colons > 1) return "[" + address + "]:" + port;
  return address + ":" + port;
}

base::Result<std::shared_ptr<controlclient::Exchanger>> detail::defaultDeletionControl(
    const clientprofile::Profile& profile) {
  return RealmRemovalTransport(profile);
}

base::Result<std::shared_ptr<controlclient::Exchanger>> RealmRemovalTransport(const clientprofile::Profile& profile) {
  controlclient::Config config;
  config.Address = profile.Address;
  config.IdentityFile = profile.IdentityFile;
  config.KnownHosts = profile.KnownHosts;
  config.Port = profile.SSHPort;
  config.Timeout = controlclient::kLongExchangeTimeout;
  controlclient::Client c = TAVREL_TRY(controlclient::Client::New(config));
  return std::shared_ptr<controlclient::Exchanger>(std::make_shared<controlclient::Client>(std::move(c)));
}

// Returns the server's RepoID and RetainUntil as answered. A failed exchange and an answer that is
// not OK both come back as errors, the latter with the server's own code where it sent one.
base::Result<std::pair<std::string, std::string>> DaemonProvisioner::deleteServerRepository(
    const base::Context& ctx, const lr::Record& record, const clientprofile::Profile& profile) {
  std::shared_ptr<controlclient::Exchanger> control = TAVREL_TRY(newDeletionControl_(profile));
  // The time is taken anew on each call, so it is the derived request id that ties a resend to the
  // first ticket.
  const v1::Ticket ticket = TAVREL_TRY(v1::NewTicket(
      record.DetachOperationID, detail::deletionRequestID(record.DetachOperationID, kDeleteRepositorySuffix),
      v1::kDeleteRepository, profile.ClientID, v1::DeleteRepositoryPayload{record.RepoID}, ctx.GetClock()->WallNow()));
  const v1::Result result = TAVREL_TRY(controlclient::ResumeRepositoryDeletion(ctx, control.get(), ticket));
  if (result.Status != v1::kStatusOK)
    return base::Fail(ControlResultError(result, "server rejected repository deletion"));
  v1::DeleteRepositoryResult answered;
  TAVREL_TRY(v1::DecodeResultPayload(result.Result, answered));
  return std::pair{answered.RepoID, answered.RetainUntil};
}

// Returns the path of the final kit, or an empty string when the server holds no archive. A rerun
// after a failed exchange finds the same kit path, request id and stored draft, and so sends the
// same key.
base::Result<std::string> DaemonProvisioner::prepareRepositoryRecovery(const base::Context& ctx,
                                                                       const lr::Record& record,
                                                                       const clientprofile::Profile& profile) {
  // The read fails beyond 16384 bytes, so a file of 16385 is refused. An empty path gives the same
  // error.
  base::Result<std::string> knownHosts = base::ReadFileLimited(profile.KnownHosts, kMaxKnownHostsBytes);
  if (profile.KnownHosts.empty() || !knownHosts) return base::Fail("pinned server host key cannot be read");
  if (!base::IsAbsPath(recoveryRoot_)) return base::Fail("repository recovery registry is unavailable");
  const std::string folder = TAVREL_TRY(clientprofile::StateDirName(profile.ServerID));
  // The server's folder name and the detach operation keep the path the same for each attempt of
  // one deletion and different for another deletion.
  const std::string kitPath =
      base::JoinPath(recoveryRoot_, "tavrel-recovery-" + folder + "-" + record.DetachOperationID + ".tkr");

  const detail::recoveryKitHooks& kits = hooks_.recoveryKit;
  if (!kits.Available()) {
    // kitWarned_ remembers in memory which operations were warned about: insert reports true the
    // first time, so retries of one deletion log once. The lock is let go before logging.
    bool first = false;
    {
      std::lock_guard lock(kitWarnedMu_);
      first = kitWarned_.insert(record.OperationID).second;
    }
    if (first) {
      talk::With("provisioning:" + record.OperationID)
          .Warnf("repository recovery kit is unavailable; operation remains durable");
    }
    return base::Fail("repository recovery kit is unavailable");
  }

  const std::string address = RecoveryProfileAddress(profile);
  // Just a missing file leads to a new draft. Another load error is returned, so a kit that exists
  // but cannot be read is not replaced.
  base::Result<detail::recoveryKitView> loaded = kits.loadDraft(kitPath);
  detail::recoveryKitView draft;
  if (loaded) {
    // A kit of an earlier attempt is reused, so that a resent ticket carries
    // the same public key; one of another deletion is never overwritten.
    if (loaded->OperationID != record.DetachOperationID || loaded->ServerAddress != address) {
      return base::Fail("pending repository recovery kit does not match deletion operation");
    }
    draft = std::move(*loaded);
  } else if (base::IsNotExist(loaded.error())) {
    draft = TAVREL_TRY(kits.createDraft(record.DetachOperationID, address, std::string(base::TrimSpace(*knownHosts))));
    draft.PublicKey = std::string(base::TrimSpace(draft.PublicKey));
    // Stored before the ticket goes out. A crash after sending would otherwise lose the draft, and
    // the next run could send another public key under the same request id.
    TAVREL_TRY(kits.store(kitPath, draft));
  } else {
    return base::Fail(loaded.error());
  }

  std::shared_ptr<controlclient::Exchanger> control = TAVREL_TRY(newDeletionControl_(profile));
  const v1::Ticket ticket = TAVREL_TRY(v1::NewTicket(
      record.DetachOperationID, detail::deletionRequestID(record.DetachOperationID, kPrepareRecoverySuffix),
      v1::kPrepareRepositoryRecovery, profile.ClientID,
      v1::PrepareRepositoryRecoveryPayload{record.RepoID, std::string(base::TrimSpace(draft.PublicKey))},
      ctx.GetClock()->WallNow()));
  const v1::Result result = TAVREL_TRY(controlclient::ResumeRepositoryDeletion(ctx, control.get(), ticket));
  if (result.Status != v1::kStatusOK) return base::Fail(ControlResultError(result, "server rejected control request"));
  v1::PrepareRepositoryRecoveryResult answered;
  TAVREL_TRY(v1::DecodeResultPayload(result.Result, answered));
  const v1::RealmRecoveryManifest& manifest = answered.Manifest;
  // A stop here leaves the draft on disk, so the next run can send the same key again.
  runtime::KillPoint(runtime::kKillRecoveryAnswered);

  // With no archives there is nothing to recover, so the draft goes. remove sets no error for a
  // file that is already gone.
  if (manifest.Archives.empty()) {
    std::error_code ec;
    std::filesystem::remove(kitPath, ec);
    if (ec) return base::Fail(base::ErrnoError("remove recovery kit draft", kitPath, ec.value()));
    return std::string();
  }
  const detail::recoveryKitView final = TAVREL_TRY(kits.finalize(draft, manifest));
  // The final kit replaces the draft at the same path, and the registry entry follows, so a new
  // entry points to a finished kit.
  TAVREL_TRY(kits.store(kitPath, final));
  TAVREL_TRY(kits.put(recoveryRoot_, detail::recoveryRegistryEntry{
                                         .OperationID = record.DetachOperationID,
                                         .ServerID = profile.ServerID,
                                         .ServerName = profile.DisplayName,
                                         .KitPath = kitPath,
                                         .AdminContact = "",
                                         .ArchiveCount = static_cast<int64_t>(manifest.Archives.size()),
                                         .DownloadUntil = formatManifestTime(manifest.DownloadUntil),
                                         .AdminGraceUntil = formatManifestTime(manifest.AdminGraceUntil),
                                     }));
  return kitPath;
}

}  // namespace tavrel::provisioner
