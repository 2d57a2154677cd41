// agitator.hpp: random work for several copies of one repository and the
// invariants every run must keep (test-only).
//
// A plan is drawn from a seed and a configuration alone: the same pair
// always gives the same steps, however the processes under test behave, so
// a failing run is replayed by its seed. Each copy's user works in an area
// of its own ("c0", "c1", ...) and in the shared area ("shared"), whose files
// the users of several copies edit at the same moment; the outside client
// commits into "o" and over shared files. Names are never used twice, not
// even in another letter case once a case-only rename has left them.
//
// A file made under a name the portable-name rules refuse (a device name,
// a character Windows forbids, a trailing dot or blank, a backslash, a
// control character, a name that differs from a sibling's only by case)
// stays in its copy and never reaches the server: the plan keeps such
// files apart from the copy's user's other writes, and never deletes,
// renames or moves the sibling a name collides with by case (nor its
// folder), so that the refusal stands for the rest of the run.
//
// What a user wrote is kept per copy (a Model of the bytes the user's last
// writes left, read back from disk), and after a quiet phase the checks say
// whether the copies and the server agree and whether anything was lost or
// committed twice.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/syncharness/checks.hpp"
#include "internal/syncharness/log.hpp"
#include "internal/syncharness/model.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::syncharness {

enum class StepKind {
  kCreate,         // a new file
  kModify,         // a file rewritten in place
  kTruncate,       // a file cut short
  kAppend,         // bytes added at a file's end
  kDelete,         // a file deleted
  kRename,         // a file renamed within its folder
  kMove,           // a file moved to another folder of its area
  kNewFolder,      // an empty folder
  kDeleteFolder,   // a folder deleted with what it holds
  kRenameFolder,   // a folder renamed or moved within its area
  kTwin,           // one shared file rewritten in two copies at once
  kOutsidePut,     // the outside client commits a file's bytes
  kOutsideDelete,  // the outside client deletes a file of its area
  kCaseRename,     // a file renamed to its own name in another letter case
  kCaseFolder,     // a folder renamed so, within its parent
  kUnportable,     // a new file under a name the portable-name rules refuse
  kLarge,          // a new file of a few mebibytes
  kGuarded,        // the lock-required file: rewritten by its realm's user, found read-only by the others'
  kReplaceKind,    // a file replaced by a folder of its name holding a new file (to), or a folder by a file
  kKill,           // SIGKILL of a copy's daemon, restarted after
  kPause,          // the user stops a while: until the server's head moves
  kServerKill,     // SIGKILL of the user's server, restarted on its port
  kServerStop,     // the server down until a daemon finds it gone, then up again
  kHelperKill,     // SIGKILL of a tavrel-svn a copy's daemon runs
  kHelperStop,     // SIGSTOP of a tavrel-svn a copy's daemon runs, until the daemon ends it
  kDiskFull,       // the filesystem of a copy's folder filled up
  kDiskFree,       // and freed again, a few steps later
};
std::string_view StepKindName(StepKind k);

// How often each kind of step is drawn, relative to the others (0: never).
// Kills are placed by count instead (AgitatorConfig::kills). shared is the
// weight of a shared file against 2 for a file of one's own area when a
// copy's rewrite or the outside client's commit picks its file (0: shared
// files are written by twin steps alone).
struct Weights {
  int create = 6, modify = 5, truncate = 2, append = 3, remove = 2, rename = 2, move = 2;
  int new_folder = 2, delete_folder = 1, rename_folder = 1, twin = 2, outside = 2, pause = 3, shared = 1;
  int case_rename = 1, case_folder = 1, unportable = 2, large = 1, guarded = 2, replace_kind = 1;
  std::string Describe() const;
};

// How many of each fault other than a daemon's kill are placed among the
// steps, as kills are: by count, anywhere after the first step. A full disk
// takes two steps, the filling and the freeing a few steps later; its
// windows do not overlap, and while a copy's disk is full its user makes no
// edits there (the steps drawn for that copy go to another), so that what
// the user wrote is what the disk holds. It needs two copies.
struct Faults {
  int server_kill = 0, server_stop = 0, helper_kill = 0, helper_stop = 0, full_disk = 0;
  int Total() const;
  // "server_kill=1 server_stop=0 helper_kill=1 helper_stop=0 full_disk=0".
  std::string Describe() const;
};

struct AgitatorConfig {
  int copies = 2;  // the daemons' copies, numbered from 0
  int ops = 40;    // steps other than kills and faults
  int kills = 2;   // kills placed among them
  Weights weights;
  Faults faults;  // faults placed among them
};

// One step of a plan. Paths are relative to a copy's root, with "/".
struct Step {
  int index = 0;
  StepKind kind = StepKind::kCreate;
  int copy = -1;              // the copy whose user or daemon the step acts on (-1: the outside client, the server)
  int other = -1;             // kTwin: the second copy
  std::string path;           // the file or folder acted on
  std::string to;             // the new path of a rename or move
  std::string content;        // bytes written (kAppend: the bytes added)
  std::string other_content;  // kTwin: the second copy's bytes
  size_t length = 0;          // kTruncate: the length cut to
  // One line: "7 copy 1 modify c1/f3.txt (812 B)".
  std::string Describe() const;
};

// The repository's first tree, made before any copy is attached: a file in
// every area and a few shared files, by path.
std::map<std::string, std::string> FirstTree(uint64_t seed, int copies);
// The area of copy ("c0", ...; -1: "o") and the shared one.
std::string AreaOf(int copy);
inline constexpr char kSharedArea[] = "shared";
// The folder at a copy's root where the daemon keeps the local bytes an
// update conflict replaced; the daemon's scanner passes over it.
inline constexpr std::string_view kConflictFolder = "!kolizje";

// The second repository's one file, which only kGuardedOwner's realm may
// write: its editing needs a passport, and the server assigns the file to
// that realm. Its steps act on that repository's copy, not on the model.
inline constexpr char kGuardedFile[] = "owned.txt";
inline constexpr int kGuardedOwner = 1;

// A plan that goes on round after round: each round's steps are drawn on
// the picture the earlier rounds left, numbered on from them, so that no
// name is used twice in the whole run. Its first round is PlanSteps'.
class Plan {
 public:
  Plan(uint64_t seed, const AgitatorConfig& config);
  ~Plan();
  Plan(Plan&&) noexcept;
  Plan& operator=(Plan&&) noexcept;
  // The next round's steps: config's ops, kills and faults.
  std::vector<Step> NextRound();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The steps of seed under config: the first round of its Plan.
std::vector<Step> PlanSteps(uint64_t seed, const AgitatorConfig& config);
// The plan as its log prints it: a line that replays it, then a step a line.
std::string DescribePlan(uint64_t seed, const AgitatorConfig& config, const std::vector<Step>& steps);

// The steps of steps whose indices a selection names: indices and ranges as
// the plan numbers its steps, "0-12,15,20-" (an open end runs to the last);
// "" names all. Fails on anything else.
[[nodiscard]] base::Result<std::vector<Step>> SelectSteps(const std::vector<Step>& steps, std::string_view selection);
// The selection that names exactly indices (sorted, distinct), in ranges.
std::string SelectionOf(const std::vector<int>& indices);
// A smaller list of indices that still fails: drops ever smaller chunks of
// indices while fails answers true for what is left (delta debugging), and
// stops once no single index can go or at deadline. fails is not asked of
// indices itself.
std::vector<int> Shrink(std::vector<int> indices, const std::function<bool(const std::vector<int>&)>& fails,
                        std::chrono::steady_clock::time_point deadline);

// What each copy's user wrote: the model of the bytes their writes left.
// Seeded with the copy's own area of the first tree.
class Writes {
 public:
  Writes(int copies, const std::map<std::string, std::string>& first);
  int copies() const { return static_cast<int>(models_.size()); }
  const Model& of(int copy) const { return models_[static_cast<size_t>(copy)]; }
  // Makes the user's side of step in copy (for kTwin, the first or the
  // second copy's write) under root, recording the bytes as they are on disk
  // after it: a shared file a remote update changed is appended to or cut
  // as the user finds it. An edit the disk refuses is an error and changes
  // nothing.
  [[nodiscard]] base::Status Apply(const Step& step, int copy, const std::filesystem::path& root);
  // The files copy's user wrote under refused names, where they are now
  // (a folder renamed carries them along); not among of(copy)'s files.
  const Model& refused(int copy) const { return refused_[static_cast<size_t>(copy)]; }
  // Puts copy's area under root back as its user left it, as the user does
  // after the daemon rebuilt the copy from the server and kept the local
  // files aside: every file of the model written again, every folder made,
  // and whatever else the area holds removed. The model stays as it is.
  [[nodiscard]] base::Status Restore(int copy, const std::filesystem::path& root) const;

 private:
  std::vector<Model> models_;
  std::vector<Model> refused_;
};

// Puts the part of root at or inside area ("" for the whole copy) back as
// own holds it, as a user does after the daemon rebuilt the copy from the
// server and kept the local files aside: own's folders made, its files
// written again (one that already holds its bytes is left), and whatever
// else the part holds removed; the working copy's and the daemon's own
// entries (control folders, conflict folder, decoration) are left alone.
[[nodiscard]] base::Status PutBack(const Model& own, const std::filesystem::path& root, const std::string& area);
// A copy's tree as its user sees it: every file's SHA-256 and every folder,
// without the working copy's control folders and the conflict folder.
[[nodiscard]] base::Result<HeadTree> ReadCopy(const std::filesystem::path& root);
// The portable-name refusals aside: every file copy's user wrote under a
// refused name must be in the copy's tree with the bytes written and not at
// the head, one line for each that is not ("copy 0 c0/aux.u7.txt: at the
// head"). They leave tree, so that the rest of the copy compares with the
// head as one tree.
std::vector<std::string> SetRefusedAside(const Writes& writes, int copy, HeadTree& tree, const HeadTree& head);
// The head's names the portable-name rules refuse: a segment with a
// problem of its own, or a name that differs from a sibling's only by
// letter case; one line each ("c0/aux.u7.txt: reserved_device").
std::vector<std::string> UnportableAtHead(const HeadTree& head);

// The SHA-256 of every file kept under root's conflict folder (not the
// records beside them).
[[nodiscard]] base::Result<std::set<std::string>> ConflictCopies(const std::filesystem::path& root);
// The SHA-256 of every file text a dump of the repository carries (each
// text as some revision stored it): `svnadmin dump` without deltas.
[[nodiscard]] base::Result<std::set<std::string>> RevisionTexts(const std::filesystem::path& repo);
// The same, read from a dump's bytes.
std::set<std::string> DumpTexts(std::string_view dump);

// Where two trees differ: "only in <a_name>: p", "only in <b_name>: p",
// "bytes differ: p"; empty when they are the same tree.
std::vector<std::string> TreeDiff(const HeadTree& a, const HeadTree& b, std::string_view a_name,
                                  std::string_view b_name);

// Every file a copy's user wrote that no later write of theirs replaced must
// be at the head, in some revision, or in a conflict copy: one line per file
// that is in none ("copy 1 c1/f3.txt: 812 B nowhere").
std::vector<std::string> FindLost(const Writes& writes, const HeadTree& head, const std::set<std::string>& revisions,
                                  const std::set<std::string>& conflict_copies);

// The revision property the outside client's commits carry (its value
// names the step).
inline constexpr char kOutsideProperty[] = "agitator:outside";

// The history against "nothing twice": each commit identifier on one
// revision, every revision not the outside client's carrying one.
struct TwiceFindings {
  std::map<std::string, std::vector<int64_t>> doubled_ids;
  std::vector<int64_t> unidentified;
  bool Clean() const { return doubled_ids.empty() && unidentified.empty(); }
  std::string Describe() const;
};
TwiceFindings CheckTwice(const std::vector<LogEntry>& log);

}  // namespace tavrel::syncharness
