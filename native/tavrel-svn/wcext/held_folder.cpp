// held_folder.cpp: a working-copy read that must not look inside a folder
// the kernel holds.
//
// While a program's unlink of a virtual folder's file waits for the
// daemon's decision, the kernel holds the file's folder, and every lookup
// of a name the kernel has not cached there waits until the unlink ends,
// that is until the decision's deadline. The working-copy library, asked
// about any node in a folder it has not met in this process, first looks
// for an administrative folder (".svn") in it, a name that does not exist
// and so is never cached: the decision would wait on itself. The library
// looks through svn_io_check_path of the utility library; this library
// defines that function too (the helper links it ahead of libsvn_subr, as
// for projection.cpp), and while a folder is declared held it answers the
// library's look for that folder's administrative folder with "none"
// without touching the disk, so the search goes on to the parent as it
// would for any folder of the working copy. Every other call goes to the
// utility library's own function (found with RTLD_NEXT).
//
// A folder is declared held only by a caller that has already found it a
// plain folder of this working copy through its parent's records; a
// working copy nested in it is then looked for by the phases that run once
// the unlink has ended.
#include <dlfcn.h>

#include <cstring>
#include <string>

#include <svn_io.h>
#include <svn_wc.h>

#include "native/tavrel-svn/entry_points.hpp"
#include "native/tavrel-svn/wcext/wcext.hpp"

namespace tavrel::wcext {
namespace {

// The administrative folder of the held folder, empty while none is held.
std::string g_held_adm;

}  // namespace
}  // namespace tavrel::wcext

extern "C" {

svn_error_t* svn_wc__tavrel_held_folder_v1(const char* folder_abspath) {
  if (!folder_abspath) {
    tavrel::wcext::g_held_adm.clear();
    return SVN_NO_ERROR;
  }
  if (folder_abspath[0] != '/') {
    return svn_error_create(SVN_ERR_INCORRECT_PARAMS, nullptr, "tavrel wc: held folder must be absolute");
  }
  tavrel::wcext::g_held_adm = std::string(folder_abspath) + "/" + svn_wc_get_adm_dir(nullptr);
  return SVN_NO_ERROR;
}

svn_error_t* svn_io_check_path(const char* path, svn_node_kind_t* kind, apr_pool_t* pool) {
  using Fn = svn_error_t* (*)(const char*, svn_node_kind_t*, apr_pool_t*);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "svn_io_check_path"));
  if (!real) {
    return svn_error_create(SVN_ERR_ASSERTION_FAIL, nullptr,
                            "tavrel wc: svn_io_check_path not found in the utility library");
  }
  const std::string& held = tavrel::wcext::g_held_adm;
  if (path && !held.empty() && held == path && tavrel::wcext::FromWcLibrary(__builtin_return_address(0))) {
    *kind = svn_node_none;
    return SVN_NO_ERROR;
  }
  return real(path, kind, pool);
}

}  // extern "C"
