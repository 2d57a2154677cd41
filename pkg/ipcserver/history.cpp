// The history snapshots and the four browsing commands: repo.history_resolve
// turns a moment into a snapshot, repo.history_commits pages the commits of
// a time range, repo.history_changes the changed paths of one commit and
// repo.history_list one folder at the snapshot's revision.
//
// Every read goes through the wired history service under a budget of its
// own, so a client that goes away cancels nothing already started. Only the
// repository's owner realm may browse: the snapshot is checked against the
// registries again by every command that names it.
#include "pkg/ipcserver/history.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/format.hpp"
#include "pkg/base/hex.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/contract/v1/envelope.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcserver/handler_support.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::ipcserver {

namespace cv1 = contract::v1;

// A single static error, handed out by reference. handleHistoryList looks for it with base::Is to
// answer HISTORY-2004; a listing error that does not match is logged and answered as HISTORY-1001
// instead.
const base::Error& ErrHistoryPathAbsent() {
  static const base::Error err = base::Error::New("history: path was not a folder at that revision");
  return err;
}

namespace detail {

namespace {

// Each command makes at most three reads, each within this one budget.
constexpr auto kHistoryBudget = std::chrono::seconds(120);
// Commits are read one more than a page holds, so the extra one tells
// whether a further page exists.
constexpr int64_t kCommitPage = 50;
// Changes and listings are read whole and paged here.
constexpr int64_t kEntryPage = 500;
// The distance between two neighbouring moments once both are cut to microseconds. Subtracting it
// gives the last moment strictly before another.
constexpr auto kMicrosecond = std::chrono::microseconds(1);

base::Result<std::string> newSnapshotID() { return base::LowerHex(TAVREL_TRY(base::RandomBytes(16))); }

// A whole decimal integer, without sign or blanks.
std::optional<int64_t> decimal(std::string_view s) {
  // std::from_chars does accept a minus, so "-5" comes back as -5. Both cursor parsers turn such
  // values away with their own range checks, and a new caller needs one too.
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number beyond int64_t sets ec, and trailing characters, as in "12x", leave end short of the
  // text. Both give none rather than a partial value.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The hint is what differs in kind: RETRY for a service that is unavailable or a read that failed,
// REQUIRE_ACTION for a bad request or an unknown snapshot, NONE where repeating the request is no
// remedy.
Response historyAnswer(const Request& req, const char* code, const char* key, const char* hint) {
  return ErrorAnswer(req, code, key, "ERROR", hint);
}

// historyRepo gives no reason for a refusal, so an unregistered repository, a foreign owner and a
// missing URL all look the same to the client.
Response historyForbidden(const Request& req) {
  return historyAnswer(req, "HISTORY-2001", "history.forbidden", "NONE");
}

Response historySnapshotUnknown(const Request& req) {
  return historyAnswer(req, "HISTORY-2002", "history.snapshot_unknown", "REQUIRE_ACTION");
}

// Floor goes to the earlier microsecond on both sides of the epoch. A cast would cut towards zero
// and so move moments before the epoch later.
base::WallTime toMicroseconds(base::WallTime t) { return std::chrono::floor<std::chrono::microseconds>(t); }

}  // namespace

// The identifier is drawn before the lock is taken, so a failure leaves both containers untouched
// and other commands do not wait for the random bytes.
base::Result<std::string> historySnapshotStore::remember(historySnapshot snap) {
  std::string id = TAVREL_TRY(newSnapshotID());
  snap.Record.SnapshotID = id;
  std::lock_guard lock(mu_);
  // order_ and byID_ hold the same identifiers, so both lose the oldest together. With 64 stored,
  // one goes, leaving 63 and room for the new one.
  while (order_.size() >= kCapacity) {
    byID_.erase(order_.front());
    order_.pop_front();
  }
  byID_.insert_or_assign(id, std::move(snap));
  order_.push_back(id);
  return id;
}

// Hands back a copy made under the lock, so a command keeps working on its snapshot even if
// another request pushes it out or forgets it meanwhile.
std::optional<historySnapshot> historySnapshotStore::lookup(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) return std::nullopt;
  return it->second;
}

void historySnapshotStore::forget(const std::string& id) {
  std::lock_guard lock(mu_);
  if (byID_.erase(id) == 0) return;
  // An identifier left behind in order_ would still count towards kCapacity and push out a live
  // snapshot early. The search is linear, over at most 64 entries.
  if (auto it = std::find(order_.begin(), order_.end(), id); it != order_.end()) order_.erase(it);
}

std::optional<base::WallTime> historyMoment(std::string_view text) {
  // Clients write the separator and the zone in upper case; the parser
  // would also take them in lower case.
  constexpr size_t kSeparator = 10;  // the "T" of "2006-01-02T15:04:05"
  // The length test must come first, as it keeps the index within the text. Empty text also ends
  // here, so a caller that allows an absent moment has to test for that itself.
  if (text.size() <= kSeparator || text[kSeparator] != 'T' || text.ends_with('z')) return std::nullopt;
  // The parser takes at most nine fraction digits; digits past the
  // nanoseconds cannot change a moment cut to microseconds.
  std::string shortened(text);
  constexpr size_t kFractionStart = 20;  // after "2006-01-02T15:04:05."
  if (shortened.size() > kFractionStart && shortened[kFractionStart - 1] == '.') {
    size_t end = kFractionStart;
    while (end < shortened.size() && shortened[end] >= '0' && shortened[end] <= '9') ++end;
    // Removes just the surplus digits and keeps the zone behind them. In
    // "2006-01-02T15:04:05.1234567891Z" the digits run from 20 to 30, so one character at 29 goes,
    // and the later cut leaves .123456.
    if (end - kFractionStart > 9) shortened.erase(kFractionStart + 9, end - kFractionStart - 9);
  }
  auto parsed = base::ParseRFC3339(shortened);
  if (!parsed) return std::nullopt;
  return toMicroseconds(parsed->time);
}

bool cleanHistoryPath(std::string_view p) {
  if (p.empty()) return true;
  if (!base::ValidUTF8(p)) return false;
  for (const char c : p) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters,
    // refusing every non-ASCII name. Multi-byte UTF-8 uses just such bytes, so testing byte by
    // byte cannot mistake part of a character for a backslash.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\' || u < 0x20 || u == 0x7f) return false;
  }
  size_t start = 0;
  for (;;) {
    const size_t slash = p.find('/', start);
    const std::string_view part =
        p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty part covers a leading, a doubled and a trailing slash alike. For "a/" the second
    // round starts at 2, the end of the text, where substr still is valid and gives "".
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::optional<int64_t> parseHistoryOffset(std::string_view cursor, int64_t total) {
  if (cursor.empty()) return 0;
  if (!cursor.starts_with('o')) return std::nullopt;
  const auto n = decimal(cursor.substr(1));
  // Keeping the offset below total lets callers add it to begin() without a further check. "o0" is
  // refused because the first page is named by the empty cursor, and an empty result accepts no
  // other cursor.
  if (!n || *n <= 0 || *n >= total) return std::nullopt;
  return *n;
}

// With 1200 entries and a size of 500, offset 0 ends at 500 with next "o500", and offset 1000 ends
// at 1200 with no next. A cursor written here passes parseHistoryOffset as long as total stays the
// same.
historyPageBounds historyPage(int64_t offset, int64_t size, int64_t total) {
  historyPageBounds page;
  page.end = std::min(offset + size, total);
  if (page.end < total) page.next = "o" + std::to_string(page.end);
  return page;
}

std::optional<historyRange> parseHistoryCommitsCursor(std::string_view cursor) {
  if (!cursor.starts_with('r')) return std::nullopt;
  const std::string_view rest = cursor.substr(1);
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto newest = decimal(rest.substr(0, colon));
  const auto oldest = decimal(rest.substr(colon + 1));
  // Since formatHistoryCommitsCursor checks nothing, whoever writes a cursor must keep these
  // bounds, or the client's next request is refused.
  if (!newest || !oldest || *oldest < 1 || *newest < *oldest) return std::nullopt;
  return historyRange{.newest = *newest, .oldest = *oldest};
}

std::string formatHistoryCommitsCursor(const historyRange& r) { return base::Sprintf("r%d:%d", r.newest, r.oldest); }

std::optional<std::string> historyRepo(Server& s, const std::string& server_id, const std::string& repo_id) {
  const std::optional<cv1::ActivationStatus> activation = s.activationOf(server_id);
  // An empty realm is turned away here, before it could compare equal to an empty owner below.
  if (!activation || activation->RealmID.empty()) return std::nullopt;
  const std::shared_ptr<RepoState> rec = s.RepoState(server_id, repo_id);
  if (!rec) return std::nullopt;
  const cv1::RepoSummary sum = rec->Summary();
  if (s.OwnerRealmOf(sum, activation->RealmID) != activation->RealmID || sum.URL.empty() || !sum.Purpose.empty()) {
    return std::nullopt;
  }
  return sum.URL;
}

// The order of the checks decides the answer: service, then snapshot, then the right to browse,
// then the URL. Ownership is looked up afresh, so a snapshot made earlier grants nothing by
// itself.
std::expected<historyView, Response> historyContext(Server& s, const std::string& snapshot_id, const Request& req) {
  std::shared_ptr<HistoryService> svc = s.historyService();
  if (!svc || !svc->HistoryEnabled()) return std::unexpected(historyUnavailable(req));
  std::optional<historySnapshot> snap = s.historySnapshots().lookup(snapshot_id);
  if (!snap) return std::unexpected(historySnapshotUnknown(req));
  const std::optional<std::string> url = historyRepo(s, snap->Record.ServerID, snap->Record.RepoID);
  if (!url) return std::unexpected(historyForbidden(req));
  // A moved repository is another address: what the snapshot saw there
  // proves nothing about what is there now.
  if (*url != snap->url) {
    s.historySnapshots().forget(snapshot_id);
    return std::unexpected(historySnapshotUnknown(req));
  }
  // The view shares ownership of the service and holds its own snapshot, so neither can vanish
  // while the command runs.
  return historyView{.service = std::move(svc), .snapshot = std::move(*snap)};
}

// The error text goes to the log alone; the client sees just the code and the hint.
Response historyReadFailed(const base::Error& err, const Request& req) {
  talk::With("ipc").Warnf("repository history read failed: %v", err);
  return historyAnswer(req, "HISTORY-1001", "history.read_failed", "RETRY");
}

Response historyUnavailable(const Request& req) {
  return historyAnswer(req, "HISTORY-0001", "history.unavailable", "RETRY");
}

Response historyInvalidRequest(const Request& req) {
  return historyAnswer(req, "HISTORY-2003", "history.invalid_request", "REQUIRE_ACTION");
}

Response handleHistoryResolve(Server& s, const Request& req) {
  std::shared_ptr<HistoryService> svc = s.historyService();
  if (!svc || !svc->HistoryEnabled()) return historyUnavailable(req);
  auto p = DecodePayload<cv1::RepoHistoryResolvePayload>(req);
  if (!p || p->ServerID.empty() || p->RepoID.empty()) return InvalidPayload(req);

  base::WallTime moment = toMicroseconds(s.clock().WallNow());
  if (!p->MomentUTC.empty()) {
    auto m = historyMoment(p->MomentUTC);
    if (!m) return historyInvalidRequest(req);
    moment = *m;
  }
  // asked drives the lookup while moment is what gets recorded. For 10:00:00 with "before", the
  // revision is sought at 09:59:59.999999, yet RequestedMoment still reads 10:00:00.
  base::WallTime asked = moment;
  if (p->Boundary == "before") {
    asked -= kMicrosecond;
  } else if (!p->Boundary.empty() && p->Boundary != "at") {
    return historyInvalidRequest(req);
  }
  const std::optional<std::string> url = historyRepo(s, p->ServerID, p->RepoID);
  if (!url) return historyForbidden(req);

  CallBudget budget(s, kHistoryBudget);
  auto uuid = svc->HistoryRepositoryUUID(budget.ctx(), p->ServerID, *url);
  if (!uuid) return historyReadFailed(uuid.error(), req);
  // An empty UUID would leave the snapshot without a repository identity, so it counts as a failed
  // read and nothing is stored.
  if (uuid->empty()) return historyReadFailed(base::Error::New("repository UUID is empty"), req);
  auto at = svc->HistoryRevisionAt(budget.ctx(), p->ServerID, *url, asked);
  if (!at) return historyReadFailed(at.error(), req);

  historySnapshot snap{.Record = cv1::RepoHistorySnapshot{.ServerID = p->ServerID,
                                                          .RepoID = p->RepoID,
                                                          .RepositoryUUID = std::move(*uuid),
                                                          .Revision = at->Revision,
                                                          .RequestedMoment = base::FormatRFC3339Nano(moment),
                                                          .SavedAt = std::move(at->Date)},
                       .url = *url};
  // Copied before snap is moved into the store. remember sets the identifier on its own copy, so
  // it has to be filled in here again, and the URL stays behind.
  cv1::RepoHistorySnapshot answer = snap.Record;
  auto id = s.historySnapshots().remember(std::move(snap));
  if (!id) return historyReadFailed(id.error(), req);
  answer.SnapshotID = std::move(*id);
  return OkAnswer(req, answer);
}

Response handleHistoryCommits(Server& s, const Request& req) {
  auto p = DecodePayload<cv1::RepoHistoryCommitsPayload>(req);
  if (!p || p->SnapshotID.empty()) return InvalidPayload(req);
  auto view = historyContext(s, p->SnapshotID, req);
  if (!view) return std::move(view.error());
  HistoryService& svc = *view->service;
  const std::string& server_id = view->snapshot.Record.ServerID;
  const std::string& url = view->snapshot.url;

  CallBudget budget(s, kHistoryBudget);
  historyRange range;
  // A cursor already carries the resolved range, so From and To are ignored and no moment is
  // looked up again. Commits arriving between two pages therefore cannot shift them.
  if (!p->Cursor.empty()) {
    auto r = parseHistoryCommitsCursor(p->Cursor);
    if (!r) return historyInvalidRequest(req);
    range = *r;
  } else {
    const auto from = historyMoment(p->From);
    const auto to = historyMoment(p->To);
    if (!from || !to || *from > *to) return historyInvalidRequest(req);
    auto newest = svc.HistoryRevisionAt(budget.ctx(), server_id, url, *to);
    if (!newest) return historyReadFailed(newest.error(), req);
    // The revision in force just before from is the last one outside the
    // range, so the range holds exactly the commits dated from..to.
    auto before = svc.HistoryRevisionAt(budget.ctx(), server_id, url, *from - kMicrosecond);
    if (!before) return historyReadFailed(before.error(), req);
    // If revision 120 was in force at to and 70 just before from, the range is 120:71. With no
    // commit in between both lookups give 70, and 70:71 is the empty range answered below.
    range = historyRange{.newest = newest->Revision, .oldest = before->Revision + 1};
  }

  cv1::RepoHistoryCommitsResult result;
  // Sets the list even when nothing is added, so an empty range is answered with an empty list
  // rather than an absent one.
  result.Commits.emplace();
  if (range.newest < range.oldest) return OkAnswer(req, result);
  auto log = svc.HistoryLog(budget.ctx(), server_id, url, range.newest, range.oldest, kCommitPage + 1);
  if (!log) return historyReadFailed(log.error(), req);
  const size_t shown = std::min(log->size(), static_cast<size_t>(kCommitPage));
  for (size_t i = 0; i < shown; ++i) {
    const HistoryLogEntry& e = (*log)[i];
    // The next cursor is computed from a shown revision, so an entry outside the range could send
    // paging astray. The whole answer fails instead of skipping it.
    if (e.Revision < range.oldest || e.Revision > range.newest) {
      return historyReadFailed(base::Errorf("log entry r%d outside r%d:%d", e.Revision, range.newest, range.oldest),
                               req);
    }
    result.Commits->push_back(cv1::RepoHistoryCommit{.Revision = e.Revision,
                                                     .Date = e.Date,
                                                     .Author = e.Author,
                                                     .Shout = e.Shout,
                                                     .ChangedCount = static_cast<int64_t>(e.Changes.size())});
  }
  if (log->size() > static_cast<size_t>(kCommitPage)) {
    // Continues just below the last commit shown, which relies on the log running newest first. If
    // a page of 120:1 ends at revision 71, the next cursor is "r70:1"; gaps in the numbering do no
    // harm.
    const int64_t next = (*log)[kCommitPage - 1].Revision - 1;
    if (next >= range.oldest) {
      result.NextCursor = formatHistoryCommitsCursor(historyRange{.newest = next, .oldest = range.oldest});
    }
  }
  return OkAnswer(req, result);
}

Response handleHistoryChanges(Server& s, const Request& req) {
  auto p = DecodePayload<cv1::RepoHistoryChangesPayload>(req);
  if (!p || p->SnapshotID.empty()) return InvalidPayload(req);
  auto view = historyContext(s, p->SnapshotID, req);
  if (!view) return std::move(view.error());
  if (p->Revision < 1) return historyInvalidRequest(req);

  CallBudget budget(s, kHistoryBudget);
  auto log = view->service->HistoryLog(budget.ctx(), view->snapshot.Record.ServerID, view->snapshot.url, p->Revision,
                                       p->Revision, 1);
  if (!log) return historyReadFailed(log.error(), req);
  // A revision without a log entry of its own is blamed on the request, not on the read, so the
  // client is not told to retry.
  if (log->size() != 1 || log->front().Revision != p->Revision) return historyInvalidRequest(req);
  std::vector<cv1::RepoHistoryChange> changes = std::move(log->front().Changes);
  // The changes are read anew for each page, so offsets mean the same thing just when the order
  // repeats. Sorting by path gives that order, and equal paths keep the order of the log.
  std::stable_sort(changes.begin(), changes.end(),
                   [](const cv1::RepoHistoryChange& a, const cv1::RepoHistoryChange& b) { return a.Path < b.Path; });
  const auto total = static_cast<int64_t>(changes.size());
  const auto offset = parseHistoryOffset(p->Cursor, total);
  if (!offset) return historyInvalidRequest(req);
  const historyPageBounds page = historyPage(*offset, kEntryPage, total);

  cv1::RepoHistoryChangesResult result;
  result.Revision = p->Revision;
  // Moves the page out of the local list, whose remainder is dropped. Without changes both bounds
  // are 0 and the list is present but empty.
  result.Changed.emplace(std::make_move_iterator(changes.begin() + *offset),
                         std::make_move_iterator(changes.begin() + page.end));
  result.NextCursor = page.next;
  return OkAnswer(req, result);
}

Response handleHistoryList(Server& s, const Request& req) {
  auto p = DecodePayload<cv1::RepoHistoryListPayload>(req);
  if (!p || p->SnapshotID.empty()) return InvalidPayload(req);
  auto view = historyContext(s, p->SnapshotID, req);
  if (!view) return std::move(view.error());
  if (!cleanHistoryPath(p->Path)) return historyInvalidRequest(req);

  // Taken from the snapshot, not the request, so all pages of a folder are cut from the same
  // revision even while new commits arrive.
  const int64_t revision = view->snapshot.Record.Revision;
  CallBudget budget(s, kHistoryBudget);
  auto entries =
      view->service->HistoryList(budget.ctx(), view->snapshot.Record.ServerID, view->snapshot.url, p->Path, revision);
  if (!entries) {
    if (base::Is(entries.error(), ErrHistoryPathAbsent())) {
      return historyAnswer(req, "HISTORY-2004", "history.path_absent", "NONE");
    }
    return historyReadFailed(entries.error(), req);
  }
  const auto total = static_cast<int64_t>(entries->size());
  // The cursor can be judged only once total is known, so a bad one is refused after the read.
  // Entries are paged in the order the service returns, without sorting here.
  const auto offset = parseHistoryOffset(p->Cursor, total);
  if (!offset) return historyInvalidRequest(req);
  const historyPageBounds page = historyPage(*offset, kEntryPage, total);

  cv1::RepoHistoryListResult result;
  result.Revision = revision;
  result.Path = p->Path;
  result.Entries.emplace(std::make_move_iterator(entries->begin() + *offset),
                         std::make_move_iterator(entries->begin() + page.end));
  result.NextCursor = page.next;
  return OkAnswer(req, result);
}

}  // namespace detail
}  // namespace tavrel::ipcserver
