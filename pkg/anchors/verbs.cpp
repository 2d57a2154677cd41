// verbs.cpp: the manager's one-shot helper verbs, the check of a folder
// that is to become an anchor, and the detach that ends an anchor.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/winlayer/cloudfiles/cloudfiles.hpp"
#include "pkg/anchors/manager.hpp"
#include "pkg/base/ascii.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/cloudfiles/cloudfiles.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/errcat/errcat.hpp"

namespace tavrel::anchors {

namespace {

using namespace std::chrono_literals;
namespace ab = anchorbridge;
namespace fs = std::filesystem;

constexpr auto kPrecheckDeadline = 20s;
// The Windows code of a path that lies under no sync root.
constexpr std::string_view kNotUnderSyncRoot = "0x80070186";

bool Readable(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool Skipped(const fs::path& p) {
  const std::string name = p.filename().string();
  return base::EqualFold(name, ".svn") || base::EqualFold(name, ".tavrel");
}

// The entries of a folder, its metadata folders left out; links are not
// followed.
base::Result<std::vector<fs::directory_entry>> Entries(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!Skipped(it->path())) out.push_back(*it);
  }
  if (ec) return base::Fail(base::Errorf("walk %s: %s", dir.string(), ec.message()));
  return out;
}

// Unregistering a root leaves its backing files as they are: a placeholder
// without its bytes would stay behind as an unreadable empty file. So before
// the registration goes, while the root is still served by the filter, a
// placeholder with all its bytes becomes an ordinary file, one without them
// goes (its bytes are on the server), and a placeholder folder goes when
// nothing is left in it and becomes an ordinary folder otherwise. Children
// first, so that a folder is judged by what stays in it. The provider is
// stopped by now, and the mount refuses a program's delete of a placeholder
// while none answers, so those that go are removed by the filter itself.
base::Status ReleasePlaceholders(const base::Context& ctx, winlayer::cloudfiles::Platform& platform,
                                 const fs::path& dir) {
  for (const fs::directory_entry& e : TAVREL_TRY(Entries(dir))) {
    if (ctx.IsDone()) return ctx.Err();
    const std::string path = e.path().string();
    std::error_code ec;
    const bool folder = e.is_directory(ec) && !e.is_symlink(ec);
    if (folder) TAVREL_TRY(ReleasePlaceholders(ctx, platform, e.path()));
    if (!cloudfiles::IsPlaceholder(platform, path)) continue;
    bool remove = folder ? fs::is_empty(e.path(), ec) && !ec : cloudfiles::NotOnDisk(platform, path);
    if (remove) {
      if (auto hr = platform.RemovePlaceholder(path); hr != 0) {
        return base::Fail(base::Errorf("remove placeholder %s: 0x%08x", path, static_cast<uint32_t>(hr)));
      }
      continue;
    }
    if (auto hr = platform.RevertPlaceholder(path); hr != 0) {
      return base::Fail(base::Errorf("revert placeholder %s: 0x%08x", path, static_cast<uint32_t>(hr)));
    }
  }
  return base::Ok();
}

base::Status RequireNoPlaceholder(const base::Context& ctx, winlayer::cloudfiles::Platform& platform,
                                  const fs::path& at) {
  if (ctx.IsDone()) return ctx.Err();
  if (cloudfiles::IsPlaceholder(platform, at.string()) || cloudfiles::IsSyncRoot(platform, at.string())) {
    return base::Fail(base::Errorf("Explorer placeholder remains after unregister: %s", at.string()));
  }
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(at, ec))) return base::Ok();
  for (const fs::directory_entry& e : TAVREL_TRY(Entries(at)))
    TAVREL_TRY(RequireNoPlaceholder(ctx, platform, e.path()));
  return base::Ok();
}

}  // namespace

base::Result<ab::cfapiAnswer> anchorManager::call(const base::Context& ctx, const std::string& stdin_text,
                                                  const std::vector<std::string>& args) {
  static constexpr std::string_view kReadingVerbs[] = {
      "file-state", "file-states", "tree-states", "info", "registration-snapshot", "verify-download", "version"};
  if (args.empty() ||
      std::find(std::begin(kReadingVerbs), std::end(kReadingVerbs), args.front()) == std::end(kReadingVerbs)) {
    verbChanges_.fetch_add(1, std::memory_order_acq_rel);
  }
  ab::verbOptions options;
  std::function<void()> recorded;
  if (ports_.traceVerb) recorded = ports_.traceVerb(args, options);
  auto answer = ab::runCfapiVerb(ctx, opts_.helper, stdin_text, args, options);
  if (recorded) recorded();
  return answer;
}

base::Status anchorProviderRefusal(const ab::cfapiAnswer& answer) {
  if (answer.ok) {
    const std::string provider = answer.provider.empty() ? "another program" : answer.provider;
    return base::Fail(errcat::Of(errcat::Code("HEAD-2013"), errcat::Key("head.anchor_under_provider"),
                                 {{"provider", provider}},
                                 base::Error::New("folder is inside an existing synchronisation point"))
                          .Err());
  }
  if (answer.error == "sync_root_boundary") {
    return base::Fail(base::Errorf("cannot verify synchronised folder boundary: %s", answer.hresult));
  }
  return base::Ok();
}

base::Status anchorManager::precheck(const std::string& local_path) {
  const fs::path path = fs::path(std::string(base::TrimSpace(local_path))).lexically_normal();
  if (!path.is_absolute()) return base::Fail("the anchor folder must be an absolute path");
  // The helper can only judge a folder that exists: the nearest existing
  // ancestor decides for the folders still to be made.
  fs::path at = path;
  while (!Readable(at)) {
    if (at == at.root_path()) return base::Ok();
    at = at.parent_path();
  }
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(opts_.clock), kPrecheckDeadline);
  auto answer = call(ctx, "", {"info", "--root", at.string()});
  cancel();
  if (!answer) return base::Fail(answer.error());
  return anchorProviderRefusal(*answer);
}

base::Status anchorManager::detach(const base::Context& ctx, const localrepo::Record& record) {
  const fs::path root(record.LocalPath);
  if (!record.LocalPath.empty() && commit::HasPendingLocalMutation(root)) {
    return base::Fail(commit::LocalMutationPendingError(root));
  }
  std::optional<base::Signal> done;
  {
    std::lock_guard lock(mu_);
    if (auto it = running_.find(anchorKey(record)); it != running_.end()) {
      it->second.cancel();
      done = it->second.done;
    }
  }
  if (done) {
    auto waited = base::Wait(ctx, {&*done});
    if (!waited) return base::Fail(waited.error());
  }
  if (!root.is_absolute()) return base::Fail("anchor detach requires an absolute folder path");
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Ok();
    return base::Fail(base::Errorf("inspect anchor folder %s: %s", root.string(), std::strerror(errno)));
  }
  winlayer::cloudfiles::Platform& platform = this->platform();
  auto info = TAVREL_TRY(call(ctx, "", {"info", "--root", root.string()}));
  if (info.ok) {
    if (!info.ours || !cloudfiles::IsSyncRoot(platform, root.string())) {
      return base::Fail("refusing to unregister a different sync root or provider");
    }
  } else if (!base::EqualFold(info.hresult, kNotUnderSyncRoot)) {
    return base::Fail(base::Errorf("inspect Explorer anchor: %s (%s)", info.error, info.hresult));
  }
  if (info.ok) TAVREL_TRY(ReleasePlaceholders(ctx, platform, root));
  auto gone = TAVREL_TRY(call(ctx, "", {"unregister", "--root", root.string()}));
  if (!gone.ok && !base::EqualFold(gone.hresult, kNotUnderSyncRoot)) {
    return base::Fail(base::Errorf("unregister Explorer anchor: %s (%s)", gone.error, gone.hresult));
  }
  // The filter kept what Linux has no place for in the backing items'
  // attributes (change numbers, pin states, the root's own record); a
  // registration's end leaves them, for a tree that is registered again.
  // A detached folder is the user's own again, so they go now that the
  // filter has let go of it, also those an earlier detach left.
  if (auto hr = platform.ForgetFolder(root.string()); hr != 0) {
    return base::Fail(
        base::Errorf("clear Explorer anchor folder %s: 0x%08x", root.string(), static_cast<uint32_t>(hr)));
  }
  return RequireNoPlaceholder(ctx, platform, root);
}

base::Status anchorManager::quiesceRelocation(const base::Context& ctx, const localrepo::Record& record) {
  TAVREL_TRY(ctx.Err());
  if (!opts_.lifecycle) return base::Fail("anchor lifecycle is unavailable");
  const std::optional<localrepo::Record> before = opts_.lifecycle->Get(record.OperationID);
  if (!before || !before->Anchor || before->State != localrepo::kStateRelocating ||
      before->ServerID != record.ServerID || before->RepoID != record.RepoID || before->LocalPath != record.LocalPath ||
      before->PendingLocalPath != record.PendingLocalPath) {
    return base::Fail("anchor relocation fence changed before provider drain");
  }
  std::optional<base::Signal> done;
  {
    std::lock_guard lock(mu_);
    if (auto it = running_.find(anchorKey(record)); it != running_.end()) {
      if (it->second.root != record.LocalPath) return base::Fail("anchor provider root differs from relocation source");
      it->second.cancel();
      done = it->second.done;
    }
  }
  if (done) {
    auto waited = base::Wait(ctx, {&*done});
    if (!waited) return base::Fail(waited.error());
  }
  // Against the record as it stood before the drain: a repository the
  // server deleted, or one whose address or rights changed meanwhile, is no
  // longer the relocation that was asked for.
  const std::optional<localrepo::Record> after = opts_.lifecycle->Get(record.OperationID);
  if (!after || after->State != localrepo::kStateRelocating || after->RemoteDeletionObserved ||
      after->LocalPath != before->LocalPath || after->PendingLocalPath != before->PendingLocalPath ||
      after->RepoURL != before->RepoURL || after->Access != before->Access) {
    return base::Fail("anchor relocation fence changed during provider drain");
  }
  return ctx.Err();
}

winlayer::cloudfiles::Platform& anchorManager::platform() const {
  return opts_.platform ? *opts_.platform : cloudfiles::DefaultPlatform();
}

base::Result<int64_t> anchorManager::anchorMergeBoundRevision(const localrepo::Record& record) {
  anchorguard::AnchorReleaseGuards pins =
      TAVREL_TRY(anchorguard::GuardAnchorReleaseDirectories(platform(), record.LocalPath, record.LocalPath));
  const anchorguard::AnchorReleaseFileID root = pins.back().info.ID();
  base::Result<anchortree::AnchorRemoteTree> tree = anchortree::LoadAnchorRemoteTree(platform(), root, record);
  TAVREL_TRY(anchorguard::CloseAnchorReleaseGuards(pins));
  if (!tree) return base::Fail(tree.error());
  return tree->Revision;
}

}  // namespace tavrel::anchors
