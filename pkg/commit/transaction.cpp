// transaction.cpp: the commit intent and its journal, the durable commit and the finishing of a confirmed commit.
#include "pkg/commit/transaction.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/winlayer/process_liveness.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/client/failure.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/commit/service_internal.hpp"
#include "pkg/commit/svn.hpp"
#include "pkg/errmap/errmap.hpp"
#include "pkg/memoryguard/memoryguard.hpp"
#include "pkg/runtime/kill_point.hpp"
#include "pkg/shout/shout.hpp"

namespace tavrel::commit {

namespace fs = std::filesystem;
using base::json::Value;

namespace {

using internal::Strings;

// Keeps one commit's intent as a JSON record on disk and carries the commit through it.
// CommitDurable journals the targets, the baseline and a busy marker before the client sends
// anything, then moves the phase from attempting to confirmed, empty or done as the outcome
// becomes known. ReadIntentRecord checks a stored record strictly before it is acted on, and
// WriteIntent refuses to replace another unfinished one. FinishIntent brings activity, scanner,
// cache and observers up to a confirmed revision and closes the record last, so an interruption
// before that leaves it open.
base::Error Plain(const char* text) { return base::Error::New(text); }

// Op is stored as its plain number, and OldRel is written even when empty. ItemOf reads the same
// member names back, so a renamed key here must change there too.
Value ItemJSON(const IntentItem& it) {
  Value v = Value::object();
  v["Rel"] = it.Rel;
  v["OldRel"] = it.OldRel;
  v["Op"] = it.Op;
  v["IsDir"] = it.IsDir;
  v["FirstSeen"] = base::FormatRFC3339Nano(it.FirstSeen);
  v["LastSeen"] = base::FormatRFC3339Nano(it.LastSeen);
  return v;
}

Value ObservationJSON(const watcher::PublicationSnapshot& s) {
  Value v = Value::object();
  v["Session"] = s.Session;
  v["Sequence"] = s.Sequence;
  Value entries = Value::array();
  for (const watcher::PublicationEntry& e : s.Entries) {
    Value o = Value::object();
    o["Path"] = e.Path;
    o["Present"] = e.Present;
    o["Mtime"] = e.Mtime;
    o["Size"] = e.Size;
    o["MD5"] = e.MD5;
    o["Identity"] = e.Identity;
    o["IsDir"] = e.IsDir;
    entries.push_back(std::move(o));
  }
  // An observation without entries is written as null, not as an empty array.
  v["Entries"] = entries.empty() ? Value() : entries;
  return v;
}

// An absent member gives an empty list, but one element that is not a string fails the whole
// record: a target list is not accepted in part.
base::Result<std::vector<std::string>> StringList(base::json::ObjectReader& r, std::string_view key) {
  std::vector<std::string> out;
  const Value* a = TAVREL_TRY(r.OptionalArray(key));
  if (!a) return out;
  for (const Value& s : *a) {
    if (!s.is_string()) return base::Fail(base::Sprintf("commit intent: member %q must hold strings", key));
    out.push_back(s.get<std::string>());
  }
  return out;
}

// An absent member gives the zero time. Text that is present but does not parse is an error naming
// the member.
base::Result<base::ZonedTime> TimeOf(base::json::ObjectReader& r, std::string_view key) {
  auto text = TAVREL_TRY(r.OptionalString(key));
  if (!text) return base::ZonedTime{};
  auto t = base::ParseRFC3339(*text);
  if (!t) return base::Fail(base::Errorf("commit intent: member %q: %w", key, t.error()));
  return *t;
}

base::Result<IntentItem> ItemOf(const Value& v) {
  base::json::ObjectReader r(v, "commit intent");
  IntentItem it;
  it.Rel = TAVREL_TRY(r.OptionalString("Rel")).value_or("");
  it.OldRel = TAVREL_TRY(r.OptionalString("OldRel")).value_or("");
  it.Op = static_cast<int>(TAVREL_TRY(r.OptionalInt("Op")).value_or(0));
  // Op is read a second time in full width because the cast above narrows it. A stored 4294967296
  // would become 0 in a 32-bit int and pass as an addition; here it is outside 0 to 3 and becomes
  // -1, which ReadIntentRecord rejects.
  if (auto op = v.find("Op"); op != v.end() && op->is_number_integer()) {
    const int64_t raw = op->get<int64_t>();
    it.Op = raw < 0 || raw > 3 ? -1 : static_cast<int>(raw);
  }
  it.IsDir = TAVREL_TRY(r.OptionalBool("IsDir")).value_or(false);
  it.FirstSeen = TAVREL_TRY(TimeOf(r, "FirstSeen"));
  it.LastSeen = TAVREL_TRY(TimeOf(r, "LastSeen"));
  return it;
}

base::Result<watcher::PublicationSnapshot> ObservationOf(const Value& v) {
  base::json::ObjectReader r(v, "commit intent");
  watcher::PublicationSnapshot s;
  s.Session = TAVREL_TRY(r.OptionalString("Session")).value_or("");
  const int64_t seq = TAVREL_TRY(r.OptionalInt("Sequence")).value_or(0);
  // The sequence is unsigned in memory but is read through the signed integer reader, hence the
  // cast.
  s.Sequence = static_cast<uint64_t>(seq);
  if (const Value* entries = TAVREL_TRY(r.OptionalArray("Entries"))) {
    for (const Value& e : *entries) {
      base::json::ObjectReader er(e, "commit intent");
      watcher::PublicationEntry pe;
      pe.Path = TAVREL_TRY(er.OptionalString("Path")).value_or("");
      pe.Present = TAVREL_TRY(er.OptionalBool("Present")).value_or(false);
      pe.Mtime = TAVREL_TRY(er.OptionalInt("Mtime")).value_or(0);
      pe.Size = TAVREL_TRY(er.OptionalInt("Size")).value_or(0);
      pe.MD5 = TAVREL_TRY(er.OptionalString("MD5")).value_or("");
      pe.Identity = TAVREL_TRY(er.OptionalString("Identity")).value_or("");
      pe.IsDir = TAVREL_TRY(er.OptionalBool("IsDir")).value_or(false);
      s.Entries.push_back(std::move(pe));
    }
  }
  return s;
}

// The decoded record, before any identity check.
base::Result<CommitIntent> DecodeIntent(const Value& v) {
  base::json::ObjectReader r(v, "commit intent");
  // Absent members take empty or zero defaults instead of failing here. A record without an id or
  // a first revision therefore decodes, and ReadIntentRecord turns it away afterwards.
  CommitIntent in;
  in.schema = TAVREL_TRY(r.OptionalString("schema")).value_or("");
  in.id = TAVREL_TRY(r.OptionalString("id")).value_or("");
  in.repo_url = TAVREL_TRY(r.OptionalString("repo_url")).value_or("");
  in.repo_id = TAVREL_TRY(r.OptionalString("repo_id")).value_or("");
  in.wc = TAVREL_TRY(r.OptionalString("wc")).value_or("");
  in.phase = TAVREL_TRY(r.OptionalString("phase")).value_or("");
  in.first_revision = TAVREL_TRY(r.OptionalInt("first_revision")).value_or(0);
  in.revision = TAVREL_TRY(r.OptionalInt("revision")).value_or(0);
  in.comment = TAVREL_TRY(r.OptionalString("comment")).value_or("");
  in.paths = TAVREL_TRY(StringList(r, "paths"));
  if (const Value* items = TAVREL_TRY(r.OptionalArray("items"))) {
    for (const Value& it : *items) in.items.push_back(TAVREL_TRY(ItemOf(it)));
  }
  if (const Value* obs = TAVREL_TRY(r.OptionalObject("observation"))) in.observation = TAVREL_TRY(ObservationOf(*obs));
  in.busy_marker = TAVREL_TRY(r.OptionalString("busy_marker")).value_or("");
  in.recovery_writer_plans = TAVREL_TRY(StringList(r, "recovery_writer_plans"));
  in.conflict_copies = TAVREL_TRY(StringList(r, "conflict_copies"));
  in.conflict_artifacts = TAVREL_TRY(StringList(r, "conflict_artifacts"));
  in.helper_gate = TAVREL_TRY(r.OptionalBool("helper_gate")).value_or(false);
  in.helper_pid = TAVREL_TRY(r.OptionalInt("helper_pid")).value_or(0);
  in.helper_start = TAVREL_TRY(r.OptionalInt("helper_start")).value_or(0);
  return in;
}

// An intent starts as attempting, goes to confirmed or empty once the outcome is known, and ends
// as done. A local refusal goes from attempting straight to done.
bool KnownPhase(const std::string& p) {
  return p == kPhaseAttempting || p == kPhaseConfirmed || p == kPhaseEmpty || p == kPhaseDone;
}

// Applied both when the root is stored and when it is compared, so another spelling of the same
// root is not taken for another working copy.
std::string CleanRoot(const std::string& wc) { return base::CleanPath(wc); }

// The activity kind of an intent operation.
std::string KindOf(int op) {
  switch (op) {
    case 0: return "added";
    case 2: return "deleted";
    case 3: return "renamed";
    case 4: return "rename_uncertain";
    default: return "modified";
  }
}

}  // namespace

// ---- the record ----

Value ToJSON(const CommitIntent& in) {
  // Optional members are left out when empty, false or zero, and DecodeIntent gives those same
  // defaults for absent ones. The file's modification time, held in the modified field, is not
  // part of the record.
  Value v = Value::object();
  v["schema"] = in.schema;
  v["id"] = in.id;
  v["repo_url"] = in.repo_url;
  v["repo_id"] = in.repo_id;
  v["wc"] = in.wc;
  v["phase"] = in.phase;
  v["first_revision"] = in.first_revision;
  v["revision"] = in.revision;
  if (!in.comment.empty()) v["comment"] = in.comment;
  v["paths"] = Strings(in.paths);
  if (in.items.empty()) {
    v["items"] = Value();
  } else {
    Value items = Value::array();
    for (const IntentItem& it : in.items) items.push_back(ItemJSON(it));
    v["items"] = std::move(items);
  }
  if (in.observation) v["observation"] = ObservationJSON(*in.observation);
  if (!in.busy_marker.empty()) v["busy_marker"] = in.busy_marker;
  if (!in.recovery_writer_plans.empty()) v["recovery_writer_plans"] = Strings(in.recovery_writer_plans);
  if (!in.conflict_copies.empty()) v["conflict_copies"] = Strings(in.conflict_copies);
  if (!in.conflict_artifacts.empty()) v["conflict_artifacts"] = Strings(in.conflict_artifacts);
  if (in.helper_gate) v["helper_gate"] = true;
  if (in.helper_pid != 0) v["helper_pid"] = in.helper_pid;
  if (in.helper_start != 0) v["helper_start"] = in.helper_start;
  return v;
}

// Renders the record as indented text with a final newline. WriteIntent does not go through here:
// it hands the ToJSON value to the atomic writers.
std::string EncodeIntent(const CommitIntent& intent) {
  base::json::EncodeOptions opts;
  opts.indent = 2;
  opts.escape_html = true;
  opts.trailing_newline = true;
  return base::json::Encode(ToJSON(intent), opts);
}

fs::path PreviousTransactionPath(const fs::path& wc) {
  return wc / ".tavrel" / "commit_cache" / "previous-transaction.json";
}
fs::path CommitBusyPath(const fs::path& wc) { return StateDir(wc) / "commit.busy"; }

// A path is covered when it or one of its parent directories is a target. For "a/b/c" the loop
// tries "a/b/c", "a/b" and "a". It cuts at slashes, so the target "dir" covers "dir/x" but not
// "dir2/x". A path that SafeIntentPath refuses is never covered.
bool IntentPathCovered(const std::set<std::string>& targets, const std::string& path) {
  if (!SafeIntentPath(path)) return false;
  std::string p = path;
  for (;;) {
    if (targets.count(p)) return true;
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) return false;
    p.resize(slash);
  }
}

// The id ties the marker to one transaction. The intent stores the exact text, so a later process
// with another pid can still recognise the marker when it releases it.
std::string IntentBusyMarker(const std::string& id, int64_t pid) {
  return base::Sprintf("transaction=%s\npid=%d\n", id, pid);
}

// Removes the busy file only while it still holds this intent's own marker. A file that is gone,
// or that holds another text, counts as released, so calling this again does no harm.
base::Status ReleaseIntentBusy(const fs::path& wc, const CommitIntent& intent) {
  if (intent.busy_marker.empty()) return base::Ok();
  const fs::path busy = CommitBusyPath(wc);
  // One byte more than the marker is asked for, so that a longer file which merely begins with the
  // marker does not compare equal.
  auto text = base::ReadFilePrefix(busy, intent.busy_marker.size() + 1, base::FileLinks::kRefuse);
  if (!text) {
    if (base::IsNotExist(text.error())) return base::Ok();
    return base::Fail(text.error());
  }
  if (*text != intent.busy_marker) return base::Ok();
  if (::unlink(busy.c_str()) != 0 && errno != ENOENT)
    return base::Fail(base::ErrnoError("remove", busy.string(), errno));
  return base::Ok();
}

// ---- reading and writing ----

base::WallTime CommitTransaction::now() { return host_->Clock()->WallNow(); }
// A positive pid member takes the place of the real process id.
int64_t CommitTransaction::processID() const { return pid > 0 ? pid : static_cast<int64_t>(::getpid()); }

base::Result<std::optional<CommitIntent>> CommitTransaction::ReadIntent(const std::string& wc) {
  return ReadIntentFile(wc, TransactionPath(wc));
}

// Adds the host's repository URL and id, against which an unfinished record is checked.
base::Result<std::optional<CommitIntent>> CommitTransaction::ReadIntentFile(const std::string& wc,
                                                                            const fs::path& path) {
  return ReadIntentRecord(path, host_->RepoURL(), host_->RepoID(), wc);
}

// A missing file is no intent and gives an empty optional; anything else that cannot be read or
// validated is an error. Callers depend on the difference: the first lets a new commit start, the
// second stops it. Checks run from the file itself to identity, phase, revision, targets, items
// and observation, since the later ones use the target set built from the earlier ones.
base::Result<std::optional<CommitIntent>> ReadIntentRecord(const fs::path& path, const std::string& repo_url,
                                                           const std::string& repo_id, const std::string& wc) {
  struct stat st;
  // lstat looks at the link itself, so a symbolic link at this path fails the regular-file test
  // below instead of being followed.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<CommitIntent>();
    return base::Fail(base::ErrnoError("lstat", path.string(), errno));
  }
  if (!S_ISREG(st.st_mode) || st.st_size > kIntentFileMax) return base::Fail(Plain("invalid commit intent file"));
  // The file may have grown or been replaced since lstat, so the limit is checked again on the
  // bytes read. Asking for one byte over the limit is what makes an oversized file visible.
  std::string bytes =
      TAVREL_TRY(base::ReadFilePrefix(path, static_cast<size_t>(kIntentFileMax) + 1, base::FileLinks::kRefuse));
  if (bytes.size() > static_cast<size_t>(kIntentFileMax)) return base::Fail(Plain("invalid commit intent file"));
  base::json::DecodeOptions opts;
  opts.max_bytes = static_cast<size_t>(kIntentFileMax);
  auto doc = base::json::Decode(bytes, opts);
  if (!doc) return base::Fail(base::Errorf("commit intent: %w", doc.error()));
  CommitIntent in = TAVREL_TRY(DecodeIntent(*doc));
  if (in.schema != kIntentSchema || !base::Uuid::Parse(in.id) || in.first_revision <= 0 || in.paths.empty() ||
      in.paths.size() > kIntentMaxTargets) {
    return base::Fail(Plain("commit intent identity mismatch"));
  }
  if (!KnownPhase(in.phase)) return base::Fail(Plain("invalid commit intent phase"));
  // A finished record may belong to another repository or working copy, because nothing more will
  // be done with it but keeping it as the previous one or repairing activity.
  // RecordIntentPublishedActivity therefore compares the repository again for done records.
  if (in.phase != kPhaseDone && (in.repo_url != repo_url || in.repo_id != repo_id || in.wc != CleanRoot(wc))) {
    return base::Fail(Plain("unfinished commit intent identity mismatch"));
  }
  // The commit was prepared on revision first_revision - 1, so its own revision cannot be lower
  // than first_revision. With first_revision 42, a confirmed record naming 41 is refused, while 42
  // or 45 passes, as others may have committed in between.
  if (in.revision < 0 || (in.phase == kPhaseConfirmed && in.revision < in.first_revision)) {
    return base::Fail(Plain("invalid commit receipt revision"));
  }
  std::set<std::string> targets;
  // A duplicate target is an error, not merged: the observation check below compares counts and
  // needs the paths to be distinct.
  for (const std::string& p : in.paths) {
    if (!SafeIntentPath(p) || !targets.insert(p).second) return base::Fail(Plain("invalid commit intent targets"));
  }
  for (const IntentItem& it : in.items) {
    // Items may lie below a target directory, so coverage is tested instead of membership. The old
    // name of a move must be covered as well, because finishing the commit acts on both names.
    if (!IntentPathCovered(targets, it.Rel) || (!it.OldRel.empty() && !IntentPathCovered(targets, it.OldRel)) ||
        it.Op < 0 || it.Op > 3) {
      return base::Fail(Plain("invalid commit intent item"));
    }
  }
  if (in.observation) {
    // Equal counts, every entry a target and no entry twice together mean exactly one observation
    // for each target.
    std::set<std::string> seen;
    bool ok = in.observation->Entries.size() == in.paths.size();
    for (const watcher::PublicationEntry& e : in.observation->Entries) {
      if (!ok) break;
      ok = targets.count(e.Path) && seen.insert(e.Path).second;
    }
    if (!ok) return base::Fail(Plain("publication observation targets mismatch"));
  }
  // The file's modification time stands for when the record was last written.
  // RecordIntentPublishedActivity passes it on when it repairs a completed publication.
  in.modified = base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return std::optional<CommitIntent>(std::move(in));
}

// The record on disk is read and validated before each write, so a damaged one blocks the write
// instead of being overwritten. The same id is replaced in place, which is how a transaction
// advances its phase. A different id is accepted only over a done record, and that one is copied
// to the previous-transaction file first; if the copy fails, the current record stays.
base::Status CommitTransaction::WriteIntent(const std::string& wc, const CommitIntent& intent) {
  if (!host_->WorkingCopyAvailable(wc)) return base::Fail(Plain("commit intent WC is unavailable"));
  std::optional<CommitIntent> current = TAVREL_TRY(ReadIntent(wc));
  if (current && current->id != intent.id) {
    if (current->phase != kPhaseDone) return base::Fail(Plain("cannot replace an unfinished commit intent"));
    // The finished record is copied byte for byte as it was decoded.
    if (host_->RequireSVNMetadata()) {
      TAVREL_TRY(atomicWriteJSONSliceInExistingDir(PreviousTransactionPath(wc), ToJSON(*current)));
    } else {
      TAVREL_TRY(atomicWriteJSONSlice(PreviousTransactionPath(wc), ToJSON(*current)));
    }
  }
  if (host_->RequireSVNMetadata()) return atomicWriteJSONSliceInExistingDir(TransactionPath(wc), ToJSON(intent));
  return atomicWriteJSONSlice(TransactionPath(wc), ToJSON(intent));
}

// A record that cannot be read counts as pending, since it may describe a commit whose outcome is
// still open.
bool CommitTransaction::IntentPending(const std::string& wc) {
  if (HasPendingLocalMutation(wc)) return true;
  auto in = ReadIntent(wc);
  return !in || (*in && (*in)->phase != kPhaseDone);
}

// ---- the durable commit ----

base::Status CommitTransaction::RequireIdleCommitWriter(const base::Context& ctx, const std::string& wc) {
  auto* inspector = client::Offering(host_->Client(), client::Operation::kInspectCommitWriter);
  if (!inspector) return base::Ok();
  auto id = inspector->InspectCommitWriter(ctx, wc);
  // The flag is set before either failure returns, and an idle writer clears it, so the host's
  // view follows the latest inspection.
  host_->SetCommitWriterBlocked(!id || !id->empty());
  if (!id) return base::Fail(base::Errorf("inspect native commit record: %w", id.error()));
  if (!id->empty())
    return base::Fail(base::Sprintf("native commit %s requires recovery before a new transaction", *id));
  return base::Ok();
}

namespace {

// The scanner's acknowledgement of a confirmed commit: its observations, the
// old names of the commit's moves taken out.
watcher::PublicationSnapshot AcknowledgedObservation(const CommitIntent& in) {
  std::set<std::string> sources;
  for (const IntentItem& it : in.items) {
    if (!it.OldRel.empty()) sources.insert(it.OldRel);
  }
  return WithRenameSourcesGone(*in.observation, sources);
}

}  // namespace

// Runs one commit from baseline to finished record. It refuses to start over an unfinished intent
// or a busy native writer, reads the head, validates the targets and journals the intent before
// the client is called. Afterwards there are four ways out: nothing was sent, the commit
// succeeded, it was refused, or the reply leaves the result unknown. An error before the client
// call means that this call has committed nothing.
base::Status CommitTransaction::CommitDurable(const base::Context& ctx, const std::string& wc,
                                              client::Client& committer, const std::string& message,
                                              const std::vector<std::string>& paths, const std::string& comment,
                                              const std::vector<detail::pendingEntry>& pending) {
  if (!host_) return base::Fail(Plain("commit transaction is not attached"));
  {
    std::optional<CommitIntent> current = TAVREL_TRY(ReadIntent(wc));
    if (current && current->phase != kPhaseDone) {
      return base::Fail(Plain("unfinished intent must be recovered before a new commit"));
    }
  }
  TAVREL_TRY(RequireIdleCommitWriter(ctx, wc));
  auto head = [&]() -> base::Result<int64_t> {
    // A head read started earlier is moved out of the member, so it serves one commit at most. If
    // it was made for another URL it is dropped and the head is asked for now.
    std::unique_ptr<HeadRead> early = std::move(headRead_);
    if (early && early->For(host_->RepoURL())) return early->Take(ctx);
    early.reset();
    return committer.CommitHead(ctx, host_->RepoURL());
  }();
  if (!head) return base::Fail(base::Errorf("commit baseline unavailable: %w", head.error()));
  if (*head < 0)
    return base::Fail(base::Errorf("commit baseline unavailable: %w", Plain("invalid repository baseline")));

  CommitIntent in;
  in.id = base::Uuid::NewRandom().String();
  in.repo_url = host_->RepoURL();
  in.repo_id = host_->RepoID();
  in.wc = CleanRoot(wc);
  in.phase = kPhaseAttempting;
  // The lowest revision this commit can get: with the head at 41 it is 42. Receipts are later
  // checked against it.
  in.first_revision = *head + 1;
  in.paths = paths;
  in.comment = comment;
  if (paths.empty() || paths.size() > kIntentMaxTargets) {
    return base::Fail(Plain("invalid durable commit target count"));
  }
  std::set<std::string> targets;
  size_t bytes = 0;
  for (const std::string& p : paths) {
    // Each path counts with one extra byte for a separator, and the sum is tested inside the loop,
    // so an oversized list stops at the path that crosses the limit.
    bytes += p.size() + 1;
    if (!SafeIntentPath(p) || !targets.insert(p).second || bytes > kIntentMaxTargetBytes) {
      return base::Fail(Plain("invalid durable commit target"));
    }
  }
  in.items = host_->ItemsOf(pending, targets);
  in.observation = TAVREL_TRY(host_->CapturePublication(paths));
  in.busy_marker = IntentBusyMarker(in.id, processID());
  in.helper_gate = committer.GatesCommitStart();
  // The marker is written before the intent that names it. If the process ends between the two,
  // the old record is still in place and no helper has started.
  TAVREL_TRY(host_->WriteStateString(CommitBusyPath(wc), in.busy_marker));
  TAVREL_TRY(host_->SaveCache());
  TAVREL_TRY(WriteIntent(wc, in));
  // From here the journal describes the whole attempt. Ending at this point leaves an attempting
  // record without a helper_pid, which shows that no helper had been given its targets.
  runtime::KillPoint(runtime::kKillCommitJournaled);

  auto [progress, progressDone] = host_->StartPublishProgress(pending, targets);
  // The helper learns its targets only once the intent names its process:
  // after a crash, a helper that was never named provably committed nothing,
  // and a named one whose process group has ended can commit nothing more.
  const base::Context cctx = client::WithCommitStart(client::WithCommitProgress(ctx, progress), [&](int pid) {
    // The intent is captured by reference, so the process stays named in the later writes of this
    // record, and a second attempt replaces the first helper's numbers. The start ticks tell that
    // process from a later one that got the same pid; 0 means they could not be read.
    in.helper_pid = pid;
    in.helper_start = static_cast<int64_t>(winlayer::ProcessStartTicks(pid).value_or(0));
    return WriteIntent(wc, in);
  });
  const client::CommitRequest request{.Root = wc,
                                      .Paths = paths,
                                      .Message = message,
                                      .KeepLocks = host_->NeedsLock(),
                                      .Durable = true,
                                      .URL = in.repo_url,
                                      .CommitID = in.id,
                                      .FirstRevision = in.first_revision};
  // The scanner writes its acknowledgement's manifest while the commit
  // runs; a commit that is not confirmed drops the draft with this scope.
  const std::unique_ptr<watcher::AcknowledgementDraft> draft =
      in.observation ? host_->DraftAcknowledgement(AcknowledgedObservation(in)) : nullptr;
  // Err is a status that is true on success, so "!out.Err" below means that the commit failed.
  client::CommitOutcome out = committer.Commit(cctx, request);
  if (!out.Err && base::Is(out.Err.error(), client::ErrCommitNotSent())) {
    // Nothing was sent and the helper has cleared its record again: after
    // the cleanup of a killed helper's lock the same commit is tried once
    // more.
    auto cleaned =
        svn::CleanStaleLock(host_->Client(), ctx, wc, host_->Logger(), "commit transaction=" + in.id, out.Err.error());
    if (cleaned && *cleaned) {
      // The same request goes out again, with the same commit id and baseline, so the journaled
      // intent still describes this attempt.
      out = committer.Commit(cctx, request);
    } else if (!cleaned) {
      host_->Logger().Warnf("%v", cleaned.error());
    }
  }
  // Called after the last attempt and before the outcome is sorted, so progress ends the same way
  // for success and failure.
  progressDone();

  // Nothing reached the repository, so the intent can be closed without any revision, but only
  // after the native writer is seen idle. It goes to done with revision 0, which
  // RecordIntentPublishedActivity ignores. The caller gets the commit error in each case, joined
  // with whatever failed while closing.
  if (!out.Err && base::Is(out.Err.error(), client::ErrCommitNotSent())) {
    const base::Error commitErr = out.Err.error();
    if (auto idle = RequireIdleCommitWriter(ctx, wc); !idle) return base::Fail(base::Join({commitErr, idle.error()}));
    host_->Logger().Warnf("commit refused locally before anything was sent: transaction=%s: %v", in.id, commitErr);
    in.phase = kPhaseDone;
    if (auto st = WriteIntent(wc, in); !st) return base::Fail(base::Join({commitErr, st.error()}));
    if (auto st = ReleaseIntentBusy(wc, in); !st) return base::Fail(base::Join({commitErr, st.error()}));
    return base::Fail(commitErr);
  }
  if (out.Err) {
    if (out.Revision > 0) {
      if (out.Revision < in.first_revision) return base::Fail(Plain("commit receipt precedes transaction baseline"));
      // The confirmation is journaled before any local follow-up. If the process ends during
      // FinishIntent, the record already holds the revision and the commit need not be sent again.
      in.phase = kPhaseConfirmed;
      in.revision = out.Revision;
      TAVREL_TRY(WriteIntent(wc, in));
      // The receipt names the new revision's date: the last-commit record
      // needs no further look at the log.
      receipt_ = std::move(out.Output);
      base::Status finished = FinishIntent(ctx, wc, in, draft.get());
      // Cleared whether finishing succeeded or not, so that this receipt is not used for a later
      // commit.
      receipt_.clear();
      return finished;
    }
    // Success without a revision means there was nothing to commit. The empty phase is written
    // first and FinishIntent then closes the record without recording a publication.
    in.phase = kPhaseEmpty;
    TAVREL_TRY(WriteIntent(wc, in));
    return FinishIntent(ctx, wc, in);
  }
  const base::Error commitErr = out.Err.error();
  // Network failures and interruptions by a shutdown are not shown to the user's sink here; they
  // still take the path below like other failures.
  if (ctx.Err() && !client::IsShutdownInterruption(commitErr)) {
    if (errmap::Sink* sink = host_->ErrSink()) {
      errmap::Entry entry = errmap::Classify(commitErr);
      if (!entry.IsNetwork()) sink->EmitAt(now(), entry);
    }
  }
  // Three answers: an error while closing is joined to the commit error, true means the refused
  // intent is closed and the commit error stands, and false means the result is still open.
  if (auto closed = closeRefused(ctx, wc, committer, in, commitErr); !closed) {
    return base::Fail(base::Join({commitErr, closed.error()}));
  } else if (*closed) {
    return base::Fail(commitErr);
  }
  host_->Logger().Warnf("commit reply failed: transaction=%s first_revision=%d; resolving receipt before any retry: %v",
                        in.id, in.first_revision, commitErr);
  // A lost reply does not tell whether the repository took the commit, and sending it again could
  // publish the change twice. The journaled intent is resolved instead, and when that succeeds
  // this call succeeds too, despite the failed reply.
  auto recovered = recover(ctx, wc, /*absence_proof=*/false);
  if (!recovered) return base::Fail(base::Join({commitErr, recovered.error()}));
  return base::Ok();
}

// ---- finishing ----

watcher::PublicationSnapshot WithRenameSourcesGone(watcher::PublicationSnapshot snapshot,
                                                   const std::set<std::string>& sources) {
  // A batch captured before the scanner's first walk after a restart (a
  // move the killed daemon had scheduled, published from its queue) finds
  // the old name in the manifest of before the rename, as a file that is
  // there. Acknowledged so, it stays a missing file carrying the moved
  // file's identity, a second candidate for the file's next rename, which
  // is then uncertain and holds the repository. The published move took the
  // old name out of Subversion's record; out of the scanner's it goes too,
  // and a file the user put there since is reported afresh, as the addition
  // it is.
  for (watcher::PublicationEntry& e : snapshot.Entries) {
    // The entry is reset to its path alone, not erased, so the number and order of the entries
    // stay the same. The snapshot is a copy; the observation in the intent is untouched.
    if (sources.contains(e.Path)) e = watcher::PublicationEntry{.Path = e.Path};
  }
  return snapshot;
}

// Takes a confirmed or empty intent to done; another phase is an error. A confirmed intent keeps
// its phase until all the steps that can still fail before the closing write have passed, so an
// early return leaves the record open and the steps can be run again from the start.
base::Status CommitTransaction::FinishIntent(const base::Context& ctx, const std::string& wc, CommitIntent& in,
                                             watcher::AcknowledgementDraft* draft) {
  // Nothing was published, so no activity, acknowledgement or observer event follows. The record
  // is closed, the pending entries that turn out clean are reconciled, and the marker is released.
  if (in.phase == kPhaseEmpty) {
    in.phase = kPhaseDone;
    TAVREL_TRY(WriteIntent(wc, in));
    host_->ReconcileCleanPending(ctx, wc);
    return ReleaseIntentBusy(wc, in);
  }
  if (in.phase != kPhaseConfirmed) return base::Fail(Plain("invalid commit intent phase"));
  if (!in.comment.empty()) {
    std::optional<int64_t> seen = TAVREL_TRY(shout::LoadLastSeen(wc));
    // The last seen revision only moves forward: with 50 stored, finishing revision 48 leaves 50.
    if (!seen || *seen < in.revision) TAVREL_TRY(shout::SaveLastSeen(wc, in.revision));
  }
  TAVREL_TRY(RecordIntentPublishedActivity(in));
  client::Client* cli = host_->Client();
  if (!cli) return base::Fail(Plain("svn client unavailable"));
  // One status of the targets answers both questions: whether the metadata
  // took the commit, and which targets are clean. The clean set asks a
  // subset of the targets and proves each file unchanged by a look before
  // and after the status it is handed, so the answer it gets from this read
  // is the one a second read right after would give; its memo of answers
  // checks the metadata stamp around this read the same way.
  std::optional<base::Result<std::vector<client::StatusEntry>>> targets;
  // The arguments are ignored on purpose: the read covers all targets, whatever subset is asked
  // for, and keeps its result for the metadata check below.
  const StatusRead read = [&](const base::Context&, const std::vector<std::string>&) {
    targets = cli->Status(ctx, wc, in.paths);
    return *targets;
  };
  const std::set<std::string> clean = host_->CleanObservedPaths(ctx, wc, in.paths, read);
  // The clean set may be answered without calling the read, and then the status has not been taken
  // yet.
  if (!targets) targets = cli->Status(ctx, wc, in.paths);
  std::vector<client::StatusEntry> status = TAVREL_TRY(std::move(*targets));
  for (const client::StatusEntry& e : status) {
    // A target still in one of these states shows that the local metadata has not taken the
    // commit. The phase stays confirmed, so the revision is kept while the working copy waits to
    // be reconciled.
    if (e.Item == "added" || e.Item == "deleted" || e.Item == "replaced" || e.Item == "conflicted") {
      return base::Fail(Plain("commit confirmed; local WC metadata still requires reconciliation"));
    }
  }
  // The scanner is told only after the metadata check, so it does not take files as published that
  // the working copy still holds as changed.
  if (in.observation) TAVREL_TRY(host_->AcknowledgePublication(AcknowledgedObservation(in), draft));
  host_->SettlePublished(wc, in.items, clean);
  TAVREL_TRY(host_->SaveCache());
  TAVREL_TRY(host_->WriteStateString(StateDir(wc) / "head.rev", base::Sprintf("%d\n", in.revision)));
  if (commit::Observer* obs = host_->Observer()) {
    std::vector<std::string> published, removed;
    for (const IntentItem& it : in.items) {
      // Modified paths are announced as published. Deletions and the old names of moves are
      // announced as removed, except for directories. Renaming a.txt to b.txt thus reports a.txt
      // as removed and nothing as published.
      if (it.Op == 1) published.push_back((fs::path(wc) / it.Rel).string());
      if (it.IsDir) continue;
      if (it.Op == 2) removed.push_back((fs::path(wc) / it.Rel).string());
      if (!it.OldRel.empty()) removed.push_back((fs::path(wc) / it.OldRel).string());
    }
    obs->OnPathsPublished(published);
    obs->OnPathsRemoved(removed);
    obs->OnBatchPublished();
  }
  // Done is written before the marker goes. Ending between the two leaves a finished record with a
  // stale marker, not an open intent without one.
  in.phase = kPhaseDone;
  TAVREL_TRY(WriteIntent(wc, in));
  TAVREL_TRY(ReleaseIntentBusy(wc, in));
  host_->RecordLastCommit(ctx, wc, in.revision, receipt_);
  const base::WallTime at = now();
  host_->CommitFinished(at);
  if (!in.comment.empty()) host_->MarkShoutPublished(in.comment, in.revision);
  if (commit::Observer* obs = host_->Observer()) {
    obs->OnHeadRevision(in.revision);
    obs->OnLastSync(at);
    Value payload = Value::object();
    payload["revision"] = in.revision;
    payload["paths"] = static_cast<int64_t>(in.paths.size());
    obs->Emit("commit.completed", payload);
    obs->Emit("activity.changed", Value());
  }
  // The helpers' outputs, journals and activity of the publication are
  // freed by now but would stay resident in the allocator's arenas: the
  // daemon goes back to its idle size at once.
  memoryguard::ReleaseFreeHeap();
  return base::Ok();
}

// Works in two ways. For an intent that is not done it records all items as published at its
// revision. For a done one it only repairs entries through the journal's repairer, and does
// nothing if the journal has none or the record belongs to another repository. An intent without a
// revision has nothing to record.
base::Status CommitTransaction::RecordIntentPublishedActivity(const CommitIntent& in) {
  activity::Writer* journal = host_->Activity();
  if (!journal || in.revision <= 0) return base::Ok();
  const bool done = in.phase == kPhaseDone;
  auto* repairer = dynamic_cast<activity::CompletedRepairer*>(journal);
  if (done && (!repairer || in.repo_id != host_->RepoID() || in.repo_url != host_->RepoURL())) return base::Ok();
  bool repaired = false;
  std::vector<activity::Entry> published;
  for (const IntentItem& it : in.items) {
    activity::Entry e;
    e.RepoID = host_->RepoID();
    e.Path = it.Rel;
    e.Kind = KindOf(it.Op);
    e.Stage = std::string(activity::kStagePublished);
    e.Revision = in.revision;
    if (done) {
      // Items the host reports as staged are left out of the repair.
      if (host_->Staged(it.Rel)) continue;
      auto r = repairer->RepairCompletedPublication(e, in.modified);
      if (!r) return base::Fail(r.error());
      // Remembers whether any repair changed something, so that observers get one event at the
      // end, and none when the journal was already complete.
      repaired = repaired || *r;
    } else {
      published.push_back(std::move(e));
    }
  }
  // One rewrite of the journal for the whole batch, not one per file.
  if (!published.empty()) {
    // The whole batch has been handed over before the results are looked at, so the first failure
    // is returned but does not keep the later entries from being tried.
    for (base::Status& st : activity::RecordAll(*journal, published)) TAVREL_TRY(std::move(st));
  }
  if (repaired) {
    if (commit::Observer* obs = host_->Observer()) obs->Emit("activity.changed", Value());
  }
  return base::Ok();
}

// The recovery is a function set from outside; without one the call fails instead of reporting a
// recovery that did not happen.
base::Result<std::string> CommitTransaction::RecoverWorkingCopy(const base::Context& ctx, const std::string& wc) {
  if (wcRecovery_) return wcRecovery_(ctx, wc);
  return base::Fail(Plain("working copy recovery is unavailable"));
}

}  // namespace tavrel::commit
