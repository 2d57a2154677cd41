// metadata_moves.cpp: record-move and unschedule-move through their own runner, the proof of a committed move, and
// the withdrawal of a renamed file that was never committed.
#include "pkg/client/metadata_moves.hpp"

#include <chrono>
#include <cmath>
#include <map>

#include "internal/processoutput/processoutput.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/base/url.hpp"
#include "pkg/client/exec_client.hpp"
#include "pkg/client/failure.hpp"
#include "pkg/client/op_support.hpp"
#include "pkg/client/remote_support.hpp"
#include "pkg/client/road.hpp"
#include "pkg/client/ssh.hpp"
#include "pkg/client/xml.hpp"

namespace tavrel::client {

// Holds the words and messages in which the two move verbs differ, so that RunMoveVerb can serve
// both. Both tables are filled by position, so the field order here must match them.
struct ExecClient::MoveVerbTexts {
  std::string_view verb;
  // The only two states accepted from the helper: state_a for a change made now, state_b when the
  // working copy already stood that way.
  std::string_view state_a, state_b;
  std::string_view invalid;
  std::string_view no_slot;
  // This template takes three values in order: old path, new path, error. no_slot and bad_receipt
  // take just the error, and invalid is returned as it stands.
  std::string_view failed;
  std::string_view bad_receipt;
  bool log_elapsed;
};

namespace {

const ExecClient::MoveVerbTexts& RecordTexts();
const ExecClient::MoveVerbTexts& UnscheduleTexts();

// A receipt's URL split by the one splitter; it must have an authority and
// no query or fragment.
base::Result<base::URLParts> SplitReceiptURL(std::string_view url) {
  // A URL that does not split ends the function here with the splitter's own error.
  base::URLParts p = TAVREL_TRY(base::SplitURL(url));
  if (!p.has_authority) return base::Fail(base::Errorf("parse url %q: missing scheme", url));
  if (p.has_query || p.has_fragment) return base::Fail(base::Errorf("parse url %q: query or fragment", url));
  return p;
}

// Compares everything before the path, credentials and port included. The has_ flags keep an
// absent part distinct from one that is present but empty.
bool SameServer(const base::URLParts& a, const base::URLParts& b) {
  return a.scheme == b.scheme && a.has_user == b.has_user && a.user == b.user && a.has_password == b.has_password &&
         a.password == b.password && a.host == b.host && a.has_port == b.has_port && a.port == b.port;
}

// The repository paths of the two ends of a move, from the new path's URL
// and its repository root URL; none when the URL does not end in new_path.
base::Result<std::optional<std::pair<std::string, std::string>>> MoveRepoPaths(const std::string& url,
                                                                               const std::string& root_url,
                                                                               const std::string& old_path,
                                                                               const std::string& new_path) {
  base::URLParts u = TAVREL_TRY(SplitReceiptURL(url));
  base::URLParts r = TAVREL_TRY(SplitReceiptURL(root_url));
  std::string root_path = r.path;
  // Dropping one trailing slash lets a root at the top of the server work: "/" becomes "", and the
  // prefix tested below is again "/".
  if (!root_path.empty() && root_path.back() == '/') root_path.pop_back();
  // The added slash makes the root match whole segments only: root "/svn/repo" does not accept
  // "/svn/repo2/a".
  if (!SameServer(u, r) || u.path.substr(0, root_path.size() + 1) != root_path + "/") {
    return base::Fail("invalid move receipt repository URL");
  }
  // The cut keeps the leading slash, the form in which the log names changed paths:
  // "/svn/repo/trunk/d/b.txt" under "/svn/repo" gives "/trunk/d/b.txt".
  std::string new_repo = u.path.substr(root_path.size());
  const std::string tail = "/" + new_path;
  // The size test comes first because the unsigned subtraction would wrap for a short path. The
  // slash at the head of tail stops "b.txt" from matching "/trunk/ab.txt".
  if (new_repo.size() < tail.size() || new_repo.compare(new_repo.size() - tail.size(), tail.size(), tail) != 0) {
    return std::optional<std::pair<std::string, std::string>>();
  }
  // Replaces the tail by the old path: "/trunk/d/b.txt" with new "d/b.txt" and old "d/a.txt"
  // leaves "/trunk" and gives "/trunk/d/a.txt".
  std::string old_repo = new_repo.substr(0, new_repo.size() - tail.size()) + "/" + old_path;
  return std::optional(std::make_pair(old_repo, new_repo));
}

// One changed path of a log entry, filled by both roads. Fields the log does not give stay empty,
// and copy_rev is set by the helper road alone.
struct MoveChange {
  std::string path, action, copy_from;
  std::optional<int64_t> copy_rev;
};

// Accepts a revision as the move only if it deletes the old path and adds the new one as the sole
// copy of it. The order of the changes does not matter.
bool MoveProved(const std::vector<MoveChange>& changes, const std::string& old_repo, const std::string& new_repo,
                bool check_copy_rev) {
  bool deleted = false, copied = false;
  int successors = 0;
  for (const MoveChange& c : changes) {
    if (c.path == old_repo && c.action == "D") deleted = true;
    if (!c.copy_from.empty() && c.copy_from == old_repo) {
      // Counts copies to any target, not just new_repo. If the old file was copied to both
      // "/trunk/b" and "/trunk/c", the count is 2 and neither is proved to be the successor.
      ++successors;
      if (c.path == new_repo && c.action == "A" && (!check_copy_rev || (c.copy_rev && *c.copy_rev >= 0))) {
        copied = true;
      }
    }
  }
  return deleted && copied && successors == 1;
}

}  // namespace

// The move rule is the canonical relative path rule of every helper target.
bool ValidMovePath(std::string_view p) { return IsCanonicalRelative(p); }

namespace {

const ExecClient::MoveVerbTexts& RecordTexts() {
  // A local static keeps the table alive until the program ends, so the returned reference stays
  // valid for every caller.
  static const ExecClient::MoveVerbTexts t{
      "record-move",
      "scheduled",
      "already_scheduled",
      "native SVN move: explicit absolute executable/WC and distinct relative data paths required",
      "native SVN move waiting for process slot: %w",
      "native SVN move %q -> %q (no delete/add fallback): %w",
      "native SVN move returned invalid receipt (no delete/add fallback): %w",
      true};
  return t;
}

const ExecClient::MoveVerbTexts& UnscheduleTexts() {
  static const ExecClient::MoveVerbTexts t{"unschedule-move",
                                           "unscheduled",
                                           "already_unscheduled",
                                           "native SVN unschedule: explicit absolute executable/WC and distinct "
                                           "relative data paths required",
                                           "native SVN unschedule waiting for process slot: %w",
                                           "native SVN unschedule %q -> %q: %w",
                                           "native SVN unschedule returned invalid receipt: %w",
                                           false};
  return t;
}

}  // namespace

// Asks only whether a helper path is set. RunMoveVerb is stricter and also requires that path to
// be absolute.
bool ExecClient::MetadataMovesEnabled() const { return !native_svn_path_.empty(); }

base::Result<std::string> ExecClient::RecordMove(const base::Context& ctx, const std::string& wc,
                                                 const std::string& old_path, const std::string& new_path) {
  return RunMoveVerb(ctx, RecordTexts(), wc, old_path, new_path);
}

base::Result<std::string> ExecClient::UnscheduleMove(const base::Context& ctx, const std::string& wc,
                                                     const std::string& old_path, const std::string& new_path) {
  return RunMoveVerb(ctx, UnscheduleTexts(), wc, old_path, new_path);
}

base::Result<MissingSources> ExecClient::InspectMissingSources(const base::Context& ctx, const std::string& wc,
                                                               const std::vector<std::string>& rels) {
  // An empty selection is answered before a road is chosen, so it succeeds even on the
  // command-line road, which refuses any other request.
  if (rels.empty()) return MissingSources{};
  return road_->InspectMissingSources(ctx, wc, rels);
}

// Works in two passes: first it reads the info of every path, then it unschedules the files found
// to be uncommitted. An error in the first pass therefore leaves the schedule untouched.
base::Result<MissingSources> ExecClient::HelperRoad::InspectMissingSources(const base::Context& ctx,
                                                                           const std::string& wc,
                                                                           const std::vector<std::string>& rels) {
  MissingSources out;
  // The feature is required before any path is inspected, so a helper without it is refused at the
  // start.
  TAVREL_TRY(c_.NativeRequireFeature(ctx, "unschedule_plain_add_v1"));
  const std::vector<std::string> converted = TAVREL_TRY(NativeRelatives(wc, rels));
  // The loop below pairs both lists by index, so they must have equal length.
  if (converted.size() != rels.size()) return base::Fail("invalid missing-addition selection");
  // Maps the converted path back to the caller's spelling. The result sets must hold the names the
  // caller passed in, while the helper answers with the converted ones.
  std::map<std::string, std::string> asked;
  for (size_t i = 0; i < rels.size(); ++i) asked[converted[i]] = rels[i];
  // The inspection only picks the road; the withdrawal itself refuses any
  // path that is not exactly a missing plain addition.
  std::vector<std::string> uncommitted;
  for (const std::vector<std::string>& batch : NativeBatches(converted)) {
    std::vector<std::string> args = {"info", "--inspect-wc", wc, "--"};
    args.insert(args.end(), batch.begin(), batch.end());
    Receipt r = TAVREL_TRY(c_.NativeRun(ctx, wc, std::move(args)));
    const base::json::Value* entries = r.is_object() ? detail::MemberFold(r, "entries") : nullptr;
    // A count that differs from the batch would leave some path without an answer, so the whole
    // call fails instead of returning a partial result.
    if (entries == nullptr || !entries->is_array() || entries->size() != batch.size()) {
      return base::Fail("missing-addition inspection requires one info entry per path");
    }
    for (const base::json::Value& e : *entries) {
      NativeInfoEntry info = TAVREL_TRY(ParseNativeInfoEntry(e, true));
      // The count alone does not show that the entries are about the right paths. This test also
      // keeps the asked[...] lookups below from inserting an empty name.
      if (!asked.contains(info.Path)) return base::Fail("missing-addition inspection returned a different target");
      // Revision 0 on a file marks an addition with no committed revision. A folder at revision 0
      // is not withdrawn; it is only reported in folders.
      if (info.Revision == 0 && info.Kind == "file") uncommitted.push_back(info.Path);
      if (info.Kind == "dir") out.folders.insert(asked[info.Path]);
    }
  }
  if (uncommitted.empty()) return out;
  for (const std::vector<std::string>& batch : NativeBatches(uncommitted)) {
    std::vector<std::string> args = {"unschedule-add", "--wc", wc, "--"};
    args.insert(args.end(), batch.begin(), batch.end());
    TAVREL_TRY(c_.NativeRun(ctx, wc, std::move(args)));
  }
  // Filled only after every batch has succeeded, so a returned set never names a file whose
  // withdrawal failed.
  for (const std::string& p : uncommitted) out.withdrawn.insert(asked[p]);
  return out;
}

base::Result<MissingSources> ExecClient::CliRoad::InspectMissingSources(const base::Context&, const std::string&,
                                                                        const std::vector<std::string>&) {
  return base::Fail("missing-addition repair requires native SVN");
}

// Runs one helper verb under the client lock and a process slot, then accepts the result only with
// a matching receipt. The guards undo in reverse order: pin, command context, slot, lock.
base::Result<std::string> ExecClient::RunMoveVerb(const base::Context& ctx, const MoveVerbTexts& t,
                                                  const std::string& wc, const std::string& old_path,
                                                  const std::string& new_path) {
  // All arguments are checked before the lock and the slot are taken, so a bad request neither
  // waits nor starts a process.
  if (!base::IsAbsPath(native_svn_path_) || !base::IsAbsPath(wc) || !ValidMovePath(old_path) ||
      !ValidMovePath(new_path) || old_path == new_path) {
    return base::Fail(std::string(t.invalid));
  }
  // Held until return, so one client runs its move verbs one after another.
  std::unique_lock client_lock(mu_);
  auto slot = budget_->Acquire(ctx, false);
  if (!slot) return base::Fail(base::Errorf(t.no_slot, slot.error()));
  // Acquire hands back the release function itself; the guard calls it on every way out, the early
  // error returns included.
  base::ScopeExit release_slot([&] { (*slot)(); });

  // The shorter of the client's timeout and the local cap wins. The clock starts only now, so time
  // spent waiting for the lock or the slot does not count against the command.
  auto limit = std::min(timeout_, std::chrono::duration_cast<base::Clock::Duration>(kLocalCommandCap));
  auto [cmd_ctx, cancel] = base::Context::WithTimeout(ctx, limit);
  base::ScopeExit cancel_command([&] { cancel(); });

  base::ProcessSpec spec;
  spec.program = native_svn_path_;
  spec.args = {std::string(t.verb), "--wc", wc, old_path, new_path};
  spec.cwd = wc;
  spec.env = SvnProcessEnvironment(CurrentEnvironment(), "");
  base::RunOptions opts;
  // Each stream is capped at 65536 bytes. A longer output counts as a failure below even when the
  // process exits well, because a cut receipt cannot be relied on.
  opts.max_stdout = 65536;
  opts.max_stderr = 65536;
  // The pin must be taken before the run and is held until the function leaves, thus for the whole
  // life of the process.
  PinReleaseFunc unpin = TAVREL_TRY(detail::PinHelperCommand(spec));
  base::ScopeExit release_pin([&] { unpin(); });

  // Taken after all the waiting, so the logged time covers the process and the reading of its
  // receipt.
  const auto start = std::chrono::steady_clock::now();
  base::RunResult r = base::Run(cmd_ctx, spec, opts);
  const std::string out = processoutput::Text(r.stdout_data);
  const std::string err = processoutput::Text(r.stderr_data);
  const bool truncated = r.stdout_truncated || r.stderr_truncated;

  std::optional<base::Error> process_error = detail::ProcessError(r, cmd_ctx);
  if (process_error || truncated) {
    base::Error failure = NativeFault(t.verb, process_error, truncated, out, err);
    return base::Fail(base::Errorf(t.failed, old_path, new_path, failure));
  }

  base::json::DecodeOptions dopts;
  auto doc = base::json::Decode(out, dopts);
  // Valid JSON such as a bare list is turned into a decode error here, so that the failure below
  // carries a reason.
  if (doc && !doc->is_object()) doc = base::Fail("json: value is not an object");
  std::string state;
  bool good = false;
  if (doc) {
    const base::json::Value* schema = opsupport::Find(*doc, "schema");
    const base::json::Value* ok = opsupport::Find(*doc, "ok");
    const base::json::Value* st = opsupport::Find(*doc, "state");
    // A clean exit is not enough: the schema must match, ok must be the boolean true and state
    // must be a string.
    if (schema && schema->is_string() && schema->get<std::string>() == kNativeSchema && ok && ok->is_boolean() &&
        ok->get<bool>() && st && st->is_string()) {
      state = st->get<std::string>();
      // The state must belong to the verb that was run: "unscheduled" is refused as an answer to
      // record-move.
      good = state == t.state_a || state == t.state_b;
    }
  }
  if (!good) {
    std::optional<base::Error> decode_error;
    // Empty when the document decoded but its content was refused; NativeFault then has only the
    // two output texts to work from.
    if (!doc) decode_error = doc.error();
    base::Error failure = NativeFault(t.verb, decode_error, false, out, err);
    return base::Fail(base::Errorf(t.bad_receipt, failure));
  }
  if (t.log_elapsed) {
    auto ms = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    lg_.Infof("native-move %s: %s -> %s (%s)", state, old_path, new_path, ms);
  } else {
    lg_.Infof("native-move %s: %s -> %s", state, old_path, new_path);
  }
  return state;
}

// Has three outcomes: true when the commit is proved to carry the move, false when the log does
// not show it, and an error when the question could not be answered.
base::Result<bool> ExecClient::VerifyCommittedMove(const base::Context& ctx, const std::string& wc,
                                                   const std::string& old_path, const std::string& new_path) {
  if (!ValidMovePath(old_path) || !ValidMovePath(new_path) || old_path == new_path) {
    return base::Fail("invalid move receipt paths");
  }
  return road_->VerifyCommittedMove(ctx, wc, old_path, new_path);
}

base::Result<bool> ExecClient::HelperRoad::VerifyCommittedMove(const base::Context& ctx, const std::string& wc,
                                                               const std::string& old_path,
                                                               const std::string& new_path) {
  // The proof starts from the new path and looks only at the revision that last changed it. A
  // later commit to the same file is then the one examined, and it gives false.
  opsupport::InfoEntry info = TAVREL_TRY(opsupport::WcInfo(c_, ctx, wc, new_path));
  auto ends = TAVREL_TRY(MoveRepoPaths(info.URL, info.ReposRootURL, old_path, new_path));
  // No repository pair, or no committed revision yet, means there is nothing to prove; that is an
  // answer, not an error.
  if (!ends || info.LastChangedRev <= 0) return false;
  const std::string rev = std::to_string(info.LastChangedRev);
  Receipt log = TAVREL_TRY(
      opsupport::RemoteInput(c_, ctx, wc, std::nullopt,
                             {"log", "--wc", wc, "--revision", rev, "--changed-paths", "--peg-base", "--", new_path}));
  const base::json::Value* entries = opsupport::Find(log, "entries");
  // A receipt without the entries list is malformed and so an error, while a list of any length
  // but one is merely no proof.
  if (entries == nullptr || !entries->is_array()) return base::Fail("native SVN: log receipt has no entries");
  if (entries->size() != 1) return false;
  const base::json::Value* paths = opsupport::Find((*entries)[0], "paths");
  if (paths == nullptr || !paths->is_array()) return false;
  std::vector<MoveChange> changes;
  for (const auto& p : *paths) {
    MoveChange c;
    // A member that is missing or of the wrong type leaves its field empty, and an empty field
    // matches none of the tests in MoveProved.
    if (const auto* v = opsupport::Find(p, "path"); v && v->is_string()) c.path = v->get<std::string>();
    if (const auto* v = opsupport::Find(p, "action"); v && v->is_string()) c.action = v->get<std::string>();
    if (const auto* v = opsupport::Find(p, "copyfrom_path"); v && v->is_string()) {
      c.copy_from = v->get<std::string>();
    }
    if (const auto* v = opsupport::Find(p, "copyfrom_rev"); v && v->is_number()) {
      double d = v->get<double>();
      // Takes whole numbers only: 12.0 is stored as 12, while 12.5 leaves copy_rev unset, and
      // MoveProved then does not accept that copy.
      if (std::floor(d) == d) c.copy_rev = static_cast<int64_t>(d);
    }
    changes.push_back(std::move(c));
  }
  return MoveProved(changes, ends->first, ends->second, true);
}

base::Result<bool> ExecClient::CliRoad::VerifyCommittedMove(const base::Context& ctx, const std::string& wc,
                                                            const std::string& old_path, const std::string& new_path) {
  const std::string target = new_path + "@BASE";
  CliResult info = c_.Run(ctx, wc, {"info", "--xml", "--", target});
  // err is a result, so it tests false when the command failed.
  if (!info.err) return base::Fail(info.err.error());
  XmlElement doc = TAVREL_TRY(ParseXML(info.output));
  const XmlElement* entry = doc.Child("entry");
  if (entry == nullptr) return base::Fail("svn info: no entry");
  const XmlElement* url = entry->Child("url");
  const XmlElement* repo = entry->Child("repository");
  // Each lookup passes a null on, so one test below covers a missing parent as well as a missing
  // child.
  const XmlElement* root = repo ? repo->Child("root") : nullptr;
  const XmlElement* commit = entry->Child("commit");
  const std::string* rev_attr = commit ? commit->Attr("revision") : nullptr;
  if (url == nullptr || root == nullptr || rev_attr == nullptr) return base::Fail("svn info: incomplete entry");
  int64_t rev = 0;
  try {
    size_t used = 0;
    rev = std::stoll(*rev_attr, &used);
    // stoll stops at the first character that is not a digit: "12x" gives 12 with used 2 against
    // size 3 and is refused. Text without a number, or one out of range, throws and is caught
    // below.
    if (used != rev_attr->size()) return base::Fail("svn info: invalid commit revision");
  } catch (...) {
    return base::Fail("svn info: invalid commit revision");
  }
  auto ends = TAVREL_TRY(MoveRepoPaths(url->Text, root->Text, old_path, new_path));
  if (!ends || rev <= 0) return false;
  CliResult log = c_.Run(ctx, wc, {"log", "--xml", "--verbose", "-r", std::to_string(rev), "--", target});
  if (!log.err) return base::Fail(log.err.error());
  XmlElement ldoc = TAVREL_TRY(ParseXML(log.output));
  auto entries = ldoc.ChildrenNamed("logentry");
  if (entries.size() != 1) return false;
  std::vector<MoveChange> changes;
  // An entry without a paths element leaves the list empty, which MoveProved answers with false.
  if (const XmlElement* paths = entries[0]->Child("paths")) {
    for (const XmlElement* p : paths->ChildrenNamed("path")) {
      MoveChange c;
      c.path = p->Text;
      if (const std::string* a = p->Attr("action")) c.action = *a;
      if (const std::string* f = p->Attr("copyfrom-path")) c.copy_from = *f;
      changes.push_back(std::move(c));
    }
  }
  // The copy revision is not read on this road, so its check must be off; with true, no move could
  // be proved here.
  return MoveProved(changes, ends->first, ends->second, false);
}

}  // namespace tavrel::client
