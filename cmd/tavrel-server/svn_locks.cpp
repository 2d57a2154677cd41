/*
 * Lists and removes Subversion locks by running svnadmin and parsing its text output. RunSvnUtf8
 * starts the tool with a fixed locale, ParseLocks turns the listing into records, SvnLockOn
 * narrows them to one path, and RemoveSvnLock looks at the lock before and, on failure, after the
 * unlock. Nothing is cached between calls, so each answer is only a snapshot that another process
 * may already have changed.
 */
#include "cmd/tavrel-server/svn_locks.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "pkg/base/format.hpp"
#include "pkg/base/process.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::server {

namespace {

base::Result<std::string> Svnadmin(std::vector<std::string> args) { return RunSvnUtf8("svnadmin", std::move(args)); }

// Blocks of "Path:", "UUID Token:", "Owner:", "Created:", "Expires:" and
// "Comment (N lines):" followed by the comment's N lines.
base::Result<std::vector<SvnLock>> ParseLocks(std::string_view out, std::string_view name) {
  // Split up front so that a comment's lines can be taken by index. The views point into out;
  // whatever goes into a lock is copied.
  std::vector<std::string_view> lines;
  for (std::string_view l : base::SplitAt(out, "\n")) lines.push_back(l);
  const auto unexpected = [&](std::string_view line) {
    return base::Fail(base::Errorf("svnadmin lslocks %s: unexpected line %q", name, line));
  };
  std::vector<SvnLock> locks;
  std::optional<SvnLock> cur;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.starts_with("Path: ")) {
      // A block is closed by its comment, so a new path while one is open means the output is not
      // in the expected form.
      if (cur) return unexpected(line);
      std::string_view path = line.substr(6);
      while (path.starts_with('/')) path.remove_prefix(1);
      cur = SvnLock{.Path = std::string(path)};
    } else if (!cur) {
      // Blank lines are accepted between blocks only; inside an open block one ends up in the
      // error branch below.
      if (!line.empty()) return unexpected(line);
    } else if (line.starts_with("UUID Token: ")) {
      cur->Token = std::string(line.substr(12));
    } else if (line.starts_with("Owner: ")) {
      cur->Owner = std::string(line.substr(7));
    } else if (line.starts_with("Created: ")) {
      // "2026-12-16 23:45:36 +0000 (Wed, 16 Dec 2026)": the date without
      // its spelled-out repetition.
      std::string_view created = line.substr(9);
      if (const size_t paren = created.find(" ("); paren != std::string_view::npos) created = created.substr(0, paren);
      cur->CreatedAt = std::string(created);
    } else if (line.starts_with("Expires:")) {
      // Locks taken through this system carry no expiry of their own.
    } else if (line.starts_with("Comment (")) {
      std::string_view count = line.substr(9);
      size_t n = 0;
      const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
      // With 10 lines and the header at index 7, two lines remain, so a count of 3 is refused
      // before the loop can read past the end.
      if (ec != std::errc() || n > lines.size() - i - 1) return unexpected(line);
      std::string comment;
      // Taken by count and not by content, so a comment line that reads "Path: x" does not start a
      // new block.
      for (size_t k = 0; k < n; ++k) {
        if (k > 0) comment += '\n';
        comment += lines[i + 1 + k];
      }
      // Moves to the comment's last line; the loop's own ++i then steps past it.
      i += n;
      cur->Comment = std::move(comment);
      // The comment ends the block.
      locks.push_back(std::move(*cur));
      // A moved-from optional still holds a value, so without the reset the next path line would
      // be refused.
      cur.reset();
    } else {
      return unexpected(line);
    }
  }
  // Keeps a last block that ended without a comment.
  if (cur) locks.push_back(std::move(*cur));
  std::sort(locks.begin(), locks.end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
  return locks;
}

}  // namespace

base::Result<std::string> RunSvnUtf8(const std::string& program, std::vector<std::string> args) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view kv(*e);
    // The inherited locale settings are dropped so that the one added below is the only one. The
    // "=" in each prefix matters: LANGUAGE= does not match "LANG=" and is passed on.
    if (!kv.starts_with("LC_ALL=") && !kv.starts_with("LC_CTYPE=") && !kv.starts_with("LANG=")) env.emplace_back(kv);
  }
  env.emplace_back("LC_ALL=C.UTF-8");
  const base::ProcessSpec spec{.program = program, .args = std::move(args), .env = std::move(env)};
  auto run = base::Run(base::Context::Background(), spec);
  if (auto st = run.Check(); !st) {
    return base::Fail(base::Errorf("%s: %w: %s", program, st.error(), base::TrimSpace(run.stderr_data)));
  }
  return std::move(run.stdout_data);
}

base::Result<std::vector<SvnLock>> ListSvnLocks(const std::filesystem::path& repo, std::string_view path_in_repo) {
  // The "--" ends the options, so a repository path starting with a hyphen is not read as one.
  std::vector<std::string> args = {"lslocks", "--", repo.string()};
  if (!path_in_repo.empty()) args.push_back("/" + std::string(path_in_repo));
  const std::string out = TAVREL_TRY(Svnadmin(std::move(args)));
  return ParseLocks(out, repo.filename().string());
}

base::Result<std::optional<SvnLock>> SvnLockOn(const std::filesystem::path& repo, std::string_view path) {
  for (SvnLock& lock : TAVREL_TRY(ListSvnLocks(repo, path))) {
    // The listing for "docs" can also hold "docs/a.txt", hence the exact comparison. Listed paths
    // have lost their leading slash, so a path passed in with one never matches.
    if (lock.Path == path) return std::optional<SvnLock>(std::move(lock));
  }
  return std::optional<SvnLock>();
}

base::Status RemoveSvnLock(const std::filesystem::path& repo, std::string_view path, std::string_view token) {
  // svnadmin unlock checks the token itself, but refuses a lock that is
  // gone or changed; that outcome is the one asked for.
  auto lock = TAVREL_TRY(SvnLockOn(repo, path));
  if (!lock || lock->Token != token) return base::Ok();
  // The owner comes from the lock just read, so callers need to know only the path and the token.
  auto removed = Svnadmin(
      {"unlock", "-q", "--bypass-hooks", "--", repo.string(), "/" + std::string(path), lock->Owner, lock->Token});
  if (removed) return base::Ok();
  // The lock may have gone or changed hands between the first look and the unlock. Only if the
  // same token is still there does the unlock's own error count as a failure.
  auto after = TAVREL_TRY(SvnLockOn(repo, path));
  if (!after || after->Token != token) return base::Ok();
  return base::Fail(removed.error());
}

}  // namespace tavrel::server
