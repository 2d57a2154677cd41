// daemon_detach.cpp: the server detach service of the daemon.
#include "pkg/serverdetach/daemon_detach.hpp"

#include <utility>

#include "pkg/clientprofile/folders.hpp"

namespace tavrel::serverdetach {

namespace detail {

// Joins the daemon's stores and the provisioner's optional hooks to the server detach service, to
// which Detach and ForceDrop pass straight on. Without a profile hook the profile is read from
// disk, and a failed load or one naming another server counts as no profile. Without a detach hook
// the detach fails, and without a removal hook nothing is forgotten.
std::optional<clientprofile::Profile> hookDetachProvisioner::Profile(const std::string& server_id) {
  if (hooks_.profile) return hooks_.profile(server_id);
  auto dir = clientprofile::ServerDir(profile_root_, server_id);
  if (!dir) return std::nullopt;
  auto loaded = clientprofile::Load(*dir / std::string(clientprofile::kProfileFileName));
  if (!loaded || loaded->ServerID != server_id) return std::nullopt;
  return *loaded;
}

base::Result<LifecycleRecord> hookDetachProvisioner::Detach(const base::Context& ctx, const std::string& operation_id) {
  if (!hooks_.detach) return base::Fail("repository provisioner is unavailable");
  localrepo::Record done = TAVREL_TRY(hooks_.detach(ctx, operation_id));
  return DetachLifecycleRecord(done);
}

void hookDetachProvisioner::RemoveProfile(const std::string& server_id) {
  if (hooks_.removeProfile) hooks_.removeProfile(server_id);
}

}  // namespace detail

namespace {

ServerDetachOptions serviceOptions(const DaemonServerDetachOptions& o, DetachLifecycle* local,
                                   DetachProvisioner* provisioner, DetachmentRecords* records) {
  ServerDetachOptions out;
  out.local = local;
  out.provisioner = provisioner;
  out.detachments = records;
  out.profile_root = o.profileRoot;
  out.exchange = o.exchange;
  // The callback keeps its own shared pointer, so the mailbox lives as long as the service can
  // post to it, even after the options are gone.
  out.on_removed = [removals = o.removals](const std::string& server_id) {
    if (removals) removals->Post(server_id);
  };
  return out;
}

}  // namespace

// service_ is built last because it keeps pointers to the three members before it. Only the hooks
// are moved out of options; serviceOptions still reads the other fields afterwards.
DaemonServerDetach::DaemonServerDetach(DaemonServerDetachOptions options)
    : local_(options.lifecycle),
      provisioner_(options.profileRoot, std::move(options.provisioner)),
      records_(options.detachments),
      service_(serviceOptions(options, options.lifecycle ? &local_ : nullptr, &provisioner_, &records_)) {}

base::Status DaemonServerDetach::Detach(const base::Context& ctx, const std::string& server_id) {
  return service_.Detach(ctx, server_id);
}

base::Status DaemonServerDetach::ForceDrop(const base::Context& ctx, const std::string& server_id) {
  return service_.ForceDrop(ctx, server_id);
}

}  // namespace tavrel::serverdetach
