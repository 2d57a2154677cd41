// client.cpp: construction of the client record and the commit progress mark.
#include "pkg/client/client.hpp"

#include <any>

#include "pkg/client/exec_client.hpp"
#include "pkg/client/ssh.hpp"

namespace tavrel::client {
namespace {
const char kProgressKey = 0;
const char kStartKey = 0;
}  // namespace

base::Context WithCommitProgress(const base::Context& ctx, CommitProgressFunc fn) {
  if (!fn) return ctx;
  return base::Context::WithValue(ctx, &kProgressKey, std::move(fn));
}

const CommitProgressFunc* CommitProgressOf(const base::Context& ctx) {
  return ctx.Value<CommitProgressFunc>(&kProgressKey);
}

base::Context WithCommitStart(const base::Context& ctx, CommitStartFunc fn) {
  if (!fn) return ctx;
  return base::Context::WithValue(ctx, &kStartKey, std::move(fn));
}

const CommitStartFunc* CommitStartOf(const base::Context& ctx) { return ctx.Value<CommitStartFunc>(&kStartKey); }

ExecClient::ExecClient(Options opts, FeatureCache* cache, ProcessBudget* budget)
    : projection_remove_(std::move(opts.ProjectionRemove)),
      projection_complete_(std::move(opts.ProjectionComplete)),
      begin_mutation_(std::move(opts.BeginMutation)),
      feature_cache_(cache != nullptr ? cache : &NativeFeatureCache()),
      budget_(budget != nullptr ? budget : &NativeProcessBudget()),
      svn_path_(opts.SvnPath.empty() ? "svn" : opts.SvnPath),
      native_svn_path_(std::move(opts.NativeSVNPath)),
      timeout_(opts.Timeout > base::Clock::Duration::zero()
                   ? opts.Timeout
                   : std::chrono::duration_cast<base::Clock::Duration>(kDefaultTimeout)),
      lg_(talk::With(opts.LogScope)),
      keep_missing_(opts.KeepMissing && !projection_remove_) {
  if (!opts.SSHIdentityFile.empty() || !opts.SSHKnownHosts.empty()) {
    std::optional<std::string_view> host;
    if (!opts.SSHHostName.empty()) host = opts.SSHHostName;
    ssh_command_ = BuildSSHCommand(opts.SSHIdentityFile, opts.SSHKnownHosts, opts.SSHPort, host);
  }
}

std::shared_ptr<Client> New(Options opts) { return std::make_shared<ExecClient>(std::move(opts)); }

}  // namespace tavrel::client
