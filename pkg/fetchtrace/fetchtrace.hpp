// fetchtrace.hpp: the opt-in timing capture of on-demand downloads. One
// trace per daemon run writes the helper's callback records, the daemon's
// handling of each fetch request and the Subversion commands a fetch starts
// as one stream of JSON lines into at most four owner-only files of at most
// 2 MiB, never overwriting a file. Anchor paths and placeholder identities
// appear only as keyed digests under a secret that lives in memory for one
// run. Producers never wait: a record that finds no room is only counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/anchorbridge/bridge.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/client/features.hpp"
#include "pkg/fetchspans/fetch_spans.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::fetchtrace {

inline constexpr std::string_view kTraceSchema = "tavrel.cfapi-fetch-trace/v1";
inline constexpr std::string_view kNativeSchema = "tavrel.cfapi-fetch-native/v1";
// The trace folder's name, in the parent folder of the per-server profile
// root.
inline constexpr std::string_view kTraceFolder = "cfapi-fetch-trace";
inline constexpr std::string_view kTraceVariable = "TAVREL_CFAPI_FETCH_TRACE";
inline constexpr int64_t kFileLimit = 2 * 1024 * 1024;
inline constexpr int kFileCount = 4;
inline constexpr size_t kQueueRoom = 256;

// Whether a value of TAVREL_CFAPI_FETCH_TRACE (null when unset) turns the
// trace on: only exactly "1" does.
bool fetchTraceEnabled(const char* value);

// The helper's record of one callback event, as it writes it after
// "fetch-timing" and a tab.
struct fetchNativeTrace {
  std::string schema;
  std::string phase;
  int64_t id = 0;
  uint64_t at_ms = 0;
  uint32_t provider_pid = 0;
  uint32_t callback_tid = 0;
  uint32_t requester_pid = 0;
  std::string file_id;
  std::string request_key;
  std::string transfer_key;
  uint32_t flags = 0;
  int64_t offset = 0;
  int64_t length = 0;
  uint64_t elapsed_ms = 0;
  uint32_t hr = 0;
};

// One line of the capture. Empty texts and zero numbers are left out of the
// line, except lost_total; the writer fills schema, session and lost_total,
// and at when it is not set.
struct fetchTraceRecord {
  std::optional<base::Clock::WallTime> at;
  std::string source;  // "daemon", "native", "svn" or "capture"
  std::string phase;
  std::string connection;
  std::string token;
  std::string root_key;
  std::string repo_id;
  std::string file_key;
  std::string program;
  uint32_t provider_pid = 0;
  int64_t elapsed_ns = 0;
  std::string outcome;
  std::string daemon_version;
  std::optional<fetchNativeTrace> native;
  std::optional<client::NativeCommandTrace> command;
};

// The compact JSON line of a record (without its line feed), keys in the
// capture's order; schema and session as given, lost_total as counted.
std::string encodeRecord(const fetchTraceRecord& record, std::string_view session, uint64_t lost_total);

struct traceOptions {
  // Written on the first line of every file.
  std::string daemonVersion;
  // Bytes per file (at most 2 MiB); a record needs 4096 bytes of room.
  int64_t fileLimit = kFileLimit;
  // The writer begins once this has fired (already fired by default); a
  // test holds it to see the queues fill.
  base::Signal start = [] {
    base::Signal s;
    s.Fire();
    return s;
  }();
};

class anchorFetchSession;

class anchorFetchTrace : public std::enable_shared_from_this<anchorFetchTrace> {
  struct token_ {};

 public:
  // Starts the writer in folder under ctx (its clock times every record).
  // None when the folder is not absolute or the random source fails. warn
  // gets, once, the error that stopped the writer; a capture ended by ctx
  // passes none.
  static std::shared_ptr<anchorFetchTrace> newAnchorFetchTrace(const base::Context& ctx,
                                                               const std::filesystem::path& folder,
                                                               std::function<void(const base::Error&)> warn,
                                                               traceOptions options = {});
  anchorFetchTrace(token_, const base::Context& ctx, std::filesystem::path folder,
                   std::function<void(const base::Error&)> warn, traceOptions options);
  anchorFetchTrace(const anchorFetchTrace&) = delete;
  anchorFetchTrace& operator=(const anchorFetchTrace&) = delete;
  // Ends the writer (as the end of its context does) and waits for it.
  ~anchorFetchTrace();

  // A session for one helper connection; none once the trace has stopped or
  // when the random source fails (then one record counts as dropped).
  std::shared_ptr<anchorFetchSession> connection(std::string_view anchor_folder, std::string_view repo_id);
  // Hands one record to the writer without waiting.
  void emit(fetchTraceRecord record);
  // 32 lower-case hex digits of the keyed digest of text.
  std::string key(std::string_view text) const;

  // The capture identifier (16 lower-case hex digits).
  const std::string& session() const { return session_; }
  const std::filesystem::path& directory() const { return directory_; }
  uint64_t dropped() const { return dropped_->load(); }
  bool stopped() const { return stopped_.load(); }
  // Fires when the writer has ended.
  const base::Signal& done() const { return done_; }
  // Records queued and not yet taken by the writer.
  size_t pending();
  // The clock of the trace's context, which times every record.
  const std::shared_ptr<base::Clock>& clock() const { return clock_; }

 private:
  friend class anchorFetchSession;
  friend class traceWriter;

  bool offerEvent(fetchTraceRecord record);
  std::optional<fetchTraceRecord> takeEvent();
  base::Signal eventsReady();
  void run(const base::Context& ctx);

  std::string session_;
  std::string secret_;
  std::mutex eventsMu_;  // guards events_
  std::deque<fetchTraceRecord> events_;
  base::WakeOne eventsReady_;
  std::shared_ptr<client::TraceQueue> commands_;
  std::shared_ptr<std::atomic<uint64_t>> dropped_;
  std::atomic<bool> stopped_{false};
  base::Signal done_;
  std::filesystem::path directory_;
  traceOptions options_;
  std::function<void(const base::Error&)> warn_;
  std::shared_ptr<base::Clock> clock_;
  base::CancelFunc cancel_;
  runtime::TaskGroup writer_;
};

// One helper connection's part of the capture; the bridge reports to it.
class anchorFetchSession final : public anchorbridge::fetchTraceSession,
                                 public std::enable_shared_from_this<anchorFetchSession> {
  struct token_ {};

 public:
  anchorFetchSession(token_, std::shared_ptr<anchorFetchTrace> trace, std::string id, std::string root);

  // The connection identifier (32 lower-case hex digits) and the root key.
  const std::string& id() const { return id_; }
  const std::string& root() const { return root_; }
  uint32_t pid() const { return pid_.load(); }
  bool nativeReady() const { return nativeReady_.load(); }

  // One daemon record of the connection, with the token of request_id when
  // that is not empty.
  void event(std::string_view phase, std::string_view outcome, std::string_view request_id);
  // The context a fetch request is handled under: it carries the request's
  // trace (spans, and the Subversion commands started under it report to
  // the capture). Records "request_received".
  base::Context request(const base::Context& ctx, const anchorbridge::anchorFetch& fetch);
  // One "fetch-timing" record of the helper (the text after the tab);
  // anything that is not a valid record of this helper is only counted.
  void native(std::string_view text);
  // The connection identifier, ":" and the request identifier when that is
  // a decimal from 1 to 2147483647, else the identifier's key.
  std::string token(std::string_view request_id) const;

  // The bridge's reports.
  void ProviderStarted(uint32_t pid) override;
  void FetchTiming(std::string_view record) override { native(record); }
  void PipeWriteBegin(std::string_view word, std::string_view request_id) override;
  void PipeWriteEnd(std::string_view request_id, bool ok) override;
  void SessionEnded() override;
  base::Context Request(const base::Context& ctx, const anchorbridge::anchorFetch& fetch) override {
    return request(ctx, fetch);
  }
  void Event(std::string_view phase, std::string_view outcome, std::string_view request_id) override {
    event(phase, outcome, request_id);
  }

 private:
  friend class anchorFetchTrace;
  friend class requestTrace;

  std::shared_ptr<anchorFetchTrace> trace_;
  std::string id_;
  std::string root_;
  std::atomic<uint32_t> pid_{0};
  std::atomic<bool> nativeReady_{false};
};

// The final element of a requesting program's path ("/" and "\" both
// separate); "unknown" when that is over 128 bytes or holds NUL, tab, CR or
// LF.
std::string programName(std::string_view path);

// Spans of the fetch road on the request traced by ctx (nothing without one).
using fetchspans::fetchTraceSpan;

}  // namespace tavrel::fetchtrace
