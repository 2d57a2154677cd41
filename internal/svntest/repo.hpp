// repo.hpp: a throwaway Subversion repository driven by the real svn tools.
//
// Part of the shared Subversion test rig (tavrel::svntest). A Repo is made
// with `svnadmin create` in a fresh temporary folder on a file system with
// user extended attributes; commits, locks and checkouts go through the real
// `svn` command line, as any user name a test likes (over file:// the name
// is taken as given). Every svn run uses a private configuration folder, no
// auth cache and no prompts, and is bounded in time.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/svntest/command.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::svntest {

// Files to commit: repository-relative path with "/" separators ("a/b.txt";
// parent folders are created) -> the file's whole content.
using FileTree = std::map<std::string, std::string>;

// How one svn run is made, beyond its arguments.
struct SvnOptions {
  // --username for this run; empty leaves it to svn (the login name).
  std::string user;
  // Folder svn starts in (a working copy, say); empty keeps the test's own.
  std::filesystem::path cwd;
  // Extra "K=V" environment entries, such as SVN_SSH=... for svn+ssh://.
  std::vector<std::string> env;
  std::string stdin_data;
  // Only tells a hung svn (see CommandOptions::timeout).
  std::chrono::milliseconds timeout{120000};
};

class Repo {
 public:
  // Creates a fresh folder under parent (empty: XattrTempParent()) and an
  // empty repository in it at revision 0. Fails when no such folder can be
  // made or `svnadmin create` fails.
  [[nodiscard]] static base::Result<Repo> Create(const std::filesystem::path& parent = {});

  Repo(Repo&&) noexcept = default;
  Repo& operator=(Repo&&) noexcept = default;
  ~Repo() = default;

  // The fixture's own temporary folder, removed with everything inside when
  // the Repo is destroyed. It holds the repository and the svn configuration
  // folder; tests put their working copies here too (same file system, so
  // user extended attributes work there as well).
  const std::filesystem::path& dir() const { return dir_->path(); }
  // The folder holding the repository (dir()/"repos"): the root to serve
  // with `svnserve -r`, under which the repository is name().
  std::filesystem::path served_root() const { return dir() / "repos"; }
  std::string name() const { return "repo"; }
  // The repository itself (served_root()/name()).
  std::filesystem::path path() const { return served_root() / name(); }
  // "file:///.../repos/repo", and the URL of a path inside it ("a/b.txt").
  std::string url() const;
  std::string UrlOf(std::string_view rel) const;

  // Writes hooks/<name> with the given script text (it must start with its
  // own "#!" line) and mode 0755, replacing any hook of that name.
  [[nodiscard]] base::Status InstallHook(std::string_view name, std::string_view script) const;
  // Installs a pre-revprop-change hook that accepts every change, which
  // Subversion otherwise refuses.
  [[nodiscard]] base::Status AllowRevpropChanges() const;

  // Runs `svn <args...>` with --non-interactive --no-auth-cache, the
  // fixture's configuration folder and opts.user as --username. A non-zero
  // exit comes back in the result; fails only when svn could not be run or
  // overran opts.timeout.
  [[nodiscard]] base::Result<CommandResult> Svn(const std::vector<std::string>& args,
                                                const SvnOptions& opts = {}) const;
  // As Svn, but a non-zero exit fails with "svn <verb>: exit status N: ...".
  [[nodiscard]] base::Result<CommandResult> SvnOk(const std::vector<std::string>& args,
                                                  const SvnOptions& opts = {}) const;

  // Commits files (added or overwritten; nothing is deleted) as user (empty:
  // the login name) in one revision, through a scratch working copy at the
  // youngest revision, and returns the new revision. svn's ignore patterns
  // do not apply. Fails when svn fails or when there was nothing to commit.
  [[nodiscard]] base::Result<long> Commit(const FileTree& files, std::string_view message = "commit",
                                          std::string_view user = {}) const;
  // Locks the file at rel (it must exist at the youngest revision) as user,
  // with the given lock comment, directly in the repository.
  [[nodiscard]] base::Status Lock(std::string_view rel, std::string_view user,
                                  std::string_view comment = "locked") const;
  // `svn checkout` of the repository root (at revision, or the youngest when
  // negative) into wc, as user.
  [[nodiscard]] base::Status Checkout(const std::filesystem::path& wc, std::string_view user = {},
                                      long revision = -1) const;

  // The youngest revision (`svnlook youngest`).
  [[nodiscard]] base::Result<long> Youngest() const;
  // The value of revision property name of revision (`svnlook propget
  // --revprop`), exactly as stored. Fails when the property is not set.
  [[nodiscard]] base::Result<std::string> Revprop(long revision, std::string_view name) const;

 private:
  explicit Repo(std::unique_ptr<testing::TempDir> dir) : dir_(std::move(dir)) {}
  std::unique_ptr<testing::TempDir> dir_;
};

}  // namespace tavrel::svntest
