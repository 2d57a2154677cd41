// entry_test.cpp: the bytes of an index line and what a reader accepts.
#include "pkg/historyindex/entry.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testing/result_matchers.hpp"

namespace tavrel::historyindex::detail {
namespace {

using tavrel::testing::FailsContaining;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;

// Each case goes both ways: the entry is encoded and compared byte for byte, then those bytes are
// decoded and compared with the entry. A key left out on writing therefore has to come back as the
// field's default. The zero in the second case shows that 0 is a hash like any other and is not
// dropped.
TEST(EntryLine, WritesKeysInOrderAndOmitsDefaults) {
  struct Case {
    Entry entry;
    std::string line;
  };
  const Case cases[] = {
      {{.Revision = 1, .Unix = 1714557600, .Changed = 0}, R"({"r":1,"t":1714557600,"c":0})"},
      {{.Revision = 7, .Unix = -1, .Changed = 2, .Shout = true, .Paths = {12638187200555641996ull, 0}},
       R"({"r":7,"t":-1,"c":2,"s":true,"p":[12638187200555641996,0]})"},
      {{.Revision = 9, .Unix = 5, .Changed = 3, .Capped = true}, R"({"r":9,"t":5,"c":3,"x":true})"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendEntry(out, c.entry);
    EXPECT_EQ(out, c.line);
    base::Result<Entry> back = DecodeEntry(out);
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(*back, c.entry);
  }
}

// The first number is 2^64 - 1, the largest a hash can be; as doubles both would round to 2^64 and
// compare equal.
TEST(EntryLine, HashesAreReadBackExactly) {
  // Neighbours above 2^53 that a double would merge.
  base::Result<Entry> e = DecodeEntry(R"({"r":1,"t":0,"c":2,"p":[18446744073709551615,18446744073709551614]})");
  ASSERT_THAT(e, IsOk());
  EXPECT_THAT(e->Paths, ::testing::ElementsAre(18446744073709551615ull, 18446744073709551614ull));
}

// The r and p nested inside z must not be taken for the entry's own, and their wrong types must
// not fail the line. The null s reads as false.
TEST(EntryLine, IgnoresUnknownMembersWhateverTheyHold) {
  base::Result<Entry> e =
      DecodeEntry(R"({"z":{"r":"no","p":[-1]},"r":3,"q":[[1],{"x":2}],"t":10,"c":1,"s":null,"p":[5],"w":"x"})");
  ASSERT_THAT(e, IsOk());
  EXPECT_EQ(*e, (Entry{.Revision = 3, .Unix = 10, .Changed = 1, .Paths = {5}}));
}

// A null r is reported as missing, not as mistyped. 9223372036854775808 is one more than int64_t
// holds, and 1.0 is refused as a hash although its value is whole.
TEST(EntryLine, RefusesDamagedLines) {
  struct Case {
    const char* line;
    const char* error;
  };
  const Case cases[] = {
      {R"({"t":1,"c":0})", R"(entry: member "r" is required)"},
      {R"({"r":null,"t":1,"c":0})", R"(entry: member "r" is required)"},
      {R"({"r":"1","t":1,"c":0})", R"(entry: member "r" must be an integer)"},
      {R"({"r":1.5,"t":1,"c":0})", R"(entry: member "r" must be an integer)"},
      {R"({"r":9223372036854775808,"t":1,"c":0})", R"(entry: member "r" must be an integer)"},
      {R"({"r":1,"t":1,"c":-1})", R"(entry: member "c" must be a non-negative integer)"},
      {R"({"r":1,"t":1,"c":0,"s":1})", R"(entry: member "s" must be a boolean)"},
      {R"({"r":1,"t":1,"c":1,"p":[-1]})", R"(entry: member "p" must be an array of unsigned integers)"},
      {R"({"r":1,"t":1,"c":1,"p":[1.0]})", R"(entry: member "p" must be an array of unsigned integers)"},
      {R"({"r":1,"t":1,"c":1,"p":[[1]]})", R"(entry: member "p" must be an array of unsigned integers)"},
      {R"({"r":1,"t":1,"c":1,"p":{}})", R"(entry: member "p" must be an array of unsigned integers)"},
      {R"([1])", "entry: value is not an object"},
      {R"(3)", "entry: value is not an object"},
      {R"({"r":1,"t":1,"c":0} {})", "json: syntax error"},
      {R"({"r":1,"t":1,"c":0)", "json: syntax error"},
      {"", "json: syntax error"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(DecodeEntry(c.line), FailsContaining(c.error)) << c.line;
  }
}

// An empty path mixes in no byte, so its hash is the FNV-1a offset basis. These values are stored
// in index files: with another function, old and new lines would count the same path twice in one
// bucket.
TEST(EntryLine, PathHashIsFnv1a) {
  EXPECT_EQ(hashPath(""), 14695981039346656037ull);
  EXPECT_EQ(hashPath("a"), 12638187200555641996ull);
  EXPECT_EQ(hashPath("trunk/a.txt"), 2161720333962416659ull);
}

}  // namespace
}  // namespace tavrel::historyindex::detail
