// transport.hpp: the daemon's side of the Explorer delete exchange with one
// connected cloud-files helper. The helper holds the system's delete of a
// remote placeholder and asks with a "delete-request" line; the transport
// validates it, decides one request at a time within its deadline through
// the prepare handler, answers "delete-allow" or "delete-deny" exactly once,
// and hands an allowed delete, once acknowledged and completed, to the
// complete handler. It fails closed: after a decision that may have left
// durable evidence it denies the rest of the connection.
//
// Linux reading: the helper reports an item's path as its absolute path, so
// NormalizedPath begins with "/" where Windows gives a backslash.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::anchordelete {

// One parsed delete frame; its JSON keys are the field names.
struct Callback {
  std::string Session;
  uint32_t Volume = 0;
  uint64_t RootFileID = 0;
  uint64_t FileID = 0;
  int64_t RequestKey = 0;
  uint32_t Flags = 0;
  uint32_t ProcessID = 0;
  std::string Identity;
  std::string NormalizedPath;
  friend bool operator==(const Callback&, const Callback&) = default;
};

base::json::Value CallbackJSON(const Callback& cb);
// Strict: exactly the nine members, of their types and ranges.
[[nodiscard]] base::Result<Callback> CallbackFromJSON(const base::json::Value& v);

// "file deletion refused before durable preparation": wrapped into every
// refusal that left nothing on disk; only those re-arm the transport.
const base::Error& ErrNotPrepared();

// The canonical decimal form of 1..2147483647.
bool ValidToken(std::string_view text);

// A "delete-request" or "delete-complete" line. token is the request's
// token (or "0" for a completion) once field 1 passed, even when a later
// check fails; ok only when every check passed.
struct Frame {
  std::string token;
  Callback cb;
  bool ok = false;
};
Frame ParseFrame(std::string_view line);

// Same session, volume, root, file, process, identity and path; the
// request key and flags are not compared.
bool SameObject(const Callback& a, const Callback& b);

inline constexpr std::chrono::seconds kDecisionLimit{8};
inline constexpr size_t kQueueLimit = 16;

class Transport {
 public:
  using Prepare = std::function<base::Status(const base::Context&, const Callback&)>;
  using Complete = std::function<base::Status(const base::Context&, const Callback&)>;
  // Hears every request the transport denies without asking prepare (a full
  // queue, a passed deadline, a connection that refuses the rest) and one
  // prepared too late: the user's file stays, and the user is told why.
  using Refuse = std::function<void(const Callback&, const base::Error&)>;
  using Work = std::function<void(std::function<void()>)>;
  using Send = std::function<void(std::string)>;
  // After a decision that was denied but may have left evidence, or a
  // complete handler that failed: recovers that evidence as the next
  // connection would, and says whether none is left, so that this
  // connection takes deletes again rather than refuse them until it ends.
  using Settle = std::function<bool(const base::Context&)>;

  // A timeout outside 1 ns..8 s becomes 8 s. log hears of the lines the
  // transport drops and of a failed acknowledgement: either leaves a
  // delete the user made without its server commit.
  Transport(base::Context ctx, Prepare prepare, Complete complete, Refuse refuse, std::chrono::nanoseconds timeout,
            Work work, Send send, bool rearm, talk::Logger log = {}, Settle settle = {});
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One "delete-…" line, from the bridge's reader; never waits.
  void Receive(std::string_view line);

  // For tests: whether the transport refuses the rest of the connection.
  bool Failed() const;

 private:
  struct queued {
    std::string token;
    Callback cb;
    std::chrono::steady_clock::time_point deadline;
  };

  void request(std::string_view line);
  void acked(std::string_view line);
  void completed(std::string_view line);
  void authorize(std::string token, Callback cb, std::chrono::steady_clock::time_point deadline);
  void drain();
  void finishLocked();
  void rearmLocked();
  void signalLocked();
  void settleLocked(const std::string& token);
  void deny(const std::string& token);
  void tell(const Callback& cb, const base::Error& err) const;

  const base::Context ctx_;
  const Prepare prepare_;
  const Complete complete_;
  const Refuse refuse_;
  const std::chrono::nanoseconds timeout_;
  const Work work_;
  const Send send_;
  const bool rearm_;
  const talk::Logger log_;
  const Settle settle_;

  mutable std::mutex mu_;  // guards everything below
  std::string session_;
  std::string token_;
  Callback cb_;
  bool approved_ = false;
  bool acked_ = false;
  bool ackFailed_ = false;  // the acknowledgement failed; its completion may still come
  bool failed_ = false;
  bool finished_ = false;
  std::optional<Callback> completion_;
  std::deque<queued> queued_;
  bool queueRunning_ = false;
  base::Signal changed_;
};

}  // namespace tavrel::anchordelete
