// projection.cpp: the work-queue projection hook.
//
// The working-copy library takes files and folders off the disk through three
// functions of the Subversion utility library: svn_io_remove_file2 for a file,
// svn_io_dir_remove_nonrecursive for an empty folder and svn_io_remove_dir2
// for a folder with its contents. This library defines the same three
// functions; because the helper links it ahead of libsvn_subr, the dynamic
// linker binds the working-copy library's calls to them here. Each one asks
// the installed callback first, before anything is removed, and calls the
// utility library's own function (found with RTLD_NEXT) only when the
// callback did not deal with the item. A file removal is first checked
// against a release in progress (release_guard.cpp). Calls from anywhere but the
// working-copy library, and every call while no callback is installed, go
// straight through.
#include <dlfcn.h>

#include <svn_io.h>
#include <svn_wc.h>

#include "native/tavrel-svn/entry_points.hpp"
#include "native/tavrel-svn/wcext/wcext.hpp"

namespace tavrel::wcext {
namespace {

tavrel::svnhelper::ProjectionCallback g_callback = nullptr;
void* g_baton = nullptr;

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// Asks the callback about one removal the working-copy library wants;
// *handled tells whether it is done.
svn_error_t* Project(const char* path, int kind, bool* handled, apr_pool_t* pool) {
  *handled = false;
  if (!g_callback || !path) return SVN_NO_ERROR;
  int flag = 0;
  SVN_ERR(g_callback(g_baton, path, kind, &flag, pool));
  *handled = flag == 1;
  return SVN_NO_ERROR;
}

svn_error_t* Missing(const char* name) {
  return svn_error_createf(SVN_ERR_ASSERTION_FAIL, nullptr, "tavrel wc: %s not found in the utility library", name);
}

}  // namespace
}  // namespace tavrel::wcext

extern "C" {

svn_error_t* svn_wc__tavrel_projection_v1(tavrel::svnhelper::ProjectionCallback callback, void* baton) {
  tavrel::wcext::g_callback = callback;
  tavrel::wcext::g_baton = baton;
  return SVN_NO_ERROR;
}

svn_error_t* svn_io_remove_file2(const char* path, svn_boolean_t ignore_enoent, apr_pool_t* scratch_pool) {
  using Fn = svn_error_t* (*)(const char*, svn_boolean_t, apr_pool_t*);
  static const Fn real = tavrel::wcext::Next<Fn>("svn_io_remove_file2");
  if (!real) return tavrel::wcext::Missing("svn_io_remove_file2");
  if (!path || !tavrel::wcext::FromWcLibrary(__builtin_return_address(0)))
    return real(path, ignore_enoent, scratch_pool);
  tavrel::wcext::TestKillPoint("remove", path);
  // The file of a stopped release that changed since stays on disk; the
  // queued removal counts as done so it cannot come back later.
  if (!tavrel::wcext::RemovalAllowed(path, scratch_pool)) return SVN_NO_ERROR;
  bool handled = false;
  SVN_ERR(tavrel::wcext::Project(path, 0, &handled, scratch_pool));
  if (handled) return SVN_NO_ERROR;
  return real(path, ignore_enoent, scratch_pool);
}

svn_error_t* svn_io_dir_remove_nonrecursive(const char* dirname, apr_pool_t* pool) {
  using Fn = svn_error_t* (*)(const char*, apr_pool_t*);
  static const Fn real = tavrel::wcext::Next<Fn>("svn_io_dir_remove_nonrecursive");
  if (!real) return tavrel::wcext::Missing("svn_io_dir_remove_nonrecursive");
  if (!dirname || !tavrel::wcext::g_callback || !tavrel::wcext::FromWcLibrary(__builtin_return_address(0)))
    return real(dirname, pool);
  bool handled = false;
  SVN_ERR(tavrel::wcext::Project(dirname, 1, &handled, pool));
  if (handled) return SVN_NO_ERROR;
  return real(dirname, pool);
}

svn_error_t* svn_io_remove_dir2(const char* path, svn_boolean_t ignore_enoent, svn_cancel_func_t cancel_func,
                                void* cancel_baton, apr_pool_t* pool) {
  using Fn = svn_error_t* (*)(const char*, svn_boolean_t, svn_cancel_func_t, void*, apr_pool_t*);
  static const Fn real = tavrel::wcext::Next<Fn>("svn_io_remove_dir2");
  if (!real) return tavrel::wcext::Missing("svn_io_remove_dir2");
  if (!path || !tavrel::wcext::g_callback || !tavrel::wcext::FromWcLibrary(__builtin_return_address(0)))
    return real(path, ignore_enoent, cancel_func, cancel_baton, pool);
  bool handled = false;
  SVN_ERR(tavrel::wcext::Project(path, 2, &handled, pool));
  if (handled) return SVN_NO_ERROR;
  return real(path, ignore_enoent, cancel_func, cancel_baton, pool);
}

}  // extern "C"
