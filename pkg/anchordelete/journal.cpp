// journal.cpp: the file-delete records, their digests and the intent's
// validation.
#include "pkg/anchordelete/journal.hpp"
#include "pkg/anchordelete/session.hpp"
#include "pkg/base/unicode.hpp"

#include <charconv>

#include "pkg/anchortree/identity.hpp"
#include "pkg/base/uuid.hpp"

namespace tavrel::anchordelete {

namespace {

namespace json = base::json;
namespace ev = anchorevidence;

// Turns the records of one file delete into JSON and back, computes the digest that ties later
// records to their intent, and checks an intent against the attachment it claims to belong to.
// Readers demand exact member sets, and IntentFromJSON also encodes its result again and compares,
// so a parsed intent yields the digest of the bytes it came from. The requested, receipt and
// completed records carry that digest beside their own data. ValidateIntent ties the parts
// together: callback, delete request, scanner snapshot and parent folders must all describe the
// same file under the same root.
constexpr int64_t kMaxRevision = 2147483647;

// Uppercase digits are refused, so a hash has one accepted spelling and can be compared as plain
// text.
bool LowerHex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Converts the number and prints it again, accepting the text only if both spellings match. "42"
// passes; "042" parses to 42 but prints as "42" and fails. Trailing characters, zero, negatives
// and values beyond int64 fail too.
bool PositiveCanonical(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && ec == std::errc{} && end == s.data() + s.size() && v > 0 && std::to_string(v) == s;
}

json::Value ObjectJSON(const MoveObject& o) {
  json::Value v = json::Value::object();
  v["Path"] = o.Path;
  v["ID"] = ev::ObjectIDJSON(o.ID);
  v["Directory"] = o.Directory;
  v["RemoteIdentity"] = o.RemoteIdentity;
  v["Size"] = o.Size;
  return v;
}

base::Result<MoveObject> ObjectFromJSON(const json::Value& v) {
  // The member check comes before the v.at("ID") lookup below, and it also turns away records with
  // extra keys. A new field must be added here, in ObjectJSON and in the reads below together.
  TAVREL_TRY(ev::ExactMembers(v, {"Path", "ID", "Directory", "RemoteIdentity", "Size"}));
  MoveObject o;
  o.Path = TAVREL_TRY(ev::Text(v, "Path"));
  o.ID = TAVREL_TRY(ev::ObjectIDFromJSON(v.at("ID")));
  o.Directory = TAVREL_TRY(ev::Bool(v, "Directory"));
  o.RemoteIdentity = TAVREL_TRY(ev::Text(v, "RemoteIdentity"));
  o.Size = TAVREL_TRY(ev::Signed(v, "Size"));
  return o;
}

// The full path of the file as the helper names it, folded for comparison.
std::string FoldedPath(const std::string& wc, const std::string& source) {
  // Normalising works on the text alone and does not consult the disk, so symbolic links are not
  // resolved. With "/srv/wc" and "Docs/A.txt" the result is "/srv/wc/docs/a.txt".
  return base::ToLower((std::filesystem::path(wc) / source).lexically_normal().string());
}

}  // namespace

json::Value RemoteDeleteJSON(const client::RemoteFileDelete& r) {
  json::Value v = json::Value::object();
  v["root_url"] = r.RootURL;
  v["uuid"] = r.UUID;
  v["base_revision"] = r.BaseRevision;
  v["operation_id"] = r.OperationID;
  v["source"] = r.Source;
  v["message"] = r.Message;
  return v;
}

base::Result<client::RemoteFileDelete> RemoteDeleteFromJSON(const json::Value& v) {
  TAVREL_TRY(ev::ExactMembers(v, {"root_url", "uuid", "base_revision", "operation_id", "source", "message"}));
  client::RemoteFileDelete r;
  r.RootURL = TAVREL_TRY(ev::Text(v, "root_url"));
  r.UUID = TAVREL_TRY(ev::Text(v, "uuid"));
  r.BaseRevision = TAVREL_TRY(ev::Signed(v, "base_revision"));
  r.OperationID = TAVREL_TRY(ev::Text(v, "operation_id"));
  r.Source = TAVREL_TRY(ev::Text(v, "source"));
  r.Message = TAVREL_TRY(ev::Text(v, "message"));
  return r;
}

json::Value ServerReceiptJSON(const client::RemoteFileDeleteReceipt& r) {
  // The receipt is flat: "revision" sits beside the request's own members instead of wrapping
  // them, so a key added to RemoteDeleteJSON appears here as well and must join the list in
  // ServerReceiptFromJSON.
  json::Value v = RemoteDeleteJSON(r.Request);
  v["revision"] = r.Revision;
  return v;
}

base::Result<client::RemoteFileDeleteReceipt> ServerReceiptFromJSON(const json::Value& v) {
  TAVREL_TRY(
      ev::ExactMembers(v, {"root_url", "uuid", "base_revision", "operation_id", "source", "message", "revision"}));
  client::RemoteFileDeleteReceipt r;
  // RemoteDeleteFromJSON accepts exactly the request's members, so it gets a copy without
  // "revision"; v itself stays whole for the read of the revision below.
  json::Value request = v;
  request.erase("revision");
  r.Request = TAVREL_TRY(RemoteDeleteFromJSON(request));
  r.Revision = TAVREL_TRY(ev::Signed(v, "revision"));
  return r;
}

json::Value IntentJSON(const Intent& in) {
  json::Value v = json::Value::object();
  v["Schema"] = in.Schema;
  v["ServerID"] = in.ServerID;
  v["RepoID"] = in.RepoID;
  v["AttachmentID"] = in.AttachmentID;
  v["WC"] = in.WC;
  v["ProviderPID"] = in.ProviderPID;
  v["Root"] = ev::ObjectIDJSON(in.Root);
  v["Callback"] = CallbackJSON(in.Cb);
  v["Delete"] = RemoteDeleteJSON(in.Delete);
  v["Snapshot"] = watcher::ToJSON(in.Snapshot);
  json::Value parents = json::Value::array();
  // Array order is part of the digest and must stay nearest folder first, because ValidateIntent
  // compares the entries by index.
  for (const MoveObject& o : in.Parents) parents.push_back(ObjectJSON(o));
  v["Parents"] = std::move(parents);
  // Optional members are left out when empty or zero, which gives each such state one encoding. A
  // stored "LocalBaseRevision": 0 is therefore refused on reading, since encoding it again drops
  // the key. Writing defaults here would change the digest of intents that lack these values.
  if (!in.TreeSHA256.empty()) v["TreeSHA256"] = in.TreeSHA256;
  if (!in.ManifestIdentity.empty()) v["ManifestIdentity"] = in.ManifestIdentity;
  if (in.LocalBaseRevision != 0) v["LocalBaseRevision"] = in.LocalBaseRevision;
  if (!in.ContentSHA1.empty()) v["ContentSHA1"] = in.ContentSHA1;
  if (!in.ContentUSN.empty()) v["ContentUSN"] = in.ContentUSN;
  return v;
}

base::Result<Intent> IntentFromJSON(const json::Value& v) {
  TAVREL_TRY(ev::ExactMembers(v,
                              {"Schema", "ServerID", "RepoID", "AttachmentID", "WC", "ProviderPID", "Root", "Callback",
                               "Delete", "Snapshot", "Parents"},
                              {"TreeSHA256", "ManifestIdentity", "LocalBaseRevision", "ContentSHA1", "ContentUSN"}));
  Intent in;
  in.Schema = TAVREL_TRY(ev::Text(v, "Schema"));
  in.ServerID = TAVREL_TRY(ev::Text(v, "ServerID"));
  in.RepoID = TAVREL_TRY(ev::Text(v, "RepoID"));
  in.AttachmentID = TAVREL_TRY(ev::Text(v, "AttachmentID"));
  in.WC = TAVREL_TRY(ev::Text(v, "WC"));
  in.ProviderPID = TAVREL_TRY(ev::Unsigned<uint32_t>(v, "ProviderPID"));
  in.Root = TAVREL_TRY(ev::ObjectIDFromJSON(v.at("Root")));
  in.Cb = TAVREL_TRY(CallbackFromJSON(v.at("Callback")));
  in.Delete = TAVREL_TRY(RemoteDeleteFromJSON(v.at("Delete")));
  in.Snapshot = TAVREL_TRY(watcher::FileDeleteSnapshotFromJSON(v.at("Snapshot")));
  const json::Value& parents = v.at("Parents");
  if (!parents.is_array()) return base::Fail(std::string(ev::kErrUnknownMember));
  for (const json::Value& p : parents) in.Parents.push_back(TAVREL_TRY(ObjectFromJSON(p)));
  if (v.contains("TreeSHA256")) in.TreeSHA256 = TAVREL_TRY(ev::Text(v, "TreeSHA256"));
  if (v.contains("ManifestIdentity")) in.ManifestIdentity = TAVREL_TRY(ev::Text(v, "ManifestIdentity"));
  if (v.contains("LocalBaseRevision")) in.LocalBaseRevision = TAVREL_TRY(ev::Signed(v, "LocalBaseRevision"));
  if (v.contains("ContentSHA1")) in.ContentSHA1 = TAVREL_TRY(ev::Text(v, "ContentSHA1"));
  if (v.contains("ContentUSN")) in.ContentUSN = TAVREL_TRY(ev::Text(v, "ContentUSN"));
  // A record whose encoding differs from what was read (an omitted member
  // written out, a reordered key) is not the record that was digested.
  if (ev::Encode(IntentJSON(in)) != ev::Encode(v)) return base::Fail(std::string(ev::kErrUnknownMember));
  return in;
}

base::Result<std::string> IntentDigest(const Intent& in) {
  // Whatever the digest call fails with is reported as the size limit, so callers see a single
  // message.
  base::Result<std::string> d = ev::Digest(IntentJSON(in), ev::kRecordLimit);
  if (!d) return base::Fail("file deletion evidence exceeds limit");
  return d;
}

json::Value ReceiptRecordJSON(const std::string& digest, const client::RemoteFileDeleteReceipt& r) {
  json::Value v = json::Value::object();
  v["Schema"] = kReceiptSchema;
  v["IntentSHA256"] = digest;
  v["Receipt"] = ServerReceiptJSON(r);
  return v;
}

json::Value RequestedRecordJSON(const std::string& digest) {
  json::Value v = json::Value::object();
  v["Schema"] = kRequestedSchema;
  v["IntentSHA256"] = digest;
  return v;
}

json::Value CompletedRecordJSON(const std::string& digest, const Callback& cb) {
  json::Value v = json::Value::object();
  v["Schema"] = kCompletedSchema;
  v["IntentSHA256"] = digest;
  v["Callback"] = CallbackJSON(cb);
  return v;
}

bool ValidReceipt(const client::RemoteFileDeleteReceipt& receipt, const client::RemoteFileDelete& request) {
  // The new revision must be strictly above the base: for base 10 a receipt of 11 passes and 10
  // fails. Comparing the whole request also ties the receipt to this operation ID, not merely to
  // the same path.
  return receipt.Request == request && request.BaseRevision < receipt.Revision && receipt.Revision <= kMaxRevision;
}

std::vector<std::string> Parents(std::string_view source) {
  std::vector<std::string> out;
  std::string_view rest = source;
  // Each pass cuts the last component off what remains. "a/b/c.txt" gives "a/b", then "a", and the
  // loop ends when no slash is left; "c.txt" gives just the final ".".
  for (size_t at = rest.rfind('/'); at != std::string_view::npos; at = rest.rfind('/')) {
    rest = rest.substr(0, at);
    out.emplace_back(rest);
  }
  out.emplace_back(".");
  return out;
}

base::Status ValidateIntent(const Intent& in, const localrepo::Record& record, const ev::ObjectID& root) {
  const Callback& cb = in.Cb;
  base::Result<base::Uuid> session = base::Uuid::Parse(cb.Session);
  // One mismatch anywhere yields the same binding error. The empty checks keep two blank IDs from
  // counting as a match, the file must not be the root itself, and the requesting process must
  // differ from the provider. The session is tested before it is dereferenced, and printing it
  // back refuses other spellings of the same UUID.
  const bool bound =
      in.Schema == kIntentSchema && !in.ServerID.empty() && in.ServerID == record.ServerID && !in.RepoID.empty() &&
      in.RepoID == record.RepoID && !in.AttachmentID.empty() && in.AttachmentID == record.OperationID &&
      in.WC == record.LocalPath && std::filesystem::path(in.WC).is_absolute() &&
      std::filesystem::path(in.WC).lexically_normal().string() == in.WC && root == in.Root && root.Index != 0 &&
      cb.Volume == root.Volume && cb.RootFileID == root.Index && cb.FileID != 0 && cb.FileID != root.Index &&
      in.ProviderPID != 0 && cb.ProcessID != 0 && cb.ProcessID != in.ProviderPID && cb.Flags == 0 &&
      cb.RequestKey != 0 && session && !session->IsNil() && session->String() == cb.Session &&
      base::ToLower(cb.NormalizedPath) == FoldedPath(in.WC, in.Delete.Source) && in.Delete.RootURL == record.RepoURL;
  if (!bound) return base::Fail(Fixed(kErrBinding));
  TAVREL_TRY(client::ValidateRemoteFileDelete(in.Delete));
  const anchortree::ParsedAnchorIdentity id = anchortree::ParseAnchorRemoteIdentity(cb.Identity);
  // The placeholder may be older than the delete's base but not newer: identity revision 117 with
  // base 120 is accepted, 121 with base 120 is not.
  if (!id.ok || id.path != in.Delete.Source || id.revision <= 0 || in.Delete.BaseRevision < id.revision) {
    return base::Fail(Fixed(kErrIdentity));
  }
  // Zero means no local base was recorded. Otherwise it must lie between the identity's revision
  // and the delete's base, both included: with 117 and 120, 118 passes while 116 and 121 fail.
  if (in.LocalBaseRevision != 0 &&
      (in.LocalBaseRevision < id.revision || in.LocalBaseRevision > in.Delete.BaseRevision)) {
    return base::Fail(Fixed(kErrLocalBase));
  }
  if (!in.ManifestIdentity.empty()) {
    const anchortree::ParsedAnchorIdentity m = anchortree::ParseAnchorRemoteIdentity(in.ManifestIdentity);
    // The manifest may name a later revision of the file than the placeholder does, up to the
    // delete's base, but path and size must be unchanged.
    if (!m.ok || m.path != id.path || m.revision < id.revision || m.revision > in.Delete.BaseRevision ||
        m.size != id.size) {
      return base::Fail(Fixed(kErrManifestIdentity));
    }
  }
  // Hash and USN come as a pair: a hash needs a valid USN, and a USN without a hash is refused.
  // Both empty means that no content proof is claimed.
  if (!in.ContentSHA1.empty()) {
    if (!LowerHex(in.ContentSHA1, 40)) return base::Fail(Fixed(kErrContentProof));
    if (!PositiveCanonical(in.ContentUSN)) return base::Fail(Fixed(kErrContentUSN));
  } else if (!in.ContentUSN.empty()) {
    return base::Fail(Fixed(kErrContentIncomplete));
  }
  TAVREL_TRY(watcher::ValidateFileDeleteSnapshot(&in.Snapshot, in.WC));
  if (in.Snapshot.Source != in.Delete.Source) return base::Fail(Fixed(kErrScannerSelection));
  const std::vector<std::string> parents = Parents(in.Delete.Source);
  // Sizes are compared first, so the loop below can index both vectors with i.
  if (in.Parents.size() != parents.size()) return base::Fail(Fixed(kErrParentsIncomplete));
  for (size_t i = 0; i < parents.size(); ++i) {
    const MoveObject& p = in.Parents[i];
    // Every entry must be a plain folder on the root's volume, in the order Parents() gives. For
    // "a/b/c.txt" entry 0 is "a/b", entry 1 is "a" and entry 2 is ".", whose ID must be the root's
    // own.
    if (p.Path != parents[i] || !p.Directory || !p.RemoteIdentity.empty() || p.Size != 0 || p.ID.Index == 0 ||
        p.ID.Volume != root.Volume || (p.Path == "." && p.ID.Index != root.Index)) {
      return base::Fail(Fixed(kErrParentsDiffer));
    }
  }
  // The digest value is dropped; the call is here so that an intent too large to be digested fails
  // validation.
  TAVREL_TRY(IntentDigest(in));
  return base::Ok();
}

}  // namespace tavrel::anchordelete
