// common.cpp: node reads, bindings and the last checks before a release.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <apr_portable.h>
#include <svn_dirent_uri.h>
#include <svn_io.h>
#include <svn_path.h>

#include "internal/winlayer/file_identity.hpp"
#include "native/tavrel-svn/file_state.hpp"
#include "native/tavrel-svn/wcext/wcext.hpp"

namespace tavrel::wcext {
namespace {

const char* Dup(const char* s, apr_pool_t* pool) { return s ? apr_pstrdup(pool, s) : nullptr; }

struct Collect {
  std::vector<Node>* out;
  apr_pool_t* pool;
};

svn_error_t* Receive(void* baton, const char* abspath, const svn_client_info2_t* info, apr_pool_t*) {
  auto* c = static_cast<Collect*>(baton);
  Node n;
  n.abspath = Dup(abspath, c->pool);
  n.kind = info->kind;
  n.url = Dup(info->URL, c->pool);
  n.repos_root = Dup(info->repos_root_URL, c->pool);
  n.repos_uuid = Dup(info->repos_UUID, c->pool);
  n.rev = info->rev;
  if (const svn_wc_info_t* wc = info->wc_info) {
    n.has_wc_info = true;
    n.schedule = wc->schedule;
    n.copyfrom_url = Dup(wc->copyfrom_url, c->pool);
    n.copyfrom_rev = wc->copyfrom_rev;
    n.moved_from = Dup(wc->moved_from_abspath, c->pool);
    n.moved_to = Dup(wc->moved_to_abspath, c->pool);
    n.depth = wc->depth;
    n.wcroot = Dup(wc->wcroot_abspath, c->pool);
    n.conflicted = wc->conflicts && wc->conflicts->nelts > 0;
  }
  c->out->push_back(n);
  return SVN_NO_ERROR;
}

// Reads up to len bytes at offset; short only at the end of the file.
svn_error_t* ReadAt(int fd, char* buf, size_t len, off_t offset, size_t* got) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, buf + done, len - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return svn_error_wrap_apr(APR_FROM_OS_ERROR(errno), "cannot read released file");
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  *got = done;
  return SVN_NO_ERROR;
}

// Compares the bytes of fd with those of each stream in one reading of fd:
// same[i] tells whether others[i] holds exactly fd's bytes. A stream found
// different is read no further; the reading stops once every one differs.
svn_error_t* SameBytes(int fd, const std::vector<svn_stream_t*>& others, std::vector<bool>* same, apr_pool_t* pool) {
  constexpr size_t kChunk = 256 * 1024;
  char* a = static_cast<char*>(apr_palloc(pool, kChunk));
  char* b = static_cast<char*>(apr_palloc(pool, kChunk));
  same->assign(others.size(), true);
  size_t left = others.size();
  for (off_t offset = 0; left > 0;) {
    size_t got_a = 0;
    SVN_ERR(ReadAt(fd, a, kChunk, offset, &got_a));
    for (size_t i = 0; i < others.size(); i++) {
      if (!(*same)[i]) continue;
      apr_size_t got_b = kChunk;
      SVN_ERR(svn_stream_read_full(others[i], b, &got_b));
      if (got_a != got_b || std::memcmp(a, b, got_a) != 0) {
        (*same)[i] = false;
        left--;
      }
    }
    if (got_a < kChunk) break;
    offset += static_cast<off_t>(got_a);
  }
  return SVN_NO_ERROR;
}

// Inside a root of the cloud-files filter the volume serial is the one the
// filter gives its items (the attribute winlayer's VolumeSerial reads), so
// that a binding taken here equals the daemon's and the cloud-files
// helper's; 0 when the item does not say.
uint32_t FilterSerial(const struct statfs& fs, const std::function<ssize_t(char*, size_t)>& read_attr) {
  constexpr long kFuseSuperMagic = 0x65735546;
  if (fs.f_type != kFuseSuperMagic) return 0;
  char buf[16];
  const ssize_t n = read_attr(buf, sizeof buf - 1);
  if (n <= 0) return 0;
  uint64_t v = 0;
  for (ssize_t i = 0; i < n; i++) {
    if (buf[i] < '0' || buf[i] > '9') return 0;
    v = v * 10 + static_cast<uint64_t>(buf[i] - '0');
    if (v > 0xffffffffu) return 0;
  }
  return static_cast<uint32_t>(v);
}

std::string Binding(const struct statfs& fs, ino_t ino, uint32_t filter_serial) {
  if (filter_serial != 0) return std::to_string(filter_serial) + ":" + std::to_string(static_cast<uint64_t>(ino));
  uint32_t a = 0, b = 0;
  static_assert(sizeof(fs.f_fsid) == 2 * sizeof(uint32_t));
  std::memcpy(&a, reinterpret_cast<const char*>(&fs.f_fsid), 4);
  std::memcpy(&b, reinterpret_cast<const char*>(&fs.f_fsid) + 4, 4);
  uint32_t serial = a ^ ((b << 16) | (b >> 16));
  if (serial == 0) serial = 0x9e3779b9u;
  return std::to_string(serial) + ":" + std::to_string(static_cast<uint64_t>(ino));
}

}  // namespace

svn_error_t* StateError(const char* text) { return svn_error_create(kStateCode, nullptr, text); }

bool FromWcLibrary(const void* address) {
  static const void* wc_base = [] {
    Dl_info info{};
    return dladdr(reinterpret_cast<const void*>(&svn_wc_version), &info) ? info.dli_fbase : nullptr;
  }();
  Dl_info info{};
  return wc_base && dladdr(address, &info) && info.dli_fbase == wc_base;
}

svn_error_t* ClientOver(svn_wc_context_t* wc_ctx, svn_cancel_func_t cancel, void* cancel_baton, svn_client_ctx_t** out,
                        apr_pool_t* pool) {
  svn_client_ctx_t* ctx = nullptr;
  SVN_ERR(svn_client_create_context2(&ctx, nullptr, pool));
  ctx->wc_ctx = wc_ctx;
  ctx->cancel_func = cancel;
  ctx->cancel_baton = cancel_baton;
  *out = ctx;
  return SVN_NO_ERROR;
}

svn_error_t* ReadNodes(svn_wc_context_t* wc_ctx, const char* abspath, svn_depth_t depth, std::vector<Node>* out,
                       apr_pool_t* pool) {
  svn_client_ctx_t* ctx = nullptr;
  SVN_ERR(ClientOver(wc_ctx, nullptr, nullptr, &ctx, pool));
  svn_opt_revision_t unspecified{};
  unspecified.kind = svn_opt_revision_unspecified;
  Collect c{out, pool};
  return svn_client_info4(abspath, &unspecified, &unspecified, depth, /*fetch_excluded=*/TRUE,
                          /*fetch_actual_only=*/TRUE, /*include_externals=*/FALSE, nullptr, Receive, &c, ctx, pool);
}

svn_error_t* ReadNode(svn_wc_context_t* wc_ctx, const char* abspath, Node* out, apr_pool_t* pool) {
  std::vector<Node> nodes;
  SVN_ERR(ReadNodes(wc_ctx, abspath, svn_depth_empty, &nodes, pool));
  if (nodes.size() != 1 || std::strcmp(nodes[0].abspath, abspath) != 0)
    return StateError("tavrel wc: the working copy did not describe the exact node");
  *out = nodes[0];
  return SVN_NO_ERROR;
}

std::string BindingOfFd(int fd) {
  struct statfs fs {};
  struct stat st {};
  if (::fstatfs(fd, &fs) != 0 || ::fstat(fd, &st) != 0) return {};
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  return Binding(fs, st.st_ino, FilterSerial(fs, [&](char* buf, size_t n) {
                   return ::getxattr(proc.c_str(), winlayer::kFilterVolumeAttr, buf, n);
                 }));
}

std::string BindingOfPath(const char* path) {
  struct statfs fs {};
  struct stat st {};
  if (::lstat(path, &st) != 0 || ::statfs(path, &fs) != 0) return {};
  return Binding(fs, st.st_ino, FilterSerial(fs, [&](char* buf, size_t n) {
                   return ::lgetxattr(path, winlayer::kFilterVolumeAttr, buf, n);
                 }));
}

bool LeaseIntact(int fd) { return ::fcntl(fd, F_GETLEASE) == F_RDLCK; }

// Linux has no share mode that keeps writers out the way the admitted
// handle does on Windows. The read lease comes closest: while it is held, a
// writer's open blocks (up to the lease-break time) and flags the lease as
// breaking, which LeaseIntact sees. What stays open is a writer that opens
// the file after these checks and before the library unlinks it: its open
// completes on the removed inode once the lease is released, and what it
// writes there is lost. The checks run immediately before the library call
// to keep that window as small as the process can make it.
svn_error_t* CheckReleasable(int fd, const char* path, const std::vector<const char*>& same_as, svn_stream_t* pristine,
                             apr_pool_t* pool) {
  const char* changed = "tavrel wc: release file changed before its removal";
  struct stat before {
  }, at_path{}, after{};
  if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) return StateError(changed);
  if (::lstat(path, &at_path) != 0 || !S_ISREG(at_path.st_mode) || at_path.st_dev != before.st_dev ||
      at_path.st_ino != before.st_ino)
    return StateError(changed);
  if (!LeaseIntact(fd)) return StateError(changed);
  // The working file is read once for every comparison.
  std::vector<svn_stream_t*> others;
  for (const char* other : same_as) {
    svn_stream_t* s = nullptr;
    SVN_ERR(svn_stream_open_readonly(&s, other, pool, pool));
    others.push_back(s);
  }
  if (pristine) others.push_back(pristine);
  std::vector<bool> same;
  SVN_ERR(SameBytes(fd, others, &same, pool));
  for (size_t i = 0; i < same_as.size(); i++) {
    SVN_ERR(svn_stream_close(others[i]));
    if (!same[i]) return StateError("tavrel wc: retained copy does not match the working file");
  }
  if (pristine && !same.back()) return StateError("tavrel wc: working bytes differ from the committed base");
  if (::fstat(fd, &after) != 0 || !svnhelper::SameFileState(before, after) || !LeaseIntact(fd))
    return StateError(changed);
  return SVN_NO_ERROR;
}

svn_error_t* ExcludeNode(svn_wc_context_t* wc_ctx, const char* abspath, svn_cancel_func_t cancel, void* cancel_baton,
                         apr_pool_t* pool) {
  svn_client_ctx_t* ctx = nullptr;
  SVN_ERR(ClientOver(wc_ctx, cancel, cancel_baton, &ctx, pool));
  apr_array_header_t* paths = apr_array_make(pool, 1, sizeof(const char*));
  APR_ARRAY_PUSH(paths, const char*) = abspath;
  svn_opt_revision_t head{};
  head.kind = svn_opt_revision_head;
  apr_array_header_t* revs = nullptr;
  // Depth "exclude" is handled locally by the client: the node becomes an
  // excluded node and its unmodified file is removed by the work queue.
  return svn_client_update4(&revs, paths, &head, svn_depth_exclude, /*depth_is_sticky=*/TRUE,
                            /*ignore_externals=*/TRUE, /*allow_unver_obstructions=*/FALSE,
                            /*adds_as_modification=*/FALSE, /*make_parents=*/FALSE, ctx, pool);
}

void TestKillPoint(const char* point, const char* path) {
#ifdef TAVREL_WCEXT_TEST_HOOKS
  const char* want = std::getenv("TAVREL_WCEXT_TEST_KILL");
  if (!want) return;
  // "<point>:<abspath>"
  size_t n = std::strlen(point);
  if (std::strncmp(want, point, n) == 0 && want[n] == ':' && std::strcmp(want + n + 1, path) == 0)
    ::kill(::getpid(), SIGKILL);
#else
  (void)point;
  (void)path;
#endif
}

}  // namespace tavrel::wcext

#ifdef TAVREL_WCEXT_TEST_HOOKS
// The test variant also stops a metadata move between its two steps: the
// library has recorded the copy of the source at the destination and is
// about to schedule the source's deletion ("move-delete:<source abspath>").
// Only the test library carries this; the product library never interposes
// the working-copy database.
extern "C" svn_error_t* svn_wc__db_op_delete(void* db, const char* local_abspath, const char* moved_to_abspath,
                                             svn_boolean_t delete_dir_externals, void* conflict, void* work_items,
                                             svn_cancel_func_t cancel_func, void* cancel_baton, void* notify_func,
                                             void* notify_baton, apr_pool_t* scratch_pool) {
  using Fn = svn_error_t* (*)(void*, const char*, const char*, svn_boolean_t, void*, void*, svn_cancel_func_t, void*,
                              void*, void*, apr_pool_t*);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "svn_wc__db_op_delete"));
  if (moved_to_abspath && local_abspath) tavrel::wcext::TestKillPoint("move-delete", local_abspath);
  if (!real) {
    return svn_error_create(SVN_ERR_ASSERTION_FAIL, nullptr,
                            "tavrel wc: svn_wc__db_op_delete not found in the working-copy library");
  }
  return real(db, local_abspath, moved_to_abspath, delete_dir_externals, conflict, work_items, cancel_func,
              cancel_baton, notify_func, notify_baton, scratch_pool);
}
#endif
