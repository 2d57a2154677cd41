// The strict reads and the checked retirement of evidence records on real
// files: one byte over the limit, a hard link, a link, unknown members and
// trailing data are refused, and a record is retired only after its check.
#include "pkg/anchorevidence/evidence.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/testing/temp_dir.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::anchorevidence {
namespace {

namespace fs = std::filesystem;

// Writes raw bytes without going through Write, so that broken records can be stored. It returns
// void because the ASSERT macros need that, and a fatal failure here ends only Put, not the
// calling test.
void Put(const fs::path& p, const std::string& bytes) {
  FILE* f = ::fopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  ::fclose(f);
}

TEST(Evidence, ReadsRefuseWhatIsNotOneStrictRecordWithinItsLimit) {
  testing::TempDir dir;
  const fs::path d = dir.path();
  // The text around the x's takes 8 bytes, 6 before and 2 after, so the record is exactly
  // kRecordLimit long.
  const std::string fits = "{\"A\":\"" + std::string(16384 - 8, 'x') + "\"}";
  ASSERT_EQ(fits.size(), 16384u);
  struct row {
    std::string name;
    std::function<void()> make;
    std::string refusal;  // "" for accepted
  };
  // The order matters: "symlink" points at the file that "fits" has made. "Over" adds one blank,
  // which JSON would allow, so only the size can refuse it. "Linked" gives the file a second name
  // and so a link count of 2.
  const std::vector<row> rows = {
      {"fits", [&] { Put(d / "fits", fits); }, ""},
      {"over", [&] { Put(d / "over", fits + " "); }, std::string(kErrExceedsLimit)},
      {"trailing", [&] { Put(d / "trailing", "{\"A\":1}{\"A\":2}"); }, std::string(kErrTrailing)},
      {"duplicate", [&] { Put(d / "duplicate", "{\"A\":1,\"A\":2}"); }, "json: duplicate member \"A\""},
      {"linked",
       [&] {
         Put(d / "linked", "{\"A\":1}");
         ASSERT_EQ(::link((d / "linked").c_str(), (d / "linked-too").c_str()), 0);
       },
       std::string(kErrNotOrdinary)},
      {"symlink", [&] { fs::create_symlink(d / "fits", d / "symlink"); }, "open"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    r.make();
    base::Result<base::json::Value> got = Read(base::Context::Background(), d, r.name);
    if (r.refusal.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      // Looks for a part of the message, since the open error carries more than the word in the
      // table.
      EXPECT_NE(got.error().Message().find(r.refusal), std::string::npos) << got.error().Message();
    }
  }
}

TEST(Evidence, MembersAreExactlyTheNamedOnes) {
  auto v = base::json::Decode("{\"Schema\":\"s\",\"Extra\":1}");
  ASSERT_TRUE(v);
  EXPECT_FALSE(ExactMembers(*v, {"Schema"}));
  EXPECT_TRUE(ExactMembers(*v, {"Schema"}, {"Extra"}));
  EXPECT_FALSE(ExactMembers(*v, {"Schema", "Extra", "Missing"}));
  // 4294967296 is 2^32, one more than uint32_t holds: it must be refused, not cut down to 0.
  auto big = base::json::Decode("{\"V\":4294967296}");
  ASSERT_TRUE(big);
  EXPECT_FALSE(Unsigned<uint32_t>(*big, "V"));
  EXPECT_EQ(Unsigned<uint64_t>(*big, "V").value_or(0), 4294967296u);
}

TEST(Evidence, ARecordIsWrittenOnceAndRetiredOnlyAfterItsCheck) {
  testing::TempDir dir;
  const fs::path d = dir.path();
  base::json::Value v = base::json::Value::object();
  v["Schema"] = "one";
  ASSERT_TRUE(Write(d, "r.json", v));
  base::json::Value other = base::json::Value::object();
  other["Schema"] = "two";
  // Writes a different value, so that the read below can show the first one is still there.
  base::Status again = Write(d, "r.json", other);
  ASSERT_FALSE(again);
  EXPECT_EQ(base::ErrnoOf(again.error()), EEXIST);
  EXPECT_EQ(Read(base::Context::Background(), d, "r.json").value(), v);

  const auto refuse = [](const base::json::Value&) -> base::Status { return base::Fail("differs"); };
  EXPECT_FALSE(Retire(base::Context::Background(), d, "r.json", refuse));
  EXPECT_TRUE(fs::exists(d / "r.json"));
  const auto accept = [&](const base::json::Value& got) -> base::Status {
    // Also proves that Retire hands the stored value to the check.
    if (got != v) return base::Fail("differs");
    return base::Ok();
  };
  EXPECT_EQ(Retire(base::Context::Background(), d, "r.json", accept).value_or(false), true);
  EXPECT_FALSE(fs::exists(d / "r.json"));
  // The fallback is the opposite of the expected answer, so an error cannot pass as "already
  // gone".
  EXPECT_EQ(Retire(base::Context::Background(), d, "r.json", accept).value_or(true), false);
}

}  // namespace
}  // namespace tavrel::anchorevidence
