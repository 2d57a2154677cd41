// remote_mutations.cpp: bound server-side file deletions and tree moves, and their proof from the log.
#include "pkg/client/remote_mutations.hpp"

#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/client/exec_client.hpp"
#include "pkg/client/op_support.hpp"
#include "pkg/client/remote_support.hpp"
#include "pkg/client/retained_support.hpp"

namespace tavrel::client {
namespace {

using base::json::Value;
using detail::StringIs;
using opsupport::Find;

// The largest signed 32-bit value, and itself still accepted as a base revision.
constexpr int64_t kMaxBase = 2147483647;

// Used for repository and operation identifiers alike. The all-zero UUID is refused by a test of
// its own, on top of the check of form.
bool CanonicalUUID(std::string_view s) {
  return detail::CanonicalLowerUUID(s) && s != "00000000-0000-0000-0000-000000000000";
}

bool BindingURL(std::string_view u) {
  size_t sep = u.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  for (size_t i = 0; i < sep; ++i) {
    char c = u[i];
    // The cast matters because the character tests are undefined for negative values, which a
    // plain char can hold for non-ASCII bytes.
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  // The length 5 is needed because the set contains a NUL; without it the search would look for
  // "?" and "#" only.
  return u.find_first_of(std::string_view("?#\0\r\n", 5)) == std::string_view::npos;
}

// Both kinds of mutation share these checks, which is why a deletion can also fail with a "remote
// tree" message. Base revision 0 is allowed. The message must have 1 to 4096 bytes, counted as
// bytes and not characters, and NUL is tested separately because it is valid in UTF-8.
base::Status ValidateBinding(const std::string& root, const std::string& uuid, int64_t base_rev,
                             const std::string& opid, const std::string& message) {
  if (!BindingURL(root) || base_rev < 0 || base_rev > kMaxBase || message.empty() || message.size() > 4096 ||
      !base::ValidUTF8(message) || message.find('\0') != std::string::npos) {
    return base::Fail("remote tree: invalid repository binding or message");
  }
  if (!CanonicalUUID(uuid) || !CanonicalUUID(opid)) {
    return base::Fail("remote tree: canonical repository and operation UUID required");
  }
  return base::Ok();
}

// Accepts a path relative to the repository root in one spelling only, so that it can later be
// compared with log paths as plain text. For example, "docs/a.txt" passes, while "/docs",
// "docs/a." and "docs/.SVN/x" are refused.
bool RemoteTreePath(std::string_view p) {
  if (p.empty() || p.size() > 4096 || !base::ValidUTF8(p) || p.front() == '/') return false;
  if (base::CleanPath(p) != p) return false;
  // The explicit length keeps the characters after the NUL in the set.
  if (p.find_first_of(std::string_view("\\:\0\r\n\t", 6)) != std::string_view::npos) return false;
  size_t slashes = 0;
  // Iterating as unsigned char keeps the bytes of multibyte UTF-8 characters above 0x7f; as
  // negative chars they would fall below 0x20 and be refused.
  for (unsigned char ch : p) {
    if (ch < 0x20 || ch == 0x7f) return false;
    slashes += ch == '/';
  }
  // 63 slashes, which means 64 components, is the deepest path accepted.
  if (slashes >= 64) return false;
  size_t i = 0;
  // The bound is inclusive so that a trailing slash would yield a last, empty component. For "a/b"
  // the loop takes "a" at 0 and "b" at 2, then i becomes 4 and passes the size 3.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view s = p.substr(i, j - i);
    std::string low = detail::LowerASCII(s);
    // The empty test must stay ahead of the back() calls, which are undefined on an empty view.
    // Reserved names are compared in lower case, so no change of case gets them through.
    if (s.empty() || s == "." || s == ".." || s.back() == '.' || s.back() == ' ' || low == ".svn" || low == ".tavrel" ||
        low == ".tavrel-native-probe") {
      return false;
    }
    i = j + 1;
  }
  return true;
}

// The binding read of an inspection: the head revision.
base::Result<int64_t> ReadBinding(ExecClient& c, const base::Context& ctx, const std::string& root,
                                  const std::string& uuid, std::string_view changed) {
  opsupport::InfoEntry info = TAVREL_TRY(opsupport::UrlInfo(c, ctx, root));
  // The URL must be the repository root itself, not a folder below it, and the UUID must match
  // too, because another repository can be served at the same URL.
  if (info.ReposUUID != uuid || info.ReposRootURL != root || info.URL != root) return base::Fail(std::string(changed));
  return info.Revision;
}

// The copy fields are set only when the log reports a copy source, so their absence is evidence as
// well.
struct LogChange {
  std::string path, action;
  std::optional<std::string> copy_path;
  std::optional<int64_t> copy_rev;
};
// An absent message stays distinct from an empty one, and neither can match a request, whose
// message is never empty.
struct LogEntry {
  int64_t revision = 0;
  std::optional<std::string> message;
  std::optional<std::string> commit_id;
  std::vector<LogChange> changes;
};

// Reads the history newest first, from HEAD down to the revision after the base: for base 10 the
// range is HEAD:11. Callers must first make sure that the head is above the base, or the range
// would name a revision that does not exist yet. One entry more than the permitted history is
// requested, so that FindByOperation can tell a full answer from a cut one.
base::Result<std::vector<LogEntry>> ReadLog(ExecClient& c, const base::Context& ctx, const std::string& root,
                                            int64_t base_rev) {
  Receipt r = TAVREL_TRY(opsupport::RemoteInput(
      c, ctx, {}, std::nullopt,
      {"log", "--revision", "HEAD:" + std::to_string(base_rev + 1), "--url", root, "--limit",
       std::to_string(kRemoteReceiptHistory + 1), "--changed-paths", "--revprop", "tavrel:commit-id"}));
  const Value* entries = Find(r, "entries");
  if (entries == nullptr || !entries->is_array()) return base::Fail("native SVN: log receipt has no entries");
  std::vector<LogEntry> out;
  for (const Value& e : *entries) {
    if (!e.is_object()) return base::Fail("native SVN: invalid log entry");
    LogEntry le;
    le.revision = TAVREL_TRY(opsupport::RevisionValue(e, "revision"));
    if (const Value* m = Find(e, "message"); m && m->is_string()) le.message = m->get<std::string>();
    if (const Value* rp = Find(e, "revprops"); rp && rp->is_object()) {
      if (const Value* id = Find(*rp, "tavrel:commit-id"); id && id->is_string()) le.commit_id = id->get<std::string>();
    }
    // An entry without a list of paths is kept with no changes; if it carries the wanted
    // identifier, the match then refuses it.
    if (const Value* paths = Find(e, "paths"); paths && paths->is_array()) {
      for (const Value& p : *paths) {
        LogChange ch;
        if (const Value* v = Find(p, "path"); v && v->is_string()) ch.path = v->get<std::string>();
        if (const Value* v = Find(p, "action"); v && v->is_string()) ch.action = v->get<std::string>();
        if (const Value* v = Find(p, "copyfrom_path"); v && v->is_string()) ch.copy_path = v->get<std::string>();
        if (const Value* v = Find(p, "copyfrom_rev"); v && !v->is_null()) {
          auto rv = opsupport::RevisionOf(v, "copyfrom_rev");
          // A copy revision that is present but unreadable becomes -1 instead of absent. The
          // deletion check then still sees a copy, and the move check cannot match it, since a
          // base is never negative.
          ch.copy_rev = rv ? *rv : -1;
        }
        le.changes.push_back(std::move(ch));
      }
    }
    out.push_back(std::move(le));
  }
  return out;
}

// Walks the log for the entry that carries opid; match checks its changes.
template <typename Match>
base::Result<std::optional<int64_t>> FindByOperation(const std::vector<LogEntry>& log, int64_t base_rev, int64_t head,
                                                     const std::string& opid, const std::string& message,
                                                     std::string_view prefix, std::string_view mismatch, Match match) {
  // With 4097 entries the log may have been cut off, so not finding the operation would prove
  // nothing. Exactly 4096 is still accepted.
  if (static_cast<int64_t>(log.size()) > kRemoteReceiptHistory) {
    return base::Fail(base::Errorf("%s: receipt inspection exceeds bounded history", prefix));
  }
  // Starting one above the head admits the head itself as first entry. With base 5 and head 8, the
  // entries 8, 7, 6 pass, while a repeated 8, a 5 or a 9 fails. A commit that lands between
  // reading the head and reading the log therefore fails the inspection instead of being searched.
  int64_t previous = head + 1;
  std::optional<int64_t> found;
  for (const LogEntry& e : log) {
    if (e.revision <= base_rev || e.revision >= previous) {
      return base::Fail(base::Errorf("%s: invalid receipt history order or range", prefix));
    }
    previous = e.revision;
    // Entries of other operations are skipped, but only after their place in the order was
    // checked.
    if (!e.commit_id || *e.commit_id != opid) continue;
    // The walk goes on after a hit so that a second entry with the same identifier is noticed
    // here. An identifier under a different message is also a failure, not a miss.
    if (found || !e.message || *e.message != message) return base::Fail(std::string(mismatch));
    TAVREL_TRY(match(e));
    found = e.revision;
  }
  return found;
}

}  // namespace

namespace {

// The members of a remote request, in the record's order; a tree move also
// names its destination.
template <typename R>
void RequestToJSON(Value& j, const R& r) {
  // Replaces whatever j held, so a receipt must add its revision after this call.
  j = Value::object();
  j["root_url"] = r.RootURL;
  j["uuid"] = r.UUID;
  j["base_revision"] = r.BaseRevision;
  j["operation_id"] = r.OperationID;
  j["source"] = r.Source;
  // Decided at compile time by whether the record has the member, so one template serves
  // deletions, which have no destination, and moves.
  if constexpr (requires { r.Destination; }) j["destination"] = r.Destination;
  j["message"] = r.Message;
}

// The keys must stay the same as in RequestToJSON, or written records could not be read back.
template <typename R>
void RequestFromJSON(const Value& j, R& r) {
  j.at("root_url").get_to(r.RootURL);
  j.at("uuid").get_to(r.UUID);
  j.at("base_revision").get_to(r.BaseRevision);
  j.at("operation_id").get_to(r.OperationID);
  j.at("source").get_to(r.Source);
  if constexpr (requires { r.Destination; }) j.at("destination").get_to(r.Destination);
  j.at("message").get_to(r.Message);
}

// A receipt is its request with the revision that carried it out.
template <typename R>
void ReceiptToJSON(Value& j, const R& r) {
  // The request's members and the revision share one flat object; "revision" is the commit made
  // and "base_revision" the state it was bound to.
  RequestToJSON(j, r.Request);
  j["revision"] = r.Revision;
}

template <typename R>
void ReceiptFromJSON(const Value& j, R& r) {
  RequestFromJSON(j, r.Request);
  j.at("revision").get_to(r.Revision);
}

}  // namespace

// These eight overloads only forward to the templates above, which keeps the key names in one
// place.
void to_json(Value& j, const RemoteFileDelete& r) { RequestToJSON(j, r); }
void from_json(const Value& j, RemoteFileDelete& r) { RequestFromJSON(j, r); }
void to_json(Value& j, const RemoteFileDeleteReceipt& r) { ReceiptToJSON(j, r); }
void from_json(const Value& j, RemoteFileDeleteReceipt& r) { ReceiptFromJSON(j, r); }
void to_json(Value& j, const RemoteTreeMove& r) { RequestToJSON(j, r); }
void from_json(const Value& j, RemoteTreeMove& r) { RequestFromJSON(j, r); }
void to_json(Value& j, const RemoteTreeReceipt& r) { ReceiptToJSON(j, r); }
void from_json(const Value& j, RemoteTreeReceipt& r) { ReceiptFromJSON(j, r); }

base::Status ValidateRemoteFileDelete(const RemoteFileDelete& r) {
  // The binding is checked first, so its message wins when the path is wrong too.
  TAVREL_TRY(ValidateBinding(r.RootURL, r.UUID, r.BaseRevision, r.OperationID, r.Message));
  if (!RemoteTreePath(r.Source)) return base::Fail("remote delete: canonical non-private relative path required");
  return base::Ok();
}

base::Status ValidateRemoteTreeMove(const RemoteTreeMove& r) {
  TAVREL_TRY(ValidateBinding(r.RootURL, r.UUID, r.BaseRevision, r.OperationID, r.Message));
  if (!RemoteTreePath(r.Source) || !RemoteTreePath(r.Destination)) {
    return base::Fail("remote tree: canonical non-private relative paths required");
  }
  // Comparing in lower case also refuses a move that changes only case, such as "Readme" to
  // "README". The added slash limits the prefix test to whole components: "docs" to "docs/new"
  // overlaps, "docs" to "docs-old" does not.
  const std::string s = detail::LowerASCII(r.Source), d = detail::LowerASCII(r.Destination);
  if (s == d || d.starts_with(s + "/") || s.starts_with(d + "/")) {
    return base::Fail("remote tree: source and destination overlap");
  }
  return base::Ok();
}

// True as soon as the helper's path is absolute. Whether the helper has the needed feature is
// checked later, in each call.
bool ExecClient::RemoteFileDeletesEnabled() const { return base::IsAbsPath(native_svn_path_); }
bool ExecClient::RemoteTreeMovesEnabled() const { return base::IsAbsPath(native_svn_path_); }

// Sends the deletion once and accepts the answer only if it repeats the request. An error after
// the send does not show that nothing was committed; InspectRemoteFileDelete settles that from the
// log.
base::Result<RemoteFileDeleteReceipt> ExecClient::RemoteFileDelete(const base::Context& ctx,
                                                                   const client::RemoteFileDelete& r) {
  TAVREL_TRY(ValidateRemoteFileDelete(r));
  TAVREL_TRY(NativeRequireFeature(ctx, "remote_file_delete_bound_v1"));
  // The "--" ends the options, because a valid source may begin with a dash.
  Receipt a = TAVREL_TRY(opsupport::RemoteInput(
      *this, ctx, {}, std::nullopt,
      {"remote-file-delete", "--url", r.RootURL, "--uuid", r.UUID, "--revision", std::to_string(r.BaseRevision),
       "--operation-id", r.OperationID, "--message", r.Message, "--", r.Source}));
  // Both results are kept instead of returned on failure, so that an unreadable number ends in the
  // same message to inspect before retrying.
  auto rev = opsupport::RevisionValue(a, "revision");
  auto base_rev = opsupport::RevisionValue(a, "base_revision");
  // The tests of rev and base_rev come first because the later ones dereference them. The new
  // revision must lie above the base, and a destination in the answer would mean a different kind
  // of mutation.
  if (!rev || !base_rev || Find(a, "destination") != nullptr || r.BaseRevision >= *rev || *rev > kMaxBase ||
      *base_rev != r.BaseRevision || !StringIs(a, "mutation", "delete-file") || !StringIs(a, "uuid", r.UUID) ||
      !StringIs(a, "root_url", r.RootURL) || !StringIs(a, "operation_id", r.OperationID) ||
      !StringIs(a, "source", r.Source) || !StringIs(a, "message", r.Message)) {
    return base::Fail("remote delete: unrelated commit receipt; inspect before any retry");
  }
  return RemoteFileDeleteReceipt{r, *rev};
}

// An empty optional means that the log after the base does not hold the operation; an error means
// that the question could not be settled. Callers must keep the two apart before they decide to
// send again.
base::Result<std::optional<RemoteFileDeleteReceipt>> ExecClient::InspectRemoteFileDelete(
    const base::Context& ctx, const client::RemoteFileDelete& r) {
  TAVREL_TRY(ValidateRemoteFileDelete(r));
  TAVREL_TRY(NativeRequireFeature(ctx, "remote_file_delete_bound_v1"));
  int64_t head = TAVREL_TRY(
      ReadBinding(*this, ctx, r.RootURL, r.UUID, "remote delete: repository binding changed during inspection"));
  // A head below the base contradicts the state the request was bound to, so it is an error and
  // not an absent receipt.
  if (head < r.BaseRevision || head > kMaxBase) {
    return base::Fail("remote delete: invalid repository revision during inspection");
  }
  if (head == r.BaseRevision) return std::optional<RemoteFileDeleteReceipt>();
  std::vector<LogEntry> log = TAVREL_TRY(ReadLog(*this, ctx, r.RootURL, r.BaseRevision));
  const std::string mismatch = "remote delete: reused operation identifier or mismatched delete receipt";
  auto found =
      TAVREL_TRY(FindByOperation(log, r.BaseRevision, head, r.OperationID, r.Message, "remote delete", mismatch,
                                 [&](const LogEntry& e) -> base::Status {
                                   // A commit that changed anything besides the source is not this
                                   // deletion, even with the right identifier.
                                   if (e.changes.size() != 1) return base::Fail(mismatch);
                                   const LogChange& c = e.changes[0];
                                   // Log paths start at the root with a slash, so the source
                                   // "d/x.txt" must appear as "/d/x.txt".
                                   if (c.path != "/" + r.Source || c.action != "D" || c.copy_path || c.copy_rev) {
                                     return base::Fail("remote delete: mismatched deleted path");
                                   }
                                   return base::Ok();
                                 }));
  if (!found) return std::optional<RemoteFileDeleteReceipt>();
  return std::optional(RemoteFileDeleteReceipt{r, *found});
}

// Follows the same steps as RemoteFileDelete: validate, require the feature, send once, compare
// the answer. The checks stand before the send because nothing here can undo a commit.
base::Result<RemoteTreeReceipt> ExecClient::RemoteTreeMove(const base::Context& ctx, const client::RemoteTreeMove& r) {
  TAVREL_TRY(ValidateRemoteTreeMove(r));
  TAVREL_TRY(NativeRequireFeature(ctx, "remote_tree_move_bound_v1"));
  Receipt a = TAVREL_TRY(opsupport::RemoteInput(
      *this, ctx, {}, std::nullopt,
      {"remote-tree-move", "--url", r.RootURL, "--uuid", r.UUID, "--revision", std::to_string(r.BaseRevision),
       "--operation-id", r.OperationID, "--message", r.Message, "--", r.Source, r.Destination}));
  auto rev = opsupport::RevisionValue(a, "revision");
  auto base_rev = opsupport::RevisionValue(a, "base_revision");
  // Both ends of the move must come back unchanged, since the right source with another
  // destination would be a different move.
  if (!rev || !base_rev || r.BaseRevision >= *rev || *base_rev != r.BaseRevision || !StringIs(a, "uuid", r.UUID) ||
      !StringIs(a, "root_url", r.RootURL) || !StringIs(a, "operation_id", r.OperationID) ||
      !StringIs(a, "source", r.Source) || !StringIs(a, "destination", r.Destination)) {
    return base::Fail("remote tree: invalid or unrelated commit receipt; inspect before any retry");
  }
  return RemoteTreeReceipt{r, *rev};
}

// Answers like InspectRemoteFileDelete, with the same difference between an empty result and an
// error.
base::Result<std::optional<RemoteTreeReceipt>> ExecClient::InspectRemoteTreeMove(const base::Context& ctx,
                                                                                 const client::RemoteTreeMove& r) {
  TAVREL_TRY(ValidateRemoteTreeMove(r));
  TAVREL_TRY(NativeRequireFeature(ctx, "remote_tree_move_bound_v1"));
  int64_t head = TAVREL_TRY(
      ReadBinding(*this, ctx, r.RootURL, r.UUID, "remote tree: repository binding changed during inspection"));
  if (head <= r.BaseRevision) return std::optional<RemoteTreeReceipt>();
  std::vector<LogEntry> log = TAVREL_TRY(ReadLog(*this, ctx, r.RootURL, r.BaseRevision));
  const std::string mismatch = "remote tree: reused operation identifier or mismatched copy/delete receipt";
  auto found = TAVREL_TRY(
      FindByOperation(log, r.BaseRevision, head, r.OperationID, r.Message, "remote tree", mismatch,
                      [&](const LogEntry& e) -> base::Status {
                        // A move is logged as two changes, accepted in either order. Moving "a" to
                        // "b" on base 5 must show "/a" deleted and "/b" added as a copy of "/a" at
                        // revision 5.
                        bool deleted = false, added = false;
                        // With any other number of changes both flags stay false, and the entry is
                        // refused below.
                        if (e.changes.size() == 2) {
                          for (const LogChange& c : e.changes) {
                            if (c.action == "D" && c.path == "/" + r.Source && !c.copy_path && !c.copy_rev)
                              deleted = true;
                            // The copy must come from the base revision exactly, which proves that
                            // the tree moved is the one the request was bound to.
                            if (c.action == "A" && c.path == "/" + r.Destination && c.copy_path == "/" + r.Source &&
                                c.copy_rev && *c.copy_rev == r.BaseRevision) {
                              added = true;
                            }
                          }
                        }
                        if (!deleted || !added) return base::Fail(mismatch);
                        return base::Ok();
                      }));
  if (!found) return std::optional<RemoteTreeReceipt>();
  return std::optional(RemoteTreeReceipt{r, *found});
}

}  // namespace tavrel::client
