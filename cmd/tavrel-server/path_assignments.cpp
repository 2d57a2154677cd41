/*
 * Keeps the path assignments in one JSON file and turns them, for one revision, into ownership
 * entries by asking svnlook about each path. Both edits take the state's lock, read the whole
 * list, change it in memory and replace the file whole. A read validates and sorts what it finds,
 * so later code can compare identifiers and paths as plain strings. The snapshot neither locks nor
 * reads the file: it works from a path-to-realm map such as AssignmentsOf builds.
 */
#include "cmd/tavrel-server/path_assignments.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <tuple>

#include "cmd/tavrel-server/server_util.hpp"
#include "cmd/tavrel-server/svn_locks.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/reservation/v1/reservation.hpp"

namespace tavrel::server {

namespace {

namespace fs = std::filesystem;
using base::json::Value;

constexpr std::string_view kSchema = "tavrel-server.path-assignments/v1";
constexpr std::string_view kFile = "path-assignments.json";
constexpr size_t kMaxFileBytes = 16 << 20;

fs::path FileOf(const State& state) { return state.dir() / kFile; }

// Parsing and printing again folds different accepted spellings of one UUID into one string, which
// the == comparisons on identifiers below depend on. The argument what only words the error.
base::Result<std::string> CanonicalUUID(std::string_view text, std::string_view what) {
  // Stored and compared in the canonical spelling.
  auto id = base::Uuid::Parse(text);
  if (!id) return base::Fail(base::Errorf("%s %q is not a UUID", what, text));
  return id->String();
}

// Runs on assigning and again on each read, so an edit made to the file by hand is held to the
// same rule.
base::Status ValidatePath(std::string_view path) {
  if (!reservation::v1::CanonicalRepositoryPath(path) || !base::ValidUTF8(path))
    return base::Fail(base::Errorf("path %q is not a canonical repository path", path));
  return base::Ok();
}

// Orders by repository first, then path. This puts equal pairs side by side, which the duplicate
// check in ReadPathAssignments needs.
void Sort(std::vector<PathAssignment>& all) {
  std::sort(all.begin(), all.end(), [](const PathAssignment& a, const PathAssignment& b) {
    return std::tie(a.RepoID, a.Path) < std::tie(b.RepoID, b.Path);
  });
}

// Replaces the whole list, so the caller must hold the state's lock from its read up to this call;
// otherwise an edit made in between would be lost.
base::Status Write(const State& state, std::vector<PathAssignment> all) {
  Sort(all);
  Value list = Value::array();
  for (const PathAssignment& a : all) {
    Value v = Value::object();
    v["repo_id"] = a.RepoID;
    v["path"] = a.Path;
    v["realm_id"] = a.RealmID;
    list.push_back(std::move(v));
  }
  Value doc = Value::object();
  doc["schema"] = kSchema;
  doc["assignments"] = std::move(list);
  return base::WriteFileAtomic(FileOf(state), base::json::Encode(doc, detail::kFileLayout), {.mode = 0600});
}

// The identifier of a hosted repository named by its identifier or name.
base::Result<std::string> HostedRepository(const State& state, std::string_view repo) {
  const Registry reg = TAVREL_TRY(state.ReadRegistry());
  const RepositoryRecord* rec = nullptr;
  // Text that parses as a UUID but matches no identifier still falls through to the lookup by
  // name.
  if (auto id = base::Uuid::Parse(repo)) rec = reg.FindRepository(id->String());
  if (!rec) rec = reg.FindRepositoryByName(repo);
  if (!rec) return base::Fail(base::Errorf("repository %q is not hosted here", repo));
  return rec->RepoID;
}

// The revision that created the node at path as of the history svnlook
// lists, newest first: the oldest entry of the leading run that names path.
base::Result<int64_t> CreatedRevision(std::string_view history, std::string_view path, std::string_view repo_name) {
  const std::string wanted = "/" + std::string(path);
  // For path a/b.txt and the lines "7 /a/b.txt", "4 /a/b.txt", "2 /old.txt", this becomes 7, then
  // 4, and the third line ends the loop, so the answer is 4.
  std::optional<int64_t> created;
  for (std::string_view line : base::SplitAt(history, "\n")) {
    std::string_view rest = base::TrimSpace(line);
    // The header "REVISION   PATH" and its rule.
    if (rest.empty() || rest.front() < '0' || rest.front() > '9') continue;
    int64_t rev = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), rev);
    // The text starts with a digit here, so this fails only on a number too large for int64_t.
    if (ec != std::errc()) return base::Fail(base::Errorf("svnlook history %s: unexpected line %q", repo_name, line));
    rest = rest.substr(static_cast<size_t>(end - rest.data()));
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    // The line ends with the path itself; only its trailing carriage return
    // or blank, which no canonical path has, is dropped.
    if (base::TrimSpace(rest) != wanted) break;
    created = rev;
  }
  // Reached when no line starts with a revision number, or when the newest one already names
  // another path.
  if (!created) return base::Fail(base::Errorf("svnlook history %s: no revision names %q", repo_name, path));
  return *created;
}

// Judges by the message text, so it works only while the error from RunSvnUtf8 carries svnlook's
// own codes.
bool MissingOrNotFile(const base::Error& e) {
  // svnlook's codes for a path the revision does not hold, and for a folder.
  const std::string text = e.Message();
  return text.find("E160013") != std::string::npos || text.find("E160017") != std::string::npos;
}

}  // namespace

base::Result<std::vector<PathAssignment>> ReadPathAssignments(const State& state) {
  const fs::path file = FileOf(state);
  auto bytes = base::ReadFileLimited(file, kMaxFileBytes);
  if (!bytes) {
    // Only an absent file counts as an empty list. If another read failure did too, the next
    // AssignPath would write back its one row and drop the rest.
    if (base::IsNotExist(bytes.error())) return std::vector<PathAssignment>{};
    return base::Fail(bytes.error());
  }
  const std::string what = file.string();
  auto doc = TAVREL_TRY_WRAP(base::json::Decode(*bytes, {.max_bytes = kMaxFileBytes}), what);
  base::json::ObjectReader r(doc, what);
  if (TAVREL_TRY(r.String("schema")) != kSchema) return base::Fail(base::Errorf("%s: unsupported schema", what));
  const Value* list = TAVREL_TRY(r.OptionalArray("assignments"));
  TAVREL_TRY(r.Finish(true));
  std::vector<PathAssignment> all;
  if (!list) return all;
  for (const Value& v : *list) {
    base::json::ObjectReader e(v, what + ": assignment");
    PathAssignment a;
    a.RepoID = TAVREL_TRY_WRAP(CanonicalUUID(TAVREL_TRY(e.String("repo_id")), "repository id"), what);
    a.Path = TAVREL_TRY(e.String("path"));
    a.RealmID = TAVREL_TRY_WRAP(CanonicalUUID(TAVREL_TRY(e.String("realm_id")), "realm id"), what);
    TAVREL_TRY(e.Finish(true));
    TAVREL_TRY_WRAP(ValidatePath(a.Path), what);
    all.push_back(std::move(a));
  }
  Sort(all);
  // Comparing neighbours is enough after the sort. Starting at 1 also keeps an empty list out of
  // the loop.
  for (size_t i = 1; i < all.size(); ++i) {
    if (all[i].RepoID == all[i - 1].RepoID && all[i].Path == all[i - 1].Path)
      return base::Fail(
          base::Errorf("%s: path %q of repository %s is assigned twice", what, all[i].Path, all[i].RepoID));
  }
  return all;
}

// The identifier is compared as text, so repo_id must be in canonical spelling.
std::map<std::string, std::string> AssignmentsOf(const std::vector<PathAssignment>& all, std::string_view repo_id) {
  std::map<std::string, std::string> out;
  for (const PathAssignment& a : all) {
    if (a.RepoID == repo_id) out[a.Path] = a.RealmID;
  }
  return out;
}

base::Status AssignPath(const State& state, std::string_view repo, std::string_view path, std::string_view realm_id) {
  TAVREL_TRY(ValidatePath(path));
  const std::string realm = TAVREL_TRY(CanonicalUUID(realm_id, "realm id"));
  // Held until return, so the registry lookup, the read and the write see one unchanged state. The
  // arguments are checked before it, so bad input fails without waiting.
  auto lock = TAVREL_TRY(state.Lock());
  const std::string repo_id = TAVREL_TRY(HostedRepository(state, repo));
  std::vector<PathAssignment> all = TAVREL_TRY(ReadPathAssignments(state));
  const auto it = std::find_if(all.begin(), all.end(),
                               [&](const PathAssignment& a) { return a.RepoID == repo_id && a.Path == path; });
  // An existing row is changed in place, because a second row for the same pair would make the
  // next read fail.
  if (it != all.end()) {
    it->RealmID = realm;
  } else {
    all.push_back({repo_id, std::string(path), realm});
  }
  return Write(state, std::move(all));
}

base::Status UnassignPath(const State& state, std::string_view repo, std::string_view path) {
  auto lock = TAVREL_TRY(state.Lock());
  // Kept as a result instead of returning at once, since a repository that is no longer hosted can
  // still be named by its UUID.
  auto hosted = HostedRepository(state, repo);
  std::string repo_id;
  if (hosted) {
    repo_id = *hosted;
  } else if (auto id = base::Uuid::Parse(repo)) {
    repo_id = id->String();
  } else {
    return base::Fail(hosted.error());
  }
  std::vector<PathAssignment> all = TAVREL_TRY(ReadPathAssignments(state));
  const auto gone = std::erase_if(all, [&](const PathAssignment& a) { return a.RepoID == repo_id && a.Path == path; });
  // Returns before Write, so the file stays untouched. A path that is not canonical also ends
  // here, as no stored row can match it.
  if (gone == 0) return base::Fail(base::Errorf("path %q of repository %s is not assigned", path, repo_id));
  return Write(state, std::move(all));
}

base::Result<pathownership::Snapshot> OwnershipSnapshot(const State& state, const RepositoryRecord& repo,
                                                        int64_t revision,
                                                        const std::map<std::string, std::string>& assigned) {
  // The name becomes part of a folder path on the next line, so it is checked first.
  TAVREL_TRY(ValidateRepositoryName(repo.Name));
  const std::string dir = (state.repositories_root() / repo.Name).string();
  const std::string rev = std::to_string(revision);
  pathownership::Snapshot snap;
  snap.RepositoryUUID = std::string(base::TrimSpace(TAVREL_TRY(RunSvnUtf8("svnlook", {"uuid", "--", dir}))));
  snap.Revision = revision;
  // Makes the list present even when no path yields an entry, which keeps "none" distinct from an
  // unset list.
  snap.Entries.emplace();
  for (const auto& [path, realm] : assigned) {
    // Paths go to svnlook with their leading "/", so none reads as an
    // option.
    const std::string in_repo = "/" + path;
    // Serves as a probe: only success or failure matters, and the size itself is not used.
    auto size = RunSvnUtf8("svnlook", {"filesize", "-r", rev, "--", dir, in_repo});
    if (!size) {
      if (MissingOrNotFile(size.error())) continue;
      return base::Fail(size.error());
    }
    const std::string history = TAVREL_TRY(RunSvnUtf8("svnlook", {"history", "-r", rev, "--", dir, in_repo}));
    const int64_t created = TAVREL_TRY(CreatedRevision(history, path, repo.Name));
    std::string author = TAVREL_TRY(RunSvnUtf8("svnlook", {"author", "-r", std::to_string(created), "--", dir}));
    if (author.ends_with('\n')) author.pop_back();
    // The zero bytes keep the parts apart. Without them, path "a" at revision 12 and path "a1" at
    // revision 2 would both end in "a12" and share an identifier. The realm is not part of it, so
    // moving a path to another realm keeps the object's identifier.
    std::string identity = snap.RepositoryUUID;
    identity += '\0';
    identity += path;
    identity += '\0';
    identity += std::to_string(created);
    snap.Entries->push_back(pathownership::Entry{.Path = path,
                                                 .Object = {.ID = base::Sha256Hex(identity),
                                                            .CreatedRevision = created,
                                                            .FirstCommitter = std::move(author),
                                                            .Kind = "file"},
                                                 .OwnerRealmID = realm});
  }
  return snap;
}

}  // namespace tavrel::server
