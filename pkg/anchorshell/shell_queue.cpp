// shell_queue.cpp: the pending shell registrations and the provider slots
// of the anchor folders.
#include "pkg/anchorshell/anchorshell.hpp"

#include "pkg/base/ascii.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/commit/errors.hpp"

namespace tavrel::anchorshell {

const base::Error& ErrAnchorShellStale() {
  static const base::Error e = base::Error::New("virtual folder location or preference changed");
  return e;
}

bool sameRegistration(const localrepo::Record& a, const localrepo::Record& b) {
  return a.OperationID == b.OperationID && a.ServerID == b.ServerID && a.RepoID == b.RepoID &&
         a.LocalPath == b.LocalPath;
}

std::string shellRootKey(std::string_view folder) { return base::AsciiLower(base::CleanPath(folder)); }

void anchorShellProvider::requestStop() {
  std::function<void()> stop;
  {
    std::lock_guard lock(mu_);
    requested_ = true;
    stop = stop_;
  }
  if (stop) stop();
}

void anchorShellProvider::setStop(std::function<void()> stop) {
  bool requested;
  {
    std::lock_guard lock(mu_);
    stop_ = stop;
    requested = requested_;
  }
  if (requested && stop) stop();
}

bool anchorShellProvider::stopRequested() const {
  std::lock_guard lock(mu_);
  return requested_;
}

bool anchorShellQueue::hasLocked(const localrepo::Record& record) const {
  const std::string key = shellRootKey(record.LocalPath);
  for (const auto& r : pending_) {
    if (shellRootKey(r.LocalPath) == key) return true;
  }
  return false;
}

base::Signal anchorShellQueue::changedSignalLocked() {
  if (!changed_) changed_.emplace();
  return *changed_;
}

void anchorShellQueue::changedLocked() {
  if (changed_) changed_->Fire();
  changed_.emplace();
}

base::Status anchorShellQueue::wait(const base::Context& ctx, const localrepo::Record& record) {
  for (;;) {
    base::Signal changed;
    {
      std::lock_guard lock(mu_);
      if (!hasLocked(record)) return base::Ok();
      changed = changedSignalLocked();
    }
    auto woke = base::Wait(ctx, {&changed});
    if (!woke) return base::Fail(woke.error());
  }
}

base::Result<anchorShellQueue::slot> anchorShellQueue::beginProvider(const localrepo::Record& record) {
  const std::string key = shellRootKey(record.LocalPath);
  std::lock_guard lock(mu_);
  if (hasLocked(record) || providers_.contains(key)) return base::Fail(commit::ErrLocalStatusBusy());
  auto provider = std::make_shared<anchorShellProvider>(record);
  providers_[key] = provider;
  runtime::OnceFunc finished([this, key, provider] {
    std::lock_guard lock(mu_);
    auto it = providers_.find(key);
    if (it != providers_.end() && it->second == provider) providers_.erase(it);
    provider->done.Fire();
    changedLocked();
  });
  return slot{provider, finished};
}

base::Status anchorShellQueue::drainProvider(const base::Context& ctx, const localrepo::Record& record) {
  std::shared_ptr<anchorShellProvider> provider;
  {
    std::lock_guard lock(mu_);
    auto it = providers_.find(shellRootKey(record.LocalPath));
    if (it != providers_.end()) provider = it->second;
  }
  if (!provider) return ctx.Err();
  if (!sameRegistration(provider->record, record)) return base::Fail(ErrAnchorShellStale());
  TAVREL_TRY(ctx.Err());
  provider->requestStop();
  auto ended = base::Wait(ctx, {&provider->done});
  if (!ended) return base::Fail(ended.error());
  return base::Ok();
}

bool anchorShellQueue::providerActive(const localrepo::Record& record) {
  std::lock_guard lock(mu_);
  return providers_.contains(shellRootKey(record.LocalPath));
}

bool anchorShellQueue::enqueue(const localrepo::Record& record) {
  std::lock_guard lock(mu_);
  for (const auto& r : pending_) {
    if (sameRegistration(r, record)) return false;
  }
  pending_.push_back(record);
  changedLocked();
  return true;
}

shellRun anchorShellQueue::runFor(
    const base::Context& ctx, const localrepo::Record* only,
    const std::function<base::Status(const base::Context&, const localrepo::Record&)>& apply) {
  localrepo::Record head;
  {
    std::lock_guard lock(mu_);
    if (active_ || pending_.empty() || (only != nullptr && !sameRegistration(pending_.front(), *only))) {
      return shellRun{false, base::Ok()};
    }
    active_ = true;
    head = pending_.front();
  }
  base::Status outcome = ctx.Err();
  if (outcome) {
    outcome = apply(ctx, head);
    // An apply that outlived its budget counts as failed.
    if (outcome) outcome = ctx.Err();
  }
  std::lock_guard lock(mu_);
  active_ = false;
  if (!outcome && !base::Is(outcome.error(), ErrAnchorShellStale())) return shellRun{true, outcome};
  // Only the runner that set active_ removes entries, so the head is still
  // the entry it applied.
  pending_.erase(pending_.begin());
  changedLocked();
  return shellRun{!pending_.empty(), base::Ok()};
}

std::vector<localrepo::Record> anchorShellQueue::pending() {
  std::lock_guard lock(mu_);
  return pending_;
}

}  // namespace tavrel::anchorshell
