// packed_text_test.cpp: the packed digest and identity texts give back every text byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/winlayer/file_identity.hpp"
#include "pkg/watcher/packed_text.hpp"

namespace tavrel::watcher::detail {
namespace {

// Every text reads back as itself, whatever its form, and two texts are
// equal exactly when their bytes are; packed: whether the fixed form takes it.
template <class T>
void CheckTable(const std::vector<std::pair<std::string, bool>>& cases) {
  for (const auto& [text, packed] : cases) {
    SCOPED_TRACE(text);
    const T t(text);
    EXPECT_EQ(t.str(), text);
    EXPECT_EQ(t.empty(), text.empty());
    typename T::FixedShape::Packed p{};
    EXPECT_EQ(T::FixedShape::Pack(text, p), packed);
    for (const auto& [other, unused] : cases) EXPECT_EQ(t == T(other), text == other) << other;
    // Copies and moves keep the text; a moved-from text is empty.
    T copy = t;
    T moved = std::move(copy);
    EXPECT_EQ(moved.str(), text);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): the state after a move is part of the type
    copy = moved;
    EXPECT_EQ(copy, t);
    copy.clear();
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(copy.str(), "");
  }
}

TEST(PackedTextTest, DigestsRoundTrip) {
  CheckTable<PackedDigest>({
      {"", false},
      {"5d41402abc4b2a76b9719d911017c592", true},
      {"00000000000000000000000000000000", true},
      {"ffffffffffffffffffffffffffffffff", true},
      {"5D41402ABC4B2A76B9719D911017C592", false},  // upper case: a different text
      {"5d41402abc4b2a76b9719d911017c59", false},
      {"5d41402abc4b2a76b9719d911017c5921", false},
      {"5d41402abc4b2a76b9719d911017c59g", false},
      {"m", false},
  });
}

TEST(PackedTextTest, IdentitiesRoundTrip) {
  CheckTable<PackedIdentity>({
      {"", false},
      {"windows:1234567:890:1700000000123456789", true},
      {"windows:4294967295:18446744073709551615:18446744073709551615", true},
      {"windows:0:0:0", true},
      {"windows:4294967296:1:1", false},  // serial beyond 32 bits
      {"windows:1:18446744073709551616:1", false},
      {"windows:01:2:3", false},  // leading zeros would not come back
      {"windows:1:2:-3", false},
      {"windows:1:2:3:4", false},
      {"windows:1:2:", false},
      {"windows::2:3", false},
      {"windows:1:2", false},
      {"Windows:1:2:3", false},
      {"linux:1:2:3", false},
      {"windows: 1:2:3", false},
  });
}

// A walk keeps an identity as its numbers without spelling it: the same
// entry as the text of the same file, down to the largest numbers.
TEST(PackedTextTest, AnIdentityTakenAsNumbersIsTheIdentityText) {
  struct Case {
    uint32_t serial;
    uint64_t inode;
    int64_t birth;
  };
  for (const Case& c : std::vector<Case>{
           {1234567, 890, 1700000000123456789}, {4294967295u, 18446744073709551615u, INT64_MAX}, {1, 1, 1}}) {
    winlayer::FileStat st;
    st.kind = winlayer::FileStat::Kind::kRegular;
    st.nlink = 1;
    st.inode = c.inode;
    st.has_birth_time = true;
    st.birth_time_ns = c.birth;
    const std::string text = winlayer::IdentityText(st, c.serial);
    SCOPED_TRACE(text);
    const std::optional<winlayer::IdentityNumbers> id = winlayer::IdentityOf(st, c.serial);
    ASSERT_TRUE(id.has_value());
    const PackedIdentity fixed =
        PackedIdentity::FromFixed({.index = id->index, .birth = id->birth, .serial = id->serial});
    EXPECT_EQ(fixed, PackedIdentity(text));
    EXPECT_EQ(fixed.str(), text);
    // A file without an identity has no numbers either.
    st.nlink = 2;
    EXPECT_FALSE(winlayer::IdentityOf(st, c.serial).has_value());
    EXPECT_EQ(winlayer::IdentityText(st, c.serial), "");
  }
}

}  // namespace
}  // namespace tavrel::watcher::detail
