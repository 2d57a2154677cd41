// commit.cpp: commits, the commit identifier lookup, recovery and the native writer record.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/client/exec_client.hpp"
#include "pkg/client/failure.hpp"
#include "pkg/client/op_support.hpp"
#include "pkg/client/road.hpp"
#include "pkg/client/wc_stamp.hpp"
#include "pkg/client/xml.hpp"

namespace tavrel::client {
namespace {

// Both roads write this revision property at commit time and compare it again in FindMarked, so
// revisions already marked can be found only while the name stays the same.
constexpr std::string_view kCommitIdProp = "tavrel:commit-id";
// The refusal texts in CommitPayload spell out this limit and the next one, so text and constants
// have to change together.
constexpr size_t kMaxCommitTargets = 65536;
constexpr size_t kMaxCommitPayload = 16 << 20;

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

bool IsUuid(std::string_view s) { return base::Uuid::Parse(s).has_value(); }

// Bytes are read as unsigned so that the high bytes of UTF-8 text are not taken for negative
// values below 32. Tab, newline, NUL and DEL (127) all count as control bytes.
bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 32 || c == 127) return true;
  }
  return false;
}

// The canonical targets of a commit or recovery; a root target is refused
// with root_message.
base::Result<std::vector<std::string>> CommitTargets(std::string_view wc, const std::vector<std::string>& paths,
                                                     std::string_view root_message) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    // Paths are resolved one per call so that an empty result belongs to exactly this path and can
    // be refused as a root target. Resolving the whole list at once would hide which path yielded
    // nothing.
    std::vector<std::string> one = TAVREL_TRY(NativeRelatives(wc, {p}));
    if (one.empty()) return base::Fail(std::string(root_message));
    out.push_back(std::move(one.front()));
  }
  return out;
}

// Each target followed by one NUL byte, in order, never split.
base::Result<std::string> CommitPayload(const std::vector<std::string>& targets) {
  if (targets.empty() || targets.size() > kMaxCommitTargets) {
    return base::Fail("native commit requires 1..65536 explicit targets (no split)");
  }
  // The set holds views into the strings of targets, which stay unchanged for the whole loop, so
  // no target is copied to detect duplicates.
  std::set<std::string_view> seen;
  std::string payload;
  for (const std::string& t : targets) {
    // Refusing control bytes also keeps NUL out of a target, and that is what lets one NUL mark
    // the end of each target without escaping.
    if (!base::ValidUTF8(t) || !IsCanonicalRelative(t) || HasControl(t)) {
      return base::Fail("native commit requires canonical UTF-8 data targets");
    }
    if (!seen.insert(t).second) return base::Fail("native commit refuses duplicate targets");
    // Tested before appending, with 1 added for the NUL. Targets "a" and "b/c" come to 2 + 4 = 6
    // bytes; a payload of exactly 16777216 bytes still passes.
    if (payload.size() + t.size() + 1 > kMaxCommitPayload) {
      return base::Fail("native commit target input exceeds 16 MiB (no split)");
    }
    payload += t;
    payload += '\0';
  }
  return payload;
}

// The leading "--" ends the options, so a path that starts with a dash is not read as one. An
// empty list yields just "--", which svn takes as a commit of the whole current directory; callers
// therefore have to refuse empty lists before they get here.
std::vector<std::string> CliPaths(const std::string& root, const std::vector<std::string>& paths) {
  std::vector<std::string> out = {"--"};
  for (std::string& p : Relativize(root, paths)) out.push_back(std::move(p));
  return out;
}

}  // namespace

namespace detail {

// The helper commit shared by every helper-form commit.
CommitOutcome HelperCommit(ExecClient& c, const base::Context& ctx, const std::string& wc,
                           const std::vector<std::string>& paths, bool keep_locks, const std::string& message,
                           const std::string& commit_id) {
  // The steps run in a lambda because TAVREL_TRY leaves the enclosing function with a base::Result
  // error, while HelperCommit returns a CommitOutcome. The two returns after the lambda convert
  // between them.
  auto run = [&]() -> base::Result<std::pair<std::string, int64_t>> {
    std::vector<std::string> targets = TAVREL_TRY(CommitTargets(wc, paths, "native commit refuses WC root targets"));
    std::string payload = TAVREL_TRY(CommitPayload(targets));
    // Both features are mandatory and are checked before the commit is sent, so a helper lacking
    // either one fails the call with nothing committed.
    TAVREL_TRY(c.NativeRequireFeature(ctx, "commit_targets_stdin_v1"));
    TAVREL_TRY(c.NativeRequireFeature(ctx, "writer_lease_v1"));
    std::vector<std::string> args = {"commit", "--wc", wc, "-m", message};
    if (keep_locks) args.push_back("--keep-locks");
    if (!commit_id.empty()) {
      args.push_back("--revprop");
      args.push_back(std::string(kCommitIdProp) + "=" + commit_id);
    }
    // Without the feature the commit runs without progress, silently.
    if (CommitProgressOf(ctx) != nullptr && c.NativeRequireFeature(ctx, "commit_progress_v1")) {
      args.push_back("--progress");
    }
    // Only this flag goes on the command line. The targets themselves travel in the payload on
    // standard input, so their number is not bound by argument length limits.
    args.push_back("--targets-stdin");
    Receipt r = TAVREL_TRY(c.NativeRemoteInput(ctx, wc, payload, std::move(args)));
    // A receipt is written only after the helper emptied the record that
    // named this commit; the next idle check need not start one to read it.
    if (!commit_id.empty()) c.RememberIdleWriter(wc);
    // The helper call has already succeeded here, so an error while reading the revision does not
    // mean that nothing was committed.
    int64_t revision = TAVREL_TRY(NativeRevisionValue(r, "revision", true));
    return std::pair{base::json::Encode(r), revision};
  }();
  if (!run) return {{}, 0, base::Fail(run.error())};
  return {std::move(run->first), run->second, base::Ok()};
}

}  // namespace detail

namespace {

// The svn commit that carries the commit identifier as a revision property.
CliResult CliCommitWithID(ExecClient& c, const base::Context& ctx, const std::string& dir,
                          const std::vector<std::string>& paths, const std::string& message, bool keep_locks,
                          const std::string& commit_id) {
  std::vector<std::string> args = {"commit"};
  if (keep_locks) args.push_back("--no-unlock");
  // Options have to come before the paths, since CliPaths starts with "--" and svn treats whatever
  // follows it as a target.
  args.insert(args.end(), {"--with-revprop", std::string(kCommitIdProp) + "=" + commit_id, "-m", message});
  for (std::string& p : CliPaths(dir, paths)) args.push_back(std::move(p));
  return c.Run(ctx, dir, std::move(args));
}

}  // namespace

// The request's form chooses the road's commit: with an identifier the
// caller keeps (durable), with a fresh one (exact revision), or none.
CommitOutcome ExecClient::Commit(const base::Context& ctx, const CommitRequest& q) {
  // Durable is tested first and wins when ExactRevision is set too. Its identifier and first
  // revision come from the caller, who can pass the same pair to FindCommit later if the outcome
  // of this call is lost.
  if (q.Durable) {
    if (!IsUuid(q.CommitID) || q.FirstRevision <= 0 || q.Paths.empty() || Blank(q.URL)) {
      return {{}, 0, base::Fail("invalid durable commit request")};
    }
    return road_->CommitWithID(ctx, q.Root, q.URL, q.Paths, q.Message, q.KeepLocks, q.CommitID, q.FirstRevision);
  }
  if (q.ExactRevision) {
    if (q.Paths.empty()) return {{}, 0, base::Fail("svn commit refused: empty path list")};
    if (Blank(q.URL)) return {{}, 0, base::Fail("svn commit receipt requires repository URL")};
    // This identifier is not returned to the caller. It marks the revision, and the svn road uses
    // it to pick its own commit out of the log.
    const std::string id = base::Uuid::NewRandom().String();
    return road_->CommitWithRevision(ctx, q.Root, q.URL, q.Message, q.Paths, q.KeepLocks, id);
  }
  // The plain form reports revision 0 on both roads. PlainCommit passes on text alone, even where
  // the helper's receipt held a revision.
  auto out = road_->PlainCommit(ctx, q.Root, q.Paths, q.Message, q.KeepLocks);
  if (!out) return {{}, 0, base::Fail(out.error())};
  return {std::move(*out), 0, base::Ok()};
}

base::Result<std::string> ExecClient::HelperRoad::PlainCommit(const base::Context& ctx, const std::string& root,
                                                              const std::vector<std::string>& paths,
                                                              const std::string& message, bool keep_locks) {
  // The empty identifier makes HelperCommit leave out the revision property and skip the idle
  // writer memo.
  CommitOutcome o = detail::HelperCommit(c_, ctx, root, paths, keep_locks, message, {});
  if (!o.Err) return base::Fail(o.Err.error());
  return std::move(o.Output);
}

base::Result<std::string> ExecClient::CliRoad::PlainCommit(const base::Context& ctx, const std::string& root,
                                                           const std::vector<std::string>& paths,
                                                           const std::string& message, bool keep_locks) {
  // Without this refusal svn would get no targets and commit everything changed below root.
  if (paths.empty()) return base::Fail("svn commit refused: empty path list");
  std::vector<std::string> args = {"commit"};
  if (keep_locks) args.push_back("--no-unlock");
  args.insert(args.end(), {"-m", message});
  for (std::string& p : CliPaths(root, paths)) args.push_back(std::move(p));
  CliResult r = c_.Run(ctx, root, std::move(args));
  if (!r.err) return base::Fail(r.err.error());
  return std::move(r.output);
}

namespace {

constexpr int64_t kNoSuchRevision = 160006;

// The log refused the range because its lower end lies above the head: the
// head itself always exists, so the code can only mean that nothing has been
// committed at or above the first possible revision yet.
bool AboveHead(const base::Error& err) {
  // The code may sit at any depth of the error, so all entries are searched and not just the
  // first.
  const std::vector<NativeErrorEntry> entries = ErrorEntries(err);
  return std::any_of(entries.begin(), entries.end(),
                     [](const NativeErrorEntry& e) { return e.Code == kNoSuchRevision; });
}

// Shared by both ways of finding nothing, a range above the head and a log without the identifier,
// so that callers see the same error for either.
base::Error AbsentMarker() { return base::Error::New("commit receipt marker is absent from repository log"); }

}  // namespace

// Searches the log from the head down to first_revision for the identifier. With first_revision 41
// the range is "HEAD:41"; zero or a negative value is raised to 1, because revision 0 is the empty
// start of a repository and holds no commit.
base::Result<int64_t> ExecClient::LookupCommit(const base::Context& ctx, const std::string& url, int64_t first_revision,
                                               const std::string& commit_id) {
  if (first_revision <= 0) first_revision = 1;
  const std::string range = base::Sprintf("HEAD:%d", first_revision);
  int64_t found = TAVREL_TRY(road_->FindMarked(ctx, url, range, first_revision, commit_id));
  // A road returns 0 when the log was read but no entry matched; here that becomes an error, so a
  // successful result is a real revision.
  if (found <= 0) return base::Fail(AbsentMarker());
  return found;
}

// Returns the one revision whose property equals commit_id, or 0 if there is none.
base::Result<int64_t> ExecClient::HelperRoad::FindMarked(const base::Context& ctx, const std::string& url,
                                                         const std::string& range, int64_t first_revision,
                                                         const std::string& commit_id) {
  auto log = c_.NativeLog(ctx, url, range, {"--revprop", std::string(kCommitIdProp)});
  if (!log) return base::Fail(AboveHead(log.error()) ? AbsentMarker() : log.error());
  const std::vector<NativeLogEntry>& entries = *log;
  int64_t found = 0;
  bool matched = false;
  for (const NativeLogEntry& e : entries) {
    auto it = e.RevProps.find(std::string(kCommitIdProp));
    if (it == e.RevProps.end() || it->second != commit_id) continue;
    // The scan goes on after a match so that a second one is noticed. If revisions 57 and 52 both
    // carry the identifier, the call fails instead of choosing one. A match below first_revision
    // is refused as well.
    if (matched || e.Revision < first_revision) return base::Fail("ambiguous commit receipt marker");
    matched = true;
    found = e.Revision;
  }
  return found;
}

base::Result<int64_t> ExecClient::CliRoad::FindMarked(const base::Context& ctx, const std::string& url,
                                                      const std::string& range, int64_t first_revision,
                                                      const std::string& commit_id) {
  CliResult r = c_.Run(ctx, {}, {"log", "--xml", "--with-revprop", std::string(kCommitIdProp), "-r", range, url});
  if (!r.err) return base::Fail(AboveHead(r.err.error()) ? AbsentMarker() : r.err.error());
  auto doc = ParseXML(r.output);
  if (!doc) return base::Fail(base::Errorf("parse commit receipt log: %w", doc.error()));
  int64_t found = 0;
  bool matched = false;
  for (const XmlElement* entry : doc->ChildrenNamed("logentry")) {
    const XmlElement* revprops = entry->Child("revprops");
    if (revprops == nullptr) continue;
    bool match = false;
    for (const XmlElement* prop : revprops->ChildrenNamed("property")) {
      const std::string* name = prop->Attr("name");
      // The text is trimmed because white space around a value in the XML is not part of the
      // identifier. The helper road compares its decoded value exactly.
      if (name != nullptr && *name == kCommitIdProp && base::TrimSpace(prop->Text) == commit_id) match = true;
    }
    if (!match) continue;
    // Stays -1 when the attribute is missing, is not a number, overflows or has trailing text:
    // "57x" parses as 57 but uses 2 of 3 characters. LookupCommit passes a first_revision of at
    // least 1, so -1 fails the range check below.
    int64_t rev = -1;
    if (const std::string* v = entry->Attr("revision")) {
      try {
        size_t used = 0;
        rev = std::stoll(*v, &used);
        if (used != v->size()) rev = -1;
      } catch (...) {
        rev = -1;
      }
    }
    if (matched || rev < first_revision) return base::Fail("commit receipt contains invalid revision");
    matched = true;
    found = rev;
  }
  return found;
}

// The repository URL is not needed on this road, because the helper's receipt states the revision.
// The svn road has to find it in the log.
CommitOutcome ExecClient::HelperRoad::CommitWithRevision(const base::Context& ctx, const std::string& root,
                                                         const std::string&, const std::string& message,
                                                         const std::vector<std::string>& paths, bool keep_locks,
                                                         const std::string& commit_id) {
  return detail::HelperCommit(c_, ctx, root, paths, keep_locks, message, commit_id);
}

CommitOutcome ExecClient::CliRoad::CommitWithRevision(const base::Context& ctx, const std::string& root,
                                                      const std::string& url, const std::string& message,
                                                      const std::vector<std::string>& paths, bool keep_locks,
                                                      const std::string& commit_id) {
  // The head has to be read before the commit, as it sets the lower end of the search. With head
  // 100 the lookup covers HEAD:101; revisions others commit in between fall in that range but do
  // not carry this identifier. If svn finds nothing to commit and the head stays at 100, the
  // lookup reports the marker as absent.
  auto head = c_.Revision(ctx, url);
  if (!head) return {{}, 0, base::Fail(base::Errorf("read repository revision before commit: %w", head.error()))};
  CliResult r = CliCommitWithID(c_, ctx, root, paths, message, keep_locks, commit_id);
  // A Status tests true on success, so this branch is the failure. The output is kept beside the
  // error.
  if (!r.err) return {std::move(r.output), 0, std::move(r.err)};
  // An error from here on comes after svn reported success, so the commit may well exist although
  // the outcome carries an error and revision 0.
  auto found = c_.LookupCommit(ctx, url, *head + 1, commit_id);
  if (!found)
    return {std::move(r.output), 0, base::Fail(base::Errorf("read exact commit revision: %w", found.error()))};
  return {std::move(r.output), *found, base::Ok()};
}

base::Result<int64_t> ExecClient::CommitHead(const base::Context& ctx, const std::string& url) {
  return road_->CommitHead(ctx, url);
}

// Asks for the same two features as HelperCommit although it only reads the log, so a helper
// unable to commit is refused at this earlier step.
base::Result<int64_t> ExecClient::HelperRoad::CommitHead(const base::Context& ctx, const std::string& url) {
  TAVREL_TRY(c_.NativeRequireFeature(ctx, "commit_targets_stdin_v1"));
  TAVREL_TRY(c_.NativeRequireFeature(ctx, "writer_lease_v1"));
  std::vector<NativeLogEntry> entries = TAVREL_TRY(c_.NativeLog(ctx, url, "HEAD"));
  // An empty log is reported as revision 0 and not as an error.
  if (entries.empty()) return int64_t{0};
  return entries.front().Revision;
}

base::Result<int64_t> ExecClient::CliRoad::CommitHead(const base::Context& ctx, const std::string& url) {
  return c_.Revision(ctx, url);
}

// The URL and the first revision go unused, since the receipt gives the revision without a log
// search.
CommitOutcome ExecClient::HelperRoad::CommitWithID(const base::Context& ctx, const std::string& wc, const std::string&,
                                                   const std::vector<std::string>& paths, const std::string& message,
                                                   bool keep_locks, const std::string& commit_id, int64_t) {
  return detail::HelperCommit(c_, ctx, wc, paths, keep_locks, message, commit_id);
}

CommitOutcome ExecClient::CliRoad::CommitWithID(const base::Context& ctx, const std::string& wc, const std::string& url,
                                                const std::vector<std::string>& paths, const std::string& message,
                                                bool keep_locks, const std::string& commit_id, int64_t first_revision) {
  // Unlike CommitWithRevision this reads no head first; the caller's first_revision bounds the
  // search. It must not lie above the revision this commit creates, or the lookup misses it.
  CliResult r = CliCommitWithID(c_, ctx, wc, paths, message, keep_locks, commit_id);
  if (!r.err) return {std::move(r.output), 0, std::move(r.err)};
  auto found = c_.FindCommit(ctx, url, commit_id, first_revision);
  if (!found) return {std::move(r.output), 0, base::Fail(found.error())};
  return {std::move(r.output), *found, base::Ok()};
}

// Runs no commit, so it can be repeated for an earlier identifier. A first_revision of zero or
// less is refused here, whereas LookupCommit alone would raise it to 1.
base::Result<int64_t> ExecClient::FindCommit(const base::Context& ctx, const std::string& url,
                                             const std::string& commit_id, int64_t first_revision) {
  if (!IsUuid(commit_id) || first_revision <= 0 || Blank(url)) return base::Fail("invalid durable commit identity");
  return LookupCommit(ctx, url, first_revision, commit_id);
}

// The helper road: its commit reads the targets from standard input,
// written only after the start callback answered.
bool ExecClient::HelperRoad::GatesCommitStart() { return true; }

// The svn commit takes its targets as arguments, so no target list is held back until a start
// callback answers.
bool ExecClient::CliRoad::GatesCommitStart() { return false; }

base::Status ExecClient::ReconcileCommit(const base::Context& ctx, const std::string& wc, const std::string& url,
                                         const std::vector<std::string>& paths, const std::string& commit_id,
                                         int64_t revision) {
  // The revision must already be known. Recovery passes it on to the road and does not search the
  // log for it.
  if (!IsUuid(commit_id) || revision <= 0 || Blank(url)) return base::Fail("invalid confirmed commit identity");
  return road_->ReconcileCommit(ctx, wc, url, paths, commit_id, revision);
}

base::Status ExecClient::HelperRoad::ReconcileCommit(const base::Context& ctx, const std::string& wc,
                                                     const std::string& url, const std::vector<std::string>& paths,
                                                     const std::string& commit_id, int64_t revision) {
  // Paths go through the same conversion and limits as in HelperCommit, so a list that was
  // accepted for the commit yields the same payload here.
  std::vector<std::string> targets = TAVREL_TRY(CommitTargets(wc, paths, "native recovery refuses WC root targets"));
  std::string payload = TAVREL_TRY(CommitPayload(targets));
  TAVREL_TRY(c_.NativeRequireFeature(ctx, "recover_plain_add_v1"));
  TAVREL_TRY(c_.NativeRequireFeature(ctx, "writer_lease_v1"));
  Receipt r = TAVREL_TRY(c_.NativeRemoteInput(ctx, wc, payload,
                                              {"recover-commit", "--wc", wc, "--url", url, "--commit-id", commit_id,
                                               "--revision", base::Sprintf("%d", revision), "--targets-stdin"}));
  int64_t got = TAVREL_TRY(NativeRevisionValue(r, "revision", false));
  // The receipt has to name the revision that was asked for; a receipt for any other one counts as
  // a failure.
  if (got != revision) return base::Fail("native recovery receipt revision mismatch");
  return base::Ok();
}

// The svn road has no recovery step, so it succeeds without looking at the working copy or the
// paths.
base::Status ExecClient::CliRoad::ReconcileCommit(const base::Context&, const std::string&, const std::string&,
                                                  const std::vector<std::string>&, const std::string&, int64_t) {
  return base::Ok();
}

namespace {
// Bounds the memo by the number of working copies. Losing an entry costs one more helper run and
// never changes an answer.
constexpr size_t kWriterMemoLimit = 64;
}  // namespace

// Records the stamp of an empty writer record, so that the next InspectCommitWriter can answer
// without a helper. A record that is missing or has content drops the entry instead, which sends
// the next inspection to the helper.
void ExecClient::RememberIdleWriter(const std::string& wc) {
  // Read once the helper has ended: its last write of the record is the one
  // that emptied it, and any later write moves the stamp kept here.
  const MetadataStamp::File now = ReadFileStamp((std::filesystem::path(wc) / kWriterRecordPath).string());
  std::lock_guard lock(writerMu_);
  if (!now.present || now.size != 0) {
    idleWriter_.erase(wc);
    return;
  }
  // The whole memo is cleared when a 65th working copy arrives. Refreshing one that is already
  // stored adds nothing and leaves the others in place.
  if (idleWriter_.size() >= kWriterMemoLimit && !idleWriter_.count(wc)) idleWriter_.clear();
  idleWriter_[wc] = now;
}

base::Result<std::string> ExecClient::InspectCommitWriter(const base::Context& ctx, const std::string& wc) {
  return road_->InspectCommitWriter(ctx, wc);
}

// Returns the commit identifier the helper reports for the record, or an empty string when the
// record is idle. Every failure drops the memo entry, so an earlier idle answer is not reused
// after an error.
base::Result<std::string> ExecClient::HelperRoad::InspectCommitWriter(const base::Context& ctx, const std::string& wc) {
  // Every attempt and every poll asks, mostly of an idle record. The helper
  // writes the record in place (an idle one is empty), which moves its
  // change time; one replaced or linked anew changes identity or change
  // time too. A record whose stamp is the one an idle answer was read under
  // is still idle, and no helper needs to start to say so. The stamp is
  // read before the helper looks, so a write while it looks is a change.
  const std::string record = (std::filesystem::path(wc) / kWriterRecordPath).string();
  const MetadataStamp::File before = ReadFileStamp(record);
  // Only an existing empty record can be answered from the memo. The lock ends with this block and
  // is not held while the helper runs.
  if (before.present && before.size == 0) {
    std::lock_guard lock(c_.writerMu_);
    if (auto it = c_.idleWriter_.find(wc); it != c_.idleWriter_.end() && it->second == before) return std::string();
  }
  // Takes writerMu_ itself, so it must be called where the lock is not already held.
  auto forget = [&] {
    std::lock_guard lock(c_.writerMu_);
    c_.idleWriter_.erase(wc);
  };
  if (auto st = c_.NativeRequireFeature(ctx, "writer_inspect_v1"); !st) {
    forget();
    return base::Fail(st.error());
  }
  auto r = c_.NativeRun(ctx, wc, {"writer-inspect", "--wc", wc});
  if (!r) {
    forget();
    return base::Fail(r.error());
  }
  auto id = r->find("commit_id");
  // An empty string is the idle answer, so a missing or non-string field must be an error;
  // treating it as empty would report a writer as idle without proof.
  if (id == r->end() || !id->is_string()) {
    forget();
    return base::Fail("native writer identity missing from receipt");
  }
  std::string answer = id->get<std::string>();
  std::lock_guard lock(c_.writerMu_);
  // Both signs have to agree before the answer is stored. An idle answer for a missing or
  // non-empty record is still returned, but the next call asks the helper again.
  if (answer.empty() && before.present && before.size == 0) {
    if (c_.idleWriter_.size() >= kWriterMemoLimit && !c_.idleWriter_.count(wc)) c_.idleWriter_.clear();
    c_.idleWriter_[wc] = before;
  } else {
    c_.idleWriter_.erase(wc);
  }
  return answer;
}

// The svn road runs no helper and consults no writer record, so its answer is always idle.
base::Result<std::string> ExecClient::CliRoad::InspectCommitWriter(const base::Context&, const std::string&) {
  return std::string();
}

// Built on first use and kept for the life of the program, so the returned reference stays valid.
const base::Error& ErrUnsupported() {
  static const base::Error e = base::ErrnoError("operation not supported", ENOTSUP);
  return e;
}

base::Status ExecClient::ReleaseCommitWriter(const base::Context& ctx, const std::string& wc,
                                             const std::string& commit_id) {
  return road_->ReleaseCommitWriter(ctx, wc, commit_id);
}

base::Status ExecClient::HelperRoad::ReleaseCommitWriter(const base::Context& ctx, const std::string& wc,
                                                         const std::string& commit_id) {
  // The case is chosen by comparing message text, so NativeRequireFeature must report a missing
  // feature in exactly the words of ErrLacksFeature. With different wording, a helper that merely
  // lacks the feature would look like a failed probe.
  if (auto st = c_.NativeRequireFeature(ctx, "writer_release_v1"); !st) {
    // Only a missing feature is the unsupported case; a failed probe is not.
    if (st.error().Message() != ErrLacksFeature("writer_release_v1").Message()) return st;
    // Joins both errors so that a caller can recognise ErrUnsupported while the text still names
    // the missing feature.
    return base::Fail(base::Join({ErrUnsupported(), st.error()}));
  }
  // The receipt's content is not used; a successful run is enough. The memo is left as it is,
  // since the next inspection compares the record's stamp anyway.
  TAVREL_TRY(c_.NativeRun(ctx, wc, {"writer-release", "--wc", wc, "--commit-id", commit_id}));
  return base::Ok();
}

// Nothing is held on this road, in line with InspectCommitWriter reporting it idle, so a release
// succeeds for any identifier.
base::Status ExecClient::CliRoad::ReleaseCommitWriter(const base::Context&, const std::string&, const std::string&) {
  return base::Ok();
}

}  // namespace tavrel::client
