// repo.cpp: the repository fixture, over the svn, svnadmin and svnlook tools.
#include "internal/svntest/repo.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/svntest/xattr_dir.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::svntest {
namespace {

// Paths inside the rig's own temporary folders are plain; only the
// characters that URLs cannot carry as they are need escaping.
std::string UrlEscape(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that a byte above 127 shifts to a valid index. Each byte of a UTF-8 character
  // gets its own escape; a blank becomes %20 and % itself %25.
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("/-._~").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Writes a whole file under a temporary name and renames it into place, with
// every descriptor close-on-exec: a hook written while another thread forks
// must not stay open in that child, or running the hook fails with ETXTBSY.
base::Status WriteFileMode(const std::filesystem::path& p, std::string_view bytes, mode_t mode) {
  // Beside the target, as rename works only within one file system; a reader sees the old file or
  // the whole new one.
  std::string tmp = p.string() + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("create", p.string(), errno));
  if (auto st = base::WriteAll(fd, bytes, tmp); !st) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return st;
  }
  // mkostemp creates the file for its owner alone; fchmod sets the mode exactly, whatever the
  // umask.
  if (::fchmod(fd, mode) != 0 || ::close(fd) != 0) {
    // Kept before unlink, which may overwrite errno.
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::ErrnoError("chmod", tmp, e));
  }
  if (::rename(tmp.c_str(), p.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::ErrnoError("rename", p.string(), e));
  }
  return base::Ok();
}

// Takes a whole non-negative number, with line ends after it dropped: "12" and a line feed give
// 12, while "", "12 x" and "-1" fail. what only leads the error message.
base::Result<long> ParseRevision(std::string_view text, std::string_view what) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  long rev = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), rev);
  if (ec != std::errc() || end != text.data() + text.size() || rev < 0) {
    return base::Fail(base::Sprintf("%s: no revision number in %q", what, text));
  }
  return rev;
}

}  // namespace

base::Result<Repo> Repo::Create(const std::filesystem::path& parent) {
  std::filesystem::path where = parent;
  if (where.empty()) where = TAVREL_TRY(XattrTempParent());
  std::unique_ptr<testing::TempDir> dir;
  try {
    dir = std::make_unique<testing::TempDir>(where);
  } catch (const std::exception& e) {
    return base::Fail(base::Sprintf("create repository folder: %s", e.what()));
  }
  Repo repo(std::move(dir));
  std::error_code ec;
  std::filesystem::create_directory(repo.served_root(), ec);
  if (ec) return base::Fail(base::Sprintf("create %s: %s", repo.served_root(), ec.message()));
  TAVREL_TRY(RunCommandOk({"svnadmin", "create", repo.path().string()}));
  return repo;
}

std::string Repo::url() const { return "file://" + UrlEscape(path().string()); }

// "/trunk/a b" and "trunk/a b" give the same URL; "" and "/" give the repository's own, with no
// slash added at the end.
std::string Repo::UrlOf(std::string_view rel) const {
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  return rel.empty() ? url() : url() + "/" + UrlEscape(rel);
}

base::Status Repo::InstallHook(std::string_view name, std::string_view script) const {
  return WriteFileMode(path() / "hooks" / name, script, 0755);
}

// Subversion refuses to change revision properties unless this hook exists and exits 0.
base::Status Repo::AllowRevpropChanges() const { return InstallHook("pre-revprop-change", "#!/bin/sh\nexit 0\n"); }

base::Result<CommandResult> Repo::Svn(const std::vector<std::string>& args, const SvnOptions& opts) const {
  // The fixture's own configuration folder keeps out the settings and stored credentials of
  // whoever runs the tests; --non-interactive makes svn fail where it would wait for an answer.
  std::vector<std::string> argv = {"svn", "--non-interactive", "--no-auth-cache", "--config-dir",
                                   (dir() / "svn-config").string()};
  if (!opts.user.empty()) {
    argv.push_back("--username");
    argv.push_back(opts.user);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, CommandOptions{opts.cwd, opts.env, opts.stdin_data, opts.timeout});
}

base::Result<CommandResult> Repo::SvnOk(const std::vector<std::string>& args, const SvnOptions& opts) const {
  CommandResult r = TAVREL_TRY(Svn(args, opts));
  if (!r.ok()) {
    return base::Fail(base::Sprintf("svn %s: %s", args.empty() ? std::string() : args[0], r.Describe()));
  }
  return r;
}

// Checks out the head into a scratch folder, writes the files over it, adds the new ones and
// commits. Paths not named in files stay as they are in the repository.
base::Result<long> Repo::Commit(const FileTree& files, std::string_view message, std::string_view user) const {
  std::string scratch = (dir() / ".commit-XXXXXX").string();
  if (::mkdtemp(scratch.data()) == nullptr) return base::Fail(base::ErrnoError("mkdtemp", scratch, errno));
  // Runs on every return below, also the early ones from the TRY macros. Its error is dropped, as
  // a destructor has no result to report it in.
  struct Remove {
    std::filesystem::path p;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  } cleanup{scratch};
  const std::filesystem::path wc = scratch;
  TAVREL_TRY_WRAP(SvnOk({"checkout", "-q", url(), wc.string()}), "commit");
  for (const auto& [rel, content] : files) {
    // Joining an absolute path would replace wc, so /trunk/a is reduced to trunk/a first.
    std::filesystem::path p = wc / std::filesystem::path(rel).relative_path();
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    if (ec) return base::Fail(base::Sprintf("commit: create %s: %s", p.parent_path(), ec.message()));
    TAVREL_TRY_WRAP(WriteFileMode(p, content, 0644), "commit");
  }
  SvnOptions in_wc;
  in_wc.cwd = wc;
  // --force lets add descend into the already versioned folder and pass over what is known;
  // --no-ignore also takes names such as a.o that Subversion ignores by default.
  TAVREL_TRY_WRAP(SvnOk({"add", "-q", "--force", "--no-ignore", "."}, in_wc), "commit");
  in_wc.user = std::string(user);
  CommandResult r = TAVREL_TRY_WRAP(SvnOk({"commit", "-m", std::string(message)}, in_wc), "commit");
  static constexpr std::string_view kCommitted = "Committed revision ";
  size_t at = r.out.rfind(kCommitted);
  // svn commit succeeds without printing that line when nothing changed, as when the files hold
  // the contents already stored.
  if (at == std::string::npos) return base::Fail("commit: nothing to commit");
  std::string_view rest = std::string_view(r.out).substr(at + kCommitted.size());
  // From "Committed revision 7." the text up to the dot is 7.
  return ParseRevision(rest.substr(0, rest.find('.')), "commit");
}

// Works on the URL, so no working copy is needed; the path has to exist in the repository.
base::Status Repo::Lock(std::string_view rel, std::string_view user, std::string_view comment) const {
  SvnOptions opts;
  opts.user = std::string(user);
  TAVREL_TRY_WRAP(SvnOk({"lock", "-m", std::string(comment), UrlOf(rel)}, opts), "lock");
  return base::Ok();
}

base::Status Repo::Checkout(const std::filesystem::path& wc, std::string_view user, long revision) const {
  SvnOptions opts;
  opts.user = std::string(user);
  std::vector<std::string> args = {"checkout", "-q"};
  if (revision >= 0) {
    args.push_back("-r");
    args.push_back(std::to_string(revision));
  }
  args.push_back(url());
  args.push_back(wc.string());
  TAVREL_TRY(SvnOk(args, opts));
  return base::Ok();
}

// A new repository prints 0, which ParseRevision accepts.
base::Result<long> Repo::Youngest() const {
  CommandResult r = TAVREL_TRY(RunCommandOk({"svnlook", "youngest", path().string()}));
  return ParseRevision(r.out, "svnlook youngest");
}

// Returned as printed: a line feed at the end may belong to the value, so it is not trimmed.
base::Result<std::string> Repo::Revprop(long revision, std::string_view name) const {
  CommandResult r = TAVREL_TRY(RunCommandOk(
      {"svnlook", "propget", "--revprop", "-r", std::to_string(revision), path().string(), std::string(name)}));
  return std::move(r.out);
}

}  // namespace tavrel::svntest
