// runner.cpp: the helper command runner and the target-list helpers.
#include <algorithm>
#include <mutex>
#include <utility>

#include "internal/processoutput/processoutput.hpp"
#include "pkg/base/ascii.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/base/split.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/client/exec_client.hpp"
#include "pkg/client/failure.hpp"
#include "pkg/client/op_support.hpp"
#include "pkg/client/pull_pause.hpp"
#include "pkg/client/ssh.hpp"
#include "pkg/runtime/sync_pause.hpp"

namespace tavrel::client {
namespace {

// The barrier compares these with the first argument exactly. "update" and "cleanup" are not
// listed, so they run without calling begin_mutation_.
const std::vector<std::string>& MutationVerbs() {
  static const std::vector<std::string> v = {"lock", "commit", "unlock", "remote-tree-move", "remote-file-delete"};
  return v;
}

}  // namespace

// Counts UTF-16 units, then doubles them and adds 3 for the argument: seventy "x" give 143, "ż"
// gives 5, a character outside the BMP gives 7 and an empty string 3. NativeBatches and the budget
// check in NativeCommandInput both rely on this measure.
size_t NativeArgumentUnits(std::string_view text) {
  size_t units = 0;
  while (!text.empty()) {
    base::DecodedRune r = base::DecodeRune(text);
    units += r.rune >= 0x10000 ? 2 : 1;
    text.remove_prefix(r.size);
  }
  return 2 * units + 3;
}

bool IsCanonicalRelative(std::string_view p) {
  if (p.empty() || p == "." || p.front() == '/') return false;
  // The explicit length 5 is needed because the set contains a NUL. Built from the bare literal,
  // the view would end there and let carriage returns and line feeds through.
  if (p.find_first_of(std::string_view("\\:\0\r\n", 5)) != std::string_view::npos) return false;
  if (base::CleanPath(p) != p) return false;
  size_t i = 0;
  // The bound includes p.size() so that the last segment is checked too; after it i becomes
  // p.size() + 1 and the loop ends. Segments are compared whole and, for the two reserved names,
  // without regard to case, so "x/.SVN/y" is refused.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view s = p.substr(i, j - i);
    if (s == ".." || base::EqualFold(s, ".svn") || base::EqualFold(s, ".tavrel")) return false;
    i = j + 1;
  }
  return true;
}

// Stricter than IsCanonicalRelative, because Windows drops a trailing dot or space from a name and
// two spellings could then mean one file. The canonical check must come first: it rules out empty
// segments, on which back() would be undefined.
bool IsHelperDataPath(std::string_view p) {
  if (!IsCanonicalRelative(p)) return false;
  for (std::string_view seg : base::SplitFields(p, '/')) {
    if (seg.back() == '.' || seg.back() == ' ' || base::EqualFold(seg, ".tavrel-native-probe")) return false;
  }
  return true;
}

// Keeps the order of the input and fails as a whole on the first bad path. The root itself is
// skipped, so a list that names just the root gives an empty result and no error.
base::Result<std::vector<std::string>> NativeRelatives(std::string_view root, const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& given : paths) {
    std::string p = given;
    if (base::IsAbsPath(p)) p = detail::RelativePath(root, p);
    if (p == ".") continue;
    // This also refuses an absolute path outside root, whose relative form is not canonical. The
    // message quotes the path as it was given, not the converted one.
    if (!IsCanonicalRelative(p)) return base::Fail(base::Errorf("native SVN: invalid relative path %q", given));
    out.push_back(std::move(p));
  }
  return out;
}

// Splits greedily in input order, closing a batch at kBatchMaxPaths entries or before the weight
// would pass kBatchMaxUnits. An empty input gives no batches.
std::vector<std::vector<std::string>> NativeBatches(const std::vector<std::string>& paths) {
  std::vector<std::vector<std::string>> batches;
  size_t i = 0;
  while (i < paths.size()) {
    std::vector<std::string> batch;
    size_t weight = 0;
    while (i < paths.size() && batch.size() < kBatchMaxPaths) {
      size_t units = NativeArgumentUnits(paths[i]);
      // The test for a non-empty batch lets a path heavier than the limit travel alone. Without it
      // such a path would never be added and the outer loop would not end.
      if (!batch.empty() && weight + units > kBatchMaxUnits) break;
      batch.push_back(paths[i]);
      weight += units;
      ++i;
    }
    batches.push_back(std::move(batch));
  }
  return batches;
}

namespace {

std::mutex& PinnerMutex() {
  static std::mutex mu;
  return mu;
}

// Read and written with PinnerMutex held; the reference must not be used after the lock is gone.
CommandPinFunc& Pinner() {
  static CommandPinFunc pin;
  return pin;
}

}  // namespace

// Replaces the function for the whole process; an empty one turns pinning off. A command that has
// already copied the old function still uses it.
void SetCommandPinner(CommandPinFunc pin) {
  std::lock_guard lock(PinnerMutex());
  Pinner() = std::move(pin);
}

// Collects the exit failure, the run error and the context error in that order, so a killed helper
// reads "signal: killed" before the deadline. The exit status travels as a payload, which lets
// callers find it with base::As.
std::optional<base::Error> detail::ProcessError(const base::RunResult& r, const base::Context& cmd_ctx) {
  std::vector<base::Error> errs;
  if (r.started && !r.exit.Success()) errs.push_back(base::Error::WithPayload(r.exit, r.exit.ToString()));
  base::Status ctx_err = cmd_ctx.Err();
  // A run error that merely repeats the context's error is left out here, since the next line adds
  // that one.
  if (!r.err && !(!ctx_err && base::Is(r.err.error(), ctx_err.error()))) errs.push_back(r.err.error());
  if (!ctx_err) errs.push_back(ctx_err.error());
  if (errs.empty()) return std::nullopt;
  if (errs.size() == 1) return errs.front();
  return base::Join(std::move(errs));
}

// The function is copied under the lock and called outside it, so a slow pin does not block
// SetCommandPinner and a pin that calls it does not deadlock. The result can be called in every
// successful case.
base::Result<PinReleaseFunc> detail::PinHelperCommand(base::ProcessSpec& spec) {
  CommandPinFunc pin;
  {
    std::lock_guard lock(PinnerMutex());
    pin = Pinner();
  }
  if (!pin) return PinReleaseFunc([] {});
  PinReleaseFunc release = TAVREL_TRY(pin(spec));
  if (!release) return PinReleaseFunc([] {});
  return release;
}

std::filesystem::path NativeProcessDirectory(const std::filesystem::path& folder) { return folder; }

// Returns a callable end function even when no barrier applies, so the caller can run it without a
// check.
MutationEndFunc ExecClient::MutationBarrier(const std::vector<std::string>& args) const {
  auto nothing = [] {};
  if (args.empty() || !begin_mutation_) return nothing;
  if (std::find(MutationVerbs().begin(), MutationVerbs().end(), args.front()) == MutationVerbs().end()) return nothing;
  MutationEndFunc end = begin_mutation_();
  if (!end) return nothing;
  return end;
}

// Call this before taking mu_: a probe goes through NativeCommandInput, which locks mu_ itself.
// The recursion does not ask for the projection feature again, because "--version" is neither
// "cleanup" nor "update".
base::Status ExecClient::NativeRequireFeature(const base::Context& ctx, std::string_view feature) {
  auto features = feature_cache_->Get(ctx, native_svn_path_, [this](const base::Context& probe_ctx) {
    return NativeCommandInput(probe_ctx, {}, timeout_, std::nullopt, {"--version"});
  });
  if (!features) return base::Fail(features.error());
  if (!features->contains(feature)) return base::Fail(ErrLacksFeature(feature));
  return base::Ok();
}

base::Result<std::optional<base::Signal>> ExecClient::PullSignal(const base::Context& ctx, std::string_view verb) {
  std::optional<base::Signal> sig = runtime::PullPauseSignal(ctx);
  if (!sig || !IsPullVerb(verb)) return std::optional<base::Signal>();
  // Checked before the feature, so a pull that is already paused costs no probe of the helper.
  if (sig->Fired()) return base::Fail(ErrPullPaused());
  TAVREL_TRY(NativeRequireFeature(ctx, "pull_pause_v1"));
  return sig;
}

// For work on a local working copy: the configured timeout is lowered to kLocalCommandCap. An
// empty wc is refused here, while NativeCommandInput accepts an empty directory.
base::Result<Receipt> ExecClient::NativeRun(const base::Context& ctx, const std::filesystem::path& wc,
                                            std::vector<std::string> args, const base::json::StreamedMember* streamed) {
  if (!base::IsAbsPath(native_svn_path_) || !wc.is_absolute()) {
    return base::Fail("native SVN: explicit absolute executable and WC required");
  }
  auto limit = std::min(timeout_, std::chrono::duration_cast<base::Clock::Duration>(kLocalCommandCap));
  return NativeCommandInput(ctx, wc, limit, std::nullopt, std::move(args), streamed);
}

// Returns the receipt only when it is an object with the expected schema and a true "ok". Guards
// unwind in reverse order of declaration: pin, mailbox, cancel, slot, client lock and last the
// mutation end, so new resources must be declared with that order in mind.
base::Result<Receipt> ExecClient::NativeCommandInput(const base::Context& ctx, const std::filesystem::path& dir,
                                                     base::Clock::Duration timeout,
                                                     const std::optional<std::string>& payload,
                                                     std::vector<std::string> args,
                                                     const base::json::StreamedMember* streamed) {
  // Declared first so that it runs last, after the process ended and every
  // other resource of the call was given back.
  MutationEndFunc mutation_end = MutationBarrier(args);
  base::ScopeExit end_mutation([&] { mutation_end(); });

  if (!base::IsAbsPath(native_svn_path_) || (!dir.empty() && !dir.is_absolute()) || args.empty()) {
    return base::Fail("native SVN: invalid executable, directory or command");
  }
  // A copy, because the insert into args below may reallocate and would leave a reference
  // dangling.
  const std::string verb = args.front();
  std::optional<base::Signal> pull_signal = TAVREL_TRY(PullSignal(ctx, verb));

  std::string projection_token;
  if (projection_remove_ && (verb == "cleanup" || verb == "update")) {
    // Replay answers the helper over standard input, so even an empty payload is refused.
    if (payload) return base::Fail("projection cannot share stdin with targets");
    TAVREL_TRY(NativeRequireFeature(ctx, "workqueue_projection_v1"));
    projection_token = base::Uuid::NewRandom().String();
    // Goes straight after the verb, ahead of any "--" and targets, and before the budget is
    // counted, so the two extra arguments are included.
    args.insert(args.begin() + 1, {"--projection-replay", projection_token});
  }

  size_t units = NativeArgumentUnits(native_svn_path_);
  for (const std::string& a : args) units += NativeArgumentUnits(a);
  if (units > kNativeArgumentBudget) {
    return base::Fail("native SVN: command exceeds Windows argument budget before execution");
  }

  const base::Context traced = NativeTraceOperation(ctx, verb);
  const bool remote = IsRemoteCommand(traced);

  auto end_client_wait = NativeTraceSpan(traced, "client_wait", remote);
  // Taken before the budget slot, so commands queued on the same client do not occupy slots while
  // they wait.
  std::unique_lock client_lock(mu_);
  end_client_wait(base::Ok());

  auto end_budget_wait = NativeTraceSpan(traced, "budget_wait", remote);
  auto slot = budget_->Acquire(traced, remote);
  end_budget_wait(slot ? base::Ok() : base::Status(base::Fail(slot.error())));
  if (!slot) return base::Fail(base::Errorf("native SVN %s waiting for process slot: %w", verb, slot.error()));
  base::ScopeExit release_slot([&] { (*slot)(); });

  // The timeout starts after both waits, so queueing does not use it up. Keeping traced apart from
  // cmd_ctx lets the code below tell the caller's end from the command's own.
  auto [cmd_ctx, cancel] = base::Context::WithTimeout(traced, timeout);
  base::ScopeExit cancel_command([&] { cancel(); });

  std::unique_ptr<PullMailbox> mailbox;
  if (pull_signal) mailbox = TAVREL_TRY(PullMailbox::Open(cmd_ctx, *pull_signal, cancel));

  base::ProcessSpec spec;
  spec.program = native_svn_path_;
  spec.args = args;
  spec.cwd = NativeProcessDirectory(dir);
  // Inherited pull variables are removed first, so the child sees a mailbox only when this call
  // opened one.
  std::vector<std::string> env = WithoutPullEnvironment(SvnProcessEnvironment(CurrentEnvironment(), ssh_command_));
  if (mailbox) {
    for (std::string& e : mailbox->Environment()) env.push_back(std::move(e));
  }
  spec.env = std::move(env);

  // Dropped after the process ended; the child holds a pin of its own.
  PinReleaseFunc unpin = TAVREL_TRY(detail::PinHelperCommand(spec));
  base::ScopeExit release_pin([&] { unpin(); });

  base::RunOptions opts;
  opts.stdin_data = payload;
  opts.max_stdout = kNativeStdoutCap;
  opts.max_stderr = kNativeStderrCap;
  if (!projection_token.empty()) {
    opts.keep_stdin_open = true;
    opts.on_stdout_line =
        detail::ProjectionSplitter(cmd_ctx, dir.string(), projection_token, projection_remove_, cancel);
  }
  // The commit's targets are its input: the helper commits nothing before
  // its caller has recorded who it is.
  if (const CommitStartFunc* started = CommitStartOf(cmd_ctx); started != nullptr && verb == "commit" && payload) {
    opts.on_started = [started](pid_t pid) { return (*started)(static_cast<int>(pid)); };
  }
  if (const CommitProgressFunc* progress = CommitProgressOf(cmd_ctx);
      progress != nullptr && std::find(args.begin(), args.end(), "--progress") != args.end()) {
    opts.on_stderr_line = detail::ProgressSplitter(*progress);
  }

  auto end_process = NativeTraceSpan(traced, "process", remote);
  base::RunResult r = base::Run(cmd_ctx, spec, opts);
  std::optional<base::Error> process_error = detail::ProcessError(r, cmd_ctx);
  end_process(process_error ? base::Status(base::Fail(*process_error)) : base::Ok());
  if (mailbox) mailbox->Stop();

  const std::string out = processoutput::Text(r.stdout_data);
  const std::string err = processoutput::Text(r.stderr_data);
  const bool truncated = r.stdout_truncated || r.stderr_truncated;
  if (process_error || truncated) {
    // A pause is reported only while the caller's context is live, so the caller's own
    // cancellation wins. It needs either a forced stop that ended in cancellation, not a deadline,
    // or the helper's own report. A helper that succeeds despite the request still has its receipt
    // returned.
    if (!traced.IsDone() && mailbox && mailbox->Requested()) {
      base::Status cmd_end = cmd_ctx.Err();
      bool cancelled = !cmd_end && base::Is(cmd_end.error(), base::ErrCanceled());
      if ((mailbox->Forced() && cancelled) || NativePullCancelled(out)) return base::Fail(ErrPullPaused());
    }
    return base::Fail(NativeFault(verb, process_error, truncated, out, err));
  }

  base::json::DecodeOptions dopts;
  dopts.max_bytes = kNativeStdoutCap + 1;
  auto doc = streamed != nullptr ? base::json::DecodeStreaming(out, dopts, *streamed) : base::json::Decode(out, dopts);
  if (doc && !doc->is_object()) doc = base::Fail("json: value is not an object");
  if (!doc) return base::Fail(base::Errorf("native SVN %q returned invalid JSON: %v\n%s", verb, doc.error(), out));
  auto schema = doc->find("schema");
  auto ok = doc->find("ok");
  // Types are checked before get, so a value such as "ok":"yes" ends in the failure below and not
  // in a conversion error.
  if (schema != doc->end() && schema->is_string() && schema->get<std::string>() == kNativeSchema && ok != doc->end() &&
      ok->is_boolean() && ok->get<bool>()) {
    return std::move(*doc);
  }
  return base::Fail(NativeFault(verb, std::nullopt, false, out, err));
}

}  // namespace tavrel::client
