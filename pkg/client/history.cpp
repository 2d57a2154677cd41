// history.cpp: folder listings, file fetches, UUID, dated revisions and log pages of a repository's past.
#include "pkg/client/history.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <set>

#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/client/exec_client.hpp"
#include "pkg/client/failure.hpp"
#include "pkg/client/history_internal.hpp"
#include "pkg/client/remote_support.hpp"

namespace tavrel::client {
namespace {

using base::json::Value;
using opsupport::Find;

// Subversion codes of a path that does not exist at the asked revision.
constexpr int64_t kFsNotFound = 160013;
constexpr int64_t kFsNotDirectory = 160016;
constexpr int64_t kIllegalTarget = 200009;
// The helper's own refusal code is shared by every argument and state
// refusal; only its "no such node" refusal says that the path is absent.
constexpr int64_t kHelperRefusal = 200004;
// Compared as a whole string, so this text must match the helper's message exactly; with any other
// wording the refusal counts as an ordinary error, not as an absent path.
constexpr std::string_view kHelperAbsent = "path did not exist in that revision";
// A listing asks for a folder: a file at that revision is as absent as no
// node at all.
constexpr std::string_view kHelperListNeedsFolder = "list takes a directory; use fetch-file for a file";

}  // namespace

namespace historydetail {

// Shared first step of the history methods below; it needs no helper process. An unset revision
// skips the sign check, for questions that name no revision. The URL test only looks for "://" and
// leaves the scheme to the helper.
base::Status CheckTarget(const ExecClient& c, const std::string& url, std::optional<int64_t> revision) {
  if (!c.HistoryEnabled()) return base::Fail(ErrHistoryUnavailable());
  if (revision && *revision < 0) return base::Fail("history: revision must be explicit and non-negative");
  if (url.find("://") == std::string::npos) return base::Fail("history: target must be a repository URL");
  return base::Ok();
}

// Accepts a path that starts with "/" and whose segments are neither empty nor "." or "..", so
// "/a/b" passes while "a/b", "/a//b" and "/a/../b" do not. The bare "/" passes only with
// allow_root.
bool RepoPath(std::string_view p, bool allow_root) {
  if (p.empty() || p.front() != '/' || p.find('\0') != std::string_view::npos) return false;
  std::string_view rest = p.substr(1);
  if (rest.empty()) return allow_root;
  size_t i = 0;
  // The "<=" gives a trailing slash one more round: for "a/" the second round starts at i = 2,
  // finds an empty segment and refuses. For "a", i is 2 after the first round, past the size of 1,
  // and the loop ends.
  while (i <= rest.size()) {
    size_t j = rest.find('/', i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view s = rest.substr(i, j - i);
    if (s.empty() || s == "." || s == "..") return false;
    i = j + 1;
  }
  return true;
}

// Turns a log receipt into commits and refuses the whole receipt at the first bad entry, so a
// caller never gets a partial list. An unset newest means no upper bound. An empty list of entries
// is valid and gives an empty result.
base::Result<std::vector<HistoryCommit>> ParseHistoryLog(const Receipt& receipt, std::optional<int64_t> newest,
                                                         int64_t oldest) {
  const Value* entries = Find(receipt, "entries");
  if (entries == nullptr || !entries->is_array()) return base::Fail("native SVN: log receipt has no entries");
  std::vector<HistoryCommit> out;
  std::optional<int64_t> previous;
  // Copies an optional text field. An absent or null field leaves the target empty and is no
  // error; a value of another type is refused.
  auto text = [](const Value& o, std::string_view k, std::string* dst) -> base::Status {
    const Value* v = Find(o, k);
    if (v == nullptr || v->is_null()) return base::Ok();
    if (!v->is_string()) return base::Fail(base::Errorf("json: cannot unmarshal %s into %s", v->type_name(), k));
    *dst = v->get<std::string>();
    return base::Ok();
  };
  for (const Value& e : *entries) {
    if (!e.is_object())
      return base::Fail(
          base::Errorf("native SVN: invalid log receipt: %w", base::Error::New("json: entry is not an object")));
    HistoryCommit c;
    const Value* rev = Find(e, "revision");
    if (rev == nullptr || rev->is_null()) return base::Fail("native SVN: log entry without a revision");
    auto r = opsupport::RevisionOf(rev, "revision");
    if (!r) return base::Fail(base::Errorf("native SVN: invalid log receipt: %w", r.error()));
    c.Revision = *r;
    // Date alone cannot tell an absent date from an empty one. Only a date that was sent as text
    // has to parse; a commit without one is accepted.
    bool has_date = false;
    for (auto [key, dst] :
         {std::pair{"author", &c.Author}, std::pair{"date", &c.Date}, std::pair{"message", &c.Message}}) {
      if (base::Status st = text(e, key, dst); !st)
        return base::Fail(base::Errorf("native SVN: invalid log receipt: %w", st.error()));
    }
    if (const Value* d = Find(e, "date"); d != nullptr && d->is_string()) has_date = true;
    // Revisions must fall strictly and stay within the bounds. With newest 10 and oldest 5, the
    // sequence 9, 7, 7 fails at the second 7, and an entry r4 or r11 fails on its range.
    if (c.Revision < oldest || (newest && c.Revision > *newest) || (previous && c.Revision >= *previous)) {
      return base::Fail(base::Errorf("native SVN: log entry r%d outside or out of order", c.Revision));
    }
    previous = c.Revision;
    if (has_date && !opsupport::ParseDate(c.Date)) {
      return base::Fail(base::Errorf("native SVN: r%d has an invalid date %q", c.Revision, c.Date));
    }
    const Value* paths = Find(e, "paths");
    if (paths != nullptr && !paths->is_null()) {
      if (!paths->is_array())
        return base::Fail(
            base::Errorf("native SVN: invalid log receipt: %w", base::Error::New("json: paths is not a list")));
      for (const Value& p : *paths) {
        if (!p.is_object())
          return base::Fail(
              base::Errorf("native SVN: invalid log receipt: %w", base::Error::New("json: path is not an object")));
        std::string path, action, kind, copy_path;
        for (auto [key, dst] : {std::pair{"path", &path}, std::pair{"action", &action}, std::pair{"kind", &kind},
                                std::pair{"copyfrom_path", &copy_path}}) {
          if (base::Status st = text(p, key, dst); !st)
            return base::Fail(base::Errorf("native SVN: invalid log receipt: %w", st.error()));
        }
        const Value* cp = Find(p, "copyfrom_path");
        const Value* cr = Find(p, "copyfrom_rev");
        // An explicit null counts as absent, so a pair of nulls means that the path was not
        // copied.
        const bool has_cp = cp != nullptr && !cp->is_null();
        const bool has_cr = cr != nullptr && !cr->is_null();
        if (has_cr && !cr->is_number())
          return base::Fail(base::Errorf("native SVN: invalid log receipt: %w",
                                         base::Error::New("json: copyfrom_rev is not a number")));
        // A change without a path arrives here as an empty string and is refused too. The root is
        // allowed, because a commit can change the repository's top folder itself.
        if (!RepoPath(path, true)) {
          return base::Fail(base::Errorf("native SVN: r%d has an unsafe changed path %q", c.Revision, path));
        }
        if (action != "A" && action != "D" && action != "M" && action != "R") {
          return base::Fail(base::Errorf("native SVN: r%d has an unknown action %q", c.Revision, action));
        }
        // A copy source needs both path and revision; having just one of them refuses the receipt
        // instead of dropping the copy information.
        if (has_cp != has_cr) {
          return base::Fail(base::Errorf("native SVN: r%d has half a copy source for %q", c.Revision, path));
        }
        HistoryChange ch;
        // Drops the leading slash: "/trunk/a" becomes "trunk/a" and the root "/" becomes an empty
        // path.
        ch.Path = path.substr(1);
        ch.Action = action;
        // Another or a missing kind is no error; Kind then keeps its initial value.
        if (kind == "file" || kind == "dir") ch.Kind = kind;
        if (has_cp) {
          // Read as a double so that a fraction can be told apart: 3.5 becomes 3 when cast and no
          // longer compares equal. The range tests come first and keep the cast within int64_t.
          // The source must be older than the commit, so r7 may copy from r6 but not from r7.
          double d = cr->get<double>();
          if (!RepoPath(copy_path, true) || d < 0 || d >= static_cast<double>(c.Revision) ||
              d != static_cast<double>(static_cast<int64_t>(d))) {
            return base::Fail(base::Errorf("native SVN: r%d has an invalid copy source for %q", c.Revision, path));
          }
          ch.CopyFromPath = copy_path.substr(1);
          ch.CopyFromRevision = static_cast<int64_t>(d);
        }
        c.Changes.push_back(std::move(ch));
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace historydetail

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid.
const base::Error& ErrHistoryUnavailable() {
  static const base::Error e = base::Error::New("repository history requires the native SVN helper");
  return e;
}

// Tells "nothing is there at that revision" from other failures. An error that carries no
// NativeFailure gives false, and one matching entry among several is enough for true.
bool HistoryPathAbsent(const base::Error& err) {
  const NativeFailure* f = base::As<NativeFailure>(err);
  if (f == nullptr) return false;
  for (const NativeErrorEntry& e : f->Entries) {
    if (e.Code == kFsNotFound || e.Code == kFsNotDirectory || e.Code == kIllegalTarget) return true;
    if (e.Code == kHelperRefusal && (e.Message == kHelperAbsent || e.Message == kHelperListNeedsFolder)) return true;
  }
  return false;
}

// Looks only at the configured path; whether a helper exists there shows when it is first probed
// or run.
bool ExecClient::HistoryEnabled() const { return base::IsAbsPath(native_svn_path_); }

// Lists one folder at one fixed revision. Each entry is checked before it is added, and one bad
// entry refuses the whole listing.
base::Result<std::vector<HistoryEntry>> ExecClient::HistoryList(const base::Context& ctx, const std::string& url,
                                                                int64_t revision) {
  TAVREL_TRY(historydetail::CheckTarget(*this, url, revision));
  // Asked before the command runs, so a helper without this feature is reported by the feature's
  // name.
  TAVREL_TRY(NativeRequireFeature(ctx, "history_list_v1"));
  Receipt r = TAVREL_TRY(opsupport::RemoteInput(*this, ctx, {}, std::nullopt,
                                                {"list", "--url", url, "--revision", std::to_string(revision)}));
  int64_t answered = TAVREL_TRY(opsupport::RevisionValue(r, "revision"));
  // The later comparison with last_changed_revision relies on the answer being for the revision
  // that was asked.
  if (answered != revision) {
    return base::Fail(base::Errorf("native SVN: list answered revision %d for %d", answered, revision));
  }
  const Value* entries = Find(r, "entries");
  if (entries == nullptr || !entries->is_array()) return base::Fail("native SVN: list receipt has no entries");
  std::vector<HistoryEntry> out;
  std::set<std::string, std::less<>> seen;
  for (const Value& e : *entries) {
    if (!e.is_object()) return base::Fail("native SVN: invalid list entry");
    const Value* name = Find(e, "name");
    std::string n = name && name->is_string() ? name->get<std::string>() : std::string();
    // The insert comes last, so only well-formed names enter the set, and a name seen before fails
    // there. The explicit length 3 keeps the NUL byte in the searched set; without it the literal
    // would end after the backslash.
    if (name == nullptr || !name->is_string() || n.empty() || n == "." || n == ".." ||
        n.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos || !seen.insert(n).second) {
      return base::Fail(base::Errorf("native SVN: unsafe list entry name %q", n));
    }
    HistoryEntry h;
    h.Name = n;
    const Value* kind = Find(e, "kind");
    const Value* size = Find(e, "size");
    const bool has_size = size != nullptr && !size->is_null();
    std::string k = kind && kind->is_string() ? kind->get<std::string>() : std::string();
    if (k == "file") {
      // A file may come without a size, in which case Size keeps its initial value.
      if (has_size) h.Size = TAVREL_TRY(opsupport::RevisionOf(size, "size"));
    } else if (k == "dir") {
      if (has_size) return base::Fail(base::Errorf("native SVN: directory %q reports a size", n));
    } else {
      // Kinds that are absent or not text also end here; the message shows "<nil>" for an absent
      // one and the raw JSON for the rest.
      std::string shown = kind ? kind->dump() : "<nil>";
      return base::Fail(base::Errorf("native SVN: entry %q has unsupported kind %v", n, shown));
    }
    h.Kind = k;
    h.LastChangedRevision = TAVREL_TRY(opsupport::RevisionValue(e, "last_changed_revision"));
    // In a listing of r10 an entry last changed in r10 is fine, while r12 cannot belong to it.
    if (h.LastChangedRevision > revision) {
      return base::Fail(base::Errorf("native SVN: entry %q changed in r%d, after the listed r%d", n,
                                     h.LastChangedRevision, revision));
    }
    if (const Value* d = Find(e, "last_changed_date"); d != nullptr && !d->is_null()) {
      if (!d->is_string()) return base::Fail(base::Errorf("native SVN: entry %q has an invalid date", n));
      h.LastChangedDate = d->get<std::string>();
    }
    if (const Value* a = Find(e, "last_author"); a != nullptr && !a->is_null()) {
      if (!a->is_string()) return base::Fail(base::Errorf("native SVN: entry %q has an invalid author", n));
      h.LastAuthor = a->get<std::string>();
    }
    out.push_back(std::move(h));
  }
  return out;
}

// The helper writes a partial file beside the target and renames it on.
std::string HistoryFetchLanding(const std::string& out) { return out + ".part"; }

// Has the helper write one file at a fixed revision to out and returns its size in bytes. The
// local checks come before the feature check, so a bad output path is refused without asking the
// helper anything.
base::Result<int64_t> ExecClient::HistoryFetchFile(const base::Context& ctx, const std::string& url, int64_t revision,
                                                   const std::string& out) {
  TAVREL_TRY(historydetail::CheckTarget(*this, url, revision));
  if (!base::IsAbsPath(out)) return base::Fail("history: output path must be absolute");
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link at out also counts as existing.
  if (::lstat(out.c_str(), &st) == 0) return base::Fail("history: output path already exists");
  // Only ENOENT means that the name is free. Other errors, such as a folder that may not be
  // searched, leave the question open and are returned.
  if (errno != ENOENT) return base::Fail(base::ErrnoError("lstat", out, errno));
  TAVREL_TRY(NativeRequireFeature(ctx, "history_raw_file_v1"));
  Receipt r = TAVREL_TRY(
      opsupport::RemoteInput(*this, ctx, {}, std::nullopt,
                             {"fetch-file", "--url", url, "--revision", std::to_string(revision), "--out", out}));
  int64_t bytes = TAVREL_TRY(opsupport::RevisionValue(r, "bytes"));
  int64_t answered = TAVREL_TRY(opsupport::RevisionValue(r, "revision"));
  if (answered != revision) {
    return base::Fail(base::Errorf("native SVN: fetch-file answered revision %d for %d", answered, revision));
  }
  // Checks the receipt against the disk: a receipt of 120 bytes with a file of 118 is refused, and
  // so is anything but a regular file.
  if (::lstat(out.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != bytes) {
    return base::Fail("native SVN: fetched file does not match its receipt");
  }
  return bytes;
}

base::Result<std::string> ExecClient::HistoryRepositoryUUID(const base::Context& ctx, const std::string& root_url) {
  TAVREL_TRY(historydetail::CheckTarget(*this, root_url, std::nullopt));
  opsupport::InfoEntry info = TAVREL_TRY(opsupport::UrlInfo(*this, ctx, root_url));
  return info.ReposUUID;
}

base::Result<RepositoryHead> ExecClient::HistoryRepositoryHead(const base::Context& ctx, const std::string& root_url) {
  TAVREL_TRY(historydetail::CheckTarget(*this, root_url, std::nullopt));
  opsupport::InfoEntry info = TAVREL_TRY(opsupport::UrlInfo(*this, ctx, root_url));
  // A negative revision stands for an answer without one and must not be passed on as a head.
  if (info.Revision < 0) return base::Fail("native SVN: info answered no revision");
  return RepositoryHead{.UUID = info.ReposUUID, .Revision = info.Revision};
}

// Finds the newest revision at or before moment by asking for the log from that date down to r0
// with a limit of one. Revision 0 with an empty date means that no commit is that old.
base::Result<HistoryRevision> ExecClient::HistoryRevisionAt(const base::Context& ctx, const std::string& root_url,
                                                            base::WallTime moment) {
  TAVREL_TRY(historydetail::CheckTarget(*this, root_url, std::nullopt));
  // A default-constructed moment is taken as one that was not given.
  if (moment == base::WallTime{}) return base::Fail("history: moment must be explicit");
  TAVREL_TRY(NativeRequireFeature(ctx, "history_dated_log_v1"));
  // Rounding down in both steps keeps the fraction between 0 and 999999 even before 1970: a
  // quarter of a second before the epoch becomes second -1 plus 750000 microseconds.
  const auto micro = std::chrono::floor<std::chrono::microseconds>(moment);
  const auto secs = std::chrono::floor<std::chrono::seconds>(micro);
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the additions. A fraction of 250
  // microseconds prints as ".000250"; without the zero padding it would read as a quarter of a
  // second.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>((micro - secs).count()));
  const std::string formatted = buf;
  Receipt r = TAVREL_TRY(opsupport::RemoteInput(
      *this, ctx, {}, std::nullopt, {"log", "--url", root_url, "--revision", "{" + formatted + "}:0", "--limit", "1"}));
  std::vector<HistoryCommit> log = TAVREL_TRY(historydetail::ParseHistoryLog(r, std::nullopt, 0));
  if (log.size() > 1) return base::Fail("native SVN: dated log returned more than its limit");
  // The test for an empty log must come first, since log[0] needs an entry.
  if (log.empty() || log[0].Revision == 0) return HistoryRevision{0, ""};
  auto date = opsupport::ParseDate(log[0].Date);
  // Compared with the rounded moment, because that is what the helper was asked for; a commit
  // dated exactly then is accepted.
  if (!date || *date > base::WallTime(micro)) {
    return base::Fail(
        base::Errorf("native SVN: r%d dated %q does not precede %s", log[0].Revision, log[0].Date, formatted));
  }
  return HistoryRevision{log[0].Revision, log[0].Date};
}

base::Result<std::vector<HistoryCommit>> ExecClient::HistoryLog(const base::Context& ctx, const std::string& root_url,
                                                                int64_t newest, int64_t oldest, int64_t limit) {
  // Checking oldest for a negative value is enough, because the next line refuses a newest below
  // it.
  TAVREL_TRY(historydetail::CheckTarget(*this, root_url, oldest));
  if (newest < oldest) return base::Fail("history: log range is reversed");
  if (limit < 1 || limit > 100000) return base::Fail("history: log limit must be 1..100000");
  Receipt r = TAVREL_TRY(opsupport::RemoteInput(
      *this, ctx, {}, std::nullopt,
      {"log", "--url", root_url, "--revision", std::to_string(newest) + ":" + std::to_string(oldest), "--limit",
       std::to_string(limit), "--changed-paths"}));
  // Passing both bounds makes the parser refuse an entry outside the requested range.
  std::vector<HistoryCommit> log = TAVREL_TRY(historydetail::ParseHistoryLog(r, newest, oldest));
  // Fewer entries than the limit are normal, for example when the range holds fewer commits; only
  // more than the limit is an error.
  if (static_cast<int64_t>(log.size()) > limit) return base::Fail("native SVN: log returned more than its limit");
  return log;
}

}  // namespace tavrel::client
