/*
 * Runs the short-lived commands: arguments come in as words, text is appended to the caller's
 * cliOutput, and the returned number is the exit code. Requests to the daemon go through
 * withDeadline, and a failed opening request ends the command. Lock and unlock share doLockUnlock,
 * which places every file in a repository before it sends anything. Choosing a channel reads the
 * configuration, builds the new text in memory and replaces the file only if its bytes are still
 * the ones first read. Recovery parses its own flags, then loads the kit before it downloads. No
 * state is kept between calls.
 */
#include "cmd/tavrel/cli_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <map>
#include <optional>
#include <utility>

#include "cmd/tavrel/client_update_config.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/config/config.hpp"
#include "pkg/recoverykit/recoverykit.hpp"

namespace tavrel::cmd::detail {

namespace fs = std::filesystem;
namespace cv1 = contract::v1;
using namespace std::chrono_literals;

namespace {

// Gives "[a b]" for two items and "[]" for none; items are not quoted, so one that holds a space
// reads as two.
std::string joinList(const std::vector<std::string>& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) s += ' ';
    s += items[i];
  }
  return s + "]";
}

// Meant for the opening request, without which a command cannot go on. It only writes text, so the
// caller still has to return its own exit code.
void daemonFailed(cliOutput& o, const base::Error& err) {
  o.err += base::Sprintf("error: %v\n", err);
  o.err += "hint: start the daemon with `tavrel daemon`\n";
}

// A request bounded by a deadline of its own, counted from now.
template <typename F>
auto withDeadline(const cliEnv& env, std::chrono::nanoseconds d, F&& f) {
  auto [ctx, cancel] = base::Context::WithTimeout(env.ctx, d);
  auto r = f(ctx);
  // Runs after f has returned, so f must finish its use of ctx before returning and not hand it to
  // later work.
  cancel();
  return r;
}

// Works on the text alone, so the file need not exist and symlinks are not resolved: "../b/./f/"
// under /w/a becomes /w/b/f. The caller has to pass a cleared ec, because it is tested even when
// env.cwd supplies the base and nothing has set it.
fs::path absoluteIn(const cliEnv& env, const std::string& arg, std::error_code& ec) {
  fs::path p(arg);
  if (p.is_relative()) {
    fs::path base = env.cwd.empty() ? fs::current_path(ec) : env.cwd;
    if (ec) return {};
    p = base / p;
  }
  p = p.lexically_normal();
  // Cleaned as a path: no trailing separator except for the root itself.
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

// Works in three passes: fetch the repositories, assign each file to one of them, then send one
// request per repository. Bad usage also returns 1 here, unlike in cmdConfigCheck and cmdRecovery,
// which use 2.
int doLockUnlock(const std::vector<std::string>& args, const cliEnv& env, cliOutput& o, bool lock) {
  const std::string verb = lock ? "lock" : "unlock";
  const scannedArgs a = scanArgs(args);
  if (a.rest.empty()) {
    o.err += base::Sprintf("usage: tavrel %s [--config path] <file>...\n", verb);
    return 1;
  }
  auto repos = withDeadline(env, 8s, [&](const base::Context& ctx) { return env.daemon.RepoList(ctx); });
  if (!repos) {
    daemonFailed(o, repos.error());
    return 1;
  }
  // The map iterates by ID, so order separately keeps the sequence in which repositories were
  // first named; requests and output follow it.
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> groups;
  std::vector<std::string> unmatched;
  for (const std::string& arg : a.rest) {
    std::error_code ec;
    const fs::path abs = absoluteIn(env, arg, ec);
    if (ec) {
      o.err += base::Sprintf("resolve %s: %v\n", arg, ec.message());
      return 1;
    }
    const std::string path = abs.string();
    // Points into *repos, which must stay unchanged while the files are being matched.
    const cv1::RepoSummary* best = nullptr;
    for (const cv1::RepoSummary& r : *repos) {
      const std::string& root = r.LocalPath;
      // An empty root would pass the test below for every absolute path, since its prefix
      // comparison succeeds and path[0] is '/'.
      if (root.empty()) continue;
      // The folder itself or something inside it: a folder that merely
      // shares the name's beginning is another folder.
      const bool inside = path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                                           path[root.size()] == '/');
      // The longest root wins, so with repositories at /w/a and /w/a/nested the file
      // /w/a/nested/y.txt goes to the nested one, whatever order the daemon lists them in.
      if (inside && (best == nullptr || root.size() > best->LocalPath.size())) best = &r;
    }
    if (best == nullptr) {
      unmatched.push_back(path);
      continue;
    }
    // This test has to precede groups[best->ID], which creates the key; the other way round the ID
    // would never enter order and its files would never be sent.
    if (!groups.contains(best->ID)) order.push_back(best->ID);
    groups[best->ID].push_back(path);
  }
  // Nothing has been sent yet, so one stray file stops the whole command before any lock changes.
  // All stray files are listed, not just the first.
  if (!unmatched.empty()) {
    o.err += "not under any configured repo:\n";
    for (const std::string& p : unmatched) o.err += "  " + p + "\n";
    return 1;
  }
  bool failed = false;
  for (const std::string& id : order) {
    // Each repository gets its own 30 s, so a slow one does not use up the time of the next. A
    // failure is remembered and the loop goes on, so o.out can hold successes even when the exit
    // code is 1.
    auto r = withDeadline(env, 30s, [&](const base::Context& ctx) {
      return lock ? env.daemon.Lock(ctx, id, groups[id]) : env.daemon.Unlock(ctx, id, groups[id]);
    });
    if (!r) {
      o.err += base::Sprintf("svn %s [%s]: %v\n", verb, id, r.error());
      failed = true;
      continue;
    }
    o.out += *r;
  }
  return failed ? 1 : 0;
}

// Used for both the first read and the one just before the rename, so the two are held to the same
// size limit.
base::Result<std::string> readConfigBytes(const fs::path& path) {
  return base::ReadFileLimited(path, config::kMaxConfigBytes);
}

// Replaces path with next unless it changed since first was read: the check
// runs on the finished temporary file, just before it takes the name.
base::Status replaceChannelConfig(const fs::path& path, const std::string& first, const std::string& next,
                                  mode_t perm) {
  base::AtomicWriteOptions opts = base::StateFileStyle(".tavrel-channel-");
  opts.mode = perm;
  // Whole contents are compared, not times or sizes: an edit anywhere in the file counts as a
  // change, a rewrite with the same bytes does not.
  opts.before_rename = [&](const fs::path&) -> base::Status {
    auto now = readConfigBytes(path);
    if (!now) return base::Fail(now.error());
    if (*now != first) return base::Fail("configuration changed; retry channel selection");
    return base::Ok();
  };
  return base::WriteFileAtomic(path, next, opts);
}

// Without a channel it reports the configured one, with a channel it stores it. Failures,
// including those passed up by TAVREL_TRY, are returned unprinted for cmdUpdateChannel to prefix.
base::Result<std::string> runUpdateChannel(const std::vector<std::string>& args) {
  const scannedArgs a = scanArgs(args);
  std::string channel;
  // Names match exactly, and a mistyped flag lands in rest, so it gets the usage text too. This
  // runs before the disk is touched.
  if (a.rest.size() > 1 ||
      (a.rest.size() == 1 && a.rest[0] != "alpha" && a.rest[0] != "beta" && a.rest[0] != "stable")) {
    return base::Fail("usage: tavrel update-channel [alpha|beta|stable] --config path");
  }
  if (a.rest.size() == 1) channel = a.rest[0];
  // Comes before the split between showing and setting, so where selection is not allowed even the
  // display is refused.
  if (!TAVREL_TRY(ClientChannelSelectionAllowed())) {
    return base::Fail("updates are managed by Microsoft Store; release-channel selection is unavailable");
  }
  std::error_code ec;
  const fs::path path = fs::absolute(fs::path(a.config), ec).lexically_normal();
  if (ec) return base::Fail(base::Errorf("%s", ec.message()));
  struct stat st {};
  // lstat describes the link itself. With stat a symlink to a regular file would pass the test
  // below, and the rename would then replace the link with a plain file.
  if (::lstat(path.c_str(), &st) != 0) {
    return base::Fail(
        base::Errorf("read existing application configuration: %w", base::ErrnoError("lstat", path.string(), errno)));
  }
  if (!S_ISREG(st.st_mode)) return base::Fail("configuration must be a regular file, not a symlink");
  // These bytes serve twice: the new text is built from them, and the check before the rename
  // compares the file against them.
  auto first = readConfigBytes(path);
  if (!first) return base::Fail(first.error());
  auto view = config::LoadClientView(path);
  if (!view) return base::Fail(view.error());
  std::optional<config::UpdateConfig> update = view->Update;
  // The built-in settings step in only when the file yields no Update and UpdateConfigured is
  // false as well, so a configured block is not overridden.
  if (!update && !view->UpdateConfigured) update = TAVREL_TRY(DistributionClientUpdateConfig());
  if (channel.empty()) {
    return base::Sprintf("configured_channel: %s\nconfig: %s\n", update ? update->Channel : "disabled", path.string());
  }
  auto next = config::WithUpdateChannel(*first, channel, update);
  if (!next) return base::Fail(next.error());
  // Choosing the channel already set leaves the text equal and writes nothing. The mask drops the
  // file type and keeps the permission bits: 0100640 & 07777 is 0640.
  if (*next != *first) TAVREL_TRY(replaceChannelConfig(path, *first, *next, st.st_mode & 07777));
  return base::Sprintf(
      "configured_channel: %s\nconfig: %s\nRestart Tavrel to use this channel. No release was downloaded or "
      "installed.\n",
      channel, path.string());
}

}  // namespace

cliEnv defaultCLIEnv() {
  cliEnv env;
  env.daemon.socket_path = ipcclient::DefaultSocketPath();
  env.daemon.timeout = 10s;
  env.daemon.client_id = "tavrelctl";
  return env;
}

// Only the two-word form is recognised. A trailing "--config" and "--config=x" stay in rest, and
// the word after "--config" is taken whatever it looks like. Nothing is reported here; callers
// judge rest themselves.
scannedArgs scanArgs(const std::vector<std::string>& args) {
  scannedArgs a;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--config" && i + 1 < args.size()) {
      a.config = args[++i];
      continue;
    }
    a.rest.push_back(args[i]);
  }
  return a;
}

// Returns 2 for surplus words, among them a "--config" without a value, and 1 when the
// configuration does not load.
int cmdConfigCheck(const std::vector<std::string>& args, cliOutput& o) {
  const scannedArgs a = scanArgs(args);
  if (!a.rest.empty()) {
    o.err += base::Sprintf("config-check: unexpected arguments: %v\n", joinList(a.rest));
    return 2;
  }
  auto repos = config::Load(a.config);
  if (!repos) {
    o.err += base::Sprintf("config-check: %v\n", repos.error());
    return 1;
  }
  o.out += base::Sprintf("config ok: %d repositories (%s)\n", repos->size(), a.config);
  return 0;
}

int cmdLock(const std::vector<std::string>& args, const cliEnv& env, cliOutput& o) {
  return doLockUnlock(args, env, o, true);
}

int cmdUnlock(const std::vector<std::string>& args, const cliEnv& env, cliOutput& o) {
  return doLockUnlock(args, env, o, false);
}

std::string printErrRecord(const cv1::ErrorRecord& r) {
  // Nineteen characters reach to the seconds: "2026-12-14T04:35:38.123456Z" loses its fraction and
  // zone.
  std::string ts = r.Ts.size() > 19 ? r.Ts.substr(0, 19) : r.Ts;
  std::string details;
  if (!r.Details.empty()) {
    // 77 bytes plus three dots make 80, so a shortened text is never longer than the longest uncut
    // one.
    details = "  | " + (r.Details.size() > 80 ? r.Details.substr(0, 77) + "..." : r.Details);
  }
  return base::Sprintf("[%s] %-5s %-12s %s%s", ts, r.Severity, r.Code, r.Msg, details);
}

int cmdLog(const std::vector<std::string>& args, const cliEnv& env, cliOutput& o) {
  const scannedArgs a = scanArgs(args);
  int64_t n = 20;
  if (!a.rest.empty()) {
    const std::string& s = a.rest[0];
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // All three tests are needed: ec catches words that are no number or overflow, end catches
    // "12x", and v > 0 catches "0" and "-5". In each case n quietly stays 20.
    if (ec == std::errc() && end == s.data() + s.size() && v > 0) n = v;
  }
  auto records = withDeadline(env, 8s, [&](const base::Context& ctx) { return env.daemon.ErrorList(ctx, "", n); });
  if (!records) {
    daemonFailed(o, records.error());
    return 1;
  }
  if (records->empty()) {
    o.out += "no errors logged\n";
    return 0;
  }
  std::string last;
  for (const cv1::ErrorRecord& r : *records) {
    // A header is written whenever the repository differs from the previous record's, so records
    // that alternate between two repositories repeat the headers.
    if (r.RepoID != last) {
      o.out += base::Sprintf("--- repo: %s ---\n", r.RepoID);
      last = r.RepoID;
    }
    o.out += printErrRecord(r) + "\n";
  }
  return 0;
}

std::string printStatus(const cv1::RepoSummary& summary, const cv1::RepoStatus& st) {
  std::string s;
  s += base::Sprintf("repo: %s\n", st.RepoID);
  s += base::Sprintf("  url:      %s\n", summary.URL);
  s += base::Sprintf("  local:    %s\n", summary.LocalPath);
  s += base::Sprintf("  state:    %s  connectivity: %s\n", st.State, st.Connectivity);
  // A head revision of 0 is not shown as a server revision; it gives the short line, as does one
  // equal to the local revision.
  if (st.HeadRevision != 0 && st.HeadRevision != st.LocalRevision) {
    s += base::Sprintf("  revision: %d (server: %d) — behind\n", st.LocalRevision, st.HeadRevision);
  } else {
    s += base::Sprintf("  revision: %d\n", st.LocalRevision);
  }
  // Widening the first operand makes the whole sum run in 64 bits.
  const int64_t staged = int64_t{st.Pending.Added} + st.Pending.Modified + st.Pending.Deleted;
  if (staged != 0) {
    s += base::Sprintf("  staged:   %d (A:%d M:%d D:%d)\n", staged, st.Pending.Added, st.Pending.Modified,
                       st.Pending.Deleted);
  } else {
    s += "  staged:   clean\n";
  }
  if (st.Conflicts > 0) s += base::Sprintf("  conflicts: %d unresolved\n", st.Conflicts);
  if (!st.LastSyncAt.empty()) s += base::Sprintf("  last sync: %s\n", st.LastSyncAt);
  // Tests presence, not content: an empty operation still prints its line.
  if (st.CurrentOperation) s += base::Sprintf("  current:  %s\n", *st.CurrentOperation);
  const cv1::RecoveryStats& rec = st.Recovery;
  if (rec.CommitBatches > 0 || rec.CacheResumed > 0 || rec.AlreadyAccepted > 0) {
    s += base::Sprintf("  recovery: %d batches, %d resumed from cache, %d already accepted\n", rec.CommitBatches,
                       rec.CacheResumed, rec.AlreadyAccepted);
  }
  return s + "\n";
}

// Only a failed list request gives 1. A repository whose status cannot be read gets an error line
// in o.out instead, and the exit code stays 0.
int cmdStatus(const std::vector<std::string>& args, const cliEnv& env, cliOutput& o) {
  (void)scanArgs(args);
  auto repos = withDeadline(env, 8s, [&](const base::Context& ctx) { return env.daemon.RepoList(ctx); });
  if (!repos) {
    daemonFailed(o, repos.error());
    return 1;
  }
  if (repos->empty()) {
    o.out += "no repositories configured\n";
    return 0;
  }
  for (const cv1::RepoSummary& r : *repos) {
    auto st = withDeadline(env, 5s, [&](const base::Context& ctx) { return env.daemon.RepoStatus(ctx, r.ID); });
    if (!st) {
      o.out += base::Sprintf("repo: %s — %v\n\n", r.ID, st.error());
      continue;
    }
    o.out += printStatus(r, *st);
  }
  return 0;
}

int cmdShutdown(const std::vector<std::string>& args, const cliEnv& env, cliOutput& o) {
  (void)scanArgs(args);
  // Does not use daemonFailed, whose advice to start the daemon would not fit; the hint here says
  // it may already have stopped.
  auto r = withDeadline(env, 120s, [&](const base::Context& ctx) { return env.daemon.SystemShutdown(ctx); });
  if (!r) {
    o.err += base::Sprintf("error: %v\n", r.error());
    o.err += "hint: demon może już nie działać; sprawdź `tavrel status`\n";
    return 1;
  }
  o.out += "demon zatrzymuje się\n";
  return 0;
}

int cmdUpdateChannel(const std::vector<std::string>& args, cliOutput& o) {
  auto r = runUpdateChannel(args);
  if (!r) {
    o.err += base::Sprintf("update-channel: %v\n", r.error());
    return 1;
  }
  o.out += *r;
  return 0;
}

// Accepts -kit and --kit, with the value after '=' or as the next word; a repeated flag overrides
// the earlier one. Returns 2 for bad arguments and for help, 1 when loading or downloading fails.
int cmdRecovery(const std::vector<std::string>& args, cliOutput& o) {
  constexpr std::string_view kUsage = "usage: tavrel recovery download --kit FILE.tkr --output DIR\n";
  if (args.empty() || args[0] != "download") {
    o.err += kUsage;
    return 2;
  }
  const std::string options =
      "Usage of recovery download:\n"
      "  -kit string\n"
      "    \tabsolute path to recovery kit\n"
      "  -output string\n"
      "    \tabsolute output directory\n";
  std::string kit, output;
  size_t i = 1;
  for (; i < args.size(); ++i) {
    std::string a = args[i];
    // A lone "-" or a word without a dash ends the flags. The size test also makes a[1] below
    // valid.
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    // Strips one or two dashes, so "---kit" leaves "-kit" and "-=x" leaves "=x", both rejected
    // below.
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      o.err += "bad flag syntax: " + a + "\n" + options;
      return 2;
    }
    if (name == "h" || name == "help") {
      o.err += options;
      return 2;
    }
    std::optional<std::string> value;
    // Splits at the first '=', so "-kit=/a=b" yields "/a=b". "-kit=" yields an empty value that is
    // still present, so the next word is not consumed.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name != "kit" && name != "output") {
      o.err += "flag provided but not defined: -" + name + "\n" + options;
      return 2;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        o.err += "flag needs an argument: -" + name + "\n" + options;
        return 2;
      }
      // The next word is taken even if it looks like a flag: in "--kit --output /out" the kit
      // becomes "--output", and "/out" is then left over.
      value = args[++i];
    }
    (name == "kit" ? kit : output) = *value;
  }
  // Leftover words give 2 without a message.
  if (i < args.size()) return 2;
  // Also catches an omitted flag, since an empty path is not absolute.
  if (!fs::path(kit).is_absolute() || !fs::path(output).is_absolute()) {
    o.err += "recovery kit and output paths must be absolute\n";
    return 2;
  }
  kit = base::CleanPath(kit);
  output = base::CleanPath(output);
  // One reading of the clock serves both Load and Download, so both judge the kit at the same
  // instant.
  const base::WallTime now = base::Clock::Real()->WallNow();
  auto loaded = recoverykit::Load(kit, now);
  if (!loaded) {
    o.err += base::Sprintf("load recovery kit: %v\n", loaded.error());
    return 1;
  }
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 2h);
  std::vector<std::string> paths;
  auto st = recoverykit::Download(ctx, output, now, *loaded, paths);
  cancel();
  if (!st) {
    // Archives written before the failure stay in the folder, but only a
    // complete download is reported as one.
    o.err += base::Sprintf("download recovery archives: %v\n", st.error());
    return 1;
  }
  for (const std::string& p : paths) o.out += p + "\n";
  return 0;
}

}  // namespace tavrel::cmd::detail
