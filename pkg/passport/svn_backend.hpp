// svn_backend.hpp: the plain lock backend over the daemon's Subversion
// client.
//
// SVNBackend inspects, takes and removes the Subversion lock of one file of
// the working copy WC, releases by token where the client can, and lists the
// needs-lock paths. It offers no durable intents. Through the native helper
// the client refuses forced locks, so take-overs and renewals need a client
// on the svn command line.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "pkg/client/client.hpp"
#include "pkg/passport/backend.hpp"

namespace tavrel::passport {

class SVNBackend : public Backend, public ReleaseReceiptBackend, public NeedsLockLister {
 public:
  SVNBackend(std::shared_ptr<client::Client> c, std::string wc) : Client(std::move(c)), WC(std::move(wc)) {}

  // Every operation fails with "passport SVN backend: nil client" without a
  // client, except ReleaseToken, which then gives no receipt.
  [[nodiscard]] base::Result<std::optional<passport::Lock>> Inspect(const base::Context& ctx,
                                                                    const std::string& path) override;
  // Locks the one path; on success the lock is read back, and that
  // reading's lock (or none) and failure are the answer.
  [[nodiscard]] LockOutcome Lock(const base::Context& ctx, const std::string& path, const std::string& comment,
                                 bool force) override;
  [[nodiscard]] OutputOutcome Unlock(const base::Context& ctx, const std::string& path) override;
  // The release of the client's ReleaseLock; no receipt, output or error
  // when the client has none.
  [[nodiscard]] ReleaseOutcome ReleaseToken(const base::Context& ctx, const std::string& path,
                                            const std::string& token) override;
  // The paths under wc that carry svn:needs-lock but not tavrel:append-only,
  // relative with "/" separators.
  [[nodiscard]] base::Result<std::set<std::string>> NeedsLockPaths(const base::Context& ctx,
                                                                   const std::string& wc) override;

  std::shared_ptr<client::Client> Client;
  std::string WC;
};

}  // namespace tavrel::passport
