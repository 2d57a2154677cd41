// scan.cpp: the breadth-first walk of one measured folder.
#include "internal/gui/localallocation/scan.hpp"

#include <deque>

#include "internal/gui/localallocation/paths.hpp"

namespace tavrel::localallocation {
namespace {

// Sums the allocated bytes of a folder tree breadth-first, keeping one entry per folder so that a
// later walk can skip unchanged ones. Scan pops relative paths from the queue; step probes each,
// takes the earlier entry or reads the folder anew, adds its bytes and queues its children.
// Trouble with a path only marks the walk partial, while an error of Wait passes up through each
// TAVREL_TRY and drops everything gathered. value() must run last, once total, oldest and partial
// are final.
constexpr size_t kNameBatch = 32;

// The state of one walk.
struct Walk {
  const Scanner& scanner;
  const Root& root;
  base::WallTime now;
  const Record& prev;
  Record next;
  std::deque<std::string> queue{"."};
  int64_t total = 0;
  bool partial = false;
  base::WallTime oldest;

  // Whether the earlier reading of rel still holds for a folder of meta.
  bool reusable(const std::string& rel, const Metadata& meta) const {
    auto it = prev.Directories.find(rel);
    if (it == prev.Directories.end() || !it->second.At) return false;
    if (auto hint = root.Hints.find(rel); hint != root.Hints.end()) {
      auto before = prev.Hints.find(rel);
      // A new or changed hint forces a fresh reading even when the folder's stamp is the same.
      if (before == prev.Hints.end() || before->second != hint->second) return false;
    }
    const base::WallTime at = *it->second.At;
    // Growing an existing file leaves its folder's last-write time alone, so the age limit is what
    // gets such files counted again. A reading dated after now, as when the clock was set back, is
    // refused.
    return it->second.Stamp == meta.Stamp && at <= now && now - at < kReuseAge;
  }

  size_t pending() const { return next.Directories.size() + queue.size(); }

  // Reads the folder rel; an error is one of Wait's, which ends the walk.
  base::Result<std::optional<DirEntry>> read(const std::string& rel, const Metadata& meta) {
    DirEntry entry{.Bytes = meta.Bytes, .Stamp = meta.Stamp, .At = now, .Children = {}};
    TAVREL_TRY(scanner.Wait());
    auto dir = scanner.Probe->OpenDirectory(JoinRel(root.Path, rel));
    if (!dir) {
      // A folder that cannot be opened gets no entry at all, whereas one whose listing breaks off
      // keeps what was counted so far.
      partial = true;
      return std::optional<DirEntry>();
    }
    bool incomplete = false;
    while (true) {
      TAVREL_TRY(scanner.Wait());
      auto names = (*dir)->Next(kNameBatch);
      if (!names) {
        incomplete = true;
        break;
      }
      if (names->empty()) break;
      for (const std::string& name : *names) {
        TAVREL_TRY(countEntry(**dir, rel, name, entry, incomplete));
      }
    }
    if (incomplete) {
      entry.At.reset();
      partial = true;
    }
    return std::optional<DirEntry>(std::move(entry));
  }

  base::Status countEntry(const Directory& dir, const std::string& rel, const std::string& name, DirEntry& entry,
                          bool& incomplete) {
    // The record joins folders with "\": a name holding one cannot be told
    // apart from a deeper path.
    if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string::npos ||
        name.find('/') != std::string::npos) {
      incomplete = true;
      return base::Ok();
    }
    TAVREL_TRY(scanner.Wait());
    auto meta = dir.Probe(name);
    if (!meta) {
      incomplete = true;
    } else if (!meta->Directory) {
      entry.Bytes += meta->Bytes;
    } else if (pending() + entry.Children.size() < scanner.MaxDirectories) {
      entry.Children.push_back(ChildRel(rel, name));
    } else {
      incomplete = true;
    }
    return base::Ok();
  }

  // One path of the queue.
  base::Status step(const std::string& rel) {
    // Children of a reused entry come from the earlier record, not from a listing, so each path is
    // checked before it is joined to the root. A repeated path would add its bytes twice.
    if (!SafeRel(rel) || next.Directories.contains(rel)) {
      partial = true;
      return base::Ok();
    }
    TAVREL_TRY(scanner.Wait());
    auto meta = scanner.Probe->Probe(JoinRel(root.Path, rel));
    if (!meta || !meta->Directory) {
      partial = true;
      return base::Ok();
    }
    std::optional<DirEntry> entry;
    if (reusable(rel, *meta)) {
      entry = prev.Directories.at(rel);
    } else {
      entry = TAVREL_TRY(read(rel, *meta));
      if (!entry) return base::Ok();
    }
    if (entry->At && *entry->At < oldest) oldest = *entry->At;
    total += entry->Bytes;
    queue.insert(queue.end(), entry->Children.begin(), entry->Children.end());
    next.Directories.emplace(rel, std::move(*entry));
    return base::Ok();
  }

  Value value() const {
    Value v{.Bytes = total,
            .Known = !next.Directories.empty(),
            .State = "ready",
            .MeasuredAt = base::FormatRFC3339(oldest)};
    // Reuse lasts 30 minutes but freshness 5, so a complete walk can still be stale: with now at
    // 12:00 and the oldest reused reading from 11:54, the age of 6 minutes makes it so.
    if (now - oldest >= kStaleAge) v.State = "stale";
    if (partial) {
      // A partial sum may be too low, so the earlier known value stands in with its own date;
      // without one the partial sum is given.
      if (prev.Result.Known) v = prev.Result;
      v.State = "partial";
    }
    return v;
  }
};

}  // namespace

base::Result<Record> Scanner::Scan(const Root& root, base::WallTime now, const Record& prev) const {
  Walk w{.scanner = *this, .root = root, .now = now, .prev = prev, .next = {}, .oldest = now};
  w.next.Hints = root.Hints;
  while (!w.queue.empty()) {
    // Reused entries queue their children without countEntry's check, so the limit is tested here
    // as well.
    if (w.next.Directories.size() >= MaxDirectories) {
      w.partial = true;
      break;
    }
    const std::string rel = std::move(w.queue.front());
    w.queue.pop_front();
    TAVREL_TRY(w.step(rel));
  }
  w.next.Result = w.value();
  return std::move(w.next);
}

}  // namespace tavrel::localallocation
