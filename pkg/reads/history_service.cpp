// history_service.cpp: a repository's past read through a fresh client per
// call.
#include "pkg/reads/history_service.hpp"

#include <chrono>
#include <utility>

#include "pkg/clientprofile/folders.hpp"
#include "pkg/shout/shout.hpp"

namespace tavrel::reads {

namespace cv1 = contract::v1;

namespace {

// An identifier that names a folder of the root only: a separator or a dot
// name would reach a profile somewhere else.
bool historyServerID(std::string_view id) {
  // The id becomes one path component below the root. "home" passes, while "", "..", "a/b" and
  // "a\b" are refused; a name such as "a..b" is allowed, since dots matter only when they are the
  // whole name.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos;
}

// Looks only at the first character: an empty path is not absolute, and whether the file exists is
// not checked.
bool absolutePath(std::string_view p) { return p.starts_with('/'); }

// The bytes a URL path segment keeps as they are.
bool segmentByte(unsigned char c) {
  // Plain range checks keep the answer independent of the locale, and bytes from 0x80 up fall
  // through to false.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
    case '@': return true;
    default: return false;
  }
}

}  // namespace

// Keeps the function, not its result, so a helper path that changes later is picked up by the next
// call.
HistoryService::HistoryService(std::filesystem::path root, detail::historyHelperFunc helper)
    : root_(std::move(root)), helper_(std::move(helper)) {}

// False when no helper function was given, when it returns an empty string and when the path is
// relative. This check does not start the helper; reader makes its own check on the client it
// builds.
bool HistoryService::HistoryEnabled() { return helper_ && absolutePath(helper_()); }

client::Options detail::historyClientOptions(const clientprofile::Profile& profile, const std::string& server_id,
                                             const std::string& helper) {
  client::Options o;
  o.NativeSVNPath = helper;
  o.Timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(profile.SVNTimeout());
  o.LogScope = "svn:history:" + server_id;
  o.SSHIdentityFile = profile.IdentityFile;
  o.SSHKnownHosts = profile.KnownHosts;
  o.SSHPort = static_cast<int>(profile.SSHPort);
  o.SSHHostName = profile.Address;
  return o;
}

// Builds the client each reading method below works with. The id is checked before any path is
// made from it, and the profile is loaded from disk every time, so an edited profile counts from
// the next call on. A bad id, an unresolved folder, an unreadable profile or a missing history
// capability each end the call with an error before the repository is asked anything.
base::Result<std::shared_ptr<client::Client>> HistoryService::reader(const std::string& server_id) const {
  if (!historyServerID(server_id)) return base::Fail("history: invalid server id");
  const std::filesystem::path dir = TAVREL_TRY(clientprofile::ServerDir(root_, server_id));
  const clientprofile::Profile profile =
      TAVREL_TRY(clientprofile::Load(dir / std::string(clientprofile::kProfileFileName)));
  // An unset function must not be called, as std::function would throw; the empty path stands for
  // no helper.
  const std::string helper = helper_ ? helper_() : std::string();
  std::shared_ptr<client::Client> c = client::New(detail::historyClientOptions(profile, server_id, helper));
  auto* reads = client::Offering(c.get(), client::Operation::kHistory);
  // Offering may return null, so the pointer is tested before it is used.
  if (reads == nullptr || !reads->HistoryEnabled()) {
    return base::Fail("history: native SVN helper is not configured");
  }
  return c;
}

base::Result<std::string> HistoryService::HistoryRepositoryUUID(const base::Context& ctx, const std::string& server_id,
                                                                const std::string& repo_url) {
  // The local pointer keeps the fresh client alive until the read has finished.
  auto r = TAVREL_TRY(reader(server_id));
  return r->HistoryRepositoryUUID(ctx, repo_url);
}

base::Result<ipcserver::HistoryRevision> HistoryService::HistoryRevisionAt(const base::Context& ctx,
                                                                           const std::string& server_id,
                                                                           const std::string& repo_url,
                                                                           base::WallTime moment) {
  auto r = TAVREL_TRY(reader(server_id));
  client::HistoryRevision at = TAVREL_TRY(r->HistoryRevisionAt(ctx, repo_url, moment));
  return ipcserver::HistoryRevision{.Revision = at.Revision, .Date = std::move(at.Date)};
}

base::Result<std::vector<ipcserver::HistoryLogEntry>> HistoryService::HistoryLog(const base::Context& ctx,
                                                                                 const std::string& server_id,
                                                                                 const std::string& repo_url,
                                                                                 int64_t newest, int64_t oldest,
                                                                                 int64_t limit) {
  auto r = TAVREL_TRY(reader(server_id));
  const std::vector<client::HistoryCommit> commits = TAVREL_TRY(r->HistoryLog(ctx, repo_url, newest, oldest, limit));
  return detail::historyLogEntries(commits);
}

// Lists one folder at one revision. The path is unescaped and relative to the repository root,
// since historyURL does the escaping; an empty path lists the root itself.
base::Result<std::vector<cv1::RepoHistoryEntry>> HistoryService::HistoryList(const base::Context& ctx,
                                                                             const std::string& server_id,
                                                                             const std::string& repo_url,
                                                                             const std::string& path,
                                                                             int64_t revision) {
  auto r = TAVREL_TRY(reader(server_id));
  auto listed = r->HistoryList(ctx, detail::historyURL(repo_url, path), revision);
  if (!listed) {
    // An absent path gets the IPC layer's own error, so callers can tell it from a failed read.
    // Other errors pass through unchanged.
    if (client::HistoryPathAbsent(listed.error())) return base::Fail(ipcserver::ErrHistoryPathAbsent());
    return base::Fail(listed.error());
  }
  std::vector<cv1::RepoHistoryEntry> out;
  out.reserve(listed->size());
  for (client::HistoryEntry& e : *listed) {
    // Moves the strings out of the listing, so code further down must read entry and no longer e
    // for them. That is why the size check tests entry.Kind.
    cv1::RepoHistoryEntry entry{.Name = std::move(e.Name),
                                .Kind = std::move(e.Kind),
                                .LastChangedRevision = e.LastChangedRevision,
                                .LastChangedDate = std::move(e.LastChangedDate),
                                .LastAuthor = std::move(e.LastAuthor)};
    // Folders never carry a size, nor do files whose size is not known.
    if (entry.Kind == "file" && e.Size >= 0) entry.Size = e.Size;
    out.push_back(std::move(entry));
  }
  return out;
}

// Joins root and path with exactly one slash, dropping one trailing slash of the root, and
// percent-encodes the path byte by byte. Root "r/" with path "trunk/a b#1" gives
// "r/trunk/a%20b%231". The path has to come without a leading slash and not yet encoded, because a
// "%" in it becomes "%25". The root is taken as it is.
std::string detail::historyURL(std::string_view root_url, std::string_view path) {
  std::string url(root_url);
  if (url.ends_with('/')) url.pop_back();
  if (path.empty()) return url;
  static constexpr char kHex[] = "0123456789ABCDEF";
  url.push_back('/');
  for (const char ch : path) {
    // Where char is signed, a byte such as 0xC3 would be negative and its shifted value would
    // index before the start of kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '/' || segmentByte(c)) {
      url.push_back(ch);
    } else {
      url.push_back('%');
      // High half first: a space, 0x20, gives kHex[2] and kHex[0], hence "%20".
      url.push_back(kHex[c >> 4]);
      url.push_back(kHex[c & 15]);
    }
  }
  return url;
}

// Copies rather than moves, as the commits are const. A message that does not parse as a shout
// yields an empty Shout, and its text is not passed on.
std::vector<ipcserver::HistoryLogEntry> detail::historyLogEntries(const std::vector<client::HistoryCommit>& commits) {
  std::vector<ipcserver::HistoryLogEntry> out;
  out.reserve(commits.size());
  for (const client::HistoryCommit& c : commits) {
    ipcserver::HistoryLogEntry e{.Revision = c.Revision,
                                 .Date = c.Date,
                                 .Author = c.Author,
                                 .Shout = shout::Parse(c.Message).value_or(""),
                                 .Changes = {}};
    e.Changes.reserve(c.Changes.size());
    for (const client::HistoryChange& ch : c.Changes) {
      cv1::RepoHistoryChange change{.Path = ch.Path, .Action = ch.Action, .Kind = ch.Kind};
      // A negative revision marks a change that is not a copy, and both copy fields then stay
      // unset. Revision 0 counts as a real copy source.
      if (ch.CopyFromRevision >= 0) {
        change.CopyfromPath = ch.CopyFromPath;
        change.CopyfromRev = ch.CopyFromRevision;
      }
      e.Changes.push_back(std::move(change));
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace tavrel::reads
