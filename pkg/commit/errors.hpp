// errors.hpp: the refusals of the publication engine and the local-mutation journal tests.
//
// Package commit turns a working copy's change events into Subversion commits
// and guards every local working-copy operation of the daemon. The refusals
// below are compared by identity (base::Is), also through wrapping; the
// journal tests read the file system only and take no lock.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "pkg/base/error.hpp"

namespace tavrel::commit {

// "working copy writer is busy": the working-copy operation lock is held, the
// root is not the bound one, a commit writer is blocked, or work is staged.
const base::Error& ErrLocalStatusBusy();
// "file release awaits publication of local changes".
const base::Error& ErrFileReleaseLocalWork();
// "local file release recovery is pending".
const base::Error& ErrFileReleasePending();
// "local tree move recovery is pending".
const base::Error& ErrRemoteTreePending();
// "local file deletion recovery is pending".
const base::Error& ErrRemoteFileDeletePending();
// "unfinished local SVN operation is awaiting recovery".
const base::Error& ErrWorkingCopyRecoveryPending();

// Journal file names in the working copy's .tavrel/state folder.
inline constexpr const char* kFileReleaseJournal = "explorer-release.pending.json";
inline constexpr const char* kRemoteTreeJournal = "remote-tree.pending.json";
inline constexpr const char* kRemoteFileDeleteJournal = "remote-file-delete.pending.json";
inline constexpr const char* kWorkingCopyRecoveryMarker = "working-copy-recovery.json";

// The .tavrel/state folder of a working-copy root.
std::filesystem::path StateDir(const std::filesystem::path& wc);

// The largest head.rev ("<revision>\n") and last_commit.json (the local
// revision's commit date) of StateDir that a reader takes.
inline constexpr size_t kMaxHeadRevisionBytes = 4096;
inline constexpr size_t kMaxLastCommitBytes = 1 << 20;

// Each journal test inspects its file without following links and answers
// true for everything but "does not exist" (an uninspectable path is pending).
bool HasPendingRemoteFileDelete(const std::filesystem::path& wc);
bool HasPendingRemoteTree(const std::filesystem::path& wc);
bool HasPendingFileRelease(const std::filesystem::path& wc);
// Any of the release, tree and file-deletion journals.
bool HasPendingLocalTransaction(const std::filesystem::path& wc);
// A local transaction, or the working-copy recovery marker.
bool HasPendingLocalMutation(const std::filesystem::path& wc);
// True unless the working-copy recovery marker is known not to exist.
bool HasPendingWorkingCopyRecovery(const std::filesystem::path& wc);

// The refusal for the first journal found, in the order file deletion, tree
// move, file release, working-copy recovery marker. When none is found (the
// journal went away since the caller's test) it answers ErrLocalStatusBusy:
// a refusal of the moment that claims no recovery that is not there.
base::Error LocalMutationPendingError(const std::filesystem::path& wc);

// True when err is or wraps one of the four local-mutation refusals proper
// (not ErrLocalStatusBusy nor ErrFileReleaseLocalWork).
bool IsLocalMutationPending(const base::Error& err);

// The commit transaction record, .tavrel/commit_cache/transaction.json.
std::filesystem::path TransactionPath(const std::filesystem::path& wc);
// True when the transaction record exists and is not a readable regular file
// of at most 64 MiB of schema "tavrel.commit-intent/v1" in phase "done".
bool HasUnresolvedCommit(const std::filesystem::path& wc);

// True for a clean relative "/" path that is not empty, ".", ".." nor begins
// with "../" or "/", holds no backslash, colon, NUL, CR or LF, equals its
// cleaned form and has no ".svn" or ".tavrel" component in any letter case.
bool SafeIntentPath(const std::string& path);

}  // namespace tavrel::commit
