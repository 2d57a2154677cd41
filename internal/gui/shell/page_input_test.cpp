// The page's addresses and window numbers as the host takes them.
#include "internal/gui/shell/page_input.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace tavrel::shell {
namespace {

// Runs each row through OpenableAddress once; ok picks whether want is the whole address handed
// over or the start of the refusal's text. Scheme letters come back in lower case, so "MailTo:" is
// handed over as "mailto:".
TEST(OpenableAddress, OpensWebLinksAndOnlyTheRecipientsOfAMailLink) {
  struct Case {
    std::string address;
    std::string want;  // the address handed over, or the refusal
    bool ok;
  };
  // Used by the two length rows, which are built from the limit rather than spelled out. The host
  // part is 20 bytes, so 2048 - 20 = 2028 letters give an address of exactly 2048 bytes, which is
  // still opened, and one letter more is refused.
  const std::string host = "https://example.com/";
  const Case cases[] = {
      {"https://example.com/docs?q=a%20b#part", "https://example.com/docs?q=a%20b#part", true},
      {"http://example.com", "http://example.com", true},
      {"HTTPS://example.com/x", "https://example.com/x", true},
      {"https://[::1]:8443/", "https://[::1]:8443/", true},
      {"mailto:help@example.com", "mailto:help@example.com", true},
      {"MailTo:help@example.com", "mailto:help@example.com", true},
      {"mailto:a@example.com,b@example.com", "mailto:a@example.com,b@example.com", true},
      // Whatever a page puts beyond the recipients is not passed on.
      {"mailto:help@example.com?subject=Hi&body=text", "mailto:help@example.com", true},
      {"mailto:help@example.com?attach=/home/u/.ssh/id_ed25519", "mailto:help@example.com", true},
      {"mailto:help@example.com?cc=other@example.com&bcc=x@example.com#f", "mailto:help@example.com", true},
      {"mailto:?to=help@example.com", "the mail address names no recipient", false},
      {"mailto:help%0A@example.com", "the address holds a control character", false},
      {"mailto:help%00@example.com", "the address holds a control character", false},
      {"file:///etc/passwd", "the scheme \"file\" is not opened", false},
      {"javascript:alert(1)", "the scheme \"javascript\" is not opened", false},
      {"tavrel://app/index.html", "the scheme \"tavrel\" is not opened", false},
      {"smb://server/share", "the scheme \"smb\" is not opened", false},
      {"https:example.com", "the address names no host", false},
      {"https:///path", "the address names no host", false},
      {"https://example.com/\nSet-Cookie: x", "the address holds a control character", false},
      {"https://example.com/\r", "the address holds a control character", false},
      {"https://example.com/\t", "the address holds a control character", false},
      {"https://example.com/\x7f", "the address holds a control character", false},
      {std::string("https://example.com/\0.html", 26), "the address holds a control character", false},
      {host + std::string(kMaxOpenAddressBytes - host.size(), 'a'),
       host + std::string(kMaxOpenAddressBytes - host.size(), 'a'), true},
      {host + std::string(kMaxOpenAddressBytes - host.size() + 1, 'a'), "the address is too long", false},
      {"", "the address is not a URI: ", false},
      {"example.com", "the address is not a URI: ", false},
      {"//example.com/", "the address is not a URI: ", false},
      {"https://example.com:99999/", "the address is not a URI: ", false},
  };
  for (const Case& c : cases) {
    const base::Result<std::string> got = OpenableAddress(c.address);
    if (c.ok) {
      // ASSERT rather than EXPECT: *got may be read only when there is a value. A failure here
      // ends the whole test, so later rows do not run.
      ASSERT_TRUE(got.has_value()) << c.address << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.address;
    } else {
      ASSERT_FALSE(got.has_value()) << c.address << " -> " << *got;
      // Only the start is compared, because a parse refusal goes on after "the address is not a
      // URI: " with a reason the table leaves open.
      EXPECT_TRUE(got.error().Message().starts_with(c.want)) << c.address << ": " << got.error().Message();
    }
  }
}

// Each row is one JSON value and the int it must become, or nullopt. The zero row matters beside
// those: an optional holding 0 is not equal to nullopt, so a real 0 cannot pass for a refusal.
TEST(WindowCoordinate, ClampsWhatAnIntCannotHoldAndRefusesWhatIsNoNumber) {
  constexpr int kMax = kMaxWindowCoordinate;
  struct Case {
    base::json::Value value;
    std::optional<int> want;
  };
  // Fractions are cut, not floored: -12.9 gives -12, not -13. The 1 << 40 rows show why the clamp
  // must precede the narrowing, since the low 32 bits of that number are all 0 and a plain cast
  // would give 0 instead of 32768. Infinities have a side to clamp to, NaN has none. The text "12"
  // is not parsed, and true does not count as 1.
  const Case cases[] = {
      {base::json::Value(640), 640},
      {base::json::Value(-20), -20},
      {base::json::Value(0), 0},
      {base::json::Value(12.9), 12},
      {base::json::Value(-12.9), -12},
      {base::json::Value(1e300), kMax},
      {base::json::Value(-1e300), -kMax},
      {base::json::Value(std::numeric_limits<double>::infinity()), kMax},
      {base::json::Value(-std::numeric_limits<double>::infinity()), -kMax},
      {base::json::Value(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
      {base::json::Value(std::numeric_limits<int64_t>::max()), kMax},
      {base::json::Value(std::numeric_limits<int64_t>::min()), -kMax},
      {base::json::Value(std::numeric_limits<uint64_t>::max()), kMax},
      {base::json::Value(int64_t{1} << 40), kMax},
      {base::json::Value(-(int64_t{1} << 40)), -kMax},
      {base::json::Value(kMax + 1), kMax},
      {base::json::Value("12"), std::nullopt},
      {base::json::Value(nullptr), std::nullopt},
      {base::json::Value(true), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(WindowCoordinate(c.value), c.want) << c.value.dump();
}

}  // namespace
}  // namespace tavrel::shell
