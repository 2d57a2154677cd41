// cli_runner.cpp: the svn command-line road and its target rule.
#include <algorithm>
#include <limits>

#include "internal/processoutput/processoutput.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/client/exec_client.hpp"
#include "pkg/client/failure.hpp"
#include "pkg/client/op_support.hpp"
#include "pkg/client/road.hpp"
#include "pkg/client/ssh.hpp"

namespace tavrel::client {
namespace {

constexpr size_t kSvnSSHSchemeSize = std::string_view("svn+ssh://").size();

// Works on the text alone: "/w/../w2/y" becomes "/w2/y" without touching the disk, and symbolic
// links are not resolved.
std::string Clean(std::string_view p) { return std::filesystem::path(p).lexically_normal().string(); }

}  // namespace

std::string PegSafe(std::string_view path) {
  std::string out(path);
  if (out.find('@') != std::string::npos) out += '@';
  return out;
}

// Gives one target per path, in the same order, duplicates included. Paths under root become
// relative to it, others keep their spelling, and all go through PegSafe.
std::vector<std::string> Relativize(std::string_view root, const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) {
    std::string target = p;
    if (!root.empty() && !p.empty() && p.front() == '/') {
      // Both sides are normalized first, so "/w/../w2/y" is seen to lie outside "/w" even though
      // it begins with it.
      std::filesystem::path rel = std::filesystem::path(Clean(p)).lexically_relative(Clean(root));
      std::string r = rel.string();
      if (!r.empty() && r.back() == '/') r.pop_back();
      // The root itself becomes ".". Only ".." or a leading "../" means outside, so a name such as
      // "..x" still counts as inside.
      if (r == "." || (!r.empty() && r != ".." && !r.starts_with("../"))) target = r;
    }
    out.push_back(PegSafe(target));
  }
  return out;
}

CliResult ExecClient::Run(const base::Context& ctx, const std::filesystem::path& dir, std::vector<std::string> args) {
  return RunCli(ctx, dir, std::move(args), false);
}

CliResult ExecClient::RunRaw(const base::Context& ctx, const std::filesystem::path& dir,
                             std::vector<std::string> args) {
  return RunCli(ctx, dir, std::move(args), true);
}

// The checks run in a fixed order: projection, mutation barrier, road, lock, ssh URLs. The first
// two refusals come before the lock is taken, and no process starts until all have passed.
CliResult ExecClient::RunCli(const base::Context& ctx, const std::filesystem::path& dir, std::vector<std::string> args,
                             bool raw) {
  if (projection_remove_) {
    return {{}, base::Fail("CFAPI projection requires the native SVN runtime; plain SVN fallback is disabled")};
  }
  // Declared before the lock so that the client is unlocked first.
  MutationEndFunc mutation_end = MutationBarrier(args);
  // Runs on every return from here on, refusals included, so each begin gets its end. It is called
  // unconditionally, so the barrier must hand back a callable end even for a read command.
  base::ScopeExit end_mutation([&] { mutation_end(); });
  if (base::Status refused = road_->RefuseCommandLine(); !refused) return {{}, std::move(refused)};
  // Held until the process has finished, so one client runs one command at a time.
  std::lock_guard lock(mu_);

  for (std::string& a : args) {
    if (!IsSvnSSHURL(a)) continue;
    if (ssh_command_.empty()) {
      return {{}, base::Fail(std::string(kSSHTransportRefused))};
    }
    const bool user_part = std::string_view(a).substr(kSvnSSHSchemeSize).find('@') != std::string_view::npos;
    if (user_part && !a.ends_with("@")) a += '@';
  }
  const std::string name = args.empty() ? "svn" : args.front();
  // Without --non-interactive svn could stop at a prompt nobody answers. The two options come
  // first, which makes the subcommand the third argument.
  std::vector<std::string> line = {"--non-interactive", "--no-auth-cache"};
  line.insert(line.end(), args.begin(), args.end());

  // The time limit starts after the lock is taken, so waiting for an earlier command does not use
  // it up.
  auto [run_ctx, cancel] = base::Context::WithTimeout(ctx, timeout_);
  base::ScopeExit cancel_run([&] { cancel(); });

  base::ProcessSpec spec;
  spec.program = svn_path_;
  spec.args = line;
  spec.cwd = dir;
  spec.env = SvnProcessEnvironment(CurrentEnvironment(), ssh_command_);
  base::RunOptions opts;
  // svn's outputs are collected in full.
  opts.max_stdout = std::numeric_limits<size_t>::max();
  opts.max_stderr = std::numeric_limits<size_t>::max();

  std::string joined;
  for (size_t i = 0; i < line.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += line[i];
  }
  lg_.Tracef("exec: %s %s (dir=%s)", svn_path_, joined, dir.empty() ? std::string(".") : dir.string());

  base::RunResult r = base::Run(run_ctx, spec, opts);
  if (!r.started) {
    // A Status that tests false holds an error, so this branch means the context had already
    // ended; otherwise the program itself could not be started.
    if (auto st = run_ctx.Err(); !st) {
      return {{}, base::Fail(base::Errorf("komenda '%s' anulowana/przekroczono czas: %v", name, st.error()))};
    }
    return {{}, base::Fail(base::Errorf("starting '%s' failed: %w", name, r.err.error()))};
  }
  if (base::Status st = r.Check(); !st) {
    std::string diagnostic(base::TrimSpace(processoutput::Text(r.stderr_data)));
    if (!diagnostic.empty()) diagnostic = "\n" + diagnostic;
    std::string out = raw ? r.stdout_data : processoutput::Text(r.stdout_data);
    // Asked before the exit status, because a process stopped by the time limit fails the check as
    // well and would be reported as a plain command failure. Output gathered so far is still
    // returned.
    if (auto ce = run_ctx.Err(); !ce) {
      return {std::move(out),
              base::Fail(base::Errorf("komenda '%s' anulowana/przekroczono czas: %v%s", name, ce.error(), diagnostic))};
    }
    // When the run itself had no error, the failure is the exit status; otherwise the run's own
    // error is reported.
    base::Error exit_err = r.err ? base::Error::WithPayload(r.exit, r.exit.ToString()) : r.err.error();
    base::Error cause = base::Errorf("command '%s' failed: %v%s", name, exit_err, diagnostic);
    // The process status stays reachable beside the formatted cause.
    cause = base::Error::WithCauses(cause.Message(), {exit_err});
    return {std::move(out), base::Fail(CliFault(cause, diagnostic))};
  }
  if (raw) return {std::move(r.stdout_data), base::Ok()};
  // XML goes to a parser byte for byte, so it is checked, not converted. Invalid UTF-8 yields an
  // error and no output.
  if (std::find(args.begin(), args.end(), "--xml") != args.end()) {
    if (!base::ValidUTF8(r.stdout_data)) {
      return {{},
              base::Fail(base::Errorf("command '%s' returned non-UTF-8 XML: %w", name,
                                      base::Error::New("process output is not valid UTF-8")))};
    }
    return {std::move(r.stdout_data), base::Ok()};
  }
  return {processoutput::Text(r.stdout_data), base::Ok()};
}

// Refuses every command line, so an operation the helper road does not cover fails visibly instead
// of quietly running svn.
base::Status ExecClient::HelperRoad::RefuseCommandLine() {
  return base::Fail("native SVN routing gap: CLI execution is disabled for this client");
}

base::Status ExecClient::CliRoad::RefuseCommandLine() { return base::Ok(); }

}  // namespace tavrel::client
