// svn.cpp: Subversion cat through the helper or the command line, capped in memory or streamed to a file.
#include "pkg/svnfetch/svn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <vector>

#include "pkg/anchorguard/work_folder.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/process.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/client/client.hpp"
#include "pkg/client/ssh.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::svnfetch {
namespace {

namespace fs = std::filesystem;
using Env = std::optional<std::vector<std::string>>;

constexpr std::string_view kPayload = "payload";

// The pinned SSH environment when the URL or the settings ask for SSH, else
// none; built before the road is chosen, so that its refusal holds for both.
base::Result<Env> PinnedEnvironment(const SVN& s, std::string_view url) {
  if (!client::IsSvnSSHURL(url) && s.SSHIdentityFile.empty() && s.SSHKnownHosts.empty() && s.SSHHostName.empty() &&
      s.SSHPort == 0) {
    return Env{};
  }
  std::optional<std::string_view> host;
  if (!s.SSHHostName.empty()) host = s.SSHHostName;
  return Env(TAVREL_TRY(
      client::PinnedSSHEnvironment(client::CurrentEnvironment(), s.SSHIdentityFile, s.SSHKnownHosts, s.SSHPort, host)));
}

std::shared_ptr<client::Client> HelperClient(const SVN& s, std::chrono::nanoseconds timeout) {
  return client::New({.NativeSVNPath = s.NativeProgram,
                      .Timeout = timeout,
                      .SSHIdentityFile = s.SSHIdentityFile,
                      .SSHKnownHosts = s.SSHKnownHosts,
                      .SSHPort = s.SSHPort,
                      .SSHHostName = s.SSHHostName});
}

base::Error Exceeds(std::string_view url, size_t max_bytes) {
  return base::Error::New(base::Sprintf("%s: file exceeds %d bytes", url, max_bytes));
}

// Cancels a helper's read once the file it writes in dir (its partial file
// or the finished one) is longer than max_bytes: the helper has no cap of its
// own, and a hostile server must not fill the disk up to the time limit. An
// inotify watch on our own fresh folder tells every write.
class SizeWatch {
 public:
  SizeWatch(const fs::path& dir, size_t max_bytes, base::CancelFunc cancel)
      : max_(max_bytes), cancel_(std::move(cancel)) {
    dir_ = base::UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    notify_ = base::UniqueFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    stop_ = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (dir_ && notify_ && stop_ && ::inotify_add_watch(notify_.get(), dir.c_str(), IN_MODIFY | IN_MOVED_TO) >= 0) {
      group_.Start("the size watch of a distribution read", [this] { Watch(); });
    } else {
      watch_error_ = errno != 0 ? errno : EIO;
    }
  }
  SizeWatch(const SizeWatch&) = delete;
  SizeWatch& operator=(const SizeWatch&) = delete;

  // Whether the watch runs; a read is not started without it.
  base::Status Started() const {
    if (watch_error_ != 0) return base::Fail(base::ErrnoError("watch a distribution read", watch_error_));
    return base::Ok();
  }

  // Ends the watch; true when the file passed the cap.
  bool Stop() {
    if (watch_error_ == 0) {
      const uint64_t one = 1;
      if (::write(stop_.get(), &one, sizeof one) != sizeof one) std::abort();  // an eventfd takes one write
      group_.Wait();
    }
    return exceeded_.load();
  }

 private:
  bool TooLong() const {
    for (const std::string& name : {std::string(kPayload) + ".part", std::string(kPayload)}) {
      struct stat st {};
      if (::fstatat(dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          static_cast<uint64_t>(st.st_size) > max_) {
        return true;
      }
    }
    return false;
  }

  void Watch() {
    for (;;) {
      pollfd p[2] = {{notify_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;  // the size is still checked once the helper is done
      }
      if (p[1].revents != 0) return;
      char events[4096];
      while (::read(notify_.get(), events, sizeof events) > 0) {
      }
      if (TooLong()) {
        exceeded_ = true;
        cancel_();
        return;
      }
    }
  }

  const size_t max_;
  base::CancelFunc cancel_;
  base::UniqueFd dir_, notify_, stop_;
  int watch_error_ = 0;
  std::atomic<bool> exceeded_{false};
  runtime::TaskGroup group_;  // last: joined before the descriptors close
};

base::Result<std::string> HelperCat(const base::Context& ctx, const SVN& s, const std::string& url, size_t max_bytes,
                                    std::chrono::nanoseconds timeout) {
  const fs::path dir = TAVREL_TRY(anchorguard::MakeWorkFolder("tavrel-native-cat-"));
  base::ScopeExit remove([&dir] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  });
  const fs::path out = dir / kPayload;
  auto [cat_ctx, cancel] = base::Context::WithCancel(ctx);
  base::Status cat;
  bool exceeded = false;
  {
    SizeWatch watch(dir, max_bytes, cancel);
    TAVREL_TRY(watch.Started());
    cat = HelperClient(s, timeout)->CatTo(cat_ctx, url, out.string());
    exceeded = watch.Stop();
  }
  cancel();
  if (exceeded) return base::Fail(Exceeds(url, max_bytes));
  TAVREL_TRY(cat);
  struct stat st {};
  if (::lstat(out.c_str(), &st) != 0) return base::Fail(base::ErrnoError("lstat", out.string(), errno));
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return base::Fail(Exceeds(url, max_bytes));
  return base::ReadFileLimited(out, max_bytes);
}

base::Error CommandFailure(std::string_view url, const base::RunResult& r) {
  const base::Status st = r.Check();
  const std::string_view err = base::TrimSpace(r.stderr_data);
  if (err.empty()) return base::Errorf("svn cat %s: %w", url, st.error());
  return base::Errorf("svn cat %s: %w: %s", url, st.error(), err);
}

base::ProcessSpec CatCommand(const SVN& s, const std::string& url, const Env& env) {
  std::string program(base::TrimSpace(s.Program));
  if (program.empty()) program = "svn";
  return {.program = program,
          .args = {"cat", "--non-interactive", "--no-auth-cache", url},
          .env = env ? *env : client::SvnProcessEnvironment(client::CurrentEnvironment(), "")};
}

// The command line's output, killed as soon as it passes max_bytes.
base::Result<std::string> CommandCat(const base::Context& ctx, const SVN& s, const std::string& url, size_t max_bytes,
                                     const Env& env) {
  size_t seen = 0;
  bool exceeded = false;
  base::RunOptions opts;
  opts.max_stdout = max_bytes + 1;
  opts.on_stdout_line = [&](std::string_view piece, base::ChildInput&) -> base::Result<base::LineVerdict> {
    seen += piece.size();
    if (seen > max_bytes) {
      exceeded = true;
      return base::Fail(Exceeds(url, max_bytes));
    }
    return base::LineVerdict::kCapture;
  };
  base::RunResult r = base::Run(ctx, CatCommand(s, url, env), opts);
  if (exceeded) return base::Fail(Exceeds(url, max_bytes));
  if (!r.Check()) return base::Fail(CommandFailure(url, r));
  return std::move(r.stdout_data);
}

// The command line's output written into the open file fd as it arrives.
base::Status CommandCatToFile(const base::Context& ctx, const SVN& s, const std::string& url, int fd,
                              const fs::path& dest, const Env& env) {
  base::RunOptions opts;
  opts.on_stdout_line = [&](std::string_view piece, base::ChildInput&) -> base::Result<base::LineVerdict> {
    TAVREL_TRY(base::WriteAll(fd, piece, dest));
    return base::LineVerdict::kConsume;
  };
  base::RunResult r = base::Run(ctx, CatCommand(s, url, env), opts);
  if (!r.Check()) return base::Fail(CommandFailure(url, r));
  return base::Ok();
}

// The helper never writes over a file, so it writes dest + ".part" and that
// goes over dest once complete, with the mode dest had: a caller that made
// dest private beforehand keeps it private, as the command line's truncation
// does.
base::Status helperCatToFile(const base::Context& ctx, const SVN& s, const std::string& url, const fs::path& dest) {
  const fs::path part = dest.string() + ".part";
  if (::unlink(part.c_str()) != 0 && errno != ENOENT)
    return base::Fail(base::ErrnoError("unlink", part.string(), errno));
  if (base::Status got = HelperClient(s, kFileTimeout)->CatTo(ctx, url, part.string()); !got) {
    ::unlink(part.c_str());
    return got;
  }
  struct stat st {};
  if (::stat(dest.c_str(), &st) == 0 && ::chmod(part.c_str(), st.st_mode & 07777) != 0) {
    return base::Fail(base::ErrnoError("chmod", part.string(), errno));
  }
  if (::rename(part.c_str(), dest.c_str()) != 0) return base::Fail(base::ErrnoError("rename", part.string(), errno));
  return base::Ok();
}

}  // namespace

std::string JoinURL(std::string_view repo_url, std::string_view path) {
  std::string_view url = base::TrimSpace(repo_url);
  while (url.ends_with('/')) url.remove_suffix(1);
  std::string_view rel = base::TrimSpace(path);
  while (rel.starts_with('/')) rel.remove_prefix(1);
  if (rel.empty()) return std::string(url);
  return std::string(url) + "/" + std::string(rel);
}

base::Result<std::string> SVN::Cat(const base::Context& ctx, std::string_view path, size_t max_bytes) {
  const std::chrono::nanoseconds timeout = Timeout > std::chrono::nanoseconds::zero() ? Timeout : kDefaultCatTimeout;
  auto [read_ctx, cancel] = base::Context::WithTimeout(ctx, timeout);
  base::ScopeExit end([&cancel] { cancel(); });
  const std::string url = JoinURL(RepoURL, path);
  const Env env = TAVREL_TRY(PinnedEnvironment(*this, url));
  if (!NativeProgram.empty()) return HelperCat(read_ctx, *this, url, max_bytes, timeout);
  return CommandCat(read_ctx, *this, url, max_bytes, env);
}

base::Status SVN::CatToFile(const base::Context& ctx, std::string_view path, const fs::path& dest) {
  auto [read_ctx, cancel] = base::Context::WithTimeout(ctx, kFileTimeout);
  base::ScopeExit end([&cancel] { cancel(); });
  const std::string url = JoinURL(RepoURL, path);
  if (!NativeProgram.empty()) return helperCatToFile(read_ctx, *this, url, dest);
  const Env env = TAVREL_TRY(PinnedEnvironment(*this, url));
  base::UniqueFd fd(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return base::Fail(base::ErrnoError("open", dest.string(), errno));
  TAVREL_TRY(CommandCatToFile(read_ctx, *this, url, fd.get(), dest, env));
  if (::close(fd.Release()) != 0) return base::Fail(base::ErrnoError("close", dest.string(), errno));
  return base::Ok();
}

}  // namespace tavrel::svnfetch
