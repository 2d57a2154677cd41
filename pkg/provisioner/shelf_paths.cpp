// shelf_paths.cpp: the path checks of a shelf download and import.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/portablepath/portablepath.hpp"
#include "pkg/provisioner/shelf_fetch.hpp"
#include "pkg/wcidentity/identity.hpp"

namespace tavrel::provisioner {

using wcidentity::ValidateIdentityPath;

namespace {

namespace fs = std::filesystem;

// Splits at every slash and keeps empty parts: "docs/new.pdf" gives docs and new.pdf, and a text
// without a slash gives itself. The result always has at least one entry, so callers can rely on a
// last one.
std::vector<std::string> Segments(const std::string& rel) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t slash = rel.find('/', start);
    out.push_back(rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

base::Error Unsafe(const std::string& component) {
  return base::Error::New(base::Sprintf("unsafe shelf path: %s", component));
}

base::Error OutsideParent() { return base::Error::New("destination must be inside parent working copy"); }

}  // namespace

// Builds the root and each longer path below it, then checks them from the top down. For
// "docs/new.pdf" these are root, root/docs and root/docs/new.pdf.
base::Status detail::shelfSafeTarget(const std::string& root, const std::string& rel) {
  std::vector<std::string> components{root};
  for (const std::string& seg : Segments(rel)) components.push_back((fs::path(components.back()) / seg).string());
  for (size_t i = 0; i < components.size(); ++i) {
    const std::string& c = components[i];
    struct stat st;
    // lstat reports a link itself instead of its target; stat would follow the link and hide it.
    if (::lstat(c.c_str(), &st) != 0) {
      // A missing component is fine; what lies below it cannot exist either,
      // but every component is still looked at.
      if (errno == ENOENT) continue;
      return base::Fail(base::ErrnoError("lstat", c, errno));
    }
    const bool last = i + 1 == components.size();
    if (S_ISLNK(st.st_mode)) return base::Fail(Unsafe(c));
    // Inner components must be folders, while the last may only be a regular file. An existing
    // file passes here, so callers must refuse to overwrite it themselves.
    if (last ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) return base::Fail(Unsafe(c));
  }
  return base::Ok();
}

base::Status ValidateShelfDestination(const std::string& root, const std::string& rel) {
  // Runs before any disk access, so a relative root or a refused path never reaches the file
  // system.
  if (!fs::path(root).is_absolute() || !localrepo::ValidShelfPath(rel)) return base::Fail(OutsideParent());
  TAVREL_TRY(ValidateIdentityPath(root));
  // Comes before the folder scan below, which would otherwise read through a link.
  TAVREL_TRY(detail::shelfSafeTarget(root, rel));
  const std::vector<std::string> segments = Segments(rel);
  fs::path current(root);
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string& seg = segments[i];
    if (portablepath::SegmentProblem(seg)) return base::Fail("destination name is not portable");
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(current, ec);
    if (ec) return base::Fail(base::ErrnoError("read folder", current.string(), ec.value()));
    // On an error increment turns the iterator into the end, so the loop stops normally and ec has
    // to be checked again afterwards.
    for (const fs::directory_iterator end; it != end; it.increment(ec)) names.push_back(it->path().filename().string());
    if (ec) return base::Fail(base::ErrnoError("read folder", current.string(), ec.value()));
    // Catches names that differ yet clash, such as report.txt beside Report.txt. The exact name is
    // no conflict, or no existing folder could be entered.
    if (!portablepath::Collides(seg, names).empty()) {
      return base::Fail("destination name conflicts with an existing file");
    }
    if (i + 1 == segments.size()) break;
    current /= seg;
    struct stat st;
    const fs::path svn = current / ".svn";
    // Only a clear "not found" lets the path go on; any other lstat error counts as a nested copy.
    if (::lstat(svn.c_str(), &st) == 0 || errno != ENOENT) {
      return base::Fail("destination crosses a nested working copy");
    }
  }
  return base::Ok();
}

std::string ShelfCacheFolderName(const std::string& server_id, const std::string& shelf_repo_id) {
  std::string key = server_id;
  // The zero byte marks where the server id ends, so "srv" with "shelf-1" and "srvs" with "helf-1"
  // give different digests.
  key.push_back('\0');
  key += shelf_repo_id;
  return base::Sha256Hex(key) + "-" + base::Uuid::NewRandom().String();
}

// Named by the fetch's ID alone, so a restarted run finds the same stage again from the stored
// record.
std::string detail::shelfStageRelative(const localrepo::ShelfFetch& fetch) {
  return std::string(kShelfImportsDir) + "/" + fetch.ID;
}

}  // namespace tavrel::provisioner
