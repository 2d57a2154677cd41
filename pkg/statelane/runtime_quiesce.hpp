// runtime_quiesce.hpp: stopping one repository's instance for a while, so
// that a relocation, conversion or reconcile can work on its working copy.
//
// The supervisor loop runs this for a quiesce message without the detach
// flag. The repository leaves the loop's runtimes and the server's desired
// set is applied again without it, so its instance stops and every other
// instance of the server keeps running; the lifecycle record stays, and the
// provisioner's next attachment message brings the repository back.
//
// A conversion or a recovery relocation that was interrupted after its
// instance had stopped finds no runtime when it asks again after a restart.
// Such a repeat may go ahead when the lifecycle store and the server's view
// still describe exactly that operation; any other quiesce of a repository
// without a runtime is refused.
#pragma once

#include <memory>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/canonicalrebuild/rebuild.hpp"
#include "pkg/clientview/clientview.hpp"
#include "pkg/localrepo/localrepo.hpp"
#include "pkg/repoinstances/runtime.hpp"
#include "pkg/reposupervisor/reposupervisor.hpp"
#include "pkg/statelane/attachment.hpp"

namespace tavrel::statelane {

// Removes the runtime of the request's key and applies the server's
// remaining desired set locally at the view's generation, without a
// transition hook. Without a runtime it goes ahead only when one of the two
// tests below allows it, else fails with "attached runtime or authoritative
// projection is unavailable". A failed application puts the runtime back
// and answers the application's error.
[[nodiscard]] base::Status QuiesceProjectedRuntime(const base::Context& ctx, reposupervisor::Supervisor& supervisor,
                                                   repoinstances::RepoRuntimes& runtimes,
                                                   const localrepo::Store* lifecycle,
                                                   const ProvisionedAttachment& request, const clientview::View& view);

namespace detail {

// A quiesce for a conversion whose runtime is gone: the store's current
// record of the repository is "relocating" for exactly this conversion (a
// queued move of the existing copy, no error, no withdrawal, a plain
// repository) and the view lists the repository once, active, with the
// record's address and access.
bool conversionQuiesceResumeAllowed(const ProvisionedAttachment& request, const clientview::View& view,
                                    const localrepo::Store* lifecycle);

}  // namespace detail

// A quiesce for a started move of the existing copy (one that preserves
// recovery data or a plain one), whose runtime is gone: the store's current
// record equals the request's copy in every field, is a queued,
// "relocating" move of the existing copy, without conversion or withdrawal,
// and the view lists the repository once, active, with the record's address
// and access.
bool RecoveryRelocationResumeAllowed(const localrepo::Store* lifecycle, const ProvisionedAttachment& request,
                                     const clientview::View& view);

// Sends msg to the supervisor loop with a fresh reply channel and waits for
// its answer within ctx. Without a channel, or when the channel is closed:
// "repository supervisor attachment channel is unavailable".
[[nodiscard]] base::Status ExchangeAttachment(const base::Context& ctx, AttachmentQueue* attachments,
                                              ProvisionedAttachment msg);

// The stop and start of one repository's instance around a server rebuild,
// as messages to the supervisor loop on its attachment channel: a quiesce,
// and afterwards an attachment of the same repository. Each waits for the
// loop's answer within the caller's context.
std::shared_ptr<canonicalrebuild::RepositoryInstanceControl> NewLoopInstanceControl(
    std::shared_ptr<AttachmentQueue> attachments);

}  // namespace tavrel::statelane
