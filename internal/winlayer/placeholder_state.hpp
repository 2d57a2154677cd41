// placeholder_state.hpp: whether a path is a cloud placeholder whose content is not on disk.
//
// Stand-in for the Cloud Files placeholder state. The Explorer provider marks
// a placeholder with the user extended attribute "user.tavrel.placeholder";
// its value says how much of the content is on disk:
//   "full"    - a placeholder whose whole content is on disk (hydrated);
//   "partial" - some of the content is not on disk;
//   "empty"   - none of the content is on disk (dehydrated).
// A path without the attribute is an ordinary file. Reading a placeholder that
// is not fully on disk would make the provider download it, so readers ask
// RecallsOnRead first.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tavrel::winlayer {

inline constexpr std::string_view kPlaceholderAttr = "user.tavrel.placeholder";
inline constexpr std::string_view kPlaceholderFull = "full";
inline constexpr std::string_view kPlaceholderPartial = "partial";
inline constexpr std::string_view kPlaceholderEmpty = "empty";

enum class PlaceholderState {
  kNone,      // not a placeholder (no attribute, or it cannot be read)
  kFull,      // placeholder, content fully on disk
  kNotOnDisk  // placeholder, content partly or wholly not on disk
};

// The placeholder state of path, read without following a final link. A
// value other than the three above counts as not on disk, so an unknown
// state is never read.
PlaceholderState ReadPlaceholderState(const std::filesystem::path& path);

// True for a placeholder whose content is partly or wholly not on disk.
bool RecallsOnRead(const std::filesystem::path& path);

// The attribute through which a virtual folder's filter tells its change
// mark: a text that is the same at two reads only when nothing the mount
// shows changed in between (see the filter for when a mark is to be
// trusted).
inline constexpr const char* kFilterChangesAttr = "user.tavrel.changes";

// The change mark of the mount whose folder is root; none outside a mount
// of the filter, or when it cannot be read.
std::optional<std::string> ReadChangeMark(const std::filesystem::path& root);

// Whether a walk of a mounted folder can be left out, by its change mark.
//
// A walk is spared while the mark and the walker's own key (Key::matches:
// what else the walk's outcome depends on) are those under which the last
// two whole walks began, and neither found anything: what it would see is
// what they saw. Two, because the kernel shows a change a moment after the
// filter counts it, so the first walk under a mark may still have missed the
// change that moved it. A walk is made at least every spared_at_most + 1
// passes all the same, so a change the mark missed is still seen.
template <typename Key>
class QuietWalks {
 public:
  explicit QuietWalks(int spared_at_most = 0) : spared_at_most_(spared_at_most) {}

  // Whether the walk about to begin under mark and key can be spared; one
  // that can counts as spared.
  bool Spare(const std::optional<std::string>& mark, const Key& key) {
    if (!UnderLast(mark, key) || quiet_under_mark_ < 2 || spared_in_row_ >= spared_at_most_) return false;
    spared_in_row_++;
    return true;
  }
  // A walk begins under mark and key.
  void Begin(std::optional<std::string> mark, const Key& key) {
    start_mark_ = std::move(mark);
    start_key_ = key;
    found_ = false;
  }
  // The walk under way found something: a change, or work left for later.
  void Found() { found_ = true; }
  // The walk under way reached its end.
  void End() {
    quiet_under_mark_ = found_ ? 0 : UnderLast(start_mark_, start_key_) ? quiet_under_mark_ + 1 : 1;
    last_mark_ = std::move(start_mark_);
    last_key_ = start_key_;
    start_mark_.reset();
    spared_in_row_ = 0;
  }
  // The walk under way failed: nothing is known of the folder until one ends.
  void Fail() {
    last_mark_.reset();
    quiet_under_mark_ = 0;
  }
  // The walks spared since the last whole one.
  int SparedInRow() const { return spared_in_row_; }

 private:
  // Whether mark and key are those the last whole walk began under.
  bool UnderLast(const std::optional<std::string>& mark, const Key& key) const {
    return mark && last_mark_ && *mark == *last_mark_ && key.matches(last_key_);
  }

  int spared_at_most_;
  std::optional<std::string> start_mark_, last_mark_;
  Key start_key_{}, last_key_{};
  bool found_ = false;
  int quiet_under_mark_ = 0;  // whole walks in a row begun under last_mark_ and last_key_ that found nothing
  int spared_in_row_ = 0;
};

// What a walk saw of a file: the stamp its content state is remembered by.
struct ContentStamp {
  uint64_t dev = 0;
  int64_t size = 0;
  int64_t mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;
  bool operator==(const ContentStamp&) const = default;
};
inline ContentStamp ContentStampOf(const struct stat& st) {
  return {st.st_dev, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// The files a walk of a folder found with their content not on disk, kept
// for the next walk by inode: asking a virtual folder's filter costs a round
// trip per file, and a file at rest keeps its stamp, while making it whole
// (or any other change) gives it a new status time. A round is one whole walk,
// made of one or more looks (each with its own start).
class RemoteOnlyMemo {
 public:
  // Starts a look: a change from now on carries a status time at or after
  // this instant of the coarse clock that file times come from.
  void StartLook();
  // RecallsOnRead of the file (abs() on demand, inode, stamp), asked of the
  // file system unless the last round found it so with this stamp.
  template <typename AbsFn>
  bool RecallsOnRead(uint64_t inode, const ContentStamp& stamp, const AbsFn& abs) {
    if (auto it = memo_.find(inode); it != memo_.end() && it->second.stamp == stamp) {
      // Settled before an earlier look began, so before this one too.
      it->second.round = round_;
      return true;
    }
    if (!winlayer::RecallsOnRead(abs())) return false;
    Remember(inode, stamp);
    return true;
  }
  // Ends a round; one that did not meet every file keeps what the last
  // round found besides.
  void FinishRound(bool complete);

 private:
  void Remember(uint64_t inode, const ContentStamp& stamp);

  // One map for every round, each entry tagged with the round that last
  // met it: a quiet folder's round then touches its entries in place
  // instead of building a new map of every file.
  struct remembered {
    ContentStamp stamp;
    uint64_t round = 0;
  };
  std::unordered_map<uint64_t, remembered> memo_;
  uint64_t round_ = 0;
  timespec look_start_{};
};

}  // namespace tavrel::winlayer
