// exclude.cpp: the exclusion entry points: retained exclusion, bound
// exclusion of an idle working copy, and the resumption of a bound exclusion
// that stopped part-way.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <apr_portable.h>
#include <svn_dirent_uri.h>
#include <svn_io.h>

#include "native/tavrel-svn/entry_points.hpp"
#include "native/tavrel-svn/wcext/wcext.hpp"

namespace tavrel::wcext {
namespace {

// What a bound exclusion promises about the node.
struct Evidence {
  svn_revnum_t revision;
  const char* uuid;
  const char* url;
};

bool Matches(const Node& n, const Evidence* ev) {
  return !ev || (n.rev == ev->revision && SameText(n.repos_uuid, ev->uuid) && SameText(n.url, ev->url));
}

// A committed file without any scheduled change, still present in BASE.
bool PlainFile(const Node& n) {
  return n.has_wc_info && n.kind == svn_node_file && n.schedule == svn_wc_schedule_normal &&
         n.depth != svn_depth_exclude && !n.copyfrom_url && !n.moved_from && !n.moved_to && !n.conflicted && n.rev >= 0;
}

bool Excluded(const Node& n) {
  return n.has_wc_info && n.depth == svn_depth_exclude && n.schedule == svn_wc_schedule_normal && !n.copyfrom_url &&
         !n.moved_from && !n.moved_to && !n.conflicted;
}

svn_error_t* RequireIdle(svn_wc_context_t* wc_ctx, const char* file, apr_pool_t* pool) {
  svn_boolean_t locked = FALSE;
  SVN_ERR(svn_wc_locked2(nullptr, &locked, wc_ctx, svn_dirent_dirname(file, pool), pool));
  if (locked) return StateError("tavrel wc: the working copy is not idle");
  return SVN_NO_ERROR;
}

svn_error_t* RequireGone(const char* file) {
  struct stat st {};
  if (::lstat(file, &st) == 0 || errno != ENOENT)
    return StateError("tavrel wc: the working file is still on disk after its exclusion");
  return SVN_NO_ERROR;
}

// Lets the library exclude the admitted file with the release note in place,
// so a removal left queued by a stop can never take a changed file. The note
// goes once the queue has run: after the call, or after a failed call that
// left the working copy unlocked.
// Without an admitted descriptor (fd -1, the file already gone) the note
// alone keeps a file that appears meanwhile.
svn_error_t* GuardedExclude(svn_wc_context_t* wc_ctx, const char* wcroot, const char* file, const char* retained,
                            const std::string& binding, int fd, svn_cancel_func_t cancel, void* cancel_baton,
                            apr_pool_t* pool) {
  SVN_ERR(WriteReleaseNote(wcroot, ReleaseNote{file, binding, retained}, pool));
  TestKillPoint("exclude", file);
  if (fd >= 0) BeginActiveRelease(file, fd);
  svn_error_t* err = ExcludeNode(wc_ctx, file, cancel, cancel_baton, pool);
  EndActiveRelease();
  if (err) {
    svn_boolean_t locked = TRUE;
    svn_error_t* query = svn_wc_locked2(nullptr, &locked, wc_ctx, svn_dirent_dirname(file, pool), pool);
    if (!query && !locked) return svn_error_compose_create(err, ClearReleaseNote(wcroot));
    svn_error_clear(query);
    return err;
  }
  return ClearReleaseNote(wcroot);
}

// Checks the node and the admitted file, then lets the library exclude it.
svn_error_t* ExcludeAdmitted(svn_wc_context_t* wc_ctx, const char* file, const char* retained, int fd,
                             const Evidence* ev, svn_cancel_func_t cancel, void* cancel_baton, apr_pool_t* pool) {
  Node n;
  SVN_ERR(ReadNode(wc_ctx, file, &n, pool));
  if (!PlainFile(n)) return StateError("tavrel wc: exclusion requires a committed file without scheduled changes");
  if (!Matches(n, ev)) return StateError("tavrel wc: the node differs from the retained evidence");
  if (ev) SVN_ERR(RequireIdle(wc_ctx, file, pool));
  svn_stream_t* pristine = nullptr;
  SVN_ERR(svn_wc_get_pristine_contents2(&pristine, wc_ctx, file, pool, pool));
  if (!pristine) return StateError("tavrel wc: exclusion requires pristine base bytes");
  SVN_ERR(CheckReleasable(fd, file, {retained}, pristine, pool));
  SVN_ERR(svn_stream_close(pristine));
  if (!n.wcroot) return StateError("tavrel wc: the working copy did not describe the exact node");
  SVN_ERR(GuardedExclude(wc_ctx, n.wcroot, file, retained, BindingOfFd(fd), fd, cancel, cancel_baton, pool));
  SVN_ERR(RequireGone(file));
  // A writer that opened the file while the library removed it broke the
  // lease; its open now completes on the removed inode.
  if (!LeaseIntact(fd)) return StateError("tavrel wc: the working file was opened for writing during its release");
  return SVN_NO_ERROR;
}

svn_error_t* RunExclusion(svn_wc_context_t* wc_ctx, const char* file, const char* retained, apr_file_t* working,
                          const Evidence* ev, svn_cancel_func_t cancel, void* cancel_baton, apr_pool_t* pool) {
  if (!wc_ctx || !file || !retained || !working || !svn_dirent_is_absolute(file) || !svn_dirent_is_absolute(retained))
    return StateError("tavrel wc: exclusion needs absolute paths and the admitted file");
  apr_os_file_t fd = -1;
  if (apr_os_file_get(&fd, working) != APR_SUCCESS || fd < 0)
    return StateError("tavrel wc: exclusion needs the admitted file");
  apr_pool_t* scratch = svn_pool_create(pool);
  svn_error_t* err = ExcludeAdmitted(wc_ctx, file, retained, fd, ev, cancel, cancel_baton, scratch);
  svn_pool_destroy(scratch);
  return err;
}

// The working file a resumption finds on disk, held open with a read lease.
class FoundFile {
 public:
  ~FoundFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  svn_error_t* Open(const char* path) {
    fd_ = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) return StateError("tavrel wc: the working file found on disk cannot be opened");
    if (::fcntl(fd_, F_SETLEASE, F_RDLCK) != 0)
      return StateError("tavrel wc: the working file found on disk is open for writing");
    return SVN_NO_ERROR;
  }

 private:
  int fd_ = -1;
};

// Compares the retained copy with the pristine bytes of the node.
svn_error_t* RetainedIsPristine(svn_wc_context_t* wc_ctx, const char* file, const char* retained, apr_pool_t* pool) {
  svn_stream_t* pristine = nullptr;
  SVN_ERR(svn_wc_get_pristine_contents2(&pristine, wc_ctx, file, pool, pool));
  if (!pristine) return StateError("tavrel wc: exclusion requires pristine base bytes");
  svn_stream_t* copy = nullptr;
  SVN_ERR(svn_stream_open_readonly(&copy, retained, pool, pool));
  svn_boolean_t same = FALSE;
  SVN_ERR(svn_stream_contents_same2(&same, pristine, copy, pool));
  if (!same) return StateError("tavrel wc: retained copy does not match the committed base");
  return SVN_NO_ERROR;
}

// Whether the working file found on disk is the released source: the same
// binding, no writer, the bytes of the retained copy. None when it is.
svn_error_t* ProveSource(FoundFile& found, const char* file, const struct stat& st, const char* retained,
                         const char* binding, apr_pool_t* pool) {
  if (!S_ISREG(st.st_mode)) return StateError("tavrel wc: the working file is not the released source");
  SVN_ERR(found.Open(file));
  if (BindingOfFd(found.fd()) != binding) return StateError("tavrel wc: the working file is not the released source");
  return CheckReleasable(found.fd(), file, {retained}, nullptr, pool);
}

// Resumption works from what it finds: a working file still on disk must be
// the released source (same binding, bytes of the retained copy) before
// anything may remove it; a stopped exclusion leaves the library's write lock
// and possibly its queued removal behind, which a cleanup that breaks the
// lock runs to its end; a node not yet excluded is excluded now. The queue
// is run even when the file on disk changed: the release note keeps that
// file, and the removal that could later take it is gone with the queue.
svn_error_t* Resume(svn_wc_context_t* wc_ctx, const char* file, const char* retained, const char* binding,
                    const Evidence& ev, svn_cancel_func_t cancel, void* cancel_baton, apr_pool_t* pool) {
  FoundFile found;
  struct stat st {};
  const bool on_disk = ::lstat(file, &st) == 0;
  if (!on_disk && errno != ENOENT) return StateError("tavrel wc: the working file cannot be inspected");
  svn_error_t* not_source = on_disk ? ProveSource(found, file, st, retained, binding, pool) : SVN_NO_ERROR;

  const char* dir = svn_dirent_dirname(file, pool);
  svn_client_ctx_t* ctx = nullptr;
  const char* wcroot = nullptr;
  svn_boolean_t locked = FALSE;
  svn_error_t* err = ClientOver(wc_ctx, cancel, cancel_baton, &ctx, pool);
  if (!err) err = svn_client_get_wc_root(&wcroot, dir, ctx, pool, pool);
  if (!err) err = svn_wc_locked2(nullptr, &locked, wc_ctx, dir, pool);
  if (!err && locked)
    err = svn_wc_cleanup4(wc_ctx, wcroot, /*break_locks=*/TRUE, /*fix_recorded_timestamps=*/FALSE,
                          /*clear_dav_cache=*/FALSE, /*vacuum_pristines=*/FALSE, cancel, cancel_baton, nullptr, nullptr,
                          pool);
  if (!err) err = ClearReleaseNote(wcroot);
  if (err || not_source) return svn_error_compose_create(not_source, err);

  Node n;
  SVN_ERR(ReadNode(wc_ctx, file, &n, pool));
  if (!Matches(n, &ev)) return StateError("tavrel wc: the node differs from the retained evidence");
  if (Excluded(n)) {
    // Excluded in the metadata: only the file itself may be left over.
    if (::lstat(file, &st) == 0) {
      SVN_ERR(CheckReleasable(found.fd(), file, {retained}, nullptr, pool));
      SVN_ERR(svn_io_remove_file2(file, /*ignore_enoent=*/TRUE, pool));
    }
    return RequireGone(file);
  }
  if (!PlainFile(n)) return StateError("tavrel wc: the node is neither the released file nor excluded");
  SVN_ERR(RetainedIsPristine(wc_ctx, file, retained, pool));
  if (!on_disk) {
    SVN_ERR(GuardedExclude(wc_ctx, wcroot, file, retained, binding, -1, cancel, cancel_baton, pool));
    return RequireGone(file);
  }
  svn_stream_t* pristine = nullptr;
  SVN_ERR(svn_wc_get_pristine_contents2(&pristine, wc_ctx, file, pool, pool));
  SVN_ERR(CheckReleasable(found.fd(), file, {retained}, pristine, pool));
  SVN_ERR(GuardedExclude(wc_ctx, wcroot, file, retained, binding, found.fd(), cancel, cancel_baton, pool));
  return RequireGone(file);
}

}  // namespace
}  // namespace tavrel::wcext

using tavrel::wcext::Evidence;
using tavrel::wcext::StateError;

extern "C" {

svn_error_t* svn_wc__tavrel_exclude_retained_v1(svn_wc_context_t* wc_ctx, const char* file_abspath,
                                                const char* retained_abspath, apr_file_t* working_file,
                                                svn_cancel_func_t cancel_func, void* cancel_baton, apr_pool_t* pool) {
  return tavrel::wcext::RunExclusion(wc_ctx, file_abspath, retained_abspath, working_file, nullptr, cancel_func,
                                     cancel_baton, pool);
}

// The bound form also requires the working copy to be idle: no operation
// holds or left the library's write lock over the file.
svn_error_t* svn_wc__tavrel_exclude_idle_bound_v1(svn_wc_context_t* wc_ctx, const char* file_abspath,
                                                  const char* retained_abspath, apr_file_t* working_file,
                                                  svn_revnum_t revision, const char* repos_uuid, const char* file_url,
                                                  svn_cancel_func_t cancel_func, void* cancel_baton, apr_pool_t* pool) {
  if (revision <= 0 || !repos_uuid || !*repos_uuid || !file_url)
    return StateError("tavrel wc: bound exclusion needs its evidence");
  const Evidence ev{revision, repos_uuid, file_url};
  return tavrel::wcext::RunExclusion(wc_ctx, file_abspath, retained_abspath, working_file, &ev, cancel_func,
                                     cancel_baton, pool);
}

svn_error_t* svn_wc__tavrel_resume_bound_v1(svn_wc_context_t* wc_ctx, const char* file_abspath,
                                            const char* retained_abspath, const char* source_binding,
                                            svn_revnum_t revision, const char* repos_uuid, const char* file_url,
                                            svn_cancel_func_t cancel_func, void* cancel_baton, apr_pool_t* pool) {
  if (!wc_ctx || !file_abspath || !retained_abspath || !svn_dirent_is_absolute(file_abspath) ||
      !svn_dirent_is_absolute(retained_abspath) || !source_binding || !*source_binding || revision <= 0 ||
      !repos_uuid || !*repos_uuid || !file_url)
    return StateError("tavrel wc: bound recovery needs its evidence");
  const Evidence ev{revision, repos_uuid, file_url};
  apr_pool_t* scratch = svn_pool_create(pool);
  svn_error_t* err = tavrel::wcext::Resume(wc_ctx, file_abspath, retained_abspath, source_binding, ev, cancel_func,
                                           cancel_baton, scratch);
  svn_pool_destroy(scratch);
  return err;
}

}  // extern "C"
