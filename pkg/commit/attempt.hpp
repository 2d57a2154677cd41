// attempt.hpp: the publication attempt: candidates, batch, reconciliation, locks, commit and completion.
//
// The attempt turns the staged changes of one working copy into at most one
// Subversion commit. NewPublicationAttempter gives the Attempter the service
// runs under its working-copy operation lock; the path helpers and
// BlocksUpdate are shared with update polling and recovery.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/commit/service.hpp"

namespace tavrel::commit {

// The attempter of svc (svc must outlive it); install it as svc.Attempter.
std::shared_ptr<commit::Attempter> NewPublicationAttempter(Service& svc);

// True when the listing names a locally missing item that the built-in
// ignore patterns do not cover, or one outside wc: publishing its removal
// must come before any update.
bool BlocksUpdate(const std::string& wc, const std::vector<svn::StatusEntry>& status);

namespace detail {

// Batch selection: the longest prefix of sorted candidates within maxFiles
// files and maxBytes bytes (directories count nothing, deletions one file
// and no bytes); a first file larger than maxBytes is taken alone.
std::vector<pendingEntry> selectBatch(const std::vector<pendingEntry>& sorted, int maxFiles, int64_t maxBytes);

// Path helpers over relative "/" paths of working copy wc.
std::vector<std::string> existingPaths(const std::string& wc, const std::vector<std::string>& paths);
std::vector<std::string> publishable(const std::string& wc, const std::vector<std::string>& paths);
// (publishable paths, their ancestors made unique).
std::pair<std::vector<std::string>, std::vector<std::string>> publishableAddsAndParents(
    const std::string& wc, const std::vector<std::string>& paths);
std::vector<std::string> regularPaths(const std::string& wc, const std::vector<std::string>& paths);
// Proper ancestors of rel, nearest first ("a/b/c": "a/b", "a").
std::vector<std::string> parentPaths(const std::string& rel);
// The paths none of whose ancestors is among removed: a folder's deletion
// takes its whole subtree along, and one of its additions that was never
// committed is then unknown to Subversion, which refuses it as a target.
std::vector<std::string> withoutDescendants(const std::vector<std::string>& paths,
                                            const std::vector<std::string>& removed);
bool hasUnversionedAncestor(const std::string& rel, const std::map<std::string, std::string>& status);

// The revision named by a commit's own output: the helper receipt's
// "revision", or svn's "Committed revision N."; 0 when it names none.
int64_t committedRevision(const std::string& output);
// The targets a refused commit names as out-of-date folders (the
// repository's or the disk's path of each in the refusal's text).
std::set<std::string> outdatedFolders(std::string_view refusal, const std::string& wc,
                                      const std::vector<std::string>& targets);
// The same for the files among targets: "File 'P' is out of date", or
// "Conflict at 'P'" when the repository found the target changed as it
// merged the commit's transaction into its head.
std::set<std::string> outdatedFiles(std::string_view refusal, const std::string& wc,
                                    const std::vector<std::string>& targets);

}  // namespace detail

}  // namespace tavrel::commit
