// dispatch.cpp: the verb table, the version document and the dispatch.
#include <algorithm>
#include <cstdio>

#include <svn_client.h>
#include <svn_version.h>

#include "native/tavrel-svn/document.hpp"
#include "native/tavrel-svn/entry_points.hpp"
#include "native/tavrel-svn/errors.hpp"
#include "native/tavrel-svn/generic_parser.hpp"
#include "native/tavrel-svn/helper.hpp"

namespace tavrel::svnhelper {
namespace {

// Turns the verb word of the command line into a call of its Run function and writes the version
// document from the same table. Dispatch answers the version words itself, then searches kVerbs,
// then the caller's extra verbs, runs the generic parser where the entry asks for it, and insists
// on a receipt after a successful run. The version document lists verbs in table order. Its
// features are the fixed words that a family table marks as working, followed by the conditional
// words of the entry points present in the process.
struct VerbEntry {
  std::string_view name;
  bool generic_parser;  // parsed by the generic working-copy parser first
  VerbFn run;
};

// In the order of the version document's "verbs".
constexpr VerbEntry kVerbs[] = {
    {"record-move", false, RunRecordMove},
    {"unschedule-move", false, RunUnscheduleMove},
    {"unschedule-add", true, RunUnscheduleAdd},
    {"checkout", false, RunCheckout},
    {"update", false, RunUpdate},
    {"commit", false, RunCommit},
    {"lock", false, RunLock},
    {"unlock", false, RunUnlock},
    {"cat", false, RunCat},
    {"log", false, RunLog},
    {"status", true, RunStatus},
    {"info", false, RunInfo},
    {"add", true, RunAdd},
    {"delete", true, RunDelete},
    {"propget", true, RunPropget},
    {"propset", true, RunPropset},
    {"propdel", true, RunPropdel},
    {"cleanup", true, RunCleanup},
    {"revert", true, RunRevert},
    {"resolve", true, RunResolve},
    {"recover-commit", false, RunRecoverCommit},
    {"writer-release", false, RunWriterRelease},
    {"writer-inspect", false, RunWriterInspect},
    {"list", false, RunList},
    {"fetch-file", false, RunFetchFile},
    {"list-tree", false, RunListTree},
    {"fetch-tree", false, RunFetchTree},
    {"exclude-retained", false, RunExcludeRetained},
    {"exclude-bound", false, RunExcludeBound},
    {"resume-bound", false, RunResumeBound},
    {"inspect-excluded", false, RunInspectExcluded},
    {"remote-tree-move", false, RunRemoteTreeMove},
    {"remote-file-delete", false, RunRemoteFileDelete},
    {"local-tree", false, RunLocalTree},
    {"local-file-delete", false, RunLocalFileDelete},
};
// The count is written out so that a verb added to or dropped from the table by accident stops the
// build; change both together.
static_assert(std::size(kVerbs) == 35);

// The order here is the order of output. Listing a word does not announce it yet: a family table
// must also carry it with works set.
constexpr std::string_view kFixedFeatures[] = {
    "update_changes",
    "commit_targets_stdin_v1",
    "info_inspect_remote_v1",
    "status_remote_locks_v1",
    "recover_plain_add_v1",
    "writer_lease_v1",
    "sparse_checkout_v1",
    "sparse_update_parents_v1",
    "sparse_set_depth_v1",
    "sparse_adopt_v1",
    "history_list_v1",
    "history_raw_file_v1",
    "history_dated_log_v1",
    "history_tree_v1",
    "commit_progress_v1",
    "commit_not_sent_v1",
    "writer_release_v1",
    "writer_inspect_v1",
    "status_conflicted_v1",
    "sparse_exclude_retained_v1",
    "sparse_inspect_excluded_v1",
    "sparse_inspect_excluded_idle_v1",
    "remote_tree_move_bound_v1",
    "remote_file_delete_bound_v1",
    "local_tree_metadata_bound_v1",
    "local_file_delete_metadata_bound_v1",
    "unschedule_plain_add_v1",
    "sparse_adopt_batch_v1",
    "pull_pause_v1",
    "unlock_token_receipt_v1",
    "local_file_delete_preflight_v1",
    "conversion_inventory_v1",
    "update_keep_missing_v1",
};
static_assert(std::size(kFixedFeatures) == 33);

// A word that no family table declares is treated like one declared with works false: both stay
// out of the version document.
bool Works(std::string_view word) {
  for (std::span<const FeatureWord> table : FamilyFeatureTables())
    for (const FeatureWord& f : table)
      if (f.word == word && f.works) return true;
  return false;
}

}  // namespace

// The views point at string literals of the constant table, so they stay valid after the vector is
// gone.
std::vector<std::string_view> VerbNames() {
  std::vector<std::string_view> names;
  for (const VerbEntry& v : kVerbs) names.push_back(v.name);
  return names;
}

std::span<const std::string_view> FixedFeatureOrder() { return kFixedFeatures; }

// A family's table must be listed here for its words to be announced, because Works sees no
// others. The spans refer to the tables and copy nothing.
std::vector<std::span<const FeatureWord>> FamilyFeatureTables() {
  return {MovesFeatures(),           CheckoutUpdateCommitFeatures(),
          LocksFeatures(),           LogCatFeatures(),
          WcVerbsFeatures(),         WriterRecordFeatures(),
          RemoteReadsFeatures(),     ExclusionFeatures(),
          RemoteMutationsFeatures(), LocalTreeFeatures(),
          LocalFileDeleteFeatures()};
}

std::vector<std::string> FeatureWords() {
  std::vector<std::string> words;
  for (std::string_view word : kFixedFeatures)
    if (Works(word)) words.emplace_back(word);
  // Conditional words bypass the family tables; the presence of their entry point decides alone,
  // and they come after the fixed words.
  for (const char* word : ConditionalFeatureWords()) words.emplace_back(word);
  return words;
}

std::string VersionDocument() {
  // This asks the library loaded at run time, while the SVN_VER macros below are fixed at compile
  // time, so the two keys differ when the helper runs against another library than it was built
  // with.
  const svn_version_t* runtime = svn_client_version();
  char buf[64];
  Document d = Document::Receipt();
  std::snprintf(buf, sizeof buf, "%d.%d.%d", runtime->major, runtime->minor, runtime->patch);
  d.Key("svn_runtime").String(buf);
  // The buffer can be reused because String has already copied the first text into the document.
  std::snprintf(buf, sizeof buf, "%d.%d.%d", SVN_VER_MAJOR, SVN_VER_MINOR, SVN_VER_PATCH);
  d.Key("svn_headers").String(buf);
  d.Key("verbs").BeginArray();
  for (const VerbEntry& v : kVerbs) d.String(v.name);
  d.EndArray();
  d.Key("features").BeginArray();
  for (const std::string& word : FeatureWords()) d.String(word);
  d.EndArray();
  return d.Finish();
}

svn_error_t* Dispatch(Invocation& inv, std::span<const ExtraVerb> extra_verbs) {
  // The program name counts as one argument, so fewer than two means that no verb was given.
  if (inv.argc() < 2) return UsageError("usage: tavrel-svn VERB --wc WC [args]");
  const std::string_view verb = inv.verb();
  if (verb == "--version" || verb == "verbs") {
    inv.SetReceipt(VersionDocument());
    return SVN_NO_ERROR;
  }
  const VerbEntry* entry = nullptr;
  for (const VerbEntry& v : kVerbs)
    if (v.name == verb) entry = &v;
  VerbFn run = nullptr;
  if (entry) {
    run = entry->run;
  } else {
    // Extra verbs are consulted only when the table has no match, so they can add verbs but not
    // replace a built-in one. Among extra verbs of equal name the last would win, as the loop does
    // not stop.
    for (const ExtraVerb& v : extra_verbs)
      if (v.name == verb) run = v.run;
  }
  // An unknown verb goes through the generic parser too, so faulty arguments are reported before
  // the verb itself is refused as unknown.
  if (!run || (entry && entry->generic_parser)) {
    GenericArgs args;
    SVN_ERR(ParseGenericArgs(inv.argc(), inv.argv(), &args));
    if (!run) return UsageError("unknown verb");
    inv.set_generic(std::move(args));
  }
  SVN_ERR(run(inv));
  // A verb that reports success without setting a receipt is turned into an error here, so success
  // always comes with a document.
  if (!inv.has_receipt())
    return svn_error_createf(SVN_ERR_ASSERTION_FAIL, nullptr, "verb %s produced no receipt", inv.verb());
  return SVN_NO_ERROR;
}

}  // namespace tavrel::svnhelper
