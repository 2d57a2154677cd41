// daemon_cost_bench.cpp: what a running daemon costs all day, each figure
// beside the plain tool that does the same work, with real processes only.
//
// A user's server (tavrel-server) serves a fresh state folder on loopback and
// a daemon with a home of its own enrols with it through its contract, then
// creates and attaches --repos repositories (default 10) of --files files
// each (1000, 10000 or 100000; 100 files of about 220 bytes to a folder).
// The daemon runs with the product's commit interval of 30 s (scan every
// 15 s, publication window and poll 30 s; --commit-interval=S shortens it).
// Once every repository is at rest and has gone through one more cycle, the
// program prints one line per measure: the daemon's figure, the baseline's,
// and their ratio.
//
//   memory   VmRSS of the daemon process at rest, beside 64 MiB; after the
//            publications of the publish rows, and one idle cycle later,
//            beside the figure at rest.
//   idle     over a window of --idle-seconds (default 60 at 10,000 files and
//            more, else 30) in which nothing changes and nothing calls the
//            contract: the daemon's own CPU seconds (utime+stime) and its
//            reaped helpers' (cutime+cstime), per minute, beside a bare walk
//            (statx of every entry of the same working copies, without their
//            .svn and .tavrel folders) as often as the scanners walk them
//            (once per scan period each), measured twice: three whole rounds
//            in a row before the window (the median), and in the window at
//            the scanners' pace, each folder once per scan period, so that
//            each walk finds its tree out of the processor's caches as a
//            scanner does (the mean of those walks, as often as the scanners
//            walk); the helper processes the daemon
//            started and the SSH connections the server accepted, per minute,
//            beside none. Both counts are sampled every 10 ms (the daemon's
//            descendants through /proc/PID/task/*/children, the server's new
//            TCP sockets on its port through /proc/PID/fd and /proc/net/tcp):
//            a process or connection shorter than that may be missed, so they
//            are lower bounds. A poll that falls due in the window is the
//            product's own work and counts.
//   publish  100 new files written into the first repository's copy, and
//            once the scanner has reported them, `repo.publish` through the
//            contract until it answers; beside the same 100 files `svn add` +
//            `svn commit` of the new folder alone in a plain checkout
//            of the same repository through the daemon's own svn+ssh tunnel
//            (`tavrel ssh-exec` with the enrolment's key and known hosts).
//            Runs alternate (daemon, svn, daemon, ...; --publish-runs pairs,
//            default 5), each starting with both copies at the head; medians.
//            Each daemon run's helpers are listed with the milliseconds from
//            the call at which the 10 ms census first and last saw them.
//   status   `system.status` on one open contract connection, beside a bare
//            Unix-socket echo in this program that answers a line as long as
//            the daemon's answer; calls alternate, --status-calls of each
//            (default 2000); quiet, and loaded (only calls made while a
//            publication of 100 files runs); median and p99.
//
// The figures mean something only from the optimised tree (`cmake --preset
// release`, build/release/cmd/tavrel/daemon_cost_bench): the sanitizers
// inflate memory and CPU several times over. The sanitized tree's CTest run
// (the smallest size, two repositories, short windows) only shows that the
// program still runs to its end; it checks no figure. The machine's load
// average, printed at the start and the end, says how far the other work on
// the machine stretched the figures.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/svntest/command.hpp"
#include "internal/testing/bare_walk.hpp"
#include "internal/testing/daemon/end_to_end.hpp"
#include "internal/testing/measure_support.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/client/ssh.hpp"
#include "pkg/contract/v1/envelope.hpp"
#include "pkg/contractwire/wire.hpp"

namespace tavrel::cmd::testsupport {

using namespace ::tavrel::testing::daemon;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;
namespace {

struct Options {
  int files = 1000;
  int repos = 10;
  int idle_seconds = 0;  // 0: by the size
  int publish_runs = 5;
  int status_calls = 2000;
  int commit_interval = 30;  // seconds; the product's own
};
Options g_options;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// --- /proc -------------------------------------------------------------------

// The whole of a small file of /proc ("" when the process is gone).
std::string Slurp(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

struct ProcStat {
  bool ok = false;
  std::string comm;
  uint64_t utime = 0, stime = 0, cutime = 0, cstime = 0, start = 0;
};

ProcStat ReadStat(pid_t pid) {
  ProcStat out;
  const std::string text = Slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 > text.size()) return out;
  out.comm = text.substr(open + 1, close - open - 1);
  // The fields after the name, from the state (field 3) on.
  std::vector<std::string_view> f = base::SplitAt(std::string_view(text).substr(close + 2), " ");
  if (f.size() < 20) return out;
  const auto num = [&](size_t field) { return std::strtoull(std::string(f[field - 3]).c_str(), nullptr, 10); };
  out.utime = num(14);
  out.stime = num(15);
  out.cutime = num(16);
  out.cstime = num(17);
  out.start = num(22);
  out.ok = true;
  return out;
}

double TickSeconds() { return 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)); }

// VmRSS of pid in MiB (-1 when /proc does not say).
double RssMiB(pid_t pid) {
  const std::string text = Slurp("/proc/" + std::to_string(pid) + "/status");
  const size_t at = text.find("VmRSS:");
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + at + 6, nullptr) / 1024.0;
}

std::vector<pid_t> NumericEntries(const std::string& dir) {
  std::vector<pid_t> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') out.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
  }
  ::closedir(d);
  return out;
}

// The processes the daemon started (and theirs) and the connections the
// server accepted on its port, sampled every 10 ms between Start and Stop.
class Census {
 public:
  Census(pid_t daemon, pid_t server, int port) : daemon_(daemon), server_(server), port_(port) {}
  ~Census() { Stop(); }

  void Start() {
    for (uint64_t inode : ServerSockets()) known_sockets_.insert(inode);
    for (const auto& [key, name] : Descendants()) known_procs_.insert(key);
    origin_ = Clock::now();
    stop_ = false;
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        Sweep();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  void Stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    Sweep();
  }
  int processes() const { return static_cast<int>(started_.size()); }
  // The count by program and its first word, e.g. "tavrel-svn info 12,
  // tavrel ssh-exec 12".
  std::string ByName() const {
    std::map<std::string, int> n;
    for (const auto& [key, name] : started_) ++n[name];
    std::string out;
    for (const auto& [comm, count] : n) out += (out.empty() ? "" : ", ") + comm + " " + std::to_string(count);
    return out.empty() ? "none" : out;
  }
  int connections() const { return connections_; }
  // The moment the timeline counts from (the census's start until set).
  void SetOrigin(Clock::time_point at) {
    std::lock_guard lock(mu_);
    origin_ = at;
  }
  // Each process started since Start, in the order first seen: its name
  // and the milliseconds from the origin at which a sweep first and last
  // saw it (within 10 ms of its start and end), e.g.
  // "tavrel-svn status --inspect-wc 12..48".
  std::string Timeline() const {
    std::lock_guard lock(mu_);
    std::vector<std::pair<Clock::time_point, std::string>> rows;
    const auto ms = [&](Clock::time_point t) {
      return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(t - origin_).count());
    };
    for (const auto& [key, name] : started_) {
      const auto& [first, last] = seen_.at(key);
      rows.push_back({first, base::Sprintf("%s %d..%d", name, ms(first), ms(last))});
    }
    std::sort(rows.begin(), rows.end());
    std::string out;
    for (const auto& [at, row] : rows) out += (out.empty() ? "" : ", ") + row;
    return out.empty() ? "none" : out;
  }

 private:
  using Key = std::pair<pid_t, uint64_t>;  // pid and start time

  std::vector<std::pair<Key, std::string>> Descendants() const {
    std::vector<std::pair<Key, std::string>> out;
    std::vector<pid_t> frontier{daemon_};
    while (!frontier.empty()) {
      const pid_t p = frontier.back();
      frontier.pop_back();
      const std::string task = "/proc/" + std::to_string(p) + "/task";
      for (pid_t tid : NumericEntries(task)) {
        const std::string kids = Slurp(task + "/" + std::to_string(tid) + "/children");
        for (std::string_view k : base::SplitAt(kids, " ")) {
          if (k.empty()) continue;
          const pid_t c = static_cast<pid_t>(std::atoi(std::string(k).c_str()));
          const ProcStat st = ReadStat(c);
          if (!st.ok) continue;
          // The program's first words say what it is for (a helper's verb
          // and its first option, the tunnel's "ssh-exec"); a process that
          // has ended has none left.
          const std::string argv = Slurp("/proc/" + std::to_string(c) + "/cmdline");
          std::vector<std::string_view> words;
          for (std::string_view w : base::SplitAt(argv, std::string_view("\0", 1))) {
            if (!w.empty()) words.push_back(w);
          }
          std::string name = st.comm;
          if (words.size() > 1) name += " " + std::string(words[1]);
          if (words.size() > 2 && words[2].starts_with("--")) name += " " + std::string(words[2]);
          out.push_back({{c, st.start}, words.size() > 1 ? name : std::string()});
          frontier.push_back(c);
        }
      }
    }
    return out;
  }

  std::vector<uint64_t> ServerSockets() const {
    std::vector<uint64_t> out;
    const std::string fds = "/proc/" + std::to_string(server_) + "/fd";
    for (pid_t fd : NumericEntries(fds)) {
      char link[128];
      const std::string path = fds + "/" + std::to_string(fd);
      const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
      if (n <= 0) continue;
      const std::string_view l(link, static_cast<size_t>(n));
      if (l.starts_with("socket:[")) out.push_back(std::strtoull(std::string(l.substr(8)).c_str(), nullptr, 10));
    }
    return out;
  }

  // Whether inode is a TCP socket whose local port is the server's.
  bool AcceptedTCP(uint64_t inode) const {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      const std::string text = Slurp(table);
      for (std::string_view line : base::SplitAt(text, "\n")) {
        std::vector<std::string_view> f;
        for (std::string_view x : base::SplitAt(line, " ")) {
          if (!x.empty()) f.push_back(x);
        }
        if (f.size() < 10 || std::strtoull(std::string(f[9]).c_str(), nullptr, 10) != inode) continue;
        const size_t colon = f[1].rfind(':');
        return colon != std::string_view::npos &&
               std::strtol(std::string(f[1].substr(colon + 1)).c_str(), nullptr, 16) == port_;
      }
    }
    return false;
  }

  void Sweep() {
    // A child seen before its exec still shows the daemon's name: each
    // sweep that sees it again names it anew.
    const auto now = Clock::now();
    std::lock_guard lock(mu_);
    for (const auto& [key, name] : Descendants()) {
      if (known_procs_.count(key)) continue;
      auto [at, fresh] = seen_.try_emplace(key, now, now);
      at->second.second = now;
      std::string& known = started_[key];
      if (!name.empty() || known.empty()) known = name.empty() ? "(ended unnamed)" : name;
    }
    for (uint64_t inode : ServerSockets()) {
      if (!known_sockets_.insert(inode).second) continue;
      if (AcceptedTCP(inode)) ++connections_;
    }
  }

  pid_t daemon_, server_;
  int port_;
  std::set<Key> known_procs_;
  mutable std::mutex mu_;  // the timeline, read while the sweeps go on
  Clock::time_point origin_;
  std::map<Key, std::string> started_;
  std::map<Key, std::pair<Clock::time_point, Clock::time_point>> seen_;  // first and last sweep
  std::set<uint64_t> known_sockets_;
  int connections_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// --- the bare walk -------------------------------------------------------------

double ThreadCPUSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The CPU seconds of one walk over every folder (the median of three), and
// the entries seen.
std::pair<double, size_t> BareWalk(const std::vector<fs::path>& folders) {
  std::vector<double> cpu;
  size_t entries = 0;
  for (int round = 0; round < 3; ++round) {
    const double from = ThreadCPUSeconds();
    entries = 0;
    for (const fs::path& f : folders) {
      entries += testing::BareWalk(f.c_str());
    }
    cpu.push_back(ThreadCPUSeconds() - from);
  }
  std::sort(cpu.begin(), cpu.end());
  return {cpu[1], entries};
}

// The same walk at the scanners' pace, on a thread of its own until Stop:
// each folder once per period, the folders spread over it. A walk a few
// seconds after the last one finds its tree out of the processor's caches,
// as each scanner does; three walks in a row (above) do not.
class PacedBareWalk {
 public:
  PacedBareWalk(std::vector<fs::path> folders, std::chrono::milliseconds period)
      : folders_(std::move(folders)), period_(period) {
    thread_ = std::thread([this] { Run(); });
  }
  ~PacedBareWalk() { Stop(); }
  // The CPU seconds of every walk so far, and their count.
  std::pair<double, int> Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return {cpu_, walks_};
  }

 private:
  void Run() {
    const auto step = period_ / std::max<size_t>(1, folders_.size());
    auto next = std::chrono::steady_clock::now();
    for (size_t i = 0;; i = (i + 1) % folders_.size()) {
      next += step;
      std::unique_lock lock(mu_);
      if (cv_.wait_until(lock, next, [&] { return stop_; })) return;
      lock.unlock();
      const double from = ThreadCPUSeconds();
      testing::BareWalk(folders_[i].c_str());
      cpu_ += ThreadCPUSeconds() - from;
      ++walks_;
    }
  }
  std::vector<fs::path> folders_;
  std::chrono::milliseconds period_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  double cpu_ = 0;
  int walks_ = 0;
  std::thread thread_;
};

// --- figures -----------------------------------------------------------------

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

void PrintHeader() { std::printf("%-52s %16s %16s %8s\n", "measure", "tavrel", "baseline", "ratio"); }
void Row(const std::string& measure, const std::string& ours, const std::string& theirs, double a, double b) {
  const std::string ratio = b > 0 ? base::Sprintf("%.2fx", a / b) : (a > 0 ? "-" : "1.00x");
  std::printf("%-52s %16s %16s %8s\n", measure.c_str(), ours.c_str(), theirs.c_str(), ratio.c_str());
  std::fflush(stdout);
}
std::string F(const char* format, double v) { return base::Sprintf(format, v); }

// --- the bare echo -----------------------------------------------------------

// A Unix-socket server of one connection that answers each line with a line
// of answer_bytes bytes (line feed included).
class EchoServer {
 public:
  EchoServer(const fs::path& path, size_t answer_bytes) : answer_(std::string(answer_bytes - 1, 'x') + "\n") {
    listen_ = base::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bound_ =
        ::bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listen_.get(), 1) == 0;
    if (!bound_) return;
    thread_ = std::thread([this] {
      base::UniqueFd conn(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.get() < 0) return;
      contractwire::LineReader reader(conn.get(), 4096, 4 << 20);
      for (;;) {
        auto line = reader.Next(std::nullopt);
        if (!line || !*line) return;
        if (!contractwire::WriteAll(conn.get(), answer_, std::nullopt)) return;
      }
    });
  }
  ~EchoServer() {
    ::shutdown(listen_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  bool bound() const { return bound_; }

 private:
  std::string answer_;
  base::UniqueFd listen_;
  bool bound_ = false;
  std::thread thread_;
};

// One open connection that sends a line and reads one back, timed.
class LineConn {
 public:
  explicit LineConn(base::UniqueFd fd) : fd_(std::move(fd)), reader_(fd_.get(), 4096, 4 << 20) {}
  // The round trip in milliseconds, the answer's bytes (0 on a failure).
  std::pair<double, size_t> RoundTrip(const std::string& line) {
    const auto soon = Clock::now() + std::chrono::seconds(30);
    const auto from = Clock::now();
    if (!contractwire::WriteAll(fd_.get(), line, soon)) return {0, 0};
    auto answer = reader_.Next(soon);
    const auto took = Clock::now() - from;
    if (!answer || !*answer) return {0, 0};
    return {Seconds(took) * 1000.0, (*answer)->size() + 1};
  }

 private:
  base::UniqueFd fd_;
  contractwire::LineReader reader_;
};

// --- the program ---------------------------------------------------------------

class DaemonCost : public DaemonEndToEnd {
 protected:
  pid_t DaemonPid() const { return daemon_ ? daemon_->pid() : 0; }

  // The sum of the scanner's added counts in the daemon's log from offset on.
  int ScannedAdds(size_t from) {
    static const RE2 scanned(R"(scan done in \S+ \(A=(\d+) )");
    int added = 0;
    const std::string text = LogText();
    for (std::string_view line : base::SplitAt(std::string_view(text).substr(std::min(from, text.size())), "\n")) {
      int n = 0;
      if (RE2::PartialMatch(line, scanned, &n)) added += n;
    }
    return added;
  }

  // Whether a repository is at rest: active, online, nothing pending and no
  // publication running; its cycle number then.
  std::optional<uint64_t> AtRest(const std::string& repo_id) {
    auto st = Status(repo_id);
    if (!st || st->State != "active" || st->Connectivity != "online" || st->PublishProgress) return std::nullopt;
    const auto& p = st->Pending;
    if (p.Added + p.Modified + p.Deleted + p.Renamed + p.RenameUncertain > 0) return std::nullopt;
    return st->Cycle.CycleID;
  }

  // Waits until every repository is at rest and has gone through one more
  // cycle since; false when that did not come within the limit.
  bool Settle(const std::vector<Attached>& repos) {
    std::map<std::string, uint64_t> rested;
    std::set<std::string> done;
    return Eventually(
        "every repository is at rest for a whole cycle", kRunLimit,
        [&] {
          for (const Attached& r : repos) {
            if (done.contains(r.repo_id)) continue;
            auto cycle = AtRest(r.repo_id);
            if (!cycle) {
              rested.erase(r.repo_id);
              continue;
            }
            auto [at, fresh] = rested.try_emplace(r.repo_id, *cycle);
            if (!fresh && *cycle > at->second) done.insert(r.repo_id);
          }
          return done.size() == repos.size();
        },
        std::chrono::milliseconds(1000));
  }

  // svn with the daemon's tunnel; fails the bench when it fails.
  double Svn(std::vector<std::string> args, const fs::path& cwd = {}) {
    std::vector<std::string> argv = {"svn", "--non-interactive", "--config-dir", (tmp_ / "svn-config").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto from = Clock::now();
    auto r =
        svntest::RunCommandOk(argv, {.cwd = cwd, .env = {"SVN_SSH=" + tunnel_}, .timeout = std::chrono::minutes(30)});
    const double took = Seconds(Clock::now() - from);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    last_svn_ = r ? r->out : "";
    return took;
  }

  // The tunnel command line the daemon's helpers run svn+ssh through, for
  // the enrolment's key and known hosts and the host of url.
  std::string TunnelFor(const std::string& url) {
    if (auto st = client::UseSSHTunnelProgram(TAVREL_BIN); !st) ADD_FAILURE() << st.error().Message();
    auto profile = base::json::Decode(ReadFile(ProfileFile()));
    EXPECT_TRUE(profile.has_value());
    if (!profile) return "";
    std::string host = url.substr(url.find("://") + 3);
    host = host.substr(0, host.find('/'));
    if (const size_t at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
    return client::BuildSSHCommand(profile->value("identity_file", ""), profile->value("known_hosts", ""),
                                   profile->value("ssh_port", 0), host);
  }

  // 100 new files in folder rel below root.
  static std::map<std::string, std::string> Hundred(const std::string& rel) {
    std::map<std::string, std::string> out;
    for (int i = 0; i < 100; ++i) {
      out[base::Sprintf("%s/new-%03d.txt", rel, i)] =
          base::Sprintf("new file %d of %s\n%s\n", i, rel, std::string(200, 'n'));
    }
    return out;
  }

  // Writes 100 files into the daemon's copy, waits for the scanner to report
  // them, and publishes them through the contract; the seconds of the
  // publication (0 when it failed), checked against the server's head.
  double PublishThroughDaemon(const Attached& repo, const std::string& rel, Census* census = nullptr) {
    const size_t log_from = LogText().size();
    Write(repo.folder, Hundred(rel));
    // 100 files and their folder.
    if (!Eventually("the scanner reports the new files", kRunLimit, [&] { return ScannedAdds(log_from) >= 101; })) {
      ADD_FAILURE() << "the scanner did not report " << rel;
      return 0;
    }
    const int64_t before = HeadRevision(repo.server_repo);
    cv1::RepoPublishPayload publish;
    publish.Comment = "bench " + rel;
    const auto from = Clock::now();
    if (census) census->SetOrigin(from);
    auto published = PatientCallFor<cv1::RepoPublishResult>("repo.publish", cv1::Marshal(publish), repo.repo_id);
    const double took = Seconds(Clock::now() - from);
    EXPECT_TRUE(published.has_value()) << last_ << "\n" << Logs();
    EXPECT_GT(HeadRevision(repo.server_repo), before) << rel << " was not published";
    return published ? took : 0;
  }

  // Waits (within three commit intervals) until the daemon's copy is at the
  // server's head, so that a daemon run starts where an svn run does.
  void DaemonAtHead(const Attached& repo) {
    const int64_t head = HeadRevision(repo.server_repo);
    const auto limit = std::chrono::seconds(3 * g_options.commit_interval + 30);
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      auto st = Status(repo.repo_id);
      if (st && st->LocalRevision >= head) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::printf("  (the daemon's copy was not at r%lld within %lld s)\n", static_cast<long long>(head),
                static_cast<long long>(limit.count()));
  }

  // As FollowToAttached, with a limit that grows with the folder: the
  // import of 100,000 files outlasts the end-to-end suites' limit.
  void FollowCreation(const std::string& operation_id, Attached& out) {
    const auto limit = kAttachLimit * std::max(1, g_options.files / 10000);
    cv1::RepoLifecycleResult now;
    bool broken = false;
    ASSERT_TRUE(Eventually(
        "the operation is attached", std::chrono::duration_cast<std::chrono::seconds>(limit),
        [&] {
          auto r = Lifecycle(operation_id);
          if (!r) return false;
          now = *r;
          broken = now.State == "error" || now.State == "abandoned" || !now.LastError.empty();
          return now.State == "attached" || broken;
        },
        std::chrono::milliseconds(1000)));
    ASSERT_FALSE(broken) << last_ << "\n" << Logs();
    ASSERT_FALSE(now.RepoID.empty()) << last_;
    out.repo_id = now.RepoID;
  }

  std::string tunnel_;
  std::string last_svn_;
};

TEST_F(DaemonCost, Table) {
  const Options& o = g_options;
  const int idle_seconds = o.idle_seconds > 0 ? o.idle_seconds : (o.files >= 10000 ? 60 : 30);
  const bool sanitized = ::tavrel::testing::SanitizedBuild();
  std::printf(
      "daemon_cost_bench: %d repositories of %d files, commit interval %d s (scan every %d s), idle window %d s%s\n",
      o.repos, o.files, o.commit_interval, o.commit_interval / 2, idle_seconds,
      sanitized ? "; SANITIZED BUILD: the figures mean nothing" : "");
  std::printf("load average at the start: %s (%ld cores online)\n", ::tavrel::testing::LoadAverage().c_str(),
              ::sysconf(_SC_NPROCESSORS_ONLN));
  std::fflush(stdout);

  // --- setting up ---
  const auto setup_from = Clock::now();
  ASSERT_NO_FATAL_FAILURE(StartDaemon({}));
  ASSERT_NO_FATAL_FAILURE(Enrol());
  std::vector<Attached> repos(static_cast<size_t>(o.repos));
  std::vector<std::string> operations(repos.size());
  for (size_t i = 0; i < repos.size(); ++i) {
    ASSERT_NO_FATAL_FAILURE(RequestCreate(base::Sprintf("Bench%02d", static_cast<int>(i)), FolderFiles(o.files, "old-"),
                                          repos[i], operations[i]));
  }
  for (size_t i = 0; i < repos.size(); ++i) {
    ASSERT_NO_FATAL_FAILURE(FollowCreation(operations[i], repos[i]));
    ASSERT_NO_FATAL_FAILURE(WaitRunning(repos[i].repo_id));
    repos[i].server_repo = ServerRepository(repos[i].repo_id);
    ASSERT_FALSE(repos[i].server_repo.empty());
  }
  const bool settled = Settle(repos);
  std::printf("set up in %.0f s%s\n", Seconds(Clock::now() - setup_from), settled ? "" : " (not all at rest)");
  std::fflush(stdout);
  const pid_t daemon = DaemonPid();
  ASSERT_GT(daemon, 0);

  PrintHeader();
  const double rss_idle = RssMiB(daemon);
  Row(base::Sprintf("memory at rest, %d x %d files (MiB)", o.repos, o.files), F("%.1f", rss_idle), "64.0", rss_idle,
      64.0);

  // --- idle work ---
  {
    std::vector<fs::path> folders;
    for (const Attached& r : repos) folders.push_back(r.folder);
    const auto [walk_cpu, entries] = BareWalk(folders);
    Census census(daemon, server_.pid(), server_.port());
    const ProcStat before = ReadStat(daemon);
    census.Start();
    const auto from = Clock::now();
    PacedBareWalk paced(folders, std::chrono::milliseconds(o.commit_interval * 1000 / 2));
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const auto [paced_cpu, paced_walks] = paced.Stop();
    census.Stop();
    const ProcStat after = ReadStat(daemon);
    const double minutes = Seconds(Clock::now() - from) / 60.0;
    const double own = static_cast<double>(after.utime + after.stime - before.utime - before.stime) * TickSeconds();
    const double helpers =
        static_cast<double>(after.cutime + after.cstime - before.cutime - before.cstime) * TickSeconds();
    // Each scanner walks its copy once per scan period.
    const double walks_per_minute = 60.0 / (o.commit_interval / 2.0);
    const double walk_per_minute = walk_cpu * walks_per_minute;
    Row("idle: daemon CPU (s/min) vs bare walk", F("%.3f", own / minutes), F("%.3f", walk_per_minute), own / minutes,
        walk_per_minute);
    // Per walk, as often as the scanners walk: the paced thread's first walk
    // falls one step into the window, so the window holds a walk fewer than
    // the scanners made (a quarter of them with one repository).
    const double paced_per_minute =
        paced_walks > 0 ? paced_cpu / paced_walks * static_cast<double>(folders.size()) * walks_per_minute : 0;
    Row("idle: daemon CPU (s/min) vs bare walk at the scan pace", F("%.3f", own / minutes), F("%.3f", paced_per_minute),
        own / minutes, paced_per_minute);
    Row("idle: daemon + helpers CPU (s/min) vs bare walk", F("%.3f", (own + helpers) / minutes),
        F("%.3f", walk_per_minute), (own + helpers) / minutes, walk_per_minute);
    Row("idle: helper processes started (/min)", F("%.1f", census.processes() / minutes), "0", census.processes(), 0);
    Row("idle: SSH connections accepted (/min)", F("%.1f", census.connections() / minutes), "0", census.connections(),
        0);
    std::printf(
        "  (helpers by name: %s; bare walk %.4f CPU-s over %zu entries, %.1f walks/min; at the scan pace %d "
        "folder walks in the window)\n",
        census.ByName().c_str(), walk_cpu, entries, walks_per_minute, paced_walks);
    std::fflush(stdout);
  }

  // --- publish ---
  const Attached& first = repos.front();
  ASSERT_NO_FATAL_FAILURE(Svn({"info", "--show-item", "url", first.folder.string()}));
  const std::string url(base::TrimSpace(last_svn_));
  tunnel_ = TunnelFor(url);
  ASSERT_FALSE(tunnel_.empty()) << "no tunnel for " << url;
  const fs::path plain = tmp_ / "plain-checkout";
  const double checkout = Svn({"checkout", "-q", url, plain.string()});
  std::printf("  (plain checkout of %s in %.1f s)\n", url.c_str(), checkout);
  std::vector<double> ours, theirs;
  std::string runs, costs, last_by_name, timelines;
  for (int run = 0; run < o.publish_runs; ++run) {
    DaemonAtHead(first);
    Census ours_census(daemon, server_.pid(), server_.port());
    ours_census.Start();
    ours.push_back(PublishThroughDaemon(first, base::Sprintf("bench-daemon-%d", run), &ours_census));
    ours_census.Stop();
    last_by_name = ours_census.ByName();
    timelines += base::Sprintf("\n    run %d, %.3f s: %s", run, ours.back(), ours_census.Timeline());
    Svn({"update", "-q", plain.string()});
    const std::string rel = base::Sprintf("bench-svn-%d", run);
    Write(plain, Hundred(rel));
    // The targeted road a user of svn takes: the new folder alone is added
    // and committed, so the copy's size costs svn as little as it can.
    Census theirs_census(-1, server_.pid(), server_.port());
    theirs_census.Start();
    theirs.push_back(Svn({"add", "-q", (plain / rel).string()}) +
                     Svn({"commit", "-q", "-m", "bench " + rel, (plain / rel).string()}));
    theirs_census.Stop();
    runs += base::Sprintf("%s%.3f/%.3f", run == 0 ? "" : " ", ours.back(), theirs.back());
    costs += base::Sprintf("%s%d+%d/%d", run == 0 ? "" : " ", ours_census.processes(), ours_census.connections(),
                           theirs_census.connections());
  }
  std::printf("  (publish runs, daemon/svn s: %s)\n", runs.c_str());
  // The scanner reports the files before the clock starts; what the census
  // sees then (a poll falling due) counts too.
  std::printf("  (publish runs, helper processes + SSH connections of the daemon / SSH connections of svn: %s)\n",
              costs.c_str());
  std::printf("  (the last publication's processes by name: %s)\n", last_by_name.c_str());
  // When each helper of a publication ran, in ms from the call (negative:
  // while the scanner reported the files, before the clock started).
  std::printf("  (publication timelines, helper first..last seen in ms:%s)\n", timelines.c_str());
  const double pub_ours = Percentile(ours, 0.5);
  const double pub_theirs = Percentile(theirs, 0.5);
  Row(base::Sprintf("repo.publish of 100 files into %d (s, median of %d)", o.files, o.publish_runs),
      F("%.3f", pub_ours), F("%.3f", pub_theirs), pub_ours, pub_theirs);

  const double rss_published = RssMiB(daemon);
  Row(base::Sprintf("memory after %d publications (MiB)", o.publish_runs), F("%.1f", rss_published),
      F("%.1f", rss_idle), rss_published, rss_idle);
  const bool settled_again = Settle(repos);
  const double rss_cycle = RssMiB(daemon);
  Row(std::string("memory one idle cycle later (MiB)") + (settled_again ? "" : " (not at rest)"), F("%.1f", rss_cycle),
      F("%.1f", rss_idle), rss_cycle, rss_idle);

  // --- system.status ---
  {
    const std::string line = cv1::RequestLine(cv1::Request{.protocol = std::string(cv1::kProtocol),
                                                           .request_id = "bench",
                                                           .client_id = "daemon-cost-bench",
                                                           .command = "system.status",
                                                           .repo_id = "",
                                                           .payload = "{}"});
    auto daemon_fd = contractwire::Dial(home().runtime() / "tavrel.sock", std::chrono::seconds(10));
    ASSERT_TRUE(daemon_fd.has_value()) << daemon_fd.error().Message();
    LineConn contract(std::move(*daemon_fd));
    const auto [first_ms, answer_bytes] = contract.RoundTrip(line);
    ASSERT_GT(answer_bytes, 0u) << "system.status did not answer on an open connection";
    EchoServer echo(tmp_ / "echo.sock", answer_bytes);
    ASSERT_TRUE(echo.bound());
    auto echo_fd = contractwire::Dial(tmp_ / "echo.sock", std::chrono::seconds(10));
    ASSERT_TRUE(echo_fd.has_value()) << echo_fd.error().Message();
    LineConn bare(std::move(*echo_fd));

    std::vector<double> quiet_ours, quiet_theirs;
    for (int i = 0; i < o.status_calls; ++i) {
      auto a = contract.RoundTrip(line);
      auto b = bare.RoundTrip(line);
      ASSERT_GT(a.second, 0u);
      ASSERT_GT(b.second, 0u);
      quiet_ours.push_back(a.first);
      quiet_theirs.push_back(b.first);
    }

    // Loaded: only the calls made while a publication of 100 files runs.
    std::atomic<bool> publishing{false}, loading{true};
    std::atomic<int> loaded{0};
    std::vector<double> loaded_ours, loaded_theirs;
    std::thread load([&] {
      for (int k = 0; k < 4 && loaded.load() < o.status_calls; ++k) {
        const size_t log_from = LogText().size();
        Write(first.folder, Hundred(base::Sprintf("bench-load-%d", k)));
        const auto until = Clock::now() + kRunLimit;
        while (ScannedAdds(log_from) < 101 && Clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ipcclient::Client c{.socket_path = home().runtime() / "tavrel.sock",
                            .timeout = std::chrono::seconds(600),
                            .client_id = "daemon-cost-bench-load"};
        cv1::RepoPublishPayload publish;
        publish.Comment = base::Sprintf("bench load %d", k);
        publishing = true;
        auto r = c.Call(base::Context::Background(), "repo.publish", first.repo_id, cv1::Marshal(publish));
        publishing = false;
        if (!r) std::printf("  (a loading publication failed: %s)\n", r.error().Message().c_str());
      }
      loading = false;
    });
    while (loading.load()) {
      if (!publishing.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      auto a = contract.RoundTrip(line);
      auto b = bare.RoundTrip(line);
      if (a.second == 0 || b.second == 0) break;
      if (publishing.load() && loaded.load() < o.status_calls) {
        loaded_ours.push_back(a.first);
        loaded_theirs.push_back(b.first);
        ++loaded;
      }
    }
    load.join();

    const auto rows = [&](const char* phase, const std::vector<double>& a, const std::vector<double>& b) {
      Row(base::Sprintf("system.status %s, median (ms, %d calls)", phase, a.size()), F("%.3f", Percentile(a, 0.5)),
          F("%.3f", Percentile(b, 0.5)), Percentile(a, 0.5), Percentile(b, 0.5));
      Row(base::Sprintf("system.status %s, p99 (ms)", phase), F("%.3f", Percentile(a, 0.99)),
          F("%.3f", Percentile(b, 0.99)), Percentile(a, 0.99), Percentile(b, 0.99));
    };
    rows("quiet", quiet_ours, quiet_theirs);
    rows("loaded", loaded_ours, loaded_theirs);
    std::printf("  (answer of %zu bytes)\n", answer_bytes);
  }
  std::printf("load average at the end: %s\n", ::tavrel::testing::LoadAverage().c_str());
  std::fflush(stdout);
}

// "--name=N" into out; false when arg is not that option.
bool IntOption(std::string_view arg, std::string_view name, int& out) {
  if (!arg.starts_with(name) || arg.size() <= name.size() || arg[name.size()] != '=') return false;
  out = std::atoi(std::string(arg.substr(name.size() + 1)).c_str());
  return true;
}

}  // namespace
}  // namespace tavrel::cmd::testsupport

int main(int argc, char** argv) {
  using tavrel::cmd::testsupport::g_options;
  using tavrel::cmd::testsupport::IntOption;
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (IntOption(a, "--files", g_options.files) || IntOption(a, "--repos", g_options.repos) ||
        IntOption(a, "--idle-seconds", g_options.idle_seconds) ||
        IntOption(a, "--publish-runs", g_options.publish_runs) ||
        IntOption(a, "--status-calls", g_options.status_calls) ||
        IntOption(a, "--commit-interval", g_options.commit_interval)) {
      continue;
    }
    std::fprintf(stderr,
                 "usage: daemon_cost_bench [--files=1000|10000|100000] [--repos=N] [--idle-seconds=S] "
                 "[--publish-runs=N] [--status-calls=N] [--commit-interval=S]\n");
    return 2;
  }
  if (g_options.files < 1 || g_options.repos < 1 || g_options.publish_runs < 1 || g_options.status_calls < 1 ||
      g_options.commit_interval < 1 || g_options.commit_interval > 30) {
    std::fprintf(stderr, "daemon_cost_bench: every count must be positive, the commit interval 1 to 30 s\n");
    return 2;
  }
  // The daemon's schedule: the product's unless shortened (the daemon home
  // of the tests would otherwise cut it to its own).
  setenv("TAVREL_TEST_COMMIT_INTERVAL", (std::to_string(g_options.commit_interval) + "s").c_str(), 1);
  // As every test program does for the sanitized programs it starts: no leak
  // check at their exit, a smaller quarantine of freed memory.
  const char* current = std::getenv("ASAN_OPTIONS");
  std::string asan = current != nullptr ? current : "";
  asan += std::string(asan.empty() ? "" : ":") + "quarantine_size_mb=64:detect_leaks=0";
  setenv("ASAN_OPTIONS", asan.c_str(), 1);
  return RUN_ALL_TESTS();
}
