// svn_backend.cpp: the plain lock backend.
#include "pkg/passport/svn_backend.hpp"

#include "pkg/client/locks.hpp"
#include "pkg/passport/needs_lock.hpp"

namespace tavrel::passport {

namespace {

base::Error nilClient() { return base::Error::New("passport SVN backend: nil client"); }

}  // namespace

base::Result<std::optional<Lock>> SVNBackend::Inspect(const base::Context& ctx, const std::string& path) {
  if (!Client) return base::Fail(nilClient());
  auto info = TAVREL_TRY(Client->LockInfo(ctx, WC, path));
  if (!info) return std::optional<passport::Lock>();
  return std::optional<passport::Lock>(passport::Lock{info->Token, info->Owner, info->Comment});
}

LockOutcome SVNBackend::Lock(const base::Context& ctx, const std::string& path, const std::string& comment,
                             bool force) {
  if (!Client) return {std::nullopt, "", base::Fail(nilClient())};
  client::TextOutcome out = Client->LockWithComment(ctx, WC, {path}, comment, force);
  if (!out.err) return {std::nullopt, out.text, out.err};
  auto lock = Inspect(ctx, path);
  if (!lock) return {std::nullopt, out.text, base::Fail(lock.error())};
  return {*lock, out.text, base::Ok()};
}

OutputOutcome SVNBackend::Unlock(const base::Context& ctx, const std::string& path) {
  if (!Client) return {"", base::Fail(nilClient())};
  client::TextOutcome out = Client->Unlock(ctx, WC, {path});
  return {out.text, out.err};
}

ReleaseOutcome SVNBackend::ReleaseToken(const base::Context& ctx, const std::string& path, const std::string& token) {
  auto* releaser = client::Offering(Client.get(), client::Operation::kReleaseLock);
  if (releaser == nullptr) return {std::nullopt, "", base::Ok()};
  client::LockRelease r = releaser->ReleaseLock(ctx, WC, path, token);
  return {r.Receipt, r.Output, r.Err};
}

base::Result<std::set<std::string>> SVNBackend::NeedsLockPaths(const base::Context& ctx, const std::string& wc) {
  if (!Client) return base::Fail(nilClient());
  const client::PropertyMap needs = TAVREL_TRY(Client->PropList(ctx, wc, kNeedsLockProperty));
  const client::PropertyMap append_only = TAVREL_TRY(Client->PropList(ctx, wc, kAppendOnlyProperty));
  std::set<std::string> out;
  for (const auto& [path, set] : needs) {
    if (set && !append_only.contains(path)) out.insert(path);
  }
  return out;
}

}  // namespace tavrel::passport
