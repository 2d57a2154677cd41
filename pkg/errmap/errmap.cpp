// errmap.cpp: classification, the log sink and the commit-recovery readers.
#include "pkg/errmap/errmap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <unordered_map>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::errmap {
namespace {

// Turns errors into catalogue entries, writes them as JSON lines, and reads those lines back to
// follow held commit recoveries. Classify picks the entry, Sink encodes it and hands the line to
// its writer under a lock, and AppendFileWriter supplies a writer that appends to a file. Both
// recovery readers decode with DecodeLine, keep commit scopes and take the transaction from the
// details through RecoveryTransactionID. RecoveryPending reads forward so that the last matching
// line decides, while ResolveRecoveryLines walks backwards so that a hold meets the nearest later
// confirmation.
const errcat::Key kUnknownKey{"sync.unknown"};
const errcat::Key kHeldKey{"commit.recovery_held"};
const errcat::Key kResolvedKey{"commit.recovery_resolved"};
// Matched byte for byte, capitals included, at the start of the details. If the wording differs
// from what was logged, RecoveryTransactionID returns "" and both recovery readers skip the line.
constexpr std::string_view kHeldPrefix = "commit recovery HOLD: transaction=";
constexpr std::string_view kResolvedPrefix = "commit recovery confirmed: transaction=";
constexpr std::string_view kCommitScope = "commit:";
constexpr size_t kMaxTransactionID = 128;
// Counts the bytes before the line feed: 131072 are accepted, 131073 are not.
constexpr size_t kMaxLogLine = 128 * 1024;

// Needles must be in lower case because they are compared with lowered text. The key must name a
// catalogue row, or SpecOrUnknown turns the match into sync.unknown.
struct NeedleList {
  std::vector<std::string_view> needles;
  const char* key;
};

// Tried in this order; the first list with a needle inside the text wins, so
// the more specific lists come first (a dropped connection is not "network
// unreachable", a network failure that mentions authentication is still a
// network failure).
const std::vector<NeedleList>& NeedleLists() {
  // Built once, on the first call. Order decides mixed texts: "Commit failed: file is out of date"
  // holds needles of two lists and becomes commit.outdated, because the commit.failed list comes
  // last.
  static const std::vector<NeedleList> lists = {
      {{"tree.payload_corrupt", "payload corrupt", "sha256 or size mismatch", "payload sha256 mismatch"},
       "mobile.tree.payload_corrupt"},
      {{"not a tavrel tree pack"}, "mobile.tree.not_a_pack"},
      {{"not ingested"}, "mobile.tree.not_ingested"},
      {{"status 70", "op.unsupported"}, "mobile.op.not_on_server"},
      {{"tavrel-session-ended"}, "auth.session_ended"},
      // A refused host key reaches us inside Subversion's E170013, so it is
      // told apart before the network list.
      {{"permission denied (publickey", "proof does not match one live staged or active client",
        "host key verification failed"},
       "auth.failed"},
      // A connection Subversion reports it could not make, or one the server
      // refused, never was up to be dropped, whatever else the text says.
      {{"e170013", "connection refused"}, "net.unreachable"},
      {{"not responding", "exited without exit status or exit signal"}, "net.connection_dropped"},
      {{"unable to connect", "connection refused", "connection timed out", "network is unreachable", "no route to host",
        "host not found", "name or service not known", "temporary failure in name resolution", "e170013", "e730047",
        "anulowana/przekroczono czas", "ssh: connect to host", "dial tcp", "no such host", "actively refused",
        "failed to respond"},
       "net.unreachable"},
      {{"authorization failed", "authentication failed", "e215004", "e170001", "password incorrect", "wrong password",
        "no matching host key"},
       "auth.failed"},
      {{"e155004", "working copy locked"}, "sync.working_copy_busy"},
      {{"is already locked", "locked by", "e200015"}, "lock.held_by_other"},
      {{"out of date", "e160028", "needs to be updated"}, "commit.outdated"},
      {{"is not under version control", "not versioned", "e200009", "e150002"}, "commit.not_versioned"},
      {{"commit failed", "cannot commit"}, "commit.failed"},
  };
  return lists;
}

// Simple per-character lower-casing; invalid bytes become U+FFFD.
std::string Lower(std::string_view s) {
  std::string out;
  // A starting size, not a limit: a replacement U+FFFD takes three bytes in UTF-8, so the result
  // can be longer than the input.
  out.reserve(s.size());
  while (!s.empty()) {
    base::DecodedRune r = base::DecodeRune(s);
    if (r.rune < 0x80) {
      char c = static_cast<char>(r.rune);
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else {
      base::AppendRune(out, base::ToLowerRune(r.rune));
    }
    s.remove_prefix(r.size);
  }
  return out;
}

// Expects text already passed through Lower. The two mobile phrases are tested before the lists,
// so what follows them cannot take over: "mobile operation failed: storage.full: commit failed"
// stays mobile.storage.full.
errcat::Key KeyOfText(std::string_view lowered) {
  if (lowered.find("mobile operation failed: storage.full:") != std::string_view::npos) {
    return "mobile.storage.full";
  }
  if (lowered.find("mobile operation failed: operation.uncertain:") != std::string_view::npos) {
    return "mobile.operation.uncertain";
  }
  for (const NeedleList& list : NeedleLists()) {
    for (std::string_view needle : list.needles) {
      if (lowered.find(needle) != std::string_view::npos) return list.key;
    }
  }
  return kUnknownKey;
}

Entry EntryOf(const errcat::Spec& spec, std::string details) {
  return Entry{spec.Code, spec.Key, spec.Severity, spec.Hint, spec.Diagnostic, std::move(details)};
}

// The fallback row is dereferenced directly, so the catalogue has to keep its sync.unknown entry.
const errcat::Spec& SpecOrUnknown(const errcat::Key& key) {
  if (const errcat::Spec* s = errcat::ByKey(key)) return *s;
  return *errcat::ByKey(kUnknownKey);
}

// One line of the log, every member as text ("" for an absent one).
struct LogLine {
  // EmitAt and ResolveRecoveryLines fill these by position. As they are all strings, a changed
  // order would still compile and put values under the wrong names.
  std::string ts, scope, code, key, severity, hint, msg, details;
};

// Leaves out an empty scope, key or details, which DecodeLine reads back as "". An exception on
// the way becomes nullopt: EmitAt then drops the line, and ResolveRecoveryLines keeps the one it
// had.
std::optional<std::string> EncodeLine(const LogLine& l) {
  try {
    base::json::Value v = base::json::Value::object();
    v["ts"] = l.ts;
    if (!l.scope.empty()) v["scope"] = l.scope;
    v["code"] = l.code;
    if (!l.key.empty()) v["key"] = l.key;
    v["severity"] = l.severity;
    v["hint"] = l.hint;
    v["msg"] = l.msg;
    if (!l.details.empty()) v["details"] = l.details;
    return base::json::Encode(v, base::json::EncodeOptions{.indent = -1, .escape_html = true});
  } catch (...) {
    return std::nullopt;
  }
}

// A JSON object whose known members, where present, are texts (or null).
// Members the log line does not have are ignored.
std::optional<LogLine> DecodeLine(std::string_view text) {
  base::json::DecodeOptions opts;
  // One above the text's own length, so this limit does not reject a line for its size;
  // RecoveryPending applies its own bound before it gets here.
  opts.max_bytes = text.size() + 1;
  auto value = base::json::Decode(text, opts);
  if (!value || !value->is_object()) return std::nullopt;
  LogLine l;
  const std::pair<const char*, std::string*> members[] = {
      {"ts", &l.ts},     {"scope", &l.scope}, {"code", &l.code},       {"key", &l.key}, {"severity", &l.severity},
      {"hint", &l.hint}, {"msg", &l.msg},     {"details", &l.details},
  };
  // Absent and null members stay "", but a known member of another type rejects the whole line:
  // {"ts":5} is not a log line.
  for (const auto& [name, out] : members) {
    auto it = value->find(name);
    if (it == value->end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  return l;
}

bool IsCommitScope(std::string_view scope) { return scope.starts_with(kCommitScope); }

}  // namespace

Entry Classify(const std::optional<base::Error>& err) {
  if (!err) return Entry{};
  const std::string& text = err->Message();
  if (const errcat::Fault* fault = errcat::Find(*err)) {
    // Looks the row up again, so the entry carries the catalogue's columns and not those held in
    // the fault. A fault made for the unknown key x.y misses both lookups and is logged as
    // sync.unknown; its own key survives in the details text.
    const errcat::Spec* spec = errcat::ByPair(fault->Spec.Code, fault->Spec.Key);
    if (!spec) spec = &SpecOrUnknown(fault->Spec.Key);
    return EntryOf(*spec, text);
  }
  // Only the matching uses the lowered copy; the details keep the original spelling.
  return EntryOf(SpecOrUnknown(KeyOfText(Lower(text))), text);
}

Sink::Sink(LineWriter writer, std::string scope, std::shared_ptr<base::Clock> clock, Stamp stamp)
    : writer_(std::move(writer)), scope_(std::move(scope)), clock_(std::move(clock)), stamp_(stamp) {}

void Sink::Emit(const Entry& entry) {
  if (!clock_) return;
  EmitAt(clock_->WallNow(), entry);
}

void Sink::EmitAt(base::WallTime time, const Entry& entry) {
  if (!writer_ || entry.IsNoop()) return;
  // Encoding happens before the lock is taken, so the lock covers just the write. Local time is
  // floored to whole seconds first, 05.9 becoming 05, which leaves the nanosecond formatter no
  // fraction to print.
  std::optional<std::string> line = EncodeLine(LogLine{
      stamp_ == Stamp::kLocal
          ? base::FormatRFC3339Nano(base::LocalZoned(std::chrono::floor<std::chrono::seconds>(time)))
          : base::FormatRFC3339(time),
      scope_, entry.Code.str(), entry.Key.str(), entry.Severity.str(), entry.Hint.str(), entry.Msg, entry.Details});
  if (!line) return;
  // Added before the write so that record and line feed reach the writer in one call.
  line->push_back('\n');
  std::lock_guard lock(mu_);
  base::IgnoreError(writer_(*line), "a record the log cannot take is lost; the error it records went its own way");
}

std::shared_ptr<Sink> NewSink(LineWriter writer, std::string scope, std::shared_ptr<base::Clock> clock, Stamp stamp) {
  return std::make_shared<Sink>(std::move(writer), std::move(scope), std::move(clock), stamp);
}

std::filesystem::path LogPath(const std::filesystem::path& working_copy_root) {
  return working_copy_root / ".tavrel" / "logs" / "errors.jsonl";
}

LineWriter AppendFileWriter(std::filesystem::path file) {
  return [file = std::move(file)](std::string_view line) -> base::Status {
    std::filesystem::path folder = file.parent_path();
    // mkdir makes only the last folder of the path: for .tavrel/logs/errors.jsonl, .tavrel must
    // already exist, or the call fails and the error is returned. EEXIST is the normal case after
    // the first line.
    if (!folder.empty() && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Fail(base::ErrnoError("create log folder", folder.native(), errno));
    }
    base::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (fd.get() < 0) return base::Fail(base::ErrnoError("open", file.native(), errno));
    // On failure this returns early and the descriptor's owner closes it. On success, Release
    // gives up ownership before the explicit close, so the descriptor is not closed twice.
    TAVREL_TRY(base::WriteAll(fd.get(), line, file));
    // A close failure can be the first report of a failed write (network
    // file systems).
    if (::close(fd.Release()) != 0 && errno != EINTR) {
      return base::Fail(base::ErrnoError("close", file.native(), errno));
    }
    return base::Ok();
  };
}

std::string RecoveryTransactionID(const errcat::Key& key, std::string_view details) {
  std::string_view prefix;
  if (key == kResolvedKey) {
    prefix = kResolvedPrefix;
  } else if (key == kHeldKey) {
    prefix = kHeldPrefix;
  } else {
    return "";
  }
  if (!details.starts_with(prefix)) return "";
  std::string_view rest = details.substr(prefix.size());
  size_t blank = rest.find(' ');
  // An identifier that runs to the end of the text may have been cut short, so it is refused.
  // "commit recovery HOLD: transaction=ab-12 waiting" gives "ab-12"; without " waiting" the result
  // is "".
  if (blank == std::string_view::npos) return "";
  std::string_view id = rest.substr(0, blank);
  // "unavailable" consists of permitted letters and would pass the loop below, hence its own test.
  if (id.empty() || id.size() > kMaxTransactionID || id == "unavailable") return "";
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return "";
  }
  return std::string(id);
}

PendingAnswer RecoveryPending(const std::filesystem::path& path, std::string_view id) {
  PendingAnswer answer;
  if (id.empty()) return answer;
  auto opened = base::OpenRegularFile(path, base::FileLinks::kRefuse);
  if (!opened) {
    if (!base::IsNotExist(opened.error())) answer.error = opened.error();
    return answer;
  }
  const base::UniqueFd fd = std::move(*opened);
  auto count = [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::optional<LogLine> l = DecodeLine(line);
    if (!l || !IsCommitScope(l->scope)) return;
    errcat::Key key(l->key);
    if (RecoveryTransactionID(key, l->details) != id) return;
    // Overwritten by each matching line, so the last one wins: hold, confirmation, hold ends as
    // pending. A non-empty identifier has already limited the key to the two recovery keys.
    answer.pending = key == kHeldKey;
  };
  auto too_long = [&] {
    answer.error = base::Errorf("read %s: line longer than %d bytes", path.native(), kMaxLogLine);
    return answer;
  };
  std::string pending;
  char chunk[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      answer.error = base::ErrnoError("read", path.native(), errno);
      return answer;
    }
    if (n == 0) break;
    // Holds the unfinished tail of earlier reads plus the new chunk, at most 128 + 64 = 192 KiB
    // because the tail is checked below.
    pending.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    // Takes out the complete lines: "ab\ncd\ne" yields "ab" and "cd", start ends at 6, and the
    // erase leaves "e" for the next read.
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl - start > kMaxLogLine) return too_long();
      count(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
    // Checks the tail as well, so a line without a feed stops the reading instead of growing the
    // buffer.
    if (pending.size() > kMaxLogLine) return too_long();
  }
  // The last line may lack its line feed and still counts if it decodes; one broken off inside its
  // JSON is skipped.
  if (!pending.empty()) count(pending);
  return answer;
}

std::vector<std::string> ResolveRecoveryLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out = lines;
  // (scope NUL transaction) -> ts of the nearest later confirmation.
  std::unordered_map<std::string, std::string> confirmed_at;
  const errcat::Spec& resolved = *errcat::ByKey(kResolvedKey);
  // Tests before it decrements, so the body sees the last index down to 0, and an empty list is
  // not entered.
  for (size_t i = out.size(); i-- > 0;) {
    std::optional<LogLine> l = DecodeLine(out[i]);
    if (!l || !IsCommitScope(l->scope)) continue;
    errcat::Key key(l->key);
    std::string id = RecoveryTransactionID(key, l->details);
    if (id.empty()) continue;
    // The identifier cannot contain NUL, so the last NUL in the joined text is the separator and
    // two different pairs cannot collide.
    std::string pair = l->scope + '\0' + id;
    if (key == kResolvedKey) {
      // Replaces any confirmation found further down. For hold, confirmation A, hold, confirmation
      // B, the walk gives B to the second hold, then stores A and gives it to the first.
      confirmed_at[pair] = l->ts;
      continue;
    }
    auto it = confirmed_at.find(pair);
    if (it == confirmed_at.end() || it->second.empty()) continue;
    // The details still begin with the hold prefix under the resolved key, so
    // RecoveryTransactionID returns "" for the new line and a second pass leaves it as it is.
    LogLine rewritten{l->ts,
                      l->scope,
                      resolved.Code.str(),
                      resolved.Key.str(),
                      resolved.Severity.str(),
                      resolved.Hint.str(),
                      resolved.Diagnostic,
                      l->details + "\nRecovery confirmed at " + it->second};
    if (std::optional<std::string> encoded = EncodeLine(rewritten)) out[i] = std::move(*encoded);
  }
  return out;
}

}  // namespace tavrel::errmap
