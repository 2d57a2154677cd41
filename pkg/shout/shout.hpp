// shout.hpp: shout broadcasts carried in commit messages, and the shout inbox of a working copy.
//
// A shout is a short broadcast in a commit message that begins with the
// marker; other clients of the repository turn it into a notice of their
// working copy's inbox (.tavrel/state/shouts.json) when they see the commit.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/time.hpp"

namespace tavrel::shout {

// "[!shout@#!]": the marker a shout commit message begins with. A
// publication writes it, one blank and the trimmed comment.
inline constexpr std::string_view kMarker = "[!shout@#!]";

// The shout text of a commit message that begins (after trimming white
// space) with the marker and has text after it; none for any other message.
std::optional<std::string> Parse(std::string_view message);

// Trims white space and refuses an empty comment ("shout comment must not
// be empty"), one holding NUL, CR or LF ("shout comment must not contain
// control characters") and one longer than 500 characters ("shout comment
// is too long").
[[nodiscard]] base::Status ValidateComment(std::string_view comment);
// comment without leading and trailing ASCII white space, as comments are
// checked and published.
std::string_view TrimComment(std::string_view comment);

// The three refusals of ValidateComment, as sentinels.
const base::Error& ErrEmptyComment();
const base::Error& ErrCommentHasControl();
const base::Error& ErrCommentTooLong();

// "shout log reader is unavailable": Advance has revisions to read and no
// reader.
const base::Error& ErrLogReaderMissing();

// "no pending changes to publish".
const base::Error& ErrNothingToPublish();

// One notice of the inbox.
struct Notice {
  std::string ID;  // "shout:<repo>:<revision>"
  std::string RepoID;
  int64_t Revision = 0;
  std::string CreatedAt;  // RFC 3339 UTC
  std::string Title;
  bool Acked = false;
  friend bool operator==(const Notice&, const Notice&) = default;
};

// One log entry handed to Advance.
struct LogEntry {
  int64_t Revision = 0;
  std::string Message;
};
// Reads the messages of revisions from..to of the working copy's log.
using LogReader = std::function<base::Result<std::vector<LogEntry>>(int64_t from, int64_t to)>;

// The shout state lives in .tavrel/state of the working copy, created
// owner-only when missing; every file is owner-only and replaced
// atomically, so a reader sees either the old or the new whole file.

// Stores the last revision scanned for shouts (shout.last_seen) under the
// process-wide lock. Refuses a negative revision ("shout last_seen: negative
// revision").
[[nodiscard]] base::Status SaveLastSeen(const std::string& wc, int64_t revision);
// The stored revision; none when nothing is stored. A stored value that is
// not a decimal number fails with "shout last_seen: " and the parse error,
// a negative one with "shout last_seen: negative revision".
[[nodiscard]] base::Result<std::optional<int64_t>> LoadLastSeen(const std::string& wc);

// The inbox (shouts.json) in the order the shouts were found; no file is an
// empty inbox, an undecodable one fails with "shout inbox: " and the cause.
[[nodiscard]] base::Result<std::vector<Notice>> LoadInbox(const std::string& wc);

// Brings the inbox up to revision under one process-wide lock and answers the
// notices created now. A negative revision does nothing; without a last-seen
// revision it only stores revision (no back-fill); at or above revision it
// does nothing; without a reader it fails with "shout log reader is
// unavailable" (ErrLogReaderMissing); otherwise every shout of last seen + 1 .. revision not yet in
// the inbox becomes a notice, the inbox is saved and then the last-seen
// revision. Any failure leaves the last-seen revision unchanged.
[[nodiscard]] base::Result<std::vector<Notice>> Advance(const std::string& wc, const std::string& repo_id,
                                                        int64_t revision, const LogReader& reader, base::WallTime now);

// Every unacknowledged notice and the newest limit acknowledged ones, in
// inbox order (a negative limit counts as 0). No inbox: an empty list; an
// unreadable inbox is an error.
[[nodiscard]] base::Result<std::vector<Notice>> RecentNotices(const std::string& wc, int acked_limit);

// Marks a notice acknowledged (an unknown identifier is no error); when
// something changed, saves the inbox with every unacknowledged notice and
// the 50 newest acknowledged ones.
[[nodiscard]] base::Status Ack(const std::string& wc, const std::string& id);

}  // namespace tavrel::shout
