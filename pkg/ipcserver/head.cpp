// The HEAD browsing commands: list one folder of the server's current tree,
// preview one file of it, bring one path of it into the local copy, and
// bring a sparse copy to full depth.
//
// Listing and preview go to the wired head service; the two writing
// commands need no head service: an attached repository deepens its running
// working copy (or lets the Explorer anchor hook fetch), an unattached one
// begins a sparse attachment through the lifecycle service. Every service
// call runs under a budget of its own, so a client that goes away cancels
// nothing already started.
#include "pkg/ipcserver/head.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/winlayer/placeholder_state.hpp"
#include "pkg/base/ascii.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/split.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/ipcserver/handler_support.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/ipcserver/services.hpp"
#include "pkg/runtime/kill_point.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::ipcserver::detail {

namespace cv1 = contract::v1;
using namespace std::chrono_literals;

namespace {

// Covers the whole listing command: the probe of the anchor runs under the same context after the
// server has answered.
constexpr auto kHeadListBudget = 120s;
constexpr auto kHeadProbeBudget = 3s;
constexpr auto kHeadCatBudget = 600s;
// One budget for all steps of a write together: the hold point, the anchor hook and the depth
// change.
constexpr auto kHeadWriteBudget = 1800s;

constexpr std::string_view kHeadAvailLocal = "local";
constexpr std::string_view kHeadAvailRemote = "remote";
// Only the anchor probe can yield this mark; the look at the local disk gives local, remote or
// nothing.
constexpr std::string_view kHeadAvailHybrid = "hybrid";

Response HeadForbidden(const Request& req) { return ErrorAnswer(req, "HEAD-2001", "head.forbidden", "ERROR", "NONE"); }
Response HeadBadPath(const Request& req) { return ErrorAnswer(req, "HEAD-2002", "head.bad_path", "ERROR", "NONE"); }
Response HeadAnchorRequired(const Request& req) {
  return ErrorAnswer(req, "HEAD-2005", "head.anchor_required", "ERROR", "REQUIRE_ACTION");
}
// Answers a depth change that failed with ErrDepthUnavailable; any other failure keeps the
// command's own code and its error text.
Response HeadCopyNotRunning(const Request& req) {
  return ErrorAnswer(req, "HEAD-2008", "head.copy_not_running", "ERROR", "RETRY");
}
Response HeadUnavailable(const Request& req) {
  return ErrorAnswer(req, "HEAD-0001", "head.unavailable", "ERROR", "RETRY");
}

// A name the server gave for one child of a folder, usable as one file
// name inside that folder and nowhere else.
bool HeadEntryName(std::string_view name) {
  // The NUL check matters because the name is later passed on as a C string: "a\0b" would be
  // looked up as "a", which is another file.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Opens the folder below root one segment at a time, never through a link.
// The errno of the first failure otherwise.
std::expected<base::UniqueFd, int> OpenHeadFolderBelow(const std::string& root, const std::string& folder) {
  // The root is opened without O_NOFOLLOW, so the working copy's own path may be a link; only the
  // segments below it may not.
  base::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(errno);
  if (folder.empty()) return dir;
  size_t start = 0;
  // For "a/b" the rounds take "a" (0 to 1) and "b" (2 to 3), and start becomes 4, past the size of
  // 3. The folder must already be cleaned, since an empty segment would fail to open.
  while (start <= folder.size()) {
    size_t end = folder.find('/', start);
    if (end == std::string::npos) end = folder.size();
    const std::string segment = folder.substr(start, end - start);
    // Each segment is opened relative to the folder already held, so a path renamed meanwhile
    // cannot lead elsewhere. A link fails with an errno other than ENOENT, which markLocal takes
    // as unknown and not as absent.
    base::UniqueFd next(::openat(dir.get(), segment.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(errno);
    dir = std::move(next);
    start = end + 1;
  }
  return dir;
}

bool KnownHeadAvailability(std::string_view v) {
  return v == kHeadAvailLocal || v == kHeadAvailRemote || v == kHeadAvailHybrid;
}

// The probe of an Explorer anchor decides the marks of folders: a failed
// probe applies too (only an anchor can fail it) and leaves them unmarked.
void ProbeHeadAvailability(Server& s, const base::Context& ctx, const std::string& server_id,
                           const std::string& repo_id, const std::string& folder,
                           std::vector<cv1::RepoHeadEntry>& entries) {
  // Held for the whole function because probe is a bare pointer into the same object.
  const std::shared_ptr<AnchorBatchService> batch = s.anchorBatchService();
  auto* probe = dynamic_cast<HeadAvailabilityService*>(batch.get());
  // Without a service that can probe, the marks set by markLocal stay as they are.
  if (probe == nullptr) return;
  auto [probe_ctx, cancel] = base::Context::WithTimeout(ctx, kHeadProbeBudget);
  auto marks = probe->HeadAvailability(probe_ctx, server_id, repo_id, folder, entries);
  cancel();
  // A successful probe whose flag is false does not apply to this repository, so nothing is
  // touched. A failed one goes on into the loop.
  if (marks && !marks->second) return;
  for (cv1::RepoHeadEntry& e : entries) {
    if (e.Kind != "dir") continue;
    // Cleared before the look-up, so a folder the probe does not name, or names with an unknown
    // word, ends unmarked instead of keeping the mark from the disk.
    e.Availability.clear();
    if (!marks) continue;
    auto it = marks->first.find(e.Name);
    if (it != marks->first.end() && KnownHeadAvailability(it->second)) e.Availability = it->second;
  }
}

}  // namespace

// An unknown repository is told apart from a forbidden one. The summary is copied once and handed
// on with the state, so the caller works with the same URL, access and local path that were
// checked here.
std::expected<HeadRepo, HeadRefusal> headAccess(Server& s, const std::string& server_id, const std::string& repo_id) {
  std::shared_ptr<ipcserver::RepoState> rec = s.RepoState(server_id, repo_id);
  if (!rec) return std::unexpected(HeadRefusal::kUnknown);
  cv1::RepoSummary sum = rec->Summary();
  const bool activated = s.activationOf(server_id).has_value();
  // The access must be exactly "r" or "rw"; an empty or unfamiliar value is refused as well. An
  // upload shelf is refused whatever its access.
  if (!activated || sum.URL.empty() || (sum.Access != "r" && sum.Access != "rw") || sum.Purpose == "upload_shelf") {
    return std::unexpected(HeadRefusal::kForbidden);
  }
  return HeadRepo{.state = std::move(rec), .summary = std::move(sum)};
}

std::expected<HeadRepo, Response> headRepo(Server& s, const Request& req, const std::string& server_id,
                                           const std::string& repo_id) {
  auto repo = headAccess(s, server_id, repo_id);
  if (repo) return std::move(*repo);
  if (repo.error() == HeadRefusal::kUnknown) return std::unexpected(RepoNotFound(req));
  return std::unexpected(HeadForbidden(req));
}

// An empty string means the repository's root and is a valid result; nullopt means the path is
// refused. For example "\docs\a.txt/" becomes "docs/a.txt".
std::optional<std::string> cleanHeadPath(std::string_view text) {
  std::string p(text);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  // Blanks are trimmed before the slashes, so a blank behind a leading slash is kept as part of
  // the name: "/ a" becomes " a".
  std::string_view v = base::TrimSpace(p);
  while (!v.empty() && v.front() == '/') v.remove_prefix(1);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  if (v.empty()) return std::string();
  size_t start = 0;
  while (start <= v.size()) {
    size_t end = v.find('/', start);
    if (end == std::string_view::npos) end = v.size();
    const std::string_view segment = v.substr(start, end - start);
    // Slashes at either end are gone by now, so an empty segment is a doubled slash inside: "a//b"
    // is refused where "//a/" became "a". The explicit length 3 is needed because the literal
    // starts with a NUL.
    if (segment.empty() || segment == "." || segment == ".." ||
        segment.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
      return std::nullopt;
    }
    start = end + 1;
  }
  return std::string(v);
}

// Judges the path as it is given and cleans nothing, so a backslash is refused here where
// cleanHeadPath would turn it into a slash. The length 6 keeps the NUL and what follows it in the
// set.
bool fileReleaseSelection(std::string_view path) {
  if (path.find_first_of(std::string_view("\\:\0\r\n\t", 6)) != std::string_view::npos) return false;
  for (std::string_view segment : base::SplitFields(path, '/')) {
    // The comparison ignores case, so ".SVN" at any depth is refused too.
    if (base::EqualFold(segment, ".svn") || base::EqualFold(segment, ".tavrel")) return false;
  }
  return true;
}

void markLocal(const std::string& local_path, const std::string& folder, std::vector<cv1::RepoHeadEntry>& entries) {
  // Returns before the reset below, so without an absolute local path the entries keep the marks
  // they came with.
  if (!base::IsAbsPath(local_path)) return;
  // Whatever the server sent in these two fields is dropped first; every entry skipped further
  // down therefore reads as not local and of unknown availability.
  for (cv1::RepoHeadEntry& e : entries) {
    e.Local = false;
    e.Availability.clear();
  }
  auto dir = OpenHeadFolderBelow(local_path, folder);
  if (!dir) {
    // A folder missing here holds none of its entries; any other failure
    // (a link on the way, no permission) tells nothing.
    if (dir.error() != ENOENT) return;
    for (cv1::RepoHeadEntry& e : entries) e.Availability = std::string(kHeadAvailRemote);
    return;
  }
  const std::string base_path = base::JoinPath(local_path, folder);
  for (cv1::RepoHeadEntry& e : entries) {
    // The name comes from the server and goes into a path look-up; one with a slash or ".." could
    // reach outside the folder.
    if (!HeadEntryName(e.Name)) continue;
    struct stat st {};
    if (::fstatat(dir->get(), e.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Only a name that is certainly absent counts as remote; any other error leaves the entry
      // unmarked.
      if (errno == ENOENT) e.Availability = std::string(kHeadAvailRemote);
      continue;
    }
    if (S_ISLNK(st.st_mode)) continue;
    // A placeholder that would fetch its content when read exists on disk but does not count as
    // local.
    e.Local = !winlayer::RecallsOnRead(base::JoinPath(base_path, e.Name));
    // The server and the disk must agree that this is a regular file. A folder that is present
    // gets no availability here, since its presence says nothing about its contents; the probe may
    // supply one.
    if (e.Kind == "file" && S_ISREG(st.st_mode)) {
      e.Availability = std::string(e.Local ? kHeadAvailLocal : kHeadAvailRemote);
    }
  }
}

// False means that the path was not handled, also when no hook is set, and the caller must then
// change the depth of the working copy itself. True means that no depth change is needed.
base::Result<bool> downloadAnchor(Server& s, const base::Context& ctx, const std::string& server_id,
                                  const std::string& repo_id, const std::string& path) {
  const AnchorDownload hook = s.anchorDownload();
  if (!hook) return false;
  return hook(ctx, server_id, repo_id, path);
}

Response handleHeadList(Server& s, const Request& req) {
  auto p = DecodeHeadPayload<cv1::RepoHeadListPayload>(req);
  if (!p) return InvalidPayload(req);
  const std::shared_ptr<HeadService> svc = s.headService();
  if (!svc) return HeadUnavailable(req);
  auto repo = headRepo(s, req, p->ServerID, p->RepoID);
  if (!repo) return std::move(repo.error());
  // An empty path is allowed here and lists the root; the preview and the download of a path
  // refuse it.
  const std::optional<std::string> path = cleanHeadPath(p->Path);
  if (!path) return HeadBadPath(req);

  CallBudget budget(s, kHeadListBudget);
  auto listed = svc->HeadList(budget.ctx(), p->ServerID, repo->summary.URL, *path);
  if (!listed) return CallFailed(req, "HEAD-2003", "head.list_failed", "RETRY", listed.error());
  std::vector<cv1::RepoHeadEntry> entries = std::move(*listed);
  if (repo->summary.Attached) {
    // The disk is looked at first and the probe second, because the probe overrides the marks of
    // folders and leaves those of files.
    markLocal(repo->summary.LocalPath, *path, entries);
    ProbeHeadAvailability(s, budget.ctx(), p->ServerID, p->RepoID, *path, entries);
  } else {
    for (cv1::RepoHeadEntry& e : entries) {
      e.Local = false;
      e.Availability = std::string(kHeadAvailRemote);
    }
  }
  // The client gets the cleaned path back, which may differ from the text it sent.
  return OkAnswer(req, cv1::RepoHeadListResult{.Path = *path, .Entries = std::move(entries)});
}

Response handleHeadCat(Server& s, const Request& req) {
  auto p = DecodeHeadPayload<cv1::RepoHeadCatPayload>(req);
  if (!p) return InvalidPayload(req);
  const std::shared_ptr<HeadService> svc = s.headService();
  if (!svc) return HeadUnavailable(req);
  auto repo = headRepo(s, req, p->ServerID, p->RepoID);
  if (!repo) return std::move(repo.error());
  const std::optional<std::string> path = cleanHeadPath(p->Path);
  // An empty path would be the root, which is a folder and has no content to preview.
  if (!path || path->empty()) return HeadBadPath(req);

  CallBudget budget(s, kHeadCatBudget);
  auto file = svc->HeadCat(budget.ctx(), p->ServerID, repo->summary.URL, *path);
  if (!file) return CallFailed(req, "HEAD-2004", "head.cat_failed", "RETRY", file.error());
  return OkAnswer(req, cv1::RepoHeadCatResult{.Path = *path, .File = std::move(*file)});
}

Response handleHeadMaterialize(Server& s, const Request& req) {
  auto p = DecodeHeadPayload<cv1::RepoHeadMaterializePayload>(req);
  if (!p) return InvalidPayload(req);
  auto repo = headRepo(s, req, p->ServerID, p->RepoID);
  if (!repo) return std::move(repo.error());
  const std::optional<std::string> path = cleanHeadPath(p->Path);
  if (!path || path->empty()) return HeadBadPath(req);
  const cv1::RepoSummary& sum = repo->summary;

  if (sum.Attached && base::IsAbsPath(sum.LocalPath)) {
    // The working copy is the one this daemon keeps; the payload's folder
    // has no say.
    CallBudget budget(s, kHeadWriteBudget);
    // The three steps run in a lambda so that a failure of any one leaves by the same door and is
    // turned into an answer once, below.
    base::Status done = [&]() -> base::Status {
      TAVREL_TRY(runtime::HoldPoint(budget.ctx(), runtime::kHoldHeadWrite));
      const bool handled = TAVREL_TRY(downloadAnchor(s, budget.ctx(), p->ServerID, p->RepoID, *path));
      if (handled) return base::Ok();
      // Reached only when no anchor took the path; "infinity" brings everything below it as well.
      return repo->state->SetDepth(budget.ctx(), *path, "infinity");
    }();
    if (!done) {
      if (base::Is(done.error(), ErrDepthUnavailable())) return HeadCopyNotRunning(req);
      return CallFailed(req, "HEAD-2006", "head.materialize_failed", "RETRY", done.error());
    }
    return OkAnswer(req, cv1::RepoHeadWriteResult{.LocalPath = sum.LocalPath, .Path = *path, .State = "attached"});
  }

  // No working copy here yet: a sparse attachment whose first path is the
  // chosen one. Where the Explorer provider runs, that is an anchor instead.
  if (s.partialAnchorMode()) {
    return ErrorAnswer(req, "HEAD-2012", "head.partial_is_anchor", "ERROR", "REQUIRE_ACTION");
  }
  const std::string local_path(base::TrimSpace(p->LocalPath));
  // Trimmed first, so surrounding blanks do not spoil an absolute path; an empty or relative one
  // cannot hold a new working copy.
  if (!base::IsAbsPath(local_path)) return HeadAnchorRequired(req);
  const std::shared_ptr<RepositoryLifecycleService> lifecycle = s.lifecycleService();
  // A bare pointer into lifecycle, which must stay in scope until the approval. A missing service
  // and one that cannot attach sparsely both give null.
  auto* sparse = dynamic_cast<SparseAttacher*>(lifecycle.get());
  if (sparse == nullptr) return LifecycleUnavailable(req);
  if (repo->state->ProjectedState() != "active") {
    return ErrorAnswer(req, "REPO-2004", "repo.not_attachable", "ERROR", "RETRY");
  }
  // Attaching takes two steps: this records the intent, and its operation id is what the approval
  // below refers to.
  auto begun = sparse->BeginSparseAttach(p->ServerID, p->RepoID, local_path, *path, sum.AttachmentPolicy == "required");
  if (!begun) return CallFailed(req, "REPO-2002", "repo.invalid_local_intent", "REQUIRE_ACTION", begun.error());
  // URL and access are the server's, never the client's.
  auto approved = lifecycle->ApproveAttach(begun->OperationID, p->ServerID, p->RepoID, sum.URL, sum.Access);
  if (!approved) {
    return CallFailed(req, "REPO-2005", "repo.attachment_approval_failed", "REQUIRE_ACTION", approved.error());
  }
  // The state is "attaching" and not "attached"; the operation id lets the client refer to this
  // attachment later. The local path is the one from the approval, not the client's text.
  return OkAnswer(
      req,
      cv1::RepoHeadWriteResult{
          .LocalPath = approved->LocalPath, .Path = *path, .State = "attaching", .OperationID = approved->OperationID});
}

Response handleHeadFill(Server& s, const Request& req) {
  auto p = DecodeHeadPayload<cv1::RepoHeadFillPayload>(req);
  if (!p) return InvalidPayload(req);
  auto repo = headRepo(s, req, p->ServerID, p->RepoID);
  if (!repo) return std::move(repo.error());
  const cv1::RepoSummary& sum = repo->summary;
  if (!sum.Attached || !base::IsAbsPath(sum.LocalPath)) return HeadAnchorRequired(req);
  const auto whole = [&] {
    return OkAnswer(req, cv1::RepoHeadWriteResult{.LocalPath = sum.LocalPath, .Path = ".", .State = "attached"});
  };
  // A copy that is already full needs no work, so repeating the command succeeds at once.
  if (!repo->state->Snapshot().Sparse) return whole();

  CallBudget budget(s, kHeadWriteBudget);
  if (base::Status held = runtime::HoldPoint(budget.ctx(), runtime::kHoldHeadWrite); !held) {
    return CallFailed(req, "HEAD-2007", "head.fill_failed", "RETRY", held.error());
  }
  base::Result<bool> handled = downloadAnchor(s, budget.ctx(), p->ServerID, p->RepoID, ".");
  // There are three outcomes: the hook failed and its error is taken over, the hook did not handle
  // the copy and the depth is changed here, or the hook did it all and done stays Ok.
  base::Status done = base::Ok();
  if (!handled) {
    done = base::Fail(handled.error());
  } else if (!*handled) {
    done = repo->state->SetDepth(budget.ctx(), ".", "infinity");
  }
  if (!done) {
    if (base::Is(done.error(), ErrDepthUnavailable())) return HeadCopyNotRunning(req);
    return CallFailed(req, "HEAD-2007", "head.fill_failed", "RETRY", done.error());
  }
  // The anchor keeps its own account of what is local.
  if (*handled) return whole();

  const std::shared_ptr<RepositoryLifecycleService> lifecycle = s.lifecycleService();
  // The cast of a null pointer is null, so a missing lifecycle service only skips the record. A
  // failed record is logged and no more, because the working copy has already been deepened.
  if (auto* recorder = dynamic_cast<FullDepthRecorder*>(lifecycle.get())) {
    if (base::Status st = recorder->MarkFullDepth(p->ServerID, p->RepoID); !st) {
      talk::With("ipc").Warnf("head fill: record full depth for %s/%s: %v", p->ServerID, p->RepoID, st.error());
    }
  }
  // Cleared only after the depth change has succeeded, since this flag decides whether a later
  // fill returns early.
  repo->state->SetSparse(false);
  return whole();
}

}  // namespace tavrel::ipcserver::detail
