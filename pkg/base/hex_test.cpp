/*
 * Checks hex text through a table of accepted and refused inputs, a round trip over the 256 byte
 * values, and single digit pairs.
 */
#include "pkg/base/hex.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavrel::base {
namespace {

TEST(DecodeHex, ReadsEitherCaseAndRefusesWhatIsNotHex) {
  struct Case {
    std::string hex;
    std::optional<std::string> bytes;
  };
  // Empty text gives an empty string, which is not nullopt. Explicit lengths keep the NUL bytes,
  // so "0\0" has even length and reaches the digit check.
  const Case cases[] = {
      {"", std::string()},
      {"00ff7f80", std::string("\x00\xff\x7f\x80", 4)},
      {"DeadBEEF", std::string("\xde\xad\xbe\xef")},
      {"abc", std::nullopt},  // odd length
      {"0g", std::nullopt},   // not a digit
      {"+1", std::nullopt},   // a sign is not a digit
      {"  ", std::nullopt},
      {std::string("0\0", 2), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeHex(c.hex), c.bytes) << c.hex;
}

TEST(DecodeHex, WritesBackWhatItReads) {
  std::string all;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
  // loop.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(DecodeHex(LowerHex(all)), all);
}

TEST(HexPairValue, HighHalfFirst) {
  EXPECT_EQ(HexPairValue('1', '0'), 0x10);
  EXPECT_EQ(HexPairValue('f', 'F'), 0xff);
  EXPECT_EQ(HexPairValue('x', '0'), -1);
  EXPECT_EQ(HexPairValue('0', 'x'), -1);
}

}  // namespace
}  // namespace tavrel::base
