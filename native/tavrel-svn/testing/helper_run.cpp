// helper_run.cpp: running the built helper programs in tests.
#include "native/tavrel-svn/testing/helper_run.hpp"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "pkg/base/context.hpp"
#include "pkg/base/process.hpp"

// Starts helper programs as child processes for tests and gathers their exit code and output, and
// builds the JSON documents those tests compare against. Ordinary runs go through RunProgram,
// which leaves spawning and capture to the base process library. RunHelperHeld forks by itself
// because it must look at the child through /proc while the child is still alive. Both paths take
// the child's variables from ChildEnvironment, so overrides behave alike.
extern char** environ;

namespace tavrel::svnhelper::testing {

namespace {

// The test's environment less opts.unset, with opts.env on top.
std::vector<std::string> ChildEnvironment(const HelperOptions& opts) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    bool drop = std::find(opts.unset.begin(), opts.unset.end(), key) != opts.unset.end();
    // An inherited entry is dropped when opts.env sets the same name, so the child never sees both
    // values. With A=1 inherited and A=2 in opts.env, only A=2 remains. Entries of opts.env are
    // added unfiltered below, so they win over opts.unset too.
    for (const std::string& extra : opts.env)
      if (extra.substr(0, extra.find('=')) == key) drop = true;
    if (!drop) env.push_back(entry);
  }
  env.insert(env.end(), opts.env.begin(), opts.env.end());
  return env;
}

}  // namespace

HelperResult RunProgram(const std::string& program, const std::vector<std::string>& args, const HelperOptions& opts) {
  base::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.cwd = opts.cwd;
  std::vector<std::string> env = ChildEnvironment(opts);
  // A sanitizer build refuses to start when a preloaded library comes before
  // its runtime; the preloaded entry points carry no instrumentation anyway.
  bool preload =
      std::any_of(opts.env.begin(), opts.env.end(), [](const std::string& e) { return e.starts_with("LD_PRELOAD="); });
  // Only a preload asked for through opts.env counts here. Existing sanitizer options are kept and
  // extended with a colon, the separator of that list.
  if (preload) {
    auto asan =
        std::find_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("ASAN_OPTIONS="); });
    if (asan == env.end()) env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    else *asan += ":verify_asan_link_order=0";
  }
  spec.env = env;
  base::RunOptions run;
  run.stdin_data = opts.stdin_data;
  run.max_stdout = 64 << 20;
  base::RunResult r = base::Run(base::Context::Background(), spec, run);
  EXPECT_TRUE(r.err.has_value()) << r.err.error().Message();
  HelperResult result;
  // A child ended by a signal has no exit code and reports -1.
  result.exit_code = r.exit.exited ? r.exit.code : -1;
  result.out = std::move(r.stdout_data);
  result.err = std::move(r.stderr_data);
  return result;
}

HelperResult RunHelper(const std::vector<std::string>& args, const HelperOptions& opts) {
  return RunProgram(TAVREL_SVN_BIN, args, opts);
}

HelperResult RunProbe(const std::vector<std::string>& args, const HelperOptions& opts) {
  return RunProgram(TAVREL_SVN_PROBE_BIN, args, opts);
}

HeldReceipt RunHelperHeld(const std::vector<std::string>& args, const HelperOptions& opts) {
  HeldReceipt held;
  int out[2];
  if (pipe(out) != 0) {
    ADD_FAILURE() << "pipe";
    return held;
  }
  std::vector<std::string> words{TAVREL_SVN_BIN};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<std::string> vars = ChildEnvironment(opts);
  // These arrays point into words and vars, so neither vector may change before execve. They are
  // filled before the fork, leaving the child only plain system calls to make.
  std::vector<char*> argv, envp;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int none = open("/dev/null", O_RDONLY);
    if (none >= 0) dup2(none, 0);
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and stream buffers copied from
    // the test process.
    _exit(127);
  }
  // While the parent held this write end open, the read loop below would never see end of file.
  close(out[1]);
  pollfd ready{out[0], POLLIN, 0};
  // A hang-up also makes poll return 1, so a child that exits without output passes here too;
  // rss_kib then stays -1. The pid cannot be reused yet, since waitpid comes last.
  if (poll(&ready, 1, 120000) == 1) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
      // A descriptor closed between listing and reading its link is skipped.
      std::error_code link_ec;
      const auto target = std::filesystem::read_symlink(e.path(), link_ec);
      if (!link_ec) held.open_files.push_back(target.string());
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // For "VmRSS:    5120 kB", atol starts after the six-character label, skips the blanks and
    // stops at the unit, giving 5120.
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmRSS:")) held.rss_kib = std::atol(line.c_str() + 6);
  }
  char buf[65536];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    held.result.out.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) held.result.exit_code = WEXITSTATUS(status);
  return held;
}

// The message is inserted verbatim, so it must already be escaped for a JSON string.
std::string UsageDocument(const std::string& message) {
  return R"({"schema":"tavrel.native-svn/v1","ok":false,"errors":[{"code":200004,"message":")" + message + "\"}]}\n";
}

// Non-empty members must begin with a comma: ,"revision":3 gives
// {"schema":"tavrel.native-svn/v1","ok":true,"revision":3}.
std::string ReceiptDocument(const std::string& members) {
  return R"({"schema":"tavrel.native-svn/v1","ok":true)" + members + "}\n";
}

// args is a copy, so the caller's valid command line stays reusable; at must be below its size.
std::vector<std::string> WithArg(std::vector<std::string> args, size_t at, const std::string& value) {
  args[at] = value;
  return args;
}

void MustRun(const std::vector<std::string>& argv) {
  std::vector<std::string> rest(argv.begin() + 1, argv.end());
  HelperResult r =
      RunProgram(argv[0], rest, HelperOptions{.unset = {"TAVREL_SVN_PULL_PAUSE", "TAVREL_SVN_PULL_TOKEN"}});
  ASSERT_EQ(r.exit_code, 0) << argv[0] << " failed: " << r.err;
}

Checkout MakeCheckout(const std::filesystem::path& base) {
  Checkout c;
  c.repo = base / "repo";
  c.wc = base / "wc";
  c.url = "file://" + c.repo.string();
  MustRun({"/usr/bin/svnadmin", "create", c.repo.string()});
  MustRun({"/usr/bin/svn", "checkout", "-q", c.url, c.wc.string()});
  return c;
}

}  // namespace tavrel::svnhelper::testing
