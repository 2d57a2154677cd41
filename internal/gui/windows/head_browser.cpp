// head_browser.cpp: the server browser's focus, lookup, single-path
// commands, the local copy's files and the page's calls.
#include "internal/gui/windows/head_browser.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "pkg/base/ascii.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::windows {

namespace cv1 = contract::v1;
namespace fs = std::filesystem;
using base::json::Value;

// Keeps one focused repository for the server browser and turns the page's calls into daemon
// commands on it. A call enters through a handler from PageMethods, has its arguments checked by
// TextArgs, runs a service method and returns as JSON. Open sets the focus, and the commands on a
// repository look it up again in the current projection before they act. Fill, Release and
// Materialize also hold an admission until they return, and let FolderAction answer before they
// send their own command. mu_ guards the focus and the window's hooks, which are copied out under
// it and called after it is released.
Value HeadBrowserContext::ToJson() const {
  return Value{{"server_id", server_id}, {"repo_id", repo_id}, {"sequence", sequence}};
}

// The can_ flags are Lookup's answer at one moment, meant for display. Release looks the
// repository up again, so a flag the page still holds does not decide.
Value HeadBrowserRepository::ToJson() const {
  Value v = Value::object();
  v["server_id"] = server_id;
  v["repo_id"] = repo_id;
  v["server_name"] = server_name;
  v["name"] = name;
  v["access"] = access;
  v["attached"] = attached;
  v["sparse"] = sparse;
  v["local_path"] = local_path;
  v["can_release"] = can_release;
  v["can_batch"] = can_batch;
  v["can_move"] = can_move;
  return v;
}

// --- the contract client ---------------------------------------------------

base::Result<cv1::RepoHeadListResult> ContractHeadBrowser::HeadList(const base::Context& ctx,
                                                                    const cv1::RepoHeadListPayload& p) {
  // This and the forwards below return the client's error unchanged; the service needs its type in
  // failure() to recognise a refusal by the daemon.
  return client_.HeadList(ctx, p);
}
base::Result<cv1::RepoHeadCatResult> ContractHeadBrowser::HeadCat(const base::Context& ctx,
                                                                  const cv1::RepoHeadCatPayload& p) {
  return client_.HeadCat(ctx, p);
}
base::Result<cv1::RepoHeadWriteResult> ContractHeadBrowser::HeadMaterialize(const base::Context& ctx,
                                                                            const cv1::RepoHeadMaterializePayload& p) {
  return client_.HeadMaterialize(ctx, p);
}
base::Result<cv1::RepoHeadWriteResult> ContractHeadBrowser::HeadFill(const base::Context& ctx,
                                                                     const cv1::RepoHeadFillPayload& p) {
  return client_.HeadFill(ctx, p);
}
base::Result<cv1::RepoHeadWriteResult> ContractHeadBrowser::AnchorCreate(const base::Context& ctx,
                                                                         const cv1::RepoAnchorCreatePayload& p) {
  return client_.AnchorCreate(ctx, p);
}
base::Result<cv1::RepoLifecycleResult> ContractHeadBrowser::LifecycleStatus(const base::Context& ctx,
                                                                            const std::string& operation_id) {
  return client_.RepoLifecycleStatus(ctx, cv1::RepoLifecycleStatusPayload{.OperationID = operation_id});
}
base::Result<cv1::RepoHeadWriteResult> ContractHeadBrowser::AnchorRelease(const base::Context& ctx,
                                                                          const cv1::RepoAnchorReleasePayload& p) {
  return client_.AnchorRelease(ctx, p);
}
base::Result<cv1::RepoAnchorPlan> ContractHeadBrowser::AnchorPlan(const base::Context& ctx,
                                                                  const cv1::RepoAnchorPlanPayload& p) {
  return client_.AnchorPlan(ctx, p);
}
base::Result<cv1::RepoAnchorBatchResult> ContractHeadBrowser::AnchorBatch(const base::Context& ctx,
                                                                          const cv1::RepoAnchorBatchPayload& p) {
  return client_.AnchorBatch(ctx, p);
}
base::Result<cv1::RepoAnchorQueueResult> ContractHeadBrowser::AnchorReleaseQueue(const base::Context& ctx,
                                                                                 const cv1::RepoAnchorQueuePayload& p) {
  return client_.AnchorReleaseQueue(ctx, p);
}
base::Result<cv1::RepoAnchorQueueResult> ContractHeadBrowser::AnchorReleaseQueueStatus(
    const base::Context& ctx, const cv1::RepoAnchorQueueStatusPayload& p) {
  return client_.AnchorReleaseQueueStatus(ctx, p);
}
base::Result<cv1::RepoAnchorMovePlan> ContractHeadBrowser::AnchorMovePlan(const base::Context& ctx,
                                                                          const cv1::RepoAnchorMoveSelection& p) {
  return client_.AnchorMovePlan(ctx, p);
}
base::Result<cv1::RepoAnchorMoveResult> ContractHeadBrowser::AnchorMove(const base::Context& ctx,
                                                                        const cv1::RepoAnchorMovePayload& p) {
  return client_.AnchorMove(ctx, p);
}
base::Result<cv1::RepoAnchorMoveResult> ContractHeadBrowser::AnchorMoveRecover(const base::Context& ctx,
                                                                               const cv1::RepoAnchorMoveSelection& p) {
  return client_.AnchorMoveRecover(ctx, p);
}

// --- names and paths -------------------------------------------------------

std::string SafeFolderName(std::string_view name, std::string_view fallback) {
  // Example: " Docs: 2024. " is trimmed, the colon becomes "_" and the final dot is dropped, which
  // gives "Docs_ 2024". Slashes are replaced as well, so the result is one path element.
  std::string out;
  for (const char c : base::TrimSpace(name)) {
    // Without the cast, bytes of UTF-8 letters would be negative where char is signed, fall below
    // 32 and be replaced.
    const auto u = static_cast<unsigned char>(c);
    const bool bad = u < 32 || std::string_view("<>:/\\|?*\"").find(c) != std::string_view::npos;
    out.push_back(bad ? '_' : c);
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  // A name such as ".." has lost everything by now, and "?" has become a lone "_"; both take the
  // fallback.
  if (out.empty() || out == "_") return std::string(fallback);
  return out;
}

// Has three answers: an empty text for the copy's root, a cleaned relative path, or nothing when
// the path climbs out. "/a/../b/" gives "b", and "/../x" gives nothing. The check reads the text
// only and knows nothing of links; InsideCopy handles those.
std::optional<std::string> LocalCopyRelative(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return std::string();
  const std::string clean = base::CleanPath(path);
  if (clean == ".") return std::string();
  // The slash in "../" matters: a file named "..notes" is an ordinary name and passes.
  if (clean == ".." || clean.starts_with("../") || base::IsAbsPath(clean)) return std::nullopt;
  return clean;
}

bool InsideCopy(const std::string& root, const std::string& path) {
  std::error_code ec;
  // The root is resolved too, so a copy that is itself reached through a link still compares
  // equal. It must exist, while the path may end in elements that do not, because weakly_canonical
  // accepts them. An error in either counts as outside.
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return false;
  const fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return false;
  const std::string r = base::CleanPath(real_root.string());
  const std::string p = base::CleanPath(real.string());
  // The character after the prefix must be a slash: with root "/home/u/copy", the path
  // "/home/u/copy-old/x" shares all 12 characters but has "-" next and is outside. The root "/"
  // already ends in its slash and is let through separately.
  return p == r || (p.size() > r.size() && p.starts_with(r) && (r == "/" || p[r.size()] == '/'));
}

// --- the service -----------------------------------------------------------

HeadBrowserService::HeadBrowserService(HeadBrowserDaemon* daemon, HeadBrowserHost host)
    : daemon_(daemon), host_(std::move(host)) {}

// Replaces all hooks together. A call that has already copied a hook finishes with the old one.
void HeadBrowserService::AttachWindow(HeadBrowserWindow window) {
  std::lock_guard lock(mu_);
  window_ = std::move(window);
}

// Asks the host each time, so two calls within one command can see different states.
HeadBrowserView HeadBrowserService::view() const { return host_.projection ? host_.projection() : HeadBrowserView{}; }

std::string HeadBrowserService::text(std::string_view key, std::string_view fallback) const {
  return host_.text ? host_.text(key, fallback) : std::string(fallback);
}

base::Error HeadBrowserService::rendered(std::string_view code, std::string_view key) const {
  // Without a renderer the text is the bare pair, such as "HEAD-2001 head.forbidden".
  return base::Error::New(host_.render ? host_.render(code, key, {}) : std::string(code) + " " + std::string(key));
}

base::Error HeadBrowserService::failure(const base::Error& err, std::string_view code, std::string_view key) const {
  // A refusal by the daemon keeps its own code and key, which say more than the caller's. Other
  // errors, a timeout among them, are replaced by the caller's pair and their own text is dropped.
  if (const auto* refused = base::As<ipcclient::ResponseError>(err)) {
    return rendered(refused->body.code, refused->body.message_key);
  }
  return rendered(code, key);
}

// Hands back the function that ends the admission; the caller must run it on each way out. An
// error means the command may not start. Without a host hook the function does nothing, so callers
// need no special case.
base::Result<std::function<void()>> HeadBrowserService::admit() const {
  if (!host_.begin_display_call) return std::function<void()>([] {});
  return host_.begin_display_call();
}

// Decides whether a repository may be browsed at all, for Open and for later commands through
// focused(). The answer is a copy built from one projection, so its fields agree with each other.
std::optional<HeadBrowserRepository> HeadBrowserService::Lookup(std::string_view server_id,
                                                                std::string_view repo_id) const {
  const HeadBrowserView v = view();
  // A stale or disconnected projection refuses even a repository it still lists, since its access
  // may have changed meanwhile.
  if (!v.connected || v.stale || !v.Has("repo.head_browse")) return std::nullopt;
  // Both ids must match; a repository id alone does not say which server is meant.
  const auto it = std::ranges::find_if(v.repositories, [&](const HeadBrowserView::Repository& r) {
    return r.server_id == server_id && r.id == repo_id;
  });
  if (it == v.repositories.end() || !it->purpose.empty() || it->server_deleted) return std::nullopt;
  if (it->access != "r" && it->access != "rw") return std::nullopt;
  // Takes the first text that is not blank and returns it untrimmed. A display name of spaces only
  // falls through to the id.
  const auto first_named = [](std::string_view a, std::string_view b) {
    if (!base::TrimSpace(a).empty()) return std::string(a);
    if (!base::TrimSpace(b).empty()) return std::string(b);
    return std::string();
  };
  HeadBrowserRepository r;
  r.server_id = it->server_id;
  r.repo_id = it->id;
  // Stays in place when the projection lists the repository but not its server.
  r.server_name = std::string(server_id);
  for (const HeadBrowserView::Server& s : v.servers) {
    if (s.id == server_id) {
      r.server_name = first_named(s.display_name, s.id);
      break;
    }
  }
  r.name = first_named(it->display_name, it->id);
  r.access = it->access;
  r.attached = it->attached;
  r.sparse = it->sparse;
  r.local_path = it->local_path;
  // The three actions concern a copy that holds only part of the repository, so a full or missing
  // copy gets none of them. Moving also needs write access: a sparse copy with access "r" may be
  // released but not moved.
  const bool partial = r.attached && r.sparse;
  r.can_release = v.Has("repo.anchor_release") && partial;
  r.can_batch = v.Has("repo.anchor_batch") && partial;
  r.can_move = v.Has("repo.anchor_move") && partial && r.access == "rw";
  return r;
}

// Looks up on each call instead of keeping the record from Open, so access withdrawn since then
// stops the next command.
base::Result<HeadBrowserRepository> HeadBrowserService::focused() const {
  const HeadBrowserContext focus = Context();
  std::optional<HeadBrowserRepository> r = Lookup(focus.server_id, focus.repo_id);
  if (!r) return base::Fail(rendered("HEAD-2001", "head.forbidden"));
  return std::move(*r);
}

base::Result<HeadBrowserContext> HeadBrowserService::Open(const std::string& server_id, const std::string& repo_id) {
  // Checked before anything changes: a refused Open leaves the focus, its sequence and the window
  // as they were.
  if (!Lookup(server_id, repo_id)) return base::Fail(rendered("HEAD-2001", "head.forbidden"));
  HeadBrowserContext focus;
  Emitter* emitter = nullptr;
  std::function<void()> show;
  {
    std::lock_guard lock(mu_);
    // The sequence rises even when the same repository is opened again, so two openings can be
    // told apart.
    focus_ = {.server_id = server_id, .repo_id = repo_id, .sequence = focus_.sequence + 1};
    // Copied under the lock so that the event and the returned value carry this call's sequence
    // even if another Open follows at once.
    focus = focus_;
    emitter = window_.emitter;
    show = window_.show;
  }
  // Sent after the lock is released, so a listener that asks for Context() does not wait on it.
  // The emitter is a plain pointer and must outlive this call.
  if (emitter != nullptr) emitter->Emit(kHeadBrowserContextEvent, focus.ToJson());
  if (show) show();
  return focus;
}

HeadBrowserContext HeadBrowserService::Context() const {
  std::lock_guard lock(mu_);
  return focus_;
}

base::Result<HeadBrowserRepository> HeadBrowserService::Repository() const { return focused(); }

// Only hides the window. The focus stays, and Context still returns it afterwards.
void HeadBrowserService::Close() {
  std::function<void()> hide;
  {
    std::lock_guard lock(mu_);
    hide = window_.hide;
  }
  if (hide) hide();
}

namespace {

// One daemon call under a context of its own, so that a page or window
// going away does not end work already sent.
template <class T, class Call>
base::Result<T> DaemonCall(std::chrono::nanoseconds limit, Call&& call) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), limit);
  // Runs on success and failure alike and ends the timeout's context as soon as the call is back.
  base::ScopeExit done([&] { cancel(); });
  return call(ctx);
}

}  // namespace

// Reads only, so it takes no admission and works without a local copy. The path goes to the daemon
// as the page gave it.
base::Result<cv1::RepoHeadListResult> HeadBrowserService::List(const std::string& path) {
  const HeadBrowserRepository repo = TAVREL_TRY(focused());
  auto got = DaemonCall<cv1::RepoHeadListResult>(kHeadListLimit, [&](const base::Context& ctx) {
    return daemon_->HeadList(ctx, {.ServerID = repo.server_id, .RepoID = repo.repo_id, .Path = path});
  });
  if (!got) return base::Fail(failure(got.error(), "HEAD-2003", "head.list_failed"));
  return std::move(*got);
}

base::Status HeadBrowserService::Preview(const std::string& path) {
  const HeadBrowserRepository repo = TAVREL_TRY(focused());
  auto got = DaemonCall<cv1::RepoHeadCatResult>(kHeadListLimit, [&](const base::Context& ctx) {
    return daemon_->HeadCat(ctx, {.ServerID = repo.server_id, .RepoID = repo.repo_id, .Path = path});
  });
  if (!got) return base::Fail(failure(got.error(), "HEAD-2004", "head.cat_failed"));
  // An answer without a file name is treated like a failed call, since there would be nothing to
  // open.
  if (got->File.empty()) return base::Fail(rendered("HEAD-2004", "head.cat_failed"));
  return openPreview(got->File);
}

namespace {

// Whether a preview copy would run something when handed to the default
// handler: any execute bit, a desktop entry by name, or the first bytes of
// an executable (ELF, a script's "#!", a desktop entry's group).
bool RunsWhenOpened(int fd, const struct stat& st, std::string_view name) {
  // One execute bit of owner, group or others is enough: mode 0755 leaves 0111 and counts, 0644
  // leaves 0.
  if ((st.st_mode & 0111) != 0) return true;
  // Lower case first, so "Run.DESKTOP" is recognised too.
  const std::string lower = base::AsciiLower(name);
  if (lower.ends_with(".desktop") || lower.ends_with(".directory")) return true;
  // Sixteen bytes hold the longest mark tested, "[Desktop Entry]" with 15.
  std::array<char, 16> head{};
  // Reads at offset 0 without moving the descriptor's position. An empty file gives an empty text,
  // which matches no mark.
  const ssize_t n = ::pread(fd, head.data(), head.size(), 0);
  const std::string_view first(head.data(), n > 0 ? static_cast<size_t>(n) : 0);
  // The ELF mark is written as two literals because a hex escape takes every hex digit that
  // follows, and "E" is one.
  return first.starts_with(
             "\x7f"
             "ELF") ||
         first.starts_with("#!") || first.starts_with("[Desktop Entry]");
}

}  // namespace

base::Status HeadBrowserService::openPreview(const std::string& file) const {
  // A relative name would depend on the program's working folder.
  if (!base::IsAbsPath(file)) return base::Fail(rendered("HEAD-2004", "head.cat_failed"));
  // The copy is read through a descriptor that follows no link, so what is
  // judged is what would be opened.
  base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  // The open does not block, so a named pipe cannot hang it while waiting for a writer; the
  // regular-file test then refuses it, as it does folders and devices. A link as the last element
  // already fails in open.
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Fail(rendered("HEAD-2004", "head.cat_failed"));
  }
  // The mask 07666 removes just the three execute bits, so 0755 becomes 0644. The change is made
  // through the descriptor and reaches the very file that was judged. The folder is shown even
  // when the change fails.
  if (RunsWhenOpened(fd.get(), st, fs::path(file).filename().string())) {
    // Never run: the copy loses any execute bit and the user is shown the
    // folder that holds it.
    if ((st.st_mode & 0111) != 0) (void)::fchmod(fd.get(), st.st_mode & 07666);
    return openPath(fs::path(file).parent_path().string());
  }
  return openPath(file);
}

base::Status HeadBrowserService::openPath(const std::string& path) const {
  std::function<base::Status(const base::Context&, const std::string&)> open;
  {
    std::lock_guard lock(mu_);
    // Copied so that the opener, which may take up to a minute, does not run under the lock and
    // hold up Context or AttachWindow.
    open = window_.open;
  }
  if (!open) return base::Fail(text("headBrowser.openUnavailable", "Nie można otworzyć pliku na tym komputerze"));
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  base::ScopeExit done([&] { cancel(); });
  return open(ctx, path);
}

base::Status HeadBrowserService::OpenLocal(const std::string& path) {
  const HeadBrowserRepository repo = TAVREL_TRY(focused());
  // The daemon is not asked here, so the projection must give a full path to an attached copy.
  if (!repo.attached || !base::IsAbsPath(repo.local_path))
    return base::Fail(rendered("HEAD-2005", "head.anchor_required"));
  const std::optional<std::string> rel = LocalCopyRelative(path);
  if (!rel) return base::Fail(rendered("HEAD-2002", "head.bad_path"));
  const std::string root = base::CleanPath(repo.local_path);
  // With root "/home/u/copy", the page path "/docs/" becomes "/home/u/copy/docs", and an empty
  // path opens the root itself. A link inside the copy that leads to "/etc" passes the text check
  // and is stopped only by the next one.
  const std::string target = rel->empty() ? root : base::JoinPath(root, *rel);
  // Opening is an effect: the path, links resolved, must lie in the copy.
  if (!InsideCopy(root, target)) return base::Fail(rendered("HEAD-2002", "head.bad_path"));
  return openPath(target);
}

base::Result<cv1::RepoHeadWriteResult> HeadBrowserService::Fill() {
  // Taken before the focus is read and ended by the scope exit on each later return, so the host
  // counts the command as running for its whole length.
  std::function<void()> finish = TAVREL_TRY(admit());
  base::ScopeExit end([&] { finish(); });
  const HeadBrowserRepository repo = TAVREL_TRY(focused());
  if (!repo.attached) return base::Fail(rendered("HEAD-2005", "head.anchor_required"));
  // Fill has no path of its own and passes "." for the whole copy. When the answer is handled it
  // is final; otherwise the plain fill command follows. An error here ends the call without
  // sending that command.
  FolderAnswer folder = TAVREL_TRY(FolderAction(".", "download", repo));
  if (folder.handled) return std::move(folder.result);
  auto got = DaemonCall<cv1::RepoHeadWriteResult>(kHeadWriteLimit, [&](const base::Context& ctx) {
    return daemon_->HeadFill(ctx, {.ServerID = repo.server_id, .RepoID = repo.repo_id});
  });
  if (!got) return base::Fail(failure(got.error(), "HEAD-2007", "head.fill_failed"));
  return std::move(*got);
}

base::Result<cv1::RepoHeadWriteResult> HeadBrowserService::Release(const std::string& path) {
  std::function<void()> finish = TAVREL_TRY(admit());
  base::ScopeExit end([&] { finish(); });
  const HeadBrowserRepository repo = TAVREL_TRY(focused());
  // The release command belongs to a separate interface that a daemon client need not have. The
  // cast gives null then, and the user is told that releasing is unavailable, as when the
  // projection does not allow it.
  auto* release = dynamic_cast<HeadBrowserReleaseDaemon*>(daemon_);
  if (release == nullptr || !repo.can_release) return base::Fail(rendered("HEAD-2014", "head.release_unavailable"));
  // Comes after the availability check, so a release that is not allowed never reaches the folder
  // action.
  FolderAnswer folder = TAVREL_TRY(FolderAction(path, "release", repo));
  if (folder.handled) return std::move(folder.result);
  auto got = DaemonCall<cv1::RepoHeadWriteResult>(kHeadWriteLimit, [&](const base::Context& ctx) {
    return release->AnchorRelease(ctx, {.ServerID = repo.server_id, .RepoID = repo.repo_id, .Path = path});
  });
  if (!got) return base::Fail(failure(got.error(), "HEAD-2015", "head.release_refused"));
  return std::move(*got);
}

// Has three outcomes: an error, an empty text for a picker closed without a choice, or the full
// path of the new copy. No folder is created here.
base::Result<std::string> HeadBrowserService::chooseAnchor(const HeadBrowserRepository& repo) const {
  platform::FolderPicker* picker = nullptr;
  {
    std::lock_guard lock(mu_);
    // A plain pointer used after the lock is released, for up to the 30 minutes given below, so
    // the picker must live that long.
    picker = window_.picker;
  }
  if (picker == nullptr) return base::Fail(text("headBrowser.pickerUnavailable", "Wybór folderu jest niedostępny"));
  const char* home = std::getenv("HOME");
  // HOME may be unset, and a std::string must not be built from a null pointer; the picker then
  // gets an empty start folder.
  platform::PickFolderRequest req{.title = text("headBrowser.chooseAnchor", "Wybierz folder, w którym powstanie kopia"),
                                  .initial_dir = home != nullptr ? home : ""};
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::minutes(30));
  base::ScopeExit done([&] { cancel(); });
  base::Result<platform::PickFolderResult> picked = picker->PickFolder(ctx, req);
  if (!picked) return base::Fail(picked.error());
  if (picked->cancelled || base::TrimSpace(picked->path).empty()) return std::string();
  // The user picks the parent folder and the copy gets one named after the repository: "/home/u"
  // and the name "Docs/A" give "/home/u/Docs_A". The repository's id steps in when the name leaves
  // nothing usable.
  return base::JoinPath(picked->path, SafeFolderName(repo.name, repo.repo_id));
}

// Chooses between three commands. An attached copy gets the path materialized with an empty
// LocalPath. Without a copy the user picks a folder first; then AnchorCreate makes the copy if the
// daemon offers partial anchors, and otherwise HeadMaterialize gets both the path and the folder.
// The admission is held while the picker is open.
base::Result<cv1::RepoHeadWriteResult> HeadBrowserService::Materialize(const std::string& path) {
  std::function<void()> finish = TAVREL_TRY(admit());
  base::ScopeExit end([&] { finish(); });
  const HeadBrowserRepository repo = TAVREL_TRY(focused());
  FolderAnswer folder = TAVREL_TRY(FolderAction(path, "download", repo));
  if (folder.handled) return std::move(folder.result);
  cv1::RepoHeadMaterializePayload p{.ServerID = repo.server_id, .RepoID = repo.repo_id, .Path = path, .LocalPath = {}};
  // Gives both commands the same limit and error pair. The failing branch names its type in full
  // because the two returns of a lambda must deduce the same one.
  const auto call = [&](auto&& fn) {
    auto got = DaemonCall<cv1::RepoHeadWriteResult>(kHeadWriteLimit, fn);
    if (!got)
      return base::Result<cv1::RepoHeadWriteResult>(
          base::Fail(failure(got.error(), "HEAD-2006", "head.materialize_failed")));
    return got;
  };
  if (!repo.attached) {
    base::Result<std::string> chosen = chooseAnchor(repo);
    // A picker closed without a choice, or one that failed, is a cancel
    // that carries the picker's error, if any.
    if (!chosen || chosen->empty()) {
      if (!chosen) return base::Fail(chosen.error());
      // Closing the picker is a success with the state "cancelled", so the page receives a record
      // and no error.
      return cv1::RepoHeadWriteResult{.LocalPath = {}, .Path = {}, .State = "cancelled", .OperationID = {}};
    }
    // Asks for the projection anew, since the picker may have been open for a long time.
    // AnchorCreate receives only the folder; the requested path is not part of it.
    if (view().Has("repo.partial_anchor")) {
      return call([&](const base::Context& ctx) {
        return daemon_->AnchorCreate(ctx, {.ServerID = repo.server_id, .RepoID = repo.repo_id, .LocalPath = *chosen});
      });
    }
    p.LocalPath = *chosen;
  }
  return call([&](const base::Context& ctx) { return daemon_->HeadMaterialize(ctx, p); });
}

// Needs no focus, only the operation's id, so progress can still be followed after another
// repository is opened. A failed query uses the materialize pair whichever command started the
// operation.
base::Result<cv1::RepoLifecycleResult> HeadBrowserService::Operation(const std::string& operation_id) {
  auto got = DaemonCall<cv1::RepoLifecycleResult>(
      kHeadOperationLimit, [&](const base::Context& ctx) { return daemon_->LifecycleStatus(ctx, operation_id); });
  if (!got) return base::Fail(failure(got.error(), "HEAD-2006", "head.materialize_failed"));
  return std::move(*got);
}

// --- the page's calls ------------------------------------------------------

namespace {

// The count must match exactly, and a method without arguments still needs an empty array, because
// null is not one. Numbers and other values are refused, not converted.
base::Result<std::vector<std::string>> TextArgs(std::string_view method, const Value& args, size_t count) {
  if (!args.is_array() || args.size() != count) {
    return base::Fail(std::string(method) + ": want " + std::to_string(count) + " text arguments");
  }
  std::vector<std::string> out;
  for (const Value& a : args) {
    if (!a.is_string()) return base::Fail(std::string(method) + ": arguments must be texts");
    out.push_back(a.get<std::string>());
  }
  return out;
}

// Serves the calls that answer with a contract record; an error passes through unchanged, already
// rendered by the service.
template <class T>
base::Result<Value> RecordAnswer(base::Result<T> got) {
  if (!got) return base::Fail(got.error());
  return cv1::ToJSON(*got);
}

}  // namespace

// The handlers keep a pointer to this service, which must outlive the returned list.
std::vector<NamedPageMethod> HeadBrowserService::PageMethods() {
  constexpr std::string_view kService = "HeadBrowserService";
  const auto method = [&](std::string name, size_t count,
                          std::function<base::Result<Value>(const std::vector<std::string>&)> fn) {
    return NamedPageMethod{std::string(kService), name,
                           [name, count, fn = std::move(fn)](const Value& args) -> base::Result<Value> {
                             // The arguments are checked before the handler runs. The count given
                             // beside each name below is therefore what makes a[0] and a[1] valid;
                             // a handler that reads one more needs its count raised too.
                             return fn(TAVREL_TRY(TextArgs(name, args, count)));
                           }};
  };
  const auto state = [](base::Result<std::string> got) -> base::Result<Value> {
    if (!got) return base::Fail(got.error());
    return Value(*got);
  };
  // For calls that only succeed or fail: success is a JSON null.
  const auto none = [](base::Status st) -> base::Result<Value> {
    if (!st) return base::Fail(st.error());
    return Value(nullptr);
  };
  return {
      method("Open", 2, [this](const auto& a) -> base::Result<Value> { return TAVREL_TRY(Open(a[0], a[1])).ToJson(); }),
      method("Context", 0, [this](const auto&) -> base::Result<Value> { return Context().ToJson(); }),
      method("Repository", 0, [this](const auto&) -> base::Result<Value> { return TAVREL_TRY(Repository()).ToJson(); }),
      method("Close", 0,
             [this](const auto&) -> base::Result<Value> {
               Close();
               return Value(nullptr);
             }),
      method("List", 1, [this](const auto& a) { return RecordAnswer(List(a[0])); }),
      method("Preview", 1, [this, none](const auto& a) { return none(Preview(a[0])); }),
      method("Fill", 0, [this](const auto&) { return RecordAnswer(Fill()); }),
      method("Release", 1, [this](const auto& a) { return RecordAnswer(Release(a[0])); }),
      method("Materialize", 1, [this](const auto& a) { return RecordAnswer(Materialize(a[0])); }),
      method("Operation", 1, [this](const auto& a) { return RecordAnswer(Operation(a[0])); }),
      method("OpenLocal", 1, [this, none](const auto& a) { return none(OpenLocal(a[0])); }),
      method("MoveFolder", 2, [this, state](const auto& a) { return state(MoveFolder(a[0], a[1])); }),
      method("RecoverMove", 0, [this, state](const auto&) { return state(RecoverMove()); }),
  };
}

}  // namespace tavrel::windows
