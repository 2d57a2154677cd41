/*
 * Answers questions about a root folder with an HRESULT, writing an out parameter only on success.
 * NormalizeRootPath edits path text without looking at the folder, and the id builders hash its
 * result, so two spellings of one path give one id. SyncRootInfoByPath and ConfirmRootMissing ask
 * the live system instead, and the latter expects a path already in normalised form. Nothing is
 * kept between calls, so an answer holds only for the moment it was taken.
 */
#include "native/tavrel-cfapi/root_checks.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/winlayer/user_sid.hpp"
#include "native/tavrel-cfapi/invocation.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::cfapi {

namespace cf = winlayer::cloudfiles;

namespace {

// Exclusive: a normalised path of 1023 units passes, one of 1024 is refused.
constexpr size_t kNormalizedLimit = 1024;

HRESULT FromErrno(int err) { return cf::HresultFromErrno(err == 0 ? EIO : err); }

// File systems whose folders may be there one moment and not the next
// without the folder being deleted: network shares and memory.
bool RemoteOrMemory(const struct statfs& fs) {
  // The unsigned cast lets magics with the top bit set, such as 0xFF534D42, match even where
  // f_type is a signed 32-bit word.
  switch (static_cast<unsigned long>(fs.f_type)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case 0xFF534D42UL:  // cifs
    case 0xFE534D42UL:  // smb2
    case CODA_SUPER_MAGIC:
    case AFS_SUPER_MAGIC:
    case V9FS_MAGIC:
    case 0x00C36400UL:  // ceph
    case 0x65735546UL:  // fuse (sshfs and other remote mounts)
    case TMPFS_MAGIC:
    case RAMFS_MAGIC: return true;
    default: return false;
  }
}

}  // namespace

HRESULT NormalizeRootPath(std::string_view path, std::string* out) {
  std::string full;
  // An empty path counts as relative and so comes out as the working folder.
  if (path.empty() || path[0] != '/') {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return cf::kE_INVALIDARG;
    full = cwd;
    full += '/';
  }
  full += path;
  // The parts are views into full, which must stay unchanged until norm is built.
  std::vector<std::string_view> parts;
  std::string_view rest = full;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Above the top, ".." is dropped, so "/.." gives "/". Links are not followed:
      // "/data/link/.." is "/data" wherever link leads.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string norm;
  for (auto p : parts) {
    norm += '/';
    norm += p;
  }
  if (norm.empty()) norm = "/";
  if (!FitsUnits(norm, kNormalizedLimit)) return cf::kE_INVALIDARG;
  *out = std::move(norm);
  return cf::kS_OK;
}

HRESULT BuildSyncRootIdFor(std::string_view sid, std::string_view root, std::string* out) {
  std::string norm;
  if (HRESULT hr = NormalizeRootPath(root, &norm); hr != cf::kS_OK) return hr;
  std::string id(kSyncRootIdPrefix);
  id += sid;
  id += '!';
  id += base::Sha256Hex(norm);
  *out = std::move(id);
  return cf::kS_OK;
}

HRESULT BuildSyncRootId(std::string_view root, std::string* out) {
  return BuildSyncRootIdFor(winlayer::CurrentUserSid(), root, out);
}

HRESULT SyncRootInfoByPath(cf::Platform& platform, const std::string& path) {
  cf::SyncRootInfo info;
  // This also succeeds for a folder inside a root, so the inode comparison below has to sort those
  // out.
  if (HRESULT hr = platform.GetSyncRootInfoByPath(path, &info); hr != cf::kS_OK) return hr;
  if (info.provider_name != kProviderName) return cf::kE_ACCESSDENIED;
  if (uint32_t e = CheckLongPath(path); e != 0) return HresultFromWin32(e);
  // With O_PATH, O_NOFOLLOW opens a final link itself instead of failing, so fstat sees the link's
  // own inode.
  base::UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return FromErrno(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return FromErrno(errno);
  if (static_cast<uint64_t>(st.st_ino) != info.sync_root_file_index) return cf::kE_ACCESSDENIED;
  return cf::kS_OK;
}

HRESULT ConfirmRootMissing(const std::string& normalized_root) {
  if (normalized_root == "/" || !IsCleanAbsolutePath(normalized_root)) return cf::kE_INVALIDARG;
  std::string parent = normalized_root.substr(0, normalized_root.rfind('/'));
  // For "/repo" the text before the last slash is empty, and the parent is "/".
  if (parent.empty()) parent = "/";
  struct stat pst {};
  if (::stat(parent.c_str(), &pst) != 0) {
    // Without its parent nothing tells a deleted folder from a volume that
    // is not mounted at the moment.
    return errno == ENOENT || errno == ENOTDIR ? cf::kE_ACCESSDENIED : FromErrno(errno);
  }
  struct statfs fs {};
  // The parent is asked because a missing folder has no file system to report.
  if (::statfs(parent.c_str(), &fs) != 0) return FromErrno(errno);
  if (RemoteOrMemory(fs)) return cf::kE_ACCESSDENIED;
  struct stat st {};
  // lstat makes a dangling link under the root's name count as present.
  if (::lstat(normalized_root.c_str(), &st) == 0) return cf::kE_ACCESSDENIED;
  // Other errors, such as a denied search, leave open whether the folder exists.
  if (errno == ENOENT || errno == ENOTDIR) return cf::kS_OK;
  return FromErrno(errno);
}

HRESULT FindSyncRootInfoById(const ShellEnvironment& shell, std::string_view id,
                             std::optional<winlayer::SyncRootRegistration>* out) {
  auto found = shell.Manager().FindById(id);
  if (!found) return HresultFromWin32(winlayer::Win32ErrorOf(found.error()));
  *out = std::move(*found);
  return cf::kS_OK;
}

}  // namespace tavrel::cfapi
