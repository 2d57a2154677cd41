// local_states.cpp: the in-sync state of each local file of a connected
// anchor, kept in step with the working copy's Subversion status: the
// observation loop, its turns and slices, the proof and adoption of files
// that were downloaded as remote placeholders, and the states sent to the
// helper.
#include "pkg/anchors/local_states.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include "internal/winlayer/placeholder_state.hpp"
#include "pkg/anchors/manager.hpp"
#include "pkg/anchorseed/anchorseed.hpp"
#include "pkg/anchortree/identity.hpp"
#include "pkg/anchortree/tree_file.hpp"
#include "pkg/base/ascii.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/provisioner/local_intent.hpp"
#include "pkg/runtime/kill_point.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::anchors {

namespace {

using namespace std::chrono_literals;

constexpr int kTurnBatches = 8;
constexpr auto kTurnBudget = 500ms;
constexpr auto kBatchLimit = 2s;
constexpr auto kApplyLimit = 2s;
constexpr auto kProofLimit = 120s;
constexpr auto kPassUnderWay = 250ms;
constexpr auto kPassRest = 3s;

struct localDirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// One directory entry as the walk needs it.
struct walkEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

bool MetadataFolder(std::string_view name) { return base::EqualFold(name, ".svn") || base::EqualFold(name, ".tavrel"); }

// A 64-bit mix of x (splitmix64's finaliser): the walk's digest sums the
// hashes of its entries, so each must spread over every bit.
uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

uint64_t EntryHash(std::string_view kind, const std::string& path, const anchorFileSeen* file = nullptr) {
  uint64_t h = Mix(std::hash<std::string_view>{}(kind) ^ Mix(std::hash<std::string>{}(path)));
  if (file == nullptr) return h;
  const winlayer::ContentStamp& s = file->stamp;
  for (int64_t v : {static_cast<int64_t>(file->inode), static_cast<int64_t>(s.dev), s.size, s.mtime_sec, s.mtime_nsec,
                    s.ctime_sec, s.ctime_nsec}) {
    h = Mix(h ^ static_cast<uint64_t>(v));
  }
  return h;
}

// The walk of one slice: state that lives for one call of
// anchorLocalStateBatch.
class localWalk {
 public:
  localWalk(const base::Context& ctx, std::string root, std::string& cursor, anchorLocalMemory* memory,
            const anchorQuietKey& key)
      : ctx_(ctx), root_(std::move(root)), cursor_(cursor), resumed_(cursor.empty()), memory_(memory), key_(key) {}

  // Walks the whole folder, or up to the slice's last file.
  base::Status run() {
    if (memory_ != nullptr) memory_->remoteOnly.StartLook();
    TAVREL_TRY(folder(""));
    if (!stopped_) {
      cursor_.clear();
      if (memory_ != nullptr) memory_->remoteOnly.FinishRound(true);
    }
    return base::Ok();
  }
  std::vector<std::string>& taken() { return taken_; }
  std::map<std::string, anchorFileSeen>& seen() { return seen_; }
  const anchorWalkDigest& digest() const { return digest_; }

 private:
  base::Status folder(const std::string& rel) {
    const std::string abs = rel.empty() ? root_ : root_ + "/" + rel;
    const int fd = ::open(abs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return base::Fail(base::ErrnoError("open", abs, errno));
    std::unique_ptr<DIR, localDirCloser> dir(::fdopendir(fd));
    if (!dir) {
      const int err = errno;
      ::close(fd);
      return base::Fail(base::ErrnoError("fdopendir", abs, err));
    }
    std::vector<walkEntry> entries;
    errno = 0;
    while (const dirent* e = ::readdir(dir.get())) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") entries.push_back({std::string(name), e->d_type});
      errno = 0;
    }
    if (errno != 0) return base::Fail(base::ErrnoError("readdir", abs, errno));
    std::sort(entries.begin(), entries.end(), [](const walkEntry& a, const walkEntry& b) { return a.name < b.name; });
    for (walkEntry& e : entries) {
      TAVREL_TRY(ctx_.Err());
      const std::string path = rel.empty() ? e.name : rel + "/" + e.name;
      struct stat st {};
      bool statted = false;
      if (e.type == DT_UNKNOWN) {
        if (::fstatat(::dirfd(dir.get()), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;
          return base::Fail(base::ErrnoError("lstat", abs + "/" + e.name, errno));
        }
        statted = true;
        e.type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
      if (e.type == DT_DIR) {
        if (MetadataFolder(e.name)) continue;
        const bool first = resumed_ || anchortree::AnchorWalkBefore(cursor_, path);
        if (first || path == cursor_ || cursor_.starts_with(path + "/")) {
          if (first) digest_.add(EntryHash("dir", path));
          TAVREL_TRY(folder(path));
          if (stopped_) return base::Ok();
        }
        continue;
      }
      if (!resumed_) {
        if (!anchortree::AnchorWalkBefore(cursor_, path)) continue;
        resumed_ = true;
      }
      if (e.type == DT_LNK) {
        digest_.add(EntryHash("link", path));
        continue;
      }
      cursor_ = path;
      if (!statted) {
        if (::fstatat(::dirfd(dir.get()), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          digest_.add(EntryHash("gone", path));
          continue;
        }
      }
      const anchorFileSeen file{static_cast<uint64_t>(st.st_ino), winlayer::ContentStampOf(st)};
      digest_.add(EntryHash("file", path, &file));
      if (takes(path, st.st_mode, file)) {
        taken_.push_back(path);
        seen_[path] = file;
      }
      if (taken_.size() == kLocalStateBatch) {
        stopped_ = true;
        return base::Ok();
      }
    }
    return base::Ok();
  }

  // A file whose bytes are all here: an ordinary file, or a placeholder
  // with all its bytes (a local file's, or a downloaded remote one, which
  // the slice proves and adopts before it gets a state). Reading one whose
  // bytes are not all here would fetch them. A file whose last look sent
  // no state, unchanged since under the same key, is not taken.
  bool takes(const std::string& path, mode_t mode, const anchorFileSeen& file) const {
    const std::optional<std::string> clean = anchortree::CleanAnchorIdentity(path);
    if (!clean || *clean != path) return false;
    if (!S_ISREG(mode)) return false;
    auto abs = [&] { return root_ + "/" + path; };
    if (memory_ == nullptr) return !winlayer::RecallsOnRead(abs());
    if (memory_->settled.settled(file.inode, file.stamp, key_)) return false;
    return !memory_->remoteOnly.RecallsOnRead(file.inode, file.stamp, abs);
  }

  const base::Context& ctx_;
  const std::string root_;
  std::string& cursor_;
  bool resumed_;
  bool stopped_ = false;
  std::vector<std::string> taken_;
  std::map<std::string, anchorFileSeen> seen_;
  anchorWalkDigest digest_;
  anchorLocalMemory* memory_;
  const anchorQuietKey key_;
};

// The status row's path relative to the anchor folder with forward
// slashes; none for an absolute path outside it.
std::optional<std::string> LocalRowPath(const std::string& row, const std::string& root) {
  std::string path = row;
  std::replace(path.begin(), path.end(), '\\', '/');
  if (!base::IsAbsPath(path)) return path;
  const std::string inside = base::CleanPath(root) + "/";
  path = base::CleanPath(path);
  if (!path.starts_with(inside)) return std::nullopt;
  return path.substr(inside.size());
}

// One state for the helper to set.
struct localStateSend {
  std::string path;
  std::string usn;
  bool in_sync = false;
};

// The helper sets a few states at once (each waits mostly on the platform),
// so the sends of a slice share that many tasks. A command starts only
// while the budget lasts; a refused or late one is looked at again in the
// next pass.
constexpr size_t kStateSendsAtOnce = 8;

void sendLocalStates(const base::Context& ctx, const base::Context& budget, anchorbridge::anchorBridge& bridge,
                     const std::vector<localStateSend>& sends) {
  runtime::ForEachSideBySide("anchor.state-set", sends.size(), kStateSendsAtOnce, [&](size_t i) {
    if (budget.IsDone()) return;
    const localStateSend& s = sends[i];
    base::IgnoreError(bridge.setLocalState(ctx, s.path, s.usn, s.in_sync),
                      "a refused or late state is looked at again in the next pass");
  });
}

}  // namespace

// ---- the walk and the turn ----

base::Result<anchorLocalBatch> anchorLocalStateBatch(const base::Context& ctx, const std::string& root,
                                                     std::string& cursor, const anchorLocalStateQuery& query,
                                                     anchorLocalMemory* memory, const anchorQuietKey& key) {
  const std::string before = cursor;
  auto failed = [&](base::Error err) -> base::Result<anchorLocalBatch> {
    cursor = before;
    return base::Fail(std::move(err));
  };
  localWalk walk(ctx, root, cursor, memory, key);
  if (base::Status walked = walk.run(); !walked) return failed(walked.error());
  const std::vector<std::string>& taken = walk.taken();
  anchorLocalBatch out;
  out.digest = walk.digest();
  out.seen = std::move(walk.seen());
  if (taken.empty()) return out;
  base::Result<std::vector<anchorbridge::cfapiAnswer>> states = query(ctx, taken);
  if (!states) return failed(states.error());
  if (states->size() != taken.size()) return failed(base::Error::New(std::string(kErrLocalBatchMismatch)));
  for (size_t i = 0; i < taken.size(); i++) {
    anchorbridge::cfapiAnswer& s = (*states)[i];
    if (!s.ok || s.partial || s.usn.empty()) continue;
    out.eligible.push_back(taken[i]);
    out.candidates.emplace(taken[i], std::move(s));
  }
  return out;
}

bool anchorLocalStateTurn(const base::Context& ctx, std::string& cursor,
                          const std::function<base::Status(const base::Context&)>& batch) {
  auto [turn, end_turn] = base::Context::WithTimeout(ctx, kTurnBudget);
  base::ScopeExit end([&] { end_turn(); });
  for (int i = 0; i < kTurnBatches; i++) {
    if (ctx.IsDone()) return false;
    const std::string before = cursor;
    auto [limited, cancel] = base::Context::WithTimeout(ctx, kBatchLimit);
    const base::Status done = batch(limited);
    cancel();
    if (!done) {
      cursor = before;
      return false;
    }
    if (cursor.empty()) return false;
    if (turn.IsDone()) return true;
  }
  return true;
}

// ---- the loop ----

void anchorManager::observeLocalStates(const base::Context& ctx, anchorbridge::anchorBridge& bridge,
                                       const localrepo::Record& record) {
  anchorTreeRefresh refresh;
  anchorDirectoryCursor directories;
  std::string cursor;
  anchorLocalMemory memory;
  // What a folder download noted for these passes goes with them.
  base::ScopeExit forget([&] { batchAdoptions_.forget(record.LocalPath); });
  while (!ctx.IsDone()) {
    const bool more = anchorLocalStateTurn(ctx, cursor, [&](const base::Context& batch) {
      base::Status done = refreshLocalStatesDuring(batch, ctx, bridge, cursor, record, &memory);
      if (!done && !ctx.IsDone()) opts_.log.Debugf("local states of %s: %v", record.LocalPath, done.error());
      return done;
    });
    if (!more && !ctx.IsDone()) {
      refreshRemoteTree(ctx, bridge, refresh, record);
      base::IgnoreError(refreshDirectoryStates(ctx, bridge, directories, record, memory.round.last),
                        "the folder states are tried again after the next pass");
    }
    if (!ctx.Sleep(more ? kPassUnderWay : kPassRest)) return;
  }
}

// ---- one slice ----

base::Status anchorManager::refreshLocalStatesDuring(const base::Context& batch, const base::Context& observation,
                                                     anchorbridge::anchorBridge& bridge, std::string& cursor,
                                                     const localrepo::Record& record, anchorLocalMemory* memory) {
  // Read before the walk, the mount's change mark first: a change made
  // while the slice runs leaves what it settles under a key that no longer
  // matches, and the mark past the one read.
  const bool walk_begins = memory != nullptr && cursor.empty();
  std::optional<std::string> mark;
  if (walk_begins) mark = winlayer::ReadChangeMark(record.LocalPath);
  const anchorQuietKey key = anchorReadQuietKey(record.LocalPath, bridge.changes(), verbChanges());
  if (walk_begins) {
    if (memory->round.spare(mark, key)) return base::Ok();
    memory->round.begin(std::move(mark), key);
  }
  anchorWalkDigest walked;
  bool took = false;
  base::Status done = refreshLocalSlice(batch, observation, bridge, cursor, record, memory, key, walked, took);
  if (memory == nullptr) return done;
  if (!done) {
    // A walk that cannot get past a slice would never end again, and what
    // changed after it would never reach the folders: until a walk ends,
    // they are looked at every time.
    memory->round.fail();
    return done;
  }
  const bool ended = cursor.empty();
  memory->round.add(walked, ended, took);
  if (ended) memory->settled.finishRound();
  return done;
}

base::Status anchorManager::refreshLocalSlice(const base::Context& batch, const base::Context& observation,
                                              anchorbridge::anchorBridge& bridge, std::string& cursor,
                                              const localrepo::Record& record, anchorLocalMemory* memory,
                                              const anchorQuietKey& key, anchorWalkDigest& walked, bool& took) {
  const std::string before = cursor;
  auto query = [&](const base::Context& c,
                   const std::vector<std::string>& paths) -> base::Result<std::vector<anchorbridge::cfapiAnswer>> {
    std::string input;
    for (const std::string& p : paths) input += p + "\n";
    base::Result<anchorbridge::cfapiAnswer> answer = call(c, input, {"file-states", "--root", record.LocalPath});
    if (!answer || !answer->ok) return base::Fail(std::string(kErrLocalBatchUnavailable));
    return std::move(answer->states);
  };
  // The slice is read without the local-intent lock: a file delete holds
  // its folder in the kernel while it waits for that lock, so a walk there
  // cannot end before the delete does. What is read is applied only under
  // the lock, and the helper refuses a state whose item changed since.
  if (intentWaiters()) return base::Fail(commit::ErrLocalStatusBusy());
  TAVREL_TRY(runtime::HoldPoint(observation, runtime::kHoldAnchorLocalWalk));
  base::Result<anchorLocalBatch> slice = anchorLocalStateBatch(batch, record.LocalPath, cursor, query, memory, key);
  if (!slice) return base::Fail(slice.error());
  walked = slice->digest;
  took = !slice->seen.empty();
  if (observation.IsDone() || slice->eligible.empty()) return observation.Err();
  auto failed = [&](base::Error err) -> base::Status {
    cursor = before;
    return base::Fail(std::move(err));
  };
  base::Result<std::set<std::string>> verified = verifyLocalStateCandidates(observation, slice->candidates, record);
  if (!verified) return failed(verified.error());
  for (size_t at = 0; at < slice->eligible.size(); at += kLocalStateBatch) {
    const std::vector<std::string> paths(
        slice->eligible.begin() + static_cast<std::ptrdiff_t>(at),
        slice->eligible.begin() + static_cast<std::ptrdiff_t>(std::min(slice->eligible.size(), at + kLocalStateBatch)));
    std::vector<std::string> settled;
    base::Status applied = applyLocalStates(observation, bridge, slice->candidates, paths, *verified, record, &settled);
    if (!applied) return failed(applied.error());
    if (memory == nullptr) continue;
    for (const std::string& path : settled) {
      auto seen = slice->seen.find(path);
      if (seen != slice->seen.end()) memory->settled.remember(seen->second.inode, seen->second.stamp, key);
    }
  }
  return observation.Err();
}

base::Result<std::set<std::string>> anchorManager::verifyLocalStateCandidates(const base::Context& ctx,
                                                                              const anchorLocalCandidates& candidates,
                                                                              const localrepo::Record& record) {
  std::shared_ptr<ipcserver::RepoState> state =
      opts_.contract != nullptr ? opts_.contract->RepoState(record.ServerID, record.RepoID) : nullptr;
  if (!state) return base::Fail(ipcserver::ErrDepthUnavailable());
  std::set<std::string> verified;
  // Files with their state set need a folder download's note no more.
  std::vector<std::string> settled;
  base::ScopeExit drop([&] { batchAdoptions_.dropAdopted(record.LocalPath, settled); });
  for (const auto& [path, s] : candidates) {
    // A placeholder without the local-file marker was downloaded: the
    // helper's state-set would give it the marker, so it is first proven
    // to hold the repository's bytes and adopted.
    if (!s.placeholder || s.local) {
      settled.push_back(path);
      continue;
    }
    // A folder download under way proves and adopts this file itself; a
    // later pass sets its state.
    if (batchAdoptions_.claimed(record.LocalPath, path)) continue;
    const anchortree::ParsedAnchorIdentity parsed = anchortree::ParseAnchorRemoteIdentity(s.identity);
    if (!parsed.ok || parsed.path != path) continue;
    int64_t revision = parsed.revision;
    if (revision == 0) {
      base::Result<int64_t> seeded = anchorseed::readAnchorSeedRevision(record.LocalPath);
      if (!seeded) continue;
      revision = *seeded;
    }
    if (revision < 1) continue;
    // The filter takes a whole placeholder out of sync only when a program
    // changed it (a write, or an open that truncated it, which fetches
    // nothing): those bytes are the user's change of the file at its
    // revision, which no proof of a delivery can pass.
    const bool written = !s.in_sync;
    if (!written) {
      base::Status proven = [&] {
        auto [proof, cancel] = base::Context::WithTimeout(ctx, kProofLimit);
        base::ScopeExit end([&] { cancel(); });
        // The state this batch read serves the proof.
        return integrity_->verifyAnchorIntegrity(proof, s.identity, revision, record, &s);
      }();
      if (!proven) {
        TAVREL_TRY(ctx.Err());
        if (!base::Is(proven.error(), commit::ErrLocalStatusBusy())) {
          opts_.log.Warnf("download integrity: %s: %v", path, proven.error());
        }
        continue;
      }
    }
    if (intentWaiters()) return base::Fail(commit::ErrLocalStatusBusy());
    auto [adoption, cancel] = base::Context::WithTimeout(ctx, kProofLimit);
    base::ScopeExit end([&] { cancel(); });
    if (opts_.lifecycle) TAVREL_TRY(fetchAuthority(record));
    if (written) {
      TAVREL_TRY(state->AdoptWritten(adoption, parsed.path, revision));
    } else if (!batchAdoptions_.adoptedAs(record.LocalPath, path, s.identity)) {
      // A file a folder download adopted with this very identity is in the
      // working copy already: asking its status again would only say so.
      TAVREL_TRY(state->Adopt(adoption, parsed.path, revision));
    }
    verified.insert(path);
  }
  return verified;
}

base::Status anchorManager::applyLocalStates(const base::Context& ctx, anchorbridge::anchorBridge& bridge,
                                             const anchorLocalCandidates& candidates,
                                             const std::vector<std::string>& paths,
                                             const std::set<std::string>& verified, const localrepo::Record& record,
                                             std::vector<std::string>* settled) {
  std::shared_ptr<ipcserver::RepoState> state =
      opts_.contract != nullptr ? opts_.contract->RepoState(record.ServerID, record.RepoID) : nullptr;
  if (!state) return base::Fail(ipcserver::ErrDepthUnavailable());
  // The budget decides which commands start; each command keeps ctx, since
  // the bridge takes a command whose context ends for a helper that no
  // longer answers and stops it.
  auto [budget, cancel] = base::Context::WithTimeout(ctx, kApplyLimit);
  base::ScopeExit end([&] { cancel(); });
  // The status is read outside the local-intent lock, for the reason the
  // slice is; the lock is taken for the states sent.
  return state->WithLocalStatus(budget, paths, [&](const std::vector<client::StatusEntry>& rows) -> base::Status {
    provisioner::LocalIntentRelease held = TAVREL_TRY(enterObserverIntent());
    TAVREL_TRY(fetchAuthority(record));
    std::vector<localStateSend> sends;
    // A file a folder download noted as adopted that the working copy does
    // not show versioned is adopted on the usual road next time.
    std::vector<std::string> unknown;
    for (const client::StatusEntry& row : rows) {
      const std::optional<std::string> rel = LocalRowPath(row.Path, record.LocalPath);
      if (!rel) continue;
      auto it = candidates.find(*rel);
      if (it == candidates.end()) continue;
      const std::optional<bool> in_sync = anchorSVNLocalState(row.Item, row.Props, row.Conflicted);
      if (!in_sync) {
        unknown.push_back(*rel);
        if (settled != nullptr) settled->push_back(*rel);
        continue;
      }
      const anchorbridge::cfapiAnswer& c = it->second;
      if (c.placeholder && !c.local && !verified.contains(*rel)) continue;
      if (c.placeholder && c.local && c.in_sync == *in_sync) {
        if (settled != nullptr) settled->push_back(*rel);
        continue;
      }
      sends.push_back({*rel, c.usn, *in_sync});
    }
    batchAdoptions_.dropAdopted(record.LocalPath, unknown);
    sendLocalStates(ctx, budget, bridge, sends);
    return budget.Err();
  });
}

}  // namespace tavrel::anchors
