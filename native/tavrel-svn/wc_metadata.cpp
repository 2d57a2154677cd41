// wc_metadata.cpp: the command-line head, descriptions, property comparison
// and the write-locked root access of the bound local metadata verbs.
#include "native/tavrel-svn/wc_metadata.hpp"

#include <cstring>

#include <apr_hash.h>
#include <apr_strings.h>
#include <svn_dirent_uri.h>
#include <svn_path.h>
#include <svn_pools.h>
#include <svn_string.h>

#include "native/tavrel-svn/errors.hpp"

namespace tavrel::svnhelper {
namespace {

// Holds the shared steps a bound metadata verb is built from: reading the fixed-place command
// line, describing nodes through a callback, checking that properties match their pristine ones,
// and changing the working copy under one write lock. The reading steps need only the invocation,
// whose client context and root pool they use. The changing steps work on an access from
// OpenRootForWriting, which has to stay open until the scheduling or acknowledging is finished and
// then go to CloseRootAccess. Refused input becomes a UsageError with the caller's wording, while
// library errors are passed on.
struct DescribeBaton {
  apr_pool_t* pool;
  size_t max_reports;
  const char* over_limit_message;
  bool first_only;
  size_t count = 0;
  std::vector<NodeReport>* out;
};

svn_error_t* KeepReport(void* baton, const char* abspath, const svn_client_info2_t* info, apr_pool_t*) {
  auto* b = static_cast<DescribeBaton*>(baton);
  // Counting comes before the first_only test, so the limit still covers reports that are dropped.
  // With max_reports 1 and first_only set, a second report fails the walk instead of being
  // skipped.
  if (++b->count > b->max_reports) return UsageError(b->over_limit_message);
  if (b->first_only && b->count > 1) return SVN_NO_ERROR;
  // The library's path and info last only for this callback, so both are copied into the baton's
  // pool to outlive the walk.
  b->out->push_back(NodeReport{apr_pstrdup(b->pool, abspath), svn_client_info2_dup(info, b->pool)});
  return SVN_NO_ERROR;
}

size_t CountOf(apr_hash_t* props) { return props ? apr_hash_count(props) : 0; }

}  // namespace

svn_error_t* ParseMetadataArgs(Invocation& inv, int argc, const char* usage, MetadataArgs* out) {
  const char* const* argv = inv.argv();
  // This test guards the fixed indexes below. They reach argv[13], so the caller's argc must be at
  // least 14; operands then holds argc - 14 words.
  if (inv.argc() != argc) return UsageError(usage);
  if (std::strcmp(argv[2], "--wc") == 0) out->wc.kind = WcOption::Kind::kWc;
  else if (std::strcmp(argv[2], "--disposable-wc") == 0) out->wc.kind = WcOption::Kind::kDisposable;
  else return UsageError(usage);
  // Each number is the argv index of a keyword, and its value is the next word: "--phase" at 4
  // puts the phase at 5.
  constexpr std::pair<int, const char*> kKeywords[] = {
      {4, "--phase"}, {6, "--url"}, {8, "--uuid"}, {10, "--base"}, {12, "--revision"}};
  for (const auto& [at, keyword] : kKeywords)
    if (std::strcmp(argv[at], keyword) != 0) return UsageError(usage);
  out->wc.path = argv[3];
  out->phase = argv[5];
  out->root_url = argv[7];
  out->uuid = argv[9];
  out->base = argv[11];
  out->revision = argv[13];
  out->operands = argv + 14;
  return SVN_NO_ERROR;
}

svn_error_t* RequireCanonicalRootUrl(Invocation& inv, const char* url, const char* message) {
  if (!svn_path_is_url(url) || !svn_uri_is_canonical(url, inv.pool())) return UsageError(message);
  return SVN_NO_ERROR;
}

void AddBindingMembers(Document& d, svn_revnum_t base, svn_revnum_t revision, const char* root_url, const char* uuid,
                       const char* source) {
  d.Key("base_revision").Revision(base);
  d.Key("revision").Revision(revision);
  d.Key("root_url").String(root_url);
  d.Key("uuid").String(uuid);
  d.Key("source").String(source);
}

svn_error_t* DescribeNodes(Invocation& inv, const char* abspath, svn_depth_t depth, size_t max_reports,
                           const char* over_limit_message, bool first_only, std::vector<NodeReport>* out) {
  svn_client_ctx_t* ctx = nullptr;
  SVN_ERR(inv.Client(&ctx));
  // Old reports are dropped first, but a walk that fails midway leaves those already kept in *out,
  // so use it only on success.
  out->clear();
  DescribeBaton baton{inv.pool(), max_reports, over_limit_message, first_only, 0, out};
  svn_opt_revision_t unspecified;
  unspecified.kind = svn_opt_revision_unspecified;
  apr_pool_t* scratch = svn_pool_create(inv.pool());
  svn_error_t* err = svn_client_info4(abspath, &unspecified, &unspecified, depth, /*fetch_excluded=*/TRUE,
                                      /*fetch_actual_only=*/TRUE, /*include_externals=*/FALSE,
                                      /*changelists=*/nullptr, KeepReport, &baton, ctx, scratch);
  svn_pool_destroy(scratch);
  return err;
}

bool IsNotKnown(const svn_error_t* err) {
  // Only the outermost error code is tested, not the chain beneath it. The error is not cleared,
  // so the caller still owns it.
  return err && (err->apr_err == SVN_ERR_WC_PATH_NOT_FOUND || err->apr_err == SVN_ERR_UNVERSIONED_RESOURCE);
}

svn_error_t* PropertiesPublished(Invocation& inv, const char* abspath, bool* published) {
  svn_client_ctx_t* ctx = nullptr;
  SVN_ERR(inv.Client(&ctx));
  apr_pool_t* scratch = svn_pool_create(inv.pool());
  apr_hash_t* actual = nullptr;
  apr_hash_t* pristine = nullptr;
  svn_error_t* err = svn_wc_prop_list2(&actual, ctx->wc_ctx, abspath, scratch, scratch);
  if (!err) err = svn_wc_get_pristine_props(&pristine, ctx->wc_ctx, abspath, scratch, scratch);
  if (err) {
    svn_pool_destroy(scratch);
    return err;
  }
  // Equal counts let a one-way walk prove equality. With working {a, b} and pristine {a, c} the
  // counts agree, but looking up b finds nothing and same turns false. Equal counts also mean that
  // pristine is not null once the loop has an entry to look up.
  bool same = CountOf(actual) == CountOf(pristine);
  for (apr_hash_index_t* hi = actual ? apr_hash_first(scratch, actual) : nullptr; same && hi; hi = apr_hash_next(hi)) {
    const void* key = nullptr;
    apr_ssize_t klen = 0;
    void* value = nullptr;
    apr_hash_this(hi, &key, &klen, &value);
    const auto* other = static_cast<const svn_string_t*>(apr_hash_get(pristine, key, klen));
    same = other && svn_string_compare(other, static_cast<const svn_string_t*>(value));
  }
  // Both property sets live in scratch, so the comparison has to be over by now; only the bool
  // leaves.
  svn_pool_destroy(scratch);
  *published = same;
  return SVN_NO_ERROR;
}

svn_error_t* RequirePublished(Invocation& inv, const char* abspath, const char* unpublished_message) {
  bool published = false;
  SVN_ERR(PropertiesPublished(inv, abspath, &published));
  if (!published) return UsageError(unpublished_message);
  return SVN_NO_ERROR;
}

const char* ExpectedUrl(const char* root, const char* root_url, const char* abspath, apr_pool_t* pool) {
  // The result is null outside root, empty for root itself, and otherwise the relative path. For
  // root /wc, /wc/a b gives "a b", which becomes root_url/a%20b. For root itself the caller's
  // root_url pointer is returned, not a copy.
  const char* below = svn_dirent_skip_ancestor(root, abspath);
  if (!below) return nullptr;
  return *below ? svn_path_url_add_component2(root_url, below, pool) : root_url;
}

bool HasConflicts(const svn_wc_info_t* wc) { return wc->conflicts && wc->conflicts->nelts > 0; }

// The bound verbs lock, schedule and acknowledge through the access-baton
// forms: the tree-check entry point takes the access, and only calls that use
// the access's own database see the lock it holds as theirs.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

svn_error_t* OpenRootForWriting(Invocation& inv, const char* root, svn_wc_adm_access_t** access) {
  svn_client_ctx_t* ctx = nullptr;
  SVN_ERR(inv.Client(&ctx));
  // A level count of -1 locks the whole tree, not just the root folder. The access is allocated in
  // the root pool, so it outlasts this call.
  return svn_wc_adm_open3(access, /*associated=*/nullptr, root, /*write_lock=*/TRUE, /*levels_to_lock=*/-1,
                          ctx->cancel_func, ctx->cancel_baton, inv.pool());
}

svn_error_t* CloseRootAccess(svn_error_t* err, svn_wc_adm_access_t* access, apr_pool_t* pool) {
  // The close runs even when err is already set, so a failed verb still gives up its write lock.
  return svn_error_compose_create(err, svn_wc_adm_close2(access, pool));
}

svn_error_t* ScheduleDeleteKeepLocal(svn_wc_adm_access_t* access, const char* abspath, apr_pool_t* pool) {
  return svn_wc_delete3(abspath, access, /*cancel_func=*/nullptr, nullptr, /*notify_func=*/nullptr, nullptr,
                        /*keep_local=*/TRUE, pool);
}

svn_error_t* AcknowledgeCommitted(svn_wc_adm_access_t* access, const std::vector<const char*>& abspaths,
                                  svn_revnum_t revision, apr_pool_t* pool) {
  // The queue and what is queued share this pool, so it must survive until processing ends.
  apr_pool_t* scratch = svn_pool_create(pool);
  svn_wc_committed_queue_t* queue = svn_wc_committed_queue_create(scratch);
  svn_error_t* err = SVN_NO_ERROR;
  for (const char* abspath : abspaths) {
    err =
        svn_wc_queue_committed2(queue, abspath, access, /*recurse=*/FALSE, /*wcprop_changes=*/nullptr,
                                /*remove_lock=*/FALSE, /*remove_changelist=*/FALSE, /*md5_checksum=*/nullptr, scratch);
    // Queueing only collects paths; the metadata changes when the queue is processed. Stopping at
    // the first failure therefore leaves none of the paths acknowledged.
    if (err) break;
  }
  if (!err)
    err =
        svn_wc_process_committed_queue(queue, access, revision, /*rev_date=*/nullptr, /*rev_author=*/nullptr, scratch);
  svn_pool_destroy(scratch);
  return err;
}

#pragma GCC diagnostic pop

}  // namespace tavrel::svnhelper
