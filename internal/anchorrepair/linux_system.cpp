#include "internal/anchorrepair/linux_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::anchorrepair {

namespace wcf = winlayer::cloudfiles;

namespace {

// The attribute that makes a backing item a placeholder of the filter.
constexpr const char* kPlaceholderAttr = "user.tavrel.placeholder";
// ERROR_ELEVATION_REQUIRED in its result form.
constexpr wcf::HRESULT kElevationRequired = 0x800702E4;

std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

base::Result<std::string> RealPathOf(int fd) {
  std::string link = FdPath(fd);
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return base::Fail(base::ErrnoError("readlink", link, errno));
    if (static_cast<size_t>(n) < buf.size()) return buf.substr(0, static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

// Whether the item open at fd (O_PATH) carries the placeholder attribute:
// an error other than "no such attribute".
base::Result<bool> HasPlaceholderAttr(int fd) {
  // A size query: the value itself does not matter here.
  if (getxattr(FdPath(fd).c_str(), kPlaceholderAttr, nullptr, 0) >= 0) return true;
  if (errno == ENODATA || errno == ENOTSUP) return false;
  return base::Fail(base::ErrnoError("getxattr", errno));
}

}  // namespace

base::Status FilterResult(const std::string& volume, wcf::HRESULT hr) {
  if ((hr & 0x80000000u) == 0) return base::Ok();
  if (hr == wcf::kE_ACCESSDENIED || hr == kElevationRequired) {
    return base::Fail(base::Errorf("%w (0x%08x)", ErrElevationNeeded(), hr));
  }
  return base::Fail(base::Errorf("cloud files filter on %s: 0x%08x", volume, hr));
}

LinuxSystem::LinuxSystem(std::filesystem::path socket) : platform_(std::move(socket)) {}

base::Status LinuxSystem::Attach(const std::string& volume) {
  return FilterResult(volume, platform_.FilterAttach(volume));
}

base::Status LinuxSystem::Detach(const std::string& volume) {
  return FilterResult(volume, platform_.FilterDetach(volume));
}

base::Result<std::vector<Entry>> LinuxSystem::List(const std::string& folder) {
  std::vector<Entry> out;
  base::UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return out;
    return base::Fail(base::ErrnoError("open", folder, errno));
  }
  struct stat dst;
  if (fstat(dir.get(), &dst) != 0) return base::Fail(base::ErrnoError("stat", folder, errno));
  int fd = dup(dir.get());
  if (fd < 0) return base::Fail(base::ErrnoError("dup", errno));
  DIR* d = fdopendir(fd);
  if (!d) {
    int err = errno;
    close(fd);
    return base::Fail(base::ErrnoError("opendir", folder, err));
  }
  struct Closer {
    DIR* d;
    ~Closer() { closedir(d); }
  } closer{d};
  for (;;) {
    errno = 0;
    dirent* e = readdir(d);
    if (!e) {
      if (errno != 0) return base::Fail(base::ErrnoError("readdir", folder, errno));
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing
      return base::Fail(base::ErrnoError("stat", folder + "/" + name, errno));
    }
    Entry entry;
    entry.Name = name;
    entry.Directory = S_ISDIR(st.st_mode);
    bool link = S_ISLNK(st.st_mode);
    // A folder on another device is a mount point: listed, not entered.
    bool mount_point = entry.Directory && st.st_dev != dst.st_dev;
    bool cloud = false;
    if (!link) {
      base::UniqueFd item(openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (item) {
        auto has = HasPlaceholderAttr(item.get());
        cloud = has && *has;
      }
    }
    // A placeholder counts as a reparse point of the cloud-files kind, as
    // links and mount points count as reparse points of other kinds.
    entry.Cloud = cloud;
    entry.Reparse = link || mount_point || cloud;
    out.push_back(std::move(entry));
  }
  return out;
}

base::Status LinuxSystem::RemoveCloudEntry(const std::string& anchor, const std::string& entry, bool directory) {
  base::UniqueFd folder(open(anchor.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return base::Fail(base::Errorf("open folder: %w", base::ErrnoError("open", anchor, errno)));
  auto folder_real = RealPathOf(folder.get());
  if (!folder_real) return base::Fail(base::Errorf("open folder: %w", folder_real.error()));
  folder.Reset();

  std::string clean = base::CleanPath(entry);
  size_t slash = clean.rfind('/');
  if (slash == std::string::npos || slash + 1 >= clean.size()) {
    return base::Fail(base::ErrnoError("open", entry, EINVAL));
  }
  std::string parent_path = slash == 0 ? "/" : clean.substr(0, slash);
  std::string name = clean.substr(slash + 1);
  base::UniqueFd parent(open(parent_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return base::Fail(base::ErrnoError("open", parent_path, errno));
  base::UniqueFd item(openat(parent.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!item) return base::Fail(base::ErrnoError("open", entry, errno));

  // Where the entry really is now: a folder on its way that became a link
  // elsewhere takes it out of the anchor.
  auto parent_real = RealPathOf(parent.get());
  if (!parent_real) return base::Fail(parent_real.error());
  std::string real = *parent_real == "/" ? "/" + name : *parent_real + "/" + name;
  const std::string& base_path = *folder_real;
  if (real.size() <= base_path.size() + 1 || real.compare(0, base_path.size(), base_path) != 0 ||
      real[base_path.size()] != '/') {
    return base::Fail("entry resolves outside the folder");
  }

  struct stat st;
  if (fstatat(item.get(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(base::ErrnoError("stat", entry, errno));
  }
  if (S_ISDIR(st.st_mode) != directory) return base::Fail("entry changed kind");
  if (S_ISLNK(st.st_mode)) return base::Fail("not a cloud files entry");
  auto cloud = HasPlaceholderAttr(item.get());
  if (!cloud) return base::Fail(base::Errorf("not a reparse point: %w", cloud.error()));
  if (!*cloud) return base::Fail("not a cloud files entry");

  // Linux removes by name, not by handle: the name must still be the item
  // checked above right before it goes.
  struct stat now;
  if (fstatat(parent.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(base::ErrnoError("stat", entry, errno));
  }
  if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) return base::Fail("entry was replaced");
  // A folder that is not empty is refused (ENOTEMPTY) and stays.
  if (unlinkat(parent.get(), name.c_str(), directory ? AT_REMOVEDIR : 0) != 0) {
    return base::Fail(base::ErrnoError("remove", entry, errno));
  }
  return base::Ok();
}

base::Result<std::string> LinuxSystem::SyncRootProvider(const std::string& folder) {
  wcf::SyncRootInfo info;
  wcf::HRESULT hr = platform_.GetSyncRootInfoByPath(folder, &info);
  if (hr != wcf::kS_OK) return base::Fail(base::Errorf("sync root information: 0x%08x", hr));
  // The provider name up to its first NUL, as the platform's record holds it.
  return info.provider_name.substr(0, info.provider_name.find('\0'));
}

base::Result<bool> LinuxSystem::Unreadable(const std::string& path) {
  wcf::PlaceholderInfo info;
  wcf::HRESULT hr = platform_.GetPlaceholderInfo(path, &info);
  if (hr == wcf::HresultFromWin32(wcf::kErrorCloudFileMetadataCorrupt)) return true;
  if (hr == wcf::kS_OK || hr == wcf::HresultFromWin32(wcf::kErrorNotACloudFile)) return false;
  return base::Fail(base::Errorf("read %s: 0x%08x", path, hr));
}

}  // namespace tavrel::anchorrepair
