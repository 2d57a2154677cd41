// rw_settings.hpp: a read-write repository's scanner options, publication
// rules and publication service, from its configuration.
//
// Every default the daemon applies on top of config.json lives here. The
// publication service is assembled whole: its delegates (the commit
// transaction over the working-copy recovery, the scanner, the status
// observer and views of the live record, passports when the policy needs
// them) are fixed at construction, so everything the service reports or
// asks for is wired before it exists.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/client/client.hpp"
#include "pkg/commit/service.hpp"
#include "pkg/commit/wc_recovery.hpp"
#include "pkg/config/config.hpp"
#include "pkg/repoinstances/runtime.hpp"
#include "pkg/talk/logger.hpp"
#include "pkg/watcher/watcher.hpp"

namespace tavrel::repoinstances {

// The publication latency of new files, which is also how long a known
// path must stay missing before the scanner reports it deleted.
inline constexpr std::chrono::seconds kPublicationLatency{300};
// Test setting: a duration text ("2s") from 1 ms to kPublicationLatency that
// replaces both waits and caps the quiet periods of changed and renamed
// files (two minutes, at most five, and one), so that end-to-end tests need
// not wait out minutes.
inline constexpr char kPublicationLatencyEnv[] = "TAVREL_TEST_PUBLICATION_LATENCY";
namespace detail {
// The setting's value (value null: unset); a text that is not such a
// duration is none too, and logged.
std::optional<std::chrono::nanoseconds> publicationLatencySetting(const char* value, const talk::Logger& log);
}  // namespace detail
// The commit interval of a repository whose record names none: the
// publication window, the poll of the server, and twice the scan period.
inline constexpr std::chrono::seconds kDefaultCommitInterval{30};
// Test setting: a duration text from 1 s to kDefaultCommitInterval that
// replaces that default (a record's own interval still holds), so that
// end-to-end tests need not wait out the window and the poll.
inline constexpr char kCommitIntervalEnv[] = "TAVREL_TEST_COMMIT_INTERVAL";
namespace detail {
std::optional<std::chrono::nanoseconds> commitIntervalSetting(const char* value, const talk::Logger& log);
// The repository's commit interval: its record's, else the default above.
std::chrono::nanoseconds commitInterval(const config::Repo& repo);
}  // namespace detail
// The longest shutdown drain of a publication service, whatever the
// repository's shutdown commit timeout says: the drain runs inside the
// instance's stop, which the daemon gives 35 seconds, and the rest of that
// stop (the scanner, the passports) needs its part of them. A commit the
// drain cuts off is settled from its journal at the next start.
inline constexpr std::chrono::seconds kShutdownDrainLimit{25};

namespace detail {

struct watcherSettings {
  watcher::Options options;
  std::chrono::nanoseconds latency{kPublicationLatency};
};
watcherSettings buildWatcherOptions(const config::Repo& repo, const std::filesystem::path& manifest,
                                    const std::filesystem::path& busy_marker);
commit::Rules buildCommitRules(const config::Repo& repo, std::chrono::nanoseconds latency);

// What buildCommitService wires into the service.
struct commitServiceInputs {
  config::Repo repo;
  std::shared_ptr<client::Client> client;
  // The service's second client, for its commits' HEAD reads (may be null).
  std::shared_ptr<client::Client> headClient;
  commit::Rules rules;
  std::shared_ptr<runtime::Gate> gate;
  std::shared_ptr<runtime::RepoMutex> mutex;
  std::string instanceID;
  std::shared_ptr<errmap::Sink> sink;  // may be null
  ipcserver::Server* ipc = nullptr;    // may be null
  std::shared_ptr<ipcserver::RepoState> state;
  std::shared_ptr<PassportManager> passports;  // may be null
  std::shared_ptr<activity::Journal> activity;
  // The scanner the service is bound to (may be null in tests).
  std::shared_ptr<watcher::Scanner> scanner;
  // Explorer anchors only: the bound revision of the virtual-folder merge.
  std::function<base::Result<int64_t>()> anchorMergeRevision;
  // Before each publication; its error holds the publication (may be empty).
  std::function<base::Status(const base::Context&)> checkPublication;
};

// The service and the parts the pipeline keeps a hand on.
struct commitAssembly {
  std::shared_ptr<commit::Service> service;
  std::shared_ptr<commit::WorkingCopyRecovery> recovery;
  // Called after every published batch, once the wiring is complete; safe
  // to set while the service runs.
  std::function<void(std::function<void()>)> setOnBatchPublished;
};

[[nodiscard]] base::Result<commitAssembly> buildCommitService(const commitServiceInputs& in);

}  // namespace detail
}  // namespace tavrel::repoinstances
