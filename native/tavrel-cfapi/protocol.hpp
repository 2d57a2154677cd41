// protocol.hpp: the connect session's text lines in both directions.
//
// The daemon writes answers to the helper's requests and placeholder
// commands on the helper's standard input; the helper writes requests,
// notifications and command replies on its standard output. Fields are
// separated by one tab. This file reads the input in the pieces the session
// handles, recognises and checks commands and answers, and formats every
// line the helper writes; what a command does is the command handler's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "native/tavrel-cfapi/answers.hpp"

namespace tavrel::cfapi {

// Request ids run from 1 to kLastRequestId; the counter stops at the next.
inline constexpr int32_t kLastRequestId = 2147483646;
// The longest piece of input handled at once (the line feed included).
inline constexpr size_t kInputPiece = 4095;
// The most body lines a directory-set header may announce.
inline constexpr uint32_t kDirectorySetMaxBody = 4096;

// Limits of the converted fields, in UTF-16 units without the terminator.
inline constexpr size_t kFieldPathUnits = 1023;
inline constexpr size_t kFieldIdentityUnits = 511;
inline constexpr size_t kFieldOldIdentityUnits = 1023;
// Limits of the UTF-8 texts of request lines, in bytes.
inline constexpr size_t kLineIdentityBytes = 2047;
inline constexpr size_t kLineImageBytes = 4095;

// Reads one descriptor in pieces: a piece ends after a line feed, after
// kInputPiece bytes, or where the input ends. A line longer than a piece is
// read as two or more pieces, each handled as a line of its own.
// With a stop descriptor, the input also ends once that one turns readable
// while the reader waits for more bytes (what is left unread is dropped).
class LineReader {
 public:
  explicit LineReader(int fd, int stop = -1) : fd_(fd), stop_(stop) {}
  // The next piece as read (its line feed kept), or none at the end of the
  // input, on a read error or once stopped.
  std::optional<std::string> Next();
  // Whether the stop descriptor ended the input.
  bool stopped() const { return stopped_; }

 private:
  int fd_;
  int stop_;
  std::string buf_;
  size_t at_ = 0;
  bool ended_ = false;
  bool stopped_ = false;
};

// The line without every carriage return and line feed at its end.
std::string_view StripLineEnd(std::string_view piece);

// True for a text that converts strictly to UTF-16 in at most max_units
// units and holds no NUL (which would cut the text short where it is used).
bool FieldConverts(std::string_view utf8, size_t max_units);

// The usn of state-set and directory-set: a signed decimal number (as the C
// library reads one) that takes the whole field and is at least 1.
std::optional<int64_t> SignedUsnField(std::string_view s);

// ---- answers (daemon -> helper) ----

// kStaging names the file a fetch's server read is still writing ("staging
// ID PATH"), before the fetch's "ok" or "err".
enum class AnswerKind { kOk, kErr, kStaging, kDeleteAllow, kDeleteDeny, kRenameAllow, kRenameDeny };

// What a request is; answers of one kind only reach requests of that kind.
enum class RequestKind { kFetch = 1, kDelete = 2, kRename = 3 };

struct Answer {
  AnswerKind kind = AnswerKind::kErr;
  int32_t id = 0;
  std::string value;  // everything after the second tab
};

// An answer line (already without its line end), or none when the line is
// no answer: an unknown word, fewer than three fields, or an id that is not
// 1 to kLastRequestId in decimal digits without a leading zero.
std::optional<Answer> ParseAnswer(std::string_view line);
RequestKind KindAnswered(AnswerKind kind);
// Whether an allow or deny value is the one that counts ("1").
bool DecisionValueValid(std::string_view value);
// Whether the staged path of an "ok" answer fits (at most 1023 UTF-16
// units after a strict conversion; empty fits and fails later to open).
bool StagedPathFits(std::string_view value);

// ---- commands (daemon -> helper) ----

// In the order in which lines are tested.
enum class CommandKind {
  kTreeMove,
  kTreeIdentity,
  kRecoveryRemove,
  kRecoveryRetain,
  kRecoveryRetainLocal,
  kTreeSet,
  kDirectorySet,
  kStreamSet,
  kStateSet,
  kPrepareReleaseVerified,
  kPrepareReleaseBound,
  kPrepareRelease,
  kRestoreRelease,
  kRevert,
};

// The command a line starts with (its word and a tab), or none: an answer.
std::optional<CommandKind> RecognizeCommand(std::string_view line);
std::string_view CommandWord(CommandKind kind);
// The first field of the command's reply.
std::string_view ReplyWord(CommandKind kind);

struct StateSetCommand {
  std::string id, path;
  int64_t usn = 0;
  bool in_sync = false;
};

struct StreamSetCommand {
  std::string id, path;
  int64_t usn = 0;
  std::string binding, identity;
  int64_t size = 0;
};

struct DirectorySetCommand {
  std::string id, path;  // "." for the root
  int64_t usn = 0;
  std::string identity;
  bool in_sync = false;
  uint32_t count = 0;
  // The body lines as read, each with its line feed; the command checks them.
  std::vector<std::string> body;
};

struct TreeSetCommand {
  std::string id, path;
  bool directory = false;  // kind "d"
  int64_t size = 0;
  std::string previous_identity, new_identity;
  bool remove = false;
};

// recovery-remove, recovery-retain and recovery-retain-local.
struct RecoveryCommand {
  CommandKind kind = CommandKind::kRecoveryRemove;
  std::string id, path, identity;
  int64_t size = 0;
  std::string binding;
  int64_t usn = 0;
};

struct TreeMoveCommand {
  std::string id, source, destination, binding;
};

struct TreeIdentityCommand {
  std::string id, path, binding, old_identity, new_identity;
};

// prepare-release, prepare-release-bound and prepare-release-verified.
struct PrepareReleaseCommand {
  CommandKind kind = CommandKind::kPrepareRelease;
  std::string id, path;
  int64_t usn = 0;
  std::optional<std::string> binding;  // bound and verified
  std::optional<int64_t> size;         // verified
  std::optional<std::string> sha256;   // verified
};

struct RestoreReleaseCommand {
  std::string id, path;
  int64_t size = 0;
  std::optional<std::string> identity;
};

struct RevertCommand {
  std::string id, path;  // an absolute path
};

using Command =
    std::variant<StateSetCommand, StreamSetCommand, DirectorySetCommand, TreeSetCommand, RecoveryCommand,
                 TreeMoveCommand, TreeIdentityCommand, PrepareReleaseCommand, RestoreReleaseCommand, RevertCommand>;

// One checked command line: either a command to carry out, or the refusal
// (E_INVALIDARG) that is its reply. The id is the line's second field as
// given, also for a refusal, so the reply names the command it refuses.
struct ParsedCommand {
  CommandKind kind = CommandKind::kRevert;
  std::string id;
  std::optional<Command> command;  // none: refused
};

// Checks a command line (without its line end) by the shared field rules.
// For directory-set, body holds the body lines read after the header.
ParsedCommand ParseCommand(CommandKind kind, std::string_view line, std::vector<std::string> body = {});

// The framing of a directory-set header: exactly six fields after the word
// and a count of decimal digits up to kDirectorySetMaxBody. Anything else
// ends the session without a reply.
std::optional<uint32_t> DirectorySetBodyCount(std::string_view header);

// ---- lines of the helper (helper -> daemon) ----

// "fetch\t%d\t%lld\t%lld\t%s\t%s\n".
std::string FetchLine(int32_t id, int64_t offset, int64_t length, std::string_view identity, std::string_view image);
// "fetched\t%d\t%s\n".
std::string FetchedLine(int32_t id, std::string_view identity);

// The fields of the delete and rename lines after the id.
struct NotifyFields {
  uint32_t volume_serial = 0;
  uint64_t sync_root_file_index = 0;
  uint64_t file_index = 0;
  int64_t request_key = 0;
  uint32_t flags = 0;
  std::string_view identity;
  std::string_view path;
  uint32_t process_id = 0;
};

// "%s\t%d\t%lu\t%llu\t%llu\t%lld\t%lu\t%s\t%s\t%lu\n": delete-request and
// delete-complete (id 0).
std::string DeleteLine(std::string_view word, int32_t id, const NotifyFields& f);
// The same with "\t%s" of the target (or new) path before the line feed:
// rename-request and rename-complete (id 0).
std::string RenameLine(std::string_view word, int32_t id, const NotifyFields& f, std::string_view target);
// "delete-acked\t%d\t0x%08lx\n" and "rename-acked\t%d\t0x%08lx\n".
std::string AckedLine(std::string_view word, int32_t id, HRESULT hr);
// A command's reply: the reply word, the command id, the result.
std::string ReplyLine(std::string_view word, std::string_view id, HRESULT hr);

// One fetch-timing record.
struct FetchTiming {
  std::string_view phase;
  int32_t id = 0;
  uint64_t at_ms = 0;
  uint32_t provider_pid = 0;
  uint32_t callback_tid = 0;
  uint32_t requester_pid = 0;
  uint64_t file_id = 0;
  int64_t request_key = 0;
  int64_t transfer_key = 0;
  uint32_t flags = 0;
  int64_t offset = 0;
  int64_t length = 0;
  uint64_t elapsed_ms = 0;
  HRESULT hr = 0;
};
// "fetch-timing\t" and the record as one JSON object, "\n".
std::string FetchTimingLine(const FetchTiming& t);

// A standard-error trace line: "%s hr=0x%08lx\n".
std::string TraceLine(std::string_view word, HRESULT hr);

}  // namespace tavrel::cfapi
