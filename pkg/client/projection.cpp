// projection.cpp: the projection-complete forwarding and the projection conflict error.
#include <algorithm>

#include "pkg/base/format.hpp"
#include "pkg/client/exec_client.hpp"

namespace tavrel::client {

std::string ProjectionConflictError::Text() const {
  // The text carries just the count of files; the paths and the revision travel in the payload
  // that Err attaches.
  return base::Sprintf("local reconciliation needs a decision for %d retained files; no files removed or published",
                       Files.size());
}

base::Error ProjectionConflictError::Err() const { return base::Error::WithPayload(*this, Text()); }

ProjectionConflictError NewProjectionConflict(int64_t revision, std::vector<ProjectionConflict> files) {
  // Sorting by path makes the order independent of how the conflicts were found, and entries with
  // an equal path keep the order they came in.
  std::stable_sort(files.begin(), files.end(),
                   [](const ProjectionConflict& a, const ProjectionConflict& b) { return a.Path < b.Path; });
  return ProjectionConflictError{revision, std::move(files)};
}

base::Status ExecClient::CompleteWorkingCopyProjection(const base::Context& ctx, const std::string& wc) {
  // With no completion callback set there is nothing to forward to, which counts as success.
  if (!projection_complete()) return base::Ok();
  return projection_complete()(ctx, wc);
}

}  // namespace tavrel::client
