// relocation.hpp: giving an attached repository a new local folder.
//
// The lifecycle service records a relocation in one of three strategies
// (adopt a working copy already in the new folder, move the existing one,
// check a fresh one out); the provisioner carries it out on its task:
// DaemonProvisioner::runRelocate stops the runtime through the supervisor
// loop, verifies the destination, records the outcome in the lifecycle store
// and hands the repository back to the loop in its new folder, or in its old
// one after a rollback. A move is always queued: runQueuedRelocation starts
// it under the local-intent lock once no unfinished local work blocks it,
// and a failure that only means "not now" puts it back to waiting
// (deferQueuedRelocation) instead of rolling it back.
//
// Every step of a move is durable, so a run cut short anywhere resumes: the
// record says where the move stands, and the two folders say whether the
// rename happened. Before the rename a failure rolls back; after it nothing
// rolls back (there is no old runtime to return to) and the next attempt
// completes from the renamed folder. A move keeps to one file system: a
// rename that would cross to another rolls back with
// "cross-volume relocation is unavailable" and copies nothing.
//
// A move that keeps an unfinished recovery with the working copy may take an
// unfinished publication along, but only under a proof of its journals bound
// to the record before the rename; the move completes only while the proof
// holds, and the repository's first start in the new folder rebinds the
// journals (finishPublicationRelocation) before anything else runs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/config/config.hpp"
#include "pkg/localrepo/localrepo.hpp"
#include "pkg/provisioner/provisioner.hpp"

namespace tavrel::provisioner {

// A rename that keeps failing is tried every 100 ms for 5 seconds.
inline constexpr std::chrono::seconds kWorkingCopyRenameDeadline{5};
inline constexpr std::chrono::milliseconds kWorkingCopyRenameRetry{100};

// The refusal of a move whose destination lies on another file system.
inline constexpr char kCrossVolumeUnavailable[] = "cross-volume relocation is unavailable";

// Names of the durable steps of a relocation, in the order a move passes
// them, as the provisioner's step hook is asked about them.
inline constexpr char kRelocationStepStarted[] = "started";      // the queued move is "relocating"
inline constexpr char kRelocationStepQuiesced[] = "quiesced";    // the runtime has stopped
inline constexpr char kRelocationStepBound[] = "bound";          // the publication proof is on the record
inline constexpr char kRelocationStepRenamed[] = "renamed";      // the working copy is in the new folder
inline constexpr char kRelocationStepIdentity[] = "identity";    // the identity file is in the new folder
inline constexpr char kRelocationStepCompleted[] = "completed";  // the record is "attached" at the new folder

namespace detail {

using renameFunc = std::function<base::Status(const std::string& source, const std::string& target)>;

// The rename of a whole working copy that never replaces anything at target
// (renameat2 with RENAME_NOREPLACE); errors carry their errno.
[[nodiscard]] base::Status renameWorkingCopy(const std::string& source, const std::string& target);

// Renames source to target with rename, trying again every 100 ms for 5
// seconds while it fails; a not-same-device error (EXDEV) returns at once.
// Without a function: "working-copy rename function is unavailable". The
// last rename error, joined with the context's error when ctx ended first.
[[nodiscard]] base::Status moveWorkingCopyWithRetry(const base::Context& ctx, const std::string& source,
                                                    const std::string& target, const renameFunc& rename);

// Whether folder/.svn, not following links, is a directory.
bool movedRootPresent(const std::string& folder);
// Whether folder itself, not following links, is a directory.
bool workingCopyRootPresent(const std::string& folder);

// Whether unfinished local work (a publication, a file release, a remote tree
// move or file deletion, a working-copy recovery) forbids the relocation of
// record now.
bool relocationMutationBlocked(const localrepo::Record& record);

// Whether the unfinished publication in root may travel with the move of
// record: a move that preserves recovery data of a plain repository, a proof
// that can be taken in root, and, once a proof is bound, the same proof taken
// from the same source.
bool publicationRelocationAllowed(const std::string& root, const localrepo::Record& record);

// Before a read-write runtime starts: rebinds a publication carried by a
// finished move to the repository's folder and clears the binding. Nothing to
// do without a store or without a bound proof. Refusals: the store's lookup,
// "publication relocation activation does not match runtime", the identity
// check, the rebinding and the store's own.
[[nodiscard]] base::Status finishPublicationRelocation(localrepo::Store* store, const config::Repo& repo);

}  // namespace detail

// The starter's step before a runtime starts: finishPublicationRelocation for
// a read-write repository over store (which may be null), nothing else.
std::function<base::Status(const config::Repo&)> PublicationRelocationPreparer(std::shared_ptr<localrepo::Store> store);

// Points the relocation branches of hooks (the run of a relocating record,
// the queued run, the 2-second re-queue) at p's own relocation steps.
void InstallRelocationHooks(DaemonProvisioner& p, ProvisionerOperationHooks& hooks);

}  // namespace tavrel::provisioner
