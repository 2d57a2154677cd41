// publicstate_test.cpp: the fixed digests, the decoding of an answer and the
// checks that keep unverified shares out of a snapshot.
#include "pkg/publicstate/publicstate.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/testing/result_matchers.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"

namespace tavrel::publicstate {
namespace {

using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;

// The client and realm identifiers are canonical because ParseResponse refuses other forms. These
// values also enter the item versions, so the spelled-out digest text below depends on them.
const Binding kBinding{.ServerID = "srv-1",
                       .ClientID = "11111111-2222-4333-8444-555555555555",
                       .RealmID = "66666666-7777-4888-8999-aaaaaaaaaaaa"};
constexpr char kRepo[] = "aaaaaaaa-2222-4333-8444-bbbbbbbbbbbb";

// Zero padding to twelve digits keeps the identifier canonical: 1 gives a last group of
// 000000000001. It also makes the map's key order follow n.
std::string ChannelID(int n) { return base::Sprintf("cccccccc-0000-4000-8000-%012d", n); }

// Two calls with the same n and different aliases give one share in two versions, which is how the
// tests model a change on the server.
Item MakeItem(int n, std::string alias = "Plany") {
  Item item;
  item.RepoDisplayName = "Dokumenty";
  item.Share.ChannelID = ChannelID(n);
  item.Share.RepoID = kRepo;
  item.Share.Alias = std::move(alias);
  item.Share.Slug = "plany";
  item.Share.State = "active";
  item.Share.SourceRoot = "docs";
  // This makes the object list present but empty, which encodes differently from an absent one and
  // so gives another version.
  item.Share.Objects.emplace();
  item.Share.UpdatedAt = "2026-01-02T03:04:05Z";
  return item;
}

// What a server holding items answers to request, every share sent in full
// unless the request already knows its version.
Response Answer(const Request& request, const std::vector<Item>& items, const Binding& binding = kBinding) {
  Response r;
  r.Schema = std::string(kSchema);
  r.Binding = binding;
  // The base ties the answer to this request's known map; applying it with a request that knows
  // other versions is refused.
  r.Base = requestBase(request);
  r.Complete = true;
  // The map must be present even when there are no items, since an answer without versions is
  // refused.
  r.Versions.emplace();
  for (const Item& item : items) {
    const std::string version = itemVersion(binding, item);
    (*r.Versions)[item.Share.ChannelID] = version;
    auto known = request.Known.find(item.Share.ChannelID);
    // The request's versions were made under the snapshot's binding. If the answer uses another
    // one, the versions differ and the item is sent in full.
    if (known == request.Known.end() || known->second != version) r.Changes.push_back(item);
  }
  return r;
}

TEST(PublicStateDigest, ItemVersionCoversTheFixedEncoding) {
  Item item;
  item.RepoDisplayName = "R&D <one>";
  item.Share.InvitationMessage = "Tab\there\b\f\x01 \xe2\x80\xa8 \xff end";
  item.Share.ChannelID = ChannelID(1);
  item.Share.RepoID = kRepo;
  item.Share.Alias = "\"a\\b\"";
  item.Share.Slug = "s";
  item.Share.State = "active";
  item.Share.SourceRoot = ".";
  item.Share.Recipients = {"a@example.org"};
  item.Share.PasswordProtected = true;
  item.Share.DoNotFollow = -3;
  // One object has a size and the other has none, to show that an absent size is left out of the
  // encoding and not written as null.
  item.Share.Objects = std::vector<control::v1::PublicShareObject>{
      {.PublicID = "p1", .RepoPath = "a.pdf", .DisplayName = "A", .Size = 10},
      {.PublicID = "p2", .RepoPath = "b.pdf", .DisplayName = "B", .Size = std::nullopt}};
  item.Share.UpdatedAt = "2026-01-02T03:04:05Z";
  const std::string expected =
      R"({"Binding":{"server_id":"srv-1","client_id":"11111111-2222-4333-8444-555555555555",)"
      R"("realm_id":"66666666-7777-4888-8999-aaaaaaaaaaaa"},"Item":{"repo_display_name":"R\u0026D \u003cone\u003e",)"
      R"("share":{"invitation_message":"Tab\there\b\f\u0001 \u2028 \ufffd end",)"
      R"("channel_id":"cccccccc-0000-4000-8000-000000000001","repo_id":"aaaaaaaa-2222-4333-8444-bbbbbbbbbbbb",)"
      R"("alias":"\"a\\b\"","slug":"s","state":"active","source_root":".","recipients":["a@example.org"],)"
      R"("password_protected":true,"do-not-follow":-3,"object_map":[{"public_id":"p1","repo_path":"a.pdf",)"
      R"("display_name":"A","size":10},{"public_id":"p2","repo_path":"b.pdf","display_name":"B"}],)"
      R"("updated_at":"2026-01-02T03:04:05Z"}}})";
  // Hashing the written-out text checks the whole encoding at once: one different byte, escape or
  // member position changes the digest.
  EXPECT_EQ(itemVersion(kBinding, item), base::Sha256Hex(expected));
}

TEST(PublicStateDigest, EmptyMembersAndAbsentObjectList) {
  Item item;
  // With the rest left at defaults, the expected text shows which members are dropped when empty,
  // such as recipients and password_protected, and which stay, such as alias and a null
  // object_map.
  item.Share.ChannelID = ChannelID(1);
  const std::string absent =
      R"({"Binding":{"server_id":"","client_id":"","realm_id":""},"Item":{"repo_display_name":"",)"
      R"("share":{"channel_id":"cccccccc-0000-4000-8000-000000000001","repo_id":"","alias":"","slug":"",)"
      R"("state":"","source_root":"","object_map":null,"updated_at":""}}})";
  // The empty binding is accepted because itemVersion only encodes and digests; identifiers are
  // checked elsewhere.
  EXPECT_EQ(itemVersion({}, item), base::Sha256Hex(absent));
  Item empty = item;
  empty.Share.Objects.emplace();
  EXPECT_NE(itemVersion({}, empty), itemVersion({}, item));
}

TEST(PublicStateDigest, RequestBaseSortsKeysAndTreatsNoneAsEmpty) {
  EXPECT_EQ(requestBase(Request{}), base::Sha256Hex("{}"));
  Request r;
  // The keys are inserted in descending order, so the expected text, with 1 before 2, shows that
  // the digest follows key order and not insertion order.
  r.Known[ChannelID(2)] = std::string(64, 'b');
  r.Known[ChannelID(1)] = std::string(64, 'a');
  EXPECT_EQ(requestBase(r), base::Sha256Hex(base::Sprintf(R"({"%s":"%s","%s":"%s"})", ChannelID(1),
                                                          std::string(64, 'a'), ChannelID(2), std::string(64, 'b'))));
}

TEST(PublicStateChecks, ValidIDAndVersions) {
  EXPECT_TRUE(validID("11111111-2222-4333-8444-555555555555"));
  // The braced, unhyphenated and URN forms carry the same digits as the accepted identifier, so
  // they are refused for their form alone.
  for (const char* id : {"11111111-2222-4333-8444-55555555555A", "{11111111-2222-4333-8444-555555555555}",
                         "11111111222243338444555555555555", "urn:uuid:11111111-2222-4333-8444-555555555555", ""}) {
    EXPECT_FALSE(validID(id)) << id;
  }
  // The check on versions looks at form only, so mixed case passes here although itemVersion
  // produces lower case.
  EXPECT_TRUE(validVersions({{ChannelID(1), std::string(32, 'A') + std::string(32, 'f')}}));
  EXPECT_FALSE(validVersions({{ChannelID(1), std::string(63, 'a')}}));
  // The length is 64 again, so only the hexadecimal check can refuse this one.
  EXPECT_FALSE(validVersions({{ChannelID(1), std::string(63, 'a') + "g"}}));
  EXPECT_FALSE(validVersions({{"not-an-id", std::string(64, 'a')}}));
  Versions many;
  // Counting from 0 to 4096 gives 4097 entries, one over the limit; erasing one leaves exactly the
  // 4096 that are allowed.
  for (int i = 0; i < 4097; ++i) many[ChannelID(i)] = std::string(64, 'a');
  EXPECT_FALSE(validVersions(many));
  many.erase(ChannelID(0));
  EXPECT_TRUE(validVersions(many));
}

TEST(PublicStateExchange, FirstRequestTakesEveryShareAsAChange) {
  const Snapshot empty;
  const Request request = empty.Request();
  // An empty known map leaves no member on the wire, yet the base of the answer is still the
  // digest of {}.
  EXPECT_EQ(Encode(request), R"({"schema":"tavrel.public-links-state/v1"})");
  const Response answer = Answer(request, {MakeItem(1), MakeItem(2)});
  EXPECT_EQ(answer.Base, base::Sha256Hex("{}"));
  // Going through the wire text shows that encoding and decoding keep the bytes that the versions
  // were computed from; otherwise Apply would report a content mismatch.
  auto parsed = ParseResponse(Encode(answer));
  ASSERT_THAT(parsed, IsOk());
  auto next = empty.Apply(request, *parsed, kBinding);
  ASSERT_THAT(next, IsOk());
  EXPECT_EQ(next->Binding, kBinding);
  ASSERT_EQ(next->Items.size(), 2u);
  EXPECT_EQ(next->Items.at(ChannelID(2)).Share.Alias, "Plany");
  EXPECT_TRUE(empty.Items.empty());
}

TEST(PublicStateExchange, HeldSharesAreCarriedOverAndVanishedOnesDropped) {
  Snapshot held;
  held.Binding = kBinding;
  // The map key has to equal the item's channel identifier: Request reports versions by map key,
  // while the answer is keyed by the share's own field.
  for (int n : {1, 2, 3}) held.Items[ChannelID(n)] = MakeItem(n);
  const Request request = held.Request();
  ASSERT_EQ(request.Known.size(), 3u);
  // 1 stays, 2 changed on the server, 3 is gone, 4 is new.
  const Response answer = Answer(request, {MakeItem(1), MakeItem(2, "Nowe"), MakeItem(4)});
  // The changes are 2 and 4. Share 1 matches its known version, and 3 is simply absent from the
  // versions, as removals have no entry of their own.
  ASSERT_EQ(answer.Changes.size(), 2u);
  auto next = held.Apply(request, answer, kBinding);
  ASSERT_THAT(next, IsOk());
  EXPECT_EQ(next->Items.size(), 3u);
  EXPECT_EQ(next->Items.at(ChannelID(2)).Share.Alias, "Nowe");
  EXPECT_FALSE(next->Items.contains(ChannelID(3)));
  // Apply builds a separate snapshot, so the held one still has the old alias.
  EXPECT_EQ(held.Items.at(ChannelID(2)).Share.Alias, "Plany");
}

TEST(PublicStateExchange, EmptyVersionsGiveAnEmptyListing) {
  Snapshot held;
  held.Binding = kBinding;
  held.Items[ChannelID(1)] = MakeItem(1);
  const Request request = held.Request();
  // Versions is present and empty here, which means a listing without shares; a missing member
  // would be refused.
  auto parsed = ParseResponse(Encode(Answer(request, {})));
  ASSERT_THAT(parsed, IsOk());
  auto next = held.Apply(request, *parsed, kBinding);
  ASSERT_THAT(next, IsOk());
  EXPECT_TRUE(next->Items.empty());
}

// Each case edits a valid answer to the held snapshot's request.
TEST(PublicStateExchange, RefusedAnswers) {
  Snapshot held;
  held.Binding = kBinding;
  held.Items[ChannelID(1)] = MakeItem(1);
  const Request request = held.Request();
  // Share 1 is only acknowledged by its version and share 2 comes as a change, so the cases can
  // break either path. Changes[0] below is therefore share 2.
  const Response valid = Answer(request, {MakeItem(1), MakeItem(2)});
  ASSERT_EQ(valid.Changes.size(), 1u);
  struct Case {
    std::string name;
    std::function<void(Response&, Binding&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not complete", [](Response& r, Binding&) { r.Complete = false; }, "public link delta binding or base mismatch"},
      {"no versions", [](Response& r, Binding&) { r.Versions.reset(); }, "public link delta binding or base mismatch"},
      {"another schema", [](Response& r, Binding&) { r.Schema = "tavrel.public-links-state/v2"; },
       "public link delta binding or base mismatch"},
      {"another base", [](Response& r, Binding&) { r.Base = base::Sha256Hex("{}"); },
       "public link delta binding or base mismatch"},
      {"another realm expected", [](Response&, Binding& b) { b.RealmID = "66666666-7777-4888-8999-bbbbbbbbbbbb"; },
       "public link delta binding or base mismatch"},
      {"change not among versions", [](Response& r, Binding&) { r.Versions->erase(ChannelID(2)); },
       "public link delta content mismatch"},
      {"change with upper-case repository",
       [](Response& r, Binding&) {
         // The version is computed again after the edit, so the digest matches and the
         // non-canonical repository identifier is the only reason left to refuse.
         r.Changes[0].Share.RepoID = "AAAAAAAA-2222-4333-8444-BBBBBBBBBBBB";
         (*r.Versions)[ChannelID(2)] = itemVersion(kBinding, r.Changes[0]);
       },
       "public link delta content mismatch"},
      {"change not matching its version", [](Response& r, Binding&) { r.Changes[0].Share.Alias = "inny"; },
       "public link delta content mismatch"},
      {"upper-case version of a change",
       [](Response& r, Binding&) {
         // Upper-case hex still passes the check of the versions map, so the refusal comes from
         // comparing it with the computed lower-case digest.
         for (char& c : (*r.Versions)[ChannelID(2)]) c = static_cast<char>(std::toupper(c));
       },
       "public link delta content mismatch"},
      {"two changes of one share", [](Response& r, Binding&) { r.Changes.push_back(r.Changes[0]); },
       "duplicate public link change"},
      {"held share in another version without a change",
       [](Response& r, Binding&) { (*r.Versions)[ChannelID(1)] = std::string(64, 'a'); },
       "public link ACK has no matching cached item"},
      {"upper-case version of a held share",
       [](Response& r, Binding&) {
         // Share 1 has no change, so this reaches the held-item path, where the listed version no
         // longer equals the one in the request.
         for (char& c : (*r.Versions)[ChannelID(1)]) c = static_cast<char>(std::toupper(c));
       },
       "public link ACK has no matching cached item"},
      {"unknown share without a change",
       [](Response& r, Binding&) { (*r.Versions)[ChannelID(9)] = itemVersion(kBinding, MakeItem(9)); },
       "public link ACK has no matching cached item"},
  };
  for (const Case& c : cases) {
    // Each case edits fresh copies, so no edit reaches the next one.
    Response r = valid;
    Binding expected = kBinding;
    c.edit(r, expected);
    EXPECT_THAT(held.Apply(request, r, expected), FailsWith(c.error)) << c.name;
  }
  // The unedited answer still applies, which shows that the refusals above come from the edits and
  // that held was left usable.
  EXPECT_THAT(held.Apply(request, valid, kBinding), IsOk());
}

TEST(PublicStateExchange, AnotherBindingNeedsEveryShareAsAChange) {
  Snapshot held;
  held.Binding = kBinding;
  held.Items[ChannelID(1)] = MakeItem(1);
  const Request request = held.Request();
  Binding other = kBinding;
  other.ClientID = "11111111-2222-4333-8444-666666666666";
  // The server's version under the other binding differs from the known
  // one, so it sends the share; if it only acknowledged it, it is refused.
  Response full = Answer(request, {MakeItem(1)}, other);
  ASSERT_EQ(full.Changes.size(), 1u);
  // The share arrives as a change and is checked under the new binding, so the snapshot's old
  // binding does not matter here.
  EXPECT_THAT(held.Apply(request, full, other), IsOk());
  Response ack = full;
  // The version is still listed and the item still held, but it was held under another binding, so
  // it cannot stand in for the missing change.
  ack.Changes.clear();
  EXPECT_THAT(held.Apply(request, ack, other), FailsWith("public link ACK has no matching cached item"));
  // The known version only counts when the request listed it.
  Request unlisted = request;
  unlisted.Known.clear();
  // The answer is made for the full request and so carries no change. Its base is then replaced by
  // that of the emptied request, to get past the base check and reach the lookup in Known.
  Response bare = Answer(request, {MakeItem(1)});
  bare.Base = requestBase(unlisted);
  EXPECT_THAT(held.Apply(unlisted, bare, kBinding), FailsWith("public link ACK has no matching cached item"));
}

TEST(PublicStateExchange, InvalidRequestIsRefusedFirst) {
  Snapshot held;
  Request bad = held.Request();
  // Request has already set the schema, so the key that is not an identifier is the only thing
  // wrong.
  bad.Known["x"] = std::string(64, 'a');
  EXPECT_THAT(bad.Validate(), FailsWith("invalid public link state request"));
  // The answer's base does match this request, so the error shows that the request is validated
  // before the answer is compared.
  EXPECT_THAT(held.Apply(bad, Answer(bad, {}), kBinding), FailsWith("invalid public link state request"));
  // A default request has an empty schema, which is enough for refusal although its empty known
  // map is valid.
  Request unschemed;
  EXPECT_THAT(unschemed.Validate(), FailsWith("invalid public link state request"));
}

TEST(PublicStateExchange, LimitsOfChangesAndKnownVersions) {
  std::vector<Item> items;
  // These 4096 shares fill both the versions and the changes to their limit, and the encoded
  // answer must also fit the size limit of ParseResponse.
  for (int n = 0; n < 4096; ++n) items.push_back(MakeItem(n));
  const Request first = Snapshot{}.Request();
  Response full = Answer(first, items);
  auto parsed = ParseResponse(Encode(full));
  ASSERT_THAT(parsed, IsOk());
  auto next = Snapshot{}.Apply(first, *parsed, kBinding);
  ASSERT_THAT(next, IsOk());
  // The count alone refuses 4097 changes, whatever they hold.
  Response over = Answer(first, {});
  over.Changes.assign(4097, Item{});
  EXPECT_THAT(ParseResponse(Encode(over)), FailsWith("invalid public link state response"));

  // One item more than an exchange can carry cannot be refreshed this way.
  Item extra = MakeItem(5000);
  Snapshot big = std::move(*next);
  // The snapshot now holds 4097 items. Request still builds the map, and the limit shows up only
  // when the request is validated.
  big.Items[extra.Share.ChannelID] = extra;
  EXPECT_THAT(big.Request().Validate(), FailsWith("invalid public link state request"));
}

TEST(PublicStateParse, RefusedDocuments) {
  const std::string valid = Encode(Answer(Snapshot{}.Request(), {MakeItem(1)}));
  ASSERT_THAT(ParseResponse(valid), IsOk());
  ASSERT_THAT(ParseResponse(valid + " \n\t"), IsOk());
  // Each call edits a copy of the valid document at the first match. The expectation names a
  // pattern that is no longer found, for example after a member is renamed.
  auto replaced = [&valid](std::string_view from, std::string_view to) {
    std::string s = valid;
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  const struct {
    std::string name;
    std::string doc;
    std::string error;
  } cases[] = {
      {"second value", valid + "{}", "trailing public link state data"},
      {"not complete", replaced(R"("complete":true)", R"("complete":false)"), "invalid public link state response"},
      {"unknown top member", replaced(R"("base")", R"("extra":1,"base")"), "json: unknown field \"extra\""},
      {"unknown binding member", replaced(R"("server_id")", R"("port":22,"server_id")"),
       "json: unknown field \"port\""},
      {"unknown share member", replaced(R"("slug")", R"("colour":"red","slug")"), "json: unknown field \"colour\""},
      {"empty server", replaced(R"("server_id":"srv-1")", R"("server_id":"")"), "invalid public link state response"},
      {"braced client",
       replaced(R"("client_id":"11111111-2222-4333-8444-555555555555")",
                R"("client_id":"{11111111-2222-4333-8444-555555555555}")"),
       "invalid public link state response"},
      {"not JSON", "{\"schema\":", "json: "},
  };
  // Part of the message is enough here, because the text after the json: prefix comes from the
  // decoder.
  for (const auto& c : cases) EXPECT_THAT(ParseResponse(c.doc), FailsContaining(c.error)) << c.name;

  // The null and the missing "versions" are both refused.
  Response none = Answer(Snapshot{}.Request(), {});
  none.Versions.reset();
  EXPECT_NE(Encode(none).find(R"("versions":null)"), std::string::npos);
  EXPECT_THAT(ParseResponse(Encode(none)), FailsWith("invalid public link state response"));
  std::string without = Encode(none);
  // The comma goes with the member, so the text stays well-formed JSON and is refused for the
  // missing versions, not for its syntax.
  without.erase(without.find(R"("versions":null,)"), std::string_view(R"("versions":null,)").size());
  EXPECT_THAT(ParseResponse(without), FailsWith("invalid public link state response"));
}

TEST(PublicStateParse, SizeLimit) {
  const std::string valid = Encode(Answer(Snapshot{}.Request(), {}));
  Response r;
  // The limit is inclusive: a document of exactly that many bytes is decoded, and one byte less
  // room refuses it.
  EXPECT_THAT(decode(valid, valid.size(), r), IsOk());
  EXPECT_THAT(decode(valid, valid.size() - 1, r), FailsWith("public link state size limit"));
  std::string huge = valid;
  // Trailing spaces are allowed, so the padding changes nothing but the size: 33554433 bytes are
  // refused and 33554432 accepted.
  huge.resize(kMaxResponseBytes + 1, ' ');
  EXPECT_THAT(ParseResponse(huge), FailsWith("public link state size limit"));
  huge.resize(kMaxResponseBytes);
  EXPECT_THAT(ParseResponse(huge), IsOk());
}

TEST(PublicStateParse, RequestRoundTrip) {
  Snapshot held;
  held.Binding = kBinding;
  held.Items[ChannelID(1)] = MakeItem(1);
  const Request sent = held.Request();
  Request got;
  ASSERT_THAT(decode(Encode(sent), 1 << 20, got), IsOk());
  EXPECT_EQ(got.Known, sent.Known);
  // The empty known map is a declared member and decodes, so the error can only come from the
  // undeclared one after it.
  EXPECT_THAT(decode(R"({"schema":"tavrel.public-links-state/v1","known":{},"since":1})", 1 << 20, got),
              FailsWith("json: unknown field \"since\""));
}

}  // namespace
}  // namespace tavrel::publicstate
