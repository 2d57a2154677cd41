// endpoint_test.cpp: profile addresses, dial addresses and pinned names.
#include "internal/sshconv/endpoint.hpp"

#include <gtest/gtest.h>

#include "internal/testing/result_matchers.hpp"

namespace tavrel::sshconv {
namespace {

using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;

TEST(EndpointHost, TakesTheHostOfEveryAddressForm) {
  struct Case {
    const char* address;
    const char* host;
  } cases[] = {
      {"example.org", "example.org"},
      {"  example.org\t", "example.org"},
      {"example.org:2222", "example.org"},
      {"[fe80::1]:2222", "fe80::1"},
      {"[fe80::1]", "fe80::1"},
      {"fe80::1", "fe80::1"},  // a bare IPv6 literal does not split
      {"10.0.0.5:22", "10.0.0.5"},
  };
  for (const auto& c : cases) {
    auto h = EndpointHost(c.address);
    ASSERT_TRUE(h.has_value()) << c.address;
    EXPECT_EQ(*h, c.host) << c.address;
  }
}

TEST(EndpointHost, RefusesEmptyAndBlankHosts) {
  for (const char* bad : {"", "   ", "[]:22", ":22", "a b", "a\tb:22", "ho\rst", "[a\nb]:1"}) {
    EXPECT_THAT(EndpointHost(bad), FailsContaining("invalid server address")) << bad;
  }
  EXPECT_THAT(EndpointHost(std::string("a\0b", 3)), FailsContaining("invalid server address"));
}

TEST(DialAddress, BracketsHostsWithColons) {
  EXPECT_EQ(DialAddress("example.org", 22), "example.org:22");
  EXPECT_EQ(DialAddress("fe80::1", 2222), "[fe80::1]:2222");
  // A port written inside the address plays no part.
  EXPECT_EQ(DialAddress(*EndpointHost("[fe80::1]:2222"), 22), "[fe80::1]:22");
}

TEST(KnownHostsName, BareForPort22ElseBracketed) {
  EXPECT_EQ(KnownHostsName("example.org", 22), "example.org");
  EXPECT_EQ(KnownHostsName("127.0.0.1", 2222), "[127.0.0.1]:2222");
}

TEST(ValidPort, Bounds) {
  EXPECT_FALSE(ValidPort(0));
  EXPECT_TRUE(ValidPort(1));
  EXPECT_TRUE(ValidPort(65535));
  EXPECT_FALSE(ValidPort(65536));
  EXPECT_FALSE(ValidPort(-1));
}

}  // namespace
}  // namespace tavrel::sshconv
