// kill_point.hpp: the crash-test hook of the durable steps of the daemon's
// lifecycle operations, passport intents and commits. A test that proves a process
// survives a crash at one durable step starts it with TAVREL_TEST_KILL_POINT
// naming that step; the process then raises SIGKILL on itself there, as an
// out-of-memory kill would, with no chance to tidy up. Without the variable, as in every real installation,
// each call does nothing.
#pragma once

#include <string_view>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::runtime {

// The environment variable that arms one kill point; read once.
inline constexpr char kKillPointEnv[] = "TAVREL_TEST_KILL_POINT";

// The steps, each named after what is durable when it fires.
// A moving relocation has renamed the working copy into its new folder.
inline constexpr std::string_view kKillRelocationRenamed = "relocation-renamed";
// The server has answered the reconcile's dump load.
inline constexpr std::string_view kKillReconcileLoaded = "reconcile-loaded";
// The reconcile's swap has moved the working copy aside; the fresh checkout
// is not in its place yet.
inline constexpr std::string_view kKillReconcileSwapHalfway = "reconcile-swap-halfway";
// The loaded generation of a creation from an archive is recorded.
inline constexpr std::string_view kKillArchiveLoaded = "archive-loaded";
// The server's deletion of a repository is recorded.
inline constexpr std::string_view kKillServerDeleteRecorded = "server-delete-recorded";
// The server has answered the recovery preparation; the recovery kit is
// still a draft.
inline constexpr std::string_view kKillRecoveryAnswered = "recovery-answered";

// The passport store holds an intent that has just reached the stage the
// name ends with.
inline constexpr std::string_view kKillIntentPrepare = "passport.intent.prepare";
inline constexpr std::string_view kKillIntentLocking = "passport.intent.locking";
inline constexpr std::string_view kKillIntentChecking = "passport.intent.checking";
inline constexpr std::string_view kKillIntentSettling = "passport.intent.settling";
inline constexpr std::string_view kKillIntentCanceling = "passport.intent.canceling";

// A large-file download has renamed its verified file onto its destination;
// the server has not been told to release the transfer.
inline constexpr std::string_view kKillVozuvGetRenamed = "vozuv.get.renamed";

// A commit's journal names its targets and observation, and no helper has
// been told to send it.
inline constexpr std::string_view kKillCommitJournaled = "commit.journaled";

// An update's swap of the installation folder has journaled what it will
// touch; no file is renamed yet.
inline constexpr std::string_view kKillUpdateJournaled = "update-apply.journaled";
// The swap has made its n-th rename (counted from 1): the point is this
// name followed by "." and n.
inline constexpr std::string_view kKillUpdateRenamed = "update-apply.renamed";

// A file release has just made durable the step its name ends with: the
// retained copy with its first record, the fence in the working copy, the
// record of each later phase (before its effect), the retirement's intent,
// the removal of the retained copy.
inline constexpr std::string_view kKillReleaseRetained = "anchor-release.retained";
inline constexpr std::string_view kKillReleaseFenced = "anchor-release.fenced";
inline constexpr std::string_view kKillReleasePrepareRequested = "anchor-release.prepare_requested";
inline constexpr std::string_view kKillReleaseExcludeRequested = "anchor-release.exclude_requested";
inline constexpr std::string_view kKillReleaseRestoreRequested = "anchor-release.restore_requested";
inline constexpr std::string_view kKillReleaseRetirementIntent = "anchor-release.retirement_intent";
inline constexpr std::string_view kKillReleaseCopyRemoved = "anchor-release.copy_removed";

// The cloud-files helper's placeholders verb has had one call of the
// platform made (its entries durable); it has not answered.
inline constexpr std::string_view kKillPlaceholdersBatchMade = "cfapi-placeholders.batch-made";
// A seed's command for one folder has been answered; no later command is
// sent and no seed record written.
inline constexpr std::string_view kKillSeedCommandDone = "anchor-seed.command-done";
// A folder action has finished one more of its files (a download adopted,
// a release's fence removed).
inline constexpr std::string_view kKillBatchFileDone = "anchor-batch.file-done";
// A folder download has the bytes of one chunk's files in their
// placeholders and is about to prove and adopt them together.
inline constexpr std::string_view kKillBatchChunkFetched = "anchor-batch.chunk-fetched";
// A queued folder release is saved as running and about to act.
inline constexpr std::string_view kKillQueueRunning = "anchor-queue.running";

// An Explorer file delete has its request mark on disk; the server has not
// been asked. Then: the server has committed the delete; its receipt is
// not written.
inline constexpr std::string_view kKillDeleteRequested = "anchor-delete.requested";
inline constexpr std::string_view kKillDeleteCommitted = "anchor-delete.committed";
// A delete the server refused before any commit is being withdrawn: its
// request mark is retired; then its pending intent too.
inline constexpr std::string_view kKillDeleteWithdrawing = "anchor-delete.withdrawing";
inline constexpr std::string_view kKillDeleteWithdrawn = "anchor-delete.withdrawn";

// Kills this process when TAVREL_TEST_KILL_POINT equals name.
void KillPoint(std::string_view name);

// The environment variable that arms hold points, "<name>=<file>", several
// separated by ";"; read once. A test that must act while a step is under
// way (cancel an export in the middle of its fetch) holds the step there for
// as long as the file exists.
inline constexpr char kHoldPointEnv[] = "TAVREL_TEST_HOLD_POINT";

// Waits while TAVREL_TEST_HOLD_POINT names this point and its file exists,
// after creating "<file>.held" to show the step is there; returns the
// context's error when it ends first. Without the variable it returns at
// once.
[[nodiscard]] base::Status HoldPoint(const base::Context& ctx, std::string_view name);

// A history export is about to fetch a batch of files.
inline constexpr std::string_view kHoldExportFetch = "history-export.fetch";
// A scanner is about to begin a scan cycle.
inline constexpr std::string_view kHoldScanCycle = "scan.cycle";
// A scan cycle's walk is about to read the tree.
inline constexpr std::string_view kHoldScanWalk = "scan.walk";
// The portable-name sweep is about to read the working copy's status.
inline constexpr std::string_view kHoldUnportableSweep = "unportable.sweep";
// A work item of an anchor's update is in the reprojection record; the
// cloud-files helper has not been asked to act on it.
inline constexpr std::string_view kHoldProjectionSaved = "anchor-projection.saved";
// An anchor's local-state pass is about to walk its next slice of files.
inline constexpr std::string_view kHoldAnchorLocalWalk = "anchor.local-walk";
// An anchor's folder-state refresh is about to read a folder's states.
inline constexpr std::string_view kHoldAnchorFolderLook = "anchor.folder-look";
// A command that writes a part of the server's tree into the local copy
// (materialise, fill) has been accepted; nothing is fetched yet.
inline constexpr std::string_view kHoldHeadWrite = "head.write";
// A fetch of a placeholder's bytes has its whole file proven; its answer
// is not sent to the helper yet.
inline constexpr std::string_view kHoldFetchAnswer = "anchor-fetch.answer";
// A working copy's poll of the server is about to begin.
inline constexpr std::string_view kHoldPoll = "commit.poll";
// A poll that found the server ahead is about to read the copy's status
// before its update.
inline constexpr std::string_view kHoldPollStatus = "commit.poll-status";
// An Explorer file delete is completed on disk and about to be sent to the
// server.
inline constexpr std::string_view kHoldDeleteSend = "anchor-delete.send";

}  // namespace tavrel::runtime
