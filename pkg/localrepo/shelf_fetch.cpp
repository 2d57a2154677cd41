// shelf_fetch.cpp: a download of one item of an upload shelf, recorded on the
// shelf's record before it starts and moved through its states by the
// provisioner; at most one is pending per shelf.
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/localrepo/localrepo.hpp"
#include "pkg/localrepo/rules.hpp"

namespace tavrel::localrepo {
namespace {

// Records one download on a shelf's record and moves it from queued or running to complete or
// failed. Arguments are checked before the record is touched, while the checks on the record
// itself run inside the callback given to update, next to the change they guard. Queueing creates
// a new identifier that later state changes must present, so a caller holding the identifier of a
// replaced download is refused.
constexpr std::string_view kFetchQueued = "queued";
constexpr std::string_view kFetchRunning = "running";
constexpr std::string_view kFetchComplete = "complete";
constexpr std::string_view kFetchFailed = "failed";

bool isHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool pending(const ShelfFetch& f) { return f.State == kFetchQueued || f.State == kFetchRunning; }

}  // namespace

bool ValidShelfPath(std::string_view path) {
  // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
  // end before it.
  if (path.empty() || path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view segment = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    // An empty segment covers a leading, trailing or doubled slash: "a/" leaves "" after its last
    // slash.
    if (segment.empty() || segment == "." || segment == "..") return false;
    // Windows drops a trailing dot or blank and would name another file.
    if (segment.back() == '.' || base::TrimSpace(segment.substr(segment.size() - 1)).empty()) return false;
    // Whole segments are compared without letter case, so ".SVN" is refused while ".svnx" passes.
    std::string lower = base::ToLower(segment);
    if (lower == ".svn" || lower == ".tavrel") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

base::Result<Record> Store::QueueShelfFetch(const std::string& operation_id, const std::string& upload_id,
                                            const std::string& item_path, const std::string& sha256, int64_t size,
                                            const std::optional<ShelfPlacement>& placement) {
  if (placement && (placement->ParentRepoID.empty() || placement->ParentRoot.empty() || placement->ParentURL.empty() ||
                    !ValidShelfPath(placement->RelativePath))) {
    return base::Fail("invalid shelf placement");
  }
  if (upload_id.empty() || !ValidShelfPath(item_path) || !isHexDigest(sha256) || size < 0) {
    return base::Fail("invalid shelf selection");
  }
  return update(operation_id, [&](Record& r) -> base::Status {
    if (r.Purpose != kPurposeUploadShelf || r.Access != "r" ||
        (r.State != kStateAttached && r.State != kStateAttaching)) {
      return base::Fail("shelf is not available");
    }
    // An ended download may be replaced, but a pending one keeps its place until it completes or
    // fails.
    if (pending(r.ShelfFetch)) return base::Fail("shelf download is already pending");
    ShelfFetch fetch;
    fetch.Placement = placement.value_or(ShelfPlacement{});
    fetch.ID = base::Uuid::NewRandom().String();
    fetch.UploadID = upload_id;
    fetch.RepoPath = item_path;
    // The digest check accepts both letter cases; storing lower case gives equal digests one
    // spelling.
    fetch.SHA256 = base::ToLower(sha256);
    fetch.Size = size;
    fetch.State = kFetchQueued;
    r.ShelfFetch = std::move(fetch);
    return base::Ok();
  });
}

base::Result<Record> Store::SetShelfFetchState(const std::string& operation_id, const std::string& fetch_id,
                                               const std::string& state, const std::optional<base::Error>& cause) {
  return update(operation_id, [&](Record& r) -> base::Status {
    // Once a download has ended it is no longer pending, so complete and failed are final even for
    // the right identifier.
    if (fetch_id.empty() || fetch_id != r.ShelfFetch.ID || !pending(r.ShelfFetch)) {
      return base::Fail("shelf download is no longer pending");
    }
    if (state != kFetchRunning && state != kFetchComplete && state != kFetchFailed) {
      return base::Fail("invalid shelf download state");
    }
    r.ShelfFetch.State = state;
    // Without a cause the earlier message is cleared, so an old retry error does not outlive the
    // next change.
    r.ShelfFetch.Error = cause ? cause->Message() : "";
    return base::Ok();
  });
}

}  // namespace tavrel::localrepo
