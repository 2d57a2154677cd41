/*
 * Turns tab-separated text lines into typed commands and answers, and formats the lines sent back.
 * LineReader::Next cuts a descriptor's bytes into pieces, and StripLineEnd takes off the line
 * ending. A command line goes through RecognizeCommand, which finds its kind by the leading word,
 * and then ParseCommand, which checks the fields and fills the matching struct; for directory-set,
 * DirectorySetBodyCount reads the body size from the header, and the collected body is passed to
 * ParseCommand. ParseAnswer handles replies to numbered requests, and KindAnswered tells which
 * kind of request such a reply belongs to. Apart from LineReader, the functions here keep no state
 * between calls.
 */
#include "native/tavrel-cfapi/protocol.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "native/tavrel-cfapi/invocation.hpp"

namespace tavrel::cfapi {

// Reads a decimal number of at least 1 with strtoll, so leading whitespace and a plus sign pass:
// "+5" gives 5. Zero and negative numbers give nullopt, as does trailing text such as "12x". An
// embedded NUL is refused first because strtoll would stop there and accept "12\0x" as 12.
std::optional<int64_t> SignedUsnField(std::string_view s) {
  if (s.empty() || s.find('\0') != std::string_view::npos) return std::nullopt;
  // strtoll needs a terminated string, which a string_view does not promise, hence the copy.
  const std::string text(s);
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an older ERANGE would
  // otherwise reject a good number.
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE || end == text.c_str() || *end != '\0' || v < 1) return std::nullopt;
  return static_cast<int64_t>(v);
}

namespace {

// Keeps empty fields, so positions stay fixed: "a\t\tb" gives three fields, and an empty line
// gives one empty field. The result is never empty. The views point into the caller's line and
// must not outlive it.
std::vector<std::string_view> SplitTabs(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) {
      out.push_back(line);
      return out;
    }
    out.push_back(line.substr(0, tab));
    line.remove_prefix(tab + 1);
  }
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Decimal digits only, within signed 64 bits.
std::optional<int64_t> Digits64(std::string_view s) {
  if (!AllDigits(s)) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Checks before multiplying, so v * 10 + d never passes INT64_MAX. With v =
    // 922337203685477580, the digit 7 is accepted, since (INT64_MAX - 7) / 10 equals v, while 8
    // lowers the quotient by one and is refused.
    if (v > (static_cast<uint64_t>(INT64_MAX) - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return static_cast<int64_t>(v);
}

std::optional<int64_t> SizeField(std::string_view s) { return Digits64(s); }

// Stricter about form than SignedUsnField: digits only, with no sign or whitespace, and zero is
// refused.
std::optional<int64_t> UsnField(std::string_view s) {
  auto v = Digits64(s);
  if (!v || *v < 1) return std::nullopt;
  return v;
}

std::optional<bool> FlagField(std::string_view s) {
  if (s == "0") return false;
  if (s == "1") return true;
  return std::nullopt;
}

bool PathField(std::string_view s) { return FieldConverts(s, kFieldPathUnits); }
bool IdentityField(std::string_view s) { return FieldConverts(s, kFieldIdentityUnits); }

struct CommandInfo {
  CommandKind kind;
  std::string_view word;
  std::string_view reply;
};

// Maps each kind to the word that starts its line and the word used in its reply. Reply words are
// shared: the recovery commands answer as tree-set, and the three prepare-release forms as
// release-prepared, so a reply word alone does not identify the command. Keep the array size equal
// to the number of rows; a spare row would have an empty word, and RecognizeCommand would match it
// to a line starting with a tab.
constexpr std::array<CommandInfo, 14> kCommands = {{
    {CommandKind::kTreeMove, "tree-move", "tree-moved"},
    {CommandKind::kTreeIdentity, "tree-identity", "tree-identity"},
    {CommandKind::kRecoveryRemove, "recovery-remove", "tree-set"},
    {CommandKind::kRecoveryRetain, "recovery-retain", "tree-set"},
    {CommandKind::kRecoveryRetainLocal, "recovery-retain-local", "tree-set"},
    {CommandKind::kTreeSet, "tree-set", "tree-set"},
    {CommandKind::kDirectorySet, "directory-set", "directory-set"},
    {CommandKind::kStreamSet, "stream-set", "stream-set"},
    {CommandKind::kStateSet, "state-set", "state-set"},
    {CommandKind::kPrepareReleaseVerified, "prepare-release-verified", "release-prepared"},
    {CommandKind::kPrepareReleaseBound, "prepare-release-bound", "release-prepared"},
    {CommandKind::kPrepareRelease, "prepare-release", "release-prepared"},
    {CommandKind::kRestoreRelease, "restore-release", "release-restored"},
    {CommandKind::kRevert, "revert", "reverted"},
}};

// A kind without a row falls back to the last one, revert, so a new kind needs its row here.
const CommandInfo& InfoOf(CommandKind kind) {
  for (const auto& c : kCommands) {
    if (c.kind == kind) return c;
  }
  return kCommands.back();
}

// Builds the command from fields (the word first) when every rule holds.
std::optional<Command> Build(CommandKind kind, const std::vector<std::string_view>& f, std::vector<std::string>& body) {
  // ParseCommand calls this with at least two fields, so n is at least 1. In the cases below the
  // test on n comes first and short-circuits, which keeps the later f[i] accesses in range.
  const size_t n = f.size() - 1;  // fields after the word
  auto s = [&](size_t i) { return std::string(f[i]); };
  switch (kind) {
    case CommandKind::kStateSet: {
      if (n != 4 || !PathField(f[2])) return std::nullopt;
      auto usn = SignedUsnField(f[3]);
      auto flag = FlagField(f[4]);
      if (!usn || !flag) return std::nullopt;
      return StateSetCommand{s(1), s(2), *usn, *flag};
    }
    case CommandKind::kStreamSet: {
      if (n != 6 || f[1].empty() || !PathField(f[2]) || !IdentityField(f[5])) return std::nullopt;
      auto usn = UsnField(f[3]);
      auto size = SizeField(f[6]);
      if (!usn || !size) return std::nullopt;
      return StreamSetCommand{s(1), s(2), *usn, s(4), s(5), *size};
    }
    case CommandKind::kDirectorySet: {
      if (n != 6 || f[1].empty() || !PathField(f[2]) || !IdentityField(f[4])) return std::nullopt;
      auto usn = SignedUsnField(f[3]);
      auto flag = FlagField(f[5]);
      auto count = Digits64(f[6]);
      // The count in the header must equal the number of body entries actually collected, so a
      // body cut short or overfilled rejects the whole command.
      if (!usn || !flag || !count || static_cast<uint64_t>(*count) != body.size()) return std::nullopt;
      DirectorySetCommand c{s(1), s(2), *usn, s(4), *flag, static_cast<uint32_t>(*count), {}};
      // The body is moved only after the checks have passed. The other kinds ignore it.
      c.body = std::move(body);
      return c;
    }
    case CommandKind::kTreeSet: {
      if (n != 7 || f[1].empty() || !PathField(f[2]) || !IdentityField(f[5]) || !IdentityField(f[6])) {
        return std::nullopt;
      }
      // The type field is exactly "f" or "d"; the struct stores it as a bool that is true for "d".
      if (f[3] != "f" && f[3] != "d") return std::nullopt;
      auto size = SizeField(f[4]);
      auto remove = FlagField(f[7]);
      if (!size || !remove) return std::nullopt;
      return TreeSetCommand{s(1), s(2), f[3] == "d", *size, s(5), s(6), *remove};
    }
    case CommandKind::kRecoveryRemove:
    case CommandKind::kRecoveryRetain:
    case CommandKind::kRecoveryRetainLocal: {
      if (n != 6 || f[1].empty() || !PathField(f[2]) || !IdentityField(f[3])) return std::nullopt;
      auto size = SizeField(f[4]);
      auto usn = UsnField(f[6]);
      if (!size || !usn) return std::nullopt;
      return RecoveryCommand{kind, s(1), s(2), s(3), *size, s(5), *usn};
    }
    case CommandKind::kTreeMove:
      if (n != 4 || f[1].empty() || !PathField(f[2]) || !PathField(f[3])) return std::nullopt;
      return TreeMoveCommand{s(1), s(2), s(3), s(4)};
    case CommandKind::kTreeIdentity:
      // The fourth field is held to its own limit, kFieldOldIdentityUnits, and the fifth to the
      // usual identity limit. The third is copied without a check.
      if (n != 5 || f[1].empty() || !PathField(f[2]) || !FieldConverts(f[4], kFieldOldIdentityUnits) ||
          !IdentityField(f[5])) {
        return std::nullopt;
      }
      return TreeIdentityCommand{s(1), s(2), s(3), s(4), s(5)};
    case CommandKind::kPrepareRelease:
    case CommandKind::kPrepareReleaseBound:
    case CommandKind::kPrepareReleaseVerified: {
      // The three forms share their first fields and differ in length: the plain one has 3 fields
      // after the word, the bound one adds a binding, and the verified one adds a binding, a size
      // and a hash. The count must match the kind exactly, so the optional members left empty
      // follow from the kind.
      const size_t want = kind == CommandKind::kPrepareRelease ? 3 : kind == CommandKind::kPrepareReleaseBound ? 4 : 6;
      if (n != want || f[1].empty() || !PathField(f[2])) return std::nullopt;
      auto usn = UsnField(f[3]);
      if (!usn) return std::nullopt;
      PrepareReleaseCommand c{kind, s(1), s(2), *usn, std::nullopt, std::nullopt, std::nullopt};
      if (n >= 4) c.binding = s(4);
      if (n == 6) {
        auto size = SizeField(f[5]);
        if (!size) return std::nullopt;
        c.size = *size;
        c.sha256 = s(6);
      }
      return c;
    }
    case CommandKind::kRestoreRelease: {
      // The identity is optional. With 3 fields it stays nullopt, but a fourth field that is
      // present has to pass the identity check.
      if ((n != 3 && n != 4) || f[1].empty() || !PathField(f[2])) return std::nullopt;
      auto size = SizeField(f[3]);
      if (!size) return std::nullopt;
      RestoreReleaseCommand c{s(1), s(2), *size, std::nullopt};
      if (n == 4) {
        if (!IdentityField(f[4])) return std::nullopt;
        c.identity = s(4);
      }
      return c;
    }
    case CommandKind::kRevert:
      if (n != 2 || !PathField(f[2])) return std::nullopt;
      return RevertCommand{s(1), s(2)};
  }
  return std::nullopt;
}

std::string Printf(const char* format, auto... args) {
  // The first pass only measures. The buffer gets one extra byte for the terminator snprintf
  // writes, and the final resize drops it. A formatting error gives an empty string.
  const int n = std::snprintf(nullptr, 0, format, args...);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), format, args...);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

// Returns the next piece: a line with its newline, a run of kInputPiece bytes when no newline
// comes within that many, or the unterminated rest once input has ended. The newline is kept, so a
// caller can tell a finished line from a fragment. Blocks until one of these is ready; nullopt
// means the input has ended or the stop descriptor fired.
std::optional<std::string> LineReader::Next() {
  for (;;) {
    // The view is taken afresh on each pass because the erase and append below change buf_ and
    // would leave an old view dangling.
    const std::string_view pending = std::string_view(buf_).substr(at_);
    const size_t lf = pending.substr(0, std::min(pending.size(), kInputPiece)).find('\n');
    if (lf != std::string_view::npos || pending.size() >= kInputPiece || (ended_ && !pending.empty())) {
      const size_t take = lf != std::string_view::npos ? lf + 1 : std::min(pending.size(), kInputPiece);
      // Copied out before buf_ may be cleared, since pending points into it.
      std::string piece(pending.substr(0, take));
      at_ += take;
      if (at_ == buf_.size()) {
        buf_.clear();
        at_ = 0;
      }
      return piece;
    }
    if (ended_) return std::nullopt;
    // Fewer than kInputPiece bytes are pending here, so dropping the consumed prefix before
    // reading keeps the buffer below two pieces.
    if (at_ > 0) {
      buf_.erase(0, at_);
      at_ = 0;
    }
    // A negative stop_ means there is no stop descriptor, and the read below simply blocks.
    if (stop_ >= 0) {
      pollfd waits[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(waits, 2, -1) < 0) {
        if (errno == EINTR) continue;
        // Going round again, rather than returning, lets a pending partial line out as the last
        // piece.
        ended_ = true;
        continue;
      }
      // Stop wins when both descriptors are ready. Unlike the end of input, it discards the
      // partial line, and later calls return nullopt. Complete lines already buffered were handed
      // out before the poll was reached.
      if (waits[1].revents != 0) {
        stopped_ = true;
        ended_ = true;
        buf_.clear();
        return std::nullopt;
      }
    }
    char chunk[kInputPiece];
    const ssize_t got = ::read(fd_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // A read error ends the input like its end: what came before it is
      // still handled.
      ended_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<size_t>(got));
  }
}

std::string_view StripLineEnd(std::string_view piece) {
  while (!piece.empty() && (piece.back() == '\n' || piece.back() == '\r')) piece.remove_suffix(1);
  return piece;
}

// An embedded NUL fails the field before its converted length is considered.
bool FieldConverts(std::string_view utf8, size_t max_units) {
  return utf8.find('\0') == std::string_view::npos && ConvertsWithin(utf8, max_units + 1);
}

// Splits at the first two tabs only, so the value may itself contain tabs: "ok\t7\ta\tb" gives id
// 7 and value "a\tb". The second tab is required even when the value is empty.
std::optional<Answer> ParseAnswer(std::string_view line) {
  const size_t t1 = line.find('\t');
  if (t1 == std::string_view::npos) return std::nullopt;
  const size_t t2 = line.find('\t', t1 + 1);
  if (t2 == std::string_view::npos) return std::nullopt;
  const std::string_view word = line.substr(0, t1);
  const std::string_view id = line.substr(t1 + 1, t2 - t1 - 1);
  Answer a;
  if (word == "ok") {
    a.kind = AnswerKind::kOk;
  } else if (word == "err") {
    a.kind = AnswerKind::kErr;
  } else if (word == "staging") {
    a.kind = AnswerKind::kStaging;
  } else if (word == "delete-allow") {
    a.kind = AnswerKind::kDeleteAllow;
  } else if (word == "delete-deny") {
    a.kind = AnswerKind::kDeleteDeny;
  } else if (word == "rename-allow") {
    a.kind = AnswerKind::kRenameAllow;
  } else if (word == "rename-deny") {
    a.kind = AnswerKind::kRenameDeny;
  } else {
    return std::nullopt;
  }
  // Ids have one spelling: no leading zero, sign or space, so "07" is refused. Digits64 then
  // rejects non-digits further in, and the kLastRequestId bound has to stay within int32_t for the
  // cast.
  if (id.empty() || id.size() > 10 || id[0] < '1' || id[0] > '9') return std::nullopt;
  auto v = Digits64(id);
  if (!v || *v > kLastRequestId) return std::nullopt;
  a.id = static_cast<int32_t>(*v);
  a.value = std::string(line.substr(t2 + 1));
  return a;
}

RequestKind KindAnswered(AnswerKind kind) {
  switch (kind) {
    case AnswerKind::kOk:
    case AnswerKind::kErr:
    case AnswerKind::kStaging: return RequestKind::kFetch;
    case AnswerKind::kDeleteAllow:
    case AnswerKind::kDeleteDeny: return RequestKind::kDelete;
    case AnswerKind::kRenameAllow:
    case AnswerKind::kRenameDeny: return RequestKind::kRename;
  }
  return RequestKind::kFetch;
}

bool DecisionValueValid(std::string_view value) { return value == "1"; }

bool StagedPathFits(std::string_view value) { return FieldConverts(value, kFieldPathUnits); }

std::optional<CommandKind> RecognizeCommand(std::string_view line) {
  for (const auto& c : kCommands) {
    // The tab must follow the word directly, so "prepare-release-bound\t..." does not match the
    // prepare-release row, and the order of the rows does not matter. A bare word without a tab is
    // not recognized.
    if (line.size() > c.word.size() && line.substr(0, c.word.size()) == c.word && line[c.word.size()] == '\t') {
      return c.kind;
    }
  }
  return std::nullopt;
}

std::string_view CommandWord(CommandKind kind) { return InfoOf(kind).word; }
std::string_view ReplyWord(CommandKind kind) { return InfoOf(kind).reply; }

// The id is filled in even when the fields are bad and command stays empty, so a caller can still
// address a failure reply to it.
ParsedCommand ParseCommand(CommandKind kind, std::string_view line, std::vector<std::string> body) {
  const std::vector<std::string_view> fields = SplitTabs(line);
  ParsedCommand out;
  out.kind = kind;
  if (fields.size() >= 2) out.id = std::string(fields[1]);
  if (fields.size() >= 2 && fields[0] == CommandWord(kind)) out.command = Build(kind, fields, body);
  return out;
}

// Reads the count from the header alone, before the body exists; Build later compares it with the
// body collected. The word itself is not checked, so call this only for a line recognized as
// directory-set.
std::optional<uint32_t> DirectorySetBodyCount(std::string_view header) {
  const std::vector<std::string_view> fields = SplitTabs(header);
  if (fields.size() != 7 || !AllDigits(fields[6])) return std::nullopt;
  auto v = Digits64(fields[6]);
  if (!v || *v > kDirectorySetMaxBody) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

std::string FetchLine(int32_t id, int64_t offset, int64_t length, std::string_view identity, std::string_view image) {
  std::string out =
      Printf("fetch\t%d\t%lld\t%lld\t", id, static_cast<long long>(offset), static_cast<long long>(length));
  // Appended rather than formatted with %s, because a string_view need not be terminated.
  out.append(identity);
  out.push_back('\t');
  out.append(image);
  out.push_back('\n');
  return out;
}

std::string FetchedLine(int32_t id, std::string_view identity) {
  std::string out = Printf("fetched\t%d\t", id);
  out.append(identity);
  out.push_back('\n');
  return out;
}

namespace {

// Leaves off the newline so that RenameLine can add its target as a further field, after the
// process id; DeleteLine ends the line right there.
std::string NotifyLine(std::string_view word, int32_t id, const NotifyFields& f) {
  std::string out(word);
  out += Printf("\t%d\t%lu\t%llu\t%llu\t%lld\t%lu\t", id, static_cast<unsigned long>(f.volume_serial),
                static_cast<unsigned long long>(f.sync_root_file_index), static_cast<unsigned long long>(f.file_index),
                static_cast<long long>(f.request_key), static_cast<unsigned long>(f.flags));
  out.append(f.identity);
  out.push_back('\t');
  out.append(f.path);
  out += Printf("\t%lu", static_cast<unsigned long>(f.process_id));
  return out;
}

}  // namespace

std::string DeleteLine(std::string_view word, int32_t id, const NotifyFields& f) {
  return NotifyLine(word, id, f) + "\n";
}

std::string RenameLine(std::string_view word, int32_t id, const NotifyFields& f, std::string_view target) {
  std::string out = NotifyLine(word, id, f);
  out.push_back('\t');
  out.append(target);
  out.push_back('\n');
  return out;
}

std::string AckedLine(std::string_view word, int32_t id, HRESULT hr) {
  return std::string(word) + Printf("\t%d\t", id) + HexResult(hr) + "\n";
}

// Takes the id as text and echoes it unchanged, whereas AckedLine formats a numeric request id.
std::string ReplyLine(std::string_view word, std::string_view id, HRESULT hr) {
  std::string out(word);
  out.push_back('\t');
  out.append(id);
  out.push_back('\t');
  out += HexResult(hr);
  out.push_back('\n');
  return out;
}

// Writes one JSON object after the tab. The file id and keys are quoted 16-digit hex, so 255
// becomes "00000000000000ff"; as plain JSON numbers, 64-bit values could lose digits in readers
// that use doubles.
std::string FetchTimingLine(const FetchTiming& t) {
  std::string out = "fetch-timing\t{\"schema\":\"tavrel.cfapi-fetch-native/v1\",\"phase\":";
  AppendJsonString(out, t.phase);
  out += Printf(
      ",\"id\":%d,\"at_ms\":%llu,\"provider_pid\":%lu,\"callback_tid\":%lu,\"requester_pid\":%lu,"
      "\"file_id\":\"%016llx\",\"request_key\":\"%016llx\",\"transfer_key\":\"%016llx\",\"flags\":%lu,"
      "\"offset\":%lld,\"length\":%lld,\"elapsed_ms\":%llu,\"hr\":%lu}\n",
      t.id, static_cast<unsigned long long>(t.at_ms), static_cast<unsigned long>(t.provider_pid),
      static_cast<unsigned long>(t.callback_tid), static_cast<unsigned long>(t.requester_pid),
      static_cast<unsigned long long>(t.file_id), static_cast<unsigned long long>(t.request_key),
      static_cast<unsigned long long>(t.transfer_key), static_cast<unsigned long>(t.flags),
      static_cast<long long>(t.offset), static_cast<long long>(t.length), static_cast<unsigned long long>(t.elapsed_ms),
      static_cast<unsigned long>(t.hr));
  return out;
}

std::string TraceLine(std::string_view word, HRESULT hr) { return std::string(word) + " hr=" + HexResult(hr) + "\n"; }

}  // namespace tavrel::cfapi
