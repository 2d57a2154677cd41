// verbs.hpp: the verbs of tavrel-svn, one family file per group of verbs.
//
// How to add or implement a verb
//   1. The verb table (dispatch.cpp) already names every verb with its
//      runner below, in the order of the version document; a new verb gets a
//      row there and a declaration here.
//   2. A runner is svn_error_t* Run<Verb>(Invocation& inv) in its family file.
//      Verbs of the generic working-copy parser find their parsed arguments in
//      inv.generic(); every other verb parses inv.argv() from index 2 itself
//      with the rules of rules.hpp (ParseWcOption, ParseRevisionArgument,
//      CanonicalUrl, CollectArgumentTargets ...). Parse everything, read a
//      payload (ReadCommitTargets, ReadManifest), then open the working copy
//      (OpenWorkingCopy or ExactRoot), then the writer guard (writer_record.hpp),
//      then inv.NetworkSession() when the verb contacts the repository.
//   3. Fail by returning an svn_error_t (UsageError for the helper's own
//      refusals, WrapApr for system statuses, library errors unchanged).
//      On success build the receipt with Document (document.hpp) and pass it
//      to inv.SetReceipt(); the frame prints it. Nothing else goes to
//      standard output but the lines of a side channel the verb takes part
//      in (the projection work items of projection.hpp), each flushed.
//   4. Each family file declares the feature words it serves in its own
//      feature table (FeatureWord rows); set works = true only when the
//      capability really works. The version document lists the words of all
//      families in its fixed order.
//   5. Tests go beside the family as <family>_test.cpp, running the built
//      helper (see testing/helper_run.hpp).
#pragma once

#include <span>
#include <string_view>

#include <svn_error.h>

#include "native/tavrel-svn/invocation.hpp"

namespace tavrel::svnhelper {

// One feature word of the version document and whether its capability works
// in this build.
struct FeatureWord {
  std::string_view word;
  bool works;
};

// Metadata move scheduling (moves.cpp).
svn_error_t* RunRecordMove(Invocation& inv);
svn_error_t* RunUnscheduleMove(Invocation& inv);
svn_error_t* RunUnscheduleAdd(Invocation& inv);  // generic parser
std::span<const FeatureWord> MovesFeatures();

// Checkout, update and commit (checkout_update_commit.cpp).
svn_error_t* RunCheckout(Invocation& inv);
svn_error_t* RunUpdate(Invocation& inv);
svn_error_t* RunCommit(Invocation& inv);
std::span<const FeatureWord> CheckoutUpdateCommitFeatures();

// Locks (locks.cpp).
svn_error_t* RunLock(Invocation& inv);
svn_error_t* RunUnlock(Invocation& inv);
std::span<const FeatureWord> LocksFeatures();

// Log and cat (log_cat.cpp).
svn_error_t* RunCat(Invocation& inv);
svn_error_t* RunLog(Invocation& inv);
std::span<const FeatureWord> LogCatFeatures();

// Status, info, properties and plain working-copy verbs (wc_verbs.cpp).
// All but info come through the generic parser.
svn_error_t* RunStatus(Invocation& inv);
svn_error_t* RunInfo(Invocation& inv);
svn_error_t* RunAdd(Invocation& inv);
svn_error_t* RunDelete(Invocation& inv);
svn_error_t* RunPropget(Invocation& inv);
svn_error_t* RunPropset(Invocation& inv);
svn_error_t* RunPropdel(Invocation& inv);
svn_error_t* RunCleanup(Invocation& inv);
svn_error_t* RunRevert(Invocation& inv);
svn_error_t* RunResolve(Invocation& inv);
std::span<const FeatureWord> WcVerbsFeatures();

// Native writer record and commit recovery (writer_record.cpp; the record
// itself is in writer_record.hpp).
svn_error_t* RunRecoverCommit(Invocation& inv);
svn_error_t* RunWriterRelease(Invocation& inv);
svn_error_t* RunWriterInspect(Invocation& inv);
std::span<const FeatureWord> WriterRecordFeatures();

// Remote reads (remote_reads.cpp).
svn_error_t* RunList(Invocation& inv);
svn_error_t* RunFetchFile(Invocation& inv);
svn_error_t* RunListTree(Invocation& inv);
svn_error_t* RunFetchTree(Invocation& inv);
std::span<const FeatureWord> RemoteReadsFeatures();

// Sparse exclusion and resume (exclusion.cpp).
svn_error_t* RunExcludeRetained(Invocation& inv);
svn_error_t* RunExcludeBound(Invocation& inv);
svn_error_t* RunResumeBound(Invocation& inv);
svn_error_t* RunInspectExcluded(Invocation& inv);
std::span<const FeatureWord> ExclusionFeatures();

// Local tree move metadata (local_tree.cpp).
svn_error_t* RunLocalTree(Invocation& inv);
std::span<const FeatureWord> LocalTreeFeatures();

// Local file delete metadata (local_file_delete.cpp).
svn_error_t* RunLocalFileDelete(Invocation& inv);
std::span<const FeatureWord> LocalFileDeleteFeatures();

// Remote file delete and remote tree move (remote_mutations.cpp).
svn_error_t* RunRemoteTreeMove(Invocation& inv);
svn_error_t* RunRemoteFileDelete(Invocation& inv);
std::span<const FeatureWord> RemoteMutationsFeatures();

}  // namespace tavrel::svnhelper
