/*
 * Checks three things: the set of byte ranges, the extended-attribute records kept on a file, and
 * the conversion between file time and Unix time. The range and time tests work on values in
 * memory, while the fixture's tests write real attributes under /var/tmp and read them back. The
 * fixture's path is built from an open descriptor, so that descriptor stays open while the path is
 * in use, and a loop closes it and removes the file before its next round. A malformed state
 * attribute shows as a flag on a reading that succeeds; a malformed item attribute fails its
 * reading with EUCLEAN.
 */
#include "internal/cloudfs/metadata.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::cloudfs {
namespace {

using testing::IsOk;

TEST(RangesTest, MergesAndCovers) {
  Ranges r;
  r.Add(10, 20);
  r.Add(30, 40);
  EXPECT_EQ(r.Format(), "10-20,30-40");
  // Both ends of 15-35 lie in held spans, but bytes 20 up to 30 are missing, so looking at the
  // ends alone would give the wrong answer.
  EXPECT_FALSE(r.Covers(15, 35));
  r.Add(20, 30);  // touching spans merge
  EXPECT_EQ(r.Format(), "10-40");
  EXPECT_TRUE(r.Covers(15, 35));
  r.Add(0, 5);
  EXPECT_EQ(r.Format(), "0-5,10-40");
  // The end of a span is not part of it: 0-5 holds 5 bytes and 10-40 holds 30, which makes 35.
  EXPECT_EQ(r.Total(), 35);
  // Clipping drops what lies at or past 12, so 10-40 shrinks to 10-12 while 0-5, wholly below the
  // cut, is untouched.
  r.Clip(12);
  EXPECT_EQ(r.Format(), "0-5,10-12");
}

TEST(RangesTest, GapsAreWhatNoSpanHolds) {
  Ranges r;
  r.Add(10, 20);
  r.Add(30, 40);
  using Spans = std::vector<std::pair<int64_t, int64_t>>;
  // Gaps stay within the asked span: with 10-20 and 30-40 held, 0-50 misses 0-10, 20-30 and 40-50.
  // Asking for 40-45 gives it back whole, since byte 40 is already outside 30-40, and the empty
  // question 5-5 has no gap.
  struct Case {
    int64_t begin, end;
    Spans gaps;
  } cases[] = {
      {0, 50, {{0, 10}, {20, 30}, {40, 50}}},
      {10, 40, {{20, 30}}},
      {12, 18, {}},
      {15, 35, {{20, 30}}},
      {40, 45, {{40, 45}}},
      {0, 10, {{0, 10}}},
      {5, 5, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(r.Gaps(c.begin, c.end), c.gaps) << c.begin << "-" << c.end;
  EXPECT_EQ(Ranges().Gaps(3, 7), (Spans{{3, 7}}));
}

TEST(RangesTest, ParseRefusesMalformedText) {
  // Text must be in the form that Format writes: spans ascending, apart and not reversed. So
  // "5-0", the overlapping "0-5,3-9" and the unsorted "10-20,0-5" are refused, as are signs,
  // letters and a trailing comma.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"", true},      {"0-5", true},   {"0-5,10-20", true}, {"5-0", false},     {"0-5,3-9", false},
      {"0-5,", false}, {"-1-5", false}, {"a-b", false},      {"0-5;6-7", false}, {"10-20,0-5", false},
  };
  for (const auto& c : cases) {
    auto r = Ranges::Parse(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r) {
      EXPECT_EQ(r->Format(), c.text);
    }
  }
}

class MetaFileTest : public ::testing::Test {
 protected:
  tavrel::testing::TempDir dir_{std::filesystem::path("/var/tmp")};
  std::string Make() {
    auto p = (dir_ / "f").string();
    tavrel::testing::WriteFile(p, "abc");
    // An O_PATH descriptor only names the file; Linux refuses attribute calls made directly on it,
    // so the tests go through a path derived from it instead.
    fd_.Reset(open(p.c_str(), O_PATH | O_CLOEXEC));
    return FdPath(fd_.get());
  }
  // Declared after dir_ and so destroyed before it: the descriptor closes before the folder object
  // goes.
  base::UniqueFd fd_;
};

TEST_F(MetaFileTest, RoundTripsAPartialPlaceholder) {
  auto p = Make();
  Meta m;
  m.placeholder = true;
  m.state = State::kPartial;
  m.identity = "tavrel.remote/v1:3:10:a.txt";
  m.saved_mode = 0640;
  m.local.Add(0, 2);
  m.usn = 77;
  m.in_sync = true;
  m.always_full = true;
  ASSERT_THAT(WriteMeta(p, m), IsOk());
  auto back = ReadMeta(p);
  ASSERT_THAT(back, IsOk());
  EXPECT_TRUE(back->placeholder);
  EXPECT_FALSE(back->corrupt);
  EXPECT_EQ(back->state, State::kPartial);
  EXPECT_EQ(back->identity, m.identity);
  EXPECT_EQ(back->saved_mode, 0640u);
  EXPECT_EQ(back->local.Format(), "0-2");
  EXPECT_EQ(back->usn, 77);
  EXPECT_TRUE(back->in_sync);
  EXPECT_TRUE(back->always_full);

  // Back to a plain file: the state attributes go, the change number stays.
  Meta plain;
  plain.usn = 78;
  ASSERT_THAT(WriteMeta(p, plain), IsOk());
  back = ReadMeta(p);
  ASSERT_THAT(back, IsOk());
  EXPECT_FALSE(back->placeholder);
  // The 78 in plain is not stored. Writing a record that is no placeholder leaves the number of
  // the earlier write in place, so 77 is read.
  EXPECT_EQ(back->usn, 77);
  // A null buffer of size 0 asks only for the value's length. ENODATA then proves that the
  // attribute is gone, not merely empty.
  EXPECT_LT(getxattr(p.c_str(), kAttrAlwaysFull, nullptr, 0), 0);
  EXPECT_EQ(errno, ENODATA);
}

TEST_F(MetaFileTest, MalformedAttributesReadAsCorrupt) {
  // Each round spoils one attribute of an otherwise valid partial record. The always-full flag
  // refuses even "0": a flag that is off is kept by having no attribute, as the round trip above
  // shows.
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {
      {kAttrState, "half"}, {kAttrMode, "9x"}, {kAttrRanges, "4-2"}, {kAttrInSync, "yes"}, {kAttrAlwaysFull, "0"},
  };
  for (const auto& c : cases) {
    auto p = Make();
    Meta m;
    m.placeholder = true;
    m.state = State::kPartial;
    m.saved_mode = 0600;
    m.local.Add(0, 1);
    ASSERT_THAT(WriteMeta(p, m), IsOk());
    ASSERT_THAT(SetAttr(p, c.name, std::string(c.value)), IsOk());
    auto back = ReadMeta(p);
    ASSERT_THAT(back, IsOk());
    EXPECT_TRUE(back->corrupt) << c.name << "=" << c.value;
    // The next round needs a new file, or this round's bad attribute would still be on it and hide
    // which value was at fault.
    fd_.Reset();
    std::filesystem::remove(dir_ / "f");
  }
}

// A record written before items kept these reads with their defaults, and
// what is written reads back; a placeholder's own record is left alone.
TEST_F(MetaFileTest, ItemAttributesDefaultOnOldRecordsAndRoundTrip) {
  auto p = Make();
  Meta m;
  m.placeholder = true;
  m.identity = "tavrel.remote/v1:1:3:f";
  m.usn = 5;
  ASSERT_THAT(WriteMeta(p, m), IsOk());
  auto old = ReadItemAttributes(p);
  ASSERT_THAT(old, IsOk());
  EXPECT_EQ(old->attributes, 0u);
  EXPECT_FALSE(old->created.has_value());
  EXPECT_EQ(old->pin, kPinUnspecified);

  ItemAttributes item{0x7, 133485408000000000, kPinPinned};
  ASSERT_THAT(WriteItemAttributes(p, item), IsOk());
  auto back = ReadItemAttributes(p);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->attributes, 0x7u);
  EXPECT_EQ(back->created, 133485408000000000);
  EXPECT_EQ(back->pin, kPinPinned);
  auto meta = ReadMeta(p);
  ASSERT_THAT(meta, IsOk());
  EXPECT_TRUE(meta->placeholder);
  EXPECT_FALSE(meta->corrupt);
  EXPECT_EQ(meta->identity, m.identity);

  // Defaults remove their attributes again.
  ASSERT_THAT(WriteItemAttributes(p, ItemAttributes{}), IsOk());
  // The names must go, not just hold default values, because HoldsOurs judges an item by the names
  // it carries.
  for (const char* name : {kAttrAttributes, kAttrCreation, kAttrPin}) {
    EXPECT_LT(getxattr(p.c_str(), name, nullptr, 0), 0) << name;
    EXPECT_EQ(errno, ENODATA) << name;
  }
}

TEST_F(MetaFileTest, MalformedItemAttributesFailTheReading) {
  // Being a number is not enough: "16" and a creation time of "0" parse as integers and are still
  // refused. A creation time that is not known is kept by leaving its attribute out.
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {
      {kAttrAttributes, "16"}, {kAttrAttributes, "x"}, {kAttrAttributes, "-1"}, {kAttrCreation, "0"},
      {kAttrCreation, "1e9"},  {kAttrPin, "5"},        {kAttrPin, ""},
  };
  for (const auto& c : cases) {
    auto p = Make();
    ASSERT_THAT(SetAttr(p, c.name, std::string(c.value)), IsOk());
    auto back = ReadItemAttributes(p);
    ASSERT_FALSE(back.has_value()) << c.name << "=" << c.value;
    EXPECT_EQ(base::ErrnoOf(back.error()), EUCLEAN) << c.name << "=" << c.value;
    fd_.Reset();
    std::filesystem::remove(dir_ / "f");
  }
}

// One reading gives both parts of an item's record, among many attributes
// of others; a malformed kept attribute fails its own part alone.
TEST_F(MetaFileTest, ARecordIsReadWholeFromOneListingAmongOthersAttributes) {
  auto p = Make();
  // The 40 foreign names take 910 bytes in a listing with their terminators (10 of 22 bytes, 30 of
  // 23), so ours have to be picked out of a long one.
  for (int i = 0; i < 40; i++) {
    ASSERT_THAT(SetAttr(p, ("user.other.attribute" + std::to_string(i)).c_str(), std::string("x")), IsOk());
  }
  Meta m;
  m.placeholder = true;
  m.state = State::kPartial;
  // A long value as well as a long listing: a reader with a small fixed value buffer would fail
  // here or cut the identity.
  m.identity = std::string(1000, 'i');
  m.saved_mode = 0604;
  m.local.Add(3, 9);
  m.usn = 12;
  ASSERT_THAT(WriteMeta(p, m), IsOk());
  ASSERT_THAT(WriteItemAttributes(p, ItemAttributes{0x2, 5, kPinUnpinned}), IsOk());
  auto r = ReadRecord(p);
  ASSERT_THAT(r, IsOk());
  EXPECT_FALSE(r->meta.corrupt);
  EXPECT_EQ(r->meta.state, State::kPartial);
  EXPECT_EQ(r->meta.identity, m.identity);
  EXPECT_EQ(r->meta.saved_mode, 0604u);
  EXPECT_EQ(r->meta.local.Format(), "3-9");
  EXPECT_EQ(r->meta.usn, 12);
  ASSERT_THAT(r->item, IsOk());
  EXPECT_EQ(r->item->attributes, 0x2u);
  EXPECT_EQ(r->item->created, 5);
  EXPECT_EQ(r->item->pin, kPinUnpinned);

  ASSERT_THAT(SetAttr(p, kAttrPin, std::string("9")), IsOk());
  r = ReadRecord(p);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->meta.identity, m.identity);
  ASSERT_FALSE(r->item.has_value());
  EXPECT_EQ(base::ErrnoOf(r->item.error()), EUCLEAN);
}

// A lookup of an item new to the filter reads its records only when the
// listing of its attribute names shows one of ours: a miss here would show
// a placeholder as an ordinary file.
TEST_F(MetaFileTest, OursAreFoundFromTheListingOfAnItemsAttributes) {
  const std::string many_foreign = [] {
    std::string names;
    for (int i = 0; i < 40; i++) names += "user.other.attribute" + std::to_string(i) + ",";
    return names;
  }();
  // Names decide, not values: ours is set to a plain "1" whichever attribute it is.
  // "user.tavrelish" guards against matching on a bare prefix.
  struct Case {
    const char* what;
    std::string foreign;  // comma-separated names set to "x"
    std::string ours;     // one of our names, or empty
    bool placeholder;     // written as a whole record
    bool holds;
  } cases[] = {
      {"no attribute", "", "", false, false},
      {"only another program's", "user.mime_type,user.xdg.origin.url", "", false, false},
      {"a name that only starts like ours", "user.tavrelish", "", false, false},
      {"a change number alone", "", kAttrUsn, false, true},
      {"a pin state alone", "user.mime_type", kAttrPin, false, true},
      {"a placeholder's record", "", "", true, true},
      {"past the first buffer, none of ours", many_foreign, "", false, false},
      {"past the first buffer, ours last", many_foreign, kAttrCreation, false, true},
  };
  const base::UniqueFd folder(open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  for (const auto& c : cases) {
    auto p = Make();
    // An empty list runs no round. The last name may lack a comma, so npos becomes the end of the
    // text, and at then passes the size and ends the loop.
    for (size_t at = 0; at < c.foreign.size();) {
      size_t comma = c.foreign.find(',', at);
      if (comma == std::string::npos) comma = c.foreign.size();
      ASSERT_THAT(SetAttr(p, c.foreign.substr(at, comma - at).c_str(), std::string("x")), IsOk()) << c.what;
      at = comma + 1;
    }
    if (!c.ours.empty()) {
      ASSERT_THAT(SetAttr(p, c.ours.c_str(), std::string("1")), IsOk()) << c.what;
    }
    if (c.placeholder) {
      Meta m;
      m.placeholder = true;
      m.identity = "id";
      ASSERT_THAT(WriteMeta(p, m), IsOk()) << c.what;
    }
    auto holds = HoldsOurs(folder.get(), "f");
    ASSERT_THAT(holds, IsOk()) << c.what;
    EXPECT_EQ(*holds, c.holds) << c.what;
    fd_.Reset();
    std::filesystem::remove(dir_ / "f");
  }
  // A link is not followed: its target's records are not the link's.
  auto target = Make();
  ASSERT_THAT(SetAttr(target, kAttrUsn, std::string("7")), IsOk());
  std::filesystem::create_symlink(dir_ / "f", dir_ / "l");
  auto link = HoldsOurs(folder.get(), "l");
  ASSERT_THAT(link, IsOk());
  EXPECT_FALSE(*link);
  // A name that is not there fails instead of answering false, so that "nothing of ours" and
  // "could not look" stay apart.
  EXPECT_FALSE(HoldsOurs(folder.get(), "missing").has_value());
}

TEST(FileTimeTest, ConvertsBothWaysAroundTheUnixEpoch) {
  // File time counts 100 ns steps from the year 1601, and the Unix epoch is 116444736000000000.
  // For 1700000000 s and 123456700 ns, add 17000000000000000 and 1234567 to get
  // 133444736001234567. The last case is one step before the epoch: second -1 with nanoseconds
  // that still count upwards.
  struct Case {
    int64_t sec, nsec, file_time;
  } cases[] = {
      {0, 0, 116444736000000000},
      {1700000000, 123456700, 133444736001234567},
      {-1, 999999900, 116444735999999999},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileTimeFromUnix(c.sec, c.nsec), c.file_time) << c.sec;
    auto ts = UnixFromFileTime(c.file_time);
    ASSERT_TRUE(ts.has_value()) << c.sec;
    EXPECT_EQ(ts->tv_sec, c.sec);
    EXPECT_EQ(ts->tv_nsec, c.nsec);
  }
  // Zero and negative file times give no Unix time, so callers have to handle an empty result.
  EXPECT_FALSE(UnixFromFileTime(0).has_value());
  EXPECT_FALSE(UnixFromFileTime(-5).has_value());
}

}  // namespace
}  // namespace tavrel::cloudfs
