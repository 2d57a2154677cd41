// cache_proof_test.cpp: the proof form of commit cache texts.
#include "pkg/commit/cache_proof.hpp"

#include <gtest/gtest.h>

#include "internal/testing/result_matchers.hpp"
#include "pkg/commit/service.hpp"

namespace tavrel::commit {
namespace {

using tavrel::testing::FailsContaining;
using tavrel::testing::FailsWith;

// Texts that hold the same queue give the same bytes, which are exactly the
// expected canonical form.
TEST(CacheProof, EqualQueuesGiveEqualBytes) {
  struct Case {
    const char* name;
    std::string a;
    std::string b;
    std::string want;
  };
  const std::string e1 = R"({"rel":"a.txt","op":"added"})";
  const std::string e2 = R"({"rel":"b.txt","op":"modified"})";
  const std::vector<Case> cases = {
      {"plain form, other order and indentation", "[" + e2 + "," + e1 + "]",
       "[\n  {\n    \"rel\": \"a.txt\",\n    \"op\": \"added\"\n  },\n  {\"rel\" : \"b.txt\", \"op\":\"modified\"}\n]\n",
       "[" + e1 + "," + e2 + "]"},
      {"receipt form, members and entries reordered",
       R"({"schema":"tavrel.commit-cache/v2","entries":[)" + e1 + "," + e2 +
           R"(],"intent_receipts":[{"id":"2"},{"id":"1"}]})",
       "\t{ \"intent_receipts\" : [ {\"id\":\"2\"}, {\"id\":\"1\"} ],\n \"entries\": [" + e2 + ",\n" + e1 +
           "], \"schema\": \"tavrel.commit-cache/v2\" }  \n",
       // Only the entries are sorted: the receipts keep their order.
       R"({"entries":[)" + e1 + "," + e2 +
           R"(],"intent_receipts":[{"id":"2"},{"id":"1"}],"schema":"tavrel.commit-cache/v2"})"},
      {"null in white space", " \n null \t", "null", "null"},
      {"empty queue", "[ ]", "[]", "[]"},
      {"a value that is a prefix of another sorts first", R"([{"a":"xy"}, "ab", "a"])", R"(["a","ab",{"a":"xy"}])",
       R"(["a","ab",{"a":"xy"}])"},
      {"numbers keep their text, html characters escaped", R"([{"n":1.50,"s":"<&>"}])",
       "[{\"n\":1.50,\"s\":\"\\u003c\\u0026\\u003e\"}]", "[{\"n\":1.50,\"s\":\"\\u003c\\u0026\\u003e\"}]"},
      {"line separators escaped",
       "[\"a\xE2\x80\xA8"
       "b\"]",
       "[\"a\\u2028b\"]", "[\"a\\u2028b\"]"},
      {"receipt form with null entries", R"({"schema":"tavrel.commit-cache/v2","entries":null})",
       R"({"entries":[],"schema":"tavrel.commit-cache/v2"})", R"({"entries":[],"schema":"tavrel.commit-cache/v2"})"},
  };
  for (const Case& c : cases) {
    auto a = RecoveryCacheProof(c.a);
    auto b = RecoveryCacheProof(c.b);
    ASSERT_TRUE(a) << c.name << ": " << a.error().Message();
    ASSERT_TRUE(b) << c.name << ": " << b.error().Message();
    EXPECT_EQ(*a, c.want) << c.name;
    EXPECT_EQ(*b, c.want) << c.name;
  }
}

// The service's own cache writer, for two staging orders of the same queue.
TEST(CacheProof, TheCacheWritersBytesProveTheSameQueueWhateverItsOrder) {
  detail::cacheEntry a{.Rel = "a.txt", .Abs = "/wc/a.txt", .Op = "added"};
  detail::cacheEntry b{.Rel = "b.txt", .Abs = "/wc/b.txt", .Op = "deleted"};
  const std::vector<base::json::Value> receipts = {base::json::Value::object()};
  auto one = RecoveryCacheProof(detail::EncodeCache({a, b}, receipts));
  auto two = RecoveryCacheProof(detail::EncodeCache({b, a}, receipts));
  ASSERT_TRUE(one) << one.error().Message();
  ASSERT_TRUE(two) << two.error().Message();
  EXPECT_EQ(*one, *two);
  detail::cacheEntry changed = b;
  changed.Op = "modified";
  auto three = RecoveryCacheProof(detail::EncodeCache({a, changed}, receipts));
  ASSERT_TRUE(three);
  EXPECT_NE(*one, *three);
}

TEST(CacheProof, RefusesWhatIsNotACommitCache) {
  struct Case {
    const char* text;
    const char* error;
  };
  const std::vector<Case> cases = {
      {R"({"schema":"tavrel.commit-cache/v2","entries":[],"entries":[]})", "duplicate commit cache field"},
      {R"({"schema":"tavrel.commit-cache/v1","entries":[]})", "unsupported commit cache schema"},
      {R"({"entries":[]})", "unsupported commit cache schema"},
      {R"({"schema":2,"entries":[]})", "unsupported commit cache schema"},
      {R"({"schema":"tavrel.commit-cache/v2","entries":[]} {})", "trailing commit cache data"},
      {R"({"schema":"tavrel.commit-cache/v2","entries":[]} x)", "trailing commit cache data"},
      {R"("text")", "commit cache is not an object or queue"},
      {"", "commit cache is not an object or queue"},
      {R"({7:1})", "invalid commit cache field"},
      {R"({"schema":"tavrel.commit-cache/v2"})", "unexpected end of JSON input"},
      {R"({"schema":"tavrel.commit-cache/v2","entries":{"a":1}})", "value is not an array"},
      {R"([{"a":1},])", "invalid character"},
      {R"([1] [2])", "trailing"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(RecoveryCacheProof(c.text), FailsContaining(c.error)) << c.text;
  }
}

// A text that has no proof form is hashed as it is; one that has is hashed
// in that form.
TEST(CacheProof, ProofBytesFallBackToTheRawText) {
  EXPECT_EQ(RecoveryCacheProofBytes("[ 2, 1 ]"), "[1,2]");
  const std::string broken = "{\"schema\": \"other\", \"entries\": [2, 1]}";
  EXPECT_EQ(RecoveryCacheProofBytes(broken), broken);
  EXPECT_EQ(RecoveryCacheProofBytes("not json\n"), "not json\n");
}

}  // namespace
}  // namespace tavrel::commit
