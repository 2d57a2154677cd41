// flag_sync.cpp: a committed file the user has deleted meanwhile does not
// hold the working copy's queue.
//
// After a commit the working-copy library records the new revision of every
// committed node together with a queued item per committed file, and only
// then runs the queue: the item brings the working file's read-only and
// executable flags in line with its properties. A file the user deleted
// between the two (the user's own next change) makes the item fail on the
// absent file, and since every later write to the working copy runs the
// queue first, every later cleanup, recovery and commit fails the same way,
// although the revision is recorded and nothing is left to finish. The
// library syncs the flags through svn_wc__sync_flags_with_props; this
// library defines that function too (the helper links it ahead of the
// working-copy library, which calls the function through its own symbol
// table), so that a path holding nothing has no flags to sync. The item then
// completes, the file's absence is a missing file like any other deletion,
// and a file that is there has its flags synced by the library's own
// function, found with RTLD_NEXT.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>

#include <svn_error.h>
#include <svn_types.h>

extern "C" {

// The working-copy library's own declaration (libsvn_wc/translate.h, not
// installed), with its 1.14 signature; the database handle stays opaque.
svn_error_t* svn_wc__sync_flags_with_props(svn_boolean_t* did_set, void* db, const char* local_abspath,
                                           apr_pool_t* scratch_pool) {
  using Fn = svn_error_t* (*)(svn_boolean_t*, void*, const char*, apr_pool_t*);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "svn_wc__sync_flags_with_props"));
  if (!real) {
    return svn_error_create(SVN_ERR_ASSERTION_FAIL, nullptr,
                            "tavrel wc: svn_wc__sync_flags_with_props not found in the working-copy library");
  }
  struct stat st {};
  // Only an absent path is let through: any other failure to look is the
  // library's to report.
  if (local_abspath && ::lstat(local_abspath, &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    if (did_set) *did_set = FALSE;
    return SVN_NO_ERROR;
  }
  return real(did_set, db, local_abspath, scratch_pool);
}

}  // extern "C"
