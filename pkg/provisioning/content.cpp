// content.cpp: the snapshot scan and the content checks of a folder to import.
#include "pkg/provisioning/content.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/winlayer/placeholder_state.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/filepolicy/filepolicy.hpp"

namespace tavrel::provisioning {

namespace {

constexpr char kContentUnavailable[] = "repo.initial_content_unavailable";

// Uses lstat so that a link is described as itself. With stat, the link tests in Walk and
// CheckInitialPaths could never match.
base::Result<struct stat> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError("lstat", path, errno));
  return st;
}

// The entry names of a folder in byte order, "." and ".." left out.
base::Result<std::vector<std::string>> ReadNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Fail(base::ErrnoError("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and errno alone tells the two apart. It
  // is cleared before each call because the loop body may change it.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  // Saved before closedir, which may overwrite errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return base::Fail(base::ErrnoError("readdir", dir, err));
  // readdir gives no fixed order. Sorting makes the walk, and so which refusal comes first, the
  // same for the same tree.
  std::sort(names.begin(), names.end());
  return names;
}

// The kind of an object that is neither a folder nor a regular file, as its
// refusal names it.
std::string KindName(mode_t mode) {
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISBLK(mode) || S_ISCHR(mode)) return "device";
  return "?---------";
}

size_t PathDepth(std::string_view rel) { return static_cast<size_t>(std::count(rel.begin(), rel.end(), '/')); }

class Scanner {
 public:
  explicit Scanner(std::string root) : root_(std::move(root)) {}

  // The placeholder test comes before the folder test, so a root that is a placeholder file is
  // refused rather than reported as an empty snapshot.
  base::Status Run(Snapshot& out) {
    auto st = TAVREL_TRY(Lstat(root_));
    TAVREL_TRY(RequireInitialContent(root_));
    // The walk does not go through a root that is not a folder (a link to
    // one included): there is nothing below it.
    if (!S_ISDIR(st.st_mode)) return base::Ok();
    return Walk(root_, "", out);
  }

 private:
  // Fills out while it descends, so a failure leaves it half filled; ScanInitialSnapshot then
  // returns the error instead of the snapshot. dir is the path for system calls, rel_dir the one
  // that is recorded.
  base::Status Walk(const std::string& dir, const std::string& rel_dir, Snapshot& out) {
    auto names = TAVREL_TRY(ReadNames(dir));
    for (const std::string& name : names) {
      const std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
      const std::string full = base::JoinPath(dir, name);
      // Working-copy metadata at the top is never content; what the ignore
      // patterns match is never published.
      if (rel_dir.empty() && (name == ".svn" || name == ".tavrel")) continue;
      // An ignored folder is not entered, so nothing below it is inspected or counted.
      if (filepolicy::IsBuiltinIgnored(rel)) continue;
      auto info = Lstat(full);
      // An entry deleted after ReadNames listed it ends here and fails the scan.
      if (!info) return base::Fail(base::Errorf("inspect %q: %w", rel, info.error()));
      const mode_t mode = info->st_mode;
      if (S_ISLNK(mode)) return base::Fail(base::Errorf("initial snapshot contains symbolic link %q", rel));
      TAVREL_TRY(RequireInitialContent(full));
      if (S_ISDIR(mode)) {
        // Recorded before the descent, so empty folders are kept too.
        out.Directories.push_back(rel);
        TAVREL_TRY(Walk(full, rel, out));
        continue;
      }
      if (!S_ISREG(mode)) {
        return base::Fail(
            base::Errorf("initial snapshot contains unsafe filesystem object %q (%s)", rel, KindName(mode)));
      }
      out.Files.push_back(SnapshotFile{.Path = rel, .Size = static_cast<int64_t>(info->st_size)});
      out.TotalBytes += info->st_size;
    }
    return base::Ok();
  }

  std::string root_;
};

}  // namespace

base::Status RequireInitialContent(const std::filesystem::path& path) {
  if (!winlayer::RecallsOnRead(path)) return base::Ok();
  const std::string full = path.native();
  auto cause = base::Errorf("initial import requires local content at %q; provider bytes unavailable", full);
  return base::Fail(errcat::New(kContentUnavailable, {{"detail", full}}, cause).Err());
}

// The error is wrapped with %w, so callers can still recognise a missing root or a content fault
// under the prefix.
base::Result<Snapshot> ScanInitialSnapshot(const std::filesystem::path& root) {
  Snapshot snap;
  Scanner scanner(base::CleanPath(root.native()));
  if (auto st = scanner.Run(snap); !st) return base::Fail(base::Errorf("scan initial snapshot: %w", st.error()));
  // The walk yields a, a/x, b; this order gives a, b, a/x. A parent has fewer slashes than its
  // children and therefore precedes them.
  std::sort(snap.Directories.begin(), snap.Directories.end(), [](const std::string& a, const std::string& b) {
    const size_t da = PathDepth(a), db = PathDepth(b);
    if (da != db) return da < db;
    return a < b;
  });
  // The walk enters folder "a" before it reaches "a.txt", but "." sorts before "/", so by path
  // "a.txt" comes before "a/x".
  std::sort(snap.Files.begin(), snap.Files.end(),
            [](const SnapshotFile& a, const SnapshotFile& b) { return a.Path < b.Path; });
  return snap;
}

base::Status CheckInitialContent(const std::filesystem::path& root) {
  auto st = Lstat(root.native());
  if (!st) {
    if (base::IsNotExist(st.error())) return base::Ok();
    return base::Fail(st.error());
  }
  TAVREL_TRY(ScanInitialSnapshot(root));
  return base::Ok();
}

base::Status CheckInitialPaths(const std::filesystem::path& root, const std::vector<std::string>& relative_paths) {
  std::vector<std::string> todo = relative_paths;
  // Puts the root under check even when the list is empty.
  todo.emplace_back(".");
  std::set<std::string> visited;
  for (const std::string& given : todo) {
    std::string rel = base::CleanPath(given);
    // A path outside the root is no path of the import; looking at it would
    // inspect what the user never chose.
    if (base::IsAbsPath(rel) || rel == ".." || rel.starts_with("../")) {
      return base::Fail(base::Errorf("initial path %q is outside the imported folder", given));
    }
    // Climbs from the path to the root: a/b/f, a/b, a, ".". A later a/c stops at a, since any
    // failure returns at once and a visited path therefore has parents that already passed.
    while (visited.insert(rel).second) {
      const std::string full = rel == "." ? root.native() : base::JoinPath(root.native(), rel);
      auto info = Lstat(full);
      if (!info) return base::Fail(base::Errorf("inspect initial path %q: %w", full, info.error()));
      // lstat follows links in the middle of a path, so viaLink/g itself passes and the link is
      // found one step up.
      if (S_ISLNK(info->st_mode)) {
        return base::Fail(base::Errorf("initial snapshot contains symbolic link %q", rel));
      }
      TAVREL_TRY(RequireInitialContent(full));
      if (rel == ".") break;
      const size_t slash = rel.rfind('/');
      rel = slash == std::string::npos ? "." : rel.substr(0, slash);
    }
  }
  return base::Ok();
}

}  // namespace tavrel::provisioning
