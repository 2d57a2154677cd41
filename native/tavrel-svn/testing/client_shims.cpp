// client_shims.cpp: client calls interposed into the helper by tests that
// need the library to act in a way a real repository cannot be made to:
// exact network byte counts during a commit, a working text that changes
// while a recovery runs. Each call passes through to the real one unless its
// variable is set.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include <svn_client.h>
#include <svn_wc.h>

namespace {

template <typename Fn>
Fn Real(Fn, const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

// TAVREL_SHIM_COMMIT_PROGRESS: byte counts separated by commas. The commit
// announces one file sent and one other action, reports these counts to the
// progress callback in turn, and commits nothing.
svn_error_t* svn_client_commit6(const apr_array_header_t* targets, svn_depth_t depth, svn_boolean_t keep_locks,
                                svn_boolean_t keep_changelists, svn_boolean_t commit_as_operations,
                                svn_boolean_t include_file_externals, svn_boolean_t include_dir_externals,
                                const apr_array_header_t* changelists, const apr_hash_t* revprop_table,
                                svn_commit_callback2_t commit_callback, void* commit_baton, svn_client_ctx_t* ctx,
                                apr_pool_t* pool) {
  const char* counts = std::getenv("TAVREL_SHIM_COMMIT_PROGRESS");
  if (!counts) {
    static const auto real = Real(&svn_client_commit6, "svn_client_commit6");
    return real(targets, depth, keep_locks, keep_changelists, commit_as_operations, include_file_externals,
                include_dir_externals, changelists, revprop_table, commit_callback, commit_baton, ctx, pool);
  }
  const char* path = APR_ARRAY_IDX(targets, 0, const char*);
  if (ctx->notify_func2) {
    ctx->notify_func2(ctx->notify_baton2, svn_wc_create_notify(path, svn_wc_notify_commit_modified, pool), pool);
    ctx->notify_func2(ctx->notify_baton2, svn_wc_create_notify(path, svn_wc_notify_commit_postfix_txdelta, pool), pool);
  }
  for (char* p = const_cast<char*>(counts); *p;) {
    const long long n = std::strtoll(p, &p, 10);
    if (ctx->progress_func) ctx->progress_func(n, -1, ctx->progress_baton, pool);
    if (*p == ',') ++p;
  }
  return SVN_NO_ERROR;
}

// TAVREL_SHIM_EDIT_AFTER_COMMIT_QUEUE: a file that gets one more line once
// the real committed queue has been processed, as if the user saved it at
// that moment.
svn_error_t* svn_wc_process_committed_queue2(svn_wc_committed_queue_t* queue, svn_wc_context_t* wc_ctx,
                                             svn_revnum_t new_revnum, const char* rev_date, const char* rev_author,
                                             svn_cancel_func_t cancel_func, void* cancel_baton,
                                             apr_pool_t* scratch_pool) {
  static const auto real = Real(&svn_wc_process_committed_queue2, "svn_wc_process_committed_queue2");
  svn_error_t* err = real(queue, wc_ctx, new_revnum, rev_date, rev_author, cancel_func, cancel_baton, scratch_pool);
  if (const char* edit = std::getenv("TAVREL_SHIM_EDIT_AFTER_COMMIT_QUEUE"); edit && !err) {
    if (FILE* f = std::fopen(edit, "a")) {
      std::fputs("saved during recovery\n", f);
      std::fclose(f);
    }
  }
  return err;
}

}  // extern "C"
