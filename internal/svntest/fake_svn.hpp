// fake_svn.hpp: tavrel-fake-svn, a scriptable stand-in for a Subversion
// helper executable, and the test-side helpers that drive it.
//
// Part of the shared Subversion test rig (tavrel::svntest). Tests that need a
// helper process to misbehave in a precise way (odd bytes, a crash code, a
// stall, a conversation over stdin) start FakeSvnBinary() in its place. What
// each invocation does comes from a script file; what each invocation saw
// (argv, environment, folder, stdin) is logged for the test to check.
//
// Other packages' tests get the binary by linking tavrel_svntest and calling
// FakeSvnBinary() (the build makes sure it is built first); CMake code can
// use $<TARGET_FILE:tavrel-fake-svn>.
//
// Script format (the file named by $TAVREL_FAKE_SVN_SCRIPT), line based:
//
//   # comment; blank lines are ignored too
//   case <verb> [<n>]
//       Starts a case. <verb> is compared with argv[1] ("*" matches any
//       invocation, also one without arguments). With <n> (1, 2, ...) the
//       case matches only the n-th invocation of that verb, or for "*" the
//       n-th invocation overall; without it, every one. Invocations are
//       counted across processes in "<script>.calls" (SetScript resets it).
//       The first matching case in file order runs; none: exit 99.
//   Actions of a case, run in order:
//     out <text>            writes text to stdout, no line feed added
//     outln <text>          writes text and "\n" to stdout
//     err <text>            the same on stderr (progress lines and the like)
//     errln <text>
//     out-file <path>       writes the file's bytes to stdout (a relative path
//                           is taken from the script's folder)
//     out-fill <count> <text>  writes exactly count bytes to stdout: text
//                           repeated, the last copy cut short (oversize output)
//     expect <text>         reads one line from stdin and requires it to be
//                           text (without its "\n"); otherwise, or at end of
//                           input, exit 98 with a message on stderr
//     readln                reads one line from stdin, whatever it holds
//     read-stdin            reads stdin to its end
//     read-timeout <ms>     bound of each later read (default 10000); a read
//                           that runs over ends the invocation: exit 98
//     sleep <ms>            stays silent that long
//     exit <code>           ends the invocation with code (0-255); a case
//                           that runs out of actions exits 0
//   <text> is everything after the blank that follows the action word, blanks
//   included, with the escapes \\ \n \r \t \0 and \xHH decoded.
//
// Output is written unbuffered, so the order of stdout and stderr writes and
// the sleeps between them is what the script says. Script errors (no
// $TAVREL_FAKE_SVN_SCRIPT, unreadable file, unknown action, bad number) exit
// 99 with "tavrel-fake-svn: ..." on stderr.
//
// Log (the file named by $TAVREL_FAKE_SVN_LOG; none when unset): JSON lines,
// appended under flock so parallel invocations do not mix:
//   {"call":N,"event":"start","argv":[...],"env":{...},"cwd":"..."}
//   {"call":N,"event":"stdin","hex":"..."}   bytes consumed by a read action
//   {"call":N,"event":"exit","code":N}       missing when the fake was killed
// N is the invocation's overall number (1, 2, ...). ReadFakeLog parses it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"

namespace tavrel::svntest {

inline constexpr char kFakeSvnScriptEnv[] = "TAVREL_FAKE_SVN_SCRIPT";
inline constexpr char kFakeSvnLogEnv[] = "TAVREL_FAKE_SVN_LOG";
// Exit codes of the fake's own failures.
inline constexpr int kFakeSvnScriptError = 99;
inline constexpr int kFakeSvnInputError = 98;

// The absolute path of the built tavrel-fake-svn executable.
std::filesystem::path FakeSvnBinary();

// One invocation of the fake as its log tells it.
struct FakeCall {
  int call = 0;  // overall invocation number, from 1
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  std::string cwd;
  std::string stdin_data;        // every byte its read actions consumed
  std::optional<int> exit_code;  // none when it did not reach its end
};

// The invocations recorded in a log, ordered by call number. A missing log
// file is no invocation. Fails on a line that is not a log record.
[[nodiscard]] base::Result<std::vector<FakeCall>> ReadFakeLog(const std::filesystem::path& log);

// A script, its call counter and its log in a folder the test owns.
class FakeSvn {
 public:
  explicit FakeSvn(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::filesystem::path script() const { return dir_ / "fake-svn.script"; }
  std::filesystem::path log() const { return dir_ / "fake-svn.log"; }
  std::filesystem::path binary() const { return FakeSvnBinary(); }

  // Writes the script (format above) and clears the call counter and log.
  [[nodiscard]] base::Status SetScript(std::string_view text) const;
  // The environment entries that point the fake at this script and log:
  // {"TAVREL_FAKE_SVN_SCRIPT=...", "TAVREL_FAKE_SVN_LOG=..."}.
  std::vector<std::string> Env() const;
  // ReadFakeLog(log()).
  [[nodiscard]] base::Result<std::vector<FakeCall>> Calls() const { return ReadFakeLog(log()); }

 private:
  std::filesystem::path dir_;
};

}  // namespace tavrel::svntest
