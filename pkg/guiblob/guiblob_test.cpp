// guiblob_test.cpp: the limits and identifiers of interface-state records.
#include "pkg/guiblob/guiblob.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/testing/result_matchers.hpp"

namespace tavrel::guiblob {
namespace {

using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;

// Runs both Validate overloads over tables of records, each paired with the message it must fail
// with, or nullptr where it must pass. A last test pins the JSON text of a state with and without
// its conflict flag.
constexpr const char* kUUID = "0b7c1f5e-2d7a-4c55-9a41-3f3c1e2d9b10";

TEST(GuiBlob, WriteTable) {
  constexpr const char* kSize = "invalid GUI blob size or encoding";
  constexpr const char* kEnvelope = "GUI blob exceeds transport envelope";
  constexpr const char* kVersion = "invalid GUI blob version";
  struct Case {
    Write w;
    const char* want;
  };
  // The braces form of a UUID passes and the parentheses form does not. A lone 0xC3 opens a
  // two-byte UTF-8 sequence that never ends. The row of 32,768 quotes encodes to 65,536 bytes,
  // over the 49,152 allowed, and the '<' row shows that the default encoding widens that character
  // too.
  const Case cases[] = {
      {{"", ""}, nullptr},
      {{kUUID, "{\"tabs\":[1,2]}"}, nullptr},
      {{"{0b7c1f5e-2d7a-4c55-9a41-3f3c1e2d9b10}", "x"}, nullptr},
      {{"", std::string(kMaxDataBytes, 'a')}, nullptr},
      {{"", std::string(kMaxDataBytes + 1, 'a')}, kSize},
      {{"", "bad \xc3"}, kSize},
      // Every quote doubles in JSON: 16,384 of them make 32,768 escaped bytes
      // plus the rest of the record, within the data limit but over the
      // envelope.
      {{"", std::string(kMaxDataBytes, '"')}, kEnvelope},
      {{"", std::string(kMaxDataBytes, '<')}, kEnvelope},
      {{"not-a-uuid", "x"}, kVersion},
      {{"(0b7c1f5e-2d7a-4c55-9a41-3f3c1e2d9b10)", "x"}, kVersion},
  };
  for (const auto& c : cases) {
    if (c.want == nullptr) {
      EXPECT_THAT(Validate(c.w), IsOk()) << c.w.Expected;
    } else {
      EXPECT_THAT(Validate(c.w), FailsWith(c.want)) << c.w.Expected;
    }
  }
}

TEST(GuiBlob, StateTable) {
  struct Case {
    State s;
    const char* want;
  };
  // The oversized row has a valid realm and version, so it gets past the state's own rules and
  // fails on size. "v2" is not empty, so it passes the unversioned check and fails later as a
  // version.
  const Case cases[] = {
      {{kUUID, "", "", false}, nullptr},
      {{kUUID, kUUID, "{}", true}, nullptr},
      {{"realm", kUUID, "{}", false}, "invalid GUI blob realm"},
      {{kUUID, "", "{}", false}, "unversioned GUI blob"},
      {{kUUID, "v2", "{}", false}, "invalid GUI blob version"},
      {{kUUID, kUUID, std::string(kMaxDataBytes + 1, 'a'), false}, "invalid GUI blob size or encoding"},
  };
  for (const auto& c : cases) {
    if (c.want == nullptr) {
      EXPECT_THAT(Validate(c.s), IsOk()) << c.s.RealmID;
    } else {
      EXPECT_THAT(Validate(c.s), FailsWith(c.want)) << c.s.RealmID;
    }
  }
}

TEST(GuiBlob, ConflictLeftOutWhenFalse) {
  // The comparison is on the exact text, so it also fixes the order of the keys.
  EXPECT_EQ(base::json::Encode(ToJSON(State{kUUID, "", "", false})),
            std::string("{\"realm_id\":\"") + kUUID + "\",\"version\":\"\",\"data\":\"\"}");
  EXPECT_EQ(base::json::Encode(ToJSON(State{kUUID, "", "", true})),
            std::string("{\"realm_id\":\"") + kUUID + "\",\"version\":\"\",\"data\":\"\",\"conflict\":true}");
}

}  // namespace
}  // namespace tavrel::guiblob
