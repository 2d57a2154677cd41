// probe.cpp: the meter's metadata reads over statx and open folders.
#include "internal/gui/localallocation/probe.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/base/system_error.hpp"

namespace tavrel::localallocation {
namespace {

// No link is followed, no automount is set off, and a network or FUSE file
// system answers from what it holds instead of asking its server: a walk
// must never make the cloud-files filter fetch anything.
constexpr int kStatxFlags = AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT;
constexpr unsigned kStatxMask = STATX_TYPE | STATX_NLINK | STATX_BLOCKS | STATX_MTIME;

// shown names the path in an error; it is built only for one.
template <typename Shown>
base::Result<Metadata> metadataAt(int dirfd, const char* path, const Shown& shown) {
  struct statx sx {};
  if (::statx(dirfd, path, kStatxFlags, kStatxMask, &sx) != 0) {
    const int err = errno;
    return base::Fail(base::ErrnoError("statx", shown(), err));
  }
  if (S_ISLNK(sx.stx_mode)) return base::Fail("allocation: unsupported reparse point");
  Metadata m;
  m.Directory = S_ISDIR(sx.stx_mode);
  // A second name of a file would count its blocks twice, or count blocks
  // that another folder owns.
  if (!m.Directory && sx.stx_nlink >= 2) return base::Fail("allocation: shared hardlink");
  if ((sx.stx_mask & STATX_BLOCKS) == 0 || sx.stx_blocks > static_cast<uint64_t>(INT64_MAX / 512)) {
    return base::Fail("allocation: invalid size");
  }
  m.Bytes = static_cast<int64_t>(sx.stx_blocks) * 512;
  m.Stamp = static_cast<int64_t>(sx.stx_mtime.tv_sec) * 1'000'000'000 + sx.stx_mtime.tv_nsec;
  return m;
}

class OpenFolder final : public Directory {
 public:
  OpenFolder(DIR* dir, std::string path) : dir_(dir), path_(std::move(path)) {}
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  ~OpenFolder() override { ::closedir(dir_); }

  base::Result<std::vector<std::string>> Next(size_t max) override {
    std::vector<std::string> names;
    while (names.size() < max) {
      errno = 0;
      const dirent* e = ::readdir(dir_);
      if (e == nullptr) {
        if (errno != 0) return base::Fail(base::ErrnoError("readdir", path_, errno));
        break;
      }
      const std::string_view name = e->d_name;
      // Every folder lists itself and its parent; neither is an entry.
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
    return names;
  }

  base::Result<Metadata> Probe(const std::string& name) const override {
    return metadataAt(::dirfd(dir_), name.c_str(), [&] { return path_ + "/" + name; });
  }

 private:
  DIR* dir_;
  std::string path_;
};

class FileSystem final : public Prober {
 public:
  base::Result<Metadata> Probe(const std::string& path) const override {
    return metadataAt(AT_FDCWD, path.c_str(), [&] { return path; });
  }

  base::Result<std::unique_ptr<Directory>> OpenDirectory(const std::string& path) const override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOTDIR) return base::Fail("allocation: not a directory");
      if (errno == ELOOP) return base::Fail("allocation: unsupported reparse point");
      return base::Fail(base::ErrnoError("open", path, errno));
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      const int err = errno;
      ::close(fd);
      return base::Fail(base::ErrnoError("fdopendir", path, err));
    }
    return std::unique_ptr<Directory>(std::make_unique<OpenFolder>(dir, path));
  }
};

}  // namespace

std::shared_ptr<const Prober> FileSystemProber() {
  static const std::shared_ptr<const Prober> real = std::make_shared<FileSystem>();
  return real;
}

}  // namespace tavrel::localallocation
