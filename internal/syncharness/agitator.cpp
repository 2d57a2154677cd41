/*
 * Draws random edits for several working copies from a seed, carries them out on disk and checks
 * afterwards that the bytes written are still found somewhere. Plan draws the steps through
 * Planner, whose Model of each copy lets a step pick paths that earlier steps left there, so steps
 * are meant to be applied in order. Writes::Apply performs a step and records the outcome in
 * models of its own, from which Restore can put a copy's area back. ReadCopy, ConflictCopies and
 * RevisionTexts reduce what they find to SHA-256 digests, and FindLost and TreeDiff compare these.
 * SelectSteps and Shrink cut a failing plan down to fewer steps.
 */
#include "internal/syncharness/agitator.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <system_error>

#include "pkg/base/context.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/process.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/portablepath/portablepath.hpp"

namespace tavrel::syncharness {

namespace fs = std::filesystem;

std::string_view StepKindName(StepKind k) {
  // There is no default, so a compiler that warns about unhandled enumerators points here when a
  // kind is added. The "?" below is for a value outside the enumeration.
  switch (k) {
    case StepKind::kCreate: return "create";
    case StepKind::kModify: return "modify";
    case StepKind::kTruncate: return "truncate";
    case StepKind::kAppend: return "append";
    case StepKind::kDelete: return "delete";
    case StepKind::kRename: return "rename";
    case StepKind::kMove: return "move";
    case StepKind::kNewFolder: return "new-folder";
    case StepKind::kDeleteFolder: return "delete-folder";
    case StepKind::kRenameFolder: return "rename-folder";
    case StepKind::kTwin: return "twin";
    case StepKind::kOutsidePut: return "outside-put";
    case StepKind::kOutsideDelete: return "outside-delete";
    case StepKind::kCaseRename: return "case-rename";
    case StepKind::kCaseFolder: return "case-folder";
    case StepKind::kUnportable: return "unportable";
    case StepKind::kLarge: return "large";
    case StepKind::kGuarded: return "guarded";
    case StepKind::kReplaceKind: return "replace-kind";
    case StepKind::kKill: return "kill";
    case StepKind::kPause: return "pause";
    case StepKind::kServerKill: return "server-kill";
    case StepKind::kServerStop: return "server-stop";
    case StepKind::kHelperKill: return "helper-kill";
    case StepKind::kHelperStop: return "helper-stop";
    case StepKind::kDiskFull: return "disk-full";
    case StepKind::kDiskFree: return "disk-free";
  }
  return "?";
}

// A full disk counts twice because it takes two steps, the filling and the freeing; a negative
// count is taken as 0. NextRound adds the sum to the length of a round: server_kill=1 with
// full_disk=2 makes 5 more steps.
int Faults::Total() const {
  return std::max(server_kill, 0) + std::max(server_stop, 0) + std::max(helper_kill, 0) + std::max(helper_stop, 0) +
         2 * std::max(full_disk, 0);
}

std::string Faults::Describe() const {
  return base::Sprintf("server_kill=%d server_stop=%d helper_kill=%d helper_stop=%d full_disk=%d", server_kill,
                       server_stop, helper_kill, helper_stop, full_disk);
}

std::string Weights::Describe() const {
  return base::Sprintf(
      "create=%d modify=%d truncate=%d append=%d delete=%d rename=%d move=%d new_folder=%d delete_folder=%d "
      "rename_folder=%d twin=%d outside=%d pause=%d shared=%d case_rename=%d case_folder=%d unportable=%d "
      "large=%d guarded=%d replace_kind=%d",
      create, modify, truncate, append, remove, rename, move, new_folder, delete_folder, rename_folder, twin, outside,
      pause, shared, case_rename, case_folder, unportable, large, guarded, replace_kind);
}

std::string Step::Describe() const {
  const std::string who = copy < 0 ? std::string("outside") : base::Sprintf("copy %d", copy);
  switch (kind) {
    case StepKind::kCreate:
    case StepKind::kModify:
    case StepKind::kAppend:
    case StepKind::kOutsidePut:
    case StepKind::kLarge:
      return base::Sprintf("%d %s %s %s (%d B)", index, who, StepKindName(kind), path, content.size());
    // Quoted, unlike the other paths, because such a name can end in a space or hold a control
    // character that plain output would hide.
    case StepKind::kUnportable: return base::Sprintf("%d %s unportable %q (%d B)", index, who, path, content.size());
    case StepKind::kGuarded: return base::Sprintf("%d %s guarded %s (%d B)", index, who, path, content.size());
    case StepKind::kReplaceKind:
      // An empty to is the mark of the direction: a folder gives way to a file. Otherwise path was
      // a file and to is the file inside the folder that replaces it. Make sets it so and Apply
      // reads it the same way.
      return to.empty()
                 ? base::Sprintf("%d %s replace-kind folder %s by a file (%d B)", index, who, path, content.size())
                 : base::Sprintf("%d %s replace-kind file %s by a folder with %s (%d B)", index, who, path, to,
                                 content.size());
    case StepKind::kTruncate: return base::Sprintf("%d %s truncate %s to %d B", index, who, path, length);
    case StepKind::kDelete:
    case StepKind::kNewFolder:
    case StepKind::kDeleteFolder:
    case StepKind::kOutsideDelete: return base::Sprintf("%d %s %s %s", index, who, StepKindName(kind), path);
    case StepKind::kRename:
    case StepKind::kMove:
    case StepKind::kRenameFolder:
    case StepKind::kCaseRename:
    case StepKind::kCaseFolder: return base::Sprintf("%d %s %s %s -> %s", index, who, StepKindName(kind), path, to);
    case StepKind::kTwin:
      return base::Sprintf("%d copies %d+%d twin %s (%d B, %d B)", index, copy, other, path, content.size(),
                           other_content.size());
    case StepKind::kKill: return base::Sprintf("%d kill copy %d", index, copy);
    case StepKind::kPause: return base::Sprintf("%d pause", index);
    case StepKind::kServerKill:
    case StepKind::kServerStop: return base::Sprintf("%d %s", index, StepKindName(kind));
    case StepKind::kHelperKill:
    case StepKind::kHelperStop:
    case StepKind::kDiskFull:
    case StepKind::kDiskFree: return base::Sprintf("%d %s copy %d", index, StepKindName(kind), copy);
  }
  return "?";
}

// The top folder that belongs to one writer: "c2" for copy 2, "o" for the outside client (-1). Own
// edits stay inside it, so two copies meet only on files of the shared area.
std::string AreaOf(int copy) { return copy < 0 ? std::string("o") : base::Sprintf("c%d", copy); }

namespace {

std::string Join(const std::string& folder, const std::string& name) {
  // A name in the root gets no leading slash, which keeps it in the same relative form as the
  // paths in the models.
  return folder.empty() ? name : folder + "/" + name;
}

// Bytes whose first line names their seed, step, copy and path, so that a
// text found anywhere tells which write made it; a few are large enough to
// span many blocks. No two writes make the same bytes, and two rewrites of
// one file differ on every line, so that a merge of them always conflicts.
std::string Content(Rng& rng, uint64_t seed, int step, int copy, const std::string& path) {
  // The large sizes run from 100000 to 399999 bytes, the usual ones from 40 to 2039.
  const size_t size = rng.Chance(1, 12) ? 100000 + rng.Below(300000) : 40 + rng.Below(2000);
  std::string s = base::Sprintf("agitator seed %d step %d copy %d %s\n", seed, step, copy, path);
  const uint64_t salt = rng.Below(1000000);
  // The step number stands on every line and the salt changes from write to write, which is what
  // keeps two rewrites from sharing a line. The loop may overshoot; resize then cuts the last line
  // at the drawn size.
  for (size_t line = 0; s.size() < size; ++line) s += base::Sprintf("%d %d %d %s\n", line, salt ^ line, step, path);
  s.resize(size);
  return s;
}

// Bytes of one to four mebibytes, their first line as Content's, the rest
// words of letters that do not repeat (a large file seldom compresses).
std::string LargeContent(Rng& rng, uint64_t seed, int step, int copy, const std::string& path) {
  // One mebibyte plus a draw below three, so the size stays just under four.
  const size_t size = (size_t{1} << 20) + rng.Below(size_t{3} << 20);
  std::string s = base::Sprintf("agitator seed %d step %d copy %d %s\n", seed, step, copy, path);
  size_t at = s.size();
  s.resize(std::max(size, at));
  while (at < s.size()) {
    // One draw gives eight letters and the byte after them. Each letter takes four bits, 0 for 'a'
    // up to 15 for 'p', and the shifts then leave the upper half of the draw, whose low three bits
    // choose a newline in about one case of eight and a space otherwise. The bounds checks let the
    // text end in the middle of a word.
    uint64_t bits = rng.Below(~uint64_t{0});
    for (int k = 0; k < 8 && at < s.size(); ++k, bits >>= 4) s[at++] = static_cast<char>('a' + (bits & 15));
    if (at < s.size()) s[at++] = (bits & 7) == 0 ? '\n' : ' ';
  }
  return s;
}

// The added text is 20 to 519 bytes longer than its first line. Each following line carries the
// length reached so far, so the lines differ from each other.
std::string Tail(Rng& rng, uint64_t seed, int step, int copy) {
  std::string s = base::Sprintf("append seed %d step %d copy %d\n", seed, step, copy);
  const size_t size = s.size() + 20 + rng.Below(500);
  while (s.size() < size) s += base::Sprintf("tail %d %d\n", step, s.size());
  s.resize(size);
  return s;
}

}  // namespace

// Plan keeps it behind its own pointer, so it has the linkage of a named
// namespace.
namespace detail {

// The plan's own picture of each copy: the paths its user believes are
// there, whatever the processes did with them.
struct Planner {
  uint64_t seed;
  AgitatorConfig config;
  // The one source of chance for the whole plan. Every draw moves it on, so adding, dropping or
  // reordering a draw anywhere in Planner or NextRound changes the later steps that a seed gives.
  Rng rng;
  std::vector<Model> copies;
  // Holds paths of the outside client's own area alone; a shared file it writes is not entered, so
  // it never deletes one.
  std::vector<std::string> outside;  // the outside client's files
  // The tree the copies start from, by path. The unportable step looks here for a file that is
  // known to have been there from the start.
  std::map<std::string, std::string> first;
  // Every path that was ever a file's or a folder's, in any letter case.
  std::set<std::string> named;
  // The files a refused name collides with by case: never deleted, renamed
  // or moved, nor their folders, so that the collision stays.
  std::set<std::string> pinned;

  // Adds the paths of the moment and removes none. It has to run after each step, or a path that a
  // later step deletes or renames would be forgotten and CaseVariant could give it out again.
  void NameAll() {
    for (const Model& m : copies) {
      for (const auto& [path, content] : m.files()) named.insert(path);
      named.insert(m.folders().begin(), m.folders().end());
    }
  }

  // The list must not be empty, since an index is drawn below its size. Callers test for that
  // first or pass Homes, which holds at least the area's root.
  template <class T>
  T Pick(const std::vector<T>& from) {
    return from[rng.Below(from.size())];
  }
  std::vector<std::string> Files(int copy, bool shared) const {
    std::vector<std::string> out;
    for (const auto& [p, c] : copies[static_cast<size_t>(copy)].files()) {
      if (Inside(p, AreaOf(copy)) || (shared && Inside(p, kSharedArea))) out.push_back(p);
    }
    return out;
  }
  // Copy 0 can speak for all copies here: steps change the bytes of shared files but never create,
  // move or delete one, so each model holds the same shared paths.
  std::vector<std::string> SharedFiles() const {
    std::vector<std::string> out;
    for (const auto& [p, c] : copies[0].files()) {
      if (Inside(p, kSharedArea)) out.push_back(p);
    }
    return out;
  }
  // The area's folders, its root first.
  std::vector<std::string> Homes(int copy) const {
    // Make relies on the root coming first: it erases the first entry to get the folders that may
    // be renamed or deleted.
    std::vector<std::string> out = {AreaOf(copy)};
    for (const std::string& f : copies[static_cast<size_t>(copy)].folders()) {
      if (Inside(f, AreaOf(copy))) out.push_back(f);
    }
    return out;
  }

  // True for a pinned file and for each folder above it. With "c0/sub/start.txt" pinned, "c0/sub"
  // has to stay as well, because moving the folder would take the file away from its colliding
  // name.
  bool HoldsPinned(const std::string& path) const {
    return std::any_of(pinned.begin(), pinned.end(),
                       [&](const std::string& p) { return p == path || Inside(p, path); });
  }
  std::vector<std::string> Unpinned(std::vector<std::string> paths) const {
    std::erase_if(paths, [&](const std::string& p) { return HoldsPinned(p); });
    return paths;
  }

  // path with its last name in other letter case, never named before (""
  // when the draws find none).
  std::string CaseVariant(const std::string& path) {
    const std::string parent = ParentOf(path);
    const std::string name = parent.empty() ? path : path.substr(parent.size() + 1);
    std::vector<size_t> letters;
    // Twenty letters at most take part, so the mask below stays under 2^20; the letters after them
    // keep their case.
    for (size_t i = 0; i < name.size() && letters.size() < 20; ++i) {
      if ((name[i] >= 'a' && name[i] <= 'z') || (name[i] >= 'A' && name[i] <= 'Z')) letters.push_back(i);
    }
    if (letters.empty()) return "";
    for (int attempt = 0; attempt < 16; ++attempt) {
      // Bit b of the mask flips letter b, and the mask starts at 1 so that at least one letter
      // changes. For "r7.txt" the letters are r, t, x, t and the mask runs from 1 to 15; 5 flips
      // the first and the third and gives "R7.tXt".
      const uint64_t mask = 1 + rng.Below((uint64_t{1} << letters.size()) - 1);
      std::string v = name;
      for (size_t b = 0; b < letters.size(); ++b) {
        // Upper and lower case of an ASCII letter differ in this one bit, so the flip works both
        // ways.
        if ((mask >> b) & 1) v[letters[b]] = static_cast<char>(v[letters[b]] ^ 0x20);
      }
      // The check is against the exact spelling. A short name runs out of variants quickly ("7a"
      // has a single one), hence the limit on attempts and the empty result, which callers must
      // handle.
      if (const std::string to = Join(parent, v); !named.contains(to)) return to;
    }
    return "";
  }

  // A name of step index that the portable-name rules refuse by itself.
  std::string RefusedName(int index) {
    static constexpr std::string_view kDevices[] = {"con", "PRN", "Aux", "nul", "COM3", "lpt9"};
    static constexpr std::string_view kForbidden = ":*?\"<>|";
    const std::string stem = base::Sprintf("u%d", index);
    // The twelve kinds split into 0 for a device name, 1 to 7 for the seven forbidden characters
    // and 8 to 11 for the switch. For step 42, kind 3 takes the third character and gives
    // "u42?x.txt"; kind 0 could give "con.u42.txt", as Windows reserves a device name even with an
    // extension.
    const uint64_t kind = rng.Below(12);
    if (kind == 0) return std::string(kDevices[rng.Below(std::size(kDevices))]) + "." + stem + ".txt";
    if (kind <= kForbidden.size()) return stem + kForbidden[kind - 1] + "x.txt";
    switch (kind) {
      case 8: return stem + ".txt.";
      case 9: return stem + ".txt ";
      case 10: return stem + "\\x.txt";  // a name's character on Linux, a separator on Windows
      default: return stem + "\x07.txt";
    }
  }

  void Record(int copy, const Op& op) { copies[static_cast<size_t>(copy)].Record(op); }
  std::string Current(int copy, const std::string& path) const {
    const auto& files = copies[static_cast<size_t>(copy)].files();
    auto it = files.find(path);
    return it == files.end() ? std::string() : it->second;
  }

  // Whether a rewrite picks a shared file rather than one of its own.
  bool Shared() {
    const uint64_t w = static_cast<uint64_t>(std::max(config.weights.shared, 0));
    // A weight w gives a chance of w in w + 2: never at 0, half at 2, three quarters at 6.
    return rng.Below(w + 2) < w;
  }

  // Picks a kind in proportion to its weight by walking the table and taking each weight off the
  // draw. With create=3 and modify=1 as the only weights, draws 0 to 2 give create and 3 gives
  // modify. Negative weights count as 0 in both loops, which must agree or the walk would miss its
  // end.
  StepKind Draw() {
    const Weights& w = config.weights;
    const std::vector<std::pair<StepKind, int>> table = {
        {StepKind::kCreate, w.create},
        {StepKind::kModify, w.modify},
        {StepKind::kTruncate, w.truncate},
        {StepKind::kAppend, w.append},
        {StepKind::kDelete, w.remove},
        {StepKind::kRename, w.rename},
        {StepKind::kMove, w.move},
        {StepKind::kNewFolder, w.new_folder},
        {StepKind::kDeleteFolder, w.delete_folder},
        {StepKind::kRenameFolder, w.rename_folder},
        {StepKind::kTwin, config.copies > 1 ? w.twin : 0},
        {StepKind::kOutsidePut, w.outside},
        {StepKind::kPause, w.pause},
        {StepKind::kCaseRename, w.case_rename},
        {StepKind::kCaseFolder, w.case_folder},
        {StepKind::kUnportable, w.unportable},
        {StepKind::kLarge, w.large},
        {StepKind::kGuarded, w.guarded},
        {StepKind::kReplaceKind, w.replace_kind},
    };
    int total = 0;
    for (const auto& [k, n] : table) total += std::max(n, 0);
    // Nothing can be drawn below 0, so a table without weight means new files only.
    if (total == 0) return StepKind::kCreate;
    int at = static_cast<int>(rng.Below(static_cast<uint64_t>(total)));
    for (const auto& [k, n] : table) {
      if (at < std::max(n, 0)) return k;
      at -= std::max(n, 0);
    }
    return StepKind::kCreate;
  }

  // A step of kind for copy, or a new file where the kind finds nothing to
  // act on.
  // avoid: a copy whose user makes no edit now (-1: none); a twin step that
  // would write there is a new file instead.
  Step Make(int index, StepKind kind, int copy, int avoid) {
    // Each case either fills the step, records its effect and returns, or breaks to the new file
    // at the end. A break must come before anything is recorded in a model, because the step that
    // comes out is then a different one.
    Step s{.index = index, .kind = kind, .copy = copy};
    const std::vector<std::string> own = Files(copy, false);
    std::vector<std::string> inner = Homes(copy);
    inner.erase(inner.begin());
    // What may leave its place: not a sibling a refused name collides with.
    const std::vector<std::string> movable = Unpinned(own);
    const std::vector<std::string> movable_folders = Unpinned(inner);
    switch (kind) {
      case StepKind::kModify: {
        // A shared file now and then: another copy may be writing it too.
        const std::vector<std::string> shared = SharedFiles();
        // The chance is drawn only when a shared file exists. A copy without files of its own can
        // still modify a shared one, which is why the emptiness of own is checked after this.
        const bool pick_shared = !shared.empty() && Shared();
        if (own.empty() && !pick_shared) break;
        s.path = pick_shared ? Pick(shared) : Pick(own);
        s.content = Content(rng, seed, index, copy, s.path);
        Record(copy, {.kind = OpKind::kChangeFile, .path = s.path, .content = s.content});
        return s;
      }
      case StepKind::kTruncate: {
        if (own.empty()) break;
        s.path = Pick(own);
        const std::string now = Current(copy, s.path);
        // The new length is below the present one, so a truncation of a file that has bytes always
        // shortens it.
        s.length = now.empty() ? 0 : rng.Below(now.size());
        Record(copy, {.kind = OpKind::kChangeFile, .path = s.path, .content = now.substr(0, s.length)});
        return s;
      }
      case StepKind::kAppend: {
        // Own files only: appends to one file in two copies could merge
        // cleanly, and a merged file is neither writer's bytes.
        if (own.empty()) break;
        s.path = Pick(own);
        s.content = Tail(rng, seed, index, copy);
        // The model gets the old bytes with the tail, while the step carries the tail alone, as
        // Apply adds it to whatever the file holds by then.
        Record(copy, {.kind = OpKind::kChangeFile, .path = s.path, .content = Current(copy, s.path) + s.content});
        return s;
      }
      case StepKind::kDelete:
        if (movable.empty()) break;
        s.path = Pick(movable);
        Record(copy, {.kind = OpKind::kDeleteFile, .path = s.path});
        return s;
      case StepKind::kRename:
      case StepKind::kMove: {
        if (movable.empty()) break;
        s.path = Pick(movable);
        std::vector<std::string> others;
        for (const std::string& h : Homes(copy)) {
          if (h != ParentOf(s.path)) others.push_back(h);
        }
        // A move needs a folder other than the file's own. Where there is none the step becomes a
        // rename in place, and its kind is changed so that the description tells what happens. The
        // step number in the new name keeps it apart from names of other steps.
        if (kind == StepKind::kMove && !others.empty()) {
          s.to = Join(Pick(others), base::Sprintf("m%d.txt", index));
        } else {
          s.kind = StepKind::kRename;
          s.to = Join(ParentOf(s.path), base::Sprintf("r%d.txt", index));
        }
        Record(copy, {.kind = OpKind::kRenameFile, .path = s.path, .to = s.to});
        return s;
      }
      case StepKind::kNewFolder:
        s.path = Join(Pick(Homes(copy)), base::Sprintf("d%d", index));
        Record(copy, {.kind = OpKind::kNewFolder, .path = s.path});
        return s;
      case StepKind::kDeleteFolder:
        if (movable_folders.empty()) break;
        s.path = Pick(movable_folders);
        Record(copy, {.kind = OpKind::kDeleteFolder, .path = s.path});
        return s;
      case StepKind::kRenameFolder: {
        if (movable_folders.empty()) break;
        s.path = Pick(movable_folders);
        std::vector<std::string> parents;
        for (const std::string& h : Homes(copy)) {
          // A folder cannot go into itself or below itself. The area's root passes this test for
          // every inner folder, so parents is never empty at the Pick.
          if (h != s.path && !Inside(h, s.path)) parents.push_back(h);
        }
        s.to = Join(Pick(parents), base::Sprintf("rd%d", index));
        Record(copy, {.kind = OpKind::kRenameFolder, .path = s.path, .to = s.to});
        return s;
      }
      case StepKind::kTwin: {
        const std::vector<std::string> shared = SharedFiles();
        if (shared.empty() || config.copies < 2) break;
        s.path = Pick(shared);
        // Steps 1 to copies - 1 places on from copy, round the ring, so the result is never copy
        // itself. With three copies and copy 2 the draw is 0 or 1 and the other becomes 0 or 1.
        s.other = static_cast<int>((static_cast<uint64_t>(copy) + 1 + rng.Below(config.copies - 1)) %
                                   static_cast<uint64_t>(config.copies));
        if (s.other == avoid) {
          // Reset before the fallback, as the new file has a single writer. That writer is copy,
          // which NextRound has already moved off the full disk.
          s.other = -1;
          break;
        }
        s.content = Content(rng, seed, index, copy, s.path);
        // Both texts name the same step and path but different copies, so they differ and can be
        // told apart when found. Each goes into its own writer's model alone, since neither user
        // has seen the other's bytes yet.
        s.other_content = Content(rng, seed, index, s.other, s.path);
        Record(copy, {.kind = OpKind::kChangeFile, .path = s.path, .content = s.content});
        Record(s.other, {.kind = OpKind::kChangeFile, .path = s.path, .content = s.other_content});
        return s;
      }
      case StepKind::kOutsidePut: {
        // The outside client has no model in copies, so nothing is recorded here; outside is its
        // only memory. This case returns on every path, because the fallback below would use the
        // copy number as an index.
        s.copy = -1;
        const std::vector<std::string> shared = SharedFiles();
        if (!outside.empty() && rng.Chance(1, 4)) {
          s.kind = StepKind::kOutsideDelete;
          const size_t at = rng.Below(outside.size());
          s.path = outside[at];
          outside.erase(outside.begin() + static_cast<std::ptrdiff_t>(at));
          return s;
        }
        s.path = (!shared.empty() && Shared()) ? Pick(shared) : base::Sprintf("o/f%d.txt", index);
        if (!Inside(s.path, kSharedArea)) outside.push_back(s.path);
        s.content = Content(rng, seed, index, -1, s.path);
        return s;
      }
      case StepKind::kCaseRename:
      case StepKind::kCaseFolder: {
        const bool folder = kind == StepKind::kCaseFolder;
        // A pinned file, or a folder above one, is not in either list. A name without letters or
        // without an unused variant falls back to a new file.
        const std::vector<std::string>& from = folder ? movable_folders : movable;
        if (from.empty()) break;
        s.path = Pick(from);
        s.to = CaseVariant(s.path);
        if (s.to.empty()) break;
        Record(copy, {.kind = folder ? OpKind::kRenameFolder : OpKind::kRenameFile, .path = s.path, .to = s.to});
        return s;
      }
      case StepKind::kUnportable: {
        // Now and then a name that differs only by case from a file of the
        // first tree, which is on the server before any copy is attached.
        std::vector<std::string> partners;
        // A partner has to be in the first tree and still be at its place in this copy, otherwise
        // the variant would collide with nothing.
        for (const auto& [p, c] : first) {
          if (Inside(p, AreaOf(copy)) && copies[static_cast<size_t>(copy)].files().contains(p)) partners.push_back(p);
        }
        std::string variant;
        if (!partners.empty() && rng.Chance(1, 3)) {
          const std::string partner = Pick(partners);
          variant = CaseVariant(partner);
          // Pinned as soon as a variant of it is used, so that no later step takes the partner
          // away.
          if (!variant.empty()) pinned.insert(partner);
        }
        s.path = !variant.empty() ? variant : Join(Pick(Homes(copy)), RefusedName(index));
        s.content = Content(rng, seed, index, copy, s.path);
        // The file is kept out of the copy's model, so no later step picks it to edit or rename.
        // NameAll reads the models and would miss it, so its name is entered by hand.
        named.insert(s.path);
        return s;
      }
      case StepKind::kLarge:
        s.path = Join(Pick(Homes(copy)), base::Sprintf("l%d.bin", index));
        s.content = LargeContent(rng, seed, index, copy, s.path);
        Record(copy, {.kind = OpKind::kNewFile, .path = s.path, .content = s.content});
        return s;
      case StepKind::kPause: s.copy = -1; return s;
      case StepKind::kReplaceKind: {
        // An entry of the area gives its name to one of the other kind,
        // within one step: the scanner finds the name changed kind.
        const bool folder = !movable_folders.empty() && (movable.empty() || rng.Chance(1, 2));
        // In this direction to stays empty, and the new file takes over the folder's path. In the
        // other one a file "c0/r5.txt" becomes a folder at step 9 and holds "c0/r5.txt/k9.txt".
        // Where just one kind of entry is movable, that kind is taken without a draw.
        if (folder) {
          s.path = Pick(movable_folders);
          s.content = Content(rng, seed, index, copy, s.path);
          Record(copy, {.kind = OpKind::kDeleteFolder, .path = s.path});
          Record(copy, {.kind = OpKind::kNewFile, .path = s.path, .content = s.content});
          return s;
        }
        if (movable.empty()) break;
        s.path = Pick(movable);
        s.to = Join(s.path, base::Sprintf("k%d.txt", index));
        s.content = Content(rng, seed, index, copy, s.to);
        // The order follows the disk: the file has to leave its name before a folder can take it,
        // and the folder must be there before the file inside it.
        Record(copy, {.kind = OpKind::kDeleteFile, .path = s.path});
        Record(copy, {.kind = OpKind::kNewFolder, .path = s.path});
        Record(copy, {.kind = OpKind::kNewFile, .path = s.to, .content = s.content});
        return s;
      }
      case StepKind::kGuarded:
        // Another realm's user only finds the file read-only; the bytes
        // are what its owner's user would have written.
        s.path = kGuardedFile;
        s.content = Content(rng, seed, index, copy, std::string("guarded/") + kGuardedFile);
        return s;
      // Apart from kCreate, these kinds do not come from Draw: NextRound places the kills and
      // faults, and an outside delete grows out of kOutsidePut. They are listed to keep the switch
      // complete.
      case StepKind::kCreate:
      case StepKind::kOutsideDelete:
      case StepKind::kKill:
      case StepKind::kServerKill:
      case StepKind::kServerStop:
      case StepKind::kHelperKill:
      case StepKind::kHelperStop:
      case StepKind::kDiskFull:
      case StepKind::kDiskFree: break;
    }
    s.kind = StepKind::kCreate;
    // The case-rename branch can break with path and to already touched, so the fields are set
    // anew here.
    s.to.clear();
    s.path = Join(Pick(Homes(copy)), base::Sprintf("f%d.txt", index));
    s.content = Content(rng, seed, index, copy, s.path);
    Record(copy, {.kind = OpKind::kNewFile, .path = s.path, .content = s.content});
    return s;
  }
};

}  // namespace detail

using detail::Planner;

namespace {

// Writes bytes over p in place (or after its end), as an editor does: the
// file keeps its identity.
bool WriteAgitatorBytes(const fs::path& p, std::string_view bytes, std::ios::openmode mode = std::ios::trunc) {
  std::ofstream out(p, std::ios::binary | mode);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what is still buffered, and a write that fails there, for example on a full
  // disk, sets the stream's fail state. Testing the stream before the close could miss that.
  out.close();
  return static_cast<bool>(out);
}

base::Result<std::string> ReadAgitatorBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return base::Fail(base::Errorf("read %s: cannot open", p.string()));
  std::ostringstream s;
  s << in.rdbuf();
  // An empty file makes the insertion above fail on s, not on in. Looking at in alone lets such a
  // file come back as an empty string instead of an error.
  if (in.bad()) return base::Fail(base::Errorf("read %s", p.string()));
  return s.str();
}

// Matches by prefix, so a folder whose name goes on after kConflictFolder counts too.
bool IsConflictFolder(std::string_view name) { return name.starts_with(kConflictFolder); }

}  // namespace

// Depends on its arguments alone and draws nothing, so separate calls with the same seed agree. It
// makes three shared files, one for the outside client and two for each copy: 8 files for two
// copies. The path in each text keeps the contents different.
std::map<std::string, std::string> FirstTree(uint64_t seed, int copies) {
  std::map<std::string, std::string> out;
  auto put = [&](const std::string& path) {
    out[path] = base::Sprintf("agitator seed %d first %s\n%s", seed, path, std::string(200, 'f'));
  };
  for (int i = 0; i < 3; ++i) put(base::Sprintf("%s/s%d.txt", kSharedArea, i));
  for (int c = -1; c < copies; ++c) {
    put(AreaOf(c) + "/start.txt");
    if (c >= 0) put(AreaOf(c) + "/sub/start.txt");
  }
  return out;
}

// Lives on the heap behind Plan's pointer, so moving a Plan hands over the models and the state of
// the random source together.
struct Plan::State {
  Planner p;
  int next = 0;  // the first step number of the next round
};

Plan::Plan(uint64_t seed, const AgitatorConfig& config)
    : state_(std::make_unique<State>(State{.p = Planner{.seed = seed,
                                                        .config = config,
                                                        .rng = Rng(seed, 0xa617a7),
                                                        .copies = {},
                                                        .outside = {},
                                                        .first = FirstTree(seed, config.copies),
                                                        .named = {},
                                                        .pinned = {}}})) {
  Planner& p = state_->p;
  // At least one model is made, whatever the configuration says, because SharedFiles reads the
  // first one. Each model starts with the whole tree, the other writers' areas included.
  p.copies.resize(static_cast<size_t>(std::max(config.copies, 1)));
  for (Model& m : p.copies) m.Seed(p.first);
  p.NameAll();
  // The area's first file is the sibling of the names that collide by case.
  if (config.weights.unportable > 0) {
    // Without unportable steps nothing is pinned, so these files may be deleted and renamed like
    // others.
    for (int c = 0; c < config.copies; ++c) p.pinned.insert(AreaOf(c) + "/start.txt");
  }
  for (const auto& [path, content] : p.first) {
    if (Inside(path, AreaOf(-1))) p.outside.push_back(path);
  }
}

// The destructor and the moves are defined here, below State, because unique_ptr needs the
// complete type to destroy it.
Plan::~Plan() = default;
Plan::Plan(Plan&&) noexcept = default;
Plan& Plan::operator=(Plan&&) noexcept = default;

// A round has ops + kills + the faults' steps, and next is moved on by that sum, so step numbers
// and the names built from them do not repeat between rounds. With 10 ops, 1 kill and faults of 2,
// the first round is 0 to 12 and the second starts at 13. The models carry over as well.
std::vector<Step> Plan::NextRound() {
  Planner& p = state_->p;
  const AgitatorConfig& config = p.config;
  const int base = state_->next;
  const int total = config.ops + config.kills + config.faults.Total();
  state_->next += total;
  // The kills and the faults land anywhere after the first step, one to a
  // step; the kills are drawn first, so that a plan without faults is the
  // plan it was before there were any.
  std::map<int, StepKind> placed;
  auto place = [&](StepKind kind, int count) {
    // A step already taken makes emplace fail, and the draw is repeated without being counted. The
    // loop also ends once all steps but the first are taken, so asking for more than fit cannot
    // run forever; a round of one step gets none.
    for (int n = 0; n < count && total > 1 && static_cast<int>(placed.size()) < total - 1;) {
      if (placed.emplace(1 + static_cast<int>(p.rng.Below(static_cast<uint64_t>(total - 1))), kind).second) ++n;
    }
  };
  place(StepKind::kKill, config.kills);
  place(StepKind::kServerKill, config.faults.server_kill);
  place(StepKind::kServerStop, config.faults.server_stop);
  place(StepKind::kHelperKill, config.faults.helper_kill);
  place(StepKind::kHelperStop, config.faults.helper_stop);
  // A full disk's window: the filling at some step, the freeing one to six
  // steps later, no other window's step inside it. The copy is drawn at the
  // filling.
  std::map<int, int> windows;  // filling step -> freeing step
  // More than one copy is needed because the others take over the edits while one disk is full.
  // The limit on tries ends the search when no free window is left.
  for (int n = 0, tries = 0; config.copies > 1 && n < config.faults.full_disk && tries < 1000 && total > 2; ++tries) {
    const int from = 1 + static_cast<int>(p.rng.Below(static_cast<uint64_t>(total - 2)));
    // The freeing step lies inside the round: for total 10 and from 7 the bound is min(6, 2), so
    // to is 8 or 9.
    const int to = from + 1 + static_cast<int>(p.rng.Below(static_cast<uint64_t>(std::min(6, total - 1 - from))));
    if (placed.contains(from) || placed.contains(to)) continue;
    bool crosses = false;
    // Two windows overlap when each begins no later than the other ends. Keeping them apart is
    // what lets the single variable full below describe the state of all disks.
    for (const auto& [f, t] : windows) crosses = crosses || (from <= t && f <= to);
    if (crosses) continue;
    windows[from] = to;
    placed[from] = StepKind::kDiskFull;
    placed[to] = StepKind::kDiskFree;
    ++n;
  }
  std::vector<Step> out;
  int full = -1;  // the copy whose disk is full now
  // Goes over every number of the round, so a kill or fault that found no place is made up for by
  // an ordinary edit, and the round keeps its length.
  for (int i = 0; i < total; ++i) {
    // Drawn for each step, even where a server step drops it or a freeing step replaces it.
    int copy = static_cast<int>(p.rng.Below(static_cast<uint64_t>(std::max(config.copies, 1))));
    if (auto at = placed.find(i); at != placed.end()) {
      const bool server = at->second == StepKind::kServerKill || at->second == StepKind::kServerStop;
      if (at->second == StepKind::kDiskFull) full = copy;
      if (at->second == StepKind::kDiskFree) {
        // The freeing belongs to the copy whose disk was filled, not to the one drawn now.
        copy = full;
        full = -1;
      }
      out.push_back({.index = base + i, .kind = at->second, .copy = server ? -1 : copy});
      continue;
    }
    // A copy with a full disk makes no edits, so its turn goes to the next one. Windows exist only
    // with two or more copies, so the next one is a different copy.
    if (copy == full) copy = (copy + 1) % config.copies;
    out.push_back(p.Make(base + i, p.Draw(), copy, full));
    p.NameAll();
  }
  return out;
}

// Gives the first round only; a caller that wants more rounds has to keep a Plan.
std::vector<Step> PlanSteps(uint64_t seed, const AgitatorConfig& config) { return Plan(seed, config).NextRound(); }

std::string DescribePlan(uint64_t seed, const AgitatorConfig& config, const std::vector<Step>& steps) {
  std::string out =
      base::Sprintf("agitator seed=%d copies=%d ops=%d kills=%d faults: %s weights: %s\n", seed, config.copies,
                    config.ops, config.kills, config.faults.Describe(), config.weights.Describe());
  for (const Step& s : steps) out += "  " + s.Describe() + "\n";
  return out;
}

// Accepts numbers and ranges parted by commas, such as "3,7-9,12-", where an open end runs to the
// last step. An empty selection keeps all steps. The result is in the order of steps and has no
// repeats, so "7-9,3" gives 3, 7, 8, 9.
base::Result<std::vector<Step>> SelectSteps(const std::vector<Step>& steps, std::string_view selection) {
  if (selection.empty()) return steps;
  auto number = [](std::string_view t) -> std::optional<int> {
    int n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // The whole text must be a number. from_chars reads a minus sign, so the second half of "3--5"
    // would parse as -5 and is turned down by its sign.
    if (ec != std::errc() || end != t.data() + t.size() || t.empty() || n < 0) return std::nullopt;
    return n;
  };
  // Checked on the whole text first, so that no empty item reaches the loop.
  if (selection.front() == ',' || selection.back() == ',' || selection.find(",,") != std::string_view::npos) {
    return base::Fail(base::Sprintf("invalid step selection %q", selection));
  }
  std::set<int> named;
  for (std::string_view item : base::SplitAt(selection, ",")) {
    const size_t dash = item.find('-');
    std::optional<int> from = number(item.substr(0, dash));
    std::optional<int> to = from;
    if (dash != std::string_view::npos) {
      to = item.substr(dash + 1).empty() ? std::optional<int>(std::numeric_limits<int>::max())
                                         : number(item.substr(dash + 1));
    }
    if (!from || !to || *to < *from) return base::Fail(base::Sprintf("invalid step selection %q", selection));
    // A number that no step carries is passed over without an error, so a selection may match
    // nothing.
    for (const Step& s : steps) {
      if (s.index >= *from && s.index <= *to) named.insert(s.index);
    }
  }
  std::vector<Step> out;
  for (const Step& s : steps) {
    if (named.contains(s.index)) out.push_back(s);
  }
  return out;
}

// The reverse of SelectSteps for ascending numbers: a run of neighbours is written as a range, so
// 3, 4, 5, 9 becomes "3-5,9". Feeding the text back selects the same steps.
std::string SelectionOf(const std::vector<int>& indices) {
  std::string out;
  for (size_t i = 0; i < indices.size();) {
    size_t j = i;
    while (j + 1 < indices.size() && indices[j + 1] == indices[j] + 1) ++j;
    if (!out.empty()) out += ",";
    out += j == i ? std::to_string(indices[i]) : base::Sprintf("%d-%d", indices[i], indices[j]);
    i = j + 1;
  }
  return out;
}

// Delta debugging: leaves out one chunk at a time and keeps the rest whenever fails still returns
// true for it. The starting list is expected to fail and is not tried itself. The result is that
// list or a smaller one for which fails returned true. The deadline is looked at between calls, so
// a slow call can run past it.
std::vector<int> Shrink(std::vector<int> indices, const std::function<bool(const std::vector<int>&)>& fails,
                        std::chrono::steady_clock::time_point deadline) {
  size_t chunks = 2;
  while (indices.size() > 1 && std::chrono::steady_clock::now() < deadline) {
    // Rounded up, so the chunks cover the list: 10 numbers in 4 chunks give sizes 3, 3, 3 and 1.
    // With at least two chunks and two numbers, the size stays below the list's length, so an
    // empty list is never tried.
    const size_t size = (indices.size() + chunks - 1) / chunks;
    bool dropped = false;
    for (size_t from = 0; from < indices.size() && std::chrono::steady_clock::now() < deadline; from += size) {
      std::vector<int> rest(indices.begin(), indices.begin() + static_cast<std::ptrdiff_t>(from));
      rest.insert(rest.end(), indices.begin() + static_cast<std::ptrdiff_t>(std::min(from + size, indices.size())),
                  indices.end());
      if (fails(rest)) {
        indices = std::move(rest);
        // The rest has one chunk less, so this keeps the chunk size about the same; starting over
        // with two would repeat coarse cuts that are likely to pass.
        chunks = std::max<size_t>(chunks - 1, 2);
        dropped = true;
        break;
      }
    }
    if (dropped) continue;
    // Single numbers were left out and none could go, so finer cuts do not exist. If the deadline
    // ended the pass early, the list may still hold numbers that are not needed.
    if (size == 1) break;
    // No chunk could go, so the next pass uses chunks of half the size, down to one number each.
    chunks = std::min(chunks * 2, indices.size());
  }
  return indices;
}

Writes::Writes(int copies, const std::map<std::string, std::string>& first) {
  models_.resize(static_cast<size_t>(copies));
  refused_.resize(static_cast<size_t>(copies));
  for (int c = 0; c < copies; ++c) {
    std::map<std::string, std::string> own;
    for (const auto& [path, content] : first) {
      // Only the copy's own area is taken. A shared file enters a model when this copy writes it,
      // so a copy does not answer for shared bytes it never wrote.
      if (Inside(path, AreaOf(c))) own[path] = content;
    }
    models_[static_cast<size_t>(c)].Seed(own);
  }
}

// Carries out one copy's part of a step below root. A twin step is applied once for each of its
// two copies, and copy tells which side this is. The models change after the disk did, so a step
// that fails before its change leaves them as they were. A copy number out of range, -1 included,
// throws from at().
base::Status Writes::Apply(const Step& step, int copy, const fs::path& root) {
  Model& m = models_.at(static_cast<size_t>(copy));
  std::error_code ec;
  const fs::path at = root / step.path;
  auto written = [&](OpKind kind) -> base::Status {
    // Reads the file back instead of computing its bytes. After an append or a truncation they
    // depend on what the file held, which need not be what the plan pictured.
    auto bytes = ReadAgitatorBytes(at);
    if (!bytes) return base::Fail(bytes.error());
    m.Record({.kind = kind, .path = step.path, .content = std::move(*bytes)});
    return base::Ok();
  };
  switch (step.kind) {
    case StepKind::kCreate:
    case StepKind::kModify:
    case StepKind::kTwin:
    case StepKind::kLarge:
    case StepKind::kUnportable: {
      // Asked before the write, since afterwards the file exists in any case and a new one could
      // not be told from a changed one.
      const bool existed = fs::exists(at, ec);
      fs::create_directories(at.parent_path(), ec);
      if (ec) return base::Fail(base::Errorf("create %s: %s", at.parent_path().string(), ec.message()));
      // In place, as an editor that saves over the file.
      const std::string& bytes = step.kind == StepKind::kTwin && copy == step.other ? step.other_content : step.content;
      if (!WriteAgitatorBytes(at, bytes)) return base::Fail(base::Errorf("write %s", at.string()));
      // Kept in a model of its own: such a file must stay in the copy and not reach the head, so
      // FindLost must not ask for it. SetRefusedAside checks it instead.
      if (step.kind == StepKind::kUnportable) {
        refused_.at(static_cast<size_t>(copy)).Record({.kind = OpKind::kNewFile, .path = step.path, .content = bytes});
        return base::Ok();
      }
      return written(existed ? OpKind::kChangeFile : OpKind::kNewFile);
    }
    case StepKind::kAppend: {
      // Opening for append would create a missing file, so its absence has to be caught first.
      if (!fs::is_regular_file(at, ec)) return base::Fail(base::Errorf("append %s: no such file", at.string()));
      if (!WriteAgitatorBytes(at, step.content, std::ios::app))
        return base::Fail(base::Errorf("append %s", at.string()));
      return written(OpKind::kChangeFile);
    }
    case StepKind::kTruncate: {
      const auto size = fs::file_size(at, ec);
      if (ec) return base::Fail(base::Errorf("truncate %s: %s", at.string(), ec.message()));
      // The file may be shorter by now than the plan believed, and resize_file would then grow it
      // with zero bytes. The smaller of the two lengths only ever cuts.
      fs::resize_file(at, std::min<uintmax_t>(size, step.length), ec);
      if (ec) return base::Fail(base::Errorf("truncate %s: %s", at.string(), ec.message()));
      return written(OpKind::kChangeFile);
    }
    case StepKind::kDelete:
      if (!fs::remove(at, ec) || ec) return base::Fail(base::Errorf("delete %s: %s", at.string(), ec.message()));
      m.Record({.kind = OpKind::kDeleteFile, .path = step.path});
      return base::Ok();
    case StepKind::kDeleteFolder:
      // remove_all reports no error for a folder that is not there, so this check is what makes
      // such a step fail.
      if (!fs::is_directory(at, ec)) return base::Fail(base::Errorf("delete %s: no such folder", at.string()));
      fs::remove_all(at, ec);
      if (ec) return base::Fail(base::Errorf("delete %s: %s", at.string(), ec.message()));
      m.Record({.kind = OpKind::kDeleteFolder, .path = step.path});
      refused_.at(static_cast<size_t>(copy)).Record({.kind = OpKind::kDeleteFolder, .path = step.path});
      return base::Ok();
    case StepKind::kRename:
    case StepKind::kMove:
    case StepKind::kRenameFolder:
    case StepKind::kCaseRename:
    case StepKind::kCaseFolder: {
      const bool folder = step.kind == StepKind::kRenameFolder || step.kind == StepKind::kCaseFolder;
      if (folder ? !fs::is_directory(at, ec) : !fs::is_regular_file(at, ec)) {
        return base::Fail(base::Errorf("rename %s: not there", at.string()));
      }
      // A rename on POSIX replaces an existing file without notice, and the bytes lost that way
      // would look like a loss by the system under test.
      if (fs::exists(root / step.to, ec)) return base::Fail(base::Errorf("rename to %s: taken", step.to));
      fs::rename(at, root / step.to, ec);
      if (ec) return base::Fail(base::Errorf("rename %s: %s", at.string(), ec.message()));
      m.Record({.kind = folder ? OpKind::kRenameFolder : OpKind::kRenameFile, .path = step.path, .to = step.to});
      // The refused files a folder holds go along with it.
      if (folder) {
        refused_.at(static_cast<size_t>(copy))
            .Record({.kind = OpKind::kRenameFolder, .path = step.path, .to = step.to});
      }
      return base::Ok();
    }
    case StepKind::kNewFolder:
      fs::create_directories(at, ec);
      if (ec) return base::Fail(base::Errorf("create %s: %s", at.string(), ec.message()));
      m.Record({.kind = OpKind::kNewFolder, .path = step.path});
      return base::Ok();
    case StepKind::kReplaceKind: {
      // Each half is recorded as soon as it is done. If the second half fails, the model already
      // lacks the entry that was removed and still agrees with the disk.
      const bool folder = step.to.empty();
      if (folder ? !fs::is_directory(at, ec) : !fs::is_regular_file(at, ec)) {
        return base::Fail(base::Errorf("replace %s: not there", at.string()));
      }
      if (folder) {
        fs::remove_all(at, ec);
        if (ec) return base::Fail(base::Errorf("replace %s: %s", at.string(), ec.message()));
        m.Record({.kind = OpKind::kDeleteFolder, .path = step.path});
        refused_.at(static_cast<size_t>(copy)).Record({.kind = OpKind::kDeleteFolder, .path = step.path});
      } else {
        if (!fs::remove(at, ec) || ec) return base::Fail(base::Errorf("replace %s: %s", at.string(), ec.message()));
        m.Record({.kind = OpKind::kDeleteFile, .path = step.path});
        if (!fs::create_directory(at, ec) || ec) {
          return base::Fail(base::Errorf("replace %s: %s", at.string(), ec.message()));
        }
        m.Record({.kind = OpKind::kNewFolder, .path = step.path});
      }
      const fs::path file = folder ? at : root / step.to;
      if (!WriteAgitatorBytes(file, step.content)) return base::Fail(base::Errorf("write %s", file.string()));
      m.Record({.kind = OpKind::kNewFile, .path = folder ? step.path : step.to, .content = step.content});
      return base::Ok();
    }
    case StepKind::kOutsidePut:
    case StepKind::kOutsideDelete:
    case StepKind::kKill:
    case StepKind::kPause:
    case StepKind::kServerKill:
    case StepKind::kServerStop:
    case StepKind::kHelperKill:
    case StepKind::kHelperStop:
    case StepKind::kDiskFull:
    case StepKind::kDiskFree:
    case StepKind::kGuarded: break;
  }
  return base::Fail(base::Errorf("step %d (%s) is not a copy's edit", step.index, StepKindName(step.kind)));
}

// Rebuilds one copy's own area from what its user left there. Within drops recorded shared files,
// whose present bytes may rightly be another writer's.
base::Status Writes::Restore(int copy, const fs::path& root) const {
  // The files under refused names are the user's too: the rebuild set them
  // aside with the rest.
  Model own = models_.at(static_cast<size_t>(copy)).Within(AreaOf(copy));
  for (const auto& [path, content] : refused_.at(static_cast<size_t>(copy)).files()) {
    own.Record({.kind = OpKind::kNewFile, .path = path, .content = content});
  }
  return PutBack(own, root, AreaOf(copy));
}

namespace {

// The entries of a copy that are the working copy's and the daemon's, never
// the user's: the control folders, the conflict folder, the root's
// decoration. depth counts from the root (0 for its own entries).
bool CopysOwnEntry(const std::string& name, bool dir, int depth) {
  // ".svn" and conflict folders are left out at any depth, ".tavrel" and "desktop.ini" only in the
  // root. The same names further down count as the user's.
  if (dir) return name == ".svn" || IsConflictFolder(name) || (depth == 0 && name == ".tavrel");
  return depth == 0 && name == "desktop.ini";
}

}  // namespace

// Makes area, or the whole copy when area is empty, match own: first removes what is not in it,
// then creates folders, then writes files. The removal has to come first, because a file may stand
// where a folder belongs and the other way round. The folder walked must exist, or the call fails.
base::Status PutBack(const Model& own, const fs::path& root, const std::string& area) {
  std::error_code ec;
  // What the area holds that the user did not leave there, deepest first.
  std::vector<fs::path> extra;
  const fs::path top = area.empty() ? root : root / area;
  // The walk counts depth from the folder it starts in, so an entry directly in "c0" has depth 0
  // there but 1 from the root. Without this a user's "c0/desktop.ini" would pass for the root's
  // own.
  const int skip = area.empty() ? 0 : 1;  // the area's own entries are not the root's
  for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const bool dir = it->is_directory(ec);
    if (CopysOwnEntry(it->path().filename().string(), dir, it.depth() + skip)) {
      if (dir) it.disable_recursion_pending();
      continue;
    }
    const std::string rel = fs::relative(it->path(), root).generic_string();
    // A name of the wrong kind is extra too: a file where own has a folder is not among its files,
    // so it goes. Paths are collected first, as removing entries during the walk would disturb it.
    if (dir ? !own.folders().contains(rel) : !own.files().contains(rel)) extra.push_back(it->path());
  }
  if (ec) return base::Fail(base::Errorf("restore %s: %s", top.string(), ec.message()));
  // In descending order a path comes before the folder that holds it. Nothing is left to remove
  // twice, and remove_all would accept that anyway.
  std::sort(extra.begin(), extra.end(), std::greater<>());
  for (const fs::path& p : extra) {
    fs::remove_all(p, ec);
    if (ec) return base::Fail(base::Errorf("restore: remove %s: %s", p.string(), ec.message()));
  }
  for (const std::string& f : own.folders()) {
    fs::create_directories(root / f, ec);
    if (ec) return base::Fail(base::Errorf("restore: create %s: %s", f, ec.message()));
  }
  for (const auto& [path, content] : own.files()) {
    // A file that already has its bytes is not written again, which spares it a new modification
    // time. One that cannot be read is written.
    if (auto bytes = ReadAgitatorBytes(root / path); bytes && *bytes == content) continue;
    fs::create_directories((root / path).parent_path(), ec);
    if (!WriteAgitatorBytes(root / path, content)) return base::Fail(base::Errorf("restore: write %s", path));
  }
  return base::Ok();
}

// Gives a copy the same shape as a head tree, relative paths with digests and folders, so that
// TreeDiff can compare the two. Empty folders are included, and the entries that are not the
// user's are left out.
base::Result<HeadTree> ReadCopy(const fs::path& root) {
  HeadTree out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const bool dir = it->is_directory(ec);
    if (CopysOwnEntry(it->path().filename().string(), dir, it.depth())) {
      if (dir) it.disable_recursion_pending();
      continue;
    }
    const std::string rel = fs::relative(it->path(), root).generic_string();
    if (dir) {
      out.folders.insert(rel);
      continue;
    }
    auto bytes = ReadAgitatorBytes(it->path());
    if (!bytes) return base::Fail(bytes.error());
    out.files[rel] = base::Sha256Hex(*bytes);
  }
  if (ec) return base::Fail(base::Errorf("read %s: %s", root.string(), ec.message()));
  return out;
}

// Looks at conflict folders directly in the root and walks each in full. Files ending in ".meta"
// are skipped. Only digests are kept, since the question is whether the bytes survive, not under
// which name.
base::Result<std::set<std::string>> ConflictCopies(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& top : fs::directory_iterator(root, ec)) {
    if (!top.is_directory(ec) || !IsConflictFolder(top.path().filename().string())) continue;
    for (auto it = fs::recursive_directory_iterator(top.path(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->path().extension() == ".meta") continue;
      auto bytes = ReadAgitatorBytes(it->path());
      if (!bytes) return base::Fail(bytes.error());
      out.insert(base::Sha256Hex(*bytes));
    }
  }
  if (ec) return base::Fail(base::Errorf("read %s: %s", root.string(), ec.message()));
  return out;
}

// Collects the digest of each full file text in a Subversion dump stream. A record is a block of
// "Key: value" lines, an empty line and a body; the loop reads the headers, digests the text if
// there is one and jumps over the body.
std::set<std::string> DumpTexts(std::string_view dump) {
  std::set<std::string> out;
  size_t p = 0;
  while (p < dump.size()) {
    while (p < dump.size() && dump[p] == '\n') ++p;
    std::map<std::string, std::string, std::less<>> headers;
    while (p < dump.size()) {
      size_t end = dump.find('\n', p);
      if (end == std::string_view::npos) end = dump.size();
      const std::string_view line = dump.substr(p, end - p);
      p = std::min(end + 1, dump.size());
      if (line.empty()) break;
      if (const size_t colon = line.find(": "); colon != std::string_view::npos) {
        headers[std::string(line.substr(0, colon))] = std::string(line.substr(colon + 2));
      }
    }
    // A missing header counts as length 0, so a record without a body needs no case of its own. A
    // value that does not start with a number makes stoull throw.
    auto number = [&](std::string_view key) -> size_t {
      auto it = headers.find(key);
      return it == headers.end() ? 0 : static_cast<size_t>(std::stoull(it->second));
    };
    // A text stored as a delta is left out, because its digest would be that of the delta and
    // match no file.
    if (headers.contains("Node-path") && headers.contains("Text-content-length") && !headers.contains("Text-delta")) {
      const size_t props = number("Prop-content-length");
      const size_t text = number("Text-content-length");
      // The properties come first in the body. With 10 bytes of them and a text of 6, the text
      // starts at p + 10. A text cut off by the end of the dump is not counted.
      if (p + props + text <= dump.size()) out.insert(base::Sha256Hex(dump.substr(p + props, text)));
    }
    // Skipping by length, not by looking for the next header, keeps lines inside a file that look
    // like headers from being parsed.
    p = std::min(dump.size(), p + number("Content-length"));
  }
  return out;
}

// A full dump covers all revisions, so bytes that were committed once and overwritten later still
// count as kept.
base::Result<std::set<std::string>> RevisionTexts(const fs::path& repo) {
  const std::string dump = TAVREL_TRY(RunTool({"svnadmin", "dump", "-q", repo.string()}, 512 << 20));
  return DumpTexts(dump);
}

// Two equal trees give an empty list. Folders are reported with a slash at the end, so a path that
// is a file in one tree and a folder in the other shows up as two lines.
std::vector<std::string> TreeDiff(const HeadTree& a, const HeadTree& b, std::string_view a_name,
                                  std::string_view b_name) {
  std::vector<std::string> out;
  for (const auto& [path, digest] : a.files) {
    auto it = b.files.find(path);
    if (it == b.files.end()) {
      out.push_back(base::Sprintf("only in %s: %s", a_name, path));
    } else if (it->second != digest) {
      out.push_back("bytes differ: " + path);
    }
  }
  for (const auto& [path, digest] : b.files) {
    if (!a.files.contains(path)) out.push_back(base::Sprintf("only in %s: %s", b_name, path));
  }
  for (const std::string& f : a.folders) {
    if (!b.folders.contains(f)) out.push_back(base::Sprintf("only in %s: %s/", a_name, f));
  }
  for (const std::string& f : b.folders) {
    if (!a.folders.contains(f)) out.push_back(base::Sprintf("only in %s: %s/", b_name, f));
  }
  return out;
}

// Checks that each refused file is still in its copy with the bytes written and is absent from the
// head, and returns a line for each breach. It also erases these files from tree, so run it before
// comparing the tree with the head; otherwise each one would show as a difference.
std::vector<std::string> SetRefusedAside(const Writes& writes, int copy, HeadTree& tree, const HeadTree& head) {
  std::vector<std::string> out;
  for (const auto& [path, content] : writes.refused(copy).files()) {
    if (auto at = tree.files.find(path); at == tree.files.end()) {
      out.push_back(base::Sprintf("copy %d %q: not in the copy", copy, path));
    } else {
      if (at->second != base::Sha256Hex(content)) {
        out.push_back(base::Sprintf("copy %d %q: not the bytes written", copy, path));
      }
      tree.files.erase(at);
    }
    if (head.files.contains(path)) out.push_back(base::Sprintf("copy %d %q: at the head", copy, path));
  }
  return out;
}

std::vector<std::string> UnportableAtHead(const HeadTree& head) {
  std::vector<std::string> out;
  // Folder -> collision key -> the names under it.
  std::map<std::string, std::map<std::string, std::set<std::string>>> names;
  auto check = [&](const std::string& path) {
    const std::string parent = ParentOf(path);
    const std::string name = parent.empty() ? path : path.substr(parent.size() + 1);
    // Files and folders go into the same map, as a file and a folder in one parent can collide as
    // well. Grouping by parent keeps equal keys in different folders apart.
    names[parent][portablepath::CollisionKey(name)].insert(name);
    if (auto problem = portablepath::SegmentProblem(name)) {
      out.push_back(base::Sprintf("%q: %s", path, portablepath::Token(problem->Kind)));
    }
  };
  for (const auto& [path, digest] : head.files) check(path);
  for (const std::string& f : head.folders) check(f);
  for (const auto& [folder, keys] : names) {
    for (const auto& [key, same] : keys) {
      // A key with one name is no collision; a set of two or more names is reported on one line,
      // with all of them.
      if (same.size() < 2) continue;
      std::string line = folder.empty() ? std::string("the root") : base::Sprintf("%q", folder);
      line += ": case_collision";
      for (const std::string& n : same) line += base::Sprintf(" %q", n);
      out.push_back(line);
    }
  }
  return out;
}

// Asks for the last bytes each copy's model holds; what a user overwrote or deleted is no longer
// in it. They count as kept at their path in the head, in any revision under any path, or in a
// conflict copy. The reported first line names the step that wrote them.
std::vector<std::string> FindLost(const Writes& writes, const HeadTree& head, const std::set<std::string>& revisions,
                                  const std::set<std::string>& conflict_copies) {
  std::vector<std::string> out;
  for (int c = 0; c < writes.copies(); ++c) {
    for (const auto& [path, content] : writes.of(c).files()) {
      const std::string digest = base::Sha256Hex(content);
      auto at = head.files.find(path);
      if ((at != head.files.end() && at->second == digest) || revisions.contains(digest) ||
          conflict_copies.contains(digest)) {
        continue;
      }
      out.push_back(base::Sprintf("copy %d %s: %d B nowhere (%s)", c, path, content.size(),
                                  content.substr(0, content.find('\n'))));
    }
  }
  return out;
}

// Sorts the log by commit identifier to find a commit that landed twice: one identifier on r4 and
// r6 is reported with both revisions. An empty identifier counts as none, and a revision without
// one is accepted only if it carries the outside client's property.
TwiceFindings CheckTwice(const std::vector<LogEntry>& log) {
  TwiceFindings f;
  std::map<std::string, std::vector<int64_t>> ids;
  for (const LogEntry& e : log) {
    if (auto id = e.revprops.find(kCommitIDProperty); id != e.revprops.end() && !id->second.empty()) {
      ids[id->second].push_back(e.revision);
      continue;
    }
    if (!e.revprops.contains(kOutsideProperty)) {
      f.unidentified.push_back(e.revision);
    }
  }
  for (auto& [id, revisions] : ids) {
    if (revisions.size() > 1) f.doubled_ids[id] = revisions;
  }
  return f;
}

// Gives an empty string when nothing was found, so the text itself can serve as the check.
std::string TwiceFindings::Describe() const {
  std::string out;
  for (const auto& [id, revisions] : doubled_ids) {
    out += "commit identifier " + id + " on";
    for (int64_t r : revisions) out += base::Sprintf(" r%d", r);
    out += "\n";
  }
  if (!unidentified.empty()) {
    out += "revisions without a commit identifier:";
    for (int64_t r : unidentified) out += base::Sprintf(" r%d", r);
    out += "\n";
  }
  return out;
}

}  // namespace tavrel::syncharness
