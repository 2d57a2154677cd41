// remote_listing.hpp: browsing a repository's current tree and adopting paths into sparse working copies.
//
// Each operation is an optional one-method capability that callers find by
// asking the client: listing a folder, copying a file by URL, changing a
// path's sparse depth, adopting paths fetched outside the working copy at a
// revision (one or a batch), and taking plain additions out of the schedule.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::client {

// One child of a listed folder at the repository's current revision.
struct RemoteEntry {
  std::string Name;
  std::string Kind;      // "file" or "dir"
  int64_t Size = 0;      // a folder: -1 through the helper, 0 on the command line
  int64_t Revision = 0;  // the revision in which the child last changed
  friend bool operator==(const RemoteEntry&, const RemoteEntry&) = default;
};

class ImmediateLister {
 public:
  virtual ~ImmediateLister() = default;
  // The children of the folder at url (trimmed; empty: "svn list requires a
  // repository URL"). Helper road: needs "history_list_v1".
  [[nodiscard]] virtual base::Result<std::vector<RemoteEntry>> ListImmediate(const base::Context& ctx,
                                                                             const std::string& url) = 0;
};

class URLCatter {
 public:
  virtual ~URLCatter() = default;
  // Copies the file at url into dest (absolute, must not exist: "svn cat
  // refuses to overwrite %s"); the command line writes it owner-only.
  [[nodiscard]] virtual base::Status CatURL(const base::Context& ctx, const std::string& url,
                                            const std::string& dest) = 0;
};

class DepthSetter {
 public:
  virtual ~DepthSetter() = default;
  // Sets the sparse depth ("empty", "files", "immediates", "infinity") of rel
  // ("" or "." for the root) in wc and returns the update answer text.
  [[nodiscard]] virtual base::Result<std::string> UpdateSetDepth(const base::Context& ctx, const std::string& wc,
                                                                 const std::string& rel, const std::string& depth) = 0;
};

class PathAdopter {
 public:
  virtual ~PathAdopter() = default;
  // UpdateAdoptPathDepth at depth "infinity".
  [[nodiscard]] virtual base::Result<std::string> UpdateAdoptPath(const base::Context& ctx, const std::string& wc,
                                                                  const std::string& rel, int64_t revision) = 0;
};

class PathDepthAdopter {
 public:
  virtual ~PathDepthAdopter() = default;
  // Brings rel, fetched outside the working copy, into wc at revision with
  // depth "empty" or "infinity"; returns the update answer text.
  [[nodiscard]] virtual base::Result<std::string> UpdateAdoptPathDepth(const base::Context& ctx, const std::string& wc,
                                                                       const std::string& rel, int64_t revision,
                                                                       const std::string& depth) = 0;
};

class AdoptBatchChecker {
 public:
  virtual ~AdoptBatchChecker() = default;
  // Ok when batch adoption can run: a helper with "sparse_adopt_batch_v1".
  [[nodiscard]] virtual base::Status CheckAdoptBatch(const base::Context& ctx) = 0;
};

class PathsDepthAdopter {
 public:
  virtual ~PathsDepthAdopter() = default;
  // Adopts 1..16 paths at revision (above 0) in one helper command; the
  // answer must carry that revision and no conflicts.
  [[nodiscard]] virtual base::Result<std::string> UpdateAdoptPathsDepth(const base::Context& ctx, const std::string& wc,
                                                                        const std::vector<std::string>& rels,
                                                                        int64_t revision, const std::string& depth) = 0;
};

class PlainAddUnscheduler {
 public:
  virtual ~PlainAddUnscheduler() = default;
  // Takes 1..512 paths scheduled as plain additions out of the schedule,
  // keeping the files. Helper only.
  [[nodiscard]] virtual base::Status UnschedulePlainAdds(const base::Context& ctx, const std::string& wc,
                                                         const std::vector<std::string>& paths) = 0;
};

}  // namespace tavrel::client
