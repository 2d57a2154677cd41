// head_service.cpp: listing and previewing the current tree of a
// repository, with the private preview folders and their pruning.
//
// The preview folders are walked through descriptors: each step opens the
// next folder with O_NOFOLLOW and checks that this user owns it, so a link
// or a folder of someone else planted in the preview root is never entered,
// emptied or re-moded.
#include "pkg/reads/head_service.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "internal/winlayer/private_acl.hpp"
#include "internal/winlayer/user_dirs.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/client/budget.hpp"
#include "pkg/client/remote_listing.hpp"
#include "pkg/clientprofile/clientprofile.hpp"
#include "pkg/clientprofile/folders.hpp"

namespace tavrel::reads {

namespace fs = std::filesystem;
namespace cv1 = contract::v1;

namespace {

constexpr char kHeadLogScope[] = "svn:head:";
// Deeper than any preview folder ever is; what lies below is left alone.
constexpr int kPreviewPruneDepth = 16;

base::UniqueFd OpenPreviewDirAt(int parent, const char* name) {
  return base::UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool OwnPreviewDir(const struct stat& st) { return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid(); }

// The names in the folder of fd, without "." and "..".
std::vector<std::string> PreviewDirNames(int fd) {
  std::vector<std::string> out;
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return out;
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    ::close(copy);
    return out;
  }
  ::rewinddir(d);
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") out.emplace_back(name);
  }
  ::closedir(d);
  return out;
}

// Empties and removes the folder name in parent, which lstat gave as seen.
// Removing a read-only file needs only the folder's write permission here,
// so file modes are never touched; an own folder without it is made 0700
// through its descriptor.
void RemovePreviewTree(int parent, const std::string& name, const struct stat& seen, int depth) {
  base::UniqueFd dir = OpenPreviewDirAt(parent, name.c_str());
  if (!dir) return;
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0 || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino || !OwnPreviewDir(st))
    return;
  if ((st.st_mode & S_IRWXU) != S_IRWXU) ::fchmod(dir.get(), S_IRWXU);
  for (const std::string& child : PreviewDirNames(dir.get())) {
    struct stat cst {};
    if (::fstatat(dir.get(), child.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(cst.st_mode)) {
      if (depth < kPreviewPruneDepth && OwnPreviewDir(cst)) RemovePreviewTree(dir.get(), child, cst, depth + 1);
      continue;
    }
    ::unlinkat(dir.get(), child.c_str(), 0);
  }
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// The preview root as an open folder of this user, created (with its
// parent "tavrel") when missing. The folder holding "tavrel" is the user's
// runtime or cache folder, taken as the environment names it.
base::Result<base::UniqueFd> OpenPreviewRoot(const fs::path& root) {
  if (!root.is_absolute() || root.parent_path().filename().empty()) {
    return base::Fail("head: no private folder for previews");
  }
  const fs::path base_dir = root.parent_path().parent_path();
  TAVREL_TRY(base::MakeDirs(base_dir, 0700));
  base::UniqueFd fd(::open(base_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return base::Fail(base::ErrnoError("open", base_dir.string(), errno));
  fs::path at = base_dir;
  for (const fs::path& part : {root.parent_path().filename(), root.filename()}) {
    at /= part;
    if (::mkdirat(fd.get(), part.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Fail(base::ErrnoError("mkdir", at.string(), errno));
    }
    base::UniqueFd next = OpenPreviewDirAt(fd.get(), part.c_str());
    if (!next) return base::Fail(base::ErrnoError("open", at.string(), errno));
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return base::Fail(base::ErrnoError("stat", at.string(), errno));
    if (st.st_uid != ::geteuid())
      return base::Fail(base::Errorf("head: preview folder %s belongs to another user", at.string()));
    fd = std::move(next);
  }
  // Owner-only, the default access list included, so that every preview
  // folder and file made inside starts private. The descriptor's own name
  // keeps a swapped path from being re-moded.
  TAVREL_TRY(winlayer::RestrictToOwner(fs::path("/proc/self/fd") / std::to_string(fd.get())));
  return fd;
}

bool HeadServerIDAccepted(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find_first_of("/\\") == std::string_view::npos;
}

bool HeadURLSegmentByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

fs::path HeadPreviewRoot() {
  const fs::path runtime = winlayer::RuntimeDir();
  struct stat st {};
  if (!runtime.empty() && ::lstat(runtime.c_str(), &st) == 0 && OwnPreviewDir(st)) {
    return runtime / "tavrel" / "head-previews";
  }
  const fs::path cache = winlayer::CacheHome();
  if (!cache.is_absolute()) return {};
  return cache / "tavrel" / "head-previews";
}

base::Result<std::shared_ptr<client::Client>> ProfileSVN(const fs::path& root, const std::string& helper,
                                                         const std::string& server_id,
                                                         const std::string& log_scope_prefix) {
  if (!HeadServerIDAccepted(server_id)) return base::Fail("head: invalid server id");
  const fs::path dir = TAVREL_TRY(clientprofile::ServerDir(root, server_id));
  const clientprofile::Profile profile = TAVREL_TRY(clientprofile::Load(dir / clientprofile::kProfileFileName));
  client::Options o;
  o.NativeSVNPath = base::IsAbsPath(helper) ? helper : "";
  o.Timeout = profile.SessionTimeout > base::Duration::zero() ? std::chrono::nanoseconds(profile.SessionTimeout)
                                                              : std::chrono::nanoseconds(client::kDefaultTimeout);
  o.LogScope = log_scope_prefix + server_id;
  o.SSHIdentityFile = profile.IdentityFile;
  o.SSHKnownHosts = profile.KnownHosts;
  o.SSHPort = static_cast<int>(profile.SSHPort);
  o.SSHHostName = profile.Address;
  return client::New(std::move(o));
}

std::string HeadJoin(std::string_view url, std::string_view rel) {
  std::string out(url);
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (rel.empty()) return out;
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '/';
  for (const char ch : rel) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '/' || HeadURLSegmentByte(c)) {
      out += ch;
      continue;
    }
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

void PrunePreviews(const fs::path& folder, base::Duration lifetime, base::WallTime now) {
  base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return;
  struct stat own {};
  if (::fstat(dir.get(), &own) != 0 || !OwnPreviewDir(own)) return;
  for (const std::string& name : PreviewDirNames(dir.get())) {
    if (!name.starts_with(kHeadPreviewPrefix)) continue;
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !OwnPreviewDir(st)) continue;
    const base::WallTime changed{std::chrono::seconds(st.st_mtim.tv_sec) +
                                 std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
    if (now - changed >= lifetime) RemovePreviewTree(dir.get(), name, st, 0);
  }
}

struct HeadService::reader {
  std::shared_ptr<client::Client> client;
  client::Client* lister = nullptr;
  client::Client* catter = nullptr;
};

base::Result<HeadService::reader> HeadService::svn(const std::string& server_id) const {
  std::shared_ptr<client::Client> c = TAVREL_TRY(ProfileSVN(root, helper ? helper() : "", server_id, kHeadLogScope));
  reader r{.client = c,
           .lister = client::Offering(c.get(), client::Operation::kListImmediate),
           .catter = client::Offering(c.get(), client::Operation::kCatURL)};
  if (r.lister == nullptr || r.catter == nullptr) return base::Fail("head: SVN client cannot list HEAD");
  return r;
}

base::Result<std::vector<cv1::RepoHeadEntry>> HeadService::HeadList(const base::Context& ctx,
                                                                    const std::string& server_id,
                                                                    const std::string& url, const std::string& path) {
  const reader r = TAVREL_TRY(svn(server_id));
  const std::vector<client::RemoteEntry> listed =
      TAVREL_TRY(r.lister->ListImmediate(client::WithInteractiveRead(ctx), HeadJoin(url, path)));
  std::vector<cv1::RepoHeadEntry> out;
  out.reserve(listed.size());
  for (const client::RemoteEntry& e : listed) {
    out.push_back(cv1::RepoHeadEntry{
        .Name = e.Name, .Kind = e.Kind, .Size = e.Kind == "file" && e.Size >= 0 ? e.Size : 0, .Revision = e.Revision});
  }
  return out;
}

base::Result<std::string> HeadService::HeadCat(const base::Context& ctx, const std::string& server_id,
                                               const std::string& url, const std::string& path) {
  const reader r = TAVREL_TRY(svn(server_id));
  const size_t slash = path.rfind('/');
  const std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  // The handler's path rule already keeps these out; the name must never
  // leave the preview folder whoever calls.
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos) {
    return base::Fail(base::Errorf("head: invalid preview path %q", path));
  }
  PrunePreviews(previews, kHeadPreviewLifetime, base::Clock::Real()->WallNow());
  base::UniqueFd root_fd = TAVREL_TRY(OpenPreviewRoot(previews));

  std::string folder;
  for (int attempt = 0;; ++attempt) {
    std::string suffix = base::Uuid::NewRandom().String();
    std::erase(suffix, '-');
    folder = std::string(kHeadPreviewPrefix) + suffix;
    if (::mkdirat(root_fd.get(), folder.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt == 3) {
      return base::Fail(base::ErrnoError("mkdir", (previews / folder).string(), errno));
    }
  }
  const fs::path dest = previews / folder / std::string(name);
  TAVREL_TRY(r.catter->CatURL(ctx, HeadJoin(url, path), dest.string()));

  base::UniqueFd file(::open(dest.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0) {
    return base::Fail(base::Errorf("make preview read-only: %w", base::ErrnoError("open", dest.string(), errno)));
  }
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("head: preview %s is not a regular file", dest.string()));
  if (::fchmod(file.get(), S_IRUSR | S_IRGRP | S_IROTH) != 0) {
    return base::Fail(base::Errorf("make preview read-only: %w", base::ErrnoError("chmod", dest.string(), errno)));
  }
  return dest.string();
}

}  // namespace tavrel::reads
