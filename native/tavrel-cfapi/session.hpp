// session.hpp: the connect session, the sync provider of one root for as
// long as the daemon keeps the helper's standard input open.
//
// The platform calls the provider back on its own threads (fetch, cancel,
// delete, rename and their completions); each decision the helper cannot
// take alone becomes a request line for the daemon, paired with its answer
// through one of 64 request slots and waited for within a time limit. The
// thread that reads standard input applies the answers and carries out the
// daemon's commands, one at a time, through a CommandHandler.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/winlayer/cloudfiles/cloudfiles.hpp"
#include "native/tavrel-cfapi/answers.hpp"
#include "native/tavrel-cfapi/protocol.hpp"

namespace tavrel::cfapi {

inline constexpr HRESULT kNotImplemented = 0x80004001;   // E_NOTIMPL
inline constexpr HRESULT kBusyResult = 0x800700aa;       // ERROR_BUSY as an HRESULT
inline constexpr HRESULT kHandleEofResult = 0x80070026;  // ERROR_HANDLE_EOF as an HRESULT

// Time limits of the requests.
inline constexpr std::chrono::milliseconds kFetchWaitStep{1000};
inline constexpr int kFetchWaitSteps = 1200;  // 20 minutes
// How often the file a server read is writing is looked at for pieces that
// landed, while its answer has not come.
inline constexpr std::chrono::milliseconds kLandingStep{2};
inline constexpr std::chrono::milliseconds kDeleteWait{10000};
inline constexpr std::chrono::milliseconds kRenameWait{60000};
// One piece of a staged file's transfer.
inline constexpr size_t kTransferChunk = 1 << 20;

// The slots that pair requests with the daemon's answers, and the request
// counter. One lock guards both; every slot has an auto-reset event.
class RequestTable {
 public:
  static constexpr int kSlots = 64;

  struct Claimed {
    int slot = 0;
    int32_t id = 0;
  };
  // The lowest free slot with the next id, or none when all slots are in
  // use or the counter is spent (it stops at kLastRequestId + 1).
  std::optional<Claimed> Claim(RequestKind kind);
  void Release(int slot);

  // Applies an answer to the request in flight with its id and kind: for a
  // fetch every "ok" or "err" sets the result (the latest before the waiter
  // wakes counts; an "ok" whose path does not fit refuses), and a "staging"
  // before either names the file its server read is writing (one whose path
  // does not fit is ignored); for a delete or
  // rename only the first allow or deny with the value "1" counts. False
  // when the answer was ignored.
  bool Apply(const Answer& answer);

  enum class Wake { kSignalled, kTimedOut, kClosed };
  struct Outcome {
    bool allowed = false;     // result 1: allowed, or answered "ok"
    std::string staged_path;  // a fetch's
    bool answered = false;    // a fetch's "ok" or "err" came
    std::string landing;      // a fetch's "staging" path, if one came
  };
  // Waits at most limit for the slot's event; when it was signalled, out
  // receives the result read at the wake.
  Wake Wait(int slot, std::chrono::milliseconds limit, Outcome* out);

  // Ends every wait at once (kClosed) and lets no new request in: the
  // daemon's input ended, so no answer can come any more.
  void Close();

  // Tests: where the counter stands (the next id to give).
  void SetCounterForTest(int32_t next);
  int InUseForTest();

 private:
  struct Slot {
    bool in_use = false;
    int32_t id = 0;
    int result = 0;
    RequestKind kind = RequestKind::kFetch;
    bool answered = false;
    bool signalled = false;
    std::string staged_path;
    std::string landing;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  Slot slots_[kSlots];
  int64_t counter_ = 1;
  bool closed_ = false;
};

// The file indexes of the placeholders whose fetch is in flight. The tree
// commands hold the list's lock across their check and change of one
// placeholder, taken without waiting, so no fetch of it starts in between.
class FetchList {
 public:
  void Push(uint64_t file_index);
  void Remove(uint64_t file_index);
  // The list's lock when it is free at once, else an unowned lock.
  std::unique_lock<std::mutex> TryLock();
  // With the lock held (from TryLock).
  bool ContainsLocked(uint64_t file_index) const;

 private:
  std::mutex mu_;
  std::vector<uint64_t> indexes_;
};

// The helper's own delete or directory move in progress: its callback is
// allowed without asking the daemon.
class SelfMarker {
 public:
  void Set(uint32_t volume_serial, uint64_t file_index);
  void Clear();
  bool Matches(uint32_t volume_serial, uint64_t file_index) const;

 private:
  mutable std::shared_mutex mu_;
  bool set_ = false;
  uint32_t volume_serial_ = 0;
  uint64_t file_index_ = 0;
};

// What the commands share with the callbacks for the session's life.
struct SessionState {
  std::string root;
  bool trace = false;        // TAVREL_CFAPI_TRACE exists
  bool fetch_trace = false;  // TAVREL_CFAPI_FETCH_TRACE is "1"
  winlayer::cloudfiles::Platform* platform = nullptr;
  winlayer::cloudfiles::ConnectionKey connection = 0;
  FetchList fetch_list;
  SelfMarker self_delete;
  SelfMarker self_move;
};

// Carries out the daemon's commands; the answer is the reply's result. Each
// command is parsed and checked before it gets here. The base answers every
// command with E_NOTIMPL.
class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  virtual HRESULT StateSet(SessionState& s, const StateSetCommand& c);
  virtual HRESULT StreamSet(SessionState& s, const StreamSetCommand& c);
  virtual HRESULT DirectorySet(SessionState& s, const DirectorySetCommand& c);
  virtual HRESULT TreeSet(SessionState& s, const TreeSetCommand& c);
  virtual HRESULT Recovery(SessionState& s, const RecoveryCommand& c);
  virtual HRESULT TreeMove(SessionState& s, const TreeMoveCommand& c);
  virtual HRESULT TreeIdentity(SessionState& s, const TreeIdentityCommand& c);
  virtual HRESULT PrepareRelease(SessionState& s, const PrepareReleaseCommand& c);
  virtual HRESULT RestoreRelease(SessionState& s, const RestoreReleaseCommand& c);
  virtual HRESULT Revert(SessionState& s, const RevertCommand& c);
};

// Runs one parsed command through the handler.
HRESULT DispatchCommand(CommandHandler& handler, SessionState& state, const Command& command);

struct SessionOptions {
  std::string root;
  std::filesystem::path socket;  // of the cloud-files service
  int input_fd = 0;
  bool trace = false;
  bool fetch_trace = false;
  std::unique_ptr<CommandHandler> handler;  // the base when empty
};

// The switches as the environment sets them.
bool TraceSwitchFromEnvironment();
bool FetchTraceSwitchFromEnvironment();

// The verb's whole run: connect, answer "connected", serve until the input
// ends, disconnect. Answers the process exit code. Lines go through the
// process-wide LineWriter.
int RunSession(SessionOptions options);

}  // namespace tavrel::cfapi
