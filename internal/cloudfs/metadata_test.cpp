#include "internal/cloudfs/metadata.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::cloudfs {
namespace {

using testing::IsOk;

TEST(RangesTest, MergesAndCovers) {
  Ranges r;
  r.Add(10, 20);
  r.Add(30, 40);
  EXPECT_EQ(r.Format(), "10-20,30-40");
  EXPECT_FALSE(r.Covers(15, 35));
  r.Add(20, 30);  // touching spans merge
  EXPECT_EQ(r.Format(), "10-40");
  EXPECT_TRUE(r.Covers(15, 35));
  r.Add(0, 5);
  EXPECT_EQ(r.Format(), "0-5,10-40");
  EXPECT_EQ(r.Total(), 35);
  r.Clip(12);
  EXPECT_EQ(r.Format(), "0-5,10-12");
}

TEST(RangesTest, GapsAreWhatNoSpanHolds) {
  Ranges r;
  r.Add(10, 20);
  r.Add(30, 40);
  using Spans = std::vector<std::pair<int64_t, int64_t>>;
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
    fd_.Reset(open(p.c_str(), O_PATH | O_CLOEXEC));
    return FdPath(fd_.get());
  }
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
  EXPECT_EQ(back->usn, 77);
  EXPECT_LT(getxattr(p.c_str(), kAttrAlwaysFull, nullptr, 0), 0);
  EXPECT_EQ(errno, ENODATA);
}

TEST_F(MetaFileTest, MalformedAttributesReadAsCorrupt) {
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
    fd_.Reset();
    std::filesystem::remove(dir_ / "f");
  }
}

}  // namespace
}  // namespace tavrel::cloudfs
