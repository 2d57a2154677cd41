// view.cpp: the client view's JSON form, its rules and the cache file.
#include <fcntl.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/base/url.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/clientview/clientview.hpp"
#include "pkg/realmalias/realmalias.hpp"

namespace tavrel::clientview {

namespace {

using base::json::ObjectReader;
using base::json::Value;

// Converts a client view between JSON text, a View value and the cache file, and refuses views
// that break its rules. Decode parses the text, ReadView fills in the members and leaves missing
// ones at their zero value, and Validate judges the result; Load does the same for a file. Encode
// goes the other way without validating, so StoreIfNewer validates first, compares the view with
// the cached one and only then replaces the file. The first rule that fails ends the work, and its
// error goes up to the caller.
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";
// Counted in decoded characters, not bytes: a name of 80 two-byte letters takes 160 bytes and
// still fits. The two limits below count bytes.
constexpr size_t kMaxDisplayNameRunes = 80;
constexpr size_t kMaxLockPathBytes = 4096;
constexpr size_t kMaxLockIDBytes = 2048;

bool IsUUID(std::string_view s) { return base::Uuid::Parse(s).has_value(); }

bool OneOf(std::string_view s, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (s == a) return true;
  }
  return false;
}

// The explicit length matters: the set begins with a NUL, and a view built from the bare literal
// would end there and search for nothing.
bool HasNulCrLf(std::string_view s) { return s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos; }

// Trimming can only shorten, so an equal size means that there was nothing to trim.
bool HasSurroundingSpace(std::string_view s) { return base::TrimSpace(s).size() != s.size(); }

// Empty, or already what the alias rule makes of it.
bool CanonicalAlias(std::string_view alias) {
  if (alias.empty()) return true;
  // An alias that would normalise to something else is refused rather than corrected.
  auto normalized = realmalias::Normalize(alias);
  return normalized && *normalized == alias;
}

// A repository address the client may reach: Subversion over SSH as one of
// the two service accounts, the port taken from the client profile and
// never from the address. 0 when allowed, 1 for the transport rule, 2 for a
// password in the user part.
int CheckRepositoryURL(std::string_view url) {
  auto parts = base::SplitURL(url);
  if (!parts) return 1;
  // An address that breaks one of these conditions gets 1 even if it also holds a password; 2 is
  // left for an address whose only fault is the password.
  if (parts->scheme != "svn+ssh" || parts->host.empty() || parts->has_port || !parts->has_user ||
      (parts->user != "_tavrel-client" && parts->user != "_tavrel-data") || parts->has_query || parts->has_fragment) {
    return 1;
  }
  return parts->has_password ? 2 : 0;
}

bool ValidLockPath(std::string_view p) {
  if (p.empty() || p.size() > kMaxLockPathBytes || HasSurroundingSpace(p)) return false;
  if (p.starts_with('/') || p.find('\\') != std::string_view::npos || HasNulCrLf(p)) return false;
  // The path must already be in its clean form, so "a//b" and "a/./b" are refused. That gives a
  // file one spelling.
  if (base::CleanPath(p) != p) return false;
  // A leading ".." survives cleaning, so the comparison above lets it through and it needs its own
  // check.
  return p != "." && p != ".." && !p.starts_with("../");
}

// The id is taken as opaque text: only its length in bytes, surrounding blanks and NUL or
// line-break characters are judged.
bool ValidLockID(std::string_view id) {
  return !id.empty() && id.size() <= kMaxLockIDBytes && !HasSurroundingSpace(id) && !HasNulCrLf(id);
}

// The second range is DEL and the C1 controls. In UTF-8 the latter take two bytes, so this needs a
// decoded character, not a byte.
bool IsControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// Checks one repository on its own and against the view's role. The seen set is shared by the
// calls for all the repositories, and an error names the index so that the entry can be found.
base::Status ValidateRepository(const View& v, size_t i, std::unordered_set<std::string>& seen) {
  const Repository& r = v.Repositories[i];
  if (!IsUUID(r.RepoID)) return base::Fail(base::Sprintf("repositories[%d].repo_id must be UUID", i));
  // The insertion both detects a duplicate and records the id; the filled set later tells
  // ValidateRequest which repositories the view contains.
  if (!seen.insert(r.RepoID).second) return base::Fail(base::Sprintf("repositories[%d].repo_id is duplicated", i));
  // Looser than the rule for the server's name: blanks around the text are accepted as long as
  // something is left without them.
  if (base::TrimSpace(r.DisplayName).empty() || HasNulCrLf(r.DisplayName)) {
    return base::Fail(base::Sprintf("repositories[%d].display_name is invalid", i));
  }
  switch (CheckRepositoryURL(r.URL)) {
    case 1: return base::Fail(base::Sprintf("repositories[%d].url must use restricted svn+ssh transport", i));
    case 2: return base::Fail(base::Sprintf("repositories[%d].url contains a password", i));
    default: break;
  }
  if (r.Access != "r" && r.Access != "rw")
    return base::Fail(base::Sprintf("repositories[%d].access must be r or rw", i));
  // The role caps the single entries: under "ro" one entry with "rw" makes the whole view invalid.
  if (v.ClientRole == "ro" && r.Access != "r") {
    return base::Fail(base::Sprintf("repositories[%d].access exceeds global read-only role", i));
  }
  if (!OneOf(r.State, {"initializing", "active", "disabled", "revoked"})) {
    return base::Fail(base::Sprintf("repositories[%d].state is invalid", i));
  }
  // An empty text stands for an absent member, here and in the optional members below.
  if (!r.OwnerRealmID.empty() && !IsUUID(r.OwnerRealmID)) {
    return base::Fail(base::Sprintf("repositories[%d].owner_realm_id must be UUID", i));
  }
  if (!OneOf(r.AttachmentPolicy, {"", "optional", "required"})) {
    return base::Fail(base::Sprintf("repositories[%d].attachment_policy is invalid", i));
  }
  if (!OneOf(r.EditingPolicy, {"", "lock_required"})) {
    return base::Fail(base::Sprintf("repositories[%d].editing_policy is invalid", i));
  }
  if (!ValidPurpose(r.Purpose)) return base::Fail(base::Sprintf("repositories[%d].purpose is invalid", i));
  // A parent is accepted only on an "upload_shelf", and a repository cannot be its own parent.
  if (!r.ParentRepoID.empty() &&
      (!IsUUID(r.ParentRepoID) || r.Purpose != "upload_shelf" || r.ParentRepoID == r.RepoID)) {
    return base::Fail(base::Sprintf("repositories[%d].parent_repo_id is invalid", i));
  }
  return base::Ok();
}

// Must run after the repositories have been validated, because repos is complete only then; with
// an unfinished set, a valid request would be refused as not projected.
base::Status ValidateRequest(const View& v, size_t i, const std::unordered_set<std::string>& repos,
                             std::unordered_set<std::string>& seen) {
  const LockReleaseRequest& q = v.LockReleaseRequests[i];
  if (!IsUUID(q.RequestID)) return base::Fail(base::Sprintf("lock_release_requests[%d].request_id must be UUID", i));
  if (!seen.insert(q.RequestID).second) {
    return base::Fail(base::Sprintf("lock_release_requests[%d].request_id is duplicated", i));
  }
  // A request may refer only to a repository of the same view.
  if (!repos.contains(q.RepoID))
    return base::Fail(base::Sprintf("lock_release_requests[%d].repo_id is not projected", i));
  if (!ValidLockPath(q.Path)) return base::Fail(base::Sprintf("lock_release_requests[%d].path is invalid", i));
  if (!ValidLockID(q.ObservedLockID)) {
    return base::Fail(base::Sprintf("lock_release_requests[%d].observed_lock_id is invalid", i));
  }
  if (q.Role != "requester" && q.Role != "holder") {
    return base::Fail(base::Sprintf("lock_release_requests[%d].role is invalid", i));
  }
  if (!CanonicalAlias(q.CounterpartyRealmAlias)) {
    return base::Fail(base::Sprintf("lock_release_requests[%d].counterparty_realm_alias is invalid", i));
  }
  if (!OneOf(q.State, {"pending", "accepted", "dismissed", "expired", "stale", "lock_gone"})) {
    return base::Fail(base::Sprintf("lock_release_requests[%d].state is invalid", i));
  }
  // A zero time sorts before every other, so a missing updated_at or
  // expires_at fails here too.
  const auto instant = [](const Time& t) { return t ? t->time : base::WallTime::min(); };
  // CreatedAt is tested first since the comparisons read through it. An update may coincide with
  // the creation, but the expiry must be later: created at 12:00, an update at 12:00 passes and an
  // expiry at 12:00 fails.
  if (!q.CreatedAt || instant(q.UpdatedAt) < q.CreatedAt->time || instant(q.ExpiresAt) <= q.CreatedAt->time) {
    return base::Fail(base::Sprintf("lock_release_requests[%d] timestamps are invalid", i));
  }
  return base::Ok();
}

// ---- reading ----

base::Status ReadString(ObjectReader& r, std::string_view key, std::string& out) {
  std::optional<std::string> s = TAVREL_TRY(r.OptionalString(key));
  // An absent or null member leaves out as it was, which is empty in a fresh record.
  if (s) out = std::move(*s);
  return base::Ok();
}

base::Status ReadTime(ObjectReader& r, std::string_view key, Time& out) {
  std::optional<std::string> s = TAVREL_TRY(r.OptionalString(key));
  // Absent, null and the zero time all become an empty Time, so the rules have only one form of
  // "missing" to test for.
  if (!s || base::IsZeroTimeText(*s)) {
    out.reset();
    return base::Ok();
  }
  // Text that is present but is not a time is a reading error at once; it does not pass as
  // missing.
  base::ZonedTime t = TAVREL_TRY(base::ParseRFC3339(*s));
  // A zero offset is written back as "Z", whichever way it was read.
  if (t.offset_seconds == 0) t.utc_z = true;
  out = t;
  return base::Ok();
}

// Each element of an array, as compact JSON text. The array is first laid
// out compactly, so elements are split at the commas of its own level.
base::Result<std::vector<std::string>> RawElements(std::string_view raw) {
  // With the whitespace outside strings gone, the pieces between commas need no trimming. For
  // [{"a":1,"b":2},3] the comma at index 7 lies at depth 1 and is passed over; the one at index 14
  // lies at depth 0 and ends the first element, {"a":1,"b":2}. The rest, 3, is added after the
  // loop.
  const std::string compact = TAVREL_TRY(base::json::Reformat(raw, {.indent = -1, .escape_html = true}));
  std::vector<std::string> out;
  if (compact.size() <= 2) return out;  // "[]"
  int depth = 0;
  bool in_string = false;
  size_t start = 1;
  // Starts after the opening bracket and stops before the closing one, so depth 0 is the array's
  // own level.
  for (size_t i = 1; i + 1 < compact.size(); ++i) {
    const char c = compact[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string. Brackets and commas
        // inside strings are passed over by the same branch.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      out.emplace_back(compact.substr(start, i - start));
      start = i + 1;
    }
  }
  // No comma follows the last element, so the loop never adds it. The early return above keeps an
  // empty array from yielding one empty element here.
  out.emplace_back(compact.substr(start, compact.size() - 1 - start));
  return out;
}

// A member added here also needs its line in EncodeRepository; otherwise the cache would drop it,
// and StoreIfNewer would not see that it had changed.
base::Result<Repository> ReadRepository(const Value& v) {
  Repository rec;
  // A null element becomes an empty record, which validation then refuses for its missing repo_id.
  if (v.is_null()) return rec;
  ObjectReader r(v, "json");
  TAVREL_TRY(ReadString(r, "repo_id", rec.RepoID));
  TAVREL_TRY(ReadString(r, "display_name", rec.DisplayName));
  TAVREL_TRY(ReadString(r, "url", rec.URL));
  TAVREL_TRY(ReadString(r, "access", rec.Access));
  TAVREL_TRY(ReadString(r, "state", rec.State));
  TAVREL_TRY(ReadString(r, "owner_realm_id", rec.OwnerRealmID));
  TAVREL_TRY(ReadString(r, "attachment_policy", rec.AttachmentPolicy));
  TAVREL_TRY(ReadString(r, "metadata_digest", rec.MetadataDigest));
  TAVREL_TRY(ReadString(r, "editing_policy", rec.EditingPolicy));
  TAVREL_TRY(ReadString(r, "purpose", rec.Purpose));
  TAVREL_TRY(ReadString(r, "parent_repo_id", rec.ParentRepoID));
  TAVREL_TRY(r.Finish(/*strict=*/true));
  return rec;
}

// Reads without judging: missing times stay empty until ValidateRequest compares them. As with
// repositories, each member has its counterpart in EncodeRequest.
base::Result<LockReleaseRequest> ReadRequest(const Value& v) {
  LockReleaseRequest rec;
  if (v.is_null()) return rec;
  ObjectReader r(v, "json");
  TAVREL_TRY(ReadString(r, "request_id", rec.RequestID));
  TAVREL_TRY(ReadString(r, "repo_id", rec.RepoID));
  TAVREL_TRY(ReadString(r, "path", rec.Path));
  TAVREL_TRY(ReadString(r, "observed_lock_id", rec.ObservedLockID));
  TAVREL_TRY(ReadString(r, "role", rec.Role));
  TAVREL_TRY(ReadString(r, "counterparty_realm_alias", rec.CounterpartyRealmAlias));
  TAVREL_TRY(ReadString(r, "state", rec.State));
  TAVREL_TRY(ReadTime(r, "created_at", rec.CreatedAt));
  TAVREL_TRY(ReadTime(r, "updated_at", rec.UpdatedAt));
  TAVREL_TRY(ReadTime(r, "expires_at", rec.ExpiresAt));
  TAVREL_TRY(r.Finish(/*strict=*/true));
  return rec;
}

// Appends what read makes of each element and stops at the first that fails. An absent or null
// list leaves out empty, so it cannot be told from an empty one afterwards.
template <class T, class F>
base::Status ReadList(ObjectReader& r, std::string_view key, std::vector<T>& out, F read) {
  const Value* list = TAVREL_TRY(r.OptionalArray(key));
  if (list == nullptr) return base::Ok();
  for (const Value& e : *list) out.push_back(TAVREL_TRY(read(e)));
  return base::Ok();
}

// The members of the document; null or absent members keep their zero
// value, so that the rules, not the reader, judge what is missing.
base::Result<View> ReadView(const Value& v, std::string_view first_value) {
  View view;
  ObjectReader r(v, "json");
  TAVREL_TRY(ReadString(r, "schema", view.Schema));
  TAVREL_TRY(ReadString(r, "server_display_name", view.ServerDisplayName));
  TAVREL_TRY(ReadString(r, "client_id", view.ClientID));
  TAVREL_TRY(ReadString(r, "realm_id", view.RealmID));
  TAVREL_TRY(ReadString(r, "realm_alias", view.RealmAlias));
  std::optional<int64_t> generation = TAVREL_TRY(r.OptionalInt("generation"));
  // A missing generation becomes 0, which Validate refuses because generations start at 1.
  view.Generation = generation.value_or(0);
  TAVREL_TRY(ReadTime(r, "generated_at", view.GeneratedAt));
  TAVREL_TRY(ReadString(r, "minimum_client_version", view.MinimumClientVersion));
  TAVREL_TRY(ReadString(r, "client_role", view.ClientRole));
  const Value* caps = TAVREL_TRY(r.OptionalObject("capabilities"));
  // Absent capabilities stay distinct from an object without the flag: the former lets a normal
  // client create repositories, the latter reads as false and forbids it.
  if (caps != nullptr) {
    ObjectReader cr(*caps, "json");
    std::optional<bool> can = TAVREL_TRY(cr.OptionalBool("can_create_repositories"));
    TAVREL_TRY(cr.Finish(/*strict=*/true));
    view.Capabilities = Capabilities{.CanCreateRepositories = can.value_or(false)};
  }
  TAVREL_TRY(ReadList(r, "repositories", view.Repositories, ReadRepository));
  TAVREL_TRY(ReadList(r, "lock_release_requests", view.LockReleaseRequests, ReadRequest));
  const Value* ops = TAVREL_TRY(r.OptionalArray("active_operations"));
  // A null or absent list stays empty as an optional and is written back as null, while [] is kept
  // as a list without elements.
  if (ops != nullptr) {
    // The elements are kept as written, not as decoded: numbers and escapes
    // must survive the cache unchanged. When the key repeats, the last one
    // is the one decoded.
    auto members = TAVREL_TRY(base::json::RawMembers(first_value, {.max_bytes = SIZE_MAX, .allow_trailing = true}));
    std::string_view raw;
    // Runs to the end without a break on purpose, so that the last of several equal keys wins.
    for (const auto& [name, text] : members) {
      if (name == "active_operations") raw = text;
    }
    view.ActiveOperations = TAVREL_TRY(RawElements(raw));
  }
  TAVREL_TRY(r.Finish(/*strict=*/true));
  return view;
}

// ---- writing ----

std::string TimeText(const Time& t) { return t ? base::FormatRFC3339Nano(*t) : std::string(kZeroTimeText); }

Value EncodeRepository(const Repository& r) {
  Value v = Value::object();
  v["repo_id"] = r.RepoID;
  v["display_name"] = r.DisplayName;
  v["url"] = r.URL;
  v["access"] = r.Access;
  v["state"] = r.State;
  // Absent members are read as empty text, so leaving empty ones out loses nothing when the cache
  // is read again. The five members above are written even when empty.
  const auto optional = [&v](const char* key, const std::string& s) {
    if (!s.empty()) v[key] = s;
  };
  optional("owner_realm_id", r.OwnerRealmID);
  optional("attachment_policy", r.AttachmentPolicy);
  optional("metadata_digest", r.MetadataDigest);
  optional("editing_policy", r.EditingPolicy);
  optional("purpose", r.Purpose);
  optional("parent_repo_id", r.ParentRepoID);
  return v;
}

Value EncodeRequest(const LockReleaseRequest& q) {
  Value v = Value::object();
  v["request_id"] = q.RequestID;
  v["repo_id"] = q.RepoID;
  v["path"] = q.Path;
  v["observed_lock_id"] = q.ObservedLockID;
  v["role"] = q.Role;
  // Left out when empty, like the optional members of a repository.
  if (!q.CounterpartyRealmAlias.empty()) v["counterparty_realm_alias"] = q.CounterpartyRealmAlias;
  v["state"] = q.State;
  v["created_at"] = TimeText(q.CreatedAt);
  v["updated_at"] = TimeText(q.UpdatedAt);
  v["expires_at"] = TimeText(q.ExpiresAt);
  return v;
}

}  // namespace

base::Status ValidateServerDisplayName(std::string_view name) {
  // The messages leave out their subject, so that each caller can put its own before them, as
  // View::Validate does.
  if (name.empty() || HasSurroundingSpace(name)) {
    return base::Fail("must be non-empty and have no surrounding whitespace");
  }
  size_t runes = 0;
  bool control = false;
  const bool valid = base::ValidUTF8(name);
  // The loop is entered only for valid UTF-8, so every step decodes a whole character and moves
  // forward.
  for (std::string_view rest = name; valid && !rest.empty();) {
    const base::DecodedRune d = base::DecodeRune(rest);
    // Remembered rather than returned at once, so that the length is reported first: 81 characters
    // with a tab among them get the length message.
    control = control || IsControl(d.rune);
    ++runes;
    rest.remove_prefix(d.size);
  }
  if (!valid || runes > kMaxDisplayNameRunes) {
    return base::Fail(base::Sprintf("must be valid UTF-8 and at most %d characters", kMaxDisplayNameRunes));
  }
  if (control) return base::Fail("must not contain control characters");
  return base::Ok();
}

// Empty is allowed and means that no purpose was given.
bool ValidPurpose(std::string_view purpose) { return OneOf(purpose, {"", "upload_shelf", "upload_trash"}); }

// Stops at the first broken rule. The schema comes first, so a document of another format is
// reported as such and not by whichever member it happens to lack.
base::Status View::Validate() const {
  if (Schema != kSchema) return base::Fail(base::Sprintf("unsupported client view schema %q", Schema));
  if (auto st = ValidateServerDisplayName(ServerDisplayName); !st) {
    return base::Fail(base::Errorf("client view server_display_name: %w", st.error()));
  }
  if (!IsUUID(ClientID)) return base::Fail("client view client_id must be UUID");
  if (!IsUUID(RealmID)) return base::Fail("client view realm_id must be UUID");
  if (!CanonicalAlias(RealmAlias)) return base::Fail("client view realm_alias is invalid");
  if (Generation < 1 || !GeneratedAt) return base::Fail("client view generation and generated_at are required");
  if (ClientRole != "normal" && ClientRole != "ro") return base::Fail("client view client_role must be normal or ro");
  // Absent capabilities are accepted with the read-only role; only an explicit permission
  // contradicts it.
  if (ClientRole == "ro" && Capabilities && Capabilities->CanCreateRepositories) {
    return base::Fail("client view read-only role cannot create repositories");
  }
  // Filled by the first loop and read by the second, so the two must keep this order.
  std::unordered_set<std::string> repos;
  for (size_t i = 0; i < Repositories.size(); ++i) TAVREL_TRY(ValidateRepository(*this, i, repos));
  std::unordered_set<std::string> requests;
  for (size_t i = 0; i < LockReleaseRequests.size(); ++i) TAVREL_TRY(ValidateRequest(*this, i, repos, requests));
  return base::Ok();
}

// The role decides before the flag does. A normal client without capabilities may create
// repositories; with them, the flag decides.
bool View::CanCreateRepositories() const {
  if (ClientRole == "ro") return false;
  return Capabilities ? Capabilities->CanCreateRepositories : true;
}

// Parses twice: once for the first value alone, then for the input as a whole. Rules are checked
// last, and their errors go out without the "decode client view" prefix.
base::Result<View> Decode(std::string_view input) {
  // Like a reader cut off after the limit: what lies beyond is never seen.
  const std::string_view data = input.substr(0, kMaxDocumentBytes);

  // The first value decides decoding errors; only then does what follows it
  // count, so a broken object is reported as such even with junk after it.
  base::json::DecodeOptions first;
  first.max_bytes = kMaxDocumentBytes;
  first.allow_trailing = true;
  auto value = base::json::Decode(data, first);
  if (!value) return base::Fail(base::Errorf("decode client view: %w", value.error()));
  // The raw text goes along with the parsed value because the active operations are copied from it
  // rather than from the value.
  auto view = ReadView(*value, data);
  if (!view) return base::Fail(base::Errorf("decode client view: %w", view.error()));
  base::json::DecodeOptions whole;
  whole.max_bytes = kMaxDocumentBytes;
  // The first value has already parsed under the same limit, so a failure now comes from what
  // stands after it.
  if (!base::json::Decode(data, whole)) return base::Fail("client view contains trailing data");
  TAVREL_TRY(view->Validate());
  return std::move(*view);
}

// Returns only views that passed Validate, so a caller need not check again.
base::Result<View> Load(const std::filesystem::path& path) {
  // The error of opening goes up unchanged, so that callers can recognise a missing file by it;
  // StoreIfNewer and CachedOrNone both depend on that. Links are refused here.
  const base::UniqueFd fd = TAVREL_TRY(base::OpenRegularFile(path, base::FileLinks::kRefuse));
  auto data = base::ReadPrefix(fd.get(), path, kMaxDocumentBytes);
  if (!data) return base::Fail(base::Errorf("decode client view: %w", data.error()));
  return Decode(*data);
}

// Does not validate: a view with missing members is encoded as it is. It can still fail, when a
// carried operation is not valid JSON.
base::Result<std::string> Encode(const View& view, Layout layout) {
  // Built member by member so that the carried operations go out as they
  // were read; the indented form is the same text laid out again.
  std::vector<std::pair<std::string_view, std::string>> members;
  // The same options with which RawElements laid out the operations when they were read.
  const base::json::EncodeOptions compact{.indent = -1, .escape_html = true};
  const auto put = [&](std::string_view key, const Value& v) {
    members.emplace_back(key, base::json::Encode(v, compact));
  };
  put("schema", view.Schema);
  put("server_display_name", view.ServerDisplayName);
  put("client_id", view.ClientID);
  put("realm_id", view.RealmID);
  if (!view.RealmAlias.empty()) put("realm_alias", view.RealmAlias);
  put("generation", view.Generation);
  // A missing time goes out as kZeroTimeText instead of being left out.
  put("generated_at", TimeText(view.GeneratedAt));
  if (!view.MinimumClientVersion.empty()) put("minimum_client_version", view.MinimumClientVersion);
  put("client_role", view.ClientRole);
  if (view.Capabilities) {
    Value caps = Value::object();
    caps["can_create_repositories"] = view.Capabilities->CanCreateRepositories;
    put("capabilities", caps);
  }
  Value repos = Value::array();
  for (const Repository& r : view.Repositories) repos.push_back(EncodeRepository(r));
  // Written even when empty, unlike the lock release requests below.
  put("repositories", repos);
  if (!view.LockReleaseRequests.empty()) {
    Value requests = Value::array();
    for (const LockReleaseRequest& q : view.LockReleaseRequests) requests.push_back(EncodeRequest(q));
    put("lock_release_requests", requests);
  }
  // Keeps null and [] apart, as ReadView does.
  std::string ops = "null";
  if (view.ActiveOperations) {
    ops = "[";
    for (const std::string& raw : *view.ActiveOperations) {
      // A length above 1 means that an element already follows the bracket; the object below
      // places its commas in the same way.
      if (ops.size() > 1) ops += ',';
      ops += TAVREL_TRY(base::json::Reformat(raw, compact));
    }
    ops += ']';
  }
  members.emplace_back("active_operations", std::move(ops));

  std::string out = "{";
  for (const auto& [key, text] : members) {
    if (out.size() > 1) out += ',';
    out += base::json::Encode(Value(std::string(key)), compact);
    out += ':';
    out += text;
  }
  out += '}';
  // StoreIfNewer compares views in this form and writes the indented one to the cache.
  if (layout == Layout::kCompact) return out;
  return base::json::Reformat(out, {.indent = 2, .escape_html = true, .trailing_newline = true});
}

// Returns true when it wrote and false when the cache already holds the same view. With generation
// 2 cached, 3 is written, an identical 2 returns false, and a different 2 or any 1 fails.
base::Result<bool> StoreIfNewer(const std::filesystem::path& path, const View& next) {
  TAVREL_TRY(next.Validate());
  auto current = Load(path);
  if (current) {
    // Checked before the generation, since generations can only be compared between views of the
    // same client and realm.
    if (next.ClientID != current->ClientID || next.RealmID != current->RealmID) {
      return base::Fail("client view identity changed");
    }
    if (next.Generation < current->Generation) return base::Fail("client view generation rollback");
    if (next.Generation == current->Generation) {
      // Both sides are encoded anew, so the layout of the cached file does not count, only its
      // content.
      const std::string a = TAVREL_TRY(Encode(next, Layout::kCompact));
      const std::string b = TAVREL_TRY(Encode(*current, Layout::kCompact));
      if (a == b) return false;
      return base::Fail("client view generation conflicts with cached content");
    }
  } else if (!base::IsNotExist(current.error())) {
    // Only a missing file counts as an empty cache. One that cannot be read, or that breaks the
    // rules, is reported and not overwritten, because its identity and generation could not be
    // compared.
    return base::Fail(current.error());
  }

  // Encoded before anything is written, so a failure here leaves the old cache as it was.
  const std::string bytes = TAVREL_TRY(Encode(next, Layout::kIndented));
  base::AtomicWriteOptions opts = base::StateFileStyle(".view-");
  // On the first store the cache directory may not exist yet.
  opts.create_dir = true;
  // The file is replaced as a whole, so a reader finds either the old view or the new one.
  TAVREL_TRY(base::WriteFileAtomic(path, bytes, opts));
  return true;
}

// Separates "nothing cached yet", a success without a value, from a cache that exists but cannot
// be used, which stays an error.
base::Result<std::optional<View>> CachedOrNone(const std::filesystem::path& path) {
  auto view = Load(path);
  if (view) return std::optional<View>(std::move(*view));
  if (base::IsNotExist(view.error())) return std::optional<View>();
  return base::Fail(view.error());
}

}  // namespace tavrel::clientview
