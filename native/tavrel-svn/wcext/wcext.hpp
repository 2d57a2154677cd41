// wcext.hpp: shared pieces of the working-copy extension library.
//
// libtavrel_wcext.so carries the product's extended working-copy entry points
// (svn_wc__tavrel_*), built over the public Subversion 1.14 API only. The
// helper links it, so the required entry points resolve at load time and the
// optional ones are found with dlsym(RTLD_DEFAULT). Nothing here is a
// Subversion private interface, except the functions flag_sync.cpp and
// held_names.cpp wrap (held_folder.cpp and projection.cpp wrap public ones);
// what the library reads of a working copy it reads through svn_client_info4
// and svn_wc_* calls.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <apr_file_io.h>
#include <apr_pools.h>
#include <svn_client.h>
#include <svn_error.h>
#include <svn_pools.h>
#include <svn_types.h>
#include <svn_wc.h>

namespace tavrel::wcext {

// Code of every refusal the entry points raise themselves: the working copy
// is not in the state the caller promised.
inline constexpr apr_status_t kStateCode = SVN_ERR_WC_PATH_UNEXPECTED_STATUS;

svn_error_t* StateError(const char* text);

// Whether the code at address belongs to the working-copy library: the
// stand-ins for the utility library's calls act only for its callers.
bool FromWcLibrary(const void* address);

// Two texts of the library that may be absent: equal only when both are
// present and the same byte for byte.
inline bool SameText(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

// One node as svn_client_info4 reports it (copied into the pool).
struct Node {
  const char* abspath = nullptr;
  svn_node_kind_t kind = svn_node_unknown;
  const char* url = nullptr;
  const char* repos_root = nullptr;
  const char* repos_uuid = nullptr;
  svn_revnum_t rev = SVN_INVALID_REVNUM;
  bool has_wc_info = false;
  svn_wc_schedule_t schedule = svn_wc_schedule_normal;
  const char* copyfrom_url = nullptr;
  svn_revnum_t copyfrom_rev = SVN_INVALID_REVNUM;
  const char* moved_from = nullptr;
  const char* moved_to = nullptr;
  svn_depth_t depth = svn_depth_unknown;
  const char* wcroot = nullptr;
  bool conflicted = false;
};

// The nodes svn_client_info4 reports for abspath at depth (excluded nodes
// included), with a client context over wc_ctx. A path the working copy does
// not know gives the library's own error.
[[nodiscard]] svn_error_t* ReadNodes(svn_wc_context_t* wc_ctx, const char* abspath, svn_depth_t depth,
                                     std::vector<Node>* out, apr_pool_t* pool);
// The one node of abspath (depth empty).
[[nodiscard]] svn_error_t* ReadNode(svn_wc_context_t* wc_ctx, const char* abspath, Node* out, apr_pool_t* pool);

// A client context that works on wc_ctx with the caller's cancellation.
[[nodiscard]] svn_error_t* ClientOver(svn_wc_context_t* wc_ctx, svn_cancel_func_t cancel, void* cancel_baton,
                                      svn_client_ctx_t** out, apr_pool_t* pool);

// The source file binding text of an open file or a path: the volume serial
// (folded from statfs f_fsid exactly as internal/winlayer/file_identity.cpp's
// VolumeSerial does; a test keeps the two equal) and the inode, as unsigned
// decimals joined by a colon. Empty when the file system cannot be asked.
std::string BindingOfFd(int fd);
std::string BindingOfPath(const char* path);

// The last checks before a working file is taken off the disk: path still
// names the inode the admitted descriptor fd holds (a regular file with one
// link), the read lease taken at admission is still held and unbroken, and
// the bytes read through fd equal those of every path in same_as (the
// retained copy) and of the pristine stream when given. The stat of the file
// is taken before and after reading, so a change while reading is caught.
[[nodiscard]] svn_error_t* CheckReleasable(int fd, const char* path, const std::vector<const char*>& same_as,
                                           svn_stream_t* pristine, apr_pool_t* pool);
// True while fd holds its read lease and no lease break is pending.
bool LeaseIntact(int fd);

// Runs the library's own exclusion of one node (update to depth exclude,
// which never contacts the repository) under the library's write lock.
[[nodiscard]] svn_error_t* ExcludeNode(svn_wc_context_t* wc_ctx, const char* abspath, svn_cancel_func_t cancel,
                                       void* cancel_baton, apr_pool_t* pool);

// The durable note of a release in progress, in the working copy's
// administrative folder: the working file, its binding and its retained
// copy. Written before the library is asked to exclude the file, cleared once
// its queued removal has run.
struct ReleaseNote {
  std::string path;
  std::string binding;
  std::string retained;
};
[[nodiscard]] svn_error_t* WriteReleaseNote(const char* wcroot, const ReleaseNote& note, apr_pool_t* pool);
[[nodiscard]] svn_error_t* ClearReleaseNote(const char* wcroot);
bool HasReleaseNote(const char* wcroot);

// While this process excludes path through the admitted descriptor fd, the
// removal of path is checked against that descriptor.
void BeginActiveRelease(const char* path, int fd);
void EndActiveRelease();

// Asked for every removal of a file the working-copy library wants: false
// when path is the file of a release in progress (this process's, or the
// one a note names) and is no longer its released source, so the removal
// must not happen.
bool RemovalAllowed(const char* path, apr_pool_t* pool);

// Test-only crash points, compiled into the test variant of the library
// only (TAVREL_WCEXT_TEST_HOOKS): the process kills itself when the point
// named by $TAVREL_WCEXT_TEST_KILL is reached for path.
void TestKillPoint(const char* point, const char* path);

}  // namespace tavrel::wcext
