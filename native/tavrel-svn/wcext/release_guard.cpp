// release_guard.cpp: keeps a stopped release from deleting a file that
// changed after the stop.
//
// An exclusion commits the excluded node and the queued removal of the
// working file in one step and only then runs the removal. When the process
// dies between the two, the removal stays queued in the working copy, and
// whatever runs the queue next (a resumption, the helper's cleanup, any
// update that breaks the stale lock) removes whatever file stands at the path
// by then, an edit made after the stop included. So before the library is
// asked to exclude the file, the exclusion leaves a durable note in the
// working copy's administrative folder naming the file, its binding and its
// retained copy; every removal the working-copy library asks for in this
// process is checked against that note, and a file that is no longer the
// released source is kept on disk while the queued item counts as done.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include <svn_dirent_uri.h>
#include <svn_io.h>

#include "native/tavrel-svn/wcext/wcext.hpp"

namespace tavrel::wcext {
namespace {

constexpr char kMagic[] = "tavrel-release-v1\n";
constexpr size_t kMaxNoteBytes = 3 * 4096 + 64;

// The release this process is running right now: its removal is checked
// against the admitted descriptor instead of the note.
struct Active {
  std::string path;
  int fd = -1;
  struct stat admitted {};
};
Active g_active;

// The working-copy root found for the folder of the last removal: the
// library removes the files of one folder one after another, so a long run
// of removals costs one stat each.
std::string g_last_dir;
std::string g_last_root;

// Working-copy roots found without a note in this process. Only a process
// holding the working copy's native writer record starts a release, and a
// removal runs only in such a process, so a note can appear meanwhile only
// through WriteReleaseNote here, which forgets these. A long update then
// looks for the note once instead of once per removed file.
std::set<std::string> g_without_note;

bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

std::string NotePath(const std::string& wcroot) { return wcroot + "/.svn/tavrel-release-v1"; }

// The working-copy root above path: the nearest folder with an
// administrative folder holding the metadata database; empty when none.
std::string RootOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return {};
  const std::string parent = path.substr(0, slash);
  if (parent == g_last_dir) return g_last_root;
  std::string dir = parent;
  std::string root;
  for (;;) {
    if (Exists(dir + "/.svn/wc.db")) {
      root = dir;
      break;
    }
    const size_t up = dir.rfind('/');
    if (up == std::string::npos || up == 0) break;
    dir.resize(up);
  }
  g_last_dir = parent;
  g_last_root = root;
  return root;
}

bool ReadAll(int fd, std::string* out) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > kMaxNoteBytes) return false;
  }
}

// Reads the note; false when there is none. A note that cannot be read or
// parsed still guards: every removal under the root is then kept.
bool ReadNote(const std::string& wcroot, ReleaseNote* note, bool* damaged) {
  *damaged = false;
  const int fd = ::open(NotePath(wcroot).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    *damaged = true;
    return true;
  }
  std::string text;
  const bool ok = ReadAll(fd, &text);
  ::close(fd);
  const size_t magic = sizeof kMagic - 1;
  if (!ok || text.compare(0, magic, kMagic) != 0) {
    *damaged = true;
    return true;
  }
  std::string* fields[] = {&note->path, &note->binding, &note->retained};
  size_t at = magic;
  for (std::string* f : fields) {
    const size_t end = text.find('\0', at);
    if (end == std::string::npos) {
      *damaged = true;
      return true;
    }
    f->assign(text, at, end - at);
    at = end + 1;
  }
  if (at != text.size() || note->path.empty()) *damaged = true;
  return true;
}

svn_error_t* SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return svn_error_wrap_apr(APR_FROM_OS_ERROR(errno), "cannot open %s", dir.c_str());
  const int rc = ::fsync(fd);
  const int saved = errno;
  ::close(fd);
  if (rc != 0) return svn_error_wrap_apr(APR_FROM_OS_ERROR(saved), "cannot sync %s", dir.c_str());
  return SVN_NO_ERROR;
}

// Whether the file at note.path is still the released source, checked from
// a process that did not admit it: the same binding, no writer (a read lease
// can be had), and the bytes of the retained copy.
bool StillTheSource(const ReleaseNote& note, apr_pool_t* pool) {
  const int fd = ::open(note.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  bool same = false;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0 && BindingOfFd(fd) == note.binding) {
    apr_pool_t* scratch = svn_pool_create(pool);
    svn_error_t* err = CheckReleasable(fd, note.path.c_str(), {note.retained.c_str()}, nullptr, scratch);
    same = err == SVN_NO_ERROR;
    svn_error_clear(err);
    svn_pool_destroy(scratch);
  }
  // The lease ends with the descriptor; the removal follows at once.
  ::close(fd);
  return same;
}

}  // namespace

svn_error_t* WriteReleaseNote(const char* wcroot, const ReleaseNote& note, apr_pool_t* pool) {
  std::string text = kMagic;
  for (const std::string* f : {&note.path, &note.binding, &note.retained}) {
    if (f->find('\0') != std::string::npos) return StateError("tavrel wc: release note field holds a NUL byte");
    text += *f;
    text.push_back('\0');
  }
  const std::string dir = std::string(wcroot) + "/.svn";
  const std::string tmp = dir + "/tavrel-release-v1.tmp";
  // From here on a note may stand; whatever happens, look again.
  g_without_note.clear();
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return svn_error_wrap_apr(APR_FROM_OS_ERROR(errno), "cannot write release note");
  size_t done = 0;
  int failed = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (!failed && ::fsync(fd) != 0) failed = errno;
  ::close(fd);
  if (!failed && ::rename(tmp.c_str(), NotePath(wcroot).c_str()) != 0) failed = errno;
  if (failed) {
    ::unlink(tmp.c_str());
    return svn_error_wrap_apr(APR_FROM_OS_ERROR(failed), "cannot write release note");
  }
  (void)pool;
  return SyncDir(dir);
}

svn_error_t* ClearReleaseNote(const char* wcroot) {
  const std::string path = NotePath(wcroot);
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return SVN_NO_ERROR;
    return svn_error_wrap_apr(APR_FROM_OS_ERROR(errno), "cannot remove release note");
  }
  return SyncDir(std::string(wcroot) + "/.svn");
}

bool HasReleaseNote(const char* wcroot) { return Exists(NotePath(wcroot)); }

void BeginActiveRelease(const char* path, int fd) {
  g_active.path = path;
  g_active.fd = fd;
  if (::fstat(fd, &g_active.admitted) != 0) g_active.fd = -1;
}

void EndActiveRelease() {
  g_active.path.clear();
  g_active.fd = -1;
}

bool RemovalAllowed(const char* path, apr_pool_t* pool) {
  if (!path || path[0] != '/') return true;
  const std::string p = path;
  if (g_active.fd >= 0 && p == g_active.path) {
    // The exclusion of this process holds the admitted descriptor: the
    // file may go only while it is still that file, unchanged and unopened
    // for writing since the last byte comparison.
    struct stat now {
    }, at_path{};
    return ::fstat(g_active.fd, &now) == 0 && ::lstat(path, &at_path) == 0 && at_path.st_dev == now.st_dev &&
           at_path.st_ino == now.st_ino && now.st_size == g_active.admitted.st_size &&
           now.st_mtim.tv_sec == g_active.admitted.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == g_active.admitted.st_mtim.tv_nsec && LeaseIntact(g_active.fd);
  }
  const std::string root = RootOf(p);
  if (root.empty()) return true;
  if (g_without_note.contains(root)) return true;
  ReleaseNote note;
  bool damaged = false;
  if (!ReadNote(root, &note, &damaged)) {
    g_without_note.insert(root);
    return true;
  }
  if (damaged) return false;
  if (note.path != p) return true;
  // Gone already: nothing to keep.
  if (!Exists(p)) return true;
  return StillTheSource(note, pool);
}

}  // namespace tavrel::wcext
