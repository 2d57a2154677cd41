#include "native/tavrel-cfapi/session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>
#include <variant>

#include "native/tavrel-cfapi/connect.hpp"
#include "native/tavrel-cfapi/connected_commands.hpp"
#include "native/tavrel-cfapi/invocation.hpp"
#include "native/tavrel-cfapi/placeholder_rules.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::cfapi {

namespace cf = winlayer::cloudfiles;
using Clock = std::chrono::steady_clock;

// ---- request table ----

std::optional<RequestTable::Claimed> RequestTable::Claim(RequestKind kind) {
  std::lock_guard lock(mu_);
  if (closed_ || counter_ > kLastRequestId) return std::nullopt;
  for (int i = 0; i < kSlots; i++) {
    Slot& s = slots_[i];
    if (s.in_use) continue;
    s = Slot{};
    s.in_use = true;
    s.id = static_cast<int32_t>(counter_++);
    s.kind = kind;
    return Claimed{i, s.id};
  }
  return std::nullopt;
}

void RequestTable::Release(int slot) {
  std::lock_guard lock(mu_);
  slots_[slot] = Slot{};
}

bool RequestTable::Apply(const Answer& answer) {
  std::lock_guard lock(mu_);
  const RequestKind kind = KindAnswered(answer.kind);
  for (Slot& s : slots_) {
    if (!s.in_use || s.id != answer.id) continue;
    if (s.kind != kind) return false;
    if (answer.kind == AnswerKind::kStaging) {
      if (s.answered || !s.landing.empty() || answer.value.empty() || !StagedPathFits(answer.value)) return false;
      s.landing = answer.value;
    } else if (kind == RequestKind::kFetch) {
      s.answered = true;
      const bool ok = answer.kind == AnswerKind::kOk && StagedPathFits(answer.value);
      s.result = ok ? 1 : 0;
      s.staged_path = ok ? answer.value : std::string();
    } else {
      if (s.answered || !DecisionValueValid(answer.value)) return false;
      s.answered = true;
      s.result = answer.kind == AnswerKind::kDeleteAllow || answer.kind == AnswerKind::kRenameAllow ? 1 : 0;
    }
    s.signalled = true;
    cv_.notify_all();
    return true;
  }
  return false;
}

RequestTable::Wake RequestTable::Wait(int slot, std::chrono::milliseconds limit, Outcome* out) {
  std::unique_lock lock(mu_);
  Slot& s = slots_[slot];
  cv_.wait_for(lock, limit, [&] { return s.signalled || closed_; });
  if (s.signalled) {
    s.signalled = false;  // an auto-reset event
    out->allowed = s.result == 1;
    out->staged_path = s.staged_path;
    out->answered = s.answered;
    out->landing = s.landing;
    return Wake::kSignalled;
  }
  return closed_ ? Wake::kClosed : Wake::kTimedOut;
}

void RequestTable::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void RequestTable::SetCounterForTest(int32_t next) {
  std::lock_guard lock(mu_);
  counter_ = next;
}

int RequestTable::InUseForTest() {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count_if(std::begin(slots_), std::end(slots_), [](const Slot& s) { return s.in_use; }));
}

// ---- fetch list and markers ----

void FetchList::Push(uint64_t file_index) {
  std::lock_guard lock(mu_);
  indexes_.push_back(file_index);
}

void FetchList::Remove(uint64_t file_index) {
  std::lock_guard lock(mu_);
  auto it = std::find(indexes_.begin(), indexes_.end(), file_index);
  if (it != indexes_.end()) indexes_.erase(it);
}

std::unique_lock<std::mutex> FetchList::TryLock() { return std::unique_lock(mu_, std::try_to_lock); }

bool FetchList::ContainsLocked(uint64_t file_index) const {
  return std::find(indexes_.begin(), indexes_.end(), file_index) != indexes_.end();
}

void SelfMarker::Set(uint32_t volume_serial, uint64_t file_index) {
  std::unique_lock lock(mu_);
  set_ = true;
  volume_serial_ = volume_serial;
  file_index_ = file_index;
}

void SelfMarker::Clear() {
  std::unique_lock lock(mu_);
  set_ = false;
}

bool SelfMarker::Matches(uint32_t volume_serial, uint64_t file_index) const {
  std::shared_lock lock(mu_);
  return set_ && volume_serial_ == volume_serial && file_index_ == file_index;
}

// ---- commands ----

HRESULT CommandHandler::StateSet(SessionState&, const StateSetCommand&) { return kNotImplemented; }
HRESULT CommandHandler::StreamSet(SessionState&, const StreamSetCommand&) { return kNotImplemented; }
HRESULT CommandHandler::DirectorySet(SessionState&, const DirectorySetCommand&) { return kNotImplemented; }
HRESULT CommandHandler::TreeSet(SessionState&, const TreeSetCommand&) { return kNotImplemented; }
HRESULT CommandHandler::Recovery(SessionState&, const RecoveryCommand&) { return kNotImplemented; }
HRESULT CommandHandler::TreeMove(SessionState&, const TreeMoveCommand&) { return kNotImplemented; }
HRESULT CommandHandler::TreeIdentity(SessionState&, const TreeIdentityCommand&) { return kNotImplemented; }
HRESULT CommandHandler::PrepareRelease(SessionState&, const PrepareReleaseCommand&) { return kNotImplemented; }
HRESULT CommandHandler::RestoreRelease(SessionState&, const RestoreReleaseCommand&) { return kNotImplemented; }
HRESULT CommandHandler::Revert(SessionState&, const RevertCommand&) { return kNotImplemented; }

HRESULT DispatchCommand(CommandHandler& h, SessionState& s, const Command& command) {
  return std::visit(
      [&](const auto& c) -> HRESULT {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, StateSetCommand>) return h.StateSet(s, c);
        if constexpr (std::is_same_v<T, StreamSetCommand>) return h.StreamSet(s, c);
        if constexpr (std::is_same_v<T, DirectorySetCommand>) return h.DirectorySet(s, c);
        if constexpr (std::is_same_v<T, TreeSetCommand>) return h.TreeSet(s, c);
        if constexpr (std::is_same_v<T, RecoveryCommand>) return h.Recovery(s, c);
        if constexpr (std::is_same_v<T, TreeMoveCommand>) return h.TreeMove(s, c);
        if constexpr (std::is_same_v<T, TreeIdentityCommand>) return h.TreeIdentity(s, c);
        if constexpr (std::is_same_v<T, PrepareReleaseCommand>) return h.PrepareRelease(s, c);
        if constexpr (std::is_same_v<T, RestoreReleaseCommand>) return h.RestoreRelease(s, c);
        if constexpr (std::is_same_v<T, RevertCommand>) return h.Revert(s, c);
        return kNotImplemented;
      },
      command);
}

bool TraceSwitchFromEnvironment() { return std::getenv("TAVREL_CFAPI_TRACE") != nullptr; }

bool FetchTraceSwitchFromEnvironment() {
  const char* v = std::getenv("TAVREL_CFAPI_FETCH_TRACE");
  return v != nullptr && std::string_view(v) == "1";
}

// ---- the session ----

namespace {

constexpr uint32_t kRenameFlagsAsked =
    cf::kCallbackRenameFlagIsDirectory | cf::kCallbackRenameFlagSourceInScope | cf::kCallbackRenameFlagTargetInScope;

bool HasLineBreakOrTab(std::string_view s, bool carriage_return) {
  return s.find('\t') != std::string_view::npos || s.find('\n') != std::string_view::npos ||
         (carriage_return && s.find('\r') != std::string_view::npos);
}

// A placeholder's identity as a fetch line carries it: the stored UTF-16LE
// units up to the terminator, strictly converted to UTF-8 in at most 2047
// bytes, without tab or line feed.
std::optional<std::string> FetchIdentity(std::string_view stored) {
  auto unit = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(stored[2 * i])) |
           (static_cast<uint32_t>(static_cast<unsigned char>(stored[2 * i + 1])) << 8);
  };
  const size_t units = stored.size() / 2;
  std::string out;
  for (size_t i = 0; i < units; i++) {
    const uint32_t u = unit(i);
    if (u == 0) break;
    char32_t r = static_cast<char32_t>(u);
    if (u >= 0xD800 && u <= 0xDBFF) {
      const uint32_t lo = i + 1 < units ? unit(i + 1) : 0;
      if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
      r = static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
      i++;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    }
    base::AppendRune(out, r);
    if (out.size() > kLineIdentityBytes) return std::nullopt;
  }
  if (HasLineBreakOrTab(out, false)) return std::nullopt;
  return out;
}

// The identity of a delete or rename line: a stored identity of 2 to 1024
// bytes, even, ending in its only zero unit, strictly converted, without
// tab, carriage return or line feed.
std::optional<std::string> NotifyIdentity(std::string_view stored) {
  bool ok = true;
  std::optional<std::string> text = IdentityText(stored, &ok);
  if (!ok || !text || HasLineBreakOrTab(*text, true)) return std::nullopt;
  return text;
}

// Exactly the 32 bytes of the stored local marker with its terminator.
bool IsLocalMarker(std::string_view stored) {
  static const std::string marker = IdentityBytes(kLocalMarker);
  return stored == marker;
}

bool NotifyPathConverts(std::string_view path) {
  return !path.empty() && path.find('\0') == std::string_view::npos && base::ValidUTF8(path) &&
         !HasLineBreakOrTab(path, true);
}

// The platform gives the requester by its thread: this process or one of
// its threads.
bool IsThisProcess(uint32_t pid) {
  if (pid == 0) return false;
  if (pid == static_cast<uint32_t>(getpid())) return true;
  struct stat st;
  return ::stat(("/proc/self/task/" + std::to_string(pid)).c_str(), &st) == 0;
}

uint64_t MillisecondsSince(Clock::time_point t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// State-set commands touch one file each and carry their own change-number
// guard, so a few run at once: each mostly waits for the platform's
// answers, and one at a time kept a large folder's first pass waiting on
// them. Any other command first waits for those under way, so it finds
// every command sent before it done.
constexpr size_t kStateSetsAtOnce = 8;

class StateSetLane {
 public:
  StateSetLane() = default;
  StateSetLane(const StateSetLane&) = delete;
  StateSetLane& operator=(const StateSetLane&) = delete;
  ~StateSetLane() { Drain(); }

  // Starts run once fewer than the limit run.
  void Start(std::function<void()> run) {
    {
      std::unique_lock lock(mu_);
      idle_.wait(lock, [&] { return running_ < kStateSetsAtOnce; });
      running_++;
    }
    tasks_.Start("cfapi.state-set", [this, run = std::move(run)] {
      run();
      std::lock_guard lock(mu_);
      running_--;
      idle_.notify_all();
    });
  }
  // Returns once none runs.
  void Drain() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  size_t running_ = 0;
  // Last: its end joins the tasks before the members they use go.
  runtime::TaskGroup tasks_;
};

// The daemon's commands run in order on a task of their own while the
// reader goes on applying the daemon's answers. A pending delete keeps its
// item's folder locked in the kernel until its answer comes, and a command
// that names an item of that folder waits for the lock: run on the reader
// it held back the very answer that frees it, until the delete's time ran
// out and the daemon, its reply late, stopped the helper.
class CommandLane {
 public:
  using Run = std::function<void(StateSetLane&, ParsedCommand&)>;
  explicit CommandLane(Run run) : run_(std::move(run)) {}
  CommandLane(const CommandLane&) = delete;
  CommandLane& operator=(const CommandLane&) = delete;
  ~CommandLane() { Drain(); }

  void Push(ParsedCommand command) {
    std::lock_guard lock(mu_);
    queued_.push_back(std::move(command));
    if (!running_) {
      running_ = true;
      tasks_.Start("cfapi.commands", [this] { Work(); });
    }
  }
  // Returns once every command pushed so far, and every state-set it
  // started, has run.
  void Drain() {
    {
      std::unique_lock lock(mu_);
      idle_.wait(lock, [&] { return !running_; });
    }
    states_.Drain();
  }

 private:
  void Work() {
    for (;;) {
      ParsedCommand next;
      {
        std::lock_guard lock(mu_);
        if (queued_.empty()) {
          running_ = false;
          idle_.notify_all();
          return;
        }
        next = std::move(queued_.front());
        queued_.pop_front();
      }
      run_(states_, next);
    }
  }

  const Run run_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::deque<ParsedCommand> queued_;
  bool running_ = false;
  StateSetLane states_;
  // Last: its end joins the task before the members it uses go.
  runtime::TaskGroup tasks_;
};

class Session {
 public:
  explicit Session(SessionOptions o) : input_fd_(o.input_fd), socket_(std::move(o.socket)) {
    state_.root = std::move(o.root);
    state_.trace = o.trace;
    state_.fetch_trace = o.fetch_trace;
    handler_ = o.handler ? std::move(o.handler) : std::make_unique<CommandHandler>();
  }

  int Run();

 private:
  bool Write(std::string_view line) { return LineWriter::Instance().Write(line); }
  void Trace(std::string_view word, HRESULT hr) const;
  void Timing(std::string_view phase, int32_t id, const cf::CallbackInfo* info, const cf::CallbackParameters* p,
              uint64_t elapsed_ms, HRESULT hr) const;
  enum class Served { kInputEnded, kUnframed, kPlatformLost };
  // Runs the command loop until the input ends, cannot be framed, or the
  // connection to the platform (readable lost) ends.
  Served Serve(int lost);

  void Fetch(const cf::CallbackInfo& info, const cf::CallbackParameters& p);
  // What of a fetch's range went to the platform from the file its server
  // read was still writing, before the daemon's answer.
  struct Streamed {
    base::UniqueFd fd;
    int64_t sent = 0;  // the offset up to which the range went
    std::string buffer;
  };
  bool AskForFetch(const cf::CallbackInfo& info, const cf::CallbackParameters& p, Clock::time_point began, int32_t* id,
                   std::string* staged, Streamed* streamed);
  HRESULT PassLanded(const cf::CallbackInfo& info, const cf::CallbackParameters& p, const std::string& landing,
                     Streamed* streamed);
  HRESULT TransferStaged(const cf::CallbackInfo& info, const cf::CallbackParameters& p, const std::string& path,
                         Streamed* streamed);
  void FailRange(const cf::CallbackInfo& info, const cf::CallbackParameters& p);
  void Cancel(const cf::CallbackInfo& info, const cf::CallbackParameters& p);
  void Delete(const cf::CallbackInfo& info, const cf::CallbackParameters& p);
  void DeleteCompletion(const cf::CallbackInfo& info, const cf::CallbackParameters& p);
  void Rename(const cf::CallbackInfo& info, const cf::CallbackParameters& p);
  void RenameCompletion(const cf::CallbackInfo& info, const cf::CallbackParameters& p);
  static NotifyFields FieldsOf(const cf::CallbackInfo& info, uint32_t flags, std::string_view identity,
                               std::string_view path);

  // The fetch callbacks under way, so that the session's end waits for
  // each to answer the platform before the root is let go.
  class InFlight {
   public:
    void Enter();
    void Leave();
    void AwaitNone();

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    int count_ = 0;
  };

  int input_fd_;
  std::filesystem::path socket_;
  SessionState state_;
  RequestTable table_;
  InFlight fetches_;
  std::atomic<bool> ready_{false};
  std::unique_ptr<CommandHandler> handler_;
  std::unique_ptr<cf::Platform> platform_;
};

void Session::Trace(std::string_view word, HRESULT hr) const {
  if (!state_.trace) return;
  const std::string line = TraceLine(word, hr);
  // Standard error is unbuffered here: the line is out when write returns.
  base::IgnoreError(base::WriteAll(2, line, "standard error"), "a trace line that cannot be written is lost");
}

void Session::Timing(std::string_view phase, int32_t id, const cf::CallbackInfo* info, const cf::CallbackParameters* p,
                     uint64_t elapsed_ms, HRESULT hr) const {
  if (!state_.fetch_trace) return;
  FetchTiming t;
  t.phase = phase;
  t.id = id;
  t.at_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  t.provider_pid = static_cast<uint32_t>(getpid());
  t.callback_tid = static_cast<uint32_t>(gettid());
  if (info) {
    t.requester_pid = info->process_id;
    t.file_id = info->file_index;
    t.request_key = info->request_key;
    t.transfer_key = info->transfer_key;
  }
  if (p) {
    t.flags = p->flags;
    t.offset = p->required_offset;
    t.length = p->required_length;
  }
  t.elapsed_ms = elapsed_ms;
  t.hr = hr;
  LineWriter::Instance().Write(FetchTimingLine(t));
}

int Session::Run() {
  platform_ = std::make_unique<cf::Platform>(socket_);
  state_.platform = platform_.get();
  ready_ = true;

  cf::CallbackTable callbacks;
  callbacks.fetch_data = [this](const auto& i, const auto& p) { Fetch(i, p); };
  callbacks.cancel_fetch_data = [this](const auto& i, const auto& p) { Cancel(i, p); };
  callbacks.notify_delete = [this](const auto& i, const auto& p) { Delete(i, p); };
  callbacks.notify_delete_completion = [this](const auto& i, const auto& p) { DeleteCompletion(i, p); };
  callbacks.notify_rename = [this](const auto& i, const auto& p) { Rename(i, p); };
  callbacks.notify_rename_completion = [this](const auto& i, const auto& p) { RenameCompletion(i, p); };

  cf::ConnectionKey key = 0;
  if (HRESULT hr = platform_->ConnectSyncRoot(state_.root, callbacks, &key); hr != cf::kS_OK) {
    ready_ = false;
    Write(FailureDocument("connect_sync_root", hr));
    return kExitFailed;
  }
  state_.connection = key;
  // Every return path from here disconnects; callbacks still waiting for an
  // answer end first, since none can come once the input is gone.
  auto disconnect = [&] {
    ready_ = false;
    table_.Close();
    // What was asked of the daemon fails before the root is let go: once
    // no provider is connected the platform keeps a fetch for the next one.
    fetches_.AwaitNone();
    return platform_->DisconnectSyncRoot(key);
  };
  // A platform that went away (the service ended or was killed) takes the
  // root's connection with it and never calls back again: the session ends
  // then, so that whoever runs the helper starts a new one.
  base::UniqueFd lost;
  if (HRESULT hr = platform_->ConnectionLostEvent(key, &lost); hr != cf::kS_OK) {
    disconnect();
    Write(FailureDocument("connect_sync_root", hr));
    return kExitFailed;
  }
  if (HRESULT hr = platform_->UpdateSyncProviderStatus(key, cf::kCfProviderStatusIdle); hr != cf::kS_OK) {
    disconnect();
    Write(FailureDocument("provider_status", hr));
    return kExitFailed;
  }
  Write(SuccessDocument("connected"));
  Timing("ready", 0, nullptr, nullptr, 0, 0);

  const Served served = Serve(lost.get());
  // A lost connection cannot be disconnected any more: that failure is the
  // session's last document.
  if (HRESULT hr = disconnect(); hr != cf::kS_OK) {
    Write(FailureDocument("disconnect_sync_root", hr));
    return kExitFailed;
  }
  return served == Served::kInputEnded ? kExitOk : kExitFailed;
}

Session::Served Session::Serve(int lost) {
  LineReader reader(input_fd_, lost);
  CommandLane commands([this](StateSetLane& states, ParsedCommand& parsed) {
    if (parsed.kind == CommandKind::kStateSet && parsed.command) {
      states.Start([this, parsed = std::move(parsed)] {
        const HRESULT hr = DispatchCommand(*handler_, state_, *parsed.command);
        Write(ReplyLine(ReplyWord(parsed.kind), parsed.id, hr));
      });
      return;
    }
    states.Drain();
    const HRESULT hr = parsed.command ? DispatchCommand(*handler_, state_, *parsed.command) : cf::kE_INVALIDARG;
    Write(ReplyLine(ReplyWord(parsed.kind), parsed.id, hr));
  });
  auto ended = [&](Served otherwise) {
    commands.Drain();
    return reader.stopped() ? Served::kPlatformLost : otherwise;
  };
  while (std::optional<std::string> piece = reader.Next()) {
    const std::string_view line = StripLineEnd(*piece);
    if (line.empty()) continue;
    const std::optional<CommandKind> kind = RecognizeCommand(line);
    if (!kind) {
      if (std::optional<Answer> a = ParseAnswer(line)) table_.Apply(*a);
      continue;
    }
    std::vector<std::string> body;
    if (*kind == CommandKind::kDirectorySet) {
      // The body is read whole before anything is checked or answered; a
      // header or body that cannot be framed leaves the input unreadable.
      const std::optional<uint32_t> count = DirectorySetBodyCount(line);
      if (!count) return Served::kUnframed;
      for (uint32_t i = 0; i < *count; i++) {
        std::optional<std::string> b = reader.Next();
        if (!b || b->back() != '\n') return ended(Served::kUnframed);
        body.push_back(std::move(*b));
      }
    }
    commands.Push(ParseCommand(*kind, line, std::move(body)));
  }
  return ended(Served::kInputEnded);
}

void Session::FailRange(const cf::CallbackInfo& info, const cf::CallbackParameters& p) {
  const HRESULT hr = platform_->ExecuteTransferData(info.connection_key, info.transfer_key, cf::kStatusUnsuccessful,
                                                    p.required_offset, {});
  Trace("fetch failed", hr);
}

void Session::InFlight::Enter() {
  std::lock_guard lock(mu_);
  count_++;
}

void Session::InFlight::Leave() {
  {
    std::lock_guard lock(mu_);
    count_--;
  }
  cv_.notify_all();
}

void Session::InFlight::AwaitNone() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0; });
}

void Session::Fetch(const cf::CallbackInfo& info, const cf::CallbackParameters& p) {
  fetches_.Enter();
  base::ScopeExit left([&] { fetches_.Leave(); });
  const Clock::time_point began = Clock::now();
  // Without an identity the daemon cannot tell what to fetch.
  if (info.identity.size() <= 1) {
    Timing("request_invalid", 0, &info, &p, 0, cf::kE_INVALIDARG);
    FailRange(info, p);
    return;
  }
  state_.fetch_list.Push(info.file_index);
  int32_t id = 0;
  std::string staged;
  Streamed streamed;
  streamed.sent = p.required_offset;
  if (!AskForFetch(info, p, began, &id, &staged, &streamed)) {
    state_.fetch_list.Remove(info.file_index);
    FailRange(info, p);
    Timing("fetch_end", id, &info, &p, MillisecondsSince(began), cf::kE_FAIL);
    return;
  }
  Timing("transfer_begin", id, &info, &p, 0, 0);
  const Clock::time_point transfer_began = Clock::now();
  const HRESULT hr = TransferStaged(info, p, staged, &streamed);
  if (hr == cf::kS_OK) {
    Timing("transfer_end", id, &info, &p, MillisecondsSince(transfer_began), 0);
    state_.fetch_list.Remove(info.file_index);
    if (std::optional<std::string> identity = FetchIdentity(info.identity)) Write(FetchedLine(id, *identity));
    Timing("fetch_end", id, &info, &p, MillisecondsSince(began), 0);
    return;
  }
  state_.fetch_list.Remove(info.file_index);
  FailRange(info, p);
  Timing("transfer_end", id, &info, &p, MillisecondsSince(transfer_began), hr);
  Timing("fetch_end", id, &info, &p, MillisecondsSince(began), hr);
}

bool Session::AskForFetch(const cf::CallbackInfo& info, const cf::CallbackParameters& p, Clock::time_point began,
                          int32_t* id, std::string* staged, Streamed* streamed) {
  if (!ready_) return false;
  std::optional<RequestTable::Claimed> claimed = table_.Claim(RequestKind::kFetch);
  if (!claimed) {
    Timing("capacity_refused", 0, &info, &p, 0, kBusyResult);
    return false;
  }
  *id = claimed->id;
  Timing("request", *id, &info, &p, 0, 0);
  const Clock::time_point asked = Clock::now();
  const std::optional<std::string> identity = FetchIdentity(info.identity);
  if (!identity) {
    table_.Release(claimed->slot);
    return false;
  }
  std::string_view image = info.image_path;
  if (image.empty() || image.size() > kLineImageBytes || !base::ValidUTF8(image) || HasLineBreakOrTab(image, false)) {
    image = "?";
  }
  if (!Write(FetchLine(*id, p.required_offset, p.required_length, *identity, image))) {
    table_.Release(claimed->slot);
    return false;
  }
  bool ok = false;
  std::string landing;
  const Clock::time_point limit = asked + kFetchWaitStep * kFetchWaitSteps;
  Clock::time_point progress = asked + kFetchWaitStep;
  int steps = 0;
  while (Clock::now() < limit) {
    RequestTable::Outcome out;
    const RequestTable::Wake wake = table_.Wait(claimed->slot, landing.empty() ? kFetchWaitStep : kLandingStep, &out);
    if (wake == RequestTable::Wake::kClosed) break;
    if (wake == RequestTable::Wake::kSignalled && out.answered) {
      ok = out.allowed;
      if (ok) *staged = std::move(out.staged_path);
      break;
    }
    if (wake == RequestTable::Wake::kSignalled && landing.empty()) landing = std::move(out.landing);
    // While the server read runs, what has landed goes on to the reader.
    if (!landing.empty()) {
      if (PassLanded(info, p, landing, streamed) != cf::kS_OK) break;
    }
    if (Clock::now() < progress) continue;
    progress = Clock::now() + kFetchWaitStep;
    // The platform would time the fetch out while the daemon downloads.
    platform_->ReportProviderProgress(info.connection_key, info.transfer_key);
    if (++steps % 5 == 0) Timing("waiting", *id, &info, &p, MillisecondsSince(began), 0);
  }
  table_.Release(claimed->slot);
  Timing("daemon_answer", *id, &info, &p, MillisecondsSince(asked), ok ? cf::kS_OK : cf::kE_FAIL);
  return ok;
}

HRESULT Session::PassLanded(const cf::CallbackInfo& info, const cf::CallbackParameters& p, const std::string& landing,
                            Streamed* streamed) {
  if (!streamed->fd) {
    if (uint32_t e = CheckLongPath(landing); e != 0) return HresultFromWin32(e);
    // Not there yet, or already renamed onto the staged file: the answer
    // then names the file, and the range goes from there.
    streamed->fd.Reset(::open(landing.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!streamed->fd) return errno == ENOENT ? cf::kS_OK : cf::HresultFromErrno(errno);
    try {
      streamed->buffer.resize(kTransferChunk);
    } catch (const std::bad_alloc&) {
      return cf::kE_OUTOFMEMORY;
    }
  }
  struct stat st {};
  if (::fstat(streamed->fd.get(), &st) != 0) return cf::HresultFromErrno(errno);
  const int64_t end = p.required_offset + p.required_length;
  // Only whole pieces, and never the range's last: the platform takes a
  // placeholder as whole with its last byte, which waits for the answer
  // that the whole file was proven.
  while (streamed->sent + static_cast<int64_t>(kTransferChunk) < end &&
         streamed->sent + static_cast<int64_t>(kTransferChunk) <= st.st_size) {
    const ssize_t got = ::pread(streamed->fd.get(), streamed->buffer.data(), kTransferChunk, streamed->sent);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return cf::HresultFromErrno(errno);
    if (got != static_cast<ssize_t>(kTransferChunk)) return kHandleEofResult;
    const HRESULT hr = platform_->ExecuteTransferData(info.connection_key, info.transfer_key, cf::kStatusSuccess,
                                                      streamed->sent, streamed->buffer);
    Trace("fetch chunk", hr);
    if (hr != cf::kS_OK) return hr;
    streamed->sent += got;
  }
  return cf::kS_OK;
}

HRESULT Session::TransferStaged(const cf::CallbackInfo& info, const cf::CallbackParameters& p, const std::string& path,
                                Streamed* streamed) {
  if (uint32_t e = CheckLongPath(path); e != 0) return HresultFromWin32(e);
  // The staged file is the daemon's: read, never changed or removed.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return cf::HresultFromErrno(errno);
  if (streamed->fd) {
    // What went before the answer came from the file the answer names
    // (the partial file renamed onto it), or the rest cannot follow it.
    struct stat was {
    }, is{};
    if (::fstat(streamed->fd.get(), &was) != 0 || ::fstat(fd.get(), &is) != 0) return cf::HresultFromErrno(errno);
    if (was.st_dev != is.st_dev || was.st_ino != is.st_ino) return cf::kE_FAIL;
  }
  std::string buffer;
  try {
    buffer.resize(kTransferChunk);
  } catch (const std::bad_alloc&) {
    return cf::kE_OUTOFMEMORY;
  }
  int64_t offset = streamed->sent;
  int64_t remaining = p.required_offset + p.required_length - offset;
  while (remaining > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(remaining, kTransferChunk));
    const ssize_t got = ::pread(fd.get(), buffer.data(), want, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return cf::HresultFromErrno(errno);
    }
    if (got == 0) return kHandleEofResult;
    const HRESULT hr =
        platform_->ExecuteTransferData(info.connection_key, info.transfer_key, cf::kStatusSuccess, offset,
                                       std::string_view(buffer.data(), static_cast<size_t>(got)));
    Trace("fetch chunk", hr);
    if (hr != cf::kS_OK) return hr;
    remaining -= got;
    platform_->ReportProviderProgress(info.connection_key, info.transfer_key);
    offset += got;
  }
  return cf::kS_OK;
}

void Session::Cancel(const cf::CallbackInfo& info, const cf::CallbackParameters& p) {
  // A fetch in flight for the range goes on until its answer or its limit.
  Trace("fetch cancelled", 0);
  Timing("cancel", 0, &info, &p, 0, 0);
}

NotifyFields Session::FieldsOf(const cf::CallbackInfo& info, uint32_t flags, std::string_view identity,
                               std::string_view path) {
  NotifyFields f;
  f.volume_serial = info.volume_serial;
  f.sync_root_file_index = info.sync_root_file_index;
  f.file_index = info.file_index;
  f.request_key = info.request_key;
  f.flags = flags;
  f.identity = identity;
  f.path = path;
  f.process_id = info.process_id;
  return f;
}

void Session::Delete(const cf::CallbackInfo& info, const cf::CallbackParameters& p) {
  bool allowed = false;
  std::optional<int32_t> id;
  if (IsLocalMarker(info.identity)) {
    // The bytes were local and complete: nothing of the server's is lost.
    allowed = true;
  } else if (IsThisProcess(info.process_id) && state_.self_delete.Matches(info.volume_serial, info.file_index)) {
    allowed = true;
  } else if (ready_ && p.flags == 0 && info.process_id != 0 && info.request_key != 0) {
    // Folders and undeletes are never asked about.
    if (std::optional<RequestTable::Claimed> c = table_.Claim(RequestKind::kDelete)) {
      id = c->id;
      const std::optional<std::string> identity = NotifyIdentity(info.identity);
      if (identity && NotifyPathConverts(info.normalized_path) &&
          Write(DeleteLine("delete-request", c->id, FieldsOf(info, p.flags, *identity, info.normalized_path)))) {
        RequestTable::Outcome out;
        if (table_.Wait(c->slot, kDeleteWait, &out) == RequestTable::Wake::kSignalled) allowed = out.allowed;
      }
      table_.Release(c->slot);
    }
  }
  const HRESULT hr = platform_->ExecuteAckDelete(info.connection_key, info.request_key,
                                                 allowed ? cf::kStatusSuccess : cf::kStatusCloudFileAccessDenied);
  if (id) Write(AckedLine("delete-acked", *id, hr));
  Trace("delete acknowledgement", hr);
}

void Session::DeleteCompletion(const cf::CallbackInfo& info, const cf::CallbackParameters& p) {
  const std::optional<std::string> identity = NotifyIdentity(info.identity);
  if (!identity || !NotifyPathConverts(info.normalized_path)) return;
  Write(DeleteLine("delete-complete", 0, FieldsOf(info, p.flags, *identity, info.normalized_path)));
}

void Session::Rename(const cf::CallbackInfo& info, const cf::CallbackParameters& p) {
  bool allowed = false;
  std::optional<int32_t> id;
  if (IsLocalMarker(info.identity)) {
    allowed = true;
  } else if (IsThisProcess(info.process_id) && state_.self_move.Matches(info.volume_serial, info.file_index)) {
    allowed = true;
  } else if (ready_ && p.flags == kRenameFlagsAsked && info.request_key != 0 &&
             info.file_index != info.sync_root_file_index) {
    // Only a folder that stays inside the root is asked about.
    if (std::optional<RequestTable::Claimed> c = table_.Claim(RequestKind::kRename)) {
      id = c->id;
      const std::optional<std::string> identity = NotifyIdentity(info.identity);
      if (info.process_id != 0 && identity && NotifyPathConverts(info.normalized_path) &&
          NotifyPathConverts(p.target_path) &&
          Write(RenameLine("rename-request", c->id, FieldsOf(info, p.flags, *identity, info.normalized_path),
                           p.target_path))) {
        RequestTable::Outcome out;
        if (table_.Wait(c->slot, kRenameWait, &out) == RequestTable::Wake::kSignalled) allowed = out.allowed;
      }
      table_.Release(c->slot);
    }
  }
  const HRESULT hr = platform_->ExecuteAckRename(info.connection_key, info.request_key,
                                                 allowed ? cf::kStatusSuccess : cf::kStatusCloudFileAccessDenied);
  if (id) Write(AckedLine("rename-acked", *id, allowed ? hr : cf::kE_ACCESSDENIED));
  Trace("rename acknowledgement", hr);
}

void Session::RenameCompletion(const cf::CallbackInfo& info, const cf::CallbackParameters& p) {
  // The platform names the item by its new path and gives the source.
  const std::string_view source = p.target_path;
  const std::optional<std::string> identity = NotifyIdentity(info.identity);
  if (info.process_id == 0 || !identity || !NotifyPathConverts(source) || !NotifyPathConverts(info.normalized_path)) {
    return;
  }
  Write(RenameLine("rename-complete", 0, FieldsOf(info, p.flags, *identity, source), info.normalized_path));
}

}  // namespace

int RunSession(SessionOptions options) {
  Session session(std::move(options));
  return session.Run();
}

int RunConnect(const Invocation& inv) {
  // A daemon that stops reading must make writes fail, not end the process
  // before it disconnects.
  ::signal(SIGPIPE, SIG_IGN);
  SessionOptions o;
  o.root = inv.root;
  o.socket = inv.socket.empty() ? cf::DefaultSocketPath() : inv.socket;
  o.trace = TraceSwitchFromEnvironment();
  o.fetch_trace = FetchTraceSwitchFromEnvironment();
  o.handler = std::make_unique<ConnectedCommands>();
  return RunSession(std::move(o));
}

}  // namespace tavrel::cfapi
