// observation.hpp: what keeps a connected anchor in step while its helper
// runs: the walk of local files and their in-sync states, the server's
// tree carried into the placeholders, the folders' in-sync states, and the
// damage inspection. The state each loop keeps lives here; the steps are
// members of anchorManager (manager.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/winlayer/placeholder_state.hpp"
#include "pkg/anchortree/tree_file.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::anchors {

// A file as a walk saw it.
struct anchorFileSeen {
  uint64_t inode = 0;
  winlayer::ContentStamp stamp;
  bool operator==(const anchorFileSeen&) const = default;
};

// What tells a quiet anchor from one where something changed, read before
// a look: the changes of the daemon's making to the helper's states (its
// session's commands, fetches and transfers, and its one-shot verbs that
// write), and the working copy's database, through which every change of
// Subversion's view of a file passes but a change of the file itself. A key
// that could not be read matches none.
struct anchorQuietKey {
  uint64_t sessionChanges = 0;
  uint64_t verbChanges = 0;
  anchorFileSeen database;
  bool known = false;
  bool operator==(const anchorQuietKey&) const = default;
  bool matches(const anchorQuietKey& o) const { return known && *this == o; }
};

// The key of root's working copy with the two change counts given.
anchorQuietKey anchorReadQuietKey(const std::string& root, uint64_t session_changes, uint64_t verb_changes);

// What one whole walk of the local files saw: every file's path, inode and
// stamp, every link's and folder's path, summed as hashes. Two equal
// digests of walks with equal keys around them mean that no program
// created, removed, renamed or wrote anything the walk reaches (the
// working copy's own folders aside) in between.
struct anchorWalkDigest {
  uint64_t entries = 0;
  uint64_t sum = 0;
  void add(uint64_t hash) {
    entries++;
    sum += hash;
  }
  void add(const anchorWalkDigest& o) {
    entries += o.entries;
    sum += o.sum;
  }
  friend bool operator==(const anchorWalkDigest&, const anchorWalkDigest&) = default;
};

// The digest of the walk under way, from the slices that succeeded, and of
// the last whole one; and whether the next walk can be spared
// (winlayer::QuietWalks: a walk that took a file found something). A walk
// is made at least every kSparedAtMost + 1 passes, about once a minute.
struct anchorWalkRound {
  static constexpr int kSparedAtMost = 19;

  anchorWalkDigest current;
  std::optional<anchorWalkDigest> last;

  // Whether the walk about to begin under mark and key can be spared; one
  // that can counts as spared.
  bool spare(const std::optional<std::string>& mark, const anchorQuietKey& key) { return quiet_.Spare(mark, key); }
  // The first slice of a walk begins under mark and key.
  void begin(std::optional<std::string> mark, const anchorQuietKey& key) { quiet_.Begin(std::move(mark), key); }
  // A slice that succeeded; ended: the walk reached the end of the folder;
  // taken: it took a file.
  void add(const anchorWalkDigest& slice, bool ended, bool taken = false) {
    current.add(slice);
    if (taken) quiet_.Found();
    if (!ended) return;
    last = current;
    current = {};
    quiet_.End();
  }
  // A slice that failed: nothing is known of the folder until a walk ends.
  void fail() {
    last.reset();
    quiet_.Fail();
  }
  // The walks spared since the last whole one.
  int sparedInRow() const { return quiet_.SparedInRow(); }

 private:
  winlayer::QuietWalks<anchorQuietKey> quiet_{kSparedAtMost};
};

// The local files whose last look sent no state (by inode), with the stamp
// they had and the key read before that look: such a file is not asked of
// the helper and of Subversion again while both stay. Each whole walk drops
// the files it did not meet.
class anchorSettledFiles {
 public:
  // True when inode was settled with this stamp under a key now matches;
  // the file counts as met.
  bool settled(uint64_t inode, const winlayer::ContentStamp& stamp, const anchorQuietKey& now);
  void remember(uint64_t inode, const winlayer::ContentStamp& stamp, const anchorQuietKey& key);
  // The end of a whole walk: files not met since the last end go.
  void finishRound();
  size_t size() const { return files_.size(); }

 private:
  struct settledFile {
    winlayer::ContentStamp stamp;
    anchorQuietKey key;
    uint64_t round = 0;
  };
  std::unordered_map<uint64_t, settledFile> files_;
  uint64_t round_ = 0;
};

// What the walk of local files keeps from one slice to the next.
struct anchorLocalMemory {
  winlayer::RemoteOnlyMemo remoteOnly;
  anchorSettledFiles settled;
  anchorWalkRound round;
};

// The directory handled last by the folder state refresh ("." for the
// root); empty: the next call begins with the deepest folder.
struct anchorDirectoryCursor {
  std::string after;
  // The tree file as last decoded.
  anchortree::AnchorRemoteTreeCache tree;
  // What each folder's last look, which left its state as it decided, was
  // made under: the quiet key read before it, the tree file and the digest
  // of the last whole walk of the local files. A folder whose three are
  // unchanged is not looked at again.
  struct look {
    anchorQuietKey key;
    anchortree::AnchorRemoteTreeCache::Seen tree;
    anchorWalkDigest walked;
  };
  std::map<std::string, look> looked;
  // Set when one call went over every folder and looked at none: while its
  // three stay, the next call has nothing to look at either.
  std::optional<look> allQuiet;
};

// The remote tree refresh of one observation loop, in memory only: the
// anchor tree file is rewritten only once a whole plan is applied, so a
// dropped plan or a restart plans again from the file and the server.
struct anchorTreeRefresh {
  // The projection mark of the reprojection record the plan consumed.
  std::string reprojection;
  // The earliest time of the next planning; the first turn plans at once.
  std::optional<base::Clock::TimePoint> next;
  // The tree file as it was when the plan was made, and the tree being
  // applied (none: no plan in progress).
  std::optional<anchortree::AnchorRemoteTree> baseline;
  std::optional<anchortree::AnchorRemoteTree> target;
  // Removals first, then upserts; cursor is the first change not applied.
  std::vector<anchortree::AnchorTreeChange> changes;
  size_t cursor = 0;
  // Changes before the cursor that a program's open held for the moment,
  // sent again before the plan can end.
  std::vector<size_t> aside;
};

// The in-sync state of a file as its Subversion status shows it: nullopt
// when no state is to be set (added, deleted, missing, unversioned, …).
std::optional<bool> anchorSVNLocalState(std::string_view item, std::string_view props, bool conflicted);

// The helper's answer for an entry whose file is being fetched.
bool anchorProviderFetchBusy(const base::Error& err);

}  // namespace tavrel::anchors
