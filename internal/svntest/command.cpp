// command.cpp: bounded tool runs for the test rig.
#include "internal/svntest/command.hpp"

#include <string_view>
#include <unistd.h>

#include "pkg/base/context.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/process.hpp"

// Runs a tool to its end under a deadline and hands back its exit code and captured output.
// RunCommand builds the child's environment, waits, and turns a launch failure or timeout into an
// error, while a non-zero exit stays in the result. RunCommandOk sits on top and turns that exit
// into an error too, worded by Describe.
extern char** environ;

namespace tavrel::svntest {
namespace {

// An entry without '=' is its own key: find gives npos, and substr then takes the whole string.
std::string_view KeyOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The test's environment with the overrides applied, later entries winning.
std::vector<std::string> ChildEnv(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  std::vector<std::string> all = {"LC_ALL=C.UTF-8"};
  all.insert(all.end(), overrides.begin(), overrides.end());
  for (const auto& o : all) {
    // Dropping equal keys before appending leaves one entry per key; an override "LC_ALL=C"
    // removes the default pushed just before it.
    std::erase_if(env, [&](const std::string& e) { return KeyOf(e) == KeyOf(o); });
    env.push_back(o);
  }
  return env;
}

}  // namespace

std::string CommandResult::Describe() const {
  std::string text = exit_code < 0 ? std::string("killed by a signal") : base::Sprintf("exit status %d", exit_code);
  // Only line ends at the tail are cut, so "E1\nE2\n" keeps its inner break.
  std::string_view e = err;
  while (!e.empty() && (e.back() == '\n' || e.back() == '\r')) e.remove_suffix(1);
  if (!e.empty()) text += base::Sprintf(": %s", e);
  return text;
}

base::Result<CommandResult> RunCommand(const std::vector<std::string>& argv, const CommandOptions& opts) {
  if (argv.empty()) return base::Fail("run: empty command");
  base::ProcessSpec spec;
  spec.program = argv[0];
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.env = ChildEnv(opts.env);
  spec.cwd = opts.cwd;
  base::RunOptions ro;
  ro.stdin_data = opts.stdin_data;
  ro.max_stdout = 64 << 20;
  ro.max_stderr = 1 << 20;
  ro.wait_delay = std::chrono::milliseconds(500);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), opts.timeout);
  base::RunResult r = base::Run(ctx, spec, ro);
  cancel();
  // A false r.err means the run itself failed; a non-zero exit status does not land here.
  if (!r.err) {
    if (base::Is(r.err.error(), base::ErrDeadlineExceeded())) {
      return base::Fail(base::Sprintf("%s: timed out after %d ms", argv[0], opts.timeout.count()));
    }
    return base::Fail(base::Wrap(r.err.error(), argv[0]));
  }
  CommandResult out;
  // The -1 keeps ok() false and makes Describe report a signal.
  out.exit_code = r.exit.exited ? r.exit.code : -1;
  out.out = std::move(r.stdout_data);
  out.err = std::move(r.stderr_data);
  return out;
}

base::Result<CommandResult> RunCommandOk(const std::vector<std::string>& argv, const CommandOptions& opts) {
  CommandResult r = TAVREL_TRY(RunCommand(argv, opts));
  if (!r.ok()) {
    std::string what = argv[0];
    if (argv.size() > 1) what += " " + argv[1];
    return base::Fail(base::Sprintf("%s: %s", what, r.Describe()));
  }
  return r;
}

}  // namespace tavrel::svntest
