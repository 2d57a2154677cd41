// The batch protocol: request and paging rules, response shape, the
// envelope against request and authority, applying a page over the cache
// and assembling a chunked entry through a real fetcher loop.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testing/result_matchers.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/reservation/v1/reservation.hpp"

namespace tavrel::reservation::v1 {
namespace {

using testing::IsOk;

// The server's identifier only has to be non-empty, so a plain name will do. The client and the
// realm must be canonical UUIDs, and the scope 64 lower case hex digits.
const std::string kServer = "srv-home";
const std::string kClient = "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";
const std::string kRealmID = "4c1e0a52-3b7d-4d2a-8f0e-1d2c3b4a5f60";
const std::string kScope(64, 'c');

Time When(std::string_view text) { return base::ParseRFC3339(text).value(); }

// Identifiers in ascending order: 00000000-0000-4000-8000-0000000000NN.
std::string RepoN(int n) { return base::Sprintf("00000000-0000-4000-8000-%012d", n); }

// The numbers are padded to twelve digits, so counting upwards also gives ascending strings, as
// BatchPage demands. RepoN(10) sorts after RepoN(9).
std::vector<std::string> Inventory(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(RepoN(i));
  return out;
}

// An active v3 result as the server keeps it.
Result Active(const std::string& repo, std::string comment = "") {
  Result r;
  r.Schema = std::string(kSchemaV3);
  r.RepoID = repo;
  r.RepositoryState = "active";
  // The token contains the repository's identifier, so contents differ between repositories. The
  // comment is the knob for size: a long one pushes the encoded result over a chunk limit.
  r.Reservations = std::vector<Reservation>{{.Path = "docs/a.txt", .Token = "t-" + repo, .Comment = comment}};
  r.OwnershipDetail = "not indexed";
  // As_of and generation are set because the result validation at the end of EntryResult refuses a
  // result like this one without them.
  r.AsOf = When("2026-03-01T10:00:00Z");
  r.Generation = "g-1";
  return r;
}

// The server's side of a page: the results of the page, a version only for
// what the client already knows, and the first chunk of what is larger than
// chunk_over bytes.
BatchResponse Serve(const BatchRequest& req, const std::vector<std::string>& inventory,
                    const std::map<std::string, Result>& results, size_t chunk_over = SIZE_MAX) {
  BatchResponse resp{.Schema = req.Schema,
                     .ServerID = kServer,
                     .ClientID = kClient,
                     .RealmID = kRealmID,
                     .Scope = req.Scope,
                     .After = req.After,
                     .Repositories = inventory};
  // The helper expects a valid inventory and cursor. Next comes from the same paging function that
  // the checks use, so an untouched response agrees with them.
  Page page = BatchPage(inventory, req.After).value();
  resp.Next = page.Next;
  resp.Entries.emplace();
  for (const std::string& id : page.IDs) {
    const Result& r = results.at(id);
    // The version is computed from the full result, volatile fields included, since BatchVersion
    // clears them itself. The same fields travel in the entry.
    BatchEntry e{.RepoID = id, .Version = BatchVersion(req.Scope, r), .AsOf = r.AsOf, .Generation = r.Generation};
    e.ViewGeneratedAt = r.ViewGeneratedAt;
    e.StorageWrite = r.StorageWrite;
    auto known = req.Known.find(id);
    // The content sent is what the version covers. The four fields cleared here are the ones
    // EntryResult puts back from the entry.
    Result content = r;
    content.AsOf.reset();
    content.Generation.clear();
    content.ViewGeneratedAt.reset();
    content.StorageWrite.reset();
    const std::string encoded = Encode(content);
    // Tested before the size, so a large item that the client already holds costs no chunk. The
    // entry then has neither result nor chunk.
    if (known != req.Known.end() && known->second == e.Version) {
      // the client's copy stands
    } else if (encoded.size() > chunk_over) {
      // Total is the size of the whole encoded content, while Data holds at most the first chunk.
      // Content over chunk_over but under 1 MiB is a chunked entry that is complete in one piece.
      e.Chunk = BatchChunk{.Offset = 0,
                           .Total = static_cast<int64_t>(encoded.size()),
                           .Data = encoded.substr(0, static_cast<size_t>(BatchChunkBytes))};
    } else {
      e.Result = content;
    }
    resp.Entries->push_back(std::move(e));
  }
  return resp;
}

// The smallest valid v2 request, with no cursor, known versions or chunk. Tests add one property
// at a time to it.
BatchRequest FirstPage() { return BatchRequest{.Schema = std::string(kBatchSchemaV2), .Scope = kScope}; }

// The upper case, braced and undashed forms all spell the same identifier as kClient and are
// refused for their spelling alone.
TEST(BatchIdentifiers, AcceptOnlyTheCanonicalForms) {
  EXPECT_TRUE(IsBatchID(kClient));
  EXPECT_FALSE(IsBatchID("6F1C2D3E-4B5A-4C6D-8E7F-9A0B1C2D3E4F"));
  EXPECT_FALSE(IsBatchID("{" + kClient + "}"));
  EXPECT_FALSE(IsBatchID("6f1c2d3e4b5a4c6d8e7f9a0b1c2d3e4f"));
  // The same undashed text passes the looser IsUUID, which shows that the refusal above comes from
  // the canonical form and not from the digits.
  EXPECT_TRUE(IsUUID("6f1c2d3e4b5a4c6d8e7f9a0b1c2d3e4f"));
  EXPECT_TRUE(IsBatchHash(std::string(64, 'f')));
  EXPECT_FALSE(IsBatchHash(std::string(64, 'F')));
  // The lengths on both sides of 64 use valid digits, so the length alone is what fails.
  EXPECT_FALSE(IsBatchHash(std::string(63, 'f')));
  EXPECT_FALSE(IsBatchHash(std::string(66, 'f')));
}

TEST(BatchRequest, ValidatesInOrder) {
  // The repository and version are well formed, so the offset alone decides the outcome unless a
  // case changes something else.
  const auto chunk = [](int64_t offset) {
    BatchRequest r = FirstPage();
    r.Chunk = BatchChunkRequest{.RepoID = RepoN(1), .Version = std::string(64, 'a'), .Offset = offset};
    return r;
  };
  std::map<std::string, std::string> full;
  for (const std::string& id : Inventory(4096)) full[id] = std::string(64, 'a');
  std::map<std::string, std::string> over = full;
  // The extra key differs in its fourth group, so it is canonical and collides with none of the
  // 4096. The count is then the one rule broken.
  over[base::Sprintf("00000000-0000-4000-9000-%012d", 1)] = std::string(64, 'a');
  // An empty error stands for success, since ErrorText is compared with it directly.
  struct Case {
    std::string name;
    BatchRequest req;
    std::string error;
  };
  // The accepted cases sit right beside the refused ones: 4096 and 4097 known versions, offsets of
  // 1 MiB and 1 MiB + 1. The case beyond the largest item is still a multiple of the chunk size,
  // so it is the upper bound that refuses it.
  const std::vector<Case> cases = {
      {"first page", FirstPage(), ""},
      {"v1 with a cursor", {.Schema = std::string(kBatchSchemaV1), .Scope = kScope, .After = RepoN(4)}, ""},
      {"4096 known", {.Schema = std::string(kBatchSchemaV1), .Scope = kScope, .Known = full}, ""},
      {"4097 known",
       {.Schema = std::string(kBatchSchemaV1), .Scope = kScope, .Known = over},
       "invalid reservation batch request"},
      {"other schema", {.Schema = "tavrel.reservation/v3", .Scope = kScope}, "invalid reservation batch request"},
      {"scope in upper case",
       {.Schema = std::string(kBatchSchemaV2), .Scope = std::string(64, 'C')},
       "invalid reservation batch request"},
      {"cursor not canonical",
       {.Schema = std::string(kBatchSchemaV2), .Scope = kScope, .After = "{" + RepoN(1) + "}"},
       "invalid reservation batch request"},
      {"chunk at the largest offset", chunk(BatchMaxItemBytes), ""},
      {"chunk at 1 MiB", chunk(BatchChunkBytes), ""},
      {"chunk at 1", chunk(1), "invalid reservation chunk request"},
      {"chunk at 1 MiB + 1", chunk(BatchChunkBytes + 1), "invalid reservation chunk request"},
      {"chunk at 0", chunk(0), "invalid reservation chunk request"},
      {"chunk beyond the largest item", chunk(BatchMaxItemBytes + BatchChunkBytes),
       "invalid reservation chunk request"},
      {"chunk in v1",
       [&] {
         // Starts from a chunk request that is valid in v2, so the schema is the sole cause of the
         // refusal.
         BatchRequest r = chunk(BatchChunkBytes);
         r.Schema = std::string(kBatchSchemaV1);
         return r;
       }(),
       "invalid reservation chunk request"},
      {"chunk of a bad version",
       [&] {
         BatchRequest r = chunk(BatchChunkBytes);
         // A version in a chunk request must be a full hash, because the answer's entry is later
         // compared with it.
         r.Chunk->Version = "v";
         return r;
       }(),
       "invalid reservation chunk request"},
      {"known under a bad key",
       {.Schema = std::string(kBatchSchemaV2), .Scope = kScope, .Known = {{"repo", std::string(64, 'a')}}},
       "invalid reservation batch known version"},
      {"known with a bad version",
       {.Schema = std::string(kBatchSchemaV2), .Scope = kScope, .Known = {{RepoN(1), "1"}}},
       "invalid reservation batch known version"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::ErrorText(c.req.Validate()), c.error) << c.name;
}

TEST(BatchRequest, EncodesTheWireFormAndDecodesStrictly) {
  BatchRequest r = FirstPage();
  r.After = RepoN(4);
  // Inserted in descending order on purpose. The expected text lists RepoN(5) first, because the
  // map sorts its keys.
  r.Known = {{RepoN(9), std::string(64, 'b')}, {RepoN(5), std::string(64, 'a')}};
  r.Chunk = BatchChunkRequest{.RepoID = RepoN(5), .Version = std::string(64, 'a'), .Offset = BatchChunkBytes};
  // The whole text is compared, which fixes the order of the members as well as their names. The
  // offset is written as the number 1048576.
  const std::string want = R"({"schema":"tavrel.reservation-batch/v2","scope":")" + kScope + R"(","after":")" +
                           RepoN(4) + R"(","known":{")" + RepoN(5) + R"(":")" + std::string(64, 'a') + R"(",")" +
                           RepoN(9) + R"(":")" + std::string(64, 'b') + R"("},"chunk":{"repo_id":")" + RepoN(5) +
                           R"(","version":")" + std::string(64, 'a') + R"(","offset":1048576}})";
  EXPECT_EQ(Encode(r), want);
  BatchRequest back;
  // The way back is checked on the literal text rather than on Encode's output, so a mistake
  // shared by both directions would still show.
  ASSERT_THAT(DecodeExactlyOne(want, back), IsOk());
  EXPECT_EQ(back, r);
  // The empty cursor, empty known map and absent chunk leave no trace in the text, not even as
  // null.
  EXPECT_EQ(Encode(FirstPage()), R"({"schema":"tavrel.reservation-batch/v2","scope":")" + kScope + R"("})");
  // Unknown members are refused at the top level and, in the next check, inside the chunk object.
  // The schema "x" raises no complaint, because decoding leaves the protocol rules to Validate.
  EXPECT_EQ(base::ErrorText(DecodeExactlyOne(R"({"schema":"x","page":1})", back)), "json: unknown field \"page\"");
  EXPECT_EQ(base::ErrorText(DecodeExactlyOne(R"({"chunk":{"offset":1,"size":2}})", back)),
            "json: unknown field \"size\"");
  // The first value is complete and valid here; the second one behind it is what makes the
  // decoding fail.
  EXPECT_EQ(base::ErrorText(DecodeExactlyOne(want + "[]", back)),
            "reservation protocol: unexpected data after the JSON value");
}

// Covers where pages begin and end, and which inventories and cursors are refused.
TEST(BatchPage, WalksTheInventory) {
  struct Case {
    std::string name;
    std::vector<std::string> inventory;
    std::string cursor;
    std::vector<std::string> page;
    std::string next;
    std::string error;
  };
  std::vector<std::string> descending = {RepoN(2), RepoN(1)};
  // The letter A in the first group is the one thing wrong with this identifier. A single element
  // has no order to break.
  std::vector<std::string> upper = {"0000000A-0000-4000-8000-000000000001"};
  // Nine identifiers split into four, four and one, with Next naming the last one shown until the
  // end is reached. Exactly four give an empty Next at once, so a reader is not sent on to an
  // empty page.
  const std::vector<Case> cases = {
      {"empty", {}, "", {}, "", ""},
      {"first of nine", Inventory(9), "", {RepoN(1), RepoN(2), RepoN(3), RepoN(4)}, RepoN(4), ""},
      {"after the fourth of nine", Inventory(9), RepoN(4), {RepoN(5), RepoN(6), RepoN(7), RepoN(8)}, RepoN(8), ""},
      {"the last page", Inventory(9), RepoN(8), {RepoN(9)}, "", ""},
      {"exactly four", Inventory(4), "", {RepoN(1), RepoN(2), RepoN(3), RepoN(4)}, "", ""},
      {"cursor is the last", Inventory(9), RepoN(9), {}, "", "invalid reservation cursor"},
      {"cursor not listed", Inventory(9), RepoN(10), {}, "", "invalid reservation cursor"},
      {"cursor on an empty inventory", {}, RepoN(1), {}, "", "invalid reservation cursor"},
      {"4097 identifiers", Inventory(4097), "", {}, "", "reservation inventory exceeds limit"},
      {"repeated", {RepoN(1), RepoN(1)}, "", {}, "", "invalid reservation inventory"},
      {"descending", descending, "", {}, "", "invalid reservation inventory"},
      {"upper case", upper, "", {}, "", "invalid reservation inventory"},
  };
  for (const Case& c : cases) {
    auto page = BatchPage(c.inventory, c.cursor);
    if (!c.error.empty()) {
      EXPECT_EQ(base::ErrorText(page), c.error) << c.name;
      // A refused page holds no value, so the comparisons below must not be reached.
      continue;
    }
    ASSERT_THAT(page, IsOk()) << c.name;
    EXPECT_EQ(page->IDs, c.page) << c.name;
    EXPECT_EQ(page->Next, c.next) << c.name;
  }
  // The largest inventory allowed, read at its end: after 4092 the page takes the four that
  // remain, and Next is empty because nothing follows.
  auto last = BatchPage(Inventory(4096), RepoN(4092));
  ASSERT_THAT(last, IsOk());
  EXPECT_EQ(last->IDs, (std::vector<std::string>{RepoN(4093), RepoN(4094), RepoN(4095), RepoN(4096)}));
  EXPECT_EQ(last->Next, "");
}

// Keys match the identifiers of Inventory(n), so Serve finds a result for each identifier on a
// page.
std::map<std::string, Result> Results(int n) {
  std::map<std::string, Result> out;
  for (int i = 1; i <= n; ++i) out[RepoN(i)] = Active(RepoN(i));
  return out;
}

TEST(BatchResponse, RoundTripsAndChecksItsShape) {
  const BatchRequest req = FirstPage();
  // Six repositories make the first page 1 to 4 with Next at RepoN(4), which leaves 5 and 6 in the
  // inventory but off the page. Several cases below depend on that.
  BatchResponse good = Serve(req, Inventory(6), Results(6));
  // Gives the round trip an optional nested object and a time with an offset other than UTC to
  // carry.
  good.Entries->at(1).StorageWrite =
      StorageWrite{.State = "available", .MeasuredAt = When("2026-03-01T10:00:00+01:00"), .ValidForSeconds = 20};
  const std::string text = Encode(good);
  auto parsed = ParseBatchResponse(text);
  ASSERT_THAT(parsed, IsOk());
  // Comparing the texts shows that nothing was dropped or respelled on the way through the parser.
  EXPECT_EQ(Encode(*parsed), text);

  BatchResponse none = good;
  none.Repositories.reset();
  none.Entries.reset();
  const std::string none_text = Encode(none);
  // The closing brace is part of the expected text, so it also shows that no chunk member is
  // written behind the lists.
  EXPECT_NE(none_text.find(R"("repositories":null,"entries":null})"), std::string::npos) << none_text;

  struct Case {
    std::string name;
    // Each case changes a sound response in place. What it breaks is then the first rule that the
    // parser meets.
    std::function<void(BatchResponse&)> change;
    std::string error;
  };
  // Errors differ by stage: the envelope, the chunk request, the number of entries, the entry's
  // identity, then its chunk or unavailable form. The wrong Next, RepoN(5), is in the inventory
  // and still fails, because it must equal the computed RepoN(4).
  const std::vector<Case> cases = {
      {"null repositories", [](BatchResponse& r) { r.Repositories.reset(); }, "invalid reservation batch response"},
      {"null entries", [](BatchResponse& r) { r.Entries.reset(); }, "invalid reservation batch response"},
      {"bad inventory", [](BatchResponse& r) { std::swap(r.Repositories->at(0), r.Repositories->at(1)); },
       "invalid reservation batch response"},
      {"cursor at the end", [](BatchResponse& r) { r.After = RepoN(6); }, "invalid reservation batch response"},
      {"other schema", [](BatchResponse& r) { r.Schema = "tavrel.reservation/v2"; },
       "invalid reservation batch response"},
      {"bad scope", [](BatchResponse& r) { r.Scope = "x"; }, "invalid reservation batch response"},
      {"no server", [](BatchResponse& r) { r.ServerID.clear(); }, "invalid reservation batch response"},
      {"client not canonical", [](BatchResponse& r) { r.ClientID = "{" + kClient + "}"; },
       "invalid reservation batch response"},
      {"realm not canonical", [](BatchResponse& r) { r.RealmID = "realm"; }, "invalid reservation batch response"},
      {"wrong next", [](BatchResponse& r) { r.Next = RepoN(5); }, "invalid reservation batch response"},
      {"missing next", [](BatchResponse& r) { r.Next.clear(); }, "invalid reservation batch response"},
      {"one entry short", [](BatchResponse& r) { r.Entries->pop_back(); }, "invalid reservation batch entries"},
      {"entries out of order", [](BatchResponse& r) { std::swap(r.Entries->at(0), r.Entries->at(1)); },
       "invalid reservation batch entry"},
      {"bad version", [](BatchResponse& r) { r.Entries->at(2).Version = "v"; }, "invalid reservation batch entry"},
      {"chunk on a repository off the page",
       [](BatchResponse& r) {
         // RepoN(5) is in the inventory and the offset is valid, so the case hits just the rule
         // that the repository must lie on the page.
         r.Chunk =
             BatchChunkRequest{.RepoID = RepoN(5), .Version = r.Entries->at(0).Version, .Offset = BatchChunkBytes};
       },
       "invalid reservation chunk response"},
      {"chunk at offset 0",
       [](BatchResponse& r) {
         r.Chunk = BatchChunkRequest{.RepoID = RepoN(1), .Version = r.Entries->at(0).Version, .Offset = 0};
       },
       "invalid reservation chunk response"},
      {"unavailable with a result", [](BatchResponse& r) { r.Entries->at(0).Unavailable = "item_too_large"; },
       "invalid reservation chunk entry"},
      {"unavailable for another reason",
       [](BatchResponse& r) {
         r.Entries->at(0).Result.reset();
         // The result is removed first, so that the unknown reason is refused and not the
         // combination of a result with a reason.
         r.Entries->at(0).Unavailable = "busy";
       },
       "invalid reservation chunk entry"},
      {"unavailable",
       [](BatchResponse& r) {
         // An unavailable item is part of a valid response. Refusing to use it is left to
         // ApplyBatch and ResolveBatchEntry.
         r.Entries->at(0).Result.reset();
         r.Entries->at(0).Unavailable = "item_too_large";
       },
       ""},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps the changes from adding up.
    BatchResponse r = good;
    c.change(r);
    // The damaged response goes through Encode first, so the check sees what would arrive over the
    // wire.
    EXPECT_EQ(base::ErrorText(ParseBatchResponse(Encode(r))), c.error) << c.name;
  }
  // One byte over the limit, and nothing but spaces. The error names the limit and not the JSON,
  // so the size is looked at before decoding.
  EXPECT_EQ(base::ErrorText(ParseBatchResponse(std::string(BatchMaxResponseBytes + 1, ' '))),
            "reservation batch response exceeds limit");
  EXPECT_EQ(base::ErrorText(ParseBatchResponse(text + "\n{}")),
            "reservation protocol: unexpected data after the JSON value");
}

// A response to a chunk request at offset of an item of total bytes,
// carrying data_bytes bytes.
BatchResponse ChunkAnswer(int64_t offset, int64_t total, int64_t data_bytes) {
  BatchRequest req = FirstPage();
  // With one repository the page is that repository alone, so the one entry a chunk response must
  // have is already in place.
  BatchResponse resp = Serve(req, Inventory(1), Results(1));
  BatchEntry& e = resp.Entries->front();
  resp.Chunk = BatchChunkRequest{.RepoID = RepoN(1), .Version = e.Version, .Offset = offset};
  e.Result.reset();
  // The bytes are not JSON, which does not matter here: pieces are judged by their size and place,
  // and decoding waits for the assembly. Data size and total are separate arguments so that a test
  // can make them disagree.
  e.Chunk = BatchChunk{.Offset = offset, .Total = total, .Data = std::string(static_cast<size_t>(data_bytes), 'x')};
  return resp;
}

TEST(BatchResponse, ChecksChunkEntries) {
  // The last piece of an item of 1048579 bytes holds exactly 3 bytes. The next check sends 4 for
  // the same total and fails.
  EXPECT_THAT(ParseBatchResponse(Encode(ChunkAnswer(BatchChunkBytes, BatchChunkBytes + 3, 3))), IsOk());
  EXPECT_EQ(base::ErrorText(ParseBatchResponse(Encode(ChunkAnswer(BatchChunkBytes, BatchChunkBytes + 3, 4)))),
            "invalid reservation chunk entry");
  EXPECT_EQ(base::ErrorText(ParseBatchResponse(Encode(ChunkAnswer(BatchChunkBytes, BatchChunkBytes, 0)))),
            "invalid reservation chunk entry");  // nothing is left at that offset
  BatchResponse v1 = ChunkAnswer(BatchChunkBytes, BatchChunkBytes + 3, 3);
  // Under v1 the chunk member of the response is refused before any entry is looked at, hence the
  // different text.
  v1.Schema = std::string(kBatchSchemaV1);
  EXPECT_EQ(base::ErrorText(ParseBatchResponse(Encode(v1))), "invalid reservation chunk response");
  BatchResponse no_as_of = ChunkAnswer(BatchChunkBytes, BatchChunkBytes + 3, 3);
  // A chunk entry must carry as_of and generation itself, because the assembled content is not
  // allowed to.
  no_as_of.Entries->front().AsOf.reset();
  EXPECT_EQ(base::ErrorText(ParseBatchResponse(Encode(no_as_of))), "invalid reservation chunk entry");
  // The piece is a full chunk and fits its offset, so the total, one byte over the largest item,
  // is what fails.
  BatchResponse too_large = ChunkAnswer(BatchChunkBytes, BatchMaxItemBytes + 1, BatchChunkBytes);
  EXPECT_EQ(base::ErrorText(ParseBatchResponse(Encode(too_large))), "invalid reservation chunk entry");
}

TEST(BatchEnvelope, MatchesRequestAndAuthority) {
  const BatchRequest req = FirstPage();
  // Each check below changes one thing about a pair that matches, so each comparison in the
  // envelope is shown to count.
  const BatchResponse good = Serve(req, Inventory(3), Results(3));
  EXPECT_THAT(ValidateBatchEnvelope(req, good, kServer, kClient, kRealmID), IsOk());
  const std::string kText = "reservation batch does not match request or authority";
  // RepoN(7) is a canonical identifier, so the mismatch with the expected realm is found, not a
  // malformed value.
  EXPECT_EQ(base::ErrorText(ValidateBatchEnvelope(req, good, kServer, kClient, RepoN(7))), kText);
  EXPECT_EQ(base::ErrorText(ValidateBatchEnvelope(req, good, "srv-other", kClient, kRealmID)), kText);
  EXPECT_EQ(base::ErrorText(ValidateBatchEnvelope(req, good, kServer, RepoN(7), kRealmID)), kText);
  BatchRequest other_scope = req;
  other_scope.Scope = std::string(64, 'd');
  EXPECT_EQ(base::ErrorText(ValidateBatchEnvelope(other_scope, good, kServer, kClient, kRealmID)), kText);
  BatchRequest v1 = req;
  // The v1 request is valid by itself. The response has to answer in the request's own schema,
  // even though both schemas are known.
  v1.Schema = std::string(kBatchSchemaV1);
  EXPECT_EQ(base::ErrorText(ValidateBatchEnvelope(v1, good, kServer, kClient, kRealmID)), kText);
  BatchResponse chunk = good;
  // One byte at offset 1 MiB of an item one byte longer: sound as a piece, but a plain page may
  // only bring the first one.
  chunk.Entries->front().Chunk = BatchChunk{.Offset = BatchChunkBytes, .Total = BatchChunkBytes + 1, .Data = "x"};
  chunk.Entries->front().Result.reset();
  EXPECT_EQ(base::ErrorText(ValidateBatchEnvelope(req, chunk, kServer, kClient, kRealmID)), kText);
  // A sound chunk response to a request that asked for none.
  EXPECT_EQ(base::ErrorText(ValidateBatchEnvelope(FirstPage(), ChunkAnswer(BatchChunkBytes, BatchChunkBytes + 3, 3),
                                                  kServer, kClient, kRealmID)),
            kText);
}

TEST(ApplyBatch, TakesResultsFromEntriesAndKnownVersionsFromTheCache) {
  std::map<std::string, Result> results = Results(6);
  BatchRequest req = FirstPage();
  BatchResponse resp = Serve(req, Inventory(6), results);
  // The cache is empty, so every result has to come from its entry.
  auto first = ApplyBatch(req, resp, kServer, kClient, kRealmID, {});
  ASSERT_THAT(first, IsOk());
  // Six repositories are in the inventory, but applying covers the four of this page.
  ASSERT_EQ(first->size(), 4u);
  // Serve sent the content without its volatile fields. Equality with the server's full result
  // shows that they were put back from the entry.
  EXPECT_EQ(Encode(first->at(RepoN(2))), Encode(results.at(RepoN(2))));

  // The next read declares what it holds; the server moves freshness on and
  // sends versions only.
  BatchRequest again = FirstPage();
  // The versions are computed from the applied results, as a client would do it with what it
  // holds, and must equal those the server computes.
  for (const auto& [id, r] : *first) again.Known[id] = BatchVersion(again.Scope, r);
  std::map<std::string, Result> newer = results;
  for (auto& [id, r] : newer) {
    r.AsOf = When("2026-03-01T11:00:00.5+02:00");
    r.Generation = "g-2";
    r.ViewGeneratedAt = When("2026-03-01T09:00:00Z");
    r.StorageWrite = StorageWrite{.State = "blocked", .MeasuredAt = r.AsOf, .ValidForSeconds = 30};
    // All four volatile fields have changed by now and the version has not. The exchange below,
    // which sends no content, depends on that.
    EXPECT_EQ(BatchVersion(kScope, r), BatchVersion(kScope, results.at(id)));
  }
  BatchResponse versions = Serve(again, Inventory(6), newer);
  // Guards the premise of the next check: if Serve had sent results, the cache would not be
  // exercised at all.
  for (const BatchEntry& e : *versions.Entries) EXPECT_FALSE(e.Result.has_value());
  auto second = ApplyBatch(again, versions, kServer, kClient, kRealmID, *first);
  ASSERT_THAT(second, IsOk());
  // The content is from the first read and the freshness from the second. Old values left over
  // from the cached copy would show up in the text.
  EXPECT_EQ(Encode(second->at(RepoN(3))), Encode(newer.at(RepoN(3))));

  const std::string kText = "reservation batch does not match request or cache";
  // Not declared known: the cache alone is not enough.
  BatchRequest undeclared = again;
  // The entry for RepoN(1) has a version only and the cache still holds its result; the missing
  // declaration is enough to refuse the page.
  undeclared.Known.erase(RepoN(1));
  EXPECT_EQ(base::ErrorText(ApplyBatch(undeclared, versions, kServer, kClient, kRealmID, *first)), kText);
  // Declared, but nothing cached.
  EXPECT_EQ(base::ErrorText(ApplyBatch(again, versions, kServer, kClient, kRealmID, {})), kText);
  // Another realm.
  EXPECT_EQ(base::ErrorText(ApplyBatch(req, resp, kServer, kClient, RepoN(9), {})), kText);

  // Serve computes the version from the changed result, so the hash agrees, and the refusal must
  // come from the rules on repository, schema, state or validity.
  const auto with = [&](std::function<void(Result&)> change) {
    std::map<std::string, Result> r = results;
    change(r.at(RepoN(2)));
    return ApplyBatch(req, Serve(req, Inventory(6), r), kServer, kClient, kRealmID, {});
  };
  EXPECT_EQ(base::ErrorText(with([](Result& r) { r.Schema = std::string(kSchemaV2); })), kText);
  EXPECT_EQ(base::ErrorText(with([](Result& r) {
              // A deleted repository's result, with the fields set that such a result has. It is
              // refused for its state, since a batch carries active repositories.
              r = Result{.RepositoryState = "deleted", .Schema = std::string(kSchemaV3), .RepoID = r.RepoID};
              r.ViewGeneration = 1;
              r.ViewGeneratedAt = When("2026-03-01T09:00:00Z");
            })),
            kText);
  // Serve names the entry after the inventory, so the entry says RepoN(2) while the result inside
  // it says RepoN(3).
  EXPECT_EQ(base::ErrorText(with([](Result& r) { r.RepoID = RepoN(3); })), kText);
  // A result that fails its own validation is refused with that error.
  EXPECT_EQ(base::ErrorText(with([](Result& r) { r.Generation.clear(); })),
            "reservation result fresh/stale must carry a non-zero as_of and generation");

  BatchResponse wrong_version = resp;
  // The replacement has the form of a hash, so the shape check lets it pass, and it fails when the
  // version is recomputed from the content.
  wrong_version.Entries->at(0).Version = std::string(64, '0');
  EXPECT_EQ(base::ErrorText(ApplyBatch(req, wrong_version, kServer, kClient, kRealmID, {})), kText);
  BatchResponse unavailable = resp;
  // The envelope accepts this entry. ApplyBatch still refuses the whole page, although the three
  // others have results.
  unavailable.Entries->at(0).Result.reset();
  unavailable.Entries->at(0).Unavailable = "item_too_large";
  EXPECT_EQ(base::ErrorText(ApplyBatch(req, unavailable, kServer, kClient, kRealmID, {})), kText);
}

// Serves the chunks of results the way a server does, counting requests.
struct ChunkServer {
  std::map<std::string, Result> results;
  // Must equal the limit with which the page was made, so that both sides describe the same
  // entries.
  size_t chunk_over = 0;
  int calls = 0;
  // Runs last, on the finished answer, so a test can damage one detail of an otherwise correct
  // response.
  std::function<void(BatchResponse&)> tamper;

  base::Result<BatchResponse> operator()(const base::Context&, const BatchRequest& req) {
    ++calls;
    BatchRequest page_req = req;
    page_req.Chunk.reset();
    BatchResponse resp = Serve(page_req, Inventory(static_cast<int>(results.size())), results, chunk_over);
    // The text must be the one from which the page's first piece was cut; the total and the
    // following pieces are taken from it.
    Result content = results.at(req.Chunk->RepoID);
    content.AsOf.reset();
    content.Generation.clear();
    const std::string encoded = Encode(content);
    // Taken as a copy, because the list that it comes from is replaced a few lines below.
    BatchEntry e = *std::find_if(resp.Entries->begin(), resp.Entries->end(),
                                 [&](const BatchEntry& x) { return x.RepoID == req.Chunk->RepoID; });
    e.Result.reset();
    // The substring is cut short at the end of the text, so the last piece gets the exact
    // remainder that the entry rule asks for.
    e.Chunk = BatchChunk{
        .Offset = req.Chunk->Offset,
        .Total = static_cast<int64_t>(encoded.size()),
        .Data = encoded.substr(static_cast<size_t>(req.Chunk->Offset), static_cast<size_t>(BatchChunkBytes))};
    // A chunk response carries the requested entry alone, while its inventory and Next still
    // describe the full page.
    resp.Entries = std::vector<BatchEntry>{e};
    resp.Chunk = req.Chunk;
    if (tamper) tamper(resp);
    return resp;
  }
};

TEST(ResolveBatchEntry, AssemblesAChunkedResult) {
  std::map<std::string, Result> results = Results(3);
  // Three chunks: 1 MiB, 1 MiB and the rest.
  results[RepoN(2)] = Active(RepoN(2), std::string(2 * BatchChunkBytes + 1000, 'p'));
  // Shared because a std::function copies what it holds. With a plain copy the test would see
  // neither the count of calls nor the effect of a tamper set later.
  auto server = std::make_shared<ChunkServer>(ChunkServer{.results = results, .chunk_over = 4096});
  const BatchChunkFetcher fetch = [server](const base::Context& ctx, const BatchRequest& r) {
    return (*server)(ctx, r);
  };
  const BatchRequest req = FirstPage();
  // Passing the page through its text takes the first piece through Base64 and the size limit as
  // well. The two small results stay under 4096 bytes and travel whole.
  auto page = ParseBatchResponse(Encode(Serve(req, Inventory(3), results, server->chunk_over)));
  ASSERT_THAT(page, IsOk());
  const BatchEntry& chunked = page->Entries->at(1);
  ASSERT_TRUE(chunked.Chunk.has_value());
  // The page alone cannot be applied.
  EXPECT_EQ(base::ErrorText(ApplyBatch(req, *page, kServer, kClient, kRealmID, {})),
            "reservation batch does not match request or cache");

  const base::Context ctx = base::Context::Background();
  auto r = ResolveBatchEntry(ctx, req, *page, chunked, kServer, kClient, kRealmID, {}, fetch);
  ASSERT_THAT(r, IsOk());
  // The first piece came with the page, so two requests remain, at offsets 1048576 and 2097152.
  EXPECT_EQ(server->calls, 2);
  // The whole result is equal, as_of and generation included, although the pieces did not contain
  // those two.
  EXPECT_EQ(Encode(*r), Encode(results.at(RepoN(2))));

  // An entry with its own result resolves without fetching.
  auto plain = ResolveBatchEntry(ctx, req, *page, page->Entries->at(0), kServer, kClient, kRealmID, {}, fetch);
  ASSERT_THAT(plain, IsOk());
  // Still two: nothing was asked of the server for an entry that came complete.
  EXPECT_EQ(server->calls, 2);

  const std::string kBad = "invalid reservation assembled content";
  // Without a fetcher a chunked entry cannot be completed, so the call fails instead of calling an
  // empty function.
  EXPECT_EQ(base::ErrorText(ResolveBatchEntry(ctx, req, *page, chunked, kServer, kClient, kRealmID, {}, nullptr)),
            kBad);
  BatchEntry stranger = chunked;
  // The entry is looked up in the page by its repository, and a sound looking entry for one that
  // is not there is refused.
  stranger.RepoID = RepoN(9);
  EXPECT_EQ(base::ErrorText(ResolveBatchEntry(ctx, req, *page, stranger, kServer, kClient, kRealmID, {}, fetch)), kBad);

  // A chunk answer that is sound on its own but names another inventory.
  server->tamper = [](BatchResponse& resp) { resp.Repositories->pop_back(); };
  // RepoN(2) is still on the shortened page and Next is empty for two repositories as for three.
  // The comparison with the page's inventory is what notices the change.
  EXPECT_EQ(base::ErrorText(ResolveBatchEntry(ctx, req, *page, chunked, kServer, kClient, kRealmID, {}, fetch)), kBad);
  // The first piece fetched is a full 1 MiB either way, so the larger total passes the entry rule
  // and is caught by the comparison with the page's total.
  server->tamper = [](BatchResponse& resp) { resp.Entries->front().Chunk->Total += 1; };
  EXPECT_EQ(base::ErrorText(ResolveBatchEntry(ctx, req, *page, chunked, kServer, kClient, kRealmID, {}, fetch)), kBad);
  // The envelope's error comes through unchanged, so this case has a different text from the two
  // above.
  server->tamper = [](BatchResponse& resp) { resp.RealmID = RepoN(8); };
  EXPECT_EQ(base::ErrorText(ResolveBatchEntry(ctx, req, *page, chunked, kServer, kClient, kRealmID, {}, fetch)),
            "reservation batch does not match request or authority");
  // Cleared because the server is used again below with correct answers.
  server->tamper = nullptr;

  // The return type is spelled out because the body returns a failure, from which the Result type
  // would not be deduced.
  const BatchChunkFetcher failing = [](const base::Context&, const BatchRequest&) -> base::Result<BatchResponse> {
    return base::Fail("transport closed");
  };
  // The fetcher's own error reaches the caller, which can then tell a failed transport from bad
  // content.
  EXPECT_EQ(base::ErrorText(ResolveBatchEntry(ctx, req, *page, chunked, kServer, kClient, kRealmID, {}, failing)),
            "transport closed");

  auto [cancelled, cancel] = base::Context::WithCancel(ctx);
  cancel();
  // The context is checked before anything else, so this holds for an entry of any form.
  auto ended = ResolveBatchEntry(cancelled, req, *page, chunked, kServer, kClient, kRealmID, {}, fetch);
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(base::Is(ended.error(), base::ErrCanceled()));

  // Ended between two chunks: the next one is not asked for.
  auto [during, stop] = base::Context::WithCancel(ctx);
  int asked = 0;
  // The init capture gives the lambda its own copy of stop, which is a structured binding here;
  // the other names are captured by reference.
  const BatchChunkFetcher cancelling = [&, stop = stop](const base::Context& c, const BatchRequest& r) {
    ++asked;
    // Cancels before answering, yet the answer is complete and correct. It is taken in, and the
    // check at the top of the loop then ends the call.
    stop();
    return (*server)(c, r);
  };
  auto midway = ResolveBatchEntry(during, req, *page, chunked, kServer, kClient, kRealmID, {}, cancelling);
  ASSERT_FALSE(midway.has_value());
  EXPECT_TRUE(base::Is(midway.error(), base::ErrCanceled()));
  // Two pieces were missing, so a count of one shows that the second was not requested after the
  // cancellation.
  EXPECT_EQ(asked, 1);

  // A page whose request asks for a chunk is not applied as a page.
  BatchRequest chunk_req = req;
  // The request and its answer match as a chunk exchange. ApplyBatch refuses it because a single
  // piece is not a page of results.
  chunk_req.Chunk = BatchChunkRequest{.RepoID = RepoN(2), .Version = chunked.Version, .Offset = BatchChunkBytes};
  EXPECT_EQ(base::ErrorText(ApplyBatch(chunk_req, (*server)(ctx, chunk_req).value(), kServer, kClient, kRealmID, {})),
            "reservation batch does not match request or cache");
}

TEST(ResolveBatchEntry, RefusesWhatTheEntryMustCarry) {
  std::map<std::string, Result> results = Results(1);
  // Ten bytes of comment over 1 MiB make the item two pieces, so the altered content has to be
  // supplied by both the page and the server.
  results[RepoN(1)] = Active(RepoN(1), std::string(BatchChunkBytes + 10, 'p'));
  results[RepoN(1)].ViewGeneratedAt = When("2026-03-01T09:00:00Z");
  const BatchRequest req = FirstPage();
  const base::Context ctx = base::Context::Background();

  // A chunked result whose encoded content carries its own as_of.
  auto server = std::make_shared<ChunkServer>(ChunkServer{.results = results, .chunk_over = 4096});
  const BatchChunkFetcher fetch = [server](const base::Context& c, const BatchRequest& r) { return (*server)(c, r); };
  BatchResponse page = Serve(req, Inventory(1), results, 4096);
  Result carried = results.at(RepoN(1));
  // The two other volatile fields are cleared, so as_of and generation are what the refusal must
  // rest on.
  carried.ViewGeneratedAt.reset();
  carried.StorageWrite.reset();
  const std::string encoded = Encode(carried);  // as_of and generation kept
  // Replaces the first piece and the total with those of the altered text, so that the pieces
  // fetched later continue it.
  page.Entries->front().Chunk = BatchChunk{
      .Offset = 0, .Total = static_cast<int64_t>(encoded.size()), .Data = encoded.substr(0, BatchChunkBytes)};
  // Swaps in the same altered text at the requested offset. Totals and sizes agree throughout, so
  // assembly runs to its end and the check on the decoded content decides.
  server->tamper = [&](BatchResponse& resp) {
    BatchChunk& c = *resp.Entries->front().Chunk;
    c.Total = static_cast<int64_t>(encoded.size());
    c.Data = encoded.substr(static_cast<size_t>(c.Offset), BatchChunkBytes);
  };
  EXPECT_EQ(
      base::ErrorText(ResolveBatchEntry(ctx, req, page, page.Entries->front(), kServer, kClient, kRealmID, {}, fetch)),
      "invalid reservation assembled content");

  // No chunk is involved here: an item marked as too large ends with a text of its own, so a
  // caller can tell it from damaged content.
  BatchResponse unavailable = Serve(req, Inventory(1), results);
  unavailable.Entries->front().Result.reset();
  unavailable.Entries->front().Unavailable = "item_too_large";
  EXPECT_EQ(base::ErrorText(ResolveBatchEntry(ctx, req, unavailable, unavailable.Entries->front(), kServer, kClient,
                                              kRealmID, {}, fetch)),
            "reservation item exceeds bounded assembly limit");
}

clientview::View SampleView() {
  clientview::View v;
  v.Schema = std::string(clientview::kSchema);
  v.ServerDisplayName = "Home";
  v.ClientID = kClient;
  v.RealmID = kRealmID;
  v.Generation = 5;
  v.GeneratedAt = When("2026-03-01T08:00:00+01:00");
  v.ClientRole = "normal";
  // Listed out of order and with RepoN(2) disabled, so that BatchInventory has something to sort
  // and something to leave out.
  for (int i : {3, 1, 2}) {
    v.Repositories.push_back({.RepoID = RepoN(i),
                              .DisplayName = "Repo",
                              .URL = "svn+ssh://_tavrel-client@host/r",
                              .Access = "rw",
                              .State = i == 2 ? "disabled" : "active"});
  }
  return v;
}

TEST(BatchScope, FollowsTheViewButNotItsProductionTime) {
  const clientview::View v = SampleView();
  // The scope has the form that a request demands, so it can be used as BatchRequest.Scope
  // directly.
  const std::string scope = BatchScope(kServer, v).value();
  EXPECT_TRUE(IsBatchHash(scope));

  clientview::View later = v;
  // Another day and another offset. The production time is replaced by the zero time in the hashed
  // text, so a view that was merely produced again keeps its scope and the versions built on it.
  later.GeneratedAt = When("2026-03-02T08:00:00Z");
  EXPECT_EQ(BatchScope(kServer, later).value(), scope);

  clientview::View newer = v;
  // The view's generation does count, unlike the time. Each of the changes below it, a display
  // name and the server's identifier, is also enough to alter the scope.
  newer.Generation = 6;
  EXPECT_NE(BatchScope(kServer, newer).value(), scope);
  clientview::View renamed = v;
  renamed.Repositories[0].DisplayName = "Repo 2";
  EXPECT_NE(BatchScope(kServer, renamed).value(), scope);
  EXPECT_NE(BatchScope("srv-other", v).value(), scope);

  // The view lists 3, 1, 2; without the disabled 2 and in ascending order that gives 1 and 3,
  // which BatchPage can walk.
  EXPECT_EQ(BatchInventory(v), (std::vector<std::string>{RepoN(1), RepoN(3)}));
}

}  // namespace
}  // namespace tavrel::reservation::v1
