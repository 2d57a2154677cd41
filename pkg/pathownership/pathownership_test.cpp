// The ownership records' JSON form: member order, the embedded object at the
// entry's own level, null against [] and strict reading.
#include <string>

#include <gtest/gtest.h>

#include "internal/testing/result_matchers.hpp"
#include "pkg/base/json.hpp"
#include "pkg/pathownership/pathownership.hpp"

namespace tavrel::pathownership {
namespace {

using testing::IsOk;

base::json::Value Parse(const std::string& text) { return base::json::Decode(text).value(); }

std::string Compact(const base::json::Value& v) { return base::json::Encode(v); }

TEST(PathOwnershipJSON, WritesMembersInOrderWithTheObjectInline) {
  Snapshot s;
  s.RepositoryUUID = "0b6d7c3e-6d4f-4f0e-9a58-6a2f0f1b2c3d";
  s.Revision = 7;
  s.Entries = {{.Path = "docs/a.txt",
                .Object = {.ID = std::string(64, 'a'), .CreatedRevision = 3, .FirstCommitter = "ann", .Kind = "file"},
                .OwnerRealmID = "4c1e0a52-3b7d-4d2a-8f0e-1d2c3b4a5f60"},
               {.Path = "docs", .Object = {.ID = std::string(64, 'B'), .CreatedRevision = 1, .Kind = "dir"}}};
  const std::string want =
      R"({"repository_uuid":"0b6d7c3e-6d4f-4f0e-9a58-6a2f0f1b2c3d","revision":7,"entries":[)"
      R"({"path":"docs/a.txt","object_id":")" +
      std::string(64, 'a') +
      R"(","created_revision":3,"first_committer":"ann","kind":"file","owner_realm_id":"4c1e0a52-3b7d-4d2a-8f0e-1d2c3b4a5f60"},)"
      R"({"path":"docs","object_id":")" +
      std::string(64, 'B') + R"(","created_revision":1,"first_committer":"","kind":"dir"}]})";
  EXPECT_EQ(Compact(ToJSON(s)), want);

  auto back = SnapshotFromJSON(Parse(want));
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, s);
}

TEST(PathOwnershipJSON, KeepsNullApartFromAnEmptyList) {
  Snapshot none;
  EXPECT_EQ(Compact(ToJSON(none)), R"({"revision":0,"entries":null})");
  Snapshot empty;
  empty.Entries.emplace();
  EXPECT_EQ(Compact(ToJSON(empty)), R"({"revision":0,"entries":[]})");

  auto a = SnapshotFromJSON(Parse(R"({"revision":2,"entries":null})"));
  ASSERT_THAT(a, IsOk());
  EXPECT_FALSE(a->Entries.has_value());
  auto b = SnapshotFromJSON(Parse(R"({"revision":2,"entries":[]})"));
  ASSERT_THAT(b, IsOk());
  ASSERT_TRUE(b->Entries.has_value());
  EXPECT_TRUE(b->Entries->empty());
}

TEST(PathOwnershipJSON, RefusesUnknownMembersAndWrongTypes) {
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {R"({"revision":1,"entries":[],"scope":1})", "json: unknown field \"scope\""},
      {R"({"entries":[{"path":"a","Kind":"file"}]})", "json: unknown field \"Kind\""},
      {R"({"entries":[{"path":"a","object":{}}]})", "json: unknown field \"object\""},
      {R"({"revision":"1"})", "json: member \"revision\" must be an integer"},
      {R"({"revision":1.5})", "json: member \"revision\" must be an integer"},
      {R"({"entries":{}})", "json: member \"entries\" must be an array"},
      {R"({"entries":[{"created_revision":true}]})", "json: member \"created_revision\" must be an integer"},
      {R"({"entries":["a"]})", "json: value is not an object"},
  };
  for (const Case& c : cases) {
    auto r = SnapshotFromJSON(Parse(c.json));
    EXPECT_EQ(base::ErrorText(r), c.error) << c.json;
  }
  EXPECT_EQ(base::ErrorText(ObjectFromJSON(Parse(R"({"object_id":"x","path":"a"})"))), "json: unknown field \"path\"");
}

TEST(PathOwnershipJSON, ReadsNullMembersAsAbsent) {
  auto e = EntryFromJSON(Parse(R"({"path":null,"object_id":"ab","created_revision":null,"owner_realm_id":null})"));
  ASSERT_THAT(e, IsOk());
  EXPECT_EQ(*e, (Entry{.Object = {.ID = "ab"}}));
  EXPECT_EQ(Compact(ToJSON(e->Object)), R"({"object_id":"ab","created_revision":0,"first_committer":"","kind":""})");
}

}  // namespace
}  // namespace tavrel::pathownership
