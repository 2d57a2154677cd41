// digest_test.cpp: known SHA-256 values.
#include "pkg/base/digest.hpp"

#include <gtest/gtest.h>

namespace tavrel::base {
namespace {

// Compares the one-call digest with fixed values, then uses it as the reference for the streaming
// one.
TEST(Sha256Hex, KnownValues) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Bytes, not a C string: the NUL counts.
  EXPECT_EQ(Sha256Hex(std::string_view("a\0b", 3)), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138");
}

TEST(Sha256Stream, PiecesGiveTheDigestOfTheWholeAndTheStreamStartsAfresh) {
  const std::string whole(100000, 'x');
  Sha256Stream s;
  // 4093 is no multiple of SHA-256's 64-byte block, so pieces straddle block edges; substr cuts
  // the last one to the 1768 bytes left.
  for (size_t at = 0; at < whole.size(); at += 4093) s.Update(std::string_view(whole).substr(at, 4093));
  EXPECT_EQ(s.HexDigest(), Sha256Hex(whole));
  s.Update("abc");
  EXPECT_EQ(s.HexDigest(), Sha256Hex("abc"));
  // With no Update since the last digest, the stream must equal the empty input.
  EXPECT_EQ(s.HexDigest(), Sha256Hex(""));
}

}  // namespace
}  // namespace tavrel::base
