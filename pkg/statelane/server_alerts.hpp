// server_alerts.hpp: the alerts of the user's servers, read into one inbox
// per server and realm and listed as server notices.
//
// One alert task per server learns the realm from the server's client views,
// reads the realm's mailbox ("alerts/<realm id>" beside the client's service
// folder, its "snapshot.json") with history reads once a minute, backing off
// to five minutes while reads fail, and hands each snapshot to the realm's
// inbox. ServerAlertSources is the registry of the inboxes and the contract
// server's source of server notices.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/alertchannel/alertchannel.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/client/client.hpp"
#include "pkg/client/history.hpp"
#include "pkg/clientview/clientview.hpp"
#include "pkg/ipcserver/services.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::statelane {

// The reads the alert task needs of a server's Subversion client.
class AlertReader {
 public:
  virtual ~AlertReader() = default;
  [[nodiscard]] virtual base::Result<int64_t> Revision(const base::Context& ctx, const std::string& url) = 0;
  [[nodiscard]] virtual base::Result<std::vector<client::HistoryEntry>> HistoryList(const base::Context& ctx,
                                                                                    const std::string& url,
                                                                                    int64_t revision) = 0;
  [[nodiscard]] virtual base::Result<int64_t> HistoryFetchFile(const base::Context& ctx, const std::string& url,
                                                               int64_t revision, const std::string& out) = 0;
};

// The reader over a client that offers history reads; null for one that
// does not (then the server has no alert task).
std::shared_ptr<AlertReader> ClientAlertReader(std::shared_ptr<client::Client> svn);

// The first read after the realm is known comes at once; then every minute,
// doubling after each failure up to five minutes. Each read gets 20 seconds.
inline constexpr base::Clock::Duration kAlertReadInterval = std::chrono::seconds(60);
inline constexpr base::Clock::Duration kAlertReadBackoffCap = std::chrono::seconds(300);
inline constexpr base::Clock::Duration kAlertReadBudget = std::chrono::seconds(20);
// Test setting: a duration text ("2s") from 1 ms to kAlertReadInterval that
// replaces the minute between two reads that succeed, so that end-to-end
// tests need not wait it out; the back-off doubles from it.
inline constexpr char kAlertReadIntervalEnv[] = "TAVREL_TEST_ALERT_READ_INTERVAL";

// The setting's value (value null: unset); a text that is not such a
// duration is none too, and logged.
std::optional<base::Clock::Duration> AlertReadIntervalSetting(const char* value, const talk::Logger& log);

// The registry of the inboxes and the source of server notices. Made with
// std::make_shared: its tasks keep it alive.
class ServerAlertSources : public ipcserver::ServerNoticeSource,
                           public std::enable_shared_from_this<ServerAlertSources> {
 public:
  // read_interval: the wait between two reads that succeed.
  explicit ServerAlertSources(base::Clock::Duration read_interval = kAlertReadInterval) : readInterval(read_interval) {}

  // Starts the server's alert task under ctx (counted in the lifetime it
  // carries) and answers the view sink: it offers a view to the task without
  // waiting, dropping it when one is already waiting. A task started earlier
  // for the server loses its inbox from the list at once and ends at its
  // next realm change.
  std::function<void(const clientview::View&)> start(const base::Context& ctx, std::shared_ptr<AlertReader> reader,
                                                     const std::string& server_id, const std::string& client_id,
                                                     const std::string& service_url, const std::string& cache_path);

  // The notices of every registered inbox (servers in no fixed order).
  std::vector<contract::v1::Notice> Notices() override;
  // Passes the identifier to every registered inbox; the first failure.
  [[nodiscard]] base::Status Ack(const std::string& notice_id) override;

 private:
  struct task;
  void run(const std::shared_ptr<task>& t);
  // Under mu: stores the inbox as the server's when the token still owns it.
  bool publish(const std::string& server_id, const std::shared_ptr<const int>& token,
               std::shared_ptr<alertchannel::Inbox> inbox);
  void release(const std::string& server_id, const std::shared_ptr<const int>& token);

  const base::Clock::Duration readInterval;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<alertchannel::Inbox>> boxes;  // guarded by mu
  std::map<std::string, std::shared_ptr<const int>> owners;           // guarded by mu
};

namespace detail {

// The alert mailbox of a realm beside the client's service folder: the
// service URL with its "/clients/<client id>" suffix replaced by
// "/alerts/<realm id>". Errors: the UUID parser's, the URL splitter's,
// "invalid alert service URL", "unrecognised service URL layout".
[[nodiscard]] base::Result<std::string> mailboxURL(const std::string& service_url, const std::string& client_id,
                                                   const std::string& realm_id);

// The checked snapshot of the mailbox at its current revision, fetched into
// a temporary folder inside folder that goes on every return path. Errors:
// the reader's, "invalid alert snapshot size", "missing alert snapshot",
// "alert snapshot too large", and those of alertchannel::Decode.
[[nodiscard]] base::Result<alertchannel::Snapshot> readAlertSnapshot(const base::Context& ctx, AlertReader& reader,
                                                                     const std::string& mailbox_url,
                                                                     const std::string& realm_id,
                                                                     const std::filesystem::path& folder);

}  // namespace detail
}  // namespace tavrel::statelane
