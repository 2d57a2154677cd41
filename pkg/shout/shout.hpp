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

// "[!shout@#!] ": the marker a shout commit message begins with.
inline constexpr std::string_view kMarker = "[!shout@#!] ";

// The shout text of a commit message that begins (after trimming white
// space) with the marker; none for any other message.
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
const base::Error& ErrCommentEmpty();
const base::Error& ErrCommentControl();
const base::Error& ErrCommentTooLong();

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

// Stores the last revision scanned for shouts (.tavrel/state/shout.last_seen,
// written atomically). Refuses a negative revision.
[[nodiscard]] base::Status SaveLastSeen(const std::string& wc, int64_t revision);
// The stored revision; none when nothing is stored.
[[nodiscard]] base::Result<std::optional<int64_t>> LoadLastSeen(const std::string& wc);

// Brings the inbox up to revision under one process-wide lock and answers the
// notices created now. A negative revision does nothing; without a last-seen
// revision it only stores revision (no back-fill); at or above revision it
// does nothing; without a reader it fails with "shout log reader is
// unavailable"; otherwise every shout of last seen + 1 .. revision not yet in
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
