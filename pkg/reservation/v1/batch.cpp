// batch.cpp: batch requests and responses, paging, the checks of a response
// against its request and authority, applying a page and assembling chunks.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/reservation/v1/codec.hpp"
#include "pkg/reservation/v1/reservation.hpp"

namespace tavrel::reservation::v1 {

namespace {

using codec::ObjectReader;
using codec::Value;

// Each public check reports a fixed text of its own. EntryResult takes its text as a parameter, so
// the same failed check reads as kBadApply from ApplyBatch and as kBadAssembly from
// ResolveBatchEntry.
constexpr std::string_view kBadEnvelope = "reservation batch does not match request or authority";
constexpr std::string_view kBadApply = "reservation batch does not match request or cache";
constexpr std::string_view kBadAssembly = "invalid reservation assembled content";

// Both schemas pass here. Chunks and unavailable entries belong to v2 alone, which Validate,
// ValidateShape and ValidateBatchEntry each check separately.
bool BatchSchema(std::string_view s) { return s == kBatchSchemaV1 || s == kBatchSchemaV2; }

// Offset 0 is refused because the first chunk arrives inside the page entry itself; a chunk
// request asks for what follows it. With 1 MiB chunks, offset 1048576 passes while 1 and 1048577
// do not.
bool ValidChunkRequest(const BatchChunkRequest& c) {
  return IsBatchID(c.RepoID) && IsBatchHash(c.Version) && c.Offset > 0 && c.Offset <= BatchMaxItemBytes &&
         c.Offset % BatchChunkBytes == 0;
}

// ---- JSON ----

Value ChunkRequestJSON(const BatchChunkRequest& c) {
  Value v = Value::object();
  v["repo_id"] = c.RepoID;
  v["version"] = c.Version;
  v["offset"] = c.Offset;
  return v;
}

// Result, storage_write, chunk and unavailable are left out when unset, while view_generated_at is
// written as null. An entry with none of result, chunk and unavailable tells the client that the
// copy it declared in known still holds.
Value EntryJSON(const BatchEntry& e) {
  Value v = Value::object();
  v["repo_id"] = e.RepoID;
  v["version"] = e.Version;
  if (e.Result) v["result"] = codec::ToJSON(*e.Result);
  v["as_of"] = codec::TimeText(e.AsOf);
  v["generation"] = e.Generation;
  v["view_generated_at"] = e.ViewGeneratedAt ? Value(codec::TimeText(*e.ViewGeneratedAt)) : Value(nullptr);
  if (e.StorageWrite) v["storage_write"] = codec::ToJSON(*e.StorageWrite);
  if (e.Chunk) {
    Value c = Value::object();
    c["offset"] = e.Chunk->Offset;
    c["total"] = e.Chunk->Total;
    // Chunks are cut at byte offsets, so a piece may end in the middle of a UTF-8 sequence and
    // would not be valid JSON text by itself. Base64 carries the bytes unchanged.
    c["data"] = base::json::Base64Encode(e.Chunk->Data);
    v["chunk"] = std::move(c);
  }
  if (!e.Unavailable.empty()) v["unavailable"] = e.Unavailable;
  return v;
}

base::Result<BatchChunkRequest> ChunkRequestFromJSON(const Value& v) {
  BatchChunkRequest c;
  TAVREL_TRY(codec::OnlyKnown(v, {"repo_id", "version", "offset"}));
  ObjectReader r(v, "json");
  TAVREL_TRY(codec::ReadString(r, "repo_id", c.RepoID));
  TAVREL_TRY(codec::ReadString(r, "version", c.Version));
  TAVREL_TRY(codec::ReadInt(r, "offset", c.Offset));
  TAVREL_TRY(r.Finish(/*strict=*/false));
  return c;
}

// Shared by the request and the response, which echo the same chunk object. Without such an object
// out stays unset, and that is how a plain page is told from a chunk exchange.
base::Status ReadChunkRequest(ObjectReader& r, std::optional<BatchChunkRequest>& out) {
  const Value* c = TAVREL_TRY(r.OptionalObject("chunk"));
  if (c != nullptr) out = TAVREL_TRY(ChunkRequestFromJSON(*c));
  return base::Ok();
}

base::Result<BatchChunk> ChunkFromJSON(const Value& v) {
  BatchChunk c;
  TAVREL_TRY(codec::OnlyKnown(v, {"offset", "total", "data"}));
  ObjectReader r(v, "json");
  TAVREL_TRY(codec::ReadInt(r, "offset", c.Offset));
  TAVREL_TRY(codec::ReadInt(r, "total", c.Total));
  std::string data;
  TAVREL_TRY(codec::ReadString(r, "data", data));
  c.Data = TAVREL_TRY(base::json::Base64Decode(data));
  TAVREL_TRY(r.Finish(/*strict=*/false));
  return c;
}

// Converts structure and types but applies no protocol rule. A null gives an empty entry, which
// ValidateShape later refuses because its RepoID does not match the page.
base::Result<BatchEntry> EntryFromJSON(const Value& v) {
  BatchEntry e;
  if (v.is_null()) return e;
  TAVREL_TRY(codec::OnlyKnown(v, {"repo_id", "version", "result", "as_of", "generation", "view_generated_at",
                                  "storage_write", "chunk", "unavailable"}));
  ObjectReader r(v, "json");
  TAVREL_TRY(codec::ReadString(r, "repo_id", e.RepoID));
  TAVREL_TRY(codec::ReadString(r, "version", e.Version));
  if (const Value* res = TAVREL_TRY(r.OptionalObject("result")); res != nullptr) {
    e.Result = TAVREL_TRY(codec::ResultFromJSON(*res));
  }
  TAVREL_TRY(codec::ReadTime(r, "as_of", e.AsOf));
  TAVREL_TRY(codec::ReadString(r, "generation", e.Generation));
  TAVREL_TRY(codec::ReadOptionalTime(r, "view_generated_at", e.ViewGeneratedAt));
  if (const Value* w = TAVREL_TRY(r.OptionalObject("storage_write")); w != nullptr) {
    e.StorageWrite = TAVREL_TRY(codec::StorageWriteFromJSON(*w));
  }
  if (const Value* c = TAVREL_TRY(r.OptionalObject("chunk")); c != nullptr) e.Chunk = TAVREL_TRY(ChunkFromJSON(*c));
  TAVREL_TRY(codec::ReadString(r, "unavailable", e.Unavailable));
  TAVREL_TRY(r.Finish(/*strict=*/false));
  return e;
}

base::Result<BatchRequest> BatchRequestFromJSON(const Value& v) {
  BatchRequest req;
  if (v.is_null()) return req;
  TAVREL_TRY(codec::OnlyKnown(v, {"schema", "scope", "after", "known", "chunk"}));
  ObjectReader r(v, "json");
  TAVREL_TRY(codec::ReadString(r, "schema", req.Schema));
  TAVREL_TRY(codec::ReadString(r, "scope", req.Scope));
  TAVREL_TRY(codec::ReadString(r, "after", req.After));
  if (const Value* known = TAVREL_TRY(r.OptionalObject("known")); known != nullptr) {
    for (auto it = known->begin(); it != known->end(); ++it) {
      if (!it->is_string()) return base::Fail(base::Sprintf("json: member %q of \"known\" must be a string", it.key()));
      // Known is an ordered map, so the order of the members in the text is lost here and Encode
      // writes them sorted by repository.
      req.Known[it.key()] = it->get<std::string>();
    }
  }
  TAVREL_TRY(ReadChunkRequest(r, req.Chunk));
  TAVREL_TRY(r.Finish(/*strict=*/false));
  return req;
}

base::Result<BatchResponse> BatchResponseFromJSON(const Value& v) {
  BatchResponse resp;
  if (v.is_null()) return resp;
  TAVREL_TRY(codec::OnlyKnown(v, {"schema", "server_id", "client_id", "realm_id", "scope", "after", "next",
                                  "repositories", "entries", "chunk"}));
  ObjectReader r(v, "json");
  TAVREL_TRY(codec::ReadString(r, "schema", resp.Schema));
  TAVREL_TRY(codec::ReadString(r, "server_id", resp.ServerID));
  TAVREL_TRY(codec::ReadString(r, "client_id", resp.ClientID));
  TAVREL_TRY(codec::ReadString(r, "realm_id", resp.RealmID));
  TAVREL_TRY(codec::ReadString(r, "scope", resp.Scope));
  TAVREL_TRY(codec::ReadString(r, "after", resp.After));
  TAVREL_TRY(codec::ReadString(r, "next", resp.Next));
  if (const Value* list = TAVREL_TRY(r.OptionalArray("repositories")); list != nullptr) {
    // Set before the loop so that an empty array becomes an empty list rather than an absent one.
    // ValidateShape accepts an empty inventory but refuses a missing one; entries below works the
    // same way.
    resp.Repositories.emplace();
    resp.Repositories->reserve(list->size());
    for (const Value& id : *list) {
      if (!id.is_string()) return base::Fail("json: member \"repositories\" must hold strings");
      resp.Repositories->push_back(id.get<std::string>());
    }
  }
  if (const Value* list = TAVREL_TRY(r.OptionalArray("entries")); list != nullptr) {
    resp.Entries.emplace();
    resp.Entries->reserve(list->size());
    for (const Value& e : *list) resp.Entries->push_back(TAVREL_TRY(EntryFromJSON(e)));
  }
  TAVREL_TRY(ReadChunkRequest(r, resp.Chunk));
  TAVREL_TRY(r.Finish(/*strict=*/false));
  return resp;
}

// ---- checks ----

base::Status ValidateBatchEntry(std::string_view schema, const BatchEntry& e) {
  // An entry with its own result, or with a version only, passes under either schema. The rules
  // below concern the two forms that v2 added.
  if (!e.Chunk && e.Unavailable.empty()) return base::Ok();
  bool ok = false;
  // A chunk or an unavailable mark stands in place of the result, so an entry that carries both is
  // refused.
  if (schema == kBatchSchemaV2 && !e.Result) {
    if (e.Chunk && e.Unavailable.empty()) {
      const BatchChunk& c = *e.Chunk;
      // The data must fill the chunk exactly: a full BatchChunkBytes, or all that is left at the
      // end. For a total of 1048579 at offset 1048576 that is 3 bytes. Offset < Total means a
      // piece holds at least one byte, which is what lets the loop in ResolveBatchEntry advance.
      ok = c.Total >= 1 && c.Total <= BatchMaxItemBytes && c.Offset >= 0 && c.Offset < c.Total &&
           c.Offset % BatchChunkBytes == 0 &&
           static_cast<int64_t>(c.Data.size()) == std::min(c.Total - c.Offset, BatchChunkBytes) && e.AsOf &&
           !e.Generation.empty();
    } else {
      // Reached with no chunk, or with a chunk and an unavailable text together; the latter fails
      // here. kItemTooLarge is the single accepted reason.
      ok = !e.Chunk && e.Unavailable == kItemTooLarge;
    }
  }
  if (!ok) return base::Fail("invalid reservation chunk entry");
  return base::Ok();
}

// Checks a response against itself, without the request. It recomputes the page from the
// response's own inventory and cursor, then requires Next and the entries to agree with it.
// EnvelopeMatches and ApplyBatch dereference Repositories and Entries on the strength of this
// check.
base::Status ValidateShape(const BatchResponse& resp) {
  const auto bad = [] { return base::Fail("invalid reservation batch response"); };
  if (!resp.Repositories || !resp.Entries) return bad();
  // BatchPage also checks the inventory's form, order and size, and that the cursor is listed, so
  // all of those failures end in the same text.
  auto page = BatchPage(*resp.Repositories, resp.After);
  if (!page) return bad();
  if (!BatchSchema(resp.Schema) || !IsBatchHash(resp.Scope) || resp.ServerID.empty() || !IsBatchID(resp.ClientID) ||
      !IsBatchID(resp.RealmID) || resp.Next != page->Next) {
    return bad();
  }
  // The identifiers are moved out after Next has been compared; page->IDs must not be read beyond
  // this point.
  std::vector<std::string> expected = std::move(page->IDs);
  if (resp.Chunk) {
    if (resp.Schema != kBatchSchemaV2 || !ValidChunkRequest(*resp.Chunk) ||
        std::find(expected.begin(), expected.end(), resp.Chunk->RepoID) == expected.end()) {
      return base::Fail("invalid reservation chunk response");
    }
    // A chunk response lists the whole inventory and the page's Next but carries one entry, that
    // of the requested repository. The repository must still lie on the page that After selects.
    expected = {resp.Chunk->RepoID};
  }
  if (resp.Entries->size() != expected.size()) return base::Fail("invalid reservation batch entries");
  // Entries are matched by position, so a swapped pair fails even though both identifiers belong
  // to the page.
  for (size_t i = 0; i < expected.size(); ++i) {
    const BatchEntry& e = (*resp.Entries)[i];
    if (e.RepoID != expected[i] || !IsBatchHash(e.Version)) return base::Fail("invalid reservation batch entry");
    TAVREL_TRY(ValidateBatchEntry(resp.Schema, e));
  }
  return base::Ok();
}

// The shape check runs first because the later lines rely on it: the lists exist, and a chunk
// response has an entry to take with front(). The authority comes from the caller's arguments, not
// from the response.
bool EnvelopeMatches(const BatchRequest& req, const BatchResponse& resp, std::string_view server_id,
                     std::string_view client_id, std::string_view realm_id) {
  if (!req.Validate() || !ValidateShape(resp) || resp.Schema != req.Schema) return false;
  if (resp.Scope != req.Scope || resp.After != req.After) return false;
  if (resp.ServerID != server_id || resp.ClientID != client_id || resp.RealmID != realm_id) return false;
  if (req.Chunk.has_value() != resp.Chunk.has_value()) return false;
  if (req.Chunk) {
    // The shape check leaves exactly one entry for a chunk response.
    const BatchEntry& e = resp.Entries->front();
    // The echoed chunk request must equal the one sent, and the entry must carry the same version
    // and offset. Otherwise pieces of two versions of a result could be joined. A true result also
    // means that the entry has a chunk.
    return *req.Chunk == *resp.Chunk && e.Version == req.Chunk->Version && e.Chunk &&
           e.Chunk->Offset == req.Chunk->Offset;
  }
  // On a plain page a chunk can only be the beginning of an item. A later piece passes the shape
  // check by itself and is refused here.
  return std::none_of(resp.Entries->begin(), resp.Entries->end(),
                      [](const BatchEntry& e) { return e.Chunk && e.Chunk->Offset != 0; });
}

// The entry's result (its own, or the cached one whose version the client
// declared), checked to be the active v3 result the version names, with the
// entry's volatile fields, through the one result validation. Failed checks
// give fail_text; encoding and validation errors are returned as they are.
base::Result<Result> EntryResult(const BatchRequest& req, const BatchEntry& e,
                                 const std::map<std::string, Result>& cache, std::string_view fail_text) {
  Result r;
  if (e.Result) {
    r = *e.Result;
  } else {
    auto cached = cache.find(e.RepoID);
    auto known = req.Known.find(e.RepoID);
    // Both halves are needed: the cache supplies the content, and the request shows that the
    // client declared this very version. A cached result that was not declared, or a declared one
    // that is not cached, fails.
    if (cached == cache.end() || known == req.Known.end() || known->second != e.Version) {
      return base::Fail(std::string(fail_text));
    }
    r = cached->second;
  }
  if (r.RepoID != e.RepoID || r.Schema != kSchemaV3 || r.RepositoryState != "active") {
    return base::Fail(std::string(fail_text));
  }
  // The hash is recomputed from the content, so neither the response's version nor the cache is
  // taken at its word. BatchVersion leaves out the volatile fields, so a cached result with older
  // ones still matches.
  if (BatchVersion(req.Scope, r) != e.Version) return base::Fail(std::string(fail_text));
  // All four fields are overwritten, even with unset values, so nothing of the cached copy's
  // freshness survives. This has to come before ParseResult, which checks the result as the caller
  // will see it.
  r.AsOf = e.AsOf;
  r.Generation = e.Generation;
  r.ViewGeneratedAt = e.ViewGeneratedAt;
  r.StorageWrite = e.StorageWrite;
  return ParseResult(Encode(r));
}

// Hashes the view's canonical text with generated_at as the zero time. The
// view is encoded as it is and the one member's value replaced in the text:
// a copy of a view of thousands of repositories would cost more than its
// encoding. Its carried operations (always the last member) are raw JSON
// kept as their writer spelled them, escapes included, so only the members
// before them take the short escapes. A quotation mark inside an encoded
// string is always escaped, and no member before these two holds raw JSON,
// so the first match of each key below is the member itself.
base::Status HashCanonicalView(const clientview::View& view, base::Sha256Stream& h) {
  const std::string text = TAVREL_TRY(clientview::Encode(view, clientview::Layout::kCompact));
  const std::string_view all = text;
  constexpr std::string_view kGenerated = ",\"generated_at\":";
  constexpr std::string_view kOps = ",\"active_operations\":";
  const size_t gen_at = all.find(kGenerated);
  if (gen_at == std::string_view::npos) return base::Fail("encode client view: generated_at is missing");
  const size_t value_at = gen_at + kGenerated.size();
  // value_at is the opening quotation mark, so the search starts one past it, and the added 1 puts
  // value_end just behind the closing mark.
  const size_t value_end = all.find('"', value_at + 1) + 1;  // a time holds no escapes
  // Without the operations member find gives npos, and the minimum turns that into the end of the
  // text. The last Update then hashes an empty piece.
  const size_t ops_at = std::min(all.find(kOps, value_end), all.size());
  const auto members = [&h](std::string_view part) {
    // A part without such an escape goes into the hash directly; a copy is made just for a part
    // that needs rewriting.
    if (part.find("\\u000") == std::string_view::npos) {
      h.Update(part);
    } else {
      h.Update(codec::ShortControlEscapes(std::string(part)));
    }
  };
  members(all.substr(0, value_at));
  h.Update("\"");
  h.Update(codec::kZeroTimeText);
  h.Update("\"");
  members(all.substr(value_end, ops_at - value_end));
  h.Update(all.substr(ops_at));
  return base::Ok();
}

}  // namespace

// Parsing alone would admit other spellings, such as upper case. Comparing with the printed form
// leaves one spelling per identifier, which matters because identifiers are compared, sorted and
// used as map keys as plain strings.
bool IsBatchID(std::string_view s) {
  auto id = base::Uuid::Parse(s);
  return id && id->String() == s;
}

// This is the form of a SHA-256 hex digest in lower case, as BatchScope and BatchVersion return
// it. Versions are compared as text, so upper case is refused rather than folded.
bool IsBatchHash(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The count of Known is checked before its members are walked. A request that breaks several rules
// reports the first in this order: envelope, chunk, known versions.
base::Status BatchRequest::Validate() const {
  if (!BatchSchema(Schema) || !IsBatchHash(Scope) || (!After.empty() && !IsBatchID(After)) ||
      Known.size() > BatchMaxRepositories) {
    return base::Fail("invalid reservation batch request");
  }
  if (Chunk && (Schema != kBatchSchemaV2 || !ValidChunkRequest(*Chunk))) {
    return base::Fail("invalid reservation chunk request");
  }
  for (const auto& [repo, version] : Known) {
    if (!IsBatchID(repo) || !IsBatchHash(version)) return base::Fail("invalid reservation batch known version");
  }
  return base::Ok();
}

// Data after the first JSON value is an error. Decoding does not apply the protocol rules, so the
// caller still has to call Validate.
base::Status DecodeExactlyOne(std::string_view bytes, BatchRequest& out) {
  Value v = TAVREL_TRY(codec::DecodeOne(bytes));
  out = TAVREL_TRY(BatchRequestFromJSON(v));
  return base::Ok();
}

base::Status DecodeExactlyOne(std::string_view bytes, BatchResponse& out) {
  Value v = TAVREL_TRY(codec::DecodeOne(bytes));
  out = TAVREL_TRY(BatchResponseFromJSON(v));
  return base::Ok();
}

std::string Encode(const BatchRequest& r) {
  // Members appear in the text in the order they are assigned here, and empty optional ones are
  // left out. A first page without known versions is just schema and scope.
  Value v = Value::object();
  v["schema"] = r.Schema;
  v["scope"] = r.Scope;
  if (!r.After.empty()) v["after"] = r.After;
  if (!r.Known.empty()) {
    Value known = Value::object();
    for (const auto& [repo, version] : r.Known) known[repo] = version;
    v["known"] = std::move(known);
  }
  if (r.Chunk) v["chunk"] = ChunkRequestJSON(*r.Chunk);
  return codec::Canonical(v);
}

// After and Next are written even when empty, and absent lists become null, so a malformed
// response can still be encoded. ParseBatchResponse is where it is refused.
std::string Encode(const BatchResponse& r) {
  Value v = Value::object();
  v["schema"] = r.Schema;
  v["server_id"] = r.ServerID;
  v["client_id"] = r.ClientID;
  v["realm_id"] = r.RealmID;
  v["scope"] = r.Scope;
  v["after"] = r.After;
  v["next"] = r.Next;
  v["repositories"] = r.Repositories ? Value(*r.Repositories) : Value(nullptr);
  if (r.Entries) {
    Value list = Value::array();
    for (const BatchEntry& e : *r.Entries) list.push_back(EntryJSON(e));
    v["entries"] = std::move(list);
  } else {
    v["entries"] = nullptr;
  }
  if (r.Chunk) v["chunk"] = ChunkRequestJSON(*r.Chunk);
  return codec::Canonical(v);
}

// The cursor is the last identifier of the previous page, not an index. With nine repositories and
// pages of four, the cursor on the fourth gives five to eight, with the eighth as Next; the cursor
// on the eighth gives the ninth and an empty Next.
base::Result<Page> BatchPage(const std::vector<std::string>& inventory, std::string_view cursor) {
  if (inventory.size() > BatchMaxRepositories) return base::Fail("reservation inventory exceeds limit");
  size_t start = 0;
  bool found = false;
  for (size_t i = 0; i < inventory.size(); ++i) {
    // Strictly ascending order excludes duplicates too, so the cursor can match one place at most.
    // The loop runs on after a match because the rest of the inventory has to be checked as well.
    if (!IsBatchID(inventory[i]) || (i > 0 && !(inventory[i - 1] < inventory[i]))) {
      return base::Fail("invalid reservation inventory");
    }
    if (!cursor.empty() && inventory[i] == cursor) {
      start = i + 1;
      found = true;
    }
  }
  // A cursor on the last identifier is an error, not an empty page: the page that ended there had
  // an empty Next. An empty inventory with no cursor is valid and gives an empty page.
  if (!cursor.empty() && (!found || start == inventory.size())) return base::Fail("invalid reservation cursor");
  Page page;
  const size_t end = std::min(inventory.size(), start + BatchSize);
  page.IDs.assign(inventory.begin() + static_cast<ptrdiff_t>(start), inventory.begin() + static_cast<ptrdiff_t>(end));
  // end < inventory.size() means that this page is full, so back() has an element to return.
  if (end < inventory.size()) page.Next = page.IDs.back();
  return page;
}

// The size is checked before any parsing. The result is sound in itself only;
// ValidateBatchEnvelope, ApplyBatch or ResolveBatchEntry must still tie it to a request and an
// authority.
base::Result<BatchResponse> ParseBatchResponse(std::string_view bytes) {
  if (bytes.size() > BatchMaxResponseBytes) return base::Fail("reservation batch response exceeds limit");
  BatchResponse resp;
  TAVREL_TRY(DecodeExactlyOne(bytes, resp));
  TAVREL_TRY(ValidateShape(resp));
  return resp;
}

base::Status ValidateBatchEnvelope(const BatchRequest& req, const BatchResponse& resp, std::string_view server_id,
                                   std::string_view client_id, std::string_view realm_id) {
  if (!EnvelopeMatches(req, resp, server_id, client_id, realm_id)) return base::Fail(std::string(kBadEnvelope));
  return base::Ok();
}

// Returns the results of this page alone and leaves the cache as it is; merging them is up to the
// caller. One bad entry fails the whole call, so no partial page comes back.
base::Result<std::map<std::string, Result>> ApplyBatch(const BatchRequest& req, const BatchResponse& resp,
                                                       std::string_view server_id, std::string_view client_id,
                                                       std::string_view realm_id,
                                                       const std::map<std::string, Result>& cache) {
  const auto bad = [] { return base::Fail(std::string(kBadApply)); };
  if (req.Chunk || !EnvelopeMatches(req, resp, server_id, client_id, realm_id)) return bad();
  auto page = BatchPage(*resp.Repositories, req.After);
  if (!page || page->Next != resp.Next || page->IDs.size() != resp.Entries->size()) return bad();
  std::map<std::string, Result> out;
  for (size_t i = 0; i < page->IDs.size(); ++i) {
    const BatchEntry& e = (*resp.Entries)[i];
    // A chunked or unavailable entry has no result to apply, so a page that holds one is refused
    // as a whole. ResolveBatchEntry handles such entries one at a time.
    if (e.RepoID != page->IDs[i] || !IsBatchHash(e.Version) || e.Chunk || !e.Unavailable.empty()) return bad();
    out[e.RepoID] = TAVREL_TRY(EntryResult(req, e, cache, kBadApply));
  }
  return out;
}

base::Result<Result> ResolveBatchEntry(const base::Context& ctx, const BatchRequest& req, const BatchResponse& page,
                                       const BatchEntry& entry, std::string_view server_id, std::string_view client_id,
                                       std::string_view realm_id, const std::map<std::string, Result>& cache,
                                       const BatchChunkFetcher& fetch) {
  const auto bad = [] { return base::Fail(std::string(kBadAssembly)); };
  TAVREL_TRY(ctx.Err());
  TAVREL_TRY(ValidateBatchEnvelope(req, page, server_id, client_id, realm_id));
  auto found = std::find_if(page.Entries->begin(), page.Entries->end(),
                            [&](const BatchEntry& e) { return e.RepoID == entry.RepoID; });
  if (found == page.Entries->end()) return bad();
  // The caller's entry serves just to name the repository. Work goes on with a copy of the page's
  // own entry, which the envelope check has covered.
  BatchEntry e = *found;
  TAVREL_TRY(ValidateBatchEntry(req.Schema, e));
  if (!e.Unavailable.empty()) return base::Fail("reservation item exceeds bounded assembly limit");
  if (e.Chunk) {
    // If req itself asked for a chunk, the envelope check has forced an offset above 0 and the
    // call ends here. Assembly starts from a plain page.
    if (e.Chunk->Offset != 0 || !fetch) return bad();
    const int64_t total = e.Chunk->Total;
    // Reserved once at the announced total (bounded by the entry rule).
    std::string buffer;
    buffer.reserve(static_cast<size_t>(total));
    buffer.append(e.Chunk->Data, 0, static_cast<size_t>(std::min<int64_t>(total, e.Chunk->Data.size())));
    int64_t offset = static_cast<int64_t>(buffer.size());
    while (offset < total) {
      TAVREL_TRY(ctx.Err());
      // The copy keeps the scope, cursor and known versions, so the answer must describe the same
      // page. The offset is a whole number of chunks here, because each piece before the last is
      // full.
      BatchRequest next = req;
      next.Chunk = BatchChunkRequest{.RepoID = e.RepoID, .Version = e.Version, .Offset = offset};
      BatchResponse resp = TAVREL_TRY(fetch(ctx, next));
      TAVREL_TRY(ValidateBatchEnvelope(next, resp, server_id, client_id, realm_id));
      const BatchChunk& piece = *resp.Entries->front().Chunk;
      // The inventory, Next and total must stay as the page gave them for every piece. A change
      // means that the server moved on between requests, and the pieces may not belong together.
      if (*resp.Repositories != *page.Repositories || resp.Next != page.Next || piece.Total != total) return bad();
      const int64_t n = std::min<int64_t>(static_cast<int64_t>(piece.Data.size()), total - offset);
      buffer.append(piece.Data, 0, static_cast<size_t>(n));
      offset += n;
    }
    Result assembled;
    TAVREL_TRY(DecodeExactlyOne(buffer, assembled));
    // The volatile fields belong to the entry and lie outside the version's hash. Content that
    // brings its own is refused instead of being overwritten unnoticed.
    if (assembled.AsOf || !assembled.Generation.empty() || assembled.ViewGeneratedAt || assembled.StorageWrite) {
      return bad();
    }
    // From here the entry looks like one that came with its result, so the same EntryResult checks
    // apply, the recomputed version among them.
    e.Result = std::move(assembled);
    e.Chunk.reset();
  }
  TAVREL_TRY(ctx.Err());
  return EntryResult(req, e, cache, kBadAssembly);
}

// The view is part of the hash, and BatchVersion hashes the scope, so a change in the view, such
// as a renamed repository, gives every result a new version. Versions declared under the old scope
// then no longer match.
base::Result<std::string> BatchScope(std::string_view server_id, const clientview::View& view) {
  base::Sha256Stream h;
  h.Update("{\"Server\":" + codec::Canonical(Value(std::string(server_id))) + ",\"View\":");
  TAVREL_TRY(HashCanonicalView(view, h));
  h.Update("}");
  return h.HexDigest();
}

// The four fields cleared here are those that a BatchEntry carries beside the result. A server can
// therefore renew them by sending the unchanged version without the content.
std::string BatchVersion(std::string_view scope, const Result& result) {
  Result content = result;
  content.AsOf.reset();
  content.Generation.clear();
  content.ViewGeneratedAt.reset();
  content.StorageWrite.reset();
  base::Sha256Stream h;
  h.Update("{\"Scope\":" + codec::Canonical(Value(std::string(scope))) + ",\"Result\":");
  h.Update(Encode(content));
  h.Update("}");
  return h.HexDigest();
}

std::vector<std::string> BatchInventory(const clientview::View& view) {
  std::vector<std::string> out;
  for (const clientview::Repository& r : view.Repositories) {
    if (r.State == "active") out.push_back(r.RepoID);
  }
  // BatchPage requires ascending order, and the view's own order is not relied on. Repeated
  // identifiers are not removed here; BatchPage refuses them.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tavrel::reservation::v1
