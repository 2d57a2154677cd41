// metadata.hpp: what a placeholder keeps in the backing folder's extended attributes.
//
// A placeholder is a sparse backing file carrying "user.tavrel.placeholder"
// (full, partial or empty) and the attributes below. While its bytes are not
// all local its backing mode is 000 and its real mode sits in
// "user.tavrel.mode", so a program that reads the unmounted folder never
// takes holes for content.
//
// Beside a placeholder's record every item under a root (placeholder or not,
// the root included) keeps what Windows keeps and Linux cannot: the attribute
// word's read-only, hidden, system and archive bits, a creation time as a
// file time (unset: the backing item's birth time, else its write time) and
// the pin state 0-4. Absent attributes read as the defaults, so records from
// before load unchanged; a rename carries them, a restart keeps them, the
// mount neither shows nor sets them. Read-only is the word's bit only: it
// takes no write bit off the mode (a decorated folder stays writable). They
// are set and read through the control ops, each called from
// winlayer::cloudfiles::Platform:
//   SetFileBasicInfo / GetFileBasicInfo ("set_basic_info" / "basic_info"):
//     times and word; 0 leaves a field; access and write times are the
//     backing item's, the change time is its ctime and is never set; the
//     word read adds directory, reparse point (placeholders), recall on data
//     access (bytes not all local), pinned, unpinned, or is normal alone; a
//     set stamps a new change number and leaves sync.
//   SetPinState ("set_pin_state"): keeps the state (no recursion) and stamps
//     a change number; hydrating or releasing by it is the provider's work.
//   GetPlaceholderRangeInfo ("range_info"): the on-disk class only, the
//     local spans cut to the window, at most the buffer's room, else
//     ERROR_MORE_DATA.
//   GetPlaceholderInfo ("placeholder_info"): also the pin state and the kept
//     bits, so a helper's reading carries them without another call.
// "file-state" and "file-states" answer only the members their records name:
// the kept and pin bits show where a reading already uses the word
// (PlaceholderState::attributes).
//
// A root's unregistration leaves all of these and the placeholder records in
// the backing items, for a tree that is registered again. ForgetFolder ("forget")
// takes every attribute of ours off a folder that is no root any more and
// everything below it, all but the records of placeholders without their
// bytes; the anchors' detach calls it once the helper has unregistered the
// folder.
//
// Two limits of the backing folder while the filter is away: a placeholder
// without its bytes is a sparse file of mode 000, which keeps its owner and
// other users from reading holes for content but not root, who reads past
// mode bits (tests that run as root check it as another user); and it still
// takes the block that holds its extended attributes when they do not fit
// inside the inode, so "no local bytes" is not "no space".
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.hpp"

namespace tavrel::cloudfs {

inline constexpr std::string_view kAttrPrefix = "user.tavrel.";
inline constexpr const char* kAttrState = "user.tavrel.placeholder";
inline constexpr const char* kAttrIdentity = "user.tavrel.identity";
inline constexpr const char* kAttrMode = "user.tavrel.mode";
inline constexpr const char* kAttrRanges = "user.tavrel.ranges";
inline constexpr const char* kAttrUsn = "user.tavrel.usn";
inline constexpr const char* kAttrInSync = "user.tavrel.insync";
// "1" on a placeholder that must keep all its bytes (never dehydrated).
inline constexpr const char* kAttrAlwaysFull = "user.tavrel.full";

// What the platform keeps for every item under a root, placeholder or not
// (absent: the defaults of ItemAttributes). A rename carries them along.
// The attribute word, decimal: only the bits of kKeptAttributes.
inline constexpr const char* kAttrAttributes = "user.tavrel.attributes";
// The creation time, a decimal file time (the backing folder cannot set one).
inline constexpr const char* kAttrCreation = "user.tavrel.created";
// The pin state, one decimal digit of the platform's values.
inline constexpr const char* kAttrPin = "user.tavrel.pin";

// The largest identity a placeholder may carry (bytes).
inline constexpr size_t kMaxIdentity = 4096;

// Half-open byte ranges [begin, end), sorted and merged.
class Ranges {
 public:
  void Add(int64_t begin, int64_t end);
  // Drops everything at or beyond size.
  void Clip(int64_t size);
  bool Covers(int64_t begin, int64_t end) const;
  // The parts of [begin, end) that no span holds, in order.
  std::vector<std::pair<int64_t, int64_t>> Gaps(int64_t begin, int64_t end) const;
  int64_t Total() const;
  bool empty() const { return spans_.empty(); }
  const std::vector<std::pair<int64_t, int64_t>>& spans() const { return spans_; }
  // "b-e,b-e"; Parse refuses anything else (unsorted, overlapping, negative).
  std::string Format() const;
  static std::optional<Ranges> Parse(std::string_view text);

 private:
  std::vector<std::pair<int64_t, int64_t>> spans_;
};

enum class State { kFull, kPartial, kEmpty };

std::string_view StateName(State s);

struct Meta {
  bool placeholder = false;
  State state = State::kFull;
  std::string identity;
  std::optional<mode_t> saved_mode;  // the real permission bits while the backing mode is 000
  Ranges local;                      // for files that are not full: the bytes that are local
  int64_t usn = 0;                   // 0: never stamped
  bool in_sync = false;
  bool always_full = false;  // a dehydration is refused
  bool corrupt = false;      // an attribute could not be read back
};

// The attribute bits an item keeps: read-only, hidden, system, archive.
// They are the item's word only: read-only does not take the write bits
// off the item's mode (a folder marked read-only still takes entries).
inline constexpr uint32_t kKeptAttributes = 0x27;
// The pin states of the platform.
inline constexpr int kPinUnspecified = 0;
inline constexpr int kPinPinned = 1;
inline constexpr int kPinUnpinned = 2;
inline constexpr int kPinExcluded = 3;
inline constexpr int kPinInherit = 4;

struct ItemAttributes {
  uint32_t attributes = 0;         // bits of kKeptAttributes
  std::optional<int64_t> created;  // a file time; none: never set
  int pin = kPinUnspecified;
};

// Reads what the item at path keeps (the FdPath of a held descriptor). A
// malformed value fails with EUCLEAN.
[[nodiscard]] base::Result<ItemAttributes> ReadItemAttributes(const std::string& path);
// Writes all three (a default value removes its attribute).
[[nodiscard]] base::Status WriteItemAttributes(const std::string& path, const ItemAttributes& item);

// File times: 100-nanosecond units since 1601-01-01 UTC.
int64_t FileTimeFromUnix(int64_t sec, int64_t nsec);
// nullopt for a file time that is not positive.
std::optional<struct timespec> UnixFromFileTime(int64_t file_time);

// Reads the attributes of path, the FdPath of a descriptor held on the item
// (so that no name is resolved again). An ordinary item reads as placeholder=false.
// A placeholder whose attributes are malformed reads with corrupt set.
[[nodiscard]] base::Result<Meta> ReadMeta(const std::string& path);

// Both of the above from one listing of the item's names and one read of
// each attribute of ours it holds. A malformed kept attribute fails item
// alone, as ReadItemAttributes fails.
struct Record {
  Meta meta;
  base::Result<ItemAttributes> item;
};
[[nodiscard]] base::Result<Record> ReadRecord(const std::string& path);

// Sets or removes one attribute (empty optional removes; a missing one is fine).
[[nodiscard]] base::Status SetAttr(const std::string& path, const char* name, const std::optional<std::string>& value);

// Writes every placeholder attribute of meta; attributes meta does not need
// are removed. The state attribute is written last, so a crash in between
// leaves the item with its older state.
[[nodiscard]] base::Status WriteMeta(const std::string& path, const Meta& meta);

// The names of every extended attribute of the item at path, ours and the
// others'.
[[nodiscard]] base::Result<std::vector<std::string>> AttrNames(const std::string& path);

// Takes every attribute of ours off the backing items of the folder held by
// dir (itself included) and of every folder below it on the same file
// system, once no filter serves them: what is left is the user's own
// folder. A placeholder whose bytes are not all local keeps its record, as
// without it the holes of its file would read as content. Links are not
// followed. Stops at the first failure.
[[nodiscard]] base::Status ForgetTree(int dir);

// Whether the item name in the folder dir holds any attribute of ours.
// The name is not followed, so it names the item itself. One listing of
// its names tells an ordinary item, which holds none, without the reads of
// ReadMeta that would all fail; a file system without extended attributes
// holds none.
[[nodiscard]] base::Result<bool> HoldsOurs(int dir, const char* name);

// The path through which a held descriptor's item is reached without the mount.
std::string FdPath(int fd);

}  // namespace tavrel::cloudfs
