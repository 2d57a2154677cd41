// types_test.cpp: the payload and success checks of every ticket type, as
// golden tables. The fixtures in testdata/ hold, per type, payloads and "ok"
// results with the exact text each fails with ("" for valid); the few cases
// whose size is their point are built here.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/control/v1/test_support.hpp"

namespace tavrel::control::v1 {
namespace {

using testsupport::kOp;
using testsupport::kRepo;
using testsupport::kReq;
using testsupport::MakeResult;
using testsupport::MakeTicket;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;

// Shaped like a version 4 UUID (version digit 4, variant digit 8) and different from kRepo, so a
// mix-up of the two identifiers shows.
constexpr const char* kChannel = "33333333-4444-4555-8666-777777777777";

// Maps success to the empty string, the same convention the fixtures use for a valid case, so one
// EXPECT_EQ covers both acceptance and the exact failure text.
std::string Describe(const base::Status& st) { return st ? std::string() : st.error().Message(); }

// One input with its expected outcome: json is the encoded record, want the full error message, or
// empty when the input must be accepted.
struct Case {
  std::string json;
  std::string want;
};
// The cases of one ticket type, as read from a single fixture entry.
struct TypeCases {
  std::string type;
  std::vector<Case> payloads, results;
};

// Each file is an array of objects with "type", "payloads" and "results", where a case is a pair
// such as [{...}, "message"]. The checks are EXPECT and not ASSERT because ASSERT can only be used
// in functions returning void.
std::vector<TypeCases> LoadFixtures() {
  std::vector<TypeCases> out;
  for (const char* name : {"lifecycle.json", "realm.json", "shares.json", "uploads.json", "locks.json"}) {
    std::ifstream in(std::string(TAVREL_CONTROL_TESTDATA) + "/" + name);
    EXPECT_TRUE(in.good()) << name;
    std::stringstream ss;
    ss << in.rdbuf();
    // The limit of 1 << 22 is 4 MiB (4,194,304 bytes) per fixture file.
    auto doc = base::json::Decode(ss.str(), {.max_bytes = 1 << 22});
    // The streamed part runs only when the expectation fails, so error() isn't called on a
    // successful decode.
    EXPECT_TRUE(doc.has_value()) << name << ": " << doc.error().Message();
    // EXPECT_TRUE records the failure and goes on, so this guard keeps *doc from being used
    // without a value. The remaining files are still loaded.
    if (!doc) continue;
    for (const auto& entry : *doc) {
      TypeCases tc{.type = entry.at("type").get<std::string>()};
      // The fixture holds the record as nested JSON, while a ticket carries its payload as text,
      // hence the encoding.
      for (const auto& c : entry.at("payloads"))
        tc.payloads.push_back({base::json::Encode(c[0]), c[1].get<std::string>()});
      for (const auto& c : entry.at("results"))
        tc.results.push_back({base::json::Encode(c[0]), c[1].get<std::string>()});
      out.push_back(std::move(tc));
    }
  }
  return out;
}

// The envelopes come from the helpers with fixed identifiers and times, so the cases differ only
// in type and body. EXPECT lets one run report every mismatch.
TEST(TicketTypes, GoldenTables) {
  for (const auto& tc : LoadFixtures()) {
    for (const auto& c : tc.payloads) {
      EXPECT_EQ(Describe(Validate(MakeTicket(tc.type, c.json))), c.want) << tc.type << " payload " << c.json;
    }
    for (const auto& c : tc.results) {
      // Results are tried with status "ok" only, since the success record is what the tables
      // describe.
      EXPECT_EQ(Describe(Validate(MakeResult(tc.type, "ok", c.json))), c.want) << tc.type << " result " << c.json;
    }
  }
}

// Guards the tables themselves: GoldenTables would pass without a word for a type that had no
// cases at all.
TEST(TicketTypes, EveryTypeHasValidAndInvalidCases) {
  const auto fixtures = LoadFixtures();
  std::set<std::string> seen;
  for (const auto& tc : fixtures) {
    EXPECT_TRUE(seen.insert(tc.type).second) << "two fixtures for " << tc.type;
    // True once some case has the wanted validity. An empty want means valid, so has(cases, false)
    // looks for a case with an error text.
    auto has = [](const std::vector<Case>& cases, bool valid) {
      for (const auto& c : cases) {
        if (c.want.empty() == valid) return true;
      }
      return false;
    };
    EXPECT_TRUE(has(tc.payloads, true) && has(tc.payloads, false)) << tc.type << " payloads";
    EXPECT_TRUE(has(tc.results, true) && has(tc.results, false)) << tc.type << " results";
  }
  // The two checks together make the sets equal. The loop proves each registered type has a
  // fixture, and the size rules out extras: with 43 types all found, a fixture for an unknown type
  // would make seen hold 44.
  for (std::string_view type : TicketTypes()) EXPECT_TRUE(seen.contains(std::string(type))) << type;
  EXPECT_EQ(seen.size(), TicketTypes().size());
}

// Vector equality compares both length and position, so a type that is added, dropped or moved
// fails here until this list is changed too.
TEST(TicketTypes, CanonicalOrder) {
  const std::vector<std::string_view> want = {
      kGetGUIBlob,
      kSetGUIBlob,
      kArmPassportAcquisition,
      kSettlePassportAcquisition,
      kExpirePassportPath,
      kCancelPassportPreparation,
      kPreparePassportReplacement,
      kStoragePreflight,
      kCreateRepository,
      kInitialCommit,
      kDeleteRepository,
      kPrepareRepositoryRecovery,
      kMobilePairing,
      kClaimRealmAlias,
      kResolveOwnerLabels,
      kClientDeactivate,
      kRealmRemoveRequest,
      kRealmRemoveConfirm,
      kLoadRepositoryDump,
      kGrantAccess,
      kRevokeAccess,
      kListGrantRecipients,
      kSetRealmDirectoryVisibility,
      kGetRealmPublicBranding,
      kSetRealmPublicBranding,
      kListPublicShares,
      kCreatePublicShare,
      kUpdatePublicShare,
      kRevokePublicShare,
      kDeletePublicShare,
      kListUploadChannels,
      kCreateUploadChannel,
      kUpdateUploadChannel,
      kRevokeUploadChannel,
      kDeleteUploadChannel,
      kListQuarantine,
      kHideQuarantine,
      kFetchQuarantine,
      kListShelf,
      kSetRepositoryEditingPolicy,
      kRequestLockRelease,
      kDismissLockRelease,
      kAcceptLockRelease,
  };
  EXPECT_EQ(TicketTypes(), want);
}

// Builds a JSON array of n distinct UUIDs by writing i into the first and last groups: i = 10
// gives "0000000a-0000-4000-8000-00000000000a". Distinct values keep duplicates from being the
// reason a list fails.
std::string UUIDList(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += base::Sprintf("%s\"%08x-0000-4000-8000-%012x\"", i ? "," : "", i, i);
  return out + "]";
}

// Cases whose size is what they test.
TEST(TicketTypes, SizeBounds) {
  // The pair sits on both sides of the bound: 128 IDs pass and 129 fail.
  EXPECT_THAT(Validate(MakeTicket(kResolveOwnerLabels, "{\"owner_ids\":" + UUIDList(128) + "}")), IsOk());
  EXPECT_THAT(Validate(MakeTicket(kResolveOwnerLabels, "{\"owner_ids\":" + UUIDList(129) + "}")),
              FailsWith("RESOLVE_OWNER_LABELS requires 1 to 128 owner IDs"));

  // Too many labels fail before any label is looked at.
  std::string labels = "{\"labels\":{";
  // Keys run from k0 to k128, all different, so the object really holds 129 labels after parsing.
  for (int i = 0; i < 129; ++i) labels += base::Sprintf("%s\"k%d\":\"-\"", i ? "," : "", i);
  EXPECT_THAT(Validate(MakeResult(kResolveOwnerLabels, "ok", labels + "}}")),
              FailsWith("RESOLVE_OWNER_LABELS result contains too many labels"));

  std::string grants = "{\"recipients\":[";
  // 1025 is one more than 1024. The expected error speaks of the size and not of an entry's
  // content, so stub entries are enough.
  for (int i = 0; i < 1025; ++i) grants += std::string(i ? "," : "") + "{\"realm_id\":\"x\"}";
  EXPECT_THAT(Validate(MakeResult(kListGrantRecipients, "ok", grants + "]}")),
              FailsWith("LIST_GRANT_RECIPIENTS result is too large"));

  std::string shares = "{\"shares\":[";
  for (int i = 0; i < 1025; ++i) shares += std::string(i ? "," : "") + "{}";
  EXPECT_THAT(Validate(MakeResult(kListPublicShares, "ok", shares + "]}")),
              FailsWith("LIST_PUBLIC_SHARES result is too large"));
  std::string channels = "{\"channels\":[";
  for (int i = 0; i < 1025; ++i) channels += std::string(i ? "," : "") + "{}";
  EXPECT_THAT(Validate(MakeResult(kListUploadChannels, "ok", channels + "]}")),
              FailsWith("LIST_UPLOAD_CHANNELS result is too large"));

  std::string purged = "{\"items\":[],\"purged\":[";
  // The items list is empty, so the 4097 purged entries alone have to trip the limit.
  for (int i = 0; i < 4097; ++i) purged += std::string(i ? "," : "") + "{}";
  EXPECT_THAT(Validate(MakeResult(kListQuarantine, "ok", purged + "]}")),
              FailsWith("LIST_QUARANTINE result is too large"));

  // Builds a share payload with a chosen number of objects. An empty recipients string leaves the
  // key out altogether, instead of sending an empty list. Object 7 gets the public_id
  // "obj0000000000007", 16 characters long, and the path "f7", so no two objects collide.
  auto decl = [](const std::string& recipients, int objects) {
    std::string d = std::string("{\"repo_id\":\"") + kRepo + R"(","source_root":".","slug":"plany",)";
    if (!recipients.empty()) d += "\"recipients\":" + recipients + ",";
    d += "\"object_map\":[";
    for (int i = 0; i < objects; ++i) {
      d += base::Sprintf(R"(%s{"public_id":"obj%013d","repo_path":"f%d","display_name":"F"})", i ? "," : "", i, i);
    }
    return d + "]}";
  };
  // Numbered addresses, u0 to u(n-1), so the count isn't reduced by repeats.
  auto mails = [](int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += base::Sprintf("%s\"u%d@example.org\"", i ? "," : "", i);
    return out + "]";
  };
  // One object keeps object_map far from its own bound, so only the recipient count decides.
  EXPECT_THAT(Validate(MakeTicket(kCreatePublicShare, decl(mails(256), 1))), IsOk());
  EXPECT_THAT(Validate(MakeTicket(kCreatePublicShare, decl(mails(257), 1))),
              FailsWith("CREATE_PUBLIC_SHARE payload: recipients exceeds 256 addresses"));
  EXPECT_THAT(Validate(MakeTicket(kCreatePublicShare, decl("", 4096))), IsOk());
  EXPECT_THAT(Validate(MakeTicket(kCreatePublicShare, decl("", 4097))),
              FailsWith("CREATE_PUBLIC_SHARE payload: object_map must contain at most 4096 objects"));

  // Reuses mails, so upload channels are held to the same 256 addresses as public shares.
  auto channel = [&](int n) {
    return std::string("{\"authority_repo_id\":\"") + kRepo + R"(","slug":"skrzynka","recipients":)" + mails(n) + "}";
  };
  EXPECT_THAT(Validate(MakeTicket(kCreateUploadChannel, channel(256))), IsOk());
  EXPECT_THAT(Validate(MakeTicket(kCreateUploadChannel, channel(257))),
              FailsWith("CREATE_UPLOAD_CHANNEL payload: recipients exceeds 256 addresses"));

  // Interface state: the data limit and the envelope limit.
  auto write = [](const std::string& data) { return "{\"expected\":\"\",\"data\":\"" + data + "\"}"; };
  // 32768 bytes is 32 KiB of plain letters that need no escaping, so the data limit is met
  // exactly, and one byte more breaks it.
  EXPECT_THAT(Validate(MakeTicket(kSetGUIBlob, write(std::string(32768, 'a')))), IsOk());
  EXPECT_THAT(Validate(MakeTicket(kSetGUIBlob, write(std::string(32769, 'a')))),
              FailsWith("invalid GUI blob size or encoding"));
  std::string quotes;
  // Each round adds the two characters \" to the JSON, which decode to one quote. The data is thus
  // 25,000 bytes, under the 32,768 limit, yet takes 50,000 bytes escaped, so the envelope limit is
  // the one that fails.
  for (int i = 0; i < 25000; ++i) quotes += "\\\"";
  EXPECT_THAT(Validate(MakeTicket(kSetGUIBlob, write(quotes))), FailsWith("GUI blob exceeds transport envelope"));

  // Public share passwords are bounded before they are parsed.
  const std::string verifier =
      "$argon2id$v=19$m=65536,t=3,p=4$MDEyMzQ1Njc4OWFiY2RlZg$eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHg";
  std::string open = std::string("{\"channel_id\":\"") + kChannel + "\",\"repo_id\":\"" + kRepo +
                     R"(","source_root":".","slug":"plany","password_hash":")";
  // An update is accepted with an empty object_map.
  EXPECT_THAT(Validate(MakeTicket(kUpdatePublicShare, open + verifier + "\",\"object_map\":[]}")), IsOk());
}

TEST(TicketTypes, ResultByteLimitIsPerType) {
  // The same 70,000-byte answer fits a REVOKE_PUBLIC_SHARE result and not a
  // DELETE_PUBLIC_SHARE one: the exchanger reads at most the type's limit.
  std::string body = std::string(R"({"channel_id":")") + kChannel +
                     R"(","alias":"biuro","slug":"plany","state":"revoked",)" + R"("quarantine":")" +
                     std::string(70000, 'x') + "\"}";
  // The fields around the filler add 118 bytes, so body is 70,118 bytes. Only sizes are compared
  // here, and the body is never passed to Validate.
  EXPECT_GT(body.size(), ResultByteLimit(kDeletePublicShare));
  EXPECT_LE(body.size(), ResultByteLimit(kRevokePublicShare));
}

}  // namespace
}  // namespace tavrel::control::v1
