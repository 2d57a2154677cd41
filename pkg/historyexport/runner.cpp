// runner.cpp: the phases of an export, their tasks, and the recovery.
#include "pkg/historyexport/runner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/provisioning/preflight.hpp"
#include "pkg/runtime/kill_point.hpp"

namespace tavrel::historyexport {
namespace {

namespace fs = std::filesystem;

// Recover stores this as the error of each export that it closes as interrupted.
constexpr std::string_view kInterrupted = "daemon restarted before the export finished";

// Finished and Unfinished are not opposites: a finalizing export is in neither. It can no longer
// be cancelled, because entries may already be in the result folder, and Recover carries it on
// instead of closing it.
bool Finished(std::string_view state) {
  return state == kStateFailed || state == kStateComplete || state == kStateCancelled || state == kStateInterrupted;
}

bool Unfinished(std::string_view state) {
  return state == kStatePlanning || state == kStatePlanned || state == kStateFetching;
}

// An empty Subtree means the whole repository, and an empty Files passes too, since all_of holds
// for no elements. Files may name only files; their folders are derived later by withAncestors.
// Parent must be absolute, because the staging path is built from it.
bool ValidRequest(const Request& r) {
  if (!detail::validID(r.ID)) return false;
  if (r.RepoURL.empty() || r.RepoURL.find("://") == std::string::npos) return false;
  if (r.Revision < 1 || !r.Moment) return false;
  if (r.Parent.empty() || r.Parent.front() != '/') return false;
  if (!r.Subtree.empty() && !detail::validRepoPath(r.Subtree)) return false;
  return std::all_of(r.Files.begin(), r.Files.end(),
                     [](const Node& n) { return n.Kind == kKindFile && detail::validRepoPath(n.Path) && n.Size >= 0; });
}

// Once a first kept character exists a last one does too, so the second search cannot fail. For "
// a b\n" the first is at 1 and the last at 3, which gives 3 characters, "a b".
std::string Trimmed(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Gives back an admission entry on every way out of the fetch.
class Admitted {
 public:
  explicit Admitted(runtime::Release r) : release_(std::move(r)) {}
  // Copying is ruled out because two owners would release one entry twice.
  Admitted(const Admitted&) = delete;
  Admitted& operator=(const Admitted&) = delete;
  ~Admitted() { release_(); }

 private:
  runtime::Release release_;
};

// "remove the staging folder" of one record: only a folder named for the
// export, so a damaged record cannot point the removal elsewhere.
base::Status RemoveStage(const Record& r) {
  const fs::path stage(r.Stage);
  if (!stage.is_absolute() || stage.filename().string() != std::string(kStagePrefix) + r.ID) {
    return base::Fail(base::Errorf("history export: refusing to remove unexpected staging path %q", r.Stage));
  }
  // A folder that is already gone counts as removed. Recovery depends on this: a crash after the
  // removal and before the record was saved makes it run a second time.
  std::error_code ec;
  fs::remove_all(stage, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Fail(base::Errorf("history export: remove %s: %s", r.Stage, ec.message()));
  }
  return base::Ok();
}

// Writes the report into the tree, so that it reaches the result folder by the same move as the
// files. The caller passes the special files separately because the record does not hold them
// until the export turns finalizing.
base::Status WriteReport(const fs::path& tree, const Record& r, const std::vector<Skip>& specials, base::WallTime now) {
  namespace json = base::json;
  base::ZonedTime moment = r.Moment.value_or(base::ZonedTime{});
  // Fractions of a second are dropped, so 14:30:00.75 is reported as 14:30:00, and a zero offset
  // is marked as UTC.
  moment.time = std::chrono::floor<std::chrono::seconds>(moment.time);
  moment.utc_z = moment.offset_seconds == 0;
  json::Value j = json::Value::object();
  j["schema"] = kReportSchema;
  j["server_id"] = r.ServerID;
  j["repo_id"] = r.RepoID;
  j["repository_name"] = r.RepoName;
  j["repository_uuid"] = r.RepositoryUUID;
  j["revision"] = r.Revision;
  j["moment"] = base::FormatRFC3339Nano(moment);
  j["exported_at"] = base::FormatRFC3339(now);
  if (!r.Subtree.empty()) j["subtree"] = r.Subtree;
  if (!r.Files.empty()) {
    json::Value sel = json::Value::array();
    for (const Node& n : r.Files) sel.push_back(n.Path);
    j["selected"] = std::move(sel);
  }
  // FilesDone counts skipped special files as handled. With 10 planned files of which 2 were
  // special it is 10, and the report says 8.
  j["files"] = r.FilesDone - static_cast<int64_t>(specials.size());
  j["bytes"] = r.BytesDone;
  json::Value renamed = json::Value::array();
  for (const Rename& x : r.Renamed) renamed.push_back(x);
  j["renamed"] = std::move(renamed);
  json::Value skipped = json::Value::array();
  for (const Skip& x : r.Skipped) skipped.push_back(x);
  for (const Skip& x : specials) skipped.push_back(x);
  j["skipped"] = std::move(skipped);
  j["vozuv_excluded"] = r.VozuvExcluded;
  j["vozuv_files"] = r.VozuvFiles;
  j["vozuv_bytes"] = r.VozuvBytes;
  const std::string bytes = json::Encode(j, {.indent = 2, .escape_html = false, .trailing_newline = true});

  const fs::path file = tree / kReportName;
  // O_EXCL makes a file already under this name an error instead of overwriting it. Build had the
  // name reserved at the top, so no exported entry should hold it.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::ErrnoError("create", file.string(), errno));
  base::Status st = base::WriteAll(fd, bytes, file);
  // The data is synced before the close, and a later failure never replaces the first one. The
  // descriptor is closed on each path.
  if (st && ::fsync(fd) != 0) st = base::Fail(base::ErrnoError("sync", file.string(), errno));
  if (::close(fd) != 0 && st) st = base::Fail(base::ErrnoError("close", file.string(), errno));
  return st;
}

// Picks the result folder by creating it: mkdir either makes the folder or reports that the name
// is taken, so two exports cannot settle on the same one. A taken name gets "_2", then "_3", up to
// "_1000"; an error other than EEXIST ends the search.
base::Result<std::string> ReserveFinal(const Record& r) {
  const std::string base_name = TAVREL_TRY(FolderName(r.RepoName, r.Moment, r.Revision));
  const fs::path dir = fs::path(r.Stage).parent_path();
  for (int n = 1; n <= 1000; ++n) {
    const std::string name = n == 1 ? base_name : base_name + "_" + std::to_string(n);
    const fs::path candidate = dir / name;
    if (::mkdir(candidate.c_str(), 0700) == 0) {
      // The parent is synced so that the new folder survives a crash before the record that names
      // it is saved.
      TAVREL_TRY(base::SyncDir(dir));
      return candidate.string();
    }
    if (errno != EEXIST) return base::Fail(base::ErrnoError("mkdir", candidate.string(), errno));
  }
  return base::Fail("history export: no free folder name");
}

// Moves the top-level entries of the tree into the result folder, never over
// anything that is there and never through a link put in place of it.
base::Status MoveTree(const Record& r) {
  const fs::path tree = fs::path(r.Stage) / "tree";
  const fs::path final_dir(r.Final);
  // ReserveFinal creates the folder beside the staging folder, so a record that says otherwise is
  // damaged. Staying under one parent also suits rename, which cannot cross filesystems.
  if (final_dir.parent_path() != fs::path(r.Stage).parent_path()) {
    return base::Fail(base::Errorf("history export: result folder %q is not beside the staging folder", r.Final));
  }
  struct stat st {};
  // lstat does not follow links, so a link to a folder fails the S_ISDIR test below.
  if (::lstat(final_dir.c_str(), &st) != 0) return base::Fail(base::ErrnoError("inspect", r.Final, errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::Errorf("history export: result %q is not a folder", r.Final));
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(tree, ec);
  // A missing tree is accepted as having nothing to move: an earlier run may have moved it all and
  // removed the staging folder before it could save the final state.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Fail(base::Errorf("history export: read %s: %s", tree.string(), ec.message()));
  }
  if (!ec) {
    // The names are collected before the first rename, because changing a directory while
    // iterating over it may lose or repeat entries. An entry moved by an interrupted run is no
    // longer listed, which is what lets the move resume.
    for (; it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
    if (ec) return base::Fail(base::Errorf("history export: read %s: %s", tree.string(), ec.message()));
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const fs::path target = final_dir / name;
    struct stat t {};
    // Only ENOENT lets the move go on.
    if (::lstat(target.c_str(), &t) == 0 || errno != ENOENT) {
      return base::Fail(base::Errorf("history export: %s already exists in the result", target.string()));
    }
    const fs::path source = tree / name;
    // RENAME_NOREPLACE covers the time between the check above and the rename: a target that
    // appears in between gives EEXIST. A plain rename would replace a file there.
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) {
        return base::Fail(base::Errorf("history export: %s already exists in the result", target.string()));
      }
      return base::Fail(base::ErrnoError("rename", source.string() + " -> " + target.string(), errno));
    }
  }
  // The moved names are made durable before finalize deletes the staging folder.
  return base::SyncDir(final_dir);
}

}  // namespace

// The errors below are built on first use and each call returns the same object, so they can be
// compared with base::Is and wrapped with %w without depending on the order of static
// initialisation.
const base::Error& ErrInvalidRequest() {
  static const base::Error err = base::Error::New("history export: invalid request");
  return err;
}
const base::Error& ErrDestination() {
  static const base::Error err = base::Error::New("history export: destination refused");
  return err;
}
const base::Error& ErrInsufficientSpace() {
  static const base::Error err = base::Error::New("history export: not enough free space");
  return err;
}
const base::Error& ErrUnknownOperation() {
  static const base::Error err = base::Error::New("history export: unknown operation");
  return err;
}
const base::Error& ErrState() {
  static const base::Error err = base::Error::New("history export: operation is not in a state for that");
  return err;
}

// Free space for unprivileged users, f_bavail times the fragment size. The product is formed in
// 128 bits because two 64-bit factors can overflow, and it is capped at the int64_t maximum.
base::Result<int64_t> FilesystemAvailable(const std::string& path) {
  const std::string cleaned = base::CleanPath(path);
  struct statvfs v {};
  if (::statvfs(cleaned.c_str(), &v) != 0) return base::Fail(base::ErrnoError("statvfs", cleaned, errno));
  const unsigned __int128 bytes = static_cast<unsigned __int128>(v.f_bavail) * v.f_frsize;
  constexpr auto kMax = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
  return bytes > kMax ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(bytes);
}

namespace detail {

// Build refuses a node without its folder, and a selection holds only files, so the missing
// folders are added here: "a/b/c.txt" adds "a/b" and then "a". A path known as a file is not added
// again as a folder, which leaves that contradiction for Build to refuse.
std::vector<Node> withAncestors(std::vector<Node> nodes) {
  std::set<std::string> known;
  for (const Node& n : nodes) known.insert(n.Path);
  // The count is taken before the loop because the loop appends to the same vector; appended
  // folders need no turn of their own. The path is copied for the same reason, since push_back may
  // move the elements.
  const size_t given = nodes.size();
  for (size_t i = 0; i < given; ++i) {
    std::string path = nodes[i].Path;
    for (size_t slash = path.rfind('/'); slash != std::string::npos; slash = path.rfind('/')) {
      path.resize(slash);
      if (!known.insert(path).second) continue;
      nodes.push_back(Node{path, std::string(kKindDir), -1});
    }
  }
  return nodes;
}

// Appends a repository path to the root, with each part percent-encoded byte by byte and the
// slashes kept: "a b/50%" becomes "/a%20b/50%25". The root is taken as already encoded, and one
// trailing slash is dropped so that none doubles.
std::string repoURL(std::string_view root, std::string_view path) {
  std::string out(root);
  if (!out.empty() && out.back() == '/') out.pop_back();
  static constexpr std::string_view kKeep = "-_.~$&+:=@";
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    out.push_back('/');
    for (const char ch : part) {
      const auto c = static_cast<unsigned char>(ch);
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          kKeep.find(ch) != std::string_view::npos) {
        out.push_back(ch);
      } else {
        static constexpr char kHex[] = "0123456789ABCDEF";
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// Looks for a ".svn" folder in each ancestor of the path, not in the path itself: for "/a/b/c" in
// "/a/b", "/a" and "/". The walk ends at the root, whose parent is itself and would otherwise loop
// forever. A link named ".svn" does not count.
bool insideWorkingCopy(const std::string& path) {
  fs::path dir = fs::path(base::CleanPath(path)).parent_path();
  for (;;) {
    struct stat st {};
    if (::lstat((dir / ".svn").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    if (dir == dir.root_path() || dir.empty()) return false;
    dir = dir.parent_path();
  }
}

}  // namespace detail

Runner::Runner(Config cfg) : cfg_(std::move(cfg)) {}

// Tasks use this object, so the destructor has to outlast them. stopping_ is set under the lock
// first, which makes later claims fail and tells finish to leave the records as they are.
Runner::~Runner() {
  std::vector<std::shared_ptr<Active>> running;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& [id, a] : active_) running.push_back(a);
  }
  // The entries were copied so that cancelling happens outside the lock; a task needs mu_ in
  // finish and unclaim to come to its end.
  for (auto& a : running) a->cancel();
  tasks_.Wait();
}

bool Runner::stopping() {
  std::lock_guard lock(mu_);
  return stopping_;
}

base::WallTime Runner::now() { return cfg_.Now ? cfg_.Now() : base::Clock::Real()->WallNow(); }

// The config's function replaces the measurement when it is set; now() picks its clock the same
// way.
base::Result<int64_t> Runner::available(const std::string& path) {
  return cfg_.Available ? cfg_.Available(path) : FilesystemAvailable(path);
}

// Takes the sole right to work on one export. While the entry is in active_ no second task can
// start for this id; nullopt means that one is active or the runner is stopping. Each claim has to
// end in unclaim, or Cancel would wait forever for it.
std::optional<Runner::Claim> Runner::claim(const std::string& id) {
  std::lock_guard lock(mu_);
  if (stopping_ || active_.contains(id)) return std::nullopt;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto entry = std::make_shared<Active>();
  entry->cancel = cancel;
  active_[id] = entry;
  return Claim{ctx, entry};
}

void Runner::unclaim(const std::string& id, const Claim& c) {
  {
    std::lock_guard lock(mu_);
    // The entry is compared as well as the id, so a late call cannot drop a newer claim on the
    // same export.
    if (auto it = active_.find(id); it != active_.end() && it->second == c.entry) active_.erase(it);
  }
  c.entry->cancel();
  // Fired last: whoever waits in Cancel wakes only after the task's final update and after the
  // entry has left active_.
  c.entry->done.Fire();
}

// The claim passes into the task and is given back only after the work returns, so the work can
// still find its own entry, as wasCancelled needs.
void Runner::run(const std::string& id, Claim c, std::function<void(const base::Context&)> work) {
  tasks_.Start("the history export " + id, [this, id, c = std::move(c), work = std::move(work)] {
    work(c.ctx);
    unclaim(id, c);
  });
}

bool Runner::wasCancelled(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = active_.find(id);
  return it != active_.end() && it->second->cancelled;
}

// Checks the request, creates the staging folder, saves the record and starts the planning task.
// The returned record is still "planning"; later results and failures go into the stored record.
base::Result<Record> Runner::Begin(const Request& req) {
  if (!ValidRequest(req)) return base::Fail(ErrInvalidRequest());
  // Only "unknown operation" shows that the id is free. A record that exists but cannot be read is
  // refused too, so it is not overwritten.
  if (auto got = Get(req.ID); got || !base::Is(got.error(), ErrUnknownOperation())) return base::Fail(ErrState());
  struct stat st {};
  if (::stat(req.Parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Fail(base::Errorf("%w: parent is not an existing folder", ErrDestination()));
  }
  std::vector<std::string> roots;
  if (cfg_.Roots) {
    for (const std::string& root : cfg_.Roots()) {
      if (!Trimmed(root).empty()) roots.push_back(root);
    }
  }
  const std::string wanted = (fs::path(req.Parent) / (std::string(kStagePrefix) + req.ID)).string();
  auto check = provisioning::PreflightLocalPath(wanted, provisioning::kLocalPathAttach, roots);
  if (!check) return base::Fail(base::Errorf("%w: %v", ErrDestination(), check.error()));
  // From here on the canonical path is used and recorded, not the one put together from the
  // request.
  const std::string stage = check->CanonicalPath;
  if (detail::insideWorkingCopy(stage)) {
    return base::Fail(base::Errorf("%w: inside a Subversion working copy", ErrDestination()));
  }
  // mkdir fails if the folder exists, so a staging folder left by something else is never adopted.
  // Nothing is removed on this path because nothing was created.
  if (::mkdir(stage.c_str(), 0700) != 0) {
    return base::Fail(base::Errorf("%w: %v", ErrDestination(), base::ErrnoError("mkdir", stage, errno)));
  }
  Record r;
  static_cast<Request&>(r) = req;
  r.State = kStatePlanning;
  r.Stage = stage;
  if (::mkdir((fs::path(stage) / "tree").c_str(), 0700) != 0) {
    // errno is kept aside because the removal makes system calls of its own that may change it.
    const int code = errno;
    base::IgnoreError(RemoveStage(r), "the refusal is what the caller needs");
    return base::Fail(base::Errorf("%w: %v", ErrDestination(), base::ErrnoError("mkdir", stage + "/tree", code)));
  }
  r.CreatedAt = now();
  base::Status saved;
  {
    // store_ covers the writing of records, while mu_ guards active_, plans_ and stopping_.
    std::lock_guard lock(store_);
    saved = save(r);
  }
  if (!saved) {
    base::IgnoreError(RemoveStage(r), "the save's failure is what the caller needs");
    return base::Fail(saved.error());
  }
  auto c = claim(r.ID);
  if (!c) return base::Fail(ErrState());
  // The task starts only after the record is saved, because plan reports its outcome by updating
  // that record.
  run(r.ID, std::move(*c), [this, r](const base::Context& ctx) { plan(ctx, r); });
  return r;
}

// Gathers the nodes, from the selection if there is one and otherwise from a listing of the
// server, and has Build turn them into the plan. Each failure goes through finish, which also
// removes the staging folder.
void Runner::plan(const base::Context& ctx, const Record& r) {
  auto reader = cfg_.Reader ? cfg_.Reader(r.ServerID) : base::Fail("history export: no history reader");
  if (!reader) return finish(r, reader.error());
  std::vector<Node> nodes;
  if (!r.Files.empty()) {
    nodes = detail::withAncestors(r.Files);
  } else {
    const std::string url = r.Subtree.empty() ? r.RepoURL : detail::repoURL(r.RepoURL, r.Subtree);
    // The listing lies beside "tree" and not in it, so it never reaches the result and goes away
    // with the staging folder.
    const std::string plan_file = (fs::path(r.Stage) / "plan.ndjson").string();
    auto listed = (*reader)->HistoryListTree(ctx, url, r.Revision, plan_file);
    if (!listed) return finish(r, listed.error());
    base::Status walked = client::EachHistoryTreeNode(plan_file, [&](const client::HistoryTreeNode& n) {
      // Listed paths are relative to the subtree, while Build and the fetch need them from the
      // repository root: with the subtree "trunk", "src/a.c" becomes "trunk/src/a.c". The
      // subtree's own folder and those above it are then added below.
      nodes.push_back(Node{r.Subtree.empty() ? n.Path : r.Subtree + "/" + n.Path, n.Kind, n.Size});
      return base::Ok();
    });
    if (!walked) return finish(r, walked.error());
    if (!r.Subtree.empty()) {
      nodes.push_back(Node{r.Subtree, std::string(kKindDir), -1});
      nodes = detail::withAncestors(std::move(nodes));
    }
  }
  auto built = Build(nodes, Options{.FoldCase = cfg_.FoldCase, .Reserved = {std::string(kReportName)}});
  if (!built) return finish(r, built.error());
  auto space = available(r.Parent);
  if (!space) return finish(r, space.error());
  // An export cancelled while it was planned must not be offered for confirmation.
  if (ctx.IsDone()) return finish(r, ctx.Err().error());
  auto p = std::make_shared<const Plan>(std::move(*built));
  {
    std::lock_guard lock(mu_);
    plans_[r.ID] = p;
  }
  auto updated = update(r.ID, [&](Record& x) -> base::Status {
    x.State = kStatePlanned;
    x.FilesTotal = static_cast<int64_t>(p->Files.size());
    x.BytesTotal = p->Bytes;
    x.SpaceAvailable = *space;
    x.Renamed = p->Renamed;
    x.Skipped = p->Skipped;
    x.VozuvExcluded = p->VozuvExcluded;
    x.VozuvFiles = p->VozuvFiles;
    x.VozuvBytes = p->VozuvBytes;
    return base::Ok();
  });
  if (!updated) finish(r, updated.error());
}

// Turns a planned export into a running fetch. The plan lives in memory only, so a record left
// "planned" by an earlier process is refused here; Recover closes such records.
base::Result<Record> Runner::Confirm(const std::string& id) {
  const Record r = TAVREL_TRY(Get(id));
  std::shared_ptr<const Plan> p;
  std::optional<Claim> c;
  {
    std::lock_guard lock(mu_);
    auto it = plans_.find(id);
    // The claim is made here and not through claim() because the plan has to be looked up under
    // the same lock. active_ also holds the planning task until it has fully ended, so a
    // confirmation that comes right after "planned" can still be refused.
    if (r.State == kStatePlanned && it != plans_.end() && !active_.contains(id) && !stopping_) {
      p = it->second;
      auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
      auto entry = std::make_shared<Active>();
      entry->cancel = cancel;
      active_[id] = entry;
      c = Claim{ctx, entry};
    }
  }
  if (!c) return base::Fail(ErrState());
  auto space = available(r.Parent);
  if (!space) {
    unclaim(id, *c);
    return base::Fail(space.error());
  }
  // Space is measured anew because it may have changed since planning. On a shortage the record
  // stays "planned" with the new figure and the claim is given back, so the confirmation can be
  // repeated once there is room.
  if (*space < r.BytesTotal + kSpaceMargin) {
    base::IgnoreError(update(id,
                             [&](Record& x) -> base::Status {
                               x.SpaceAvailable = *space;
                               return base::Ok();
                             }),
                      "the shortage is the answer; the measurement is only shown");
    unclaim(id, *c);
    return base::Fail(ErrInsufficientSpace());
  }
  auto updated = update(id, [&](Record& x) -> base::Status {
    // The record was read before the claim was held, and a Cancel may have closed it in between;
    // the state is therefore checked again while it is being changed.
    if (x.State != kStatePlanned) return base::Fail(ErrState());
    x.State = kStateFetching;
    x.SpaceAvailable = *space;
    return base::Ok();
  });
  if (!updated) {
    unclaim(id, *c);
    return base::Fail(updated.error());
  }
  run(id, std::move(*c), [this, rec = *updated, p](const base::Context& ctx) { fetch(ctx, rec, p); });
  return updated;
}

// Creates the folders, fetches the files in batches, writes the report and hands over to finalize.
// Until the record says "finalizing" a failure can still discard the whole staging folder; after
// that the result folder may hold entries.
void Runner::fetch(const base::Context& ctx, const Record& r, const std::shared_ptr<const Plan>& p) {
  auto entered = runtime::EnterContext(cfg_.Admission, ctx);
  if (!entered) return finish(r, entered.error());
  // Held to the end of the function, so the admission entry also covers the final move.
  const Admitted admitted(std::move(*entered));
  auto reader = cfg_.Reader ? cfg_.Reader(r.ServerID) : base::Fail("history export: no history reader");
  if (!reader) return finish(r, reader.error());
  const fs::path tree = fs::path(r.Stage) / "tree";
  // A folder precedes its contents in the plan, so creating one level at a time is enough.
  for (const std::string& dir : p->Dirs) {
    const fs::path path = tree / dir;
    if (::mkdir(path.c_str(), 0700) != 0) return finish(r, base::ErrnoError("mkdir", path.string(), errno));
  }
  // Finds the repository path and size of a file that comes back as skipped under its local path.
  // The pointers lead into the shared plan, which p keeps alive even after plans_ drops it.
  std::unordered_map<std::string, const File*> by_local;
  by_local.reserve(p->Files.size());
  for (const File& f : p->Files) by_local.emplace(f.LocalPath, &f);
  const size_t batch_files = cfg_.BatchFiles < 1 ? kDefaultBatchFiles : static_cast<size_t>(cfg_.BatchFiles);
  const int64_t batch_bytes = cfg_.BatchBytes < 1 ? kDefaultBatchBytes : cfg_.BatchBytes;
  std::vector<client::HistoryTreePair> batch;
  int64_t pending = 0;
  std::vector<Skip> specials;
  auto flush = [&]() -> base::Status {
    if (batch.empty()) return base::Ok();
    // Cancellation is noticed between batches here; the fetch also receives the context.
    TAVREL_TRY(ctx.Err());
    TAVREL_TRY(runtime::HoldPoint(ctx, runtime::kHoldExportFetch));
    const client::HistoryTreeReceipt got =
        TAVREL_TRY((*reader)->HistoryFetchTree(ctx, r.RepoURL, r.Revision, tree.string(), batch));
    int64_t written = 0;
    // BytesDone adds up what was written, not the planned sizes, so skipped files add nothing to
    // it.
    for (const client::HistoryTreeFile& f : got.Files) written += f.Bytes;
    for (const client::HistoryTreeSkip& s : got.Skipped) {
      auto it = by_local.find(s.LocalPath);
      if (it == by_local.end()) {
        return base::Fail(base::Errorf("history export: helper skipped unplanned %q", s.LocalPath));
      }
      specials.push_back(Skip{it->second->RepoPath, "special", 1, it->second->Size});
    }
    // Skipped files count as handled, or the comparison with the planned count at the end could
    // not come out even.
    const int64_t handled = static_cast<int64_t>(got.Files.size() + got.Skipped.size());
    batch.clear();
    pending = 0;
    return update(r.ID,
                  [&](Record& x) -> base::Status {
                    x.FilesDone += handled;
                    x.BytesDone += written;
                    return base::Ok();
                  })
        .transform([](const Record&) {});
  };
  for (const File& f : p->Files) {
    batch.push_back(client::HistoryTreePair{f.RepoPath, f.LocalPath});
    pending += f.Size;
    // Either limit ends a batch, and the byte limit is tested after adding: with a limit of 100,
    // files of 60 and 70 bytes go out together as 130. A file larger than the limit is therefore
    // still fetched.
    if (batch.size() >= batch_files || pending >= batch_bytes) {
      if (auto st = flush(); !st) return finish(r, st.error());
    }
  }
  // Sends what is left below both limits; an empty batch returns at once.
  if (auto st = flush(); !st) return finish(r, st.error());
  auto got = Get(r.ID);
  if (!got) return finish(r, got.error());
  const auto planned = static_cast<int64_t>(p->Files.size());
  // Each planned file must have been written or skipped, so a short answer from the helper fails
  // the export instead of giving an incomplete result.
  if (got->FilesDone != planned) {
    return finish(r, base::Errorf("history export: %d of %d files accounted for", got->FilesDone, planned));
  }
  if (auto st = WriteReport(tree, *got, specials, now()); !st) return finish(r, st.error());
  auto final_dir = ReserveFinal(*got);
  if (!final_dir) return finish(r, final_dir.error());
  // The folder's name is saved before anything moves, which is what lets Recover resume the move
  // after a crash. The special files join the record only now, after the report has listed them
  // from its own argument.
  auto finalizing = update(r.ID, [&](Record& x) -> base::Status {
    x.State = kStateFinalizing;
    x.Final = *final_dir;
    x.Skipped.insert(x.Skipped.end(), specials.begin(), specials.end());
    return base::Ok();
  });
  // Unsaved, the export stays "fetching" and the next start closes it.
  if (!finalizing) return;
  {
    std::lock_guard lock(mu_);
    plans_.erase(r.ID);
  }
  finalize(*finalizing);
}

// Runs at the end of a fetch and again from Recover, so it has to work on a half-moved tree:
// MoveTree takes what is left and accepts a tree that is gone.
void Runner::finalize(const Record& r) {
  if (auto moved = MoveTree(r); !moved) {
    // The staging folder is kept on this path because it holds the entries that were not moved,
    // and the message names both places.
    const std::string text =
        base::Sprintf("result incomplete in %s, remainder in %s: %v", r.Final, r.Stage, moved.error());
    base::IgnoreError(update(r.ID,
                             [&](Record& x) -> base::Status {
                               x.State = kStateFailed;
                               x.Error = text;
                               return base::Ok();
                             }),
                      "the record stays as last written");
    return;
  }
  // Removed before "complete" is saved: after a crash in between, the record is still "finalizing"
  // and recovery finishes it. A failed removal is only noted, since the result itself is whole.
  const base::Status removed = RemoveStage(r);
  base::IgnoreError(update(r.ID,
                           [&](Record& x) -> base::Status {
                             x.State = kStateComplete;
                             if (!removed) x.CleanupError = removed.error().Message();
                             return base::Ok();
                           }),
                    "the record stays as last written");
}

// Ends a failed or cancelled task. Cancelling surfaces as some error of the interrupted step, so
// the cancel mark is asked first and that error is not stored.
void Runner::finish(const Record& r, const base::Error& cause) {
  // A runner that is being torn down abandons its exports as they stand:
  // the next start closes them as interrupted.
  if (stopping()) return;
  if (wasCancelled(r.ID)) {
    close(r, kStateCancelled, std::nullopt);
  } else {
    close(r, kStateFailed, cause);
  }
}

// Removes the staging folder, drops the plan and writes the final state, in that order, so that a
// crash midway leaves a record Recover closes again. If the record cannot be written, the one
// passed in is returned with its old state.
Record Runner::close(const Record& r, std::string_view state, const std::optional<base::Error>& cause) {
  const base::Status removed = RemoveStage(r);
  {
    std::lock_guard lock(mu_);
    plans_.erase(r.ID);
  }
  auto updated = update(r.ID, [&](Record& x) -> base::Status {
    x.State = std::string(state);
    if (cause) x.Error = cause->Message();
    if (!removed) x.CleanupError = removed.error().Message();
    return base::Ok();
  });
  return updated ? *updated : r;
}

// Stops an export and returns once it has settled. Cancelling a finished one returns its record
// unchanged; a finalizing one is refused.
base::Result<Record> Runner::Cancel(const std::string& id) {
  const Record r = TAVREL_TRY(Get(id));
  if (Finished(r.State)) return r;
  if (r.State == kStateFinalizing) return base::Fail(ErrState());
  std::optional<Claim> own;
  std::shared_ptr<Active> running;
  {
    std::lock_guard lock(mu_);
    if (auto it = active_.find(id); it != active_.end()) {
      running = it->second;
      // Marked before the context is cancelled, so that finish, once woken by it, records
      // "cancelled" and not "failed".
      running->cancelled = true;
    } else if (!stopping_) {
      // Held while closing, so that a confirmation cannot start a fetch of
      // an export being closed.
      auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
      auto entry = std::make_shared<Active>();
      entry->cancel = cancel;
      entry->cancelled = true;
      active_[id] = entry;
      own = Claim{ctx, entry};
    }
  }
  if (running) {
    running->cancel();
    // Waited for without the lock, because the task needs mu_ to end.
    running->done.WaitForever();
  }
  auto again = Get(id);
  if (!again) {
    if (own) unclaim(id, *own);
    return base::Fail(again.error());
  }
  Record out = *again;
  // The state is read again because the task may have ended in several ways. One that closed or
  // completed its export is left so; a planning task that reached "planned" before it noticed the
  // cancel is closed here, as is an export that was only waiting for confirmation.
  if (Unfinished(out.State)) out = close(out, kStateCancelled, std::nullopt);
  if (own) unclaim(id, *own);
  return out;
}

// Belongs before the first Begin: it does not look at active_, so it would close a running export
// under its task. Planned exports are closed too, since their plans went with the old process.
base::Status Runner::Recover() {
  const std::vector<std::string> ids = TAVREL_TRY(detail::journalIDs(cfg_.Journal));
  for (const std::string& id : ids) {
    auto r = Get(id);
    if (!r) {
      // One damaged record must not keep every other export from closing.
      cfg_.Log.Warnf("history exports recovery: skipping record %s: %v", id, r.error());
      continue;
    }
    if (Unfinished(r->State)) {
      close(*r, kStateInterrupted, base::Error::New(std::string(kInterrupted)));
    } else if (r->State == kStateFinalizing) {
      finalize(*r);
    }
  }
  return base::Ok();
}

}  // namespace tavrel::historyexport
