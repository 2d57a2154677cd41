// main_test.cpp: the tavrel program's entry as processes: the command words,
// the tunnel registration, and the native-runtime and native-exec commands
// with the installed helper folder the build laid out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "internal/testing/temp_dir.hpp"
#include "pkg/base/process.hpp"

// Runs the built program as a child process and compares its exit code, stdout and stderr with
// what the entry in main.cpp should give. Most cases go through Tavrel, which builds the child's
// environment with Env, so a helper override reaches the child only when a test passes it in. Two
// builds are driven: one without a helper manifest, and one with the native-svn folder beside it,
// whose tests are compiled only when TAVREL_HAS_MANIFEST is set. Tests that damage an installation
// first copy it into a temporary folder.
extern char** environ;

namespace tavrel::cmd {
namespace {

namespace fs = std::filesystem;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;

// The environment of this test without TAVREL_NATIVE_SVN, plus extra.
std::vector<std::string> Env(const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // The prefix includes the equals sign, so a variable whose name merely begins with
    // TAVREL_NATIVE_SVN is kept.
    if (!std::string_view(*e).starts_with("TAVREL_NATIVE_SVN=")) env.emplace_back(*e);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

base::RunResult Tavrel(const fs::path& program, std::vector<std::string> args,
                       const std::vector<std::string>& extra_env = {}) {
  base::ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.env = Env(extra_env);
  auto r = base::Run(base::Context::Background(), spec);
  // r.err tells whether the process could be run, not how it ended: cases that expect exit code 1
  // or 2 pass this check too. A failure here is recorded but does not stop the calling test.
  EXPECT_TRUE(r.err) << r.err.error().Message();
  return r;
}

// Takes the first entry of native-svn, in whatever order the file system lists it, so the folder
// must hold just one entry for the answer to be certain. An empty folder gives an empty path,
// which callers can assert on; a missing folder makes the iterator throw. The helper file itself
// is not checked for existence.
fs::path InstalledHelper(const fs::path& bin) {
  for (const auto& e : fs::directory_iterator(bin / "native-svn")) return e.path() / "tavrel-svn";
  return {};
}

// A second copy of the text in main.cpp, compared byte for byte, so both must change together.
// This one ends in a newline because PrintUsage writes one after its own text.
constexpr std::string_view kUsage =
    "usage: tavrel [command] [--config path] [args...]\n"
    "\n"
    "commands:\n"
    "  daemon    start sync daemon (default when no command given)\n"
    "  config-check  validate configuration without starting the daemon\n"
    "  update-channel [alpha|beta|stable]  show or persist the update channel; restart required\n"
    "  version   show client version\n"
    "  status    show sync state for all configured repos\n"
    "  lock      lock file(s) in SVN repository\n"
    "  unlock    release SVN lock on file(s)\n"
    "  log [N]   show last N error log entries (default 20)\n"
    "  shutdown  ask the running daemon to stop cleanly\n"
    "            (a kill loses the watcher manifest; Windows has no SIGTERM)\n"
    "  activate-begin   create/resume a server-scoped onboarding passport\n"
    "  activate-finish  read one OTP from stdin and run activation\n"
    "  activate-resume  resume an OTP-authorized activation with reconnect key\n"
    "  native-runtime  prepare and print the selected helper path (no daemon start)\n"
    "  recovery download --kit FILE.tkr --output DIR\n"
    "            download verified repository archives without an active profile\n"
    "  anchor-repair --root <virtual folder> [--reattach]\n"
    "            remove a virtual folder's entries whose metadata cannot be read\n"
    "\n"
    "flags:\n"
    "  --config path   path to config.json (default: ./config.json)\n";

// Only the fixed start of the line; the reason after it comes from the registration's error.
constexpr std::string_view kTunnelWarning = "tavrel: svn+ssh stays on the system OpenSSH: ";
constexpr std::string_view kNativeFailure = "tavrel native runtime: ";

// The command words and what the entry answers, on a build without an
// installed helper.
TEST(TavrelMain, EntryAnswersByTheFirstArgumentAlone) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    // The whole of stderr. An empty string therefore also proves that the tunnel registration
    // raised no warning for that run.
    std::string err;
  };
  const std::string usage(kUsage);
  // Long enough to show that an unknown word is echoed whole, without being cut.
  const std::string long_word(300, 'x');
  // An unknown word puts the error on stderr but the usage on stdout, with exit code 1. Words
  // match exactly, so a capital letter or a trailing space makes one unknown. The empty word is
  // still a first argument and does not fall back to the daemon. The echo is quoted and escaped: a
  // tab comes out as a backslash and a t.
  const std::vector<Case> cases = {
      {{"help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"--help"}, 0, usage, ""},
      {{"help", "status", "--config", "x"}, 0, usage, ""},
      {{"version"}, 0, "0.2.0\n", ""},
      {{"--version"}, 0, "0.2.0\n", ""},
      {{"version", "--verbose"}, 0, "0.2.0\n", ""},
      {{"native-runtime", "ignored"}, 0, "\n", ""},
      // --config belongs to the daemon: as first word it is unknown.
      {{"--config", "a.json"}, 1, usage, "unknown command \"--config\"\n\n"},
      {{"frobnicate"}, 1, usage, "unknown command \"frobnicate\"\n\n"},
      {{"Help"}, 1, usage, "unknown command \"Help\"\n\n"},
      {{"version "}, 1, usage, "unknown command \"version \"\n\n"},
      {{""}, 1, usage, "unknown command \"\"\n\n"},
      {{"a\tb\"c"}, 1, usage, "unknown command \"a\\tb\\\"c\"\n\n"},
      {{long_word}, 1, usage, "unknown command \"" + long_word + "\"\n\n"},
      // A command word with a command line of its own checks it.
      {{"anchor-repair"}, 2, "", "usage: tavrel anchor-repair --root <virtual folder> [--reattach]\n"},
      // Commands of subsystems this build does not have.
      {{"replace-predecessor"}, 1, usage, "unknown command \"replace-predecessor\"\n\n"},
  };
  for (const Case& c : cases) {
    auto r = Tavrel(TAVREL_NOMANIFEST_BIN, c.args);
    const std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.exit.code, c.code) << name;
    EXPECT_EQ(r.stdout_data, c.out) << name;
    EXPECT_EQ(r.stderr_data, c.err) << name;
  }
}

TEST(TavrelMain, NoArgumentRunsTheDaemonLikeTheDaemonCommand) {
  TempDir home;
  base::ProcessSpec spec;
  spec.program = TAVREL_NOMANIFEST_BIN;
  // The fresh folder is the working folder too, so the default ./config.json cannot be found and
  // both runs end instead of staying up as daemons.
  spec.cwd = home.path();
  spec.env = Env({"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string(),
                  "XDG_RUNTIME_DIR=" + home.path().string()});
  auto none = base::Run(base::Context::Background(), spec);
  spec.args = {"daemon"};
  auto daemon = base::Run(base::Context::Background(), spec);
  ASSERT_TRUE(none.err && daemon.err);
  // Without config.json in the working folder neither can start.
  EXPECT_NE(none.exit.code, 0);
  // Comparing the two runs with each other, rather than with fixed text, keeps this test
  // independent of how the daemon words its failure. Stderr is not compared.
  EXPECT_EQ(none.exit.code, daemon.exit.code);
  EXPECT_EQ(none.stdout_data, daemon.stdout_data);
}

// An executable whose path the tunnel registration refuses (a double quote):
// every command but ssh-exec warns once and goes on.
TEST(TavrelMain, ARefusedTunnelProgramOnlyWarnsAndSshExecNeverWarns) {
  TempDir dir;
  fs::create_directory(dir / "we\"ird");
  const fs::path copy = dir / "we\"ird" / "tavrel";
  fs::copy_file(TAVREL_NOMANIFEST_BIN, copy);
  auto r = Tavrel(copy, {"version"});
  EXPECT_EQ(r.exit.code, 0);
  EXPECT_EQ(r.stdout_data, "0.2.0\n");
  EXPECT_TRUE(r.stderr_data.starts_with(kTunnelWarning)) << r.stderr_data;
  // One newline in all means that the warning is a single line and nothing else was written.
  EXPECT_EQ(std::count(r.stderr_data.begin(), r.stderr_data.end(), '\n'), 1) << r.stderr_data;
  EXPECT_TRUE(r.stderr_data.ends_with("\n"));

  // main hands ssh-exec over before it registers the tunnel program, so the same path brings no
  // warning. The exit code is left open, since the command gets no arguments here.
  r = Tavrel(copy, {"ssh-exec"});
  EXPECT_EQ(r.stderr_data.find(kTunnelWarning), std::string::npos) << r.stderr_data;
  EXPECT_EQ(r.stderr_data.find(kNativeFailure), std::string::npos) << r.stderr_data;
}

#if TAVREL_HAS_MANIFEST
class Installed : public ::testing::Test {
 protected:
  const fs::path bin_ = fs::path(TAVREL_BIN).parent_path();
  // Must stay declared after bin_: members are initialised in declaration order and this one reads
  // bin_.
  const fs::path helper_ = InstalledHelper(bin_);
};

TEST_F(Installed, NativeRuntimePrintsTheInstalledHelperEvenWithExplicitOne) {
  ASSERT_FALSE(helper_.empty());
  auto r = Tavrel(TAVREL_BIN, {"native-runtime"});
  EXPECT_EQ(r.exit.code, 0) << r.stderr_data;
  EXPECT_EQ(r.stdout_data, helper_.string() + "\n");
  // With an installed helper the variable has no effect; in the build without a manifest the same
  // variable selects the helper.
  r = Tavrel(TAVREL_BIN, {"native-runtime"}, {"TAVREL_NATIVE_SVN=/usr/bin/false"});
  EXPECT_EQ(r.stdout_data, helper_.string() + "\n");
}

TEST_F(Installed, NativeExecRunsTheHelperAndReturnsItsCode) {
  auto r = Tavrel(TAVREL_BIN, {"native-exec", "--version"});
  EXPECT_EQ(r.exit.code, 0) << r.stderr_data;
  EXPECT_TRUE(r.stdout_data.starts_with("{\"schema\":\"tavrel.native-svn/v1\",\"ok\":true")) << r.stdout_data;
  // A helper refusal is an error document and exit code 1, passed on as is.
  r = Tavrel(TAVREL_BIN, {"native-exec", "status"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_TRUE(r.stdout_data.find("\"ok\":false") != std::string::npos) << r.stdout_data;
}

TEST_F(Installed, FlippedByteInAnInstalledFileStopsTheCommands) {
  ASSERT_FALSE(helper_.empty());
  // A copy of the installation, so the build's own folder stays intact.
  TempDir dir;
  fs::copy_file(TAVREL_BIN, dir / "tavrel");
  fs::copy(bin_ / "native-svn", dir / "native-svn", fs::copy_options::recursive);
  const fs::path copy = dir / "tavrel";
  auto r = Tavrel(copy, {"native-runtime"});
  // The undamaged copy must work first, otherwise the failures below could come from the copying
  // and not from the changed byte.
  ASSERT_EQ(r.exit.code, 0) << r.stderr_data;
  const fs::path copied_helper = InstalledHelper(dir.path());
  EXPECT_EQ(r.stdout_data, copied_helper.string() + "\n");

  const fs::path lib = copied_helper.parent_path() / "libsvn_subr-1.so.1";
  std::string bytes = ReadFile(lib);
  // Flips one bit in the middle and leaves the length as it was, so only a check of the contents
  // can notice it.
  bytes[bytes.size() / 2] ^= 0x01;
  WriteFile(lib, bytes);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"native-runtime"}, std::vector<std::string>{"native-exec", "--version"}}) {
    // The variable names the intact helper of the build folder, which shows that a failed check
    // does not fall back to it.
    r = Tavrel(copy, args, {"TAVREL_NATIVE_SVN=" + helper_.string()});
    EXPECT_EQ(r.exit.code, 1) << args[0];
    EXPECT_EQ(r.stdout_data, "") << args[0];
    EXPECT_EQ(r.stderr_data, "tavrel native runtime: native hash mismatch: libsvn_subr-1.so.1\n") << args[0];
  }
}
// A damaged installation in a folder the tunnel registration refuses: the
// helper is prepared only for the daemon (with or without its word),
// native-runtime and native-exec; ssh-exec neither warns nor prepares.
TEST_F(Installed, OnlyTheHelperCommandsAndTheDaemonPrepareTheHelper) {
  ASSERT_FALSE(helper_.empty());
  TempDir dir;
  // The quote in the folder name makes the registration refuse the path, so a single run can show
  // both the warning and the helper failure.
  const fs::path bin = dir / "q\"uote";
  fs::create_directory(bin);
  fs::copy_file(TAVREL_BIN, bin / "tavrel");
  fs::copy(bin_ / "native-svn", bin / "native-svn", fs::copy_options::recursive);
  const fs::path lib = InstalledHelper(bin).parent_path() / "libsvn_subr-1.so.1";
  std::string bytes = ReadFile(lib);
  bytes[bytes.size() / 2] ^= 0x01;
  WriteFile(lib, bytes);
  const std::string failure = "tavrel native runtime: native hash mismatch: libsvn_subr-1.so.1\n";

  // The empty list stands for the daemon by default. x.json does not exist, but the run stops at
  // the helper check before the daemon starts.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"daemon", "--config", "x.json"},
        std::vector<std::string>{"native-runtime"}, std::vector<std::string>{"native-exec", "--version"}}) {
    const std::string name = args.empty() ? "(none)" : args[0];
    auto r = Tavrel(bin / "tavrel", args);
    EXPECT_EQ(r.exit.code, 1) << name;
    EXPECT_EQ(r.stdout_data, "") << name;
    EXPECT_TRUE(r.stderr_data.starts_with(kTunnelWarning)) << name << ": " << r.stderr_data;
    // The leading newline is the end of the warning line, so this also fixes the order:
    // registration first, then the helper check.
    EXPECT_TRUE(r.stderr_data.ends_with("\n" + failure)) << name << ": " << r.stderr_data;
  }
  // version still registers the tunnel program but skips the helper check, so the damaged library
  // does not stop it.
  auto r = Tavrel(bin / "tavrel", {"version"});
  EXPECT_EQ(r.exit.code, 0);
  EXPECT_EQ(r.stdout_data, "0.2.0\n");
  EXPECT_EQ(r.stderr_data.find(kNativeFailure), std::string::npos) << r.stderr_data;
  r = Tavrel(bin / "tavrel", {"ssh-exec"});
  EXPECT_EQ(r.stderr_data.find(kTunnelWarning), std::string::npos) << r.stderr_data;
  EXPECT_EQ(r.stderr_data.find(kNativeFailure), std::string::npos) << r.stderr_data;
}
#endif

TEST(NoManifest, CommandLineRoadAndExplicitHelper) {
  auto r = Tavrel(TAVREL_NOMANIFEST_BIN, {"native-runtime"});
  EXPECT_EQ(r.exit.code, 0) << r.stderr_data;
  // No helper is selected, so the path is empty and only the newline is printed, with exit code 0.
  EXPECT_EQ(r.stdout_data, "\n");
  r = Tavrel(TAVREL_NOMANIFEST_BIN, {"native-exec", "--version"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_EQ(r.stderr_data, "native SVN runtime unavailable\n");
  // A bare file name is answered just as if no helper were given; the run that succeeds below uses
  // a full path.
  r = Tavrel(TAVREL_NOMANIFEST_BIN, {"native-exec", "--version"}, {"TAVREL_NATIVE_SVN=tavrel-svn"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_EQ(r.stderr_data, "native SVN runtime unavailable\n");

  // An explicit helper gets the arguments unchanged and the caller's streams.
  TempDir dir;
  const fs::path helper = dir / "helper";
  // Prints each argument followed by a bar, then the line read from stdin, and ends with 5, a code
  // that no other case here expects.
  WriteFile(helper, "#!/bin/sh\nprintf '%s|' \"$@\"\nread line\nprintf '%s' \"$line\"\nexit 5\n");
  fs::permissions(helper, fs::perms::owner_all);
  base::ProcessSpec spec;
  spec.program = TAVREL_NOMANIFEST_BIN;
  spec.args = {"native-exec", "a b", "", "--x=1"};
  spec.env = Env({"TAVREL_NATIVE_SVN=" + helper.string()});
  base::RunOptions opts;
  opts.stdin_data = "from stdin\n";
  auto run = base::Run(base::Context::Background(), spec, opts);
  ASSERT_TRUE(run.err) << run.err.error().Message();
  EXPECT_EQ(run.exit.code, 5);
  // The arguments give "a b|", then "|" for the empty one, then "--x=1|". A lost empty argument or
  // a split at the space would change the bars.
  EXPECT_EQ(run.stdout_data, "a b||--x=1|from stdin");
  r = Tavrel(TAVREL_NOMANIFEST_BIN, {"native-runtime"}, {"TAVREL_NATIVE_SVN=" + helper.string()});
  EXPECT_EQ(r.stdout_data, helper.string() + "\n");
}

}  // namespace
}  // namespace tavrel::cmd
