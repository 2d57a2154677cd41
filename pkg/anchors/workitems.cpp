// workitems.cpp: what the daemon answers when a cleanup or update of an
// anchor's working copy is about to remove a placeholder, and the
// completion that puts the placeholders back afterwards.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "pkg/anchors/manager.hpp"
#include "pkg/config/config.hpp"

namespace tavrel::anchors {

namespace fs = std::filesystem;

base::Status anchorManager::projectSVNWorkItem(const base::Context& ctx, const config::Repo&,
                                               const client::ProjectionRemoval&) {
  TAVREL_TRY(ctx.Err());
  return base::Fail("CFAPI projection coordinator is unavailable");
}

base::Status anchorManager::completeSVNWorkItems(const base::Context& ctx, const config::Repo& repo) {
  TAVREL_TRY(ctx.Err());
  const fs::path record = fs::path(repo.LocalPath) / ".tavrel" / "anchor-reprojection.json";
  struct stat st {};
  if (::lstat(record.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Ok();
    return base::Fail(base::Errorf("inspect %s: %s", record.string(), std::strerror(errno)));
  }
  return base::Fail("CFAPI projection coordinator is unavailable");
}

}  // namespace tavrel::anchors
