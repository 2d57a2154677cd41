// exec_client.hpp: the record behind Client and the two roads every operation takes.
//
// Operation families build arguments and payloads and read receipts; the
// routines here do everything else. The helper road (NativeCommandInput,
// NativeRun) enters the mutation hook, applies the pull pause, adds the
// projection replay, checks the argument budget, serialises on the client,
// waits for a process-budget slot, runs tavrel-svn under a time limit with a
// controlled environment and capped outputs, and checks the receipt. The
// command-line road (Run) does the same for svn without budget, pause,
// projection or receipts.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/process.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/client/budget.hpp"
#include "pkg/client/client.hpp"
#include "pkg/client/features.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::client {

// The helper receipt: an object whose schema is "tavrel.native-svn/v1" and
// whose ok is true; the other members belong to the calling operation.
using Receipt = base::json::Value;

inline constexpr std::string_view kNativeSchema = "tavrel.native-svn/v1";
// Caps of one helper command.
inline constexpr size_t kNativeStdoutCap = 8 << 20;
inline constexpr size_t kNativeStderrCap = 64 << 10;
inline constexpr size_t kNativeArgumentBudget = 30000;
// Local helper commands run at most this long.
inline constexpr std::chrono::seconds kLocalCommandCap{30};
// Target batches.
inline constexpr size_t kBatchMaxPaths = 512;
inline constexpr size_t kBatchMaxUnits = 12000;

// What svn printed and how the command ended. output is set on success and
// beside a process failure (decoded with processoutput::Text), empty for the
// refusals before a start.
struct CliResult {
  std::string output;
  base::Status err;
};

class ExecClient : public Client {
 public:
  // The record New makes. cache and budget default to the process-wide ones
  // (tests pass their own).
  explicit ExecClient(Options opts, FeatureCache* cache = nullptr, ProcessBudget* budget = nullptr);

  // --- the helper road ---

  // Runs one helper command: args[0] is the verb; dir is the child's folder
  // (absolute, or empty for the daemon's own); timeout the time limit;
  // payload, when given (even empty), is the child's whole standard input.
  // The context's marks choose the budget class (WithDemandRead,
  // WithInteractiveRead) and the remote flag (WithRemoteCommand); a commit
  // progress callback (WithCommitProgress) sees the progress lines of a
  // command with "--progress"; a pull-pause signal stops a pull verb.
  // Failures, in the order they are checked: "native SVN: invalid
  // executable, directory or command"; ErrPullPaused or a missing feature
  // (pull_pause_v1 for a pausable pull; workqueue_projection_v1 for a
  // projected update or cleanup); "projection cannot share stdin with
  // targets"; "native SVN: command exceeds Windows argument budget before
  // execution"; "native SVN %s waiting for process slot: %w"; mailbox
  // errors; ErrPullPaused; a helper failure (NativeFault: exit, kill,
  // deadline, cap overflow, or an error document even on exit 0); "native
  // SVN %q returned invalid JSON: %v\n%s".
  [[nodiscard]] base::Result<Receipt> NativeCommandInput(const base::Context& ctx, const std::filesystem::path& dir,
                                                         base::Clock::Duration timeout,
                                                         const std::optional<std::string>& payload,
                                                         std::vector<std::string> args);

  // A local working-copy command: the working copy as folder, no payload,
  // the client's time limit capped at 30 seconds. Fails with "native SVN:
  // explicit absolute executable and WC required" (running nothing) when the
  // helper path or the working copy is not absolute.
  [[nodiscard]] base::Result<Receipt> NativeRun(const base::Context& ctx, const std::filesystem::path& wc,
                                                std::vector<std::string> args);

  // Fails with ErrLacksFeature(feature) unless the helper announces it; the
  // feature set comes from the cache, whose probe is "--version" through
  // NativeCommandInput with the caller's context and the full time limit.
  [[nodiscard]] base::Status NativeRequireFeature(const base::Context& ctx, std::string_view feature);

  // --- the command-line road ---

  // Runs svn once with "--non-interactive --no-auth-cache" and args in dir
  // (empty: the daemon's folder) under the client's full time limit. Refuses
  // "CFAPI projection requires the native SVN runtime; plain SVN fallback is
  // disabled" on a projecting client (before the mutation hook) and "native
  // SVN routing gap: CLI execution is disabled for this client" on a client
  // with a helper path; svn+ssh URLs need the client's SSH command ("svn+ssh
  // transport requires an installation identity and pinned known_hosts") and
  // get "@" appended when they carry a user part. Failures: "starting '%s'
  // failed: %w"; "komenda '%s' anulowana/przekroczono czas: %v%s" after a
  // time-out or cancellation; CliFault of "command '%s' failed: %v%s"; with
  // "--xml", "command '%s' returned non-UTF-8 XML: %w".
  [[nodiscard]] CliResult Run(const base::Context& ctx, const std::filesystem::path& dir,
                              std::vector<std::string> args);
  // As Run, but standard output comes back as raw bytes, undecoded.
  [[nodiscard]] CliResult RunRaw(const base::Context& ctx, const std::filesystem::path& dir,
                                 std::vector<std::string> args);

  // The mutation end function for a command line (see BeginMutationFunc):
  // BeginMutation's result for lock, commit, unlock, remote-tree-move and
  // remote-file-delete; a function that does nothing otherwise. Never empty.
  MutationEndFunc MutationBarrier(const std::vector<std::string>& args) const;

  // --- the record ---
  const std::string& svn_path() const { return svn_path_; }
  const std::string& native_svn_path() const { return native_svn_path_; }
  base::Clock::Duration timeout() const { return timeout_; }
  // The pinned SSH command line, "" when none was built.
  const std::string& ssh_command() const { return ssh_command_; }
  const talk::Logger& logger() const { return lg_; }
  bool projecting() const { return static_cast<bool>(projection_remove_); }
  const ProjectionRemoveFunc& projection_remove() const { return projection_remove_; }
  const ProjectionCompleteFunc& projection_complete() const { return projection_complete_; }
  // True when operations take the helper road.
  bool UsesHelper() const { return !native_svn_path_.empty(); }

 private:
  [[nodiscard]] base::Result<std::optional<base::Signal>> PullSignal(const base::Context& ctx, std::string_view verb);
  CliResult RunCli(const base::Context& ctx, const std::filesystem::path& dir, std::vector<std::string> args,
                   bool raw);

  ProjectionRemoveFunc projection_remove_;
  ProjectionCompleteFunc projection_complete_;
  BeginMutationFunc begin_mutation_;
  FeatureCache* feature_cache_;
  ProcessBudget* budget_;
  std::string svn_path_;
  std::string native_svn_path_;
  base::Clock::Duration timeout_;
  talk::Logger lg_;
  std::string ssh_command_;
  std::mutex mu_;
};

// The argument units of a text: twice its UTF-16 code units, plus 3.
size_t NativeArgumentUnits(std::string_view text);

// Targets for the helper, in input order: absolute paths made relative to
// root, the root itself dropped, every path then checked against the
// canonical relative path rule. Fails with "native SVN: invalid relative path
// %q" quoting the path as given. Backslashes are kept (and so refused): on
// this system they are part of a file name, not a separator.
[[nodiscard]] base::Result<std::vector<std::string>> NativeRelatives(std::string_view root,
                                                                     const std::vector<std::string>& paths);

// The canonical relative path rule shared with the helper.
bool IsCanonicalRelative(std::string_view p);

// Consecutive batches of at most 512 paths whose units add up to at most
// 12,000 (a single longer path forms a batch alone).
std::vector<std::vector<std::string>> NativeBatches(const std::vector<std::string>& paths);

// The folder a helper child starts in. Linux has no short-path limit, so it
// is the folder itself (empty keeps the daemon's).
std::filesystem::path NativeProcessDirectory(const std::filesystem::path& folder);

// Targets for svn: absolute paths under root become relative ("." for the
// root), others stay; a path with "@" gets "@" appended.
std::vector<std::string> Relativize(std::string_view root, const std::vector<std::string>& paths);
// path with "@" appended when it contains "@", so svn reads no peg revision.
std::string PegSafe(std::string_view path);

namespace detail {

// The standard-error handler of a commit with progress lines: consumes
// "tavrel-progress\t..." lines, updates the counters and calls fn; passes
// every other line on.
base::LineHandler ProgressSplitter(CommitProgressFunc fn);

// The standard-output handler of a projected update or cleanup: answers the
// helper's projection requests through ChildInput and hands every other line
// on to the receipt. The first failure of the channel closes the helper's
// standard input, cancels the command (abort) and is returned by every
// later line.
base::LineHandler ProjectionSplitter(const base::Context& cmd_ctx, const std::string& root, const std::string& token,
                                     const ProjectionRemoveFunc& remove, base::CancelFunc abort);

}  // namespace detail

}  // namespace tavrel::client
