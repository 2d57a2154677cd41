// import.cpp: the batched initial import.
#include "pkg/provisioning/import.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/provisioning/content.hpp"

namespace tavrel::provisioning {

// --- the client adapter ---

namespace {

// Deriving from InitialReverter is the whole signal of revert support: Import::ReadStatus looks
// for that type with a dynamic_cast. ClientInitialSVN itself must not gain this base, or a client
// without revert would look able to recover. Revert goes to the client that client::Offering
// answered, the other calls to c; neither is owned.
class RevertingClientInitialSVN final : public ClientInitialSVN, public InitialReverter {
 public:
  RevertingClientInitialSVN(client::Client& c, client::Client& r) : ClientInitialSVN(c), reverter_(r) {}
  base::Status Revert(const base::Context& ctx, const std::string& root,
                      const std::vector<std::string>& paths) override {
    TAVREL_TRY(reverter_.Revert(ctx, root, paths));
    return base::Ok();
  }

 private:
  client::Client& reverter_;
};

}  // namespace

std::unique_ptr<ClientInitialSVN> ClientInitialSVN::For(client::Client& c) {
  // Offering answers null when the client has no revert. An import through the plain adapter then
  // stops with an error if it meets missing paths.
  if (auto* r = client::Offering(&c, client::Operation::kRevert))
    return std::make_unique<RevertingClientInitialSVN>(c, *r);
  return std::make_unique<ClientInitialSVN>(c);
}

base::Status ClientInitialSVN::Checkout(const base::Context& ctx, const std::string& url, const std::string& root) {
  TAVREL_TRY(client_.Checkout(ctx, url, root));
  return base::Ok();
}

base::Result<std::vector<client::StatusEntry>> ClientInitialSVN::Status(const base::Context& ctx,
                                                                        const std::string& root,
                                                                        const std::vector<std::string>& paths) {
  return client_.Status(ctx, root, paths);
}

base::Status ClientInitialSVN::Add(const base::Context& ctx, const std::string& root,
                                   const std::vector<std::string>& paths) {
  TAVREL_TRY(client_.Add(ctx, root, paths));
  return base::Ok();
}

base::Status ClientInitialSVN::Commit(const base::Context& ctx, const std::string& root,
                                      const std::vector<std::string>& paths, const std::string& message) {
  TAVREL_TRY(client::CommitPaths(client_, ctx, root, paths, message));
  return base::Ok();
}

base::Result<int64_t> ClientInitialSVN::Revision(const base::Context& ctx, const std::string& url) {
  return client_.Revision(ctx, url);
}

// --- the import ---

namespace {

constexpr std::string_view kUnversioned = "unversioned";
constexpr std::string_view kAdded = "added";
constexpr std::string_view kIgnored = "ignored";

// Cleaned relative path -> item status word, kept up to date as paths are
// scheduled.
class StatusTable {
 public:
  explicit StatusTable(const std::vector<client::StatusEntry>& entries) {
    // Cleaning gives the keys the spelling the lookups use: an entry for docs/./x.txt is found as
    // docs/x.txt. When two entries clean to one path, emplace keeps the first.
    for (const client::StatusEntry& e : entries) items_.emplace(base::CleanPath(e.Path), e.Item);
  }

  // Whether path still has to reach the repository. A path without any
  // status is not versioned: every versioned item is listed, while an
  // unversioned folder hides its content and Subversion's own ignore rules
  // hide matching files (or list them as "ignored"); the scan already left
  // out what this system ignores, so such files are imported all the same.
  bool NeedsAdd(const std::string& path) const {
    // "added" counts as needing the import because a scheduled path is not committed yet. A run
    // that resumes after a failed commit relies on this to take such paths into its batches, while
    // Schedule leaves them out of Add.
    auto it = items_.find(path);
    return it == items_.end() || it->second == kUnversioned || it->second == kAdded || it->second == kIgnored;
  }
  bool Scheduled(const std::string& path) const {
    auto it = items_.find(path);
    return it != items_.end() && it->second == kAdded;
  }
  void MarkAdded(const std::string& path) { items_[path] = std::string(kAdded); }

 private:
  std::map<std::string, std::string> items_;
};

// The import of one run; every failure leaving Run is recorded by the caller.
class Import {
 public:
  Import(const base::Context& ctx, const Operation& op, InitialSVN& svn, const ImportLimits& limits,
         const ImportProgressFunc& progress)
      : ctx_(ctx), op_(op), root_(op.LocalPath), svn_(svn), limits_(limits), progress_(progress) {}

  // The revision after the last commit and the number of scanned paths.
  base::Result<std::pair<int64_t, int64_t>> Run() {
    TAVREL_TRY(CheckInitialContent(root_));
    if (auto st = svn_.Checkout(ctx_, op_.RepoURL, root_); !st) {
      return base::Fail(base::Errorf("checkout initial repository: %w", st.error()));
    }
    // The scan comes before ReadStatus, which may revert deleted files back into the folder. Such
    // files are versioned and need no commit, so their absence from snap costs nothing but their
    // place in the path count.
    const Snapshot snap = TAVREL_TRY(ScanInitialSnapshot(root_));
    StatusTable table = TAVREL_TRY(ReadStatus());

    std::vector<std::string> folders;
    for (const std::string& d : snap.Directories) {
      if (table.NeedsAdd(d)) folders.push_back(d);
    }
    std::vector<SnapshotFile> files;
    for (const SnapshotFile& f : snap.Files) {
      if (table.NeedsAdd(f.Path)) files.push_back(f);
    }
    // The folders are scheduled before the first file, because Subversion adds a file only below a
    // folder that is versioned or itself scheduled.
    TAVREL_TRY(CheckInitialPaths(root_, folders));
    TAVREL_TRY(Schedule(table, folders));

    ImportProgress done{0, static_cast<int>(files.size()), 0, 0};
    for (const SnapshotFile& f : files) done.BytesTotal += f.Size;
    Report(done);

    bool committed = false;
    size_t next = 0;
    while (next < files.size()) {
      const size_t end = BatchEnd(files, next);
      std::vector<std::string> batch;
      int64_t batch_bytes = 0;
      for (size_t i = next; i < end; ++i) {
        batch.push_back(files[i].Path);
        batch_bytes += files[i].Size;
      }
      TAVREL_TRY(CheckInitialPaths(root_, batch));
      TAVREL_TRY(Schedule(table, batch));
      std::vector<std::string> list;
      // New folders travel with the first batch, as Subversion refuses to commit a file whose
      // parent folder is added but not committed. Later batches name files alone.
      if (!committed) list = folders;
      list.insert(list.end(), batch.begin(), batch.end());

      base::Context commit_ctx = ctx_;
      if (progress_) {
        // The hook may run on another task, so it captures copies: its done stays at the batch's
        // start. Clamping keeps a report inside the batch. With 100 files done and a batch of 50,
        // a client count of 60 is reported as 150, and a negative one as 100.
        commit_ctx =
            client::WithCommitProgress(ctx_, [progress = progress_, done, files_in = static_cast<int64_t>(batch.size()),
                                              bytes_in = batch_bytes](const client::CommitProgress& p) {
              ImportProgress now = done;
              now.FilesDone += static_cast<int>(std::clamp<int64_t>(p.FilesDone, 0, files_in));
              now.BytesSent += std::clamp<int64_t>(p.BytesSent, 0, bytes_in);
              progress(now);
            });
      }
      // The second check of the same files: Add has run since the first, and a file that lost its
      // content meanwhile must stop the commit. On the first batch it covers the folders too.
      TAVREL_TRY(CheckInitialPaths(root_, list));
      if (auto st = svn_.Commit(commit_ctx, root_, list, kInitialImportMessage); !st) {
        return base::Fail(base::Errorf("commit initial snapshot: %w", st.error()));
      }
      committed = true;
      done.FilesDone += static_cast<int>(batch.size());
      done.BytesSent += batch_bytes;
      Report(done);
      next = end;
    }
    // Still uncommitted here means there were no files to import, as each pass of the loop either
    // commits or returns. The folders were scheduled above; without folders no commit is made.
    if (!committed && !folders.empty()) {
      TAVREL_TRY(CheckInitialPaths(root_, folders));
      if (auto st = svn_.Commit(ctx_, root_, folders, kInitialImportMessage); !st) {
        return base::Fail(base::Errorf("commit initial directories: %w", st.error()));
      }
    }
    // Asked of the repository rather than taken from a commit, because a run may find nothing left
    // to commit and still has to report a revision.
    auto revision = svn_.Revision(ctx_, op_.RepoURL);
    if (!revision) return base::Fail(base::Errorf("read published revision: %w", revision.error()));
    return std::pair<int64_t, int64_t>{*revision, static_cast<int64_t>(snap.Files.size() + snap.Directories.size())};
  }

 private:
  // The status table, after restoring versioned paths deleted locally.
  base::Result<StatusTable> ReadStatus() {
    auto entries = svn_.Status(ctx_, root_, {});
    if (!entries) return base::Fail(base::Errorf("read initial working-copy status: %w", entries.error()));
    std::vector<std::string> missing;
    for (const client::StatusEntry& e : *entries) {
      if (e.Item == "missing") missing.push_back(base::CleanPath(e.Path));
    }
    if (!missing.empty()) {
      auto* reverter = dynamic_cast<InitialReverter*>(&svn_);
      if (reverter == nullptr) return base::Fail("initial import recovery requires SVN revert support");
      if (auto st = reverter->Revert(ctx_, root_, missing); !st) {
        return base::Fail(base::Errorf("revert missing initial paths: %w", st.error()));
      }
      // The first listing still calls the restored paths missing, so the table must be built from
      // a fresh one.
      entries = svn_.Status(ctx_, root_, {});
      if (!entries) return base::Fail(base::Errorf("read recovered working-copy status: %w", entries.error()));
    }
    for (const client::StatusEntry& e : *entries) {
      // After a revert, "missing" means that the path did not come back. Without this stop the
      // table would take such entries for versioned ones, and the import would pass over them.
      if (e.Item == "conflicted" || e.Item == "missing" || e.Item == "obstructed") {
        return base::Fail(base::Errorf("unsafe working-copy status %q for %q", e.Item, base::CleanPath(e.Path)));
      }
    }
    return StatusTable(*entries);
  }

  // Schedules, in one Add, the paths of the list not scheduled yet.
  base::Status Schedule(StatusTable& table, const std::vector<std::string>& paths) {
    std::vector<std::string> selected;
    for (const std::string& p : paths) {
      if (!table.Scheduled(p)) selected.push_back(p);
    }
    if (selected.empty()) return base::Ok();
    if (auto st = svn_.Add(ctx_, root_, selected); !st) {
      return base::Fail(base::Errorf("schedule initial paths: %w", st.error()));
    }
    for (const std::string& p : selected) table.MarkAdded(p);
    return base::Ok();
  }

  // The end of the batch that starts at files[begin]: the first file always,
  // then each next one while the limits hold.
  size_t BatchEnd(const std::vector<SnapshotFile>& files, size_t begin) const {
    // files[begin] must exist. Taking it without a size check keeps the loop in Run moving when
    // one file exceeds the byte limit.
    size_t end = begin + 1;
    int64_t bytes = files[begin].Size;
    // Comparing with the room left avoids a sum that could overflow. With a limit of 1000 and
    // sizes 10, 3000, 10, 10: after the first the room is 990, so 3000 starts a new batch; there
    // the room is -2000 and nothing joins; the last two share a batch.
    while (end < files.size() && static_cast<int64_t>(end - begin) < limits_.MaxBatchFiles &&
           files[end].Size <= limits_.MaxBatchBytes - bytes) {
      bytes += files[end].Size;
      ++end;
    }
    return end;
  }

  void Report(const ImportProgress& p) const {
    if (progress_) progress_(p);
  }

  const base::Context& ctx_;
  const Operation& op_;
  const std::string root_;
  InitialSVN& svn_;
  const ImportLimits limits_;
  const ImportProgressFunc& progress_;
};

}  // namespace

base::Result<Operation> PublishInitialSnapshotWithProgress(const base::Context& ctx, Store& store,
                                                           const std::string& operation_id,
                                                           const std::string& request_id, InitialSVN& svn,
                                                           const ImportLimits& limits,
                                                           const ImportProgressFunc& progress) {
  if (limits.MaxBatchFiles < 1 || limits.MaxBatchBytes < 1) {
    return base::Fail("positive initial import limits are required");
  }
  const Operation op = TAVREL_TRY(store.StartInitialCommit(operation_id, request_id));
  auto outcome = Import(ctx, op, svn, limits, progress).Run();
  if (!outcome) {
    const base::Error& failure = outcome.error();
    // FailInitialCommit takes no context, so the failure of a cancelled run can still be stored.
    auto recorded = store.FailInitialCommit(operation_id, request_id, kInitialImportFailedCode, failure.Message());
    if (!recorded) {
      return base::Fail(base::Errorf("%v; persist failure: %w", failure.Message(), recorded.error()));
    }
    // Hands back the run's own error, not just its text, so that a caller can still find a fault
    // inside it with errcat::Find.
    return base::Fail(failure);
  }
  return store.MarkInitialSnapshotPublished(operation_id, request_id, outcome->first, outcome->second);
}

}  // namespace tavrel::provisioning
