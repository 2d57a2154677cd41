// projection.cpp: work-item lines out, acknowledgements in.
//
// Placeholders are recognised and bound through the platform layer
// (internal/winlayer): a placeholder is a file carrying the product's
// placeholder attribute, and its file binding is the same volume serial and
// file index every other part of the system computes.
#include "native/tavrel-svn/projection.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include <apr_strings.h>
#include <svn_dirent_uri.h>

#include "internal/winlayer/file_identity.hpp"
#include "internal/winlayer/placeholder_state.hpp"
#include "native/tavrel-svn/document.hpp"
#include "native/tavrel-svn/entry_points.hpp"
#include "native/tavrel-svn/errors.hpp"
#include "native/tavrel-svn/file_state.hpp"
#include "native/tavrel-svn/rules.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::svnhelper {
namespace {

// An acknowledgement is read as a line of at most this many bytes.
constexpr size_t kMaxAckBytes = 127;

// One line from fd, byte by byte so nothing behind it is consumed: up to and
// including the line feed, or kMaxAckBytes bytes, or what came before the end
// of input. A carriage return before the line feed is dropped. False on a
// read error.
bool ReadAckLine(int fd, std::string* line) {
  line->clear();
  while (line->size() < kMaxAckBytes) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    line->push_back(c);
    if (c == '\n') break;
  }
  if (line->size() >= 2 && line->compare(line->size() - 2, 2, "\r\n") == 0) line->erase(line->size() - 2, 1);
  return true;
}

// The process's installed baton (one per process).
ProjectionBaton* g_installed = nullptr;

// Whether abspath is a file this process restored and nobody touched since.
bool RestoredUnchanged(const ProjectionBaton& baton, const char* abspath) {
  if (!baton.restored) return false;
  const auto* restored = static_cast<const struct stat*>(apr_hash_get(baton.restored, abspath, APR_HASH_KEY_STRING));
  struct stat now {};
  return restored && ::lstat(abspath, &now) == 0 && S_ISREG(now.st_mode) && now.st_nlink == 1 &&
         SameFileState(*restored, now);
}

bool IsNotFound(const base::Error& err) {
  const int code = base::ErrnoOf(err);
  return code == ENOENT || code == ENOTDIR;
}

}  // namespace

std::string ProjectionLine(const ProjectionBaton& baton, const char* rel, uint32_t sequence, const char* file_id) {
  Document d;
  d.BeginObject();
  d.Key("schema").String("tavrel.svn-projection/v1");
  d.Key("operation").String(baton.token);
  d.Key("sequence").Uint(sequence);
  d.Key("root").String(baton.root);
  d.Key("path").String(rel);
  d.Key("file_id").String(file_id);
  return d.Finish();
}

namespace {

svn_error_t* WorkItem(ProjectionBaton* baton, const char* abspath, int kind, int* handled, apr_pool_t* pool) {
  const char* rel = svn_dirent_skip_ancestor(baton->root, abspath);
  if (!rel || !*rel || std::strncmp(rel, ".svn/", 5) == 0) return SVN_NO_ERROR;
  if (kind == 2) return UsageError("anchor projection refuses recursive directory removal");
  if (!IsRelativeDataPath(rel)) return UsageError("invalid projection work item path");
  if (!IsWellFormedUtf8(abspath)) return UsageError("invalid projection UTF-8");
  if (abspath[0] != '/') return UsageError("projection requires an absolute native path");

  // Examined without following a link: a link is never the placeholder.
  auto st = winlayer::StatNoFollow(abspath);
  if (!st) {
    if (IsNotFound(st.error())) {
      *handled = 1;  // already gone, e.g. deleted by the user
      return SVN_NO_ERROR;
    }
    return UsageError("cannot inspect projection work item");
  }
  auto serial = winlayer::VolumeSerial(abspath);
  if (!serial) return UsageError("cannot bind projection work item");
  const bool placeholder = winlayer::ReadPlaceholderState(abspath) != winlayer::PlaceholderState::kNone;

  if (kind == 1) {
    if (st->kind == winlayer::FileStat::Kind::kSymlink && !placeholder)
      return UsageError("projection refuses a foreign directory alias");
    if (st->kind != winlayer::FileStat::Kind::kDirectory) return UsageError("projection directory object was replaced");
    *handled = 1;
    return SVN_NO_ERROR;
  }
  // A placeholder the user deleted before the update was written again by
  // the update itself; the removal only takes back the library's own copy.
  if (!placeholder && RestoredUnchanged(*baton, abspath)) return SVN_NO_ERROR;
  if (!placeholder)
    return UsageErrorf("projection refuses an ordinary, replaced or unverified public file (CFAPI 0x%08lx)",
                       kNotACloudFile);
  if (st->kind != winlayer::FileStat::Kind::kRegular || st->nlink > 1)
    return UsageError("unsupported projection object");

  const uint32_t sequence = ++baton->sequence;
  const std::string file_id = std::to_string(*serial) + ":" + std::to_string(st->inode);
  const std::string line = ProjectionLine(*baton, rel, sequence, file_id.c_str());
  if (std::fputs(line.c_str(), baton->out) < 0 || std::fflush(baton->out) != 0)
    return UsageError("physical projection was not acknowledged");

  const char* want = apr_psprintf(pool, "projection-ok %s %u\n", baton->token, sequence);
  std::string ack;
  if (!ReadAckLine(baton->in_fd, &ack) || ack != want) return UsageError("physical projection was not acknowledged");
  *handled = 1;
  return SVN_NO_ERROR;
}

apr_status_t CloseChannel(void* baton) {
  static_cast<ProjectionBaton*>(baton)->closed = true;
  if (g_installed == baton) g_installed = nullptr;
  return APR_SUCCESS;
}

}  // namespace

svn_error_t* ProjectionWorkItem(void* baton_ptr, const char* abspath, int kind, int* handled, apr_pool_t* pool) {
  auto* baton = static_cast<ProjectionBaton*>(baton_ptr);
  *handled = 0;
  if (baton->closed) return UsageError("physical projection was not acknowledged");
  svn_error_t* err = WorkItem(baton, abspath, kind, handled, pool);
  if (err) {
    *handled = 0;
    baton->closed = true;
  }
  return err;
}

void NoteRestoredFile(const char* abspath) {
  ProjectionBaton* baton = g_installed;
  if (!baton || baton->closed || !abspath || !baton->restored) return;
  struct stat st {};
  if (::lstat(abspath, &st) != 0 || !S_ISREG(st.st_mode)) return;
  apr_pool_t* pool = apr_hash_pool_get(baton->restored);
  auto* kept = static_cast<struct stat*>(apr_palloc(pool, sizeof(struct stat)));
  *kept = st;
  apr_hash_set(baton->restored, apr_pstrdup(pool, abspath), APR_HASH_KEY_STRING, kept);
}

svn_error_t* InstallProjection(Invocation& inv, const char* token, const char* root) {
  ProjectionFn hook = FindProjectionEntryPoint();
  if (!hook) return UsageError("projection runtime unavailable");
  // Lives in the root pool: the hook stays installed until the process ends.
  auto* baton = new (apr_palloc(inv.pool(), sizeof(ProjectionBaton))) ProjectionBaton{};
  baton->token = apr_pstrdup(inv.pool(), token);
  baton->root = apr_pstrdup(inv.pool(), root);
  baton->out = inv.out();
  baton->in_fd = inv.stdin_fd();
  baton->restored = apr_hash_make(inv.pool());
  g_installed = baton;
  // Registered after the working-copy context, so this runs before the
  // library's own cleanups when the root pool goes, after the document.
  apr_pool_cleanup_register(inv.pool(), baton, CloseChannel, apr_pool_cleanup_null);
  // The hook's own result is not part of the contract.
  svn_error_clear(hook(ProjectionWorkItem, baton));
  return SVN_NO_ERROR;
}

}  // namespace tavrel::svnhelper
