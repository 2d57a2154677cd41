// shelf_placement.cpp: the placement of a downloaded shelf item into a
// folder of the parent working copy, staged and published with a hard link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/provisioner/shelf_fetch.hpp"
#include "pkg/wcidentity/identity.hpp"

namespace tavrel::provisioner::detail {

using wcidentity::ValidateIdentityPath;

namespace {

namespace lr = localrepo;

constexpr size_t kCopyChunk = 1 << 16;

std::string destinationOf(const lr::ShelfFetch& fetch) {
  return base::JoinPath(fetch.Placement.ParentRoot, fetch.Placement.RelativePath);
}

std::string stageOf(const lr::ShelfFetch& fetch) {
  return base::JoinPath(fetch.Placement.ParentRoot, shelfStageRelative(fetch));
}

bool matchesReceipt(const shelfFileSum& sum, const lr::ShelfFetch& fetch) {
  return sum.Size == fetch.Size && sum.SHA256 == fetch.SHA256;
}

// Streams fd to its end through SHA-256, writing every piece to out as well
// when it is given.
base::Result<shelfFileSum> streamSum(int fd, const std::string& path, int out = -1, const std::string& out_path = "") {
  base::Sha256Stream sha;
  shelfFileSum sum;
  std::string buf(kCopyChunk, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    const std::string_view piece(buf.data(), static_cast<size_t>(n));
    sha.Update(piece);
    sum.Size += n;
    if (out >= 0) TAVREL_TRY(base::WriteAll(out, piece, out_path));
  }
  sum.SHA256 = sha.HexDigest();
  return sum;
}

// Opens a regular file for reading. O_NONBLOCK keeps a pipe or device that
// took the file's place after the path checks from stalling the open.
base::Result<base::UniqueFd> openForReading(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return base::Fail(base::ErrnoError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::ErrnoError("fstat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Sprintf("unsafe shelf path: %s", path));
  return fd;
}

// Closes fd, reporting what close reports.
base::Status closeChecked(base::UniqueFd& fd, const std::string& path) {
  if (::close(fd.Release()) != 0) return base::Fail(base::ErrnoError("close", path, errno));
  return base::Ok();
}

base::Status checkPlacement(const lr::ShelfFetch& fetch) {
  const lr::ShelfPlacement& p = fetch.Placement;
  if (!base::IsAbsPath(p.ParentRoot) || !lr::ValidShelfPath(p.RelativePath) || !lr::ValidShelfPath(fetch.ID)) {
    return base::Fail("invalid placement");
  }
  return base::Ok();
}

// Creates the folders of rel below root one by one (mode 0700); existing
// ones are kept.
base::Status makeStageFolders(const std::string& root, const std::string& rel) {
  std::string current = root;
  size_t start = 0;
  while (start < rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    current = base::JoinPath(current, rel.substr(start, slash - start));
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Fail(base::ErrnoError("mkdir", current, errno));
    }
    start = slash + 1;
  }
  return base::Ok();
}

// Whether both paths name one file, looked at without following links;
// lookup errors of the stage are an answer of no.
base::Result<bool> sameFile(const struct stat& destination, const std::string& stage) {
  struct stat st {};
  if (::lstat(stage.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return base::Fail(base::ErrnoError("lstat", stage, errno));
  }
  return S_ISREG(st.st_mode) && st.st_dev == destination.st_dev && st.st_ino == destination.st_ino;
}

// The checks every look at the placement starts with: a valid placement, a
// destination the parent may take, a plain way to the stage.
base::Status checkPaths(const lr::ShelfFetch& fetch) {
  TAVREL_TRY(checkPlacement(fetch));
  TAVREL_TRY(ValidateShelfDestination(fetch.Placement.ParentRoot, fetch.Placement.RelativePath));
  TAVREL_TRY(shelfSafeTarget(fetch.Placement.ParentRoot, shelfStageRelative(fetch)));
  return base::Ok();
}

base::Error alreadyExists() { return base::Error::New("destination already exists; nothing overwritten"); }

// Copies source into a new stage file while hashing it, flushed to disk.
base::Result<shelfFileSum> copyToStage(const std::string& source, const std::string& stage) {
  base::UniqueFd in = TAVREL_TRY(openForReading(source));
  base::UniqueFd out(::open(stage.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return base::Fail(base::ErrnoError("create", stage, errno));
  base::Result<shelfFileSum> sum = streamSum(in.get(), source, out.get(), stage);
  base::Status synced = base::Ok();
  if (sum && ::fsync(out.get()) != 0) synced = base::Fail(base::ErrnoError("fsync", stage, errno));
  base::Status closed = closeChecked(out, stage);
  if (!sum) return sum;
  TAVREL_TRY(synced);
  TAVREL_TRY(closed);
  return sum;
}

// Makes the new name of the destination durable; the link itself already
// stands, so a failure here only costs durability across a power loss.
void syncFolderOf(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir) (void)::fsync(dir.get());
}

}  // namespace

base::Result<shelfFileSum> sumShelfFile(const std::string& path) {
  base::UniqueFd fd = TAVREL_TRY(openForReading(path));
  base::Result<shelfFileSum> sum = streamSum(fd.get(), path);
  base::Status closed = closeChecked(fd, path);
  if (!sum) return sum;
  TAVREL_TRY(closed);
  return sum;
}

base::Status placeShelfFile(const std::string& source, const lr::ShelfFetch& fetch) {
  TAVREL_TRY(checkPaths(fetch));
  const std::string root = fetch.Placement.ParentRoot;
  const std::string stage_rel = shelfStageRelative(fetch);
  const std::string stage_folder_rel = std::filesystem::path(stage_rel).parent_path().string();
  TAVREL_TRY(makeStageFolders(root, stage_folder_rel));
  // The folders may have been there already; what they are now is what the
  // stage is created in.
  TAVREL_TRY(shelfSafeTarget(root, stage_rel));

  const std::string destination = destinationOf(fetch);
  const std::string stage = stageOf(fetch);
  struct stat st {};
  if (::lstat(destination.c_str(), &st) == 0) {
    if (TAVREL_TRY(sameFile(st, stage))) return verifyShelfCopy(destination, fetch);
    return base::Fail(alreadyExists());
  }
  if (errno != ENOENT) return base::Fail(base::ErrnoError("lstat", destination, errno));

  // A stage without a destination is what an interrupted copy left.
  if (::unlink(stage.c_str()) != 0 && errno != ENOENT) return base::Fail(base::ErrnoError("remove", stage, errno));
  const shelfFileSum sum = TAVREL_TRY(copyToStage(source, stage));
  if (!matchesReceipt(sum, fetch)) return base::Fail("shelf copy checksum mismatch");

  TAVREL_TRY(ValidateShelfDestination(root, fetch.Placement.RelativePath));
  // link never replaces an existing name: a file that appeared at the
  // destination meanwhile stays as it is.
  if (::link(stage.c_str(), destination.c_str()) != 0) {
    return base::Fail(base::ErrnoError("link", destination, errno));
  }
  syncFolderOf(destination);
  return base::Ok();
}

base::Status verifyShelfCopy(const std::string& path, const lr::ShelfFetch& fetch) {
  const shelfFileSum sum = TAVREL_TRY(sumShelfFile(path));
  if (!matchesReceipt(sum, fetch)) return base::Fail("placed file changed; manual review required");
  return base::Ok();
}

base::Result<bool> shelfPlacementPublished(const lr::ShelfFetch& fetch) {
  TAVREL_TRY(checkPaths(fetch));
  const std::string destination = destinationOf(fetch);
  struct stat st {};
  if (::lstat(destination.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return base::Fail(base::ErrnoError("lstat", destination, errno));
  }
  if (!TAVREL_TRY(sameFile(st, stageOf(fetch)))) return base::Fail(alreadyExists());
  TAVREL_TRY(verifyShelfCopy(destination, fetch));
  return true;
}

void cleanupShelfStage(const lr::ShelfFetch& fetch) {
  const std::string& root = fetch.Placement.ParentRoot;
  if (!base::IsAbsPath(root) || !lr::ValidShelfPath(fetch.ID) || fetch.ID.find('/') != std::string::npos) return;
  if (!ValidateIdentityPath(root) || !shelfSafeTarget(root, shelfStageRelative(fetch))) return;
  (void)::unlink(stageOf(fetch).c_str());
}

}  // namespace tavrel::provisioner::detail
