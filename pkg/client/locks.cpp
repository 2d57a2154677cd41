// locks.cpp: lock, unlock, lock lists, observations, confirmations and releases with receipt.
//
// Lock entries keep "/" as their separator. The system's own form turns
// them into backslash paths, which on Linux would name a different file: a
// backslash is an ordinary character of a file name here.
#include "pkg/client/locks.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/client/exec_client.hpp"
#include "pkg/client/remote_support.hpp"
#include "pkg/client/road.hpp"
#include "pkg/client/xml.hpp"

namespace tavrel::client {
namespace {

using base::json::Value;
using opsupport::Find;

// Item words accepted for a lock observation. Words that are not listed, such as "added" or
// "unversioned", make the observation fail instead of reading as "no lock".
const char* const kVersioned[] = {"normal", "modified", "missing", "deleted", "replaced", "conflicted"};

bool IsVersionedItem(std::string_view item) {
  for (const char* w : kVersioned) {
    if (item == w) return true;
  }
  return false;
}

// Gives two spellings of one path the same form, so they can be compared as text: with root "/w",
// both "a.txt" and "/w/./a.txt" become "/w/a.txt". The work is on the text alone, and links are
// not resolved.
std::string AbsAgainst(const std::string& root, const std::string& p) {
  if (base::IsAbsPath(p)) return base::CleanPath(p);
  return base::JoinPath(root, p);
}

// Does nothing exist at path (links not followed)? Any lookup failure other
// than "not there" counts as present.
bool Absent(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Builds the text part of an outcome, for example
// {"results":[{"path":"a.txt","ok":true,"error":null}]}. The Acquired lock is left out, so its
// token does not reach the text.
Value RowsJSON(const std::vector<NativePathResult>& rows) {
  Value arr = Value::array();
  for (const NativePathResult& r : rows) {
    Value o = Value::object();
    o["path"] = r.Path;
    o["ok"] = r.OK;
    o["error"] = r.Error ? Value(*r.Error) : Value(nullptr);
    arr.push_back(std::move(o));
  }
  Value doc = Value::object();
  doc["results"] = std::move(arr);
  return doc;
}

// Reads one lock or unlock answer for the asked paths.
base::Status ReadLockReceipt(const Receipt& receipt, std::string_view verb, const std::vector<std::string>& asked,
                             std::vector<NativePathResult>* rows, bool* failed) {
  // The key is the verb with "ed" added: "locked" or "unlocked".
  const Value* list = Find(receipt, std::string(verb) + "ed");
  if (list == nullptr || !list->is_array() || list->size() != asked.size()) {
    return base::Fail("native SVN: incomplete lock receipt");
  }
  // Equal counts plus erasing each answered path prove that every asked path is answered exactly
  // once. For asked a and b with rows a and a, the second erase returns 0 and the receipt is
  // refused.
  std::set<std::string, std::less<>> pending;
  for (const std::string& a : asked) {
    if (!pending.insert(a).second) return base::Fail("native SVN: duplicate requested path");
  }
  // Rows are gathered here first and handed over after the whole list has been checked, so a bad
  // receipt adds nothing to *rows.
  std::vector<NativePathResult> batch;
  for (const Value& row : *list) {
    if (!row.is_object()) return base::Fail("native SVN: invalid lock row");
    const Value* path = Find(row, "path");
    if (path == nullptr || !path->is_string() || pending.erase(path->get<std::string>()) != 1) {
      return base::Fail("native SVN: unexpected or duplicate lock path");
    }
    const Value* ok = Find(row, "ok");
    if (ok == nullptr || !ok->is_boolean()) return base::Fail("native SVN: missing lock outcome");
    NativePathResult r;
    r.Path = path->get<std::string>();
    r.OK = ok->get<bool>();
    // Optional key. A row without it still counts, but then there is no proof of which lock was
    // taken.
    if (const Value* acq = Find(row, "acquired_lock")) {
      const Value* token = Find(*acq, "token");
      const Value* owner = Find(*acq, "owner");
      const Value* comment = Find(*acq, "comment");
      // An acquisition makes sense only in a lock answer and on a row that succeeded. Token and
      // owner must have text, while the comment may be empty, because a lock can be taken without
      // one. The null tests stand before the reads that depend on them.
      if (verb != "lock" || !r.OK || !acq->is_object() || token == nullptr || !token->is_string() || owner == nullptr ||
          !owner->is_string() || comment == nullptr || !comment->is_string() || token->get<std::string>().empty() ||
          owner->get<std::string>().empty()) {
        return base::Fail("native SVN: invalid acquisition receipt");
      }
      r.Acquired =
          client::LockInfo{token->get<std::string>(), owner->get<std::string>(), comment->get<std::string>(), {}};
    }
    const Value* error = Find(row, "error");
    if (error != nullptr && error->is_string()) r.Error = error->get<std::string>();
    if (!r.OK) {
      // A refusal without a reason is treated as a broken receipt, since NativePathFailure::Text
      // would have nothing to show for it. The flag below is only ever set, so the caller has to
      // start it at false.
      if (!r.Error || r.Error->empty()) return base::Fail("native SVN: missing lock refusal");
      *failed = true;
    }
    batch.push_back(std::move(r));
  }
  for (NativePathResult& r : batch) rows->push_back(std::move(r));
  return base::Ok();
}

// Reads a lock object of a status entry (key "repos_lock" or "local_lock").
base::Result<std::optional<LockEntry>> ReadEntryLock(const Value& entry, std::string_view key) {
  // A missing key and a null both read as "no lock". Callers that must tell "no lock" from "not
  // reported" look for the key themselves first.
  const Value* lock = Find(entry, key);
  if (lock == nullptr || lock->is_null()) return std::optional<LockEntry>();
  const Value* path = Find(entry, "path");
  // The caller must already have checked that "path" is there and is a string, as ReadObservations
  // does.
  if (!lock->is_object() || !IsCanonicalRelative(path->get<std::string>())) {
    return base::Fail("native status invalid lock target");
  }
  const Value* token = Find(*lock, "token");
  const Value* owner = Find(*lock, "owner");
  const Value* comment = Find(*lock, "comment");
  const Value* created = Find(*lock, "created");
  const Value* item = Find(entry, "item");
  const Value* props = Find(entry, "props");
  // All six must be strings. The comment may be empty, but an empty token or owner is refused
  // below, so an entry that gets through identifies its lock.
  for (const Value* v : {token, owner, comment, created, item, props}) {
    if (v == nullptr || !v->is_string()) return base::Fail("native status incomplete lock");
  }
  if (token->get<std::string>().empty() || owner->get<std::string>().empty()) {
    return base::Fail("native status incomplete lock");
  }
  LockEntry e;
  e.Path = path->get<std::string>();
  e.Lock.Token = token->get<std::string>();
  e.Lock.Owner = owner->get<std::string>();
  e.Lock.Comment = comment->get<std::string>();
  // A date that cannot be parsed fails the whole reading; the lock is not returned without its
  // time.
  e.Lock.Created = TAVREL_TRY(opsupport::ParseDate(created->get<std::string>()));
  e.LocalItem = item->get<std::string>();
  e.LocalProps = props->get<std::string>();
  return std::optional(std::move(e));
}

// The repository locks of a remote status answer; with one_path, the
// answer must name exactly that path.
base::Result<std::vector<LockEntry>> ReadObservations(const Receipt& receipt, const std::string* one_path) {
  const Value* remote = Find(receipt, "remote");
  // Without this confirmation, a missing lock could just mean that the server was not asked.
  if (remote == nullptr || !remote->is_boolean() || !remote->get<bool>()) {
    return base::Fail("native status did not confirm a repository observation");
  }
  // The number itself is not used. The call is here to fail the reading when the answer names no
  // usable server revision.
  TAVREL_TRY(opsupport::RevisionValue(receipt, "against_revision"));
  const Value* entries = Find(receipt, "entries");
  if (entries == nullptr || !entries->is_array()) return base::Fail("native status missing entries");
  std::vector<LockEntry> out;
  std::set<std::string, std::less<>> seen;
  for (const Value& e : *entries) {
    if (!e.is_object()) return base::Fail("native status invalid row");
    const Value* path = Find(e, "path");
    // The insert fails for a path seen before, so a repeated row is refused and out holds at most
    // one lock per path. With one_path set, a row for another path is refused too, which leaves at
    // most one row.
    if (path == nullptr || !path->is_string() || path->get<std::string>().empty() ||
        !seen.insert(path->get<std::string>()).second ||
        (one_path != nullptr && path->get<std::string>() != *one_path)) {
      return base::Fail("native status unexpected path");
    }
    // Null means the server reports no lock. A missing key says nothing, and passing it on would
    // turn it into "not locked".
    if (Find(e, "repos_lock") == nullptr) return base::Fail("native status missing repository lock result");
    auto lock = TAVREL_TRY(ReadEntryLock(e, "repos_lock"));
    if (lock) out.push_back(std::move(*lock));
  }
  // An empty entries list passes the loop above and would otherwise read as "no lock".
  if (one_path != nullptr && !seen.contains(*one_path)) return base::Fail("native status omitted requested path");
  return out;
}

// One observed file through the helper: its locks and its item word.
struct HelperObservation {
  LockObservation obs;
  std::string item;
};

// Asks for one file with depth empty, lets ReadObservations check the answer and read the server's
// lock, then reads the item word and the local token from the same row. Both sides thus come from
// a single answer and not from two moments.
base::Result<HelperObservation> HelperObserve(ExecClient& c, const base::Context& ctx, const std::string& wc,
                                              const std::string& path) {
  std::vector<std::string> rels = TAVREL_TRY(NativeRelatives(wc, {path}));
  if (rels.size() != 1) return base::Fail("lock observation requires one file target");
  Receipt r = TAVREL_TRY(opsupport::RemoteInput(
      c, ctx, wc, std::nullopt, {"status", "--wc", wc, "--show-updates", "--depth", "empty", "--", rels[0]}));
  std::vector<LockEntry> remote = TAVREL_TRY(ReadObservations(r, &rels[0]));
  HelperObservation out;
  if (!remote.empty()) out.obs.Remote = remote.front().Lock;
  // ReadObservations succeeds only when "entries" is an array, so this pointer is not null, and
  // each row's "path" has been checked for ReadEntryLock below.
  const Value& entries = *Find(r, "entries");
  if (entries.size() != 1) return base::Fail("lock observation requires exactly one entry");
  const Value& e = entries[0];
  const Value* item = Find(e, "item");
  if (item == nullptr || !item->is_string() || !IsVersionedItem(item->get<std::string>())) {
    return base::Fail("lock observation requires a versioned target");
  }
  out.item = item->get<std::string>();
  // Checked separately because ReadEntryLock would take a missing key for "no local token".
  if (Find(e, "local_lock") == nullptr) return base::Fail("native status missing local token observation");
  auto local = TAVREL_TRY(ReadEntryLock(e, "local_lock"));
  if (local) out.obs.Local = local->Lock;
  return out;
}

// An XML lock element, fields as they stand.
std::optional<client::LockInfo> XmlLock(const XmlElement* status) {
  // A missing child element leaves its field empty, so callers have to test Token and Owner
  // themselves. Created stays unset here; those that need it go through XmlCreated.
  const XmlElement* lock = status ? status->Child("lock") : nullptr;
  if (lock == nullptr) return std::nullopt;
  client::LockInfo l;
  if (const XmlElement* t = lock->Child("token")) l.Token = t->Text;
  if (const XmlElement* o = lock->Child("owner")) l.Owner = o->Text;
  if (const XmlElement* m = lock->Child("comment")) l.Comment = m->Text;
  return l;
}

// Returns the text unparsed, because the callers trim it first and then wrap a parse error with
// their own words.
std::string XmlCreated(const XmlElement* status) {
  const XmlElement* lock = status ? status->Child("lock") : nullptr;
  const XmlElement* created = lock ? lock->Child("created") : nullptr;
  return created ? created->Text : std::string();
}

bool ParseNonNegative(const std::string& s, int64_t* out) {
  // Eighteen digits stay below 2^63, so the sum cannot overflow. Signs and spaces are refused as
  // well: "12" gives 1 and then 12, while "-1" fails at its first character. On failure *out is
  // left as it was.
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  *out = v;
  return true;
}

// The single observation of the command line.
base::Result<LockObservation> ParseLockObservation(const std::string& xml, const std::string& wc,
                                                   const std::string& path) {
  XmlElement doc = TAVREL_TRY(ParseXML(xml));
  auto targets = doc.ChildrenNamed("target");
  const std::string bad = "lock observation requires one versioned target and server revision";
  if (targets.size() != 1) return base::Fail(bad);
  auto entries = targets[0]->ChildrenNamed("entry");
  auto against = targets[0]->ChildrenNamed("against");
  if (entries.size() != 1 || against.size() != 1) return base::Fail(bad);
  const std::string* rev = against[0]->Attr("revision");
  int64_t n = 0;
  // The revision is only evidence that the server was consulted; it is not returned.
  if (rev == nullptr || !ParseNonNegative(*rev, &n)) return base::Fail(bad);
  const XmlElement* e = entries[0];
  const XmlElement* wcs = e->Child("wc-status");
  const std::string* item = wcs ? wcs->Attr("item") : nullptr;
  const std::string* epath = e->Attr("path");
  if (item == nullptr || !IsVersionedItem(*item) || epath == nullptr || epath->empty()) return base::Fail(bad);
  // Both sides are resolved against wc, so it does not matter whether svn answers with a relative
  // or an absolute path.
  if (AbsAgainst(wc, *epath) != AbsAgainst(wc, path)) return base::Fail("lock observation target mismatch");
  LockObservation obs;
  obs.Local = XmlLock(wcs);
  obs.Remote = XmlLock(e->Child("repos-status"));
  // An absent lock is fine, but one without token or owner could not be compared with the other
  // side.
  for (const auto* l : {&obs.Local, &obs.Remote}) {
    if (*l && ((*l)->Token.empty() || (*l)->Owner.empty())) return base::Fail("incomplete observed lock");
  }
  return obs;
}

// True when the working copy and the server hold the same lock and it carries the caller's
// comment. A token on one side only is not enough: the lock may have been broken on the server, or
// belong to another working copy. An empty comment cannot mark a lock as the caller's, so it
// confirms nothing.
bool Confirms(const LockObservation& o, const std::string& comment) {
  return !comment.empty() && o.Local && o.Remote && o.Local->Token == o.Remote->Token &&
         o.Local->Owner == o.Remote->Owner && o.Local->Comment == comment && o.Remote->Comment == comment;
}

base::Result<base::WallTime> ParseCreated(std::string_view text) {
  auto t = opsupport::ParseDate(text);
  if (!t) return base::Fail(base::Errorf("parse lock created time: %w", t.error()));
  return *t;
}

base::Result<std::vector<LockEntry>> ParseLockListXML(const std::string& xml, const std::string& root) {
  auto doc = ParseXML(xml);
  if (!doc) return base::Fail(base::Errorf("parse lock list xml: %w", doc.error()));
  std::vector<LockEntry> out;
  for (const XmlElement* target : doc->ChildrenNamed("target")) {
    for (const XmlElement* e : target->ChildrenNamed("entry")) {
      const XmlElement* wcs = e->Child("wc-status");
      const XmlElement* rs = e->Child("repos-status");
      // The server's lock comes first. If it reports none, a token that only the working copy
      // holds is listed instead. Entries with neither are skipped.
      const XmlElement* src = (rs && rs->Child("lock")) ? rs : (wcs && wcs->Child("lock")) ? wcs : nullptr;
      if (src == nullptr) continue;
      const std::string path = e->Attr("path") ? *e->Attr("path") : std::string();
      // src was chosen because it has a lock element, so XmlLock returns a value here.
      client::LockInfo l = *XmlLock(src);
      l.Token = std::string(base::TrimSpace(l.Token));
      l.Owner = std::string(base::TrimSpace(l.Owner));
      if (l.Token.empty()) return base::Fail(base::Errorf("lock list returned a lock without token for %q", path));
      l.Created = TAVREL_TRY(ParseCreated(base::TrimSpace(XmlCreated(src))));
      std::string rel = path;
      // Absolute paths below root are cut down to relative ones: with root "/w", "/w/d/a.txt"
      // becomes "d/a.txt". The added slash keeps "/wx/a.txt" from matching; it stays absolute and
      // is refused below. Root "/" already ends in a slash and so has its own case.
      if (base::IsAbsPath(rel)) {
        std::string clean = base::CleanPath(rel);
        std::string croot = base::CleanPath(root);
        if (clean == croot) {
          rel = ".";
        } else if (clean.starts_with(croot == "/" ? croot : croot + "/")) {
          rel = clean.substr(croot == "/" ? 1 : croot.size() + 1);
        }
      }
      rel = base::CleanPath(rel);
      // Subversion locks files and not directories, so the root itself cannot be a valid answer,
      // and the other forms would point outside it.
      if (rel == "." || rel == ".." || rel.starts_with("../") || base::IsAbsPath(rel)) {
        return base::Fail(base::Errorf("lock list returned invalid path %q", path));
      }
      LockEntry entry;
      entry.Path = rel;
      entry.Lock = std::move(l);
      if (wcs) {
        if (const std::string* it = wcs->Attr("item")) entry.LocalItem = *it;
        if (const std::string* pr = wcs->Attr("props")) entry.LocalProps = *pr;
      }
      out.push_back(std::move(entry));
    }
  }
  return out;
}

// Takes the server's lock and falls back to the local token, as the list does, but reads a single
// target and entry. No entry and no lock element both give an empty value, while XML that cannot
// be parsed is an error.
base::Result<std::optional<client::LockInfo>> ParseLockInfoXML(const std::string& xml) {
  auto doc = ParseXML(xml);
  if (!doc) return base::Fail(base::Errorf("parse status xml: %w", doc.error()));
  const XmlElement* target = doc->Child("target");
  const XmlElement* e = target ? target->Child("entry") : nullptr;
  if (e == nullptr) return std::optional<client::LockInfo>();
  const XmlElement* rs = e->Child("repos-status");
  const XmlElement* wcs = e->Child("wc-status");
  const XmlElement* src = (rs && rs->Child("lock")) ? rs : (wcs && wcs->Child("lock")) ? wcs : nullptr;
  if (src == nullptr) return std::optional<client::LockInfo>();
  client::LockInfo l = *XmlLock(src);
  l.Token = std::string(base::TrimSpace(l.Token));
  l.Owner = std::string(base::TrimSpace(l.Owner));
  l.Created = TAVREL_TRY(ParseCreated(base::TrimSpace(XmlCreated(src))));
  return std::optional(std::move(l));
}

std::vector<std::string> CliArgs(std::vector<std::string> head, const std::string& root,
                                 const std::vector<std::string>& paths) {
  // A bare command without paths goes out as it is. Otherwise "--" comes before the paths, so that
  // a file name starting with "-" is not read as an option: {"lock"} and "-a" give lock -- -a.
  if (paths.empty() && head.size() == 1) return head;
  head.push_back("--");
  for (std::string& p : Relativize(root, paths)) head.push_back(std::move(p));
  return head;
}

}  // namespace

// Lists only the refused rows, for example "native SVN lock: a.txt: reason; b.txt: reason".
// ReadLockReceipt has made sure that each of them has a reason.
std::string NativePathFailure::Text() const {
  std::string s = "native SVN " + Verb + ": ";
  bool first = true;
  for (const NativePathResult& r : Results) {
    if (r.OK) continue;
    if (!first) s += "; ";
    first = false;
    s += r.Path + ": " + r.Error.value_or("");
  }
  return s;
}

// The payload holds the successful rows as well, so a caller can find out which paths did change
// before the refusal.
base::Error NativePathFailure::Err() const { return base::Error::WithPayload(*this, Text()); }

// Runs lock or unlock through the helper, one call per batch, and collects a row for each answered
// path. There is no rollback: when a later batch fails, paths handled earlier stay as they are,
// and *rows tells which they were. The returned text shows the same rows, with an error too,
// unless the request was refused before the first call.
TextOutcome ExecClient::NativeLockResults(const base::Context& ctx, std::string_view verb, const std::string& root,
                                          const std::vector<std::string>& paths, const std::string& comment,
                                          std::vector<NativePathResult>* rows) {
  auto rels = NativeRelatives(root, paths);
  if (!rels) return {"", base::Fail(rels.error())};
  if (rels->empty()) return {"", base::Fail("native lock requires explicit paths")};
  // Duplicates are looked for in the converted paths, so two spellings that convert to the same
  // entry are caught. This happens before the first batch because ReadLockReceipt sees one batch
  // at a time and could not notice a repeat in another one.
  std::set<std::string, std::less<>> unique(rels->begin(), rels->end());
  if (unique.size() != rels->size()) return {"", base::Fail("native lock refuses duplicate paths before mutation")};
  base::Status status = base::Ok();
  for (const std::vector<std::string>& batch : NativeBatches(*rels)) {
    std::vector<std::string> args = {std::string(verb), "--wc", root};
    // An empty comment sends no -m at all.
    if (!comment.empty()) {
      args.push_back("-m");
      args.push_back(comment);
    }
    args.push_back("--");
    args.insert(args.end(), batch.begin(), batch.end());
    auto receipt = opsupport::RemoteInput(*this, ctx, root, std::nullopt, std::move(args));
    if (!receipt) {
      // Leaves the loop instead of returning, so that the rows of earlier batches still reach the
      // text.
      status = base::Fail(receipt.error());
      break;
    }
    bool failed = false;
    if (base::Status st = ReadLockReceipt(*receipt, verb, batch, rows, &failed); !st) {
      status = st;
      break;
    }
    if (failed) {
      // Later batches are not tried after a refusal. The error carries the rows of all batches so
      // far, not just those of this one.
      status = base::Fail(NativePathFailure{std::string(verb), *rows}.Err());
      break;
    }
  }
  return {opsupport::EncodeReceipt(RowsJSON(*rows)), status};
}

// Turns a reported lock failure into a success when the lock is really there. This happens with a
// file that no longer exists on disk: the lock is taken, but changing the file's mode fails. At
// every doubt the first outcome is returned unchanged, a failed observation included, so a
// recovery attempt does not replace the original error.
TextOutcome ExecClient::HelperRoad::RecoverMissingPathLock(const base::Context& ctx, const std::string& root,
                                                           const std::vector<std::string>& paths,
                                                           const std::string& comment, TextOutcome outcome) {
  // outcome.err tests true on success, so a call that worked returns here at once. A context that
  // is done leaves no room for the extra server round trip.
  if (outcome.err || paths.size() != 1 || ctx.IsDone()) return outcome;
  const std::string abs = AbsAgainst(root, paths[0]);
  if (!Absent(abs)) return outcome;
  auto seen = HelperObserve(c_, ctx, root, paths[0]);
  if (!seen) return outcome;
  const LockObservation& o = seen->obs;
  // The same token on both sides shows that this working copy holds the lock, and the comment ties
  // it to this request. With an empty comment an older lock could pass for the new one, so nothing
  // is recovered then.
  if ((seen->item != "missing" && seen->item != "deleted") || !o.Local || !o.Remote || o.Local->Token.empty() ||
      o.Local->Token != o.Remote->Token || comment.empty() || o.Local->Comment != comment ||
      o.Remote->Comment != comment) {
    return outcome;
  }
  c_.lg_.Infof("native-move source lock confirmed after missing-path chmod failure: %s", abs);
  // The text stays that of the failed call and can still show the row as refused; err is what
  // counts.
  return {outcome.text, base::Ok()};
}

TextOutcome ExecClient::Lock(const base::Context& ctx, const std::string& root, const std::vector<std::string>& paths) {
  // road_ is either the helper or the command line. This method and the forwarding ones below pass
  // their arguments on unchanged.
  return road_->Lock(ctx, root, paths);
}

TextOutcome ExecClient::HelperRoad::Lock(const base::Context& ctx, const std::string& root,
                                         const std::vector<std::string>& paths) {
  // The rows are dropped here, as the returned text already holds them as JSON.
  std::vector<NativePathResult> rows;
  return c_.NativeLockResults(ctx, "lock", root, paths, "", &rows);
}

TextOutcome ExecClient::CliRoad::Lock(const base::Context& ctx, const std::string& root,
                                      const std::vector<std::string>& paths) {
  // The text is svn's own output and not the JSON of the helper road, so callers cannot parse the
  // two alike.
  CliResult r = c_.Run(ctx, root, CliArgs({"lock"}, root, paths));
  return {r.output, r.err};
}

TextOutcome ExecClient::Unlock(const base::Context& ctx, const std::string& root,
                               const std::vector<std::string>& paths) {
  return road_->Unlock(ctx, root, paths);
}

TextOutcome ExecClient::HelperRoad::Unlock(const base::Context& ctx, const std::string& root,
                                           const std::vector<std::string>& paths) {
  std::vector<NativePathResult> rows;
  return c_.NativeLockResults(ctx, "unlock", root, paths, "", &rows);
}

TextOutcome ExecClient::CliRoad::Unlock(const base::Context& ctx, const std::string& root,
                                        const std::vector<std::string>& paths) {
  CliResult r = c_.Run(ctx, root, CliArgs({"unlock"}, root, paths));
  return {r.output, r.err};
}

TextOutcome ExecClient::LockWithComment(const base::Context& ctx, const std::string& root,
                                        const std::vector<std::string>& paths, const std::string& comment, bool force) {
  return road_->LockWithComment(ctx, root, paths, comment, force);
}

TextOutcome ExecClient::HelperRoad::LockWithComment(const base::Context& ctx, const std::string& root,
                                                    const std::vector<std::string>& paths, const std::string& comment,
                                                    bool force) {
  // A forced lock takes over a lock that someone else holds. The helper road refuses it before it
  // starts anything, while the command line road passes --force on.
  if (force) return {"", base::Fail("native SVN refuses force-lock")};
  std::vector<NativePathResult> rows;
  TextOutcome out = c_.NativeLockResults(ctx, "lock", root, paths, comment, &rows);
  // Recovery needs the comment to recognise the lock, which is why plain Lock goes without it.
  return RecoverMissingPathLock(ctx, root, paths, comment, std::move(out));
}

TextOutcome ExecClient::CliRoad::LockWithComment(const base::Context& ctx, const std::string& root,
                                                 const std::vector<std::string>& paths, const std::string& comment,
                                                 bool force) {
  std::vector<std::string> head = {"lock", "--message", comment};
  if (force) head.push_back("--force");
  CliResult r = c_.Run(ctx, root, CliArgs(std::move(head), root, paths));
  return {r.output, r.err};
}

base::Result<std::optional<client::LockInfo>> ExecClient::LockInfo(const base::Context& ctx, const std::string& root,
                                                                   const std::string& path) {
  return road_->LockInfo(ctx, root, path);
}

// Looks only at the lock the server reports. A token held by the working copy alone gives an empty
// value here, whereas the command line road falls back to it.
base::Result<std::optional<client::LockInfo>> ExecClient::HelperRoad::LockInfo(const base::Context& ctx,
                                                                               const std::string& root,
                                                                               const std::string& path) {
  auto rels = NativeRelatives(root, {path});
  if (!rels || rels->size() != 1) return base::Fail("native lock observation requires one data path");
  Receipt r = TAVREL_TRY(opsupport::RemoteInput(
      c_, ctx, root, std::nullopt, {"status", "--wc", root, "--show-updates", "--depth", "empty", "--", (*rels)[0]}));
  std::vector<LockEntry> locks = TAVREL_TRY(ReadObservations(r, &(*rels)[0]));
  if (locks.empty()) return std::optional<client::LockInfo>();
  return std::optional(locks.front().Lock);
}

base::Result<std::optional<client::LockInfo>> ExecClient::CliRoad::LockInfo(const base::Context& ctx,
                                                                            const std::string& root,
                                                                            const std::string& path) {
  std::vector<std::string> args = {"status", "--show-updates", "--xml", "--"};
  for (std::string& p : Relativize(root, {path})) args.push_back(std::move(p));
  CliResult r = c_.Run(ctx, root, std::move(args));
  if (!r.err) return base::Fail(r.err.error());
  return ParseLockInfoXML(r.output);
}

base::Result<std::vector<LockEntry>> ExecClient::ListLocks(const base::Context& ctx, const std::string& root) {
  return road_->ListLocks(ctx, root);
}

base::Result<std::vector<LockEntry>> ExecClient::HelperRoad::ListLocks(const base::Context& ctx,
                                                                       const std::string& root) {
  Receipt r = TAVREL_TRY(opsupport::RemoteInput(c_, ctx, root, std::nullopt,
                                                {"status", "--wc", root, "--show-updates", "--depth", "infinity"}));
  // Without a path to match, rows for any path are accepted, but each may still appear only once.
  return ReadObservations(r, nullptr);
}

base::Result<std::vector<LockEntry>> ExecClient::CliRoad::ListLocks(const base::Context& ctx, const std::string& root) {
  // --verbose makes svn list unchanged files too, and externals are left out because they belong
  // to other working copies. The call runs in root, so "." names the whole of it.
  CliResult r = c_.Run(
      ctx, root,
      {"status", "--show-updates", "--xml", "--verbose", "--ignore-externals", "--depth", "infinity", "--", "."});
  if (!r.err) return base::Fail(base::Errorf("svn reservation list: %w", r.err.error()));
  return ParseLockListXML(r.output, root);
}

LockAcquisition ExecClient::AcquireLock(const base::Context& ctx, const std::string& wc, const std::string& path,
                                        const std::string& comment) {
  return road_->AcquireLock(ctx, wc, path, comment);
}

// Takes one lock and returns it with the helper's receipt as proof. There are three results: a
// lock with success, no lock with success when the helper gave no receipt, and an error. An error
// does not prove that nothing was locked, since several checks come after the mutation.
LockAcquisition ExecClient::HelperRoad::AcquireLock(const base::Context& ctx, const std::string& wc,
                                                    const std::string& path, const std::string& comment) {
  std::vector<NativePathResult> rows;
  TextOutcome o = c_.NativeLockResults(ctx, "lock", wc, {path}, comment, &rows);
  if (!o.err) {
    TextOutcome recovered = RecoverMissingPathLock(ctx, wc, {path}, comment, o);
    // A recovered lock comes back without an acquisition, because it was observed afterwards and
    // not receipted by the call.
    return {std::nullopt, recovered.text, recovered.err};
  }
  // The context is checked even after a successful call, so a cancelled caller gets the
  // cancellation as its error, although the lock may be held by then.
  if (base::Status ce = ctx.Err(); !ce) return {std::nullopt, o.text, ce};
  if (rows.size() != 1) return {std::nullopt, o.text, base::Fail("acquisition requires one receipt")};
  if (!rows[0].Acquired) return {std::nullopt, o.text, base::Ok()};
  // The comment in the receipt has to be the one sent. An empty comment is refused, as it could
  // not tell this lock from another one.
  if (comment.empty() || rows[0].Acquired->Comment != comment) {
    return {std::nullopt, o.text, base::Fail("acquisition receipt comment mismatch")};
  }
  return {rows[0].Acquired, o.text, base::Ok()};
}

LockAcquisition ExecClient::CliRoad::AcquireLock(const base::Context& ctx, const std::string& wc,
                                                 const std::string& path, const std::string& comment) {
  // The command line gives no receipt, so success comes without a lock value. A caller who needs
  // proof can look for the lock by its comment through ConfirmLock.
  TextOutcome o = c_.LockWithComment(ctx, wc, {path}, comment, false);
  return {std::nullopt, o.text, o.err};
}

base::Result<LockObservation> ExecClient::ReadLockObservation(const base::Context& ctx, const std::string& wc,
                                                              const std::string& path) {
  return road_->ReadLockObservation(ctx, wc, path);
}

base::Result<LockObservation> ExecClient::HelperRoad::ReadLockObservation(const base::Context& ctx,
                                                                          const std::string& wc,
                                                                          const std::string& path) {
  HelperObservation o = TAVREL_TRY(HelperObserve(c_, ctx, wc, path));
  return o.obs;
}

base::Result<LockObservation> ExecClient::CliRoad::ReadLockObservation(const base::Context& ctx, const std::string& wc,
                                                                       const std::string& path) {
  // With depth empty and --verbose the file gives its one entry even when nothing about it has
  // changed. ParseLockObservation fails if there is none.
  std::vector<std::string> args = {"status", "--xml", "--verbose", "--show-updates", "--depth", "empty", "--"};
  for (std::string& p : Relativize(wc, {path})) args.push_back(std::move(p));
  CliResult r = c_.Run(ctx, wc, std::move(args));
  if (!r.err) return base::Fail(r.err.error());
  return ParseLockObservation(r.output, wc, path);
}

base::Result<std::optional<client::LockInfo>> ExecClient::ConfirmLock(const base::Context& ctx, const std::string& wc,
                                                                      const std::string& path,
                                                                      const std::string& comment) {
  return road_->ConfirmLock(ctx, wc, path, comment);
}

base::Result<std::optional<client::LockInfo>> ExecClient::HelperRoad::ConfirmLock(const base::Context& ctx,
                                                                                  const std::string& wc,
                                                                                  const std::string& path,
                                                                                  const std::string& comment) {
  HelperObservation o = TAVREL_TRY(HelperObserve(c_, ctx, wc, path));
  // A lock that does not match is an empty value and not an error. Errors are kept for
  // observations that could not be made.
  if (!Confirms(o.obs, comment)) return std::optional<client::LockInfo>();
  return o.obs.Remote;
}

base::Result<std::optional<client::LockInfo>> ExecClient::CliRoad::ConfirmLock(const base::Context& ctx,
                                                                               const std::string& wc,
                                                                               const std::string& path,
                                                                               const std::string& comment) {
  std::vector<std::string> args = {"status", "--xml", "--verbose", "--show-updates", "--depth", "empty", "--"};
  for (std::string& p : Relativize(wc, {path})) args.push_back(std::move(p));
  CliResult r = c_.Run(ctx, wc, std::move(args));
  if (!r.err) return base::Fail(r.err.error());
  XmlElement doc = TAVREL_TRY(ParseXML(r.output));
  auto targets = doc.ChildrenNamed("target");
  if (targets.size() != 1 || targets[0]->ChildrenNamed("entry").size() != 1) {
    return base::Fail("lock receipt requires exactly one status entry");
  }
  const XmlElement* e = targets[0]->Child("entry");
  LockObservation o;
  o.Local = XmlLock(e->Child("wc-status"));
  o.Remote = XmlLock(e->Child("repos-status"));
  // XmlLock leaves a missing token empty, and two empty tokens compare equal in Confirms, so the
  // token is tested here as well. The helper road has no need of this, because ReadEntryLock
  // already refuses empty tokens. Confirms comes first, as it makes sure that Remote has a value.
  if (!Confirms(o, comment) || o.Remote->Token.empty()) return std::optional<client::LockInfo>();
  return o.Remote;
}

LockRelease ExecClient::ReleaseLock(const base::Context& ctx, const std::string& wc, const std::string& path,
                                    const std::string& token) {
  return road_->ReleaseLock(ctx, wc, path, token);
}

// Releases the lock with exactly this token and returns a receipt only if the answer repeats both
// path and token. Without the receipt, success means that nothing was sent, because the helper
// cannot do it.
LockRelease ExecClient::HelperRoad::ReleaseLock(const base::Context& ctx, const std::string& wc,
                                                const std::string& path, const std::string& token) {
  if (base::Status st = c_.NativeRequireFeature(ctx, "unlock_token_receipt_v1"); !st) {
    // The missing feature is told from other failures by its message text, so the comparison
    // depends on ErrLacksFeature giving the same words each time.
    if (st.error().Message() == ErrLacksFeature("unlock_token_receipt_v1").Message()) {
      return {std::nullopt, "", base::Ok()};
    }
    return {std::nullopt, "", st};
  }
  // The length 3 is needed because the set starts with a zero byte, where a plain C string would
  // end. A zero byte also ends the token on the helper's input, so one inside it would cut the
  // token short. The longest token makes 4096 bytes with its terminator.
  if (token.empty() || token.size() > 4095 || token.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    return {std::nullopt, "", base::Fail("invalid unlock token")};
  }
  auto rels = NativeRelatives(wc, {path});
  if (!rels || rels->size() != 1) return {std::nullopt, "", base::Fail("unlock requires one WC path")};
  // The token goes through standard input, which keeps it out of the argument list.
  std::string payload = token;
  payload.push_back('\0');
  auto r = opsupport::RemoteInput(c_, ctx, wc, payload, {"unlock", "--wc", wc, "--token-stdin", "--", (*rels)[0]});
  if (!r) return {std::nullopt, "", base::Fail(r.error())};
  // As in AcquireLock, a cancellation is reported although the release may have taken place.
  if (base::Status ce = ctx.Err(); !ce) return {std::nullopt, "", ce};
  const Value* rel = Find(*r, "released_lock");
  const Value* p = rel ? Find(*rel, "path") : nullptr;
  const Value* t = rel ? Find(*rel, "token") : nullptr;
  const Value* s = rel ? Find(*rel, "state") : nullptr;
  // An answer about another path or token proves nothing about this lock. "not-held" is a valid
  // state next to "released", and the caller gets to see which of the two it was.
  if (rel == nullptr || !rel->is_object() || !p || !p->is_string() || p->get<std::string>() != (*rels)[0] || !t ||
      !t->is_string() || t->get<std::string>() != token || !s || !s->is_string() ||
      (s->get<std::string>() != "released" && s->get<std::string>() != "not-held")) {
    return {std::nullopt, "", base::Fail("unlock receipt binding mismatch")};
  }
  // The text names path and state but leaves out the token, which is only in the receipt.
  Value out = Value::object();
  out["path"] = (*rels)[0];
  out["state"] = s->get<std::string>();
  return {LockReleaseReceipt{token, s->get<std::string>()}, opsupport::EncodeReceipt(out)};
}

LockRelease ExecClient::CliRoad::ReleaseLock(const base::Context&, const std::string&, const std::string&,
                                             const std::string&) {
  // Runs no command and gives no receipt, the same result as a helper without the feature. Callers
  // must therefore test the receipt and not just the error.
  return {std::nullopt, "", base::Ok()};
}

}  // namespace tavrel::client
