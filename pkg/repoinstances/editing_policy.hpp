// editing_policy.hpp: bringing a working copy's files in line with its
// editing policy at every read-write start.
//
// With edit passports on every file carries svn:needs-lock (read-only until
// borrowed); with them off the marking goes. The marking itself is the
// passport package's; this decides when it runs, retries it after
// publications when it could not finish, keeps it from overlapping a
// publication, and records the outcome.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/client/client.hpp"
#include "pkg/config/config.hpp"
#include "pkg/errmap/errmap.hpp"
#include "pkg/runtime/host_gate.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::repoinstances {

// state/editing-policy: the last applied policy and a line feed.
inline constexpr const char* kEditingPolicyFile = "editing-policy";

namespace detail {

// One attempt; answers true when it must be tried again later (dirty
// working copy, borrowed files skipped).
bool applyEditingPolicyMigration(const base::Context& ctx, const config::Repo& repo, client::Client& client,
                                 const std::string& wc, const std::filesystem::path& state_dir,
                                 const std::string& instance_id, bool passports, errmap::Sink* sink,
                                 const talk::Logger& logger);

// Runs an operation under the publication service's working-copy write guard.
using writeGuardFunc = std::function<base::Status(const base::Context&, const std::function<base::Status()>&)>;
// applyEditingPolicyMigration bound to one repository.
using migrateFunc = std::function<bool(const base::Context&)>;

// Waits for wakes (one after each published batch) and tries the migration
// once per wake, under the guard, a publication slot and the repository
// mutex (each when given), until it completes or ctx ends.
void retryEditingPolicyMigration(const base::Context& ctx, base::WakeOne& wake, runtime::Gate* gate,
                                 runtime::RepoMutex* mutex, const std::string& repo_url, const writeGuardFunc& guard,
                                 const migrateFunc& migrate, const talk::Logger& logger);

// Writes the applied policy; a failure is only logged.
void writeAppliedEditingPolicy(const std::filesystem::path& state_dir, const std::string& policy,
                               const talk::Logger& logger);

// Logs a migration that could not finish and records it in sink (may be
// null). direction: "włączenie" or "wyłączenie".
void reportEditingPolicyBlocked(const base::Error& err, const std::string& direction, errmap::Sink* sink,
                                const talk::Logger& logger);

}  // namespace detail
}  // namespace tavrel::repoinstances
