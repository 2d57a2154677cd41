// shout.cpp: the shout marker, the comment rule and the shout inbox.
#include "pkg/shout/shout.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <set>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::shout {

namespace fs = std::filesystem;

namespace {

// Counts acknowledged notices only; Ack applies it, and open notices are kept whatever their
// number.
constexpr size_t kAckedKept = 50;
// 16 MiB, used both for reading the file and for decoding it, so the two steps agree on what is
// too large.
constexpr size_t kInboxLimit = 16 << 20;

// One lock for the whole process: the poller, the start-up restore and the
// contract server all reach the same inbox files.
std::mutex& InboxMu() {
  // Built on first use, which C++ makes thread-safe. The mutex is not recursive: code that already
  // holds it must call SaveLastSeenLocked, since SaveLastSeen would try to lock it again.
  static std::mutex mu;
  return mu;
}

fs::path StateDir(const std::string& wc) { return fs::path(wc) / ".tavrel" / "state"; }
fs::path LastSeenPath(const std::string& wc) { return StateDir(wc) / "shout.last_seen"; }
fs::path InboxPath(const std::string& wc) { return StateDir(wc) / "shouts.json"; }

const base::Error& ErrNegativeRevision() {
  static const base::Error e = base::Error::New("shout last_seen: negative revision");
  return e;
}

// The shout state is the user's private state: owner-only files in an
// owner-only folder, created when missing.
base::Status WriteState(const fs::path& path, std::string_view bytes) {
  // The argument is the name prefix of the temporary file. With create_dir the first write makes
  // the folders, so no caller has to prepare them.
  base::AtomicWriteOptions o = base::StateFileStyle(".tavrel-state-");
  o.create_dir = true;
  return base::WriteFileAtomic(path, bytes, o);
}

// The last-seen revision; none when the file does not exist.
base::Result<std::optional<int64_t>> ReadLastSeen(const std::string& wc) {
  // The longest revision written here is 19 digits and a line feed, so 64 bytes leave ample room.
  auto text = base::ReadFileLimited(LastSeenPath(wc), 64);
  if (!text) {
    // Only a missing file counts as "nothing stored". If another read error did too, Advance would
    // take it for a first look, store a new baseline and skip the shouts in between.
    if (base::IsNotExist(text.error())) return std::optional<int64_t>();
    return base::Fail(text.error());
  }
  std::string_view t = TrimComment(*text);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The parse must end at the last character: "12abc" yields 12 but stops at 'a' and is refused.
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) {
    const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return base::Fail(
        base::Errorf("shout last_seen: %w", base::Error::New(base::Sprintf("parsing %q: %s", std::string(t), why))));
  }
  if (v < 0) return base::Fail(ErrNegativeRevision());
  return std::optional<int64_t>(v);
}

// The caller holds InboxMu. The check comes before the write, so a refused revision leaves the
// stored one as it was.
base::Status SaveLastSeenLocked(const std::string& wc, int64_t revision) {
  if (revision < 0) return base::Fail(ErrNegativeRevision());
  return WriteState(LastSeenPath(wc), std::to_string(revision) + "\n");
}

base::Result<std::vector<Notice>> ReadInbox(const std::string& wc) {
  auto text = base::ReadFileLimited(InboxPath(wc), kInboxLimit);
  if (!text) {
    if (base::IsNotExist(text.error())) return std::vector<Notice>{};
    return base::Fail(text.error());
  }
  auto v = base::json::Decode(*text, {.max_bytes = kInboxLimit});
  if (!v) return base::Fail(base::Errorf("shout inbox: %w", v.error()));
  if (!v->is_array()) return base::Fail("shout inbox: not a list of notices");
  std::vector<Notice> out;
  // A missing id or a value of the wrong type throws; the catch turns that into an error. One bad
  // notice fails the whole read, because skipping it would let the next WriteInbox erase it.
  try {
    for (const auto& n : *v) {
      Notice x;
      // The id is the one required key. The others have defaults: {"id": "x"} reads as an open
      // notice of revision 0.
      x.ID = n.at("id").get<std::string>();
      x.RepoID = n.value("repo_id", std::string());
      x.Revision = n.value("revision", int64_t{0});
      x.CreatedAt = n.value("created_at", std::string());
      x.Title = n.value("title", std::string());
      x.Acked = n.value("acked", false);
      out.push_back(std::move(x));
    }
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("shout inbox: %s", e.what()));
  }
  return out;
}

// Replaces the whole file, so the caller must hold InboxMu from its ReadInbox to this call, or a
// change made in between would be lost.
base::Status WriteInbox(const std::string& wc, const std::vector<Notice>& notices) {
  base::json::Value arr = base::json::Value::array();
  for (const Notice& n : notices) {
    base::json::Value o = base::json::Value::object();
    o["id"] = n.ID;
    o["repo_id"] = n.RepoID;
    o["revision"] = n.Revision;
    o["title"] = n.Title;
    o["created_at"] = n.CreatedAt;
    o["acked"] = n.Acked;
    arr.push_back(std::move(o));
  }
  return WriteState(InboxPath(wc), base::json::Encode(arr, {.indent = 2, .trailing_newline = true}));
}

}  // namespace

std::optional<std::string> Parse(std::string_view message) {
  // Trimmed twice: here so that blanks before the marker don't hide it, and again after the marker
  // so that one followed only by blanks counts as no shout. Line feeds inside the text stay.
  std::string_view m = TrimComment(message);
  if (!m.starts_with(kMarker)) return std::nullopt;
  std::string_view text = TrimComment(m.substr(kMarker.size()));
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::string_view TrimComment(std::string_view s) {
  // The result is a view into s and lives no longer than its bytes. For " ab " b is 1 and e is 2,
  // giving length 2.
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

base::Status ValidateComment(std::string_view comment) {
  std::string_view c = TrimComment(comment);
  if (c.empty()) return base::Fail(ErrEmptyComment());
  // The explicit length 3 is needed because the set begins with a NUL, where a plain literal would
  // end. The search runs on the trimmed text, so a line feed at either end passes, and a tab is
  // allowed anywhere.
  if (c.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return base::Fail(ErrCommentHasControl());
  }
  size_t runes = 0;
  for (unsigned char ch : c) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so the two bytes of "ż"
    // count as one and 500 such letters, 1000 bytes, still pass.
    if ((ch & 0xC0) != 0x80) ++runes;
  }
  if (runes > 500) return base::Fail(ErrCommentTooLong());
  return base::Ok();
}

const base::Error& ErrEmptyComment() {
  static const base::Error e = base::Error::New("shout comment must not be empty");
  return e;
}

const base::Error& ErrCommentHasControl() {
  static const base::Error e = base::Error::New("shout comment must not contain control characters");
  return e;
}

const base::Error& ErrCommentTooLong() {
  static const base::Error e = base::Error::New("shout comment is too long");
  return e;
}

const base::Error& ErrLogReaderMissing() {
  static const base::Error e = base::Error::New("shout log reader is unavailable");
  return e;
}

const base::Error& ErrNothingToPublish() {
  static const base::Error e = base::Error::New("no pending changes to publish");
  return e;
}

base::Status SaveLastSeen(const std::string& wc, int64_t revision) {
  // Keeps a store from falling between the read and the write of last seen in a running Advance.
  std::lock_guard lock(InboxMu());
  return SaveLastSeenLocked(wc, revision);
}

base::Result<std::optional<int64_t>> LoadLastSeen(const std::string& wc) { return ReadLastSeen(wc); }

base::Result<std::vector<Notice>> LoadInbox(const std::string& wc) { return ReadInbox(wc); }

base::Result<std::vector<Notice>> Advance(const std::string& wc, const std::string& repo_id, int64_t revision,
                                          const LogReader& reader, base::WallTime now) {
  std::lock_guard lock(InboxMu());
  // Checked before any file is read, so a negative revision gives an empty list even when the
  // stored state is damaged.
  if (revision < 0) return std::vector<Notice>{};
  auto seen = ReadLastSeen(wc);
  if (!seen) return base::Fail(seen.error());
  if (!*seen) {
    // The first look only records where this working copy starts: shouts
    // older than it are never announced.
    TAVREL_TRY(SaveLastSeenLocked(wc, revision));
    return std::vector<Notice>{};
  }
  // Also covers a working copy taken back to an older revision: last seen stays at the higher
  // value, so the revisions up to it are not read again.
  if (**seen >= revision) return std::vector<Notice>{};
  if (!reader) return base::Fail(ErrLogReaderMissing());
  // Both ends are included: with 120 stored and revision 125 the reader is asked for 121 to 125.
  auto log = reader(**seen + 1, revision);
  if (!log) return base::Fail(log.error());
  auto inbox = ReadInbox(wc);
  if (!inbox) return base::Fail(inbox.error());
  std::set<int64_t> known;
  for (const Notice& n : *inbox) known.insert(n.Revision);
  std::vector<Notice> created;
  const std::string at = base::FormatRFC3339(now);
  for (const LogEntry& e : *log) {
    auto text = Parse(e.Message);
    // The set holds the inbox's revisions and grows with each new notice, so a revision that the
    // log lists twice still gives one notice.
    if (!text || known.count(e.Revision)) continue;
    known.insert(e.Revision);
    Notice n;
    n.ID = base::Sprintf("shout:%s:%d", repo_id, e.Revision);
    n.RepoID = repo_id;
    n.Revision = e.Revision;
    n.CreatedAt = at;
    n.Title = *text;
    created.push_back(n);
    inbox->push_back(std::move(n));
  }
  // The inbox goes first. If the second write fails, the range is read again next time and known
  // drops the notices already saved; in the opposite order those shouts would be lost. Without new
  // shouts only last seen moves.
  if (!created.empty()) TAVREL_TRY(WriteInbox(wc, *inbox));
  TAVREL_TRY(SaveLastSeenLocked(wc, revision));
  return created;
}

// Reads without the lock: the inbox is only ever replaced whole.
base::Result<std::vector<Notice>> RecentNotices(const std::string& wc, int acked_limit) {
  auto inbox = ReadInbox(wc);
  if (!inbox) return base::Fail(inbox.error());
  // A negative limit must become 0 before the cast, which would otherwise turn it into a huge
  // number and list every acknowledged notice.
  size_t limit = acked_limit < 0 ? 0 : static_cast<size_t>(acked_limit);
  size_t acked = 0;
  for (const Notice& n : *inbox) acked += n.Acked ? 1 : 0;
  // Advance appends, so the oldest notices come first and skipping from the front keeps the
  // newest. With 50 acknowledged and a limit of 20, the first 30 are passed over.
  size_t skip = acked > limit ? acked - limit : 0;
  std::vector<Notice> out;
  for (const Notice& n : *inbox) {
    if (n.Acked && skip > 0) {
      --skip;
      continue;
    }
    out.push_back(n);
  }
  return out;
}

base::Status Ack(const std::string& wc, const std::string& id) {
  std::lock_guard lock(InboxMu());
  auto inbox = ReadInbox(wc);
  if (!inbox) return base::Fail(inbox.error());
  bool changed = false;
  for (Notice& n : *inbox) {
    // A notice already acknowledged doesn't count as a change, so repeating the call leaves the
    // file untouched.
    if (n.ID == id && !n.Acked) {
      n.Acked = true;
      changed = true;
    }
  }
  if (!changed) return base::Ok();
  size_t acked = 0;
  for (const Notice& n : *inbox) acked += n.Acked ? 1 : 0;
  // With 51 acknowledged, drop is 1 and the first acknowledged notice in the file goes. The
  // comparison keeps the unsigned subtraction from wrapping below 50.
  size_t drop = acked > kAckedKept ? acked - kAckedKept : 0;
  std::vector<Notice> kept;
  for (Notice& n : *inbox) {
    if (n.Acked && drop > 0) {
      --drop;
      continue;
    }
    kept.push_back(std::move(n));
  }
  return WriteInbox(wc, kept);
}

}  // namespace tavrel::shout
