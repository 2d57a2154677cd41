/*
 * Polls a server's alert mailbox in the background and keeps the resulting notices ready for
 * callers. start launches a run loop and returns a callback that hands it client views; the view's
 * realm decides the mailbox address and the local inbox file. From then on a timer drives the
 * reads: a snapshot is fetched into a scratch folder, decoded and offered to the inbox, with
 * longer waits after failures. Notices and Ack work on the inboxes published under mu, where an
 * owner token per server keeps a replaced loop from touching its successor's inbox.
 */
#include "pkg/statelane/server_alerts.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/duration.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/base/url.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/clientprofile/folders.hpp"
#include "pkg/config/test_settings.hpp"
#include "pkg/runtime/lifetime.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::statelane {

namespace fs = std::filesystem;

namespace {

// Until the realm is known there is nothing to read; the timer is set far
// out and does nothing without an inbox.
constexpr base::Clock::Duration kAlertIdleWait = std::chrono::hours(1);
constexpr std::string_view kSnapshotName = "snapshot.json";

class historyAlertReader final : public AlertReader {
 public:
  historyAlertReader(std::shared_ptr<client::Client> svn, client::Client* history)
      : svn_(std::move(svn)), history_(history) {}
  base::Result<int64_t> Revision(const base::Context& ctx, const std::string& url) override {
    return svn_->Revision(ctx, url);
  }
  base::Result<std::vector<client::HistoryEntry>> HistoryList(const base::Context& ctx, const std::string& url,
                                                              int64_t revision) override {
    return history_->HistoryList(ctx, url, revision);
  }
  base::Result<int64_t> HistoryFetchFile(const base::Context& ctx, const std::string& url, int64_t revision,
                                         const std::string& out) override {
    return history_->HistoryFetchFile(ctx, url, revision, out);
  }

 private:
  std::shared_ptr<client::Client> svn_;
  client::Client* history_;  // the same object as svn_
};

// A folder removed with its content when the guard goes.
struct removedFolder {
  fs::path path;
  ~removedFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

std::optional<base::Clock::Duration> AlertReadIntervalSetting(const char* value, const talk::Logger& log) {
  return config::TestDurationSetting(kAlertReadIntervalEnv, value, std::chrono::milliseconds(1), kAlertReadInterval,
                                     log);
}

std::shared_ptr<AlertReader> ClientAlertReader(std::shared_ptr<client::Client> svn) {
  // The result is null when the client does not offer history or has it disabled. That null must
  // not reach start, since the loop dereferences its reader at the first read.
  auto* history = client::Offering(svn.get(), client::Operation::kHistory);
  if (history == nullptr || !history->HistoryEnabled()) return nullptr;
  return std::make_shared<historyAlertReader>(std::move(svn), history);
}

base::Result<std::string> detail::mailboxURL(const std::string& service_url, const std::string& client_id,
                                             const std::string& realm_id) {
  const base::Uuid realm = TAVREL_TRY(base::Uuid::Parse(realm_id));
  const base::URLParts parts = TAVREL_TRY(base::SplitURL(service_url));
  if (parts.scheme != "svn+ssh" || parts.host.empty() || parts.has_query || parts.has_fragment) {
    return base::Fail("invalid alert service URL");
  }
  std::string_view path = parts.path;
  if (path.ends_with('/')) path.remove_suffix(1);
  // For client c1 the path /base/clients/c1/ loses its slash and then this suffix, so the mailbox
  // path is /base/alerts/ plus the realm. An empty path is accepted and gives /alerts/ plus the
  // realm, while /base/other is refused.
  const std::string suffix = "/clients/" + client_id;
  if (path.ends_with(suffix)) {
    path.remove_suffix(suffix.size());
  } else if (!path.empty()) {
    return base::Fail("unrecognised service URL layout");
  }
  // Without a query or fragment the path is the URL's tail; the realm goes
  // in its canonical form, so no character of it needs escaping.
  const std::string_view prefix = std::string_view(service_url).substr(0, service_url.size() - parts.path.size());
  std::string joined = base::CleanPath(std::string(path) + "/alerts/" + realm.String());
  if (!joined.starts_with('/')) joined.insert(joined.begin(), '/');
  return std::string(prefix) + joined;
}

base::Result<alertchannel::Snapshot> detail::readAlertSnapshot(const base::Context& ctx, AlertReader& reader,
                                                               const std::string& mailbox_url,
                                                               const std::string& realm_id, const fs::path& folder) {
  // One revision is fixed for both the listing and the fetch, so the size tested below belongs to
  // the content that is downloaded, even if a new snapshot is committed in between.
  const int64_t revision = TAVREL_TRY(reader.Revision(ctx, mailbox_url));
  const std::vector<client::HistoryEntry> entries = TAVREL_TRY(reader.HistoryList(ctx, mailbox_url, revision));
  const auto entry = std::find_if(entries.begin(), entries.end(),
                                  [](const client::HistoryEntry& e) { return e.Name == kSnapshotName; });
  if (entry == entries.end()) return base::Fail("missing alert snapshot");
  if (entry->Kind != "file" || entry->Size < 0 || entry->Size > static_cast<int64_t>(alertchannel::kMaxSnapshotBytes)) {
    return base::Fail("invalid alert snapshot size");
  }

  const fs::path scratch = folder / (".alert-read-" + TAVREL_TRY(base::RandomHex()));
  TAVREL_TRY(base::MakeDirs(scratch, 0700));
  // It has to be a named local, as a temporary would delete the folder at once. From here on each
  // return, including a failed TAVREL_TRY, removes the folder.
  const removedFolder guard{scratch};
  const fs::path file = scratch / kSnapshotName;
  const int64_t fetched =
      TAVREL_TRY(reader.HistoryFetchFile(ctx, mailbox_url + "/" + std::string(kSnapshotName), revision, file));
  if (fetched > static_cast<int64_t>(alertchannel::kMaxSnapshotBytes)) return base::Fail("alert snapshot too large");
  // Reading one byte past the limit keeps a file that is too long from being cut to exactly the
  // limit and passed on as if it were whole.
  const std::string bytes =
      TAVREL_TRY(base::ReadFilePrefix(file, alertchannel::kMaxSnapshotBytes + 1, base::FileLinks::kRefuse));
  alertchannel::Decoded decoded = alertchannel::Decode(bytes, realm_id);
  if (!decoded.status) return base::Fail(decoded.status.error());
  return std::move(*decoded.snapshot);
}

// The loop, the view callback and the timer callbacks each hold this by shared_ptr, so a late call
// still finds it alive after run has returned. The fields above slotMu are set before the loop
// starts and not written again, hence no lock.
struct ServerAlertSources::task {
  base::Context ctx = base::Context::Background();
  std::shared_ptr<AlertReader> reader;
  std::string server;
  std::string client;
  std::string serviceURL;
  fs::path folder;  // of the cached client view
  std::shared_ptr<const int> token;

  std::mutex slotMu;
  std::optional<clientview::View> slot;  // guarded by slotMu
  base::WakeOne viewArrived;
  base::WakeOne timerFired;
};

std::function<void(const clientview::View&)> ServerAlertSources::start(
    const base::Context& ctx, std::shared_ptr<AlertReader> reader, const std::string& server_id,
    const std::string& client_id, const std::string& service_url, const std::string& cache_path) {
  auto t = std::make_shared<task>();
  t->ctx = ctx;
  t->reader = std::move(reader);
  t->server = server_id;
  t->client = client_id;
  t->serviceURL = service_url;
  t->folder = fs::path(cache_path).parent_path();
  // The number is never read; the owner checks compare the pointers.
  t->token = std::make_shared<const int>(0);
  {
    // Ownership is taken before the launch below, or the new loop might not find its own token and
    // would stop. Erasing the old inbox hides its notices until the new loop publishes.
    std::lock_guard lock(mu);
    owners[server_id] = t->token;
    boxes.erase(server_id);
  }
  runtime::Go(ctx, "the alert reader of server " + server_id, [self = shared_from_this(), t] { self->run(t); });
  return [t](const clientview::View& view) {
    std::lock_guard lock(t->slotMu);
    // A view that arrives while another still waits is dropped, not queued, and sends no signal.
    if (t->slot) return;
    t->slot = view;
    t->viewArrived.Signal();
  };
}

void ServerAlertSources::run(const std::shared_ptr<task>& t) {
  const std::shared_ptr<base::Clock>& clock = t->ctx.GetClock();
  const talk::Logger log = talk::With("alerts:" + t->server);
  std::string realm;
  std::string mailbox;
  std::shared_ptr<alertchannel::Inbox> inbox;
  base::Clock::Duration delay = readInterval;
  bool failing = false;
  base::Timer timer;
  base::Clock::TimePoint due;
  // The due time is kept beside the timer because Stop cannot take back a wake-up that has already
  // been signalled; the loop checks such a wake-up against it.
  const auto arm = [&](base::Clock::Duration d) {
    timer.Stop();
    due = clock->Now() + d;
    timer = clock->AfterFunc(due, [t] { t->timerFired.Signal(); });
  };
  const auto read = [&] {
    if (!inbox) return;
    auto [read_ctx, cancel] = base::Context::WithTimeout(t->ctx, kAlertReadBudget);
    auto snapshot = detail::readAlertSnapshot(read_ctx, *t->reader, mailbox, realm, t->folder);
    cancel();
    std::optional<base::Error> failure;
    if (!snapshot) {
      failure = snapshot.error();
    } else if (auto accepted = inbox->Accept(clock->WallNow(), *snapshot); !accepted) {
      // A snapshot that was read but is refused by the inbox counts as a failure, just like one
      // that could not be read.
      failure = accepted.error();
    }
    if (failure) {
      // A mailbox that is not there yet or a server that is away is the
      // inbox's staleness, not a fault worth a log line a minute: one line
      // when reads start failing tells why the notices grow stale.
      if (!failing) log.Infof("alert mailbox not read, retrying with backoff: %v", *failure);
      failing = true;
      inbox->Failed();
      // With an interval of 60 s, failures in a row wait 120, 240 and 480 s, as far as the cap
      // allows, and one success returns to 60 s. The wait is counted from the end of the read.
      delay = std::min(delay * 2, kAlertReadBackoffCap);
    } else {
      failing = false;
      delay = readInterval;
    }
    arm(delay);
  };

  arm(kAlertIdleWait);
  for (;;) {
    base::Signal view_ready = t->viewArrived.Ready();
    base::Signal timer_ready = t->timerFired.Ready();
    auto which = base::Wait(t->ctx, {&view_ready, &timer_ready});
    if (!which) break;
    if (*which == 1) {
      t->timerFired.Take();
      // A wake-up of a timer replaced meanwhile comes early: ignored.
      if (clock->Now() >= due) read();
      continue;
    }
    // The signal is taken before the slot is emptied. The other way round, a view stored between
    // the two steps would lose its signal, and as a full slot turns later views away, the loop
    // would not be woken for a view again.
    t->viewArrived.Take();
    std::optional<clientview::View> view;
    {
      std::lock_guard lock(t->slotMu);
      view.swap(t->slot);
    }
    // A view of the current realm changes nothing, as its inbox is already open. realm is assigned
    // only after a successful open, so each continue below leaves the old mailbox in use and lets
    // the next view try again.
    if (!view || view->ClientID != t->client || view->RealmID == realm) continue;
    auto url = detail::mailboxURL(t->serviceURL, t->client, view->RealmID);
    if (!url) continue;
    auto dir_name = clientprofile::StateDirName(view->RealmID);
    if (!dir_name) continue;
    alertchannel::Opened opened =
        alertchannel::Open(t->folder / ("alerts-" + *dir_name + ".json"), t->server, view->RealmID, clock);
    if (opened.error) log.Warnf("cannot restore local alert inbox: %v", *opened.error);
    if (!opened.inbox) continue;
    realm = view->RealmID;
    mailbox = std::move(*url);
    inbox = std::move(opened.inbox);
    // False means that this loop no longer owns the server's entry, so it ends; release then finds
    // a foreign token or none and leaves the maps alone.
    if (!publish(t->server, t->token, inbox)) break;
    read();
  }
  timer.Stop();
  release(t->server, t->token);
}

bool ServerAlertSources::publish(const std::string& server_id, const std::shared_ptr<const int>& token,
                                 std::shared_ptr<alertchannel::Inbox> inbox) {
  std::lock_guard lock(mu);
  const auto owner = owners.find(server_id);
  if (owner == owners.end() || owner->second != token) return false;
  boxes[server_id] = std::move(inbox);
  return true;
}

void ServerAlertSources::release(const std::string& server_id, const std::shared_ptr<const int>& token) {
  std::lock_guard lock(mu);
  const auto owner = owners.find(server_id);
  if (owner == owners.end() || owner->second != token) return;
  owners.erase(owner);
  boxes.erase(server_id);
}

std::vector<contract::v1::Notice> ServerAlertSources::Notices() {
  // mu stays locked during the calls into the inboxes, so nothing they run may call back into this
  // object.
  std::lock_guard lock(mu);
  std::vector<contract::v1::Notice> out;
  for (const auto& [server, inbox] : boxes) {
    std::vector<contract::v1::Notice> n = inbox->Notices();
    out.insert(out.end(), std::make_move_iterator(n.begin()), std::make_move_iterator(n.end()));
  }
  return out;
}

base::Status ServerAlertSources::Ack(const std::string& notice_id) {
  std::lock_guard lock(mu);
  base::Status first = base::Ok();
  // The id does not tell which server it belongs to, so each inbox is asked, and a failure in one
  // does not keep it from the rest. The first error is answered; without inboxes the result is Ok.
  for (const auto& [server, inbox] : boxes) {
    base::Status st = inbox->Ack(notice_id);
    if (!st && first) first = std::move(st);
  }
  return first;
}

}  // namespace tavrel::statelane
