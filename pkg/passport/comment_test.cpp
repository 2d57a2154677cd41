/*
 * Pins the text form of the passport lock comment from both sides: JSON parsed into Metadata, and
 * Metadata written out and parsed again. Expected texts are spelled out literally, so a changed
 * key, member order or time format fails here. A table of near misses fixes the line between a
 * passport's lock and a foreign one, and the last test separates the zero time from the epoch. The
 * tests share only the prefix helper, and the table reuses one complete sample object.
 */
#include "pkg/passport/comment.hpp"

#include "pkg/passport/backend.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tavrel::passport {
namespace {

using namespace std::chrono_literals;

// Valid although the acquisition, previous-token and realm members are absent. The opening brace
// must stay the first character: the extra-members case drops it with kComplete + 1 and supplies
// its own.
constexpr const char* kComplete = R"({"passport_id":"5f0c6f5e-6a9a-4a35-9d8e-3c1e2b4a7d10","instance_uid":"inst-1",)"
                                  R"("issued_at":"2026-03-01T10:00:00Z","expires_at":"2026-03-01T10:15:00.5Z",)"
                                  R"("hard_expires_at":"2026-03-02T10:00:00+02:00"})";

// Adds the real prefix, blank included; the cases with a damaged prefix spell theirs out instead.
std::string Comment(const std::string& json) { return std::string(kCommentPrefix) + json; }

TEST(ParseCommentTest, ReadsEveryMemberOfACompleteComment) {
  auto m = ParseComment(
      Comment(R"({"acquisition_id":"acq","passport_id":"p","instance_uid":"i","previous_token":"opaquelocktoken:1",)"
              R"("realm_id":"r","issued_at":"2026-03-01T10:00:00Z","expires_at":"2026-03-01T10:15:00.5Z",)"
              R"("hard_expires_at":"2026-03-02T10:00:00+02:00"})"));
  // ASSERT ends the test here on failure, because the lines below read through the optional.
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->AcquisitionID, "acq");
  EXPECT_EQ(m->PassportID, "p");
  EXPECT_EQ(m->InstanceUID, "i");
  EXPECT_EQ(m->PreviousToken, "opaquelocktoken:1");
  EXPECT_EQ(m->RealmID, "r");
  // The expected instants come from calendar arithmetic, so the time parser is not checked against
  // itself.
  const base::WallTime day{std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}};
  EXPECT_EQ(m->IssuedAt, day + 10h);
  EXPECT_EQ(m->ExpiresAt, day + 10h + 15min + 500ms);
  // The offset is honoured: 10:00 at +02:00 is 08:00 UTC.
  EXPECT_EQ(m->HardExpiresAt, day + 24h + 8h);
}

TEST(FormatCommentTest, WritesTheMembersInOrderAndReadsBackTheSame) {
  const base::WallTime day{std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}};
  // AcquisitionID and PreviousToken stay empty, to show that their keys vanish from the text. The
  // hard expiry, day + 34h, is 10:00 on the next day, written as 2026-03-02T10:00:00Z.
  Metadata m{.PassportID = "p",
             .InstanceUID = "i",
             .RealmID = "r",
             .IssuedAt = day + 10h,
             .ExpiresAt = day + 10h + 15min + 500ms,
             .HardExpiresAt = day + 34h};
  const std::string comment = FormatComment(m);
  // Empty texts are left out; the same metadata always gives the same bytes.
  EXPECT_EQ(comment, Comment(R"({"passport_id":"p","instance_uid":"i","realm_id":"r",)"
                             R"("issued_at":"2026-03-01T10:00:00Z","expires_at":"2026-03-01T10:15:00.5Z",)"
                             R"("hard_expires_at":"2026-03-02T10:00:00Z"})"));
  // Compares the whole struct: a text left out of the JSON comes back as an empty string, so
  // nothing is lost on the way.
  EXPECT_EQ(ParseComment(comment), m);
  m.AcquisitionID = "acq";
  m.PreviousToken = "opaquelocktoken:1";
  // The position of a key follows the declared order, not the order of assignment, so
  // previous_token comes right after instance_uid.
  EXPECT_THAT(FormatComment(m), ::testing::StartsWith(Comment(R"({"acquisition_id":"acq","passport_id":"p",)"
                                                              R"("instance_uid":"i","previous_token":)")));
  EXPECT_EQ(ParseComment(FormatComment(m)), m);
}

TEST(ParseCommentTest, TellsPassportCommentsFromForeignOnes) {
  struct Case {
    const char* name;
    std::string comment;
    // Whether ParseComment must give metadata; false means the lock counts as foreign.
    bool passport;
  };
  // The cases with one missing or bad member keep the other required members valid, so the refusal
  // can only come from the member the case names. In the offset case, 0000-12-31T23:00:00 at
  // -01:00 is 0001-01-01T00:00:00Z: it reads as unset, and the comment then fails for want of a
  // hard expiry.
  const Case cases[] = {
      {"complete", Comment(kComplete), true},
      {"extra members are ignored", Comment(R"({"x":[1,{"y":null}],)" + std::string(kComplete + 1)), true},
      {"white space after the object", Comment(std::string(kComplete) + " \n"), true},
      {"no issue time is still a passport",
       Comment(R"({"passport_id":"p","instance_uid":"i","expires_at":"2026-03-01T10:15:00Z",)"
               R"("hard_expires_at":"2026-03-02T10:00:00Z"})"),
       true},
      {"the zero issue time reads as unset",
       Comment(R"({"passport_id":"p","instance_uid":"i","issued_at":"0001-01-01T00:00:00Z",)"
               R"("expires_at":"2026-03-01T10:15:00Z","hard_expires_at":"2026-03-02T10:00:00Z"})"),
       true},
      {"the prefix alone", std::string(kCommentPrefix), false},
      {"the prefix without its blank", "tavrel.edit-passport/v1" + std::string(kComplete), false},
      {"another version", "tavrel.edit-passport/v2 " + std::string(kComplete), false},
      {"a plain comment", "locked by hand", false},
      {"empty", "", false},
      {"a second value after the object", Comment(std::string(kComplete) + " {}"), false},
      {"not an object", Comment(R"(["p","i"])"), false},
      {"null", Comment("null"), false},
      {"broken JSON", Comment(R"({"passport_id":"p")"), false},
      {"no instance",
       Comment(R"({"passport_id":"p","expires_at":"2026-03-01T10:15:00Z","hard_expires_at":"2026-03-02T10:00:00Z"})"),
       false},
      {"empty passport identifier",
       Comment(R"({"passport_id":"","instance_uid":"i","expires_at":"2026-03-01T10:15:00Z",)"
               R"("hard_expires_at":"2026-03-02T10:00:00Z"})"),
       false},
      {"null instance",
       Comment(R"({"passport_id":"p","instance_uid":null,"expires_at":"2026-03-01T10:15:00Z",)"
               R"("hard_expires_at":"2026-03-02T10:00:00Z"})"),
       false},
      {"identifier of the wrong type",
       Comment(R"({"passport_id":7,"instance_uid":"i","expires_at":"2026-03-01T10:15:00Z",)"
               R"("hard_expires_at":"2026-03-02T10:00:00Z"})"),
       false},
      {"optional member of the wrong type",
       Comment(R"({"realm_id":true,"passport_id":"p","instance_uid":"i","expires_at":"2026-03-01T10:15:00Z",)"
               R"("hard_expires_at":"2026-03-02T10:00:00Z"})"),
       false},
      {"zero expiry",
       Comment(R"({"passport_id":"p","instance_uid":"i","expires_at":"0001-01-01T00:00:00Z",)"
               R"("hard_expires_at":"2026-03-02T10:00:00Z"})"),
       false},
      {"zero expiry written with an offset",
       Comment(R"({"passport_id":"p","instance_uid":"i","expires_at":"2026-03-01T10:15:00Z",)"
               R"("hard_expires_at":"0000-12-31T23:00:00-01:00"})"),
       false},
      {"no hard expiry", Comment(R"({"passport_id":"p","instance_uid":"i","expires_at":"2026-03-01T10:15:00Z"})"),
       false},
      {"expiry that is no time",
       Comment(R"({"passport_id":"p","instance_uid":"i","expires_at":"tomorrow",)"
               R"("hard_expires_at":"2026-03-02T10:00:00Z"})"),
       false},
      {"expiry as a number",
       Comment(R"({"passport_id":"p","instance_uid":"i","expires_at":1772360100,)"
               R"("hard_expires_at":"2026-03-02T10:00:00Z"})"),
       false},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message; EXPECT below lets the remaining cases run after one
    // fails.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseComment(c.comment).has_value(), c.passport) << c.comment;
  }
}

TEST(ParseCommentTest, AZeroTimeReadsAsUnset) {
  // 01:00 at +01:00 is midnight UTC on January 1 of year 1, so this is the zero instant although
  // its text differs from the usual form.
  auto m = ParseComment(Comment(R"({"passport_id":"p","instance_uid":"i","issued_at":"0001-01-01T01:00:00+01:00",)"
                                R"("expires_at":"2026-03-01T10:15:00Z","hard_expires_at":"2026-03-02T10:00:00Z"})"));
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->IssuedAt.has_value());
  // An instant 1970-01-01T00:00:00Z is a real time, not the zero time.
  auto epoch = ParseComment(Comment(R"({"passport_id":"p","instance_uid":"i","expires_at":"1970-01-01T00:00:00Z",)"
                                    R"("hard_expires_at":"1970-01-01T00:00:00Z"})"));
  ASSERT_TRUE(epoch.has_value());
  // A default WallTime equals the epoch, which is a real expiry; only the empty optional stands
  // for an unset time.
  EXPECT_EQ(epoch->ExpiresAt, base::WallTime{});
}

}  // namespace
}  // namespace tavrel::passport
