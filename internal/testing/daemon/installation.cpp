/*
 * Runs a daemon process in its own installation, talks to it over its socket, and reads
 * repositories and state files from disk to check the results. Start, Stop, Kill and KillGroup
 * manage the one child in daemon_, and each start adds a log to logs_. Contract requests pass
 * through Call, which leaves a readable answer in last_ for failure messages and for the retry in
 * LifecycleCall. Enrol writes the profile that ClientID and FollowEvery need. The repository
 * readers stand apart from the daemon and use the svn tools or plain file reads.
 */
#include "internal/testing/daemon/installation.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "internal/testing/thread_stacks.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/contract/v1/envelope.hpp"
#include "pkg/contract/v1/secret.hpp"
#include "pkg/deploy/passport.hpp"

namespace tavrel::testing::daemon {

// argv must not be empty, as its first element is the program. A run that fails as such fails the
// test; the exit status is left to the caller.
base::RunResult Tool(std::vector<std::string> argv) {
  base::ProcessSpec spec;
  spec.program = argv.front();
  spec.args.assign(argv.begin() + 1, argv.end());
  base::RunOptions opts;
  opts.max_stdout = 64 << 20;
  auto r = base::Run(base::Context::Background(), spec, opts);
  EXPECT_TRUE(r.err) << argv.front() << ": " << r.err.error().Message();
  return r;
}

// The mark comes on top of n: the last 3 characters of "abcdef" give "...def".
std::string Tail(const std::string& text, size_t n) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

::testing::AssertionResult WaitUntil(const std::string& what, std::chrono::seconds limit,
                                     const std::function<bool()>& cond, std::chrono::milliseconds step,
                                     const std::function<std::string()>& ended,
                                     const std::function<std::string()>& context) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The condition is tested before the process and the clock, so a goal reached just before the
    // process ended still counts, and even a limit of zero gets one try. After the last sleep it
    // is tested once more, so a wait can overrun the limit by about one step.
    if (cond()) return ::testing::AssertionSuccess();
    if (const std::string who = ended(); !who.empty()) {
      return ::testing::AssertionFailure() << who << " ended while waiting until " << what << "\n" << context();
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(step);
  }
  return ::testing::AssertionFailure() << "not within " << limit.count() << " s: " << what << "\n"
                                       << "last answer: " << context();
}

Installation::Installation(std::string name) : name_(std::move(name)) {
  client_.socket_path = home_.runtime() / "tavrel.sock";
  client_.timeout = 10s;
  client_.client_id = name_.empty() ? "daemon-e2e-test" : "daemon-e2e-" + name_;
}

void Installation::Start(const std::vector<std::string>& env) {
  // Numbering by the logs so far gives daemon-1.log, daemon-2.log and so on, so a restart keeps
  // the output of earlier runs.
  const fs::path log = dir() / ("daemon-" + std::to_string(logs_.size() + 1) + ".log");
  logs_.push_back(log);
  const int fd = ::open(log.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  base::ProcessSpec spec = home_.DaemonSpec();
  if (!daemon_program_.empty()) spec.program = daemon_program_;
  // The extra variables go after those from Env, into this start's spec only; a later Start does
  // not inherit them.
  spec.env->insert(spec.env->end(), env.begin(), env.end());
  // The child's output and errors share one log. This process closes its own descriptor before the
  // result is checked, so a failed start does not leak it.
  auto child = base::Child::Start(spec, {base::Stdio::Null(), base::Stdio::Fd(fd), base::Stdio::Fd(fd)});
  ::close(fd);
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  daemon_.emplace(std::move(*child));
}

// Does nothing without a daemon, so it may follow Kill or an earlier Stop. A daemon that had
// already ended by itself is still judged by its exit status.
void Installation::Stop() {
  if (!daemon_) return;
  if (!daemon_->Ended()) ::kill(daemon_->pid(), SIGTERM);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kStopLimit);
  auto st = daemon_->Wait(ctx);
  cancel();
  if (!st) {
    // The stacks have to be taken before the kill, while the stuck threads still exist.
    ADD_FAILURE() << Who() << " did not stop within " << kStopLimit.count() << " s\n"
                  << Logs() << tavrel::testing::ThreadStacks(daemon_->pid());
    daemon_->Kill();
    base::IgnoreError(daemon_->Wait(), "a killed daemon's status tells nothing");
  } else {
    EXPECT_TRUE(st->exited && st->code == 0) << Who() << ": " << st->ToString() << "\n" << Logs();
  }
  daemon_.reset();
}

void Installation::Kill() {
  ASSERT_TRUE(daemon_);
  ASSERT_EQ(::kill(daemon_->pid(), SIGKILL), 0);
  auto st = daemon_->Wait();
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // Signalling a process that has ended but was not yet reaped succeeds too, so only the status
  // proves that this kill ended the daemon and not an earlier crash.
  EXPECT_EQ(st->signal, SIGKILL) << st->ToString();
  daemon_.reset();
}

void Installation::KillGroup() {
  ASSERT_TRUE(daemon_);
  // A negative process id addresses a whole group, but zero would address the caller's own group
  // and kill the test program itself.
  ASSERT_GT(daemon_->pgid(), 0);
  ASSERT_EQ(::kill(-daemon_->pgid(), SIGKILL), 0);
  // Only the daemon is reaped here; other members of the group are not waited for.
  auto st = daemon_->Wait();
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(st->signal, SIGKILL) << st->ToString();
  daemon_.reset();
}

void Installation::KillLeftovers() const {
  // The runtime folder belongs to this installation alone, so its variable marks the processes
  // started from it, even those that have left the daemon's process group.
  const std::string mark = "XDG_RUNTIME_DIR=" + home_.runtime().string();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const int fd = ::open((e.path() / "environ").c_str(), O_RDONLY | O_CLOEXEC);
    // Processes that have just ended or belong to another user cannot be opened and are passed
    // over.
    if (fd < 0) continue;
    std::string env;
    char buf[4096];
    // Files under /proc report no useful size, so this reads until the end.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) env.append(buf, static_cast<size_t>(n));
    ::close(fd);
    // The entries are separated by zero bytes. The separator needs its explicit length, since "\0"
    // taken as a C string would be empty. Whole entries are compared, so a folder whose path
    // merely begins with this one does not match.
    for (std::string_view v : base::SplitAt(env, std::string_view("\0", 1))) {
      if (v == mark) {
        ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
        break;
      }
    }
  }
}

// Gives the full text of the logs in the order of the starts, without the headings and cuts of
// Logs, so it suits searching.
std::string Installation::LogText() const {
  std::string out;
  std::error_code ec;
  for (const fs::path& log : logs_) out += fs::exists(log, ec) ? ReadFile(log) : "";
  return out;
}

std::string Installation::Logs(size_t tail) const {
  std::string out;
  std::error_code ec;
  for (const fs::path& log : logs_) {
    // The limit holds for each log separately, so a long later run cannot push out the end of an
    // earlier one.
    out += "--- " + (name_.empty() ? "" : name_ + " ") + log.filename().string() + "\n" +
           Tail(fs::exists(log, ec) ? ReadFile(log) : "", tail) + "\n";
  }
  return out;
}

base::Status Installation::KeepLogs(const fs::path& dir) const {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Fail(base::Sprintf("create %s: %s", dir.string(), ec.message()));
  for (const fs::path& log : logs_) {
    if (!fs::exists(log, ec)) continue;
    // The name in front lets several installations share one folder: "a" keeps its first log as
    // a-daemon-1.log. Files kept there earlier under the same name are overwritten.
    const fs::path to = dir / ((name_.empty() ? "" : name_ + "-") + log.filename().string());
    fs::copy_file(log, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return base::Fail(base::Sprintf("copy %s: %s", log.string(), ec.message()));
  }
  return base::Ok();
}

// Sets last_ on each way out, success included. A transport failure and an error answer both
// become a failed result; only the text tells them apart.
base::Result<std::string> Installation::Call(std::string_view command, const std::string& payload,
                                             std::string_view repo_id) {
  const std::string said = (name_.empty() ? "" : name_ + " ") + std::string(command);
  auto r = client_.Exchange(base::Context::Background(), command, repo_id, payload);
  if (!r) {
    last_ = said + ": " + r.error().Message();
    return base::Fail(r.error());
  }
  if (r->status != cv1::kStatusOK) {
    std::string text = said + ": error";
    if (r->error) {
      // The details follow as pairs, as in "repo.list: error CODE key name=value".
      text += " " + r->error->code + " " + r->error->message_key;
      for (const auto& [k, v] : r->error->details) text += " " + k + "=" + v;
    }
    last_ = text;
    return base::Fail(text);
  }
  last_ = said + ": " + r->result;
  // An empty result becomes an empty object, so a caller can decode it like any other.
  return r->result.empty() ? std::string("{}") : r->result;
}

void Installation::FollowEvery(std::string_view interval) {
  // Needs the profile that Enrol leaves behind. The other fields are carried over, and the file is
  // set back to owner-only access after the rewrite.
  auto v = base::json::Decode(ReadFile(ProfileFile()));
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  (*v)["poll_interval"] = std::string(interval);
  WriteFile(ProfileFile(), base::json::Encode(*v, {.indent = 2, .trailing_newline = true}));
  ::chmod(ProfileFile().c_str(), 0600);
}

// No value means either a failed call or a repository that is not in the list; last_ shows which.
std::optional<cv1::RepoSummary> Installation::Listed(const std::string& repo_id) {
  auto list = CallFor<cv1::RepoListResult>("repo.list", "{}");
  if (!list || !list->Repos) return std::nullopt;
  for (const cv1::RepoSummary& s : *list->Repos) {
    if (s.ID == repo_id) return s;
  }
  return std::nullopt;
}

std::optional<cv1::RepoLifecycleResult> Installation::LifecycleCall(std::string_view command,
                                                                    const std::string& payload) {
  std::optional<cv1::RepoLifecycleResult> done;
  const bool answered = WaitUntil(
      std::string(command) + " is taken", kRunLimit,
      [&] {
        done = CallFor<cv1::RepoLifecycleResult>(command, payload);
        // Only a busy writer is worth another try. Any other error ends the wait as answered, with
        // done still empty, so the caller gets no value at once. The match is on the message text,
        // so a change of that wording would end the retries.
        return done.has_value() || last_.find("working copy writer is busy") == std::string::npos;
      },
      100ms, [&] { return Ended() ? Who() : std::string(); }, [&] { return last_; });
  if (!answered) return std::nullopt;
  return done;
}

std::optional<cv1::RepoLifecycleResult> Installation::Lifecycle(const std::string& operation_id) {
  cv1::RepoLifecycleStatusPayload ask;
  ask.OperationID = operation_id;
  return CallFor<cv1::RepoLifecycleResult>("repo.lifecycle_status", cv1::Marshal(ask));
}

// An activation alone is not enough: it must be for kServerID, allow creating repositories and
// have a view generation above zero. So this can still be false just after Enrol, and callers poll
// it.
bool Installation::HasClientView() {
  auto st = CallFor<cv1::SystemStatusResult>("system.status", "{}");
  if (!st || !st->Activations) return false;
  return std::any_of(st->Activations->begin(), st->Activations->end(), [](const cv1::ActivationStatus& a) {
    return a.ServerID == kServerID && a.CanCreateRepositories && a.ViewGeneration > 0;
  });
}

void Installation::Enrol(const server::test::LoopbackServer& server, const std::string& address,
                         const fs::path& known_hosts) {
  // Counting first lets several installations enrol with one server in turn: the count must grow
  // by one, and the newest code is then this one's. Enrolments that overlap would break this.
  const size_t codes_before = server.OneTimeCodes().size();
  cv1::ActivationBeginPayload begin;
  begin.ServerID = kServerID;
  begin.ServerAddress = address;
  begin.KnownHostsPath = known_hosts.string();
  begin.StateRoot = ProfileRoot().string();
  begin.Email = (name_.empty() ? "me" : name_) + "@example.org";
  auto begun = PatientCallFor<cv1::ActivationCommandResult>("activation.begin", cv1::Marshal(begin));
  ASSERT_TRUE(begun) << last_ << "\n" << Logs();
  EXPECT_EQ(begun->State, "otp_required");
  const std::vector<std::string> codes = server.OneTimeCodes();
  ASSERT_EQ(codes.size(), codes_before + 1);

  // Finishing needs the remote port, which is read from the passport under the profile root. It is
  // looked up with the same server, address and known hosts file that the first step was given.
  auto passport = deploy::LoadOnboardPassport(ProfileRoot(), {kServerID, address, known_hosts.string()});
  ASSERT_TRUE(passport.has_value()) << passport.error().Message();
  cv1::ActivationFinishPayload finish;
  finish.ServerID = kServerID;
  finish.ServerAddress = address;
  finish.KnownHostsPath = known_hosts.string();
  finish.StateRoot = ProfileRoot().string();
  finish.RemotePort = static_cast<int>(passport->RemotePort);
  finish.OTP = cv1::Secret(codes.back());
  auto finished = PatientCallFor<cv1::ActivationCommandResult>("activation.finish", cv1::Marshal(finish));
  ASSERT_TRUE(finished) << last_ << "\n" << Logs();
  EXPECT_EQ(finished->ServerID, kServerID);
  EXPECT_EQ(finished->State, "active") << last_;
  ASSERT_TRUE(fs::exists(ProfileFile()));
}

std::string Installation::ClientID() const {
  auto v = base::json::Decode(ReadFile(ProfileFile()));
  EXPECT_TRUE(v.has_value()) << v.error().Message();
  return v ? v->value("client_id", "") : "";
}

fs::path WhaleGenerationFolder(const fs::path& state, const std::string& repo_id, const std::string& logical_path) {
  // Hashing turns a path with slashes into a single folder name of fixed length.
  return state / "whales" / repo_id / base::Sha256Hex(logical_path);
}

int64_t WhaleDurableOffset(const fs::path& folder, const std::string& generation_id) {
  const fs::path file = folder / (generation_id + ".json");
  std::error_code ec;
  if (!fs::exists(file, ec)) return -1;
  auto v = base::json::Decode(ReadFile(file));
  // A missing file, an undecodable one and one without the field all give -1, which keeps them
  // apart from a true offset of 0.
  return v ? v->value("durable_offset", int64_t{-1}) : -1;
}

int64_t WhaleStoredBytes(const fs::path& folder, const std::string& generation_id) {
  std::error_code ec;
  const auto n = fs::file_size(folder / (generation_id + ".data"), ec);
  // Returns -1 when the size cannot be read, so an empty data file (0) differs from a missing one.
  return ec ? -1 : static_cast<int64_t>(n);
}

fs::path ServerRepositoryOf(const fs::path& state, const std::string& repo_id) {
  const fs::path registry = state / "registry.json";
  std::error_code ec;
  if (!fs::exists(registry, ec)) return {};
  auto v = base::json::Decode(ReadFile(registry));
  if (!v || !v->contains("repositories")) return {};
  for (const auto& r : (*v)["repositories"]) {
    // Folders are named by the repository's name, not its identifier: identifier "r1" with name
    // "notes" gives repositories/notes. An empty path stands for an absent or unreadable registry
    // as well as an unknown identifier.
    if (r.value("repo_id", "") == repo_id) return state / "repositories" / r.value("name", "");
  }
  return {};
}

// Asks svnlook, which costs a process for each call; HeadRevision reads the number from the file
// instead and suits polling.
int64_t RepositoryReads::Youngest(const fs::path& repo) {
  auto r = Tool({"svnlook", "youngest", repo.string()});
  if (!r.exit.Success()) return -1;
  return std::stoll(std::string(base::TrimSpace(r.stdout_data)));
}

int64_t RepositoryReads::HeadRevision(const fs::path& repo) {
  std::error_code ec;
  if (!fs::exists(repo / "db" / "current", ec)) return -1;
  const std::string text = ReadFile(repo / "db" / "current");
  // Only the leading digits count: "42\n" gives 42. Text of digits alone is taken whole, and an
  // empty file or one that starts otherwise gives -1.
  const size_t digits = text.find_first_not_of("0123456789");
  if (digits == 0 || text.empty()) return -1;
  return std::stoll(text.substr(0, digits));
}

std::vector<std::string> RepositoryReads::ListFiles(const fs::path& repo) {
  auto r = Tool({"svn", "list", "-R", URL(repo)});
  EXPECT_TRUE(r.exit.Success()) << r.stderr_data;
  std::vector<std::string> out;
  for (std::string_view line : base::SplitAt(r.stdout_data, "\n")) {
    // svn ends the names of folders with a slash, which is how they are told from files.
    if (!line.empty() && !line.ends_with("/")) out.emplace_back(line);
  }
  return out;
}

std::vector<std::string> RepositoryReads::StatusLines(const fs::path& folder) {
  auto r = Tool({"svn", "status", "--no-ignore", folder.string()});
  EXPECT_TRUE(r.exit.Success()) << r.stderr_data;
  std::vector<std::string> out;
  for (std::string_view line : base::SplitAt(r.stdout_data, "\n")) {
    // Only the two entries directly in the folder are dropped, as the full path must match; a
    // desktop.ini further down is still reported. They would show up because --no-ignore lists
    // ignored items too.
    if (line.empty() || line.ends_with(" " + (folder / ".tavrel").string()) ||
        line.ends_with(" " + (folder / "desktop.ini").string())) {
      continue;
    }
    out.emplace_back(line);
  }
  return out;
}

std::map<std::string, std::string> RepositoryReads::FileDigests(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name == ".svn" || name == ".tavrel")) {
      // Skipping the entry alone would still let the iterator go down into the folder.
      it.disable_recursion_pending();
      continue;
    }
    // Depth 0 is the root itself, so sub/desktop.ini does get a digest.
    if (it.depth() == 0 && name == "desktop.ini") continue;
    if (it->is_regular_file()) {
      out[fs::relative(it->path(), root).generic_string()] = base::Sha256Hex(::tavrel::testing::ReadFile(*it));
    }
  }
  return out;
}

std::string RepositoryReads::Cat(const fs::path& repo, const std::string& rel) {
  // Runs svn directly and not through Tool, so a failed run is no test failure. The empty answer
  // stands for a failure and for an empty file alike.
  auto r = base::Run(base::Context::Background(),
                     base::ProcessSpec{.program = "svn", .args = {"cat", URL(repo) + "/" + rel}});
  return r.err && r.exit.Success() ? r.stdout_data : "";
}

std::vector<LogEntry> RepositoryReads::Log(const fs::path& repo) {
  auto r = Tool({"svn", "log", "--xml", "-v", "--with-all-revprops", URL(repo)});
  EXPECT_TRUE(r.exit.Success()) << r.stderr_data;
  return ParseLog(r.stdout_data);
}

bool RepositoryReads::HeadWatch::Moved() {
  const int64_t now = HeadRevision(repo_);
  // Remembers what it saw, so a change is reported once, and several revisions between two looks
  // count as one move.
  if (now == seen_) return false;
  seen_ = now;
  return true;
}

std::map<std::string, std::string> RepositoryReads::FolderFiles(int files, const std::string& prefix) {
  std::map<std::string, std::string> out;
  for (int i = 0; i < files; ++i) {
    // Each folder takes 100 files: with prefix "docs", number 123 becomes docs1/file-123.txt,
    // filled with 200 times "t", as 123 % 26 is 19.
    const std::string rel = base::Sprintf("%s%d/file-%03d.txt", prefix, i / 100, i);
    out[rel] = base::Sprintf("file %d of %s\n%s\n", i, prefix, std::string(200, static_cast<char>('a' + i % 26)));
  }
  return out;
}

void RepositoryReads::Write(const fs::path& root, const std::map<std::string, std::string>& files) {
  for (const auto& [rel, text] : files) WriteFile(root / rel, text);
}

}  // namespace tavrel::testing::daemon
