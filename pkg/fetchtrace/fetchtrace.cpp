// fetchtrace.cpp: the capture's records, keys, sessions and its one writer.
#include "pkg/fetchtrace/fetchtrace.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <limits>

#include "pkg/base/ascii.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/hex.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/ticker.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/privatefile/privatefile.hpp"

namespace tavrel::fetchtrace {

namespace {

using namespace std::chrono_literals;
namespace json = base::json;

// Writes a capture of fetch requests as JSON lines into a private folder. Sessions and request
// traces build records and hand them to emit, which queues them without waiting for room; traces
// of svn commands arrive through a second queue. One writer task, started by the constructor,
// drains both queues into numbered files and moves on when a file is full. Records that find no
// room or fail their checks are counted, and each written line carries that total. Cancelling the
// context ends the capture: new events are refused, the queues are drained and a closing record is
// written.
constexpr size_t kSecretBytes = 32;
constexpr size_t kSessionBytes = 8;
constexpr size_t kConnectionBytes = 16;
// Of the 32 bytes of an HMAC-SHA256, 16 are kept, which gives 32 hex digits in a record.
constexpr size_t kKeyBytes = 16;
constexpr size_t kMaxNativeText = 2048;
constexpr size_t kMaxProgram = 128;
constexpr size_t kMaxRepoID = 64;
// Room held back at the end of each file. put checks for it before a stream record, so the
// chunk_end or capture_end record, written without a check, still has a place.
constexpr int64_t kRecordRoom = 4096;
constexpr size_t kBufferBytes = 16 * 1024;
// Bounds how long a quiet capture keeps finished lines in memory.
constexpr auto kFlushEvery = 250ms;
constexpr uint64_t kMaxRequestNumber = 2147483647;

// The closed set of phases a native record may carry; one with another phase is refused and
// counted as lost, so a new phase must be added here too.
constexpr std::array<std::string_view, 10> kNativePhases = {
    "ready",         "request",        "waiting",      "cancel",   "request_invalid", "capacity_refused",
    "daemon_answer", "transfer_begin", "transfer_end", "fetch_end"};

// n bytes of OpenSSL's secure random source, or none when it fails.
std::optional<std::string> SecureRandom(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes answers 1 for success; 0 and -1 both mean that the buffer must not be used.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) return std::nullopt;
  return out;
}

// An empty text fails the length test. That makes the three hex members of a native record
// required, although StringMember reads an absent one as empty.
bool IsHex16(std::string_view s) {
  if (s.size() != 16) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return base::HexDigitValue(c) >= 0; });
}

bool HasControl(std::string_view s) {
  // The length 4 is spelled out because the set begins with a NUL. Built from the bare literal,
  // the view would be empty and nothing would be found.
  return s.find_first_of(std::string_view("\0\t\r\n", 4)) != std::string_view::npos;
}

// Zeros and empty texts are written as well, unlike in encodeRecord, which leaves them out.
void WriteNative(json::TextWriter& w, const fetchNativeTrace& n) {
  w.BeginObject();
  w.Key("schema");
  w.String(n.schema);
  w.Key("phase");
  w.String(n.phase);
  w.Key("id");
  w.Int(n.id);
  w.Key("at_ms");
  w.Uint(n.at_ms);
  w.Key("provider_pid");
  w.Uint(n.provider_pid);
  w.Key("callback_tid");
  w.Uint(n.callback_tid);
  w.Key("requester_pid");
  w.Uint(n.requester_pid);
  w.Key("file_id");
  w.String(n.file_id);
  w.Key("request_key");
  w.String(n.request_key);
  w.Key("transfer_key");
  w.String(n.transfer_key);
  w.Key("flags");
  w.Uint(n.flags);
  w.Key("offset");
  w.Int(n.offset);
  w.Key("length");
  w.Int(n.length);
  w.Key("elapsed_ms");
  w.Uint(n.elapsed_ms);
  w.Key("hr");
  w.Uint(n.hr);
  w.EndObject();
}

// An unsigned member no larger than max; absent or null reads as 0, any
// other type or range fails.
std::optional<uint64_t> UnsignedMember(const json::Value& v, std::string_view key, uint64_t max) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return 0;
  // Tested ahead of the integer case, so that values above the range of int64_t are read without a
  // sign change.
  if (it->is_number_unsigned()) {
    const auto n = it->get<uint64_t>();
    if (n > max) return std::nullopt;
    return n;
  }
  if (it->is_number_integer()) {
    const auto n = it->get<int64_t>();
    // The sign is checked first; cast straight away, -1 would become the largest uint64_t and pass
    // where max is that value.
    if (n < 0 || static_cast<uint64_t>(n) > max) return std::nullopt;
    return static_cast<uint64_t>(n);
  }
  return std::nullopt;
}

std::optional<int64_t> SignedMember(const json::Value& v, std::string_view key) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return 0;
  if (it->is_number_unsigned()) {
    const auto n = it->get<uint64_t>();
    // 9223372036854775807 still fits, 9223372036854775808 fails here; converted, it would turn
    // negative.
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(n);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

std::optional<std::string> StringMember(const json::Value& v, std::string_view key) {
  auto it = v.find(key);
  // An absent or null member is an empty text, not a failure. The empty optional is kept for a
  // wrong type, and the caller must tell the two apart.
  if (it == v.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The helper's record, its unknown members ignored; none when a member has
// the wrong type or does not fit its field.
std::optional<fetchNativeTrace> DecodeNative(std::string_view text) {
  json::DecodeOptions opts;
  opts.max_bytes = kMaxNativeText;
  // A record that names a member twice is refused as a whole, so no choice between the two values
  // is ever made.
  opts.reject_duplicate_keys = true;
  auto doc = json::Decode(text, opts);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Value& v = *doc;
  // The bound passed for the 32-bit fields; it is what lets the casts at the end lose nothing.
  constexpr uint64_t u32 = std::numeric_limits<uint32_t>::max();
  auto schema = StringMember(v, "schema");
  auto phase = StringMember(v, "phase");
  auto id = SignedMember(v, "id");
  auto at_ms = UnsignedMember(v, "at_ms", std::numeric_limits<uint64_t>::max());
  auto provider = UnsignedMember(v, "provider_pid", u32);
  auto callback = UnsignedMember(v, "callback_tid", u32);
  auto requester = UnsignedMember(v, "requester_pid", u32);
  auto file_id = StringMember(v, "file_id");
  auto request_key = StringMember(v, "request_key");
  auto transfer_key = StringMember(v, "transfer_key");
  auto flags = UnsignedMember(v, "flags", u32);
  auto offset = SignedMember(v, "offset");
  auto length = SignedMember(v, "length");
  auto elapsed = UnsignedMember(v, "elapsed_ms", std::numeric_limits<uint64_t>::max());
  auto hr = UnsignedMember(v, "hr", u32);
  // The members are read first and judged together here. This covers types and ranges; what the
  // values mean is checked by anchorFetchSession::native.
  if (!schema || !phase || !id || !at_ms || !provider || !callback || !requester || !file_id || !request_key ||
      !transfer_key || !flags || !offset || !length || !elapsed || !hr) {
    return std::nullopt;
  }
  return fetchNativeTrace{
      .schema = std::move(*schema),
      .phase = std::move(*phase),
      .id = *id,
      .at_ms = *at_ms,
      .provider_pid = static_cast<uint32_t>(*provider),
      .callback_tid = static_cast<uint32_t>(*callback),
      .requester_pid = static_cast<uint32_t>(*requester),
      .file_id = std::move(*file_id),
      .request_key = std::move(*request_key),
      .transfer_key = std::move(*transfer_key),
      .flags = static_cast<uint32_t>(*flags),
      .offset = *offset,
      .length = *length,
      .elapsed_ms = *elapsed,
      .hr = static_cast<uint32_t>(*hr),
  };
}

// The deadline is asked first, so an error that matches both counts as "deadline".
std::string_view SpanOutcome(const base::Status& st) {
  if (st) return "ok";
  if (base::Is(st.error(), base::ErrDeadlineExceeded())) return "deadline";
  if (base::Is(st.error(), base::ErrCanceled())) return "canceled";
  return "error";
}

}  // namespace

// Exactly "1" turns the trace on; a null pointer, "true" and "01" leave it off.
bool fetchTraceEnabled(const char* value) { return value != nullptr && std::string_view(value) == "1"; }

// Gives one JSON object without a line end, which the writer adds. Schema, time, session, source,
// phase and lost_total are written whatever they hold; the other members are left out when empty,
// zero or unset, so a reader has to take absence as "not known".
std::string encodeRecord(const fetchTraceRecord& r, std::string_view session, uint64_t lost_total) {
  json::TextWriter w;
  auto text = [&](std::string_view key, std::string_view value) {
    if (value.empty()) return;
    w.Key(key);
    w.String(value);
  };
  w.BeginObject();
  w.Key("schema");
  w.String(kTraceSchema);
  w.Key("at");
  w.String(r.at ? base::FormatRFC3339Nano(*r.at) : std::string());
  w.Key("session");
  w.String(session);
  w.Key("source");
  w.String(r.source);
  w.Key("phase");
  w.String(r.phase);
  text("connection", r.connection);
  text("token", r.token);
  text("root_key", r.root_key);
  text("repo_id", r.repo_id);
  text("file_key", r.file_key);
  text("program", r.program);
  if (r.provider_pid != 0) {
    w.Key("provider_pid");
    w.Uint(r.provider_pid);
  }
  // The begin record of a span passes 0 and so has no elapsed_ns; a span that ended with no
  // measurable time lacks it too.
  if (r.elapsed_ns != 0) {
    w.Key("elapsed_ns");
    w.Int(r.elapsed_ns);
  }
  text("outcome", r.outcome);
  w.Key("lost_total");
  w.Uint(lost_total);
  text("daemon_version", r.daemon_version);
  if (r.native) {
    w.Key("native");
    WriteNative(w, *r.native);
  }
  if (r.command) {
    w.Key("command");
    json::Value c;
    to_json(c, *r.command);
    w.Tree(c);
  }
  w.EndObject();
  return w.Take();
}

// Cuts at the last slash of either kind, so "C:\Tools\a.exe" and "/tools/a.exe" both give "a.exe".
// A path that ends in a separator gives an empty name, which the record leaves out. More than 128
// bytes, or a NUL, tab or line break in the name, give "unknown".
std::string programName(std::string_view path) {
  const size_t cut = path.find_last_of("/\\");
  const std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (name.size() > kMaxProgram || HasControl(name)) return "unknown";
  return std::string(name);
}

// ---- the trace ----

std::shared_ptr<anchorFetchTrace> anchorFetchTrace::newAnchorFetchTrace(const base::Context& ctx,
                                                                        const std::filesystem::path& folder,
                                                                        std::function<void(const base::Error&)> warn,
                                                                        traceOptions options) {
  if (!folder.is_absolute()) return nullptr;
  auto trace = std::make_shared<anchorFetchTrace>(token_{}, ctx, folder, std::move(warn), std::move(options));
  // An empty secret is the constructor's sign that the random source failed. No writer was started
  // then, and the half-built trace is dropped.
  if (trace->secret_.empty()) return nullptr;
  return trace;
}

anchorFetchTrace::anchorFetchTrace(token_, const base::Context& ctx, std::filesystem::path folder,
                                   std::function<void(const base::Error&)> warn, traceOptions options)
    : commands_(std::make_shared<client::TraceQueue>(kQueueRoom)),
      dropped_(std::make_shared<std::atomic<uint64_t>>(0)),
      directory_(std::move(folder)),
      options_(std::move(options)),
      warn_(std::move(warn)),
      clock_(ctx.GetClock()) {
  // The identifier is drawn apart from the secret, so that it tells
  // nothing about the key it is published beside.
  auto secret = SecureRandom(kSecretBytes);
  auto session = SecureRandom(kSessionBytes);
  // Leaves secret_ and cancel_ unset, and the factory and the destructor both rely on that.
  if (!secret || !session) return;
  secret_ = std::move(*secret);
  session_ = base::LowerHex(*session);
  auto [writer_ctx, cancel] = base::Context::WithCancel(ctx);
  cancel_ = cancel;
  // The last step, since the task reads the members set above, session_ among them. It holds a
  // bare this; the destructor makes up for that by waiting.
  writer_.Start("fetch trace writer", [this, writer_ctx] { run(writer_ctx); });
}

// Cancel first, then wait: the writer drains its queues and closes its file while the members it
// uses still exist. Sessions share ownership of the trace, so this does not run while one of them
// is alive.
anchorFetchTrace::~anchorFetchTrace() {
  if (cancel_) cancel_();
  writer_.Wait();
}

// A keyed digest instead of a plain one: without the secret, a reader of the files cannot test
// guesses at a path. Equal texts give equal keys within one capture, so records can be joined;
// another capture draws another secret, and its keys do not match.
std::string anchorFetchTrace::key(std::string_view text) const {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac.data(), &size);
  return base::LowerHex(std::string_view(reinterpret_cast<const char*>(mac.data()), std::min<size_t>(size, kKeyBytes)));
}

// Refuses when the queue is full instead of waiting, so tracing does not hold up a fetch.
bool anchorFetchTrace::offerEvent(fetchTraceRecord record) {
  std::lock_guard lock(eventsMu_);
  if (events_.size() >= kQueueRoom) return false;
  events_.push_back(std::move(record));
  eventsReady_.Signal();
  return true;
}

std::optional<fetchTraceRecord> anchorFetchTrace::takeEvent() {
  std::lock_guard lock(eventsMu_);
  if (events_.empty()) return std::nullopt;
  fetchTraceRecord r = std::move(events_.front());
  events_.pop_front();
  // Done under the lock that offerEvent holds. Taken outside it, the signal of a record pushed
  // just after the emptiness test could be cleared, and the writer would sleep on a queue that is
  // not empty.
  if (events_.empty()) eventsReady_.Take();
  return r;
}

base::Signal anchorFetchTrace::eventsReady() { return eventsReady_.Ready(); }

// The two queues are counted one after the other, so the sum is a momentary figure, not an exact
// one.
size_t anchorFetchTrace::pending() {
  size_t n = 0;
  {
    std::lock_guard lock(eventsMu_);
    n = events_.size();
  }
  return n + commands_->Size();
}

void anchorFetchTrace::emit(fetchTraceRecord record) {
  if (stopped_.load()) {
    dropped_->fetch_add(1);
    return;
  }
  // Stamped when the event happens, so time spent in the queue does not shift it. Native records
  // bring their own time and keep it.
  if (!record.at) record.at = clock_->WallNow();
  if (!offerEvent(std::move(record))) dropped_->fetch_add(1);
}

// Gives null once the capture has stopped or when no random identifier can be drawn, so callers
// must allow for running without a session.
std::shared_ptr<anchorFetchSession> anchorFetchTrace::connection(std::string_view anchor_folder,
                                                                 std::string_view repo_id) {
  if (stopped_.load()) return nullptr;
  auto id = SecureRandom(kConnectionBytes);
  if (!id) {
    dropped_->fetch_add(1);
    return nullptr;
  }
  // Cleaned and lower-cased before hashing, so that two spellings of a folder that differ only in
  // case get one root_key.
  const std::string root = key(base::ToLower(base::CleanPath(anchor_folder)));
  auto session =
      std::make_shared<anchorFetchSession>(anchorFetchSession::token_{}, shared_from_this(), base::LowerHex(*id), root);
  session->event("connection_begin", "native_not_yet_observed", "");
  // The identifier is written in clear, so it must be 1 to 64 bytes without separators, NUL, tab
  // or line breaks. Otherwise just the connection_repo record is left out. The length 6 is given
  // because a NUL stands inside the set; cut there, it would cover only the two separators.
  const bool plain_repo = !repo_id.empty() && repo_id.size() <= kMaxRepoID &&
                          repo_id.find_first_of(std::string_view("\\/\0\r\n\t", 6)) == std::string_view::npos;
  if (plain_repo) {
    emit({.source = "daemon",
          .phase = "connection_repo",
          .connection = session->id(),
          .root_key = root,
          .repo_id = std::string(repo_id)});
  }
  return session;
}

// ---- sessions ----

anchorFetchSession::anchorFetchSession(token_, std::shared_ptr<anchorFetchTrace> trace, std::string id,
                                       std::string root)
    : trace_(std::move(trace)), id_(std::move(id)), root_(std::move(root)) {}

// Ties the records of one request together. A decimal number from 1 to 2147483647 is written in
// clear without leading zeros: "007" gives the connection's id, a colon and 7, the same token
// native builds from the number 7. Anything else, such as "0", "2147483648" or "abc", is replaced
// by its keyed digest, so free text from a request does not reach the file.
std::string anchorFetchSession::token(std::string_view request_id) const {
  bool number = !request_id.empty() && request_id.size() <= 10 &&
                std::all_of(request_id.begin(), request_id.end(), base::IsAsciiDigit);
  uint64_t n = 0;
  for (char c : request_id) {
    if (!number) break;
    // Cannot overflow: at most ten digits were let through, so n stays below 10000000000.
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (number && n >= 1 && n <= kMaxRequestNumber) return id_ + ":" + std::to_string(n);
  return id_ + ":" + trace_->key(request_id);
}

void anchorFetchSession::event(std::string_view phase, std::string_view outcome, std::string_view request_id) {
  trace_->emit({.source = "daemon",
                .phase = std::string(phase),
                .connection = id_,
                .token = request_id.empty() ? std::string() : token(request_id),
                .root_key = root_,
                .provider_pid = pid_.load(),
                .outcome = std::string(outcome)});
}

void anchorFetchSession::ProviderStarted(uint32_t pid) {
  // Stored before the event, so that the event already carries it. Until then the pid is 0, and
  // native refuses every record.
  pid_.store(pid);
  event("provider_started", "", "");
}

void anchorFetchSession::PipeWriteBegin(std::string_view word, std::string_view request_id) {
  event("pipe_write_begin", word, request_id);
}

void anchorFetchSession::PipeWriteEnd(std::string_view request_id, bool ok) {
  event("pipe_write_end", ok ? "ok" : "error", request_id);
}

void anchorFetchSession::SessionEnded() {
  // The outcome depends on whether a valid "ready" record was seen, so a capture without the
  // helper's own events marks itself as incomplete.
  event("connection_end", nativeReady_.load() ? "provider_stream_ended" : "native_not_observed_incomplete", "");
}

void anchorFetchSession::native(std::string_view text) {
  std::optional<fetchNativeTrace> rec;
  // The length is tested before decoding, so an oversized text costs no parse; it leaves rec empty
  // and is counted below like any malformed one.
  if (text.size() <= kMaxNativeText) rec = DecodeNative(text);
  const uint32_t pid = pid_.load();
  // A record is taken only as a whole. Its pid must be that of the provider this session started,
  // and the numbers must not be negative. The time limit comes to 9223372036854 ms, the most that
  // still fits 64 signed bits when counted in nanoseconds.
  const bool valid = rec && rec->schema == kNativeSchema && rec->id >= 0 && rec->offset >= 0 && rec->length >= 0 &&
                     pid != 0 && rec->provider_pid == pid &&
                     std::find(kNativePhases.begin(), kNativePhases.end(), rec->phase) != kNativePhases.end() &&
                     IsHex16(rec->file_id) && IsHex16(rec->request_key) && IsHex16(rec->transfer_key) &&
                     // A time the record cannot hold would turn into another.
                     rec->at_ms <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1'000'000);
  if (!valid) {
    trace_->dropped_->fetch_add(1);
    return;
  }
  // Set only after the checks, so a malformed "ready" does not make the session look observed.
  if (rec->phase == "ready") nativeReady_.store(true);
  fetchTraceRecord out{
      .at = base::Clock::WallTime(std::chrono::milliseconds(static_cast<int64_t>(rec->at_ms))),
      .source = "native",
      .phase = rec->phase,
      .connection = id_,
      .token = rec->id > 0 ? token(std::to_string(rec->id)) : std::string(),
      .root_key = root_,
      .provider_pid = rec->provider_pid,
  };
  // Moved last, because the fields above are copied out of rec.
  out.native = std::move(*rec);
  trace_->emit(std::move(out));
}

// The trace of one fetch request, carried by its context.
class requestTrace final : public fetchspans::fetchRequestSpans, public std::enable_shared_from_this<requestTrace> {
 public:
  requestTrace(std::shared_ptr<anchorFetchSession> session, std::string token, std::string file, std::string program)
      : session_(std::move(session)), token_(std::move(token)), file_(std::move(file)), program_(std::move(program)) {}

  void record(std::string_view phase, std::string_view outcome, int64_t elapsed_ns) const {
    session_->trace_->emit({.source = "daemon",
                            .phase = std::string(phase),
                            .connection = session_->id_,
                            .token = token_,
                            .root_key = session_->root_,
                            .file_key = file_,
                            .program = program_,
                            .provider_pid = session_->pid_.load(),
                            .elapsed_ns = elapsed_ns,
                            .outcome = std::string(outcome)});
  }

  // Writes the begin record at once and the end record when the returned function runs, so a
  // request that hangs still shows the span it is in.
  fetchspans::fetchSpanEnd Span(std::string_view phase) override {
    record(phase, "begin", 0);
    const std::shared_ptr<base::Clock> clock = session_->trace_->clock();
    // The duration is measured with Now, while the records' own times come from WallNow.
    const base::Clock::TimePoint start = clock->Now();
    // The function owns all it needs, this trace, the clock and a copy of the phase, since the
    // caller's text may be gone by the time the span ends.
    return [self = shared_from_this(), phase = std::string(phase), start, clock](const base::Status& st) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock->Now() - start).count();
      self->record(phase, SpanOutcome(st), elapsed);
    };
  }

 private:
  std::shared_ptr<anchorFetchSession> session_;
  std::string token_;
  std::string file_;
  std::string program_;
};

// Gives the request's context two recorders under one token. Commands run with it report straight
// to the command queue, past emit; spans go through the requestTrace. The context shares ownership
// of that trace, and through it of the session and the capture, so these live as long as the
// context does.
base::Context anchorFetchSession::request(const base::Context& ctx, const anchorbridge::anchorFetch& fetch) {
  const std::string tok = token(fetch.id);
  auto trace =
      std::make_shared<requestTrace>(shared_from_this(), tok, trace_->key(fetch.identity), programName(fetch.process));
  base::Context traced = client::WithNativeCommandTrace(ctx, tok, trace_->commands_, trace_->dropped_);
  trace->record("request_received", "", 0);
  return fetchspans::WithFetchRequestSpans(traced, trace);
}

// ---- the writer ----

// The files of one capture; only the writer's task touches it.
class traceWriter {
 public:
  explicit traceWriter(anchorFetchTrace& t) : t_(t) {}

  // Lines still in the buffer are written out even when the loop failed, so the files show how far
  // the capture came. The loop's error, the flush's and the close's are gathered, and none hides
  // another.
  base::Status run(const base::Context& ctx) {
    base::Status body = loop(ctx);
    std::vector<base::Error> errors;
    if (!body) errors.push_back(body.error());
    if (file_.valid()) {
      if (auto st = flush(); !st) errors.push_back(st.error());
      // Release gives up ownership before the close, so the descriptor is not closed a second
      // time, and the result of close can be checked.
      if (::close(file_.Release()) != 0) errors.push_back(base::ErrnoError("close fetch trace file", errno));
    }
    if (errors.empty()) return base::Ok();
    if (errors.size() == 1) return base::Fail(errors.front());
    return base::Fail(base::Join(std::move(errors)));
  }

 private:
  base::Status loop(const base::Context& ctx) {
    base::IgnoreError(base::Wait(ctx, {&t_.options_.start}), "a capture ended before it began still writes its end");
    TAVREL_TRY(prepare());
    TAVREL_TRY(openNext());
    base::Ticker ticker(t_.clock(), kFlushEvery);
    base::ScopeExit stop_ticker([&] { ticker.Stop(); });
    for (;;) {
      const base::Signal events = t_.eventsReady();
      const base::Signal commands = t_.commands_->Ready();
      auto fired = base::Wait(ctx, {&events, &commands, &ticker.Fired()});
      if (!fired) break;
      // The index follows the order in the list above: 0 for events, 1 for commands, 2 for the
      // ticker.
      if (*fired == 2) {
        ticker.Take();
        TAVREL_TRY(flush());
        continue;
      }
      // Whichever signal fired, one record is tried from each queue. A busy queue thus cannot
      // starve the other, and an empty one just yields nothing.
      if (auto r = t_.takeEvent()) TAVREL_TRY(put(std::move(*r)));
      if (auto c = t_.commands_->TryReceive()) TAVREL_TRY(put(Svn(std::move(*c))));
    }
    // Set before the drain, so that emit turns away later events and the event queue can run
    // empty.
    t_.stopped_.store(true);
    while (auto r = t_.takeEvent()) TAVREL_TRY(put(std::move(*r)));
    while (auto c = t_.commands_->TryReceive()) TAVREL_TRY(put(Svn(std::move(*c))));
    // Goes past put and its room check: the closing record uses the room held back and does not
    // open another file.
    return write(Capture("capture_end", "stopped_not_proof_of_completed_requests"));
  }

  // The fields are copied into the record before the command is moved into it. The record names no
  // connection of its own; the token, which begins with the connection's id, links it.
  static fetchTraceRecord Svn(client::NativeCommandTrace c) {
    fetchTraceRecord r{.at = c.At, .source = "svn", .phase = c.Phase, .token = c.Token, .outcome = c.Outcome};
    r.command = std::move(c);
    return r;
  }

  static fetchTraceRecord Capture(std::string phase, std::string outcome) {
    return {.source = "capture", .phase = std::move(phase), .outcome = std::move(outcome)};
  }

  // The folder, owner-only and opened as the root of every later name, and
  // the names this capture may take.
  base::Status prepare() {
    const std::filesystem::path& folder = t_.directory_;
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link is refused even if it leads to a folder.
    // A missing folder is no error, since EnsureDir comes next.
    if (::lstat(folder.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return base::Fail("fetch trace directory is not plain");
    } else if (errno != ENOENT) {
      return base::Fail(base::ErrnoError("lstat", folder.string(), errno));
    }
    TAVREL_TRY(privatefile::EnsureDir(folder));
    TAVREL_TRY(privatefile::Verify(folder));
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A link put in the folder's place after the check is refused here.
    if (fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR) return base::Fail("fetch trace directory is not plain");
      return base::Fail(base::ErrnoError("open", folder.string(), errno));
    }
    dir_ = base::UniqueFd(fd);

    // fdopendir takes over its descriptor and closedir closes it, so the listing works on a
    // duplicate and dir_ stays open for creating files. The two share one read position, hence the
    // rewind.
    const int list_fd = ::dup(dir_.get());
    if (list_fd < 0) return base::Fail(base::ErrnoError("dup", folder.string(), errno));
    DIR* d = ::fdopendir(list_fd);
    if (d == nullptr) {
      // Saved first, because close may change errno.
      const int err = errno;
      ::close(list_fd);
      return base::Fail(base::ErrnoError("fdopendir", folder.string(), err));
    }
    base::ScopeExit close_dir([&] { ::closedir(d); });
    ::rewinddir(d);
    std::vector<std::string> present;
    // Stops at one name more than kFileCount: that already proves the folder full, however many
    // entries it holds.
    while (present.size() <= static_cast<size_t>(kFileCount)) {
      // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
      // them apart.
      errno = 0;
      const dirent* e = ::readdir(d);
      if (e == nullptr) {
        if (errno != 0) return base::Fail(base::ErrnoError("readdir", folder.string(), errno));
        break;
      }
      const std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      present.emplace_back(name);
    }
    // Every entry counts, whatever its name, so foreign files use up the allowance too.
    if (present.size() >= static_cast<size_t>(kFileCount)) {
      return base::Fail("fetch trace retention full; preserve or remove prior traces explicitly");
    }
    // The files this capture may create. A present entry lowers this by one but takes a name from
    // free_ only if it is one of the numbered names, so free_ holds at least allowed_ names.
    allowed_ = static_cast<size_t>(kFileCount) - present.size();
    for (int i = 0; i < kFileCount; ++i) {
      std::string name = base::Sprintf("fetch-%02d.jsonl", i);
      if (std::find(present.begin(), present.end(), name) == present.end()) free_.push_back(std::move(name));
    }
    return base::Ok();
  }

  base::Status openNext() {
    if (opened_ >= free_.size()) return base::Fail("fetch trace has no free file name");
    const std::string& name = free_[opened_];
    // Created relative to the opened folder, so a swap of the folder's path does not redirect it.
    // O_EXCL refuses a name that appeared since the listing, and no earlier trace is overwritten.
    const int fd = ::openat(dir_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return base::Fail(base::ErrnoError("create", (t_.directory_ / name).string(), errno));
    file_ = base::UniqueFd(fd);
    // Counted only after the create succeeded; it is both the number of files used and the index
    // of the next free name.
    ++opened_;
    count_ = 0;
    const std::filesystem::path path = t_.directory_ / name;
    TAVREL_TRY(privatefile::Harden(path));
    TAVREL_TRY(privatefile::Verify(path));
    fetchTraceRecord begin = Capture("chunk_begin", "capture_requires_native_ready_and_no_gaps");
    begin.daemon_version = t_.options_.daemonVersion;
    // Each file opens with this record, written past the room check, because put calls openNext
    // itself.
    return write(std::move(begin));
  }

  // One record of the stream, after the room check: a full file hands over
  // to the next, and the last allowed one ends the capture.
  base::Status put(fetchTraceRecord r) {
    // With a fileLimit of 100000, a record is accepted at a count_ of 95904, since 95904 + 4096 is
    // just the limit; at 95905 the file is full.
    if (count_ + kRecordRoom > t_.options_.fileLimit) {
      if (opened_ >= allowed_) {
        TAVREL_TRY(write(Capture("capture_end", "size_limit_incomplete")));
        // A failure here is what ends the loop when the last file is full; the record in hand is
        // not written, and run still flushes and closes.
        return base::Fail("EOF");
      }
      TAVREL_TRY(write(Capture("chunk_end", "continued")));
      // The buffer must be empty before the switch, or the old file's last lines would land in the
      // next one.
      TAVREL_TRY(flush());
      if (::close(file_.Release()) != 0) return base::Fail(base::ErrnoError("close fetch trace file", errno));
      TAVREL_TRY(openNext());
    }
    return write(std::move(r));
  }

  base::Status write(fetchTraceRecord r) {
    if (!r.at) r.at = t_.clock()->WallNow();
    // The count of lost records is read when the line is written, not when the event happened, so
    // it can include losses later than the record's own time.
    std::string line = encodeRecord(r, t_.session_, t_.dropped_->load());
    line.push_back('\n');
    // Counts bytes as they enter the buffer, so the room check covers lines not yet on disk.
    count_ += static_cast<int64_t>(line.size());
    // Flushed before adding, not after: a line longer than the buffer size is still held and
    // written whole.
    if (buf_.size() + line.size() > kBufferBytes) TAVREL_TRY(flush());
    buf_ += line;
    return base::Ok();
  }

  base::Status flush() {
    size_t at = 0;
    while (at < buf_.size()) {
      const ssize_t n = ::write(file_.get(), buf_.data() + at, buf_.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        // Drops what was already written, so the flush in run goes on at the next byte instead of
        // repeating the start.
        buf_.erase(0, at);
        return base::Fail(base::ErrnoError("write fetch trace", err));
      }
      // write may take only part of the buffer; the loop goes on from there.
      at += static_cast<size_t>(n);
    }
    buf_.clear();
    return base::Ok();
  }

  anchorFetchTrace& t_;
  base::UniqueFd dir_;
  std::vector<std::string> free_;
  size_t allowed_ = 0;
  size_t opened_ = 0;
  base::UniqueFd file_;
  std::string buf_;
  int64_t count_ = 0;
};

void anchorFetchTrace::run(const base::Context& ctx) {
  traceWriter writer(*this);
  base::Status result = writer.run(ctx);
  if (!result && warn_) warn_(result.error());
  // The loop sets this on a normal end; here it also covers a capture that failed early, so emit
  // stops filling a queue nobody reads.
  stopped_.store(true);
  // Fired last, so whoever waits for it finds the warning given and the trace marked as stopped.
  done_.Fire();
}

}  // namespace tavrel::fetchtrace
