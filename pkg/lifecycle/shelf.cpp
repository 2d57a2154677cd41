// shelf.cpp: the requests of an upload shelf: inspect its record,
// download one item into the shelf's own copy, or import one item into a
// folder of a read-write working copy. They make sure the shelf has a record
// with a local folder, record the wanted item on it as a pending fetch and
// queue the record's operation; the provisioner downloads and places the
// item later. None takes the local-intent lock: the store serialises the
// record changes and the provisioner's one task does the work.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/ascii.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/lifecycle/service.hpp"
#include "pkg/portablepath/portablepath.hpp"
#include "pkg/privatefile/privatefile.hpp"
#include "pkg/provisioner/shelf_fetch.hpp"
#include "pkg/wcidentity/identity.hpp"

namespace tavrel::lifecycle {

using provisioner::ShelfCacheFolderName;
using provisioner::ValidateShelfDestination;
using provisioner::kShelfCacheDir;

using wcidentity::ValidateIdentityPath;

namespace cv1 = ::tavrel::contract::v1;

namespace {

// The helpers' names differ from those of the other shelf sources: they may
// be compiled as one unit.
constexpr std::string_view kShelfSelectionRefused = "invalid shelf selection or unavailable executor";

bool shelfRecordActive(const localrepo::Record& r) {
  return r.State != localrepo::kStateError && r.State != localrepo::kStateAbandoned &&
         r.State != localrepo::kStateDetached && r.State != localrepo::kStateDeleted;
}

// The shelf's record: the first of the repository, in listing order, that
// belongs to an upload shelf whose remote deletion has not been seen. Only an
// active record counts: a detached shelf copy's record is kept for good, and
// were it the shelf's record every later download would be refused as
// unavailable, or aimed at the folder that is gone.
std::optional<localrepo::Record> requestShelfRecord(const localrepo::Store& store, const std::string& server_id,
                                                    const std::string& repo_id) {
  for (localrepo::Record& r : store.List()) {
    if (r.ServerID != server_id || r.RepoID != repo_id || !shelfRecordActive(r)) continue;
    if (r.Purpose != localrepo::kPurposeUploadShelf || r.RemoteDeletionObserved) continue;
    return std::move(r);
  }
  return std::nullopt;
}

// Whether the item can be downloaded at all, before anything is written.
bool shelfItemUsable(const cv1::ShelfItem& item) {
  return localrepo::ValidShelfPath(item.RepoPath) && item.Size >= 0 && !item.UploadID.empty();
}

// Exactly 32 bytes written as hexadecimal digits of either case.
bool shelfDigestDecodes(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (base::HexDigitValue(c) < 0) return false;
  }
  return true;
}

// The refusal of a path that must not exist yet; it counts as EEXIST, which
// lets the contract side tell "already there" from every other refusal.
base::Error shelfPathTaken(const std::string& path) { return base::ErrnoError("create", path, EEXIST); }

// Ok when nothing is at path (a link counts as something); the already-exists
// error when something is; any other lookup failure as it is.
base::Status requireShelfPathAbsent(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return base::Fail(shelfPathTaken(path));
  if (errno == ENOENT) return base::Ok();
  return base::Fail(base::ErrnoError("lstat", path, errno));
}

// The last element of a cleaned path.
std::string shelfLastElement(const std::string& cleaned) {
  const size_t slash = cleaned.rfind('/');
  return slash == std::string::npos ? cleaned : cleaned.substr(slash + 1);
}

// The elements of an absolute path, leaving out empty and "." elements but
// keeping "..": a destination that climbs is never folded into one that
// does not.
std::vector<std::string> shelfPathElements(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view element = path.substr(start, slash - start);
    if (!element.empty() && element != ".") out.emplace_back(element);
    start = slash + 1;
  }
  return out;
}

// target relative to root as "/"-separated elements, or "" when target is
// not below root. A backslash is an ordinary name character here and stays
// in the result, where the shelf-path rule refuses it.
std::string shelfRelativeBelow(const std::string& root, const std::string& target) {
  const std::vector<std::string> base = shelfPathElements(root);
  const std::vector<std::string> full = shelfPathElements(target);
  if (full.size() <= base.size()) return "";
  for (size_t i = 0; i < base.size(); ++i) {
    if (full[i] != base[i]) return "";
  }
  std::string rel;
  for (size_t i = base.size(); i < full.size(); ++i) {
    if (!rel.empty()) rel.push_back('/');
    rel += full[i];
  }
  return rel;
}

}  // namespace

std::string RepositoryLifecycleService::shelfCacheFolder() const {
  if (!shelfCacheRoot.empty()) return shelfCacheRoot;
  return (DefaultRepositoryLifecyclePath().parent_path() / kShelfCacheDir).string();
}

base::Result<cv1::RepoLifecycleResult> RepositoryLifecycleService::InspectShelf(const std::string& server_id,
                                                                                const std::string& repo_id) {
  localrepo::Store* s = TAVREL_TRY(lifecycleStore());
  if (std::optional<localrepo::Record> shelf = requestShelfRecord(*s, server_id, repo_id))
    return detail::lifecycleResult(*shelf);
  cv1::RepoLifecycleResult out;
  out.ServerID = server_id;
  out.RepoID = repo_id;
  out.State = localrepo::kStateUnattached;
  return out;
}

base::Result<cv1::RepoLifecycleResult> RepositoryLifecycleService::beginShelfFetch(
    const std::string& server_id, const std::string& repo_id, const std::string& shelf_url,
    const std::string& local_path, const cv1::ShelfItem& item,
    const std::optional<localrepo::ShelfPlacement>& placement) {
  localrepo::Store* s = TAVREL_TRY(lifecycleStore());
  // Only the digest's length is looked at here; whether it is hexadecimal is
  // the store's judgement.
  if (!onCreate || !shelfItemUsable(item) || item.SHA256.size() != 64) {
    return base::Fail(std::string(kShelfSelectionRefused));
  }

  std::string operation_id;
  if (std::optional<localrepo::Record> shelf = requestShelfRecord(*s, server_id, repo_id)) {
    if (shelf->RepoURL != shelf_url || (!local_path.empty() && base::CleanPath(local_path) != shelf->LocalPath)) {
      return base::Fail("shelf attachment identity changed");
    }
    operation_id = shelf->OperationID;
  } else {
    const std::string cleaned = base::CleanPath(local_path);
    const std::string name = shelfLastElement(cleaned);
    if (!base::IsAbsPath(local_path) || name.empty() || portablepath::SegmentProblem(name)) {
      return base::Fail("invalid new shelf folder name");
    }
    TAVREL_TRY(requireShelfPathAbsent(cleaned));
    provisioning::LocalPathCheck check = TAVREL_TRY(preflight(cleaned, provisioning::kLocalPathAttach, ""));
    // Only the folder itself is made: a missing parent means the caller
    // named a place that is not there.
    if (::mkdir(check.CanonicalPath.c_str(), 0700) != 0) {
      if (errno == EEXIST) return base::Fail(shelfPathTaken(check.CanonicalPath));
      return base::Fail(base::ErrnoError("mkdir", check.CanonicalPath, errno));
    }
    // A refusal from here on leaves the empty folder where it is.
    localrepo::Record begun = TAVREL_TRY(s->BeginShelfAttach(server_id, repo_id, shelf_url, check.CanonicalPath));
    operation_id = begun.OperationID;
  }

  localrepo::Record queued =
      TAVREL_TRY(s->QueueShelfFetch(operation_id, item.UploadID, item.RepoPath, item.SHA256, item.Size, placement));
  onCreate(queued.OperationID);
  return detail::lifecycleResult(queued);
}

base::Result<cv1::RepoLifecycleResult> RepositoryLifecycleService::BeginShelfFetch(const std::string& server_id,
                                                                                   const std::string& repo_id,
                                                                                   const std::string& shelf_url,
                                                                                   const std::string& local_path,
                                                                                   const cv1::ShelfItem& item) {
  return beginShelfFetch(server_id, repo_id, shelf_url, local_path, item, std::nullopt);
}

base::Result<cv1::RepoLifecycleResult> RepositoryLifecycleService::BeginShelfImport(
    const std::string& server_id, const std::string& repo_id, const std::string& shelf_url,
    const std::string& local_path, const cv1::ShelfItem& item, const cv1::RepoSummary& parent,
    const std::string& destination_folder) {
  std::string name = item.OriginalName;
  if (name.empty() && localrepo::ValidShelfPath(item.RepoPath)) name = shelfLastElement(item.RepoPath);
  if (!base::IsAbsPath(destination_folder) || !base::IsAbsPath(parent.LocalPath) || !localrepo::ValidShelfPath(name) ||
      name.find('/') != std::string::npos) {
    return base::Fail("invalid placement path");
  }

  const std::string root = base::CleanPath(parent.LocalPath);
  const std::string rel = shelfRelativeBelow(root, destination_folder + "/" + name);
  if (!localrepo::ValidShelfPath(rel)) return base::Fail("destination must be inside parent working copy");
  TAVREL_TRY(ValidateShelfDestination(root, rel));
  const std::string target = root + "/" + rel;
  if (base::Status absent = requireShelfPathAbsent(target); !absent) {
    if (!base::IsExist(absent.error())) return base::Fail(absent.error());
    return base::Fail(
        base::Error::WithCauses("destination already exists: " + std::string(std::strerror(EEXIST)), {absent.error()}));
  }

  std::string folder = local_path;
  if (folder.empty()) folder = TAVREL_TRY(InspectShelf(server_id, repo_id)).LocalPath;
  if (folder.empty()) {
    // A new copy in the shelf cache: the item is checked in full before
    // anything is made there.
    if (!onCreate || !shelfItemUsable(item)) return base::Fail(std::string(kShelfSelectionRefused));
    if (!shelfDigestDecodes(item.SHA256)) return base::Fail("invalid shelf checksum");
    const std::string cache = shelfCacheFolder();
    TAVREL_TRY(ValidateIdentityPath(cache));
    const std::string candidate = base::JoinPath(cache, ShelfCacheFolderName(server_id, repo_id));
    TAVREL_TRY(requireShelfPathAbsent(candidate));
    provisioning::LocalPathCheck check = TAVREL_TRY(preflight(candidate, provisioning::kLocalPathAttach, ""));
    TAVREL_TRY(privatefile::EnsureDir(cache));
    folder = check.CanonicalPath;
  }

  localrepo::ShelfPlacement placement;
  placement.ParentRepoID = parent.ID;
  placement.ParentRoot = root;
  placement.ParentURL = parent.URL;
  placement.RelativePath = rel;
  return beginShelfFetch(server_id, repo_id, shelf_url, folder, item, placement);
}

}  // namespace tavrel::lifecycle
