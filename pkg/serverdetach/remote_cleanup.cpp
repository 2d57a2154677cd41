#include "pkg/serverdetach/remote_cleanup.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <utility>

#include "pkg/base/lexical_path.hpp"
#include "pkg/client/client.hpp"
#include "pkg/folderdecor/folderdecor.hpp"

namespace tavrel::serverdetach {
namespace {

using base::Fail;
using base::Status;

bool Handled(const RemoteCleanupRecord& r, const RemoteCleanupKey& key) {
  return r.ServerID == key.ServerID && r.RepoID == key.RepoID && r.RemoteDeletionObserved;
}

bool Unsettled(std::string_view word) { return !word.empty() && word != "normal" && word != "none"; }

// Under the product's metadata folder, which goes with the clean-up anyway.
bool InMetadata(const std::string& rel) { return rel == ".tavrel" || rel.starts_with(".tavrel/"); }

// Entries name paths relative to the root, or absolute ones under it. A
// backslash is part of a file name here, not a separator, so it is kept.
std::string RelativeTo(const std::string& root, const std::string& path) {
  std::string p = path;
  if (base::IsAbsPath(p)) {
    const std::string r = base::CleanPath(root);
    p = base::CleanPath(p);
    if (p == r) return ".";
    if (p.starts_with(r + "/")) p = p.substr(r.size() + 1);
  }
  return base::CleanPath(p);
}

bool HasSvnMetadata(const std::string& root) {
  struct stat st {};
  return ::lstat((std::filesystem::path(root) / ".svn").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

base::Result<std::vector<client::StatusEntry>> SvnStatus(const std::function<std::string()>& native_svn_path,
                                                         const base::Context& ctx, const std::string& root) {
  client::Options opts;
  opts.SvnPath = "svn";
  if (native_svn_path) opts.NativeSVNPath = native_svn_path();
  opts.Timeout = std::chrono::seconds(30);
  return client::New(std::move(opts))->Status(ctx, root, {});
}

}  // namespace

namespace detail {

std::string preservedCopyStatus(const std::string& root, const base::Result<std::vector<client::StatusEntry>>& status) {
  if (!status) return std::string(kPreservedUnknown);
  for (const auto& e : *status) {
    if (InMetadata(RelativeTo(root, e.Path))) continue;
    if (Unsettled(e.Item) || Unsettled(e.Props) || e.Conflicted) return std::string(kPreservedChanged);
  }
  return std::string(kPreservedClean);
}

Status inspectPreservedCopies(const base::Context& ctx, const RemoteCleanupServices& services,
                              const RemoteCleanupKey& key) {
  if (services.lifecycle == nullptr) return Fail("repository lifecycle store is unavailable");
  const WorkingCopyStatusFunc status =
      services.status ? services.status : [&services](const base::Context& c, const std::string& root) {
        return SvnStatus(services.native_svn_path, c, root);
      };
  for (const auto& r : services.lifecycle->List()) {
    if (!Handled(r, key) || r.RemoteCleanupStarted) continue;
    // The product's own decoration is no change of the user's: it goes
    // first, so that the status does not count its desktop.ini. Should it
    // stay (the removal failing), the copy reads as changed, the safe side;
    // the clean-up itself then fails on it.
    base::IgnoreError(folderdecor::UnmarkManagedFolder(r.LocalPath),
                      "the clean-up removes the decoration again and fails on it");
    // svn answers a folder that is no working copy with a warning and an
    // empty, successful status: without metadata the copy's state is unknown.
    std::string word = HasSvnMetadata(r.LocalPath) ? preservedCopyStatus(r.LocalPath, status(ctx, r.LocalPath))
                                                   : std::string(kPreservedUnknown);
    // The query sees one folder only; the second may hold other work.
    if (!r.PreservedAlternatePath.empty()) word = std::string(kPreservedUnknown);
    TAVREL_TRY(services.lifecycle->RecordPreservedCopyStatus(r.OperationID, word));
  }
  return base::Ok();
}

}  // namespace detail

Status CleanupRemoteDeletedCopies(const base::Context& ctx, const RemoteCleanupServices& services,
                                  const RemoteCleanupKey& key) {
  if (services.lifecycle == nullptr) return Fail("repository lifecycle store is unavailable");
  RemoteCleanupLifecycle& store = *services.lifecycle;
  std::vector<base::Error> errors;
  auto record_failure = [&](const std::string& operation_id, const base::Error& failure) {
    errors.push_back(failure);
    if (auto recorded = store.RecordRemoteCleanupError(operation_id, failure); !recorded) {
      errors.push_back(recorded.error());
    }
  };

  for (const auto& r : store.List()) {
    if (!Handled(r, key) || r.LocalCleanupCompleted) continue;
    if (auto checked = store.CheckRemoteCleanupPaths(r.OperationID); !checked) {
      record_failure(r.OperationID, checked.error());
      continue;
    }
    if (!r.RemoteCleanupStarted) {
      TAVREL_TRY(detail::inspectPreservedCopies(ctx, services, key));
      const RemoteCleanupRecord current = TAVREL_TRY(store.Get(r.OperationID));
      TAVREL_TRY(store.BeginRemoteCleanup(r.OperationID, current.PreservedCopyStatus));
    }
    std::vector<std::string> folders{r.LocalPath};
    if (!r.PreservedAlternatePath.empty() && r.PreservedAlternatePath != r.LocalPath) {
      folders.push_back(r.PreservedAlternatePath);
    }
    // The folder stops being the product's: its decoration goes with the
    // metadata.
    Status unmarked = base::Ok();
    for (const auto& folder : folders) {
      if (unmarked = folderdecor::UnmarkManagedFolder(folder); !unmarked) break;
    }
    if (!unmarked) {
      record_failure(r.OperationID, base::Errorf("restore ordinary folder icon: %w", unmarked.error()));
      continue;
    }
    Status stripped = base::Ok();
    if (!services.strip_metadata) {
      stripped = Fail("working-copy metadata cleanup is unavailable");
    } else {
      for (const auto& folder : folders) {
        stripped = services.strip_metadata(ctx, folder, r.DetachOperationID);
        if (!stripped) break;
      }
    }
    if (!stripped) {
      record_failure(r.OperationID, stripped.error());
      continue;
    }
    if (auto completed = store.CompleteRemoteCleanup(r.OperationID); !completed) errors.push_back(completed.error());
  }
  if (errors.empty()) return base::Ok();
  return Fail(base::Join(std::move(errors)));
}

}  // namespace tavrel::serverdetach
